#pragma once

// The function entry table: guest code addresses mapped to the entries that
// describe a guest function while it is prepared and once it is ready, so
// that threads asking for the same function at the same time share one
// entry. The first caller of GetOrCreate for an address creates the entry and
// fills it; every other caller waits until the entry has left its pending
// state.
//
// Ownership: the table creates the entries and deletes them all when it is
// destroyed; pointers it handed out are invalid from then on. It hands out
// Function pointers and never looks into the records they point to.
//
// Threads: any thread may call any operation. The map and every entry's
// status are guarded by the global critical region (it is recursive, so a
// thread that already holds it may call the table). The creator of an entry
// fills `end_address` and `function` on its own and then sets `status` while
// holding the global critical region; callers that see a status other than
// pending under the region also see what the creator wrote before.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qel::runtime {

// A prepared guest function. Only pointers to it pass through the table.
class Function;

struct Entry_t {
  // Any value other than kEntryPending that a creator stores is handed to
  // later callers unchanged, so the type holds every 32-bit value.
  enum Status : std::uint32_t {
    // GetOrCreate's answer to the caller that has just created the entry;
    // never stored in an entry.
    kEntryCreated = 0,
    // From creation until the creator finishes the entry.
    kEntryPending = 1,
    // The function is available.
    kEntryReady = 2,
  };

  std::uint32_t address = 0;
  // Last guest address of the function, inclusive; 0 until filled.
  std::uint32_t end_address = 0;
  Status status = kEntryPending;  // guarded by the global critical region
  Function* function = nullptr;
};

class EntryTable {
 public:
  EntryTable();
  ~EntryTable();
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  // The entry of the address when it exists and is ready; null otherwise.
  Entry_t* Get(std::uint32_t address);

  // Always stores the address's entry in `out_entry`. A new entry (pending,
  // no function) gives kEntryCreated: the caller now fills it and sets its
  // status under the global critical region. An existing entry gives its
  // status once that is not pending; while it is pending the call polls
  // every 10 microseconds with the region released, so a creator that never
  // finishes its entry keeps every other caller for the address waiting.
  Entry_t::Status GetOrCreate(std::uint32_t address, Entry_t** out_entry);

  // The functions of all ready entries with address <= `address` <=
  // end_address, in the map's iteration order.
  std::vector<Function*> FindWithAddress(std::uint32_t address);

 private:
  // Guarded by the global critical region.
  std::unordered_map<std::uint32_t, std::unique_ptr<Entry_t>> map_;
};

}  // namespace qel::runtime

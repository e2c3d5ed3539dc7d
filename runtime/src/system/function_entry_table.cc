// The function entry table, serialised by the global critical region.

#include "qel/system/function_entry_table.h"

#include <chrono>

#include "qel/core/global_critical_region.h"
#include "qel/core/thread.h"

namespace qel::runtime {

namespace {

// How long a caller that found a pending entry sleeps, with the region
// released, before it looks at the entry again.
constexpr std::chrono::microseconds kPendingPollInterval{10};

}  // namespace

EntryTable::EntryTable() = default;

EntryTable::~EntryTable() {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  map_.clear();
}

Entry_t* EntryTable::Get(std::uint32_t address) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  auto it = map_.find(address);
  if (it == map_.end() || it->second->status != Entry_t::kEntryReady) {
    return nullptr;
  }
  return it->second.get();
}

Entry_t::Status EntryTable::GetOrCreate(std::uint32_t address, Entry_t** out_entry) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  auto it = map_.find(address);
  if (it == map_.end()) {
    auto entry = std::make_unique<Entry_t>();
    entry->address = address;
    entry->end_address = 0;
    entry->status = Entry_t::kEntryPending;
    entry->function = nullptr;
    *out_entry = entry.get();
    map_.emplace(address, std::move(entry));
    return Entry_t::kEntryCreated;
  }
  // Entries are only deleted with the table, so the pointer stays valid
  // while the region is given up between polls.
  Entry_t* entry = it->second.get();
  while (entry->status == Entry_t::kEntryPending) {
    // The creator needs the region to finish the entry.
    global_lock.unlock();
    thread::Sleep(kPendingPollInterval);
    global_lock.lock();
  }
  Entry_t::Status status = entry->status;
  *out_entry = entry;
  return status;
}

std::vector<Function*> EntryTable::FindWithAddress(std::uint32_t address) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  std::vector<Function*> functions;
  for (const auto& [entry_address, entry] : map_) {
    if (entry->status == Entry_t::kEntryReady && entry->address <= address &&
        address <= entry->end_address) {
      functions.push_back(entry->function);
    }
  }
  return functions;
}

}  // namespace qel::runtime

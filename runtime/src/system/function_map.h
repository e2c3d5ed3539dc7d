#pragma once

// The function dispatcher's map of guest addresses to host functions, read
// without a lock: translated code resolves calls that miss its own table on
// many threads at once, while modules come and go on another.
//
// An open-addressing table of (address, function) slots. Writers (one at a
// time: the dispatcher's mutex) add an address by writing its function and
// then its key, change a function in place, and remove one by setting it to
// null; keys stay until the table is rebuilt. A table that fills is rebuilt
// larger (without the null entries) and published with one atomic store; the
// old one is retired and freed once no reader holds it. Readers announce the
// table they use in a per-thread hazard record, which writers scan after a
// heavy barrier (qel/core/memory_barrier.h), so a look-up takes no atomic
// read-modify-write and no fence.
//
// Threads: Find from any thread, at any time while the map lives; Set, Erase
// and the destructor from one thread at a time, and the destructor only when
// no Find can still run.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qel/core/memory_barrier.h"
#include "qel/system/ppc_context.h"

namespace qel::runtime::internal {

// One per host thread that ever looked up a function, reused after the
// thread ends; never freed. Shared by all maps: a thread holds at most one
// table at a time.
struct alignas(64) HazardRecord {
  std::atomic<const void*> hazard{nullptr};
  std::atomic<bool> in_use{false};
  HazardRecord* next = nullptr;  // written before the record is listed
};

// Trivially constructed and initial-exec, so that a look-up reaches it with
// one load; the runtime is linked at start, never loaded later.
#if defined(__ELF__)
#define QEL_HAZARD_TLS __attribute__((tls_model("initial-exec")))
#else
#define QEL_HAZARD_TLS
#endif
extern thread_local constinit HazardRecord* thread_hazard QEL_HAZARD_TLS;

// Takes a free record (or lists a new one) for the calling thread.
HazardRecord* AcquireHazardRecord();

// Records held by a thread now; for tests.
std::size_t HazardRecordsInUse();

// Announces `source`'s current value for the calling thread while it lives.
class HazardGuard {
 public:
  template <typename T>
  explicit HazardGuard(const std::atomic<T*>& source) {
    record_ = thread_hazard;
    if (!record_) record_ = AcquireHazardRecord();
    T* value = source.load(std::memory_order_acquire);
    for (;;) {
      thread::StoreBeforeLaterLoads<const void*>(record_->hazard, value);
      // Still current after the announcement: a writer that retires it from
      // now on sees the announcement and keeps it.
      T* again = source.load(std::memory_order_seq_cst);
      if (again == value) break;
      value = again;
    }
    pointer_ = value;
  }
  ~HazardGuard() { record_->hazard.store(nullptr, std::memory_order_release); }
  HazardGuard(const HazardGuard&) = delete;
  HazardGuard& operator=(const HazardGuard&) = delete;

  const void* pointer() const { return pointer_; }

 private:
  HazardRecord* record_;
  const void* pointer_;
};

class FunctionMap {
 public:
  FunctionMap();
  ~FunctionMap();
  FunctionMap(const FunctionMap&) = delete;
  FunctionMap& operator=(const FunctionMap&) = delete;

  // The function set for the address, or null (none, or set to null).
  // Inline: it is the whole of an indirect call's slow path.
  PPCFunc* Find(std::uint32_t address) const {
    const HazardGuard guard(table_);
    const auto* table = static_cast<const Table*>(guard.pointer());
    const std::uint64_t key = std::uint64_t{address} + 1;
    // Never full (at most three quarters of its slots hold keys), so an
    // empty slot ends every probe.
    for (std::size_t i = Home(*table, key);; i = (i + 1) & table->mask) {
      const std::uint64_t found = table->slots[i].key.load(std::memory_order_acquire);
      if (found == key) return table->slots[i].function.load(std::memory_order_acquire);
      if (found == 0) return nullptr;
    }
  }

  // Binds the address to the function; null removes it.
  void Set(std::uint32_t address, PPCFunc* function);
  void Erase(std::uint32_t address) { Set(address, nullptr); }

  // Tables retired and not yet freed (a reader still held them at the last
  // change); for tests.
  std::size_t retired_table_count() const { return retired_.size(); }
  // Slots of the current table; for tests.
  std::size_t capacity() const;

 private:
  struct Slot {
    std::atomic<std::uint64_t> key;  // address + 1; 0: empty
    std::atomic<PPCFunc*> function;
  };
  struct Table {
    explicit Table(unsigned bits);
    std::size_t mask;
    unsigned shift;
    std::unique_ptr<Slot[]> slots;
    // Writer-only counts: keys present (with or without a function), and
    // keys with a function.
    std::size_t used = 0;
    std::size_t live = 0;
  };

  // Fibonacci hashing: guest functions are 4- to 16-byte aligned, and
  // nearby ones must not share a home slot.
  static std::size_t Home(const Table& table, std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> table.shift);
  }
  // Rebuilds the current table large enough for its live entries plus one,
  // publishes it and retires the old one.
  void Rebuild();
  // Frees the retired tables no reader announces.
  void Reclaim();

  std::atomic<Table*> table_;
  // Writer-only.
  std::vector<std::unique_ptr<Table>> retired_;
};

}  // namespace qel::runtime::internal

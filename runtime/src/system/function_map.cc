/*
 * Implements the writer side of the address map, and the list of hazard records in which readers
 * announce the table they use. Set probes linearly from a key's home slot and calls Rebuild when a
 * new key would take the table past three quarters full. Rebuild copies the live entries into a
 * fresh table, publishes it, and leaves the old one to Reclaim, which frees retired tables that no
 * record announces. Publication must come before that scan, or a reader could take the old table
 * after the scan had passed its record.
 */
#include "system/function_map.h"

#include <algorithm>
#include <bit>

#include "qel/core/memory_barrier.h"
#include "qel/core/thread_exit.h"

namespace qel::runtime::internal {

thread_local constinit HazardRecord* thread_hazard QEL_HAZARD_TLS = nullptr;

namespace {

// Records are pushed at the front and never unlinked, so a walk along next needs no lock.
std::atomic<HazardRecord*> hazard_records{nullptr};

// Gives the record back when its thread ends. The thread runs no look-up
// after this, and its pointer to the record may lie in thread-local storage
// that is already gone, so it stays as it is.
void ReleaseHazardRecord(void* argument) {
  auto* record = static_cast<HazardRecord*>(argument);
  // Cleared before the record is offered again; the other order could wipe the next owner's
  // announcement.
  record->hazard.store(nullptr, std::memory_order_release);
  record->in_use.store(false, std::memory_order_release);
}

constexpr unsigned kInitialBits = 10;

}  // namespace

HazardRecord* AcquireHazardRecord() {
  HazardRecord* record = nullptr;
  for (HazardRecord* r = hazard_records.load(std::memory_order_acquire); r; r = r->next) {
    bool expected = false;
    // The relaxed read skips taken records cheaply; the exchange decides when two threads want the
    // same free one.
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      record = r;
      break;
    }
  }
  if (!record) {
    record = new HazardRecord;
    // Marked as taken before it is listed, so that no other thread can claim it on sight.
    record->in_use.store(true, std::memory_order_relaxed);
    HazardRecord* head = hazard_records.load(std::memory_order_relaxed);
    do {
      // A failed exchange reloads head, so the link is written afresh before each try.
      record->next = head;
    } while (!hazard_records.compare_exchange_weak(head, record, std::memory_order_release,
                                                   std::memory_order_relaxed));
  }
  thread::CallAtThreadExit(&ReleaseHazardRecord, record);
  thread_hazard = record;
  return record;
}

std::size_t HazardRecordsInUse() {
  std::size_t count = 0;
  for (HazardRecord* r = hazard_records.load(std::memory_order_acquire); r; r = r->next) {
    count += r->in_use.load(std::memory_order_acquire);
  }
  return count;
}

// For 10 bits: 1024 slots, mask 1023 and shift 54, so Home keeps the top 10 bits of its product.
// The slots start zeroed, which means empty.
FunctionMap::Table::Table(unsigned bits)
    : mask((std::size_t{1} << bits) - 1),
      shift(64 - bits),
      slots(std::make_unique<Slot[]>(std::size_t{1} << bits)) {}

FunctionMap::FunctionMap() : table_(new Table(kInitialBits)) { thread::PrepareHeavyBarrier(); }

FunctionMap::~FunctionMap() { delete table_.load(std::memory_order_relaxed); }

std::size_t FunctionMap::capacity() const {
  return table_.load(std::memory_order_relaxed)->mask + 1;
}

void FunctionMap::Set(std::uint32_t address, PPCFunc* function) {
  // Widened before the addition: address 0 becomes key 1 and 0xFFFFFFFF becomes 0x100000000, so no
  // address yields the empty mark 0.
  const std::uint64_t key = std::uint64_t{address} + 1;
  for (;;) {
    Table* table = table_.load(std::memory_order_relaxed);
    std::size_t i = Home(*table, key);
    for (;; i = (i + 1) & table->mask) {
      const std::uint64_t found = table->slots[i].key.load(std::memory_order_relaxed);
      if (found == key) {
        Slot& slot = table->slots[i];
        const bool had = slot.function.load(std::memory_order_relaxed) != nullptr;
        slot.function.store(function, std::memory_order_release);
        // Binding a null slot adds 1, replacing a function adds 0, and removing one adds 0 - 1,
        // which wraps to take one off.
        table->live += (function != nullptr) - static_cast<std::size_t>(had);
        return;
      }
      if (found == 0) break;
    }
    if (!function) return;  // nothing to remove
    // With 1024 slots the 768th key still fits (3072 > 3072 is false) and the 769th rebuilds.
    // Removed keys count too, as they still lengthen probes. After a rebuild both the table and
    // the slot index are stale, so the search starts over.
    if ((table->used + 1) * 4 > (table->mask + 1) * 3) {
      Rebuild();
      continue;
    }
    // The function before the key: a reader that finds the key finds it.
    table->slots[i].function.store(function, std::memory_order_relaxed);
    table->slots[i].key.store(key, std::memory_order_release);
    ++table->used;
    ++table->live;
    return;
  }
}

void FunctionMap::Rebuild() {
  Table* old_table = table_.load(std::memory_order_relaxed);
  // Room for the live entries at most half full: probes stay short, and
  // the next rebuild is at least as many insertions away again.
  const unsigned bits = std::max<unsigned>(
      kInitialBits, static_cast<unsigned>(std::bit_width((old_table->live + 1) * 2 - 1)));
  // With 768 live entries, 769 * 2 - 1 = 1537 takes 11 bits, giving 2048 slots. With 100 live the
  // table stays at 1024 and merely sheds its removed keys.
  auto table = std::make_unique<Table>(bits);
  for (std::size_t j = 0; j <= old_table->mask; ++j) {
    const Slot& from = old_table->slots[j];
    PPCFunc* function = from.function.load(std::memory_order_relaxed);
    if (!function) continue;
    const std::uint64_t key = from.key.load(std::memory_order_relaxed);
    // Keys are unique in the old table, so the probe looks for an empty slot and compares nothing.
    std::size_t i = Home(*table, key);
    while (table->slots[i].key.load(std::memory_order_relaxed) != 0) i = (i + 1) & table->mask;
    table->slots[i].function.store(function, std::memory_order_relaxed);
    table->slots[i].key.store(key, std::memory_order_relaxed);
    ++table->used;
    ++table->live;
  }
  // Sequentially consistent, ahead of the scan of the announcements.
  table_.store(table.release(), std::memory_order_seq_cst);
  retired_.emplace_back(old_table);
  Reclaim();
}

void FunctionMap::Reclaim() {
  // Without the barrier a reader's announcement might not be visible yet, so all retired tables
  // wait for a later rebuild.
  if (!thread::HeavyBarrier()) return;
  std::vector<const void*> held;
  for (HazardRecord* r = hazard_records.load(std::memory_order_acquire); r; r = r->next) {
    if (const void* hazard = r->hazard.load(std::memory_order_seq_cst)) held.push_back(hazard);
  }
  std::erase_if(retired_, [&](const std::unique_ptr<Table>& table) {
    return std::find(held.begin(), held.end(), table.get()) == held.end();
  });
}

}  // namespace qel::runtime::internal

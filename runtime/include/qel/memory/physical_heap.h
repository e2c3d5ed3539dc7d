#pragma once

// The guest's windows onto physical memory and their write watches.
//
// Guest physical memory (512 MiB) is the physical heap, a VirtualHeap over
// guest physical addresses 0x00000000-0x1FFFFFFF. The guest reaches it
// through three windows, at 0xA0000000 (64 KiB pages), 0xC0000000 (16 MiB
// pages) and 0xE0000000 (4 KiB pages). Each window is a PhysicalHeap: every
// allocation is made in the physical heap (the parent) and then pinned at the
// window address in the window's own page table.
//
// Write watches keep host-side copies of guest memory (the GPU's mirror of
// physical memory, its index caches) valid. A watched host page of a window
// is write-protected on the host and remembered in one bit per host page; a
// write to it (a host fault, or a host write announced with
// Memory::NotifyHostWrite) runs the invalidation callbacks registered with
// Memory, gives the page its guest protection back and forgets the watch.
// Freeing, decommitting or making writable memory through a window triggers
// the callbacks the same way.
//
// Threads: the global critical region guards the watch bits, the callback
// list and the host protection of watched pages; callbacks run with it held
// (it is recursive). Allocations hold the window's own lock across the
// parent allocation and the pin. Lock order: global critical region, then a
// window's lock, then the parent's lock.

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "qel/memory/address_layout.h"
#include "qel/memory/heap.h"

namespace qel::memory {

// The physical range (start, length) a callback has invalidated and no
// longer needs watched; (0, 0xFFFFFFFF) restricts nothing.
using PhysicalInvalidationRange = std::pair<std::uint32_t, std::uint32_t>;
// (context, physical start, physical length, exact range). Called with the
// global critical region held.
using PhysicalMemoryInvalidationCallback = PhysicalInvalidationRange (*)(
    void* context, std::uint32_t physical_address_start, std::uint32_t length, bool exact_range);

// What the calling thread's running trigger is about, so that a callback can
// log who wrote. Active only while the trigger's callbacks run.
struct PhysicalMemoryInvalidationDiagnostics {
  bool active = false;
  std::uint32_t virtual_address = 0;
  std::uint32_t physical_start = 0;
  std::uint32_t physical_length = 0;
  std::uint32_t guest_thread_id = 0xFFFFFFFF;  // 0xFFFFFFFF: not a guest thread
  std::uint32_t guest_link_register = 0;
  std::uint32_t guest_stack_pointer = 0;  // r1
  bool exact_range = false;
  bool unprotect = false;
};
// The calling thread's record.
const PhysicalMemoryInvalidationDiagnostics& GetPhysicalMemoryInvalidationDiagnostics();

// The guest thread running on the calling host thread, as the diagnostics
// record shows it. Guest threads live above guest memory: their owner
// installs the query once at start-up; without one every thread reads as no
// guest thread.
struct GuestThreadIdentity {
  std::uint32_t thread_id = 0xFFFFFFFF;
  std::uint32_t link_register = 0;
  std::uint32_t stack_pointer = 0;
};
using GuestThreadIdentityQuery = GuestThreadIdentity (*)();
// Null restores the default. Any thread; takes effect for later triggers.
void SetGuestThreadIdentityQuery(GuestThreadIdentityQuery query);

class PhysicalHeap : public BaseHeap {
 public:
  PhysicalHeap();
  ~PhysicalHeap() override;

  // The host address offset is 0x1000 for a window at or above 0xE0000000 on
  // hosts whose allocation granularity exceeds 4 KiB, else 0.
  void Initialize(Memory* memory, std::uint8_t* membase, HeapType heap_type,
                  std::uint32_t heap_base, std::uint32_t heap_size, std::uint32_t page_size,
                  VirtualHeap* parent_heap);

  // Window address to guest physical address: the offset into the window,
  // plus 0x1000 for the window at 0xE0000000.
  std::uint32_t GetPhysicalAddress(std::uint32_t address) const;
  VirtualHeap* parent_heap() const { return parent_heap_; }

  // Alloc always takes the highest free physical pages (the top-down flag is
  // not used); AllocRange follows it. A pin that the window refuses gives
  // the parent's new allocation back.
  bool Alloc(std::uint32_t size, std::uint32_t alignment, std::uint32_t allocation_type,
             std::uint32_t protect, bool top_down, std::uint32_t* out_address) override;
  bool AllocFixed(std::uint32_t base_address, std::uint32_t size, std::uint32_t alignment,
                  std::uint32_t allocation_type, std::uint32_t protect) override;
  bool AllocRange(std::uint32_t low_address, std::uint32_t high_address, std::uint32_t size,
                  std::uint32_t alignment, std::uint32_t allocation_type, std::uint32_t protect,
                  bool top_down, std::uint32_t* out_address) override;
  bool AllocSystemHeap(std::uint32_t size, std::uint32_t alignment,
                       std::uint32_t allocation_type, std::uint32_t protect, bool top_down,
                       std::uint32_t* out_address) override;
  // The parent's operation, the watch trigger for the range, then this
  // window's own.
  bool Decommit(std::uint32_t address, std::uint32_t size) override;
  bool Release(std::uint32_t base_address, std::uint32_t* out_region_size = nullptr) override;
  bool Protect(std::uint32_t address, std::uint32_t size, std::uint32_t protect,
               std::uint32_t* old_protect = nullptr) override;

  // Starts watching the window's readable and writable pages of a physical
  // range: read-only on the host, or inaccessible when data providers are
  // asked for. Pages already watched, unreadable or unwritable are left
  // alone; nothing is watched without invalidation notifications.
  void EnableAccessCallbacks(std::uint32_t physical_address, std::uint32_t length,
                             bool enable_invalidation_notifications,
                             bool enable_data_providers);
  // Runs the invalidation callbacks for the watched pages of a window range
  // written by the guest. `global_lock_locked_once` is a lock of the global
  // critical region that the caller hands over; it is released before the
  // call returns. True when a watched page lay in the range and the
  // callbacks ran.
  bool TriggerCallbacks(std::unique_lock<std::recursive_mutex> global_lock_locked_once,
                        std::uint32_t virtual_address, std::uint32_t length, bool is_write,
                        bool unwatch_exact_range, bool unprotect = true);

  // Whether host page `index` of the window is watched (for diagnostics and
  // tests). Takes the global critical region.
  bool IsHostPageWatched(std::uint32_t index) const;
  std::uint32_t system_page_size() const { return system_page_size_; }
  std::uint32_t system_page_count() const { return system_page_count_; }

 private:
  // Guest page of the window shown by host page `index`.
  std::uint32_t GuestPageOfHostPage(std::uint32_t index) const;
  // The physical offset of the window: 0x1000 for the 0xE0000000 window.
  std::uint32_t physical_offset() const {
    return heap_base_ >= kPhysicalWindow4K.first ? kPhysicalWindow4KPhysicalBase : 0;
  }
  bool TestWatch(std::uint32_t index) const {
    return (system_page_flags_[index >> 6] >> (index & 63)) & 1;
  }

  VirtualHeap* parent_heap_ = nullptr;
  std::uint32_t system_page_size_ = 0;
  std::uint32_t system_page_count_ = 0;
  // Bit (i mod 64) of word (i / 64): host page i of the window is watched.
  std::vector<std::uint64_t> system_page_flags_;  // guarded by the global critical region
};

}  // namespace qel::memory

// Write watches on the physical windows: watching pages, running the
// invalidation callbacks when watched memory is written (by a guest write
// fault, a host write announced by NotifyHostWrite, or a free or protection
// change), and the fault path that serves reads of pages watched with data
// providers and lets unexplained writes through when the guest allows them.

#include <algorithm>
#include <atomic>

#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"

namespace qel::memory {

namespace {

// The trigger running on this thread, while its callbacks run.
thread_local PhysicalMemoryInvalidationDiagnostics current_diagnostics_;

GuestThreadIdentity NoGuestThread() { return GuestThreadIdentity{}; }

// Atomic because it may be replaced while a trigger on another thread loads it.
std::atomic<GuestThreadIdentityQuery> guest_thread_identity_query_{&NoGuestThread};

// The low 22 bits of an address. For 0x00512345, clearing them gives the block's first byte,
// 0x00400000, and setting them its last, 0x007FFFFF.
constexpr std::uint32_t kWatchBlockMask = 0x3FFFFF;  // 4 MiB blocks

// Both rights are required: a page is watched only if it passes this test, and unwatching gives
// the host page full read and write access only if it still does. Write-combine counts as write.
bool IsReadWrite(std::uint32_t protect) {
  return (protect & kProtectRead) && (protect & (kProtectWrite | kProtectWriteCombine));
}

// Unlike IsReadWrite, this asks nothing about reading; it serves the stale-protection check for
// write faults.
bool IsWritable(std::uint32_t protect) {
  return (protect & (kProtectWrite | kProtectWriteCombine)) != 0;
}

// A read fault of a window address, under the global critical region (which
// guards the watch bits and the host protection of watched pages). Only a
// watch with data providers closes a page to reads: when the faulting host
// page is watched and the guest may read it, it becomes read-only on the host
// and stays watched for writes; no callback runs, since no provider has data
// to supply and a read changes no byte. True: retry the read. A page the guest
// has made unreadable faults for real.
bool ServeWatchedRead(PhysicalHeap& window, std::uint8_t* host_address,
                      std::uint32_t virtual_address) {
  const std::uint32_t relative = virtual_address - window.heap_base();
  // Watch bits count host pages from the window's host start, and guest byte 0 lies
  // host_address_offset bytes after it. With 4 KiB pages and an offset of 0x1000, relative address
  // 0x2345 falls in host page 0x3345 / 0x1000 = 3.
  const std::uint32_t index = static_cast<std::uint32_t>(
      (std::uint64_t{relative} + window.host_address_offset()) / window.system_page_size());
  std::uint32_t protect = 0;
  if (!window.IsHostPageWatched(index) || !window.QueryProtect(virtual_address, &protect) ||
      !(protect & kProtectRead)) {
    return false;
  }
  const std::uintptr_t page_mask = std::uintptr_t{window.system_page_size()} - 1;
  auto* host_page =
      reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(host_address) & ~page_mask);
  // The watch bit is left set, so the first write to the page still faults and runs the callbacks.
  // If the host refuses the change, the read fault counts as unserved.
  return memory::Protect(host_page, window.system_page_size(), PageAccess::kReadOnly, nullptr);
}

}  // namespace

// The reference is to this thread's own record, which TriggerCallbacks fills before the callbacks
// and restores after them. A callback that needs the data later must copy it.
const PhysicalMemoryInvalidationDiagnostics& GetPhysicalMemoryInvalidationDiagnostics() {
  return current_diagnostics_;
}

// A null query restores the default instead of being stored.
void SetGuestThreadIdentityQuery(GuestThreadIdentityQuery query) {
  guest_thread_identity_query_.store(query ? query : &NoGuestThread);
}

// Gives the guest page at the host page's first byte. With 4 KiB host pages, 64 KiB guest pages
// and an offset of 0x1000, host page 17 is at 0x11000 - 0x1000 = 0x10000, guest page 1. Host page
// 0 would come out negative there, hence the signed arithmetic and the clamp to 0.
std::uint32_t PhysicalHeap::GuestPageOfHostPage(std::uint32_t index) const {
  std::int64_t offset = std::int64_t{index} * system_page_size_ - host_address_offset_;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(offset, 0) >> page_size_shift_);
}

// The bound is tested first, so an index past the window never reaches the bit array. Callers may
// already hold the region, which is recursive.
bool PhysicalHeap::IsHostPageWatched(std::uint32_t index) const {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  return index < system_page_count_ && TestWatch(index);
}

// Clips the physical range to this window, then sets the watch bit and closes the host protection
// of each page in it that is not yet watched and that the guest can read and write. Pages already
// watched keep the host protection they have.
void PhysicalHeap::EnableAccessCallbacks(std::uint32_t physical_address, std::uint32_t length,
                                         bool enable_invalidation_notifications,
                                         bool enable_data_providers) {
  if (!enable_invalidation_notifications && !enable_data_providers) return;
  const std::uint32_t p = physical_offset();
  // The window starts at physical address p, so the part below it is cut off. With p = 0x1000,
  // address 0x800 and length 0x1000, what remains is 0x800 bytes from 0x1000.
  if (physical_address < p) {
    if (p - physical_address >= length) return;
    length -= p - physical_address;
    physical_address = p;
  }
  const std::uint32_t relative = physical_address - p;
  if (relative >= heap_size_) return;
  length = std::min(length, heap_size_ - relative);
  if (length == 0) return;
  const std::uint32_t first =
      static_cast<std::uint32_t>((std::uint64_t{relative} + host_address_offset_) / system_page_size_);
  // Inclusive, hence length - 1: with no offset, 0x1000 bytes from 0 end in page 0 and leave page
  // 1 alone.
  const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      (std::uint64_t{relative} + length - 1 + host_address_offset_) / system_page_size_,
      system_page_count_ - 1));
  // No access makes reads fault too, which ServeWatchedRead then answers; read-only stops just the
  // writes.
  const PageAccess watched_access =
      enable_data_providers ? PageAccess::kNoAccess : PageAccess::kReadOnly;

  // The global region comes before the heap lock, as in TriggerCallbacks; taking them in the
  // opposite order could deadlock.
  auto global_lock = thread::global_critical_region::AcquireDirect();
  std::lock_guard heap_lock(lock_);
  std::uint32_t run_start = 0;
  std::uint32_t run_length = 0;
  // Neighbouring pages are gathered into one run so that the host is asked once per run, not once
  // per page. A page that is skipped ends the run, since its protection must not change.
  auto flush_run = [&] {
    if (run_length) {
      memory::Protect(membase_ + heap_base_ + std::uint64_t{run_start} * system_page_size_,
                      std::size_t{run_length} * system_page_size_, watched_access, nullptr);
    }
    run_length = 0;
  };
  for (std::uint32_t i = first; i <= last; ++i) {
    // A read-only or inaccessible guest page needs real faults: leave it.
    bool newly_watched = enable_invalidation_notifications && !TestWatch(i) &&
                         IsReadWrite(page_table_[GuestPageOfHostPage(i)].current_protect);
    if (!newly_watched) {
      flush_run();
      continue;
    }
    // Sixty-four pages share a word: page 70 is bit 6 of word 1.
    system_page_flags_[i >> 6] |= std::uint64_t{1} << (i & 63);
    if (!run_length) run_start = i;
    ++run_length;
  }
  // The last run has no skipped page after it to flush it.
  flush_run();
}

// Runs the invalidation callbacks for the host pages that the range touches, then drops their
// watches. True means that at least one page was watched. The caller's lock is consumed whatever
// the result and stays held through callbacks and unwatching, so other threads that take the
// region do not see the work half done.
bool PhysicalHeap::TriggerCallbacks(std::unique_lock<std::recursive_mutex> global_lock_locked_once,
                                    std::uint32_t virtual_address, std::uint32_t length,
                                    bool is_write, bool unwatch_exact_range, bool unprotect) {
  if (!is_write) return false;
  if (virtual_address < heap_base_) {
    if (heap_base_ - virtual_address >= length) return false;
    length -= heap_base_ - virtual_address;
    virtual_address = heap_base_;
  }
  const std::uint32_t relative = virtual_address - heap_base_;
  if (relative >= heap_size_) return false;
  length = std::min(length, heap_size_ - relative);
  if (length == 0) return false;
  std::uint32_t first =
      static_cast<std::uint32_t>((std::uint64_t{relative} + host_address_offset_) / system_page_size_);
  std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      (std::uint64_t{relative} + length - 1 + host_address_offset_) / system_page_size_,
      system_page_count_ - 1));
  // One watched page is enough for the callbacks to hear of the whole range.
  bool any_watched = false;
  for (std::uint32_t i = first; i <= last && !any_watched; ++i) any_watched = TestWatch(i);
  if (!any_watched) return false;
  // If the host protection is left alone, the range must not grow: neighbouring pages would lose
  // their watch bits yet stay closed, and a later write there would fault with no watch to explain
  // it.
  if (!unprotect) unwatch_exact_range = true;

  const std::uint32_t p = physical_offset();
  const std::int64_t system_page = system_page_size_;
  const std::int64_t offset = host_address_offset_;
  // From host page back to physical address, the inverse of the index calculation. With 4 KiB
  // pages, an offset of 0x1000 and p = 0x1000, host page 3 starts at 0x3000 - 0x1000 + 0x1000 =
  // 0x3000. The clamp covers host page 0, which can begin before the window's first byte.
  const std::uint32_t physical_start = static_cast<std::uint32_t>(
      std::max<std::int64_t>(first * system_page - offset, 0) + p);
  const std::uint32_t start_in_window = physical_start - p;
  // Whole host pages, cut at the window's end. In the same example with last = 3 this is 0x4000 -
  // 0x1000 - 0x2000 = 0x1000 bytes.
  const std::uint32_t physical_length = static_cast<std::uint32_t>(std::min<std::int64_t>(
      std::max<std::int64_t>((std::int64_t{last} + 1) * system_page - offset, 0) - start_in_window,
      std::int64_t{heap_size_} - start_in_window));

  // Saved because a callback may itself cause a trigger on this thread; the outer trigger's record
  // must be back in place when the inner one returns.
  const PhysicalMemoryInvalidationDiagnostics saved = current_diagnostics_;
  GuestThreadIdentity guest = guest_thread_identity_query_.load()();
  PhysicalMemoryInvalidationDiagnostics& diagnostics = current_diagnostics_;
  diagnostics.active = true;
  diagnostics.virtual_address = virtual_address;
  diagnostics.physical_start = physical_start;
  diagnostics.physical_length = physical_length;
  diagnostics.guest_thread_id = guest.thread_id;
  diagnostics.guest_link_register = guest.link_register;
  diagnostics.guest_stack_pointer = guest.stack_pointer;
  diagnostics.exact_range = unwatch_exact_range;
  diagnostics.unprotect = unprotect;
  // Starts as the whole address space; each callback's answer narrows it, so the result is the
  // range that all of them agree to unwatch.
  std::uint32_t unwatch_first = 0;
  std::uint32_t unwatch_last = 0xFFFFFFFF;
  // By index: a callback may register or unregister callbacks (the global
  // critical region is recursive).
  const auto& callbacks = memory_->physical_memory_invalidation_callbacks_;
  for (std::size_t index = 0; index < callbacks.size(); ++index) {
    // A copy, so that the entry's data outlives a callback that unregisters itself.
    const auto entry = *callbacks[index];
    PhysicalInvalidationRange range =
        entry.callback(entry.context, physical_start, physical_length, unwatch_exact_range);
    if (unwatch_exact_range) continue;
    unwatch_first = std::max(unwatch_first, range.first);
    // An empty answer counts as one byte. The sum is taken in 64 bits: a range from 0xFFFFF000 of
    // length 0x2000 is cut at 0xFFFFFFFF instead of wrapping to a low address.
    std::uint64_t range_last = std::uint64_t{range.first} + std::max(range.second, 1u) - 1;
    unwatch_last = std::min<std::uint32_t>(
        unwatch_last, static_cast<std::uint32_t>(std::min<std::uint64_t>(range_last, 0xFFFFFFFF)));
  }
  current_diagnostics_ = saved;

  if (!unwatch_exact_range) {
    // The written range is put back in first, even if the callbacks' answers exclude it, or the
    // faulting write would never get through. For a write to 0x412000-0x412FFF and answers that
    // leave 0x300000-0x4FFFFF, the block limit raises the start to 0x400000 and the end stays at
    // 0x4FFFFF.
    const std::uint32_t written_last = physical_start + physical_length - 1;
    unwatch_first = std::min(unwatch_first, physical_start);
    unwatch_last = std::max(unwatch_last, written_last);
    // Never beyond the 4 MiB blocks that hold the written range.
    unwatch_first = std::max(unwatch_first, physical_start & ~kWatchBlockMask);
    unwatch_last = std::min(unwatch_last, written_last | kWatchBlockMask);
    // Clamped at both ends because the range may now reach past this window.
    auto to_host_page = [&](std::uint32_t physical) {
      std::uint32_t in_window = physical > p ? physical - p : 0;
      in_window = std::min(in_window, heap_size_ - 1);
      return static_cast<std::uint32_t>((std::uint64_t{in_window} + host_address_offset_) /
                                        system_page_size_);
    };
    first = to_host_page(unwatch_first);
    last = to_host_page(unwatch_last);
  }

  // Must run before the bits are cleared below, since it reads them to find the pages to open.
  if (unprotect) {
    std::lock_guard heap_lock(lock_);
    std::uint32_t run_start = 0;
    std::uint32_t run_length = 0;
    auto flush_run = [&] {
      if (run_length) {
        memory::Protect(membase_ + heap_base_ + std::uint64_t{run_start} * system_page_size_,
                        std::size_t{run_length} * system_page_size_, PageAccess::kReadWrite,
                        nullptr);
      }
      run_length = 0;
    };
    for (std::uint32_t i = first; i <= last; ++i) {
      // Pages that were not watched, or that the guest has since made read-only or inaccessible,
      // keep their host protection; the latter still lose their watch bit.
      if (!TestWatch(i) || !IsReadWrite(page_table_[GuestPageOfHostPage(i)].current_protect)) {
        flush_run();
        continue;
      }
      if (!run_length) run_start = i;
      ++run_length;
    }
    flush_run();
  }
  for (std::uint32_t i = first; i <= last; ++i) {
    system_page_flags_[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
  }
  global_lock_locked_once.unlock();
  return true;
}

// The handle is the entry's own address. Entries are allocated one by one, so it stays valid when
// the list grows or others are removed.
Memory::InvalidationCallbackHandle Memory::RegisterPhysicalMemoryInvalidationCallback(
    PhysicalMemoryInvalidationCallback callback, void* callback_context) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  auto entry = std::make_unique<InvalidationCallbackEntry>(InvalidationCallbackEntry{callback,
                                                                                     callback_context});
  InvalidationCallbackHandle handle = entry.get();
  physical_memory_invalidation_callbacks_.push_back(std::move(entry));
  return handle;
}

// A null or unknown handle does nothing. Erasing frees the entry, so the handle must not be used
// again.
void Memory::UnregisterPhysicalMemoryInvalidationCallback(InvalidationCallbackHandle handle) {
  if (!handle) return;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  auto& list = physical_memory_invalidation_callbacks_;
  auto it = std::find_if(list.begin(), list.end(),
                         [handle](const auto& entry) { return entry.get() == handle; });
  if (it != list.end()) list.erase(it);
}

// The same physical bytes can be written through three windows, so each must watch them; each
// clips the range to the part it maps.
void Memory::EnablePhysicalMemoryAccessCallbacks(std::uint32_t physical_address,
                                                 std::uint32_t length,
                                                 bool enable_invalidation_notifications,
                                                 bool enable_data_providers) {
  heaps_.vA0000000.EnableAccessCallbacks(physical_address, length,
                                         enable_invalidation_notifications, enable_data_providers);
  heaps_.vC0000000.EnableAccessCallbacks(physical_address, length,
                                         enable_invalidation_notifications, enable_data_providers);
  heaps_.vE0000000.EnableAccessCallbacks(physical_address, length,
                                         enable_invalidation_notifications, enable_data_providers);
}

bool Memory::TriggerPhysicalMemoryCallbacks(
    std::unique_lock<std::recursive_mutex> global_lock_locked_once, std::uint32_t virtual_address,
    std::uint32_t length, bool is_write, bool unwatch_exact_range, bool unprotect) {
  PhysicalHeap* window = LookupPhysicalWindow(virtual_address);
  if (!window) return false;
  return window->TriggerCallbacks(std::move(global_lock_locked_once), virtual_address, length,
                                  is_write, unwatch_exact_range, unprotect);
}

// For a window address this gives the host address in the physical view, whose protection the
// watches do not touch. A write there raises no watch fault, so it has to be announced with
// NotifyHostWrite; this function runs no callbacks.
std::uint8_t* Memory::TranslateForHostWrite(std::uint32_t guest_address) const {
  const BaseHeap* heap = LookupHeap(guest_address);
  if (heap && heap->IsGuestPhysicalHeap()) {
    return TranslatePhysical(static_cast<const PhysicalHeap*>(heap)->GetPhysicalAddress(guest_address));
  }
  return TranslateVirtual(guest_address);
}

// Splits the range at heap boundaries, because each window keeps its own watch bits. The
// arithmetic is in 64 bits so that a range ending at the top works: 0xFFFFF000 + 0x1000 is
// 0x100000000, not 0. A zero length does nothing.
void Memory::NotifyHostWrite(std::uint32_t guest_address, std::uint32_t length) {
  std::uint64_t address = guest_address;
  const std::uint64_t end = address + length;
  while (address < end) {
    const BaseHeap* heap = LookupHeap(static_cast<std::uint32_t>(address));
    std::uint64_t heap_end = heap ? std::uint64_t{heap->heap_base()} + heap->heap_size()
                                  : (address < 0x80000000 ? 0x80000000 : 0x100000000);
    std::uint64_t part_end = std::min(end, heap_end);
    if (heap && heap->IsGuestPhysicalHeap()) {
      // The region is taken anew for each part, since the trigger consumes the lock it is given.
      // The exact range is asked for, so callbacks cannot widen what is unwatched.
      TriggerPhysicalMemoryCallbacks(thread::global_critical_region::AcquireDirect(),
                                     static_cast<std::uint32_t>(address),
                                     static_cast<std::uint32_t>(part_end - address), true, true,
                                     true);
    }
    address = part_end;
  }
}

bool Memory::AccessViolationCallbackThunk(
    std::unique_lock<std::recursive_mutex> global_lock_locked_once, void* context,
    void* host_address, bool is_write) {
  return static_cast<Memory*>(context)->AccessViolationCallback(
      std::move(global_lock_locked_once), host_address, is_write);
}

// Handles faults in the virtual view that fall in a physical window; for others it returns false.
// Reads can only be served from a watch, while writes first go to the watches and then to the
// stale-protection check.
bool Memory::AccessViolationCallback(std::unique_lock<std::recursive_mutex> global_lock_locked_once,
                                     void* host_address, bool is_write) {
  auto* host = static_cast<std::uint8_t*>(host_address);
  // Faults in the physical view are never handled here.
  if (host < virtual_membase_ || host >= physical_membase_) return false;
  const std::uint32_t virtual_address = HostToGuestVirtual(host);
  PhysicalHeap* window = LookupPhysicalWindow(virtual_address);
  if (!window) return false;
  if (!is_write) {
    const bool served = ServeWatchedRead(*window, host, virtual_address);
    global_lock_locked_once.unlock();
    return served;
  }
  // One byte is enough, as the trigger works on the whole host page; the range is not exact, so
  // callbacks may widen the unwatching and spare later faults nearby.
  bool result = window->TriggerCallbacks(std::move(global_lock_locked_once), virtual_address, 1,
                                         is_write, false, true);
  if (result) return true;

  // A write that no watch explains goes through when the guest allows it:
  // the host page's protection went stale.
  const std::uint32_t physical_address = window->GetPhysicalAddress(virtual_address);
  VirtualHeap& physical = heaps_.physical;
  bool allowed = false;
  std::uint32_t guest_protect = 0;
  HeapAllocationInfo info;
  // The first hit wins: the window page's current protection, the window region's allocation
  // protection, then the same two in the physical heap. Here guest_protect is kept for the log and
  // does not affect the access granted.
  if (window->QueryProtect(virtual_address, &guest_protect) && IsWritable(guest_protect)) {
    allowed = true;
  } else if (window->QueryRegionInfo(virtual_address, &info) &&
             info.state == kPageStateCommitted && IsWritable(info.allocation_protect)) {
    guest_protect = info.protect;
    allowed = true;
  } else if (physical_address < physical.heap_size()) {
    if (physical.QueryProtect(physical_address, &guest_protect) && IsWritable(guest_protect)) {
      allowed = true;
    } else if (physical.QueryRegionInfo(physical_address, &info) &&
               info.state == kPageStateCommitted && IsWritable(info.allocation_protect)) {
      guest_protect = info.protect;
      allowed = true;
    }
  }
  auto host_page = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(host) &
                                                   ~(std::uintptr_t{system_page_size_} - 1));
  if (allowed && memory::Protect(host_page, system_page_size_, PageAccess::kReadWrite, nullptr)) {
    QEL_LOG_WARN(log::sys(),
                 "Recovered stale physical page protection for guest {:08X} (host {:016X}, "
                 "guest_protect {:08X})",
                 virtual_address, reinterpret_cast<std::uintptr_t>(host_page), guest_protect);
    return true;
  }
  // From here on nothing changes state; the lookups just fill the error message, with 0 for a
  // protection that could not be found.
  std::uint32_t window_protect = 0;
  std::uint32_t physical_protect = 0;
  HeapAllocationInfo window_info;
  if (window->QueryRegionInfo(virtual_address, &window_info)) window_protect = window_info.protect;
  HeapAllocationInfo physical_info;
  if (physical_address < physical.heap_size() &&
      physical.QueryRegionInfo(physical_address, &physical_info)) {
    physical_protect = physical_info.protect;
  }
  QEL_LOG_ERROR(log::sys(),
                "Unhandled guest physical write fault: guest={:08X} host={:016X} phys={:08X} "
                "guest_protect={:08X} physical_protect={:08X}",
                virtual_address, reinterpret_cast<std::uintptr_t>(host),
                physical_address < physical.heap_size() ? physical_address : 0xFFFFFFFF,
                window_protect, physical_protect);
  return false;
}

}  // namespace qel::memory

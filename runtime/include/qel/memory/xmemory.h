#pragma once

// The guest's 4 GiB address space.
//
// One anonymous shared-memory object of 4 GiB + 512 MiB + 4 KiB is mapped as
// nine views at one host base, so that a guest address is a plain offset from
// that base:
//
//   guest range              object offset  owner
//   00000000-3FFFFFFF        000000000      0x00000000 heap (4 KiB pages)
//   40000000-7EFFFFFF        040000000      0x40000000 heap (64 KiB pages)
//   7F000000-7FFFFFFF        100000000      memory-mapped I/O window
//   80000000-8FFFFFFF        080000000      0x80000000 image heap (64 KiB)
//   90000000-9FFFFFFF        080000000      0x90000000 image heap (4 KiB)
//   A0000000-BFFFFFFF        100000000      physical window (64 KiB pages)
//   C0000000-DFFFFFFF        100000000      physical window (16 MiB pages)
//   E0000000-FFFFFFFF        100001000*     physical window (4 KiB pages)
//   100000000-11FFFFFFF      100000000      physical heap (guest physical)
//
// Offsets at and above 0x100000000 hold the 512 MiB of guest physical memory.
// (*) With the host's 64 KiB allocation granularity the 0xE0000000 view's
// offset rounds down to 0x100000000; the 0xE0000000 heap makes up for it by
// adding 0x1000 to its host addresses. This is the contract with translated
// game code: a guest address becomes the host pointer base + address, plus
// 0x1000 at or above 0xE0000000.
//
// The ranges and the translation rules are named in qel/memory/address_layout.h.
//
// All guest data here is big-endian; Memory never swaps bytes (its callers
// do, through the byte-order helpers).
//
// Ownership: the runtime creates one Memory, calls Initialize once before any
// guest code runs and destroys it at shutdown, after which no guest code
// runs. Only one Memory may be initialised at a time (its fault handler is
// process-wide).
//
// Threads: any thread may call into Memory after Initialize. Each heap has
// its own lock; the function-table list has its own mutex; the write-watch
// paths take the global critical region.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/core/memory.h"
#include "qel/memory/address_layout.h"
#include "qel/memory/heap.h"
#include "qel/memory/mmio_handler.h"
#include "qel/memory/physical_heap.h"

// The guest register context of translated code (qel/system/ppc_context.h).
struct PPCContext;

namespace qel::stream {
class ByteStream;
}

namespace qel::memory {

// One table of host function pointers for translated code: one 8-byte slot
// per 4-byte code address of [code_base, code_base + code_size +
// thunk_reserve), at table_base.
struct FunctionTableEntry {
  std::uint32_t table_base;
  std::uint32_t code_base;
  std::uint32_t code_size;
  std::uint32_t thunk_reserve;
};

class Memory {
 public:
  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Builds the address space; false after logging the cause. Called once.
  bool Initialize();
  // Every page of the four virtual heaps and of the physical heap becomes
  // free (the windows and the unreserved counters are left as they are).
  void Reset();

  const std::filesystem::path& file_name() const { return file_name_; }
  std::uint32_t system_page_size() const { return system_page_size_; }
  std::uint32_t system_allocation_granularity() const { return system_allocation_granularity_; }
  std::uint8_t* virtual_membase() const { return virtual_membase_; }
  std::uint8_t* physical_membase() const { return physical_membase_; }

  // Guest address to host pointer by the guest memory's rule: base +
  // address, plus the 0xE0000000 heap's host offset within that heap.
  template <typename T = std::uint8_t*>
  T TranslateVirtual(std::uint32_t guest_address) const {
    std::uint32_t offset =
        kPhysicalHeap4K.range.contains(guest_address) ? e0_host_address_offset_ : 0;
    return reinterpret_cast<T>(virtual_membase_ + std::uint64_t{guest_address} + offset);
  }
  // Guest physical address (0x00000000-0x1FFFFFFF) to its host pointer in
  // the physical view.
  std::uint8_t* TranslatePhysical(std::uint32_t physical_address) const {
    return physical_membase_ + (physical_address & 0x1FFFFFFF);
  }
  // The inverse of TranslateVirtual over the virtual views.
  std::uint32_t HostToGuestVirtual(const void* host_address) const;
  // Window address to guest physical address; 0xFFFFFFFF for an address
  // that no physical window owns.
  std::uint32_t GetPhysicalAddress(std::uint32_t address) const;

  // The heap that owns a guest address (never the physical heap); null for
  // the memory-mapped I/O window and above 0xFFCFFFFF.
  BaseHeap* LookupHeap(std::uint32_t address);
  const BaseHeap* LookupHeap(std::uint32_t address) const;
  // Physical: up to 4 KiB pages the 0xE0000000 window, up to 64 KiB the
  // 0xA0000000 window, else 0xC0000000. Virtual: up to 4 KiB the 0x00000000
  // heap, else the 0x40000000 heap.
  BaseHeap* LookupHeapByType(bool physical, std::uint32_t page_size);
  VirtualHeap* GetPhysicalHeap() { return &heaps_.physical; }

  // Plain byte access to guest memory; no bounds or protection checks.
  void Zero(std::uint32_t address, std::uint32_t size);
  void Fill(std::uint32_t address, std::uint32_t size, std::uint8_t value);
  // Non-overlapping ranges.
  void Copy(std::uint32_t dest, std::uint32_t src, std::uint32_t size);
  // The guest address of the first run of `count` 4-byte words in
  // [start, end) equal to `values` (compared as stored), or 0.
  std::uint32_t SearchAligned(std::uint32_t start, std::uint32_t end,
                              const std::uint32_t* values, std::size_t count);

  // Host code that writes guest memory from a system call (a file read into
  // a guest buffer): the kernel cannot take the write-watch fault, so a
  // write into a watched page would fail with EFAULT. The write goes to the
  // host pointer given here, which for a physical window is the physical
  // view (never watched, protected as the guest protects the memory) and
  // otherwise TranslateVirtual. [address, address + length) must lie in one
  // heap. After the write, NotifyHostWrite runs the watches of the range.
  std::uint8_t* TranslateForHostWrite(std::uint32_t guest_address) const;
  // Runs the write watches of a range that host code has written (exact
  // range, pages unprotected); ranges that span heaps are split. Takes the
  // global critical region.
  void NotifyHostWrite(std::uint32_t guest_address, std::uint32_t length);

  // Memory-mapped I/O: commits the range without host access, so that every
  // access faults into the handler, and registers it.
  bool AddVirtualMappedRange(std::uint32_t virtual_address, std::uint32_t mask,
                             std::uint32_t size, void* context,
                             runtime::MMIOReadCallback read_callback,
                             runtime::MMIOWriteCallback write_callback);
  runtime::MMIORange* LookupVirtualMappedRange(std::uint32_t virtual_address);
  runtime::MMIOHandler* mmio_handler() const { return mmio_handler_.get(); }

  // The kernel's system heap: 0x30000000-0x3FFFFFFF, or with
  // kSystemHeapPhysical the 0xE0000000 window. The memory is zeroed. 0 on
  // failure.
  std::uint32_t SystemHeapAlloc(std::uint32_t size, std::uint32_t alignment = 0x20,
                                std::uint32_t system_heap_flags = kSystemHeapVirtual);
  void SystemHeapFree(std::uint32_t address, std::uint32_t* out_region_size = nullptr);
  // Adds, per heap: free pages; reserved pages; reserved pages in 4 KiB
  // units; reserved bytes.
  static void GetHeapsPageStatsSummary(const BaseHeap* const* heaps, std::size_t heap_count,
                                       std::uint32_t& unreserved_pages,
                                       std::uint32_t& reserved_pages,
                                       std::uint32_t& used_pages,
                                       std::uint32_t& reserved_bytes);

  // Function tables of translated code (the function dispatcher).
  bool InitializeFunctionTable(std::uint32_t code_base, std::uint32_t code_size,
                               std::uint32_t image_base, std::uint32_t image_size);
  // A PPCFunc: the signature of every translated function.
  using GuestFunction = void(PPCContext& ctx, std::uint8_t* base);
  bool SetFunction(std::uint32_t guest_address, GuestFunction* host_function);
  bool DestroyFunctionTable(std::uint32_t code_base);
  bool HasAnyFunctionTable() const;

  // Write watches.
  using InvalidationCallbackHandle = void*;
  InvalidationCallbackHandle RegisterPhysicalMemoryInvalidationCallback(
      PhysicalMemoryInvalidationCallback callback, void* callback_context);
  // Null or unknown handles change nothing.
  void UnregisterPhysicalMemoryInvalidationCallback(InvalidationCallbackHandle handle);
  // EnableAccessCallbacks on the 0xA0000000, 0xC0000000 and 0xE0000000
  // windows, in this order.
  void EnablePhysicalMemoryAccessCallbacks(std::uint32_t physical_address, std::uint32_t length,
                                           bool enable_invalidation_notifications,
                                           bool enable_data_providers);
  // TriggerCallbacks on the window that holds the address; false (the lock
  // released) when none does.
  bool TriggerPhysicalMemoryCallbacks(std::unique_lock<std::recursive_mutex> global_lock_locked_once,
                                      std::uint32_t virtual_address, std::uint32_t length,
                                      bool is_write, bool unwatch_exact_range,
                                      bool unprotect = true);

  // Writes the heaps' maps at error level in the "sys" category.
  void DumpMap();
  // The four virtual heaps and the physical heap, in this order, on one
  // stream (the windows' pages are the physical heap's). False when a heap
  // could not be written or restored.
  bool Save(stream::ByteStream* stream);
  bool Restore(stream::ByteStream* stream);

  // size rounded up to the page size (one page for 0), in pages.
  static std::uint32_t get_page_count(std::uint32_t size, std::uint32_t page_size,
                                      std::uint32_t page_shift);

 private:
  friend class PhysicalHeap;
  struct InvalidationCallbackEntry {
    PhysicalMemoryInvalidationCallback callback;
    void* context;
  };

  bool MapViews(std::uint8_t* mapping_base);
  void UnmapViews();
  bool AccessViolationCallback(std::unique_lock<std::recursive_mutex> global_lock_locked_once,
                               void* host_address, bool is_write);
  static bool AccessViolationCallbackThunk(
      std::unique_lock<std::recursive_mutex> global_lock_locked_once, void* context,
      void* host_address, bool is_write);
  static std::uint32_t HostToGuestVirtualThunk(const void* context, const void* host_address);
  PhysicalHeap* LookupPhysicalWindow(std::uint32_t address);

  std::filesystem::path file_name_;
  std::uint32_t system_page_size_ = 0;
  std::uint32_t system_allocation_granularity_ = 0;
  std::uint32_t e0_host_address_offset_ = 0;
  std::uint8_t* virtual_membase_ = nullptr;
  std::uint8_t* physical_membase_ = nullptr;
  FileMappingHandle mapping_ = kFileMappingHandleInvalid;
  std::uint8_t* mapping_base_ = nullptr;
  static constexpr int kViewCount = 9;
  std::uint8_t* views_[kViewCount] = {};
  std::unique_ptr<runtime::MMIOHandler> mmio_handler_;

  struct Heaps {
    VirtualHeap v00000000;
    VirtualHeap v40000000;
    VirtualHeap v80000000;
    VirtualHeap v90000000;
    VirtualHeap physical;
    PhysicalHeap vA0000000;
    PhysicalHeap vC0000000;
    PhysicalHeap vE0000000;
  } heaps_;

  // Guarded by the global critical region; in registration order.
  std::vector<std::unique_ptr<InvalidationCallbackEntry>> physical_memory_invalidation_callbacks_;

  mutable std::mutex function_table_mutex_;
  std::vector<FunctionTableEntry> function_tables_;  // guarded by function_table_mutex_
};

// Writes the active Memory's map once; a dump already running on any thread
// makes it return at once.
void CrashDump();

}  // namespace qel::memory

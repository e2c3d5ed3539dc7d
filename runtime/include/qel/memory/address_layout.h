#pragma once

// The guest's 32-bit address layout and the rules that turn a guest address
// into a host pointer, named once for the guest memory, its heaps, the guest
// thread and fiber stacks, the export marshalling and the printf engine.
//
//   guest range          owner                                 pages
//   00000000-3FFFFFFF    virtual heap                          4 KiB
//   40000000-7EFFFFFF    virtual heap                          64 KiB
//     70000000-7EFFFFFF    its top: guest thread, fiber and kernel stacks
//   7F000000-7FFFFFFF    memory-mapped I/O window
//   80000000-8FFFFFFF    image heap                            64 KiB
//   90000000-9FFFFFFF    image heap (the same memory)          4 KiB
//   A0000000-BFFFFFFF    physical window                       64 KiB
//   C0000000-DFFFFFFF    physical window                       16 MiB
//   E0000000-FFFFFFFF    physical window; its heap ends at     4 KiB
//                        FFCFFFFF
//
// The three physical windows show the guest's 512 MiB of physical memory;
// the 0xE0000000 window shows it from physical address 0x1000 on.
//
// Guest to host: guest memory lies at one host base, so a guest address is
// the base plus the address, except in the 0xE0000000 window. Its view
// would start 0x1000 into the physical memory, which a host with an
// allocation granularity above 4 KiB (this one reports 64 KiB, as the
// translated game code assumes) cannot map; the view starts at the
// granularity boundary below instead and its host addresses lie 0x1000
// further in. Two rules apply that shift:
// - the exports' rule (GuestAddressHostOffset, TranslateGuestAddress,
//   GuestAddressToHost): every address at or above 0xE0000000, as translated
//   code computes it;
// - the guest memory's rule (Memory::TranslateVirtual): only within the
//   0xE0000000 heap, by the offset that heap was given
//   (HeapHostAddressOffset).
//
// Everything here is constant; any thread.

#include <cstdint>

namespace qel::memory {

// An inclusive range of guest addresses (never the whole 4 GiB).
struct GuestRange {
  std::uint32_t first;
  std::uint32_t last;

  constexpr bool contains(std::uint32_t address) const {
    return address >= first && address <= last;
  }
  constexpr std::uint32_t size() const { return last - first + 1; }
};

// A heap: its range and its page size.
struct GuestHeapLayout {
  GuestRange range;
  std::uint32_t page_size;
};

inline constexpr GuestHeapLayout kVirtualHeap4K{{0x00000000, 0x3FFFFFFF}, 0x1000};
inline constexpr GuestHeapLayout kVirtualHeap64K{{0x40000000, 0x7EFFFFFF}, 0x10000};
inline constexpr GuestRange kMmioWindow{0x7F000000, 0x7FFFFFFF};
inline constexpr GuestHeapLayout kImageHeap64K{{0x80000000, 0x8FFFFFFF}, 0x10000};
inline constexpr GuestHeapLayout kImageHeap4K{{0x90000000, 0x9FFFFFFF}, 0x1000};
inline constexpr GuestHeapLayout kPhysicalHeap64K{{0xA0000000, 0xBFFFFFFF}, 0x10000};
inline constexpr GuestHeapLayout kPhysicalHeap16M{{0xC0000000, 0xDFFFFFFF}, 0x1000000};
inline constexpr GuestHeapLayout kPhysicalHeap4K{{0xE0000000, 0xFFCFFFFF}, 0x1000};
// The 0xE0000000 window's view, beyond its heap to the end of the space.
inline constexpr GuestRange kPhysicalWindow4K{0xE0000000, 0xFFFFFFFF};

// Guest physical memory, and where the 0xE0000000 window starts in it.
inline constexpr std::uint32_t kPhysicalMemorySize = 0x20000000;
inline constexpr std::uint32_t kPhysicalWindow4KPhysicalBase = 0x1000;

// Guest thread and fiber stacks, and the kernel stacks: the top of the
// 64 KiB virtual heap, below the I/O window.
inline constexpr GuestRange kGuestStackRange{0x70000000, 0x7EFFFFFF};
inline constexpr GuestRange kKernelStackRange{0x70000000, 0x7EFFFFFF};

// The allocation granularity the layout and translated code assume.
inline constexpr std::uint32_t kHostAllocationGranularity = 65536;

// The host offset of a heap based at `heap_base` on a host with allocation
// granularity `granularity`: the 0xE0000000 window's shift, or 0.
constexpr std::uint32_t HeapHostAddressOffset(std::uint32_t heap_base,
                                              std::uint32_t granularity) {
  return heap_base >= kPhysicalWindow4K.first && granularity > 0x1000
             ? kPhysicalWindow4KPhysicalBase
             : 0;
}

}  // namespace qel::memory

namespace qel {

// The exports' rule: the host offset added to `guest_address` beyond the
// memory base.
constexpr std::uint32_t GuestAddressHostOffset(std::uint32_t guest_address) {
  return guest_address >= memory::kPhysicalWindow4K.first
             ? memory::HeapHostAddressOffset(guest_address, memory::kHostAllocationGranularity)
             : 0;
}

// The host pointer of a guest address known to be mapped (0 is address 0).
inline std::uint8_t* TranslateGuestAddress(std::uint8_t* base, std::uint32_t guest_address) {
  return base + guest_address + GuestAddressHostOffset(guest_address);
}

// The host pointer of a guest address; the guest address 0 gives null.
inline std::uint8_t* GuestAddressToHost(std::uint8_t* base, std::uint32_t guest_address) {
  return guest_address == 0 ? nullptr : TranslateGuestAddress(base, guest_address);
}

}  // namespace qel

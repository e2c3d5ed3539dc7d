// The guest C runtime's heap calls, served by the native guest heap. The heap
// handle the guest passes is ignored: every call goes to the one heap.

#include "kernel/crt/crt_functions.h"
#include "kernel/crt/qel_heap.h"

namespace qel::kernel::crt {

namespace {

// The only flag honoured: the block's new bytes read 0.
constexpr std::uint32_t kHeapZeroMemory = 0x00000008;

std::uint32_t RtlAllocateHeap_entry(std::uint32_t /*heap*/, std::uint32_t flags,
                                    std::uint32_t size) {
  return GetHeap().Alloc(size, (flags & kHeapZeroMemory) != 0);
}

// Always 1, even for a pointer the heap skipped.
std::uint32_t RtlFreeHeap_entry(std::uint32_t /*heap*/, std::uint32_t /*flags*/,
                                std::uint32_t ptr) {
  GetHeap().Free(ptr);
  return 1;
}

std::uint32_t RtlSizeHeap_entry(std::uint32_t /*heap*/, std::uint32_t /*flags*/,
                                std::uint32_t ptr) {
  return GetHeap().Size(ptr);
}

std::uint32_t RtlReAllocateHeap_entry(std::uint32_t /*heap*/, std::uint32_t flags,
                                      std::uint32_t ptr, std::uint32_t size) {
  return GetHeap().Realloc(ptr, size, (flags & kHeapZeroMemory) != 0);
}

}  // namespace

QEL_CRT_FUNCTION(RtlAllocateHeap, RtlAllocateHeap_entry);
QEL_CRT_FUNCTION(RtlFreeHeap, RtlFreeHeap_entry);
QEL_CRT_FUNCTION(RtlSizeHeap, RtlSizeHeap_entry);
QEL_CRT_FUNCTION(RtlReAllocateHeap, RtlReAllocateHeap_entry);

}  // namespace qel::kernel::crt

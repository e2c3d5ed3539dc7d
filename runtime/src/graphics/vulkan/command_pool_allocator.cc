#include "graphics/vulkan/command_pool_allocator.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace qel::graphics::vulkan {

namespace {

// Just before every returned pointer: where its memory starts and what it
// is.
struct Header {
  void* raw;
  // A class index, or kLargeTag with the usable size above it.
  std::size_t info;
};
static_assert(sizeof(Header) == CommandPoolAllocator::kMaxClassAlignment);

constexpr std::size_t kLargeTag = 0xFF;
constexpr std::size_t kSmallestBlock = 64;

Header* HeaderOf(void* memory) { return static_cast<Header*>(memory) - 1; }

std::size_t UsableSize(const Header& header) {
  if ((header.info & 0xFF) == kLargeTag) return header.info >> 8;
  return (kSmallestBlock << header.info) - sizeof(Header);
}

void* VKAPI_CALL AllocateCallback(void* user, std::size_t size, std::size_t alignment,
                                  VkSystemAllocationScope) {
  return static_cast<CommandPoolAllocator*>(user)->Allocate(size, alignment);
}
void* VKAPI_CALL ReallocateCallback(void* user, void* original, std::size_t size,
                                    std::size_t alignment, VkSystemAllocationScope) {
  return static_cast<CommandPoolAllocator*>(user)->Reallocate(original, size, alignment);
}
void VKAPI_CALL FreeCallback(void* user, void* memory) {
  static_cast<CommandPoolAllocator*>(user)->Free(memory);
}

}  // namespace

void CommandPoolAllocator::SpinLock::LockContended() {
  do {
    while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
  } while (flag_.test_and_set(std::memory_order_acquire));
}

CommandPoolAllocator::CommandPoolAllocator() {
  callbacks_.pUserData = this;
  callbacks_.pfnAllocation = AllocateCallback;
  callbacks_.pfnReallocation = ReallocateCallback;
  callbacks_.pfnFree = FreeCallback;
}

CommandPoolAllocator::~CommandPoolAllocator() {
  for (FreeBlock*& list : free_lists_) {
    while (list) {
      FreeBlock* next = list->next;
      std::free(HeaderOf(list)->raw);
      list = next;
    }
  }
}

std::size_t CommandPoolAllocator::blocks_created() const {
  std::lock_guard guard(lock_);
  return blocks_created_;
}

std::size_t CommandPoolAllocator::blocks_free() const {
  std::lock_guard guard(lock_);
  return blocks_free_;
}

void* CommandPoolAllocator::Allocate(std::size_t size, std::size_t alignment) {
  // Some drivers ask for empty arrays and take null as a failure, as
  // malloc(0) need not be null.
  size = std::max<std::size_t>(size, 1);
  if (alignment <= kMaxClassAlignment &&
      size <= (kSmallestBlock << (kClassCount - 1)) - sizeof(Header)) {
    // The smallest class whose block holds the header and the size.
    const std::uint32_t size_class =
        std::uint32_t(std::bit_width((size + sizeof(Header) - 1) / kSmallestBlock));
    {
      std::lock_guard guard(lock_);
      if (FreeBlock* block = free_lists_[size_class]) {
        free_lists_[size_class] = block->next;
        --blocks_free_;
        return block;
      }
      ++blocks_created_;
    }
    // malloc's alignment (16) is the header's and the returned pointer's.
    void* raw = std::malloc(kSmallestBlock << size_class);
    if (!raw) {
      std::lock_guard guard(lock_);
      --blocks_created_;
      return nullptr;
    }
    Header* header = static_cast<Header*>(raw);
    header->raw = raw;
    header->info = size_class;
    return header + 1;
  }
  // Alignment is a power of two (a requirement of the callbacks).
  alignment = std::max(alignment, kMaxClassAlignment);
  if (size > (SIZE_MAX >> 8) - alignment - sizeof(Header)) return nullptr;
  void* raw = std::malloc(size + alignment + sizeof(Header));
  if (!raw) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(Header);
  void* memory = reinterpret_cast<void*>((start + alignment - 1) & ~std::uintptr_t(alignment - 1));
  Header* header = HeaderOf(memory);
  header->raw = raw;
  header->info = (size << 8) | kLargeTag;
  return memory;
}

void* CommandPoolAllocator::Reallocate(void* original, std::size_t size, std::size_t alignment) {
  if (!original) return Allocate(size, alignment);
  if (!size) {
    Free(original);
    return nullptr;
  }
  const std::size_t usable = UsableSize(*HeaderOf(original));
  if (size <= usable && !(reinterpret_cast<std::uintptr_t>(original) & (alignment - 1))) {
    return original;
  }
  void* memory = Allocate(size, alignment);
  if (!memory) return nullptr;  // the original stays valid
  std::memcpy(memory, original, std::min(usable, size));
  Free(original);
  return memory;
}

void CommandPoolAllocator::Free(void* memory) {
  if (!memory) return;
  Header* header = HeaderOf(memory);
  if ((header->info & 0xFF) == kLargeTag) {
    std::free(header->raw);
    return;
  }
  // The block keeps its header; the list link takes the usable bytes.
  FreeBlock* block = static_cast<FreeBlock*>(memory);
  std::lock_guard guard(lock_);
  block->next = free_lists_[header->info];
  free_lists_[header->info] = block;
  ++blocks_free_;
}

}  // namespace qel::graphics::vulkan

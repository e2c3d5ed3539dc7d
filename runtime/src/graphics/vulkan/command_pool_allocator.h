#pragma once

// Host memory for the command pools of guest submissions. A driver may
// keep each recorded command in a small allocation of its own, all of them
// freed at the pool's reset; a general-purpose allocator then spends more
// on finding and returning those blocks than on the recording. Here freed
// blocks wait on a free list of their size class for the next recording.
//
// Ownership and threads: the command processor owns one, which outlives
// every pool created with callbacks(); the callbacks take a lock, as a
// driver may call them from any thread. The lock is a spin lock: it is held
// for a few instructions, and a blocking one would cost more than the
// allocation itself.

#include <cstddef>
#include <atomic>
#include <cstdint>

#include "qel/ui/vulkan/vulkan_api.h"

namespace qel::graphics::vulkan {

class CommandPoolAllocator {
 public:
  // Blocks of size classes 64 << 0 ... 64 << (kClassCount - 1) bytes, a
  // header included; larger or more strictly aligned requests go to the
  // system allocator.
  static constexpr std::uint32_t kClassCount = 9;
  static constexpr std::size_t kMaxClassAlignment = 16;

  CommandPoolAllocator();
  ~CommandPoolAllocator();
  CommandPoolAllocator(const CommandPoolAllocator&) = delete;
  CommandPoolAllocator& operator=(const CommandPoolAllocator&) = delete;

  const VkAllocationCallbacks* callbacks() const { return &callbacks_; }

  // Blocks made so far and blocks waiting on the free lists (tests).
  std::size_t blocks_created() const;
  std::size_t blocks_free() const;

  void* Allocate(std::size_t size, std::size_t alignment);
  void* Reallocate(void* original, std::size_t size, std::size_t alignment);
  void Free(void* memory);

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  class SpinLock {
   public:
    void lock() {
      if (flag_.test_and_set(std::memory_order_acquire)) LockContended();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

   private:
    void LockContended();
    std::atomic_flag flag_;
  };

  VkAllocationCallbacks callbacks_ = {};
  mutable SpinLock lock_;
  FreeBlock* free_lists_[kClassCount] = {};
  std::size_t blocks_created_ = 0;
  std::size_t blocks_free_ = 0;
};

}  // namespace qel::graphics::vulkan

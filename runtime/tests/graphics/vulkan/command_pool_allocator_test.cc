// The host allocator of the command pools: what a driver asks of it
// (alignment, growth, empty requests, reuse after a pool's reset), without
// a device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "graphics/vulkan/command_pool_allocator.h"

namespace {

using qel::graphics::vulkan::CommandPoolAllocator;

// The mask test works for powers of two only. With 64 the mask is 63, so an address ending in 0x40
// passes and one ending in 0x48 fails.
bool Aligned(const void* pointer, std::size_t alignment) {
  return !(reinterpret_cast<std::uintptr_t>(pointer) & (alignment - 1));
}

TEST(CommandPoolAllocator, BlocksAreAlignedWritableAndDistinct) {
  CommandPoolAllocator allocator;
  const VkAllocationCallbacks& callbacks = *allocator.callbacks();
  // The sizes run from nothing to 100000 bytes, with neighbours such as 48 and 49 or 16368 and
  // 16369 that differ by a single byte. The last two cases ask for more alignment than the others,
  // 64 and 256, one for a small block and one for a larger one.
  struct Case {
    std::size_t size;
    std::size_t alignment;
  } cases[] = {{0, 8},   {1, 1},     {48, 8},    {49, 8},      {200, 16},
               {4000, 8}, {16368, 16}, {16369, 8}, {100000, 8}, {24, 64},
               {5000, 256}};
  std::vector<void*> blocks;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.alignment);
    void* block = callbacks.pfnAllocation(callbacks.pUserData, c.size, c.alignment,
                                          VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(block, nullptr) << "an empty request is not a failure either";
    EXPECT_TRUE(Aligned(block, c.alignment));
    // Filling the whole requested length shows that the block can be written to its last byte. For
    // size 0 this writes nothing, so that block is checked for its address alone.
    std::memset(block, 0xA5, c.size);
    // The blocks stay allocated until the comparison below. If one were freed here, a later
    // request could rightly get the same address and the test for distinct blocks would mean
    // nothing.
    blocks.push_back(block);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t j = i + 1; j < blocks.size(); ++j) EXPECT_NE(blocks[i], blocks[j]);
  }
  for (void* block : blocks) callbacks.pfnFree(callbacks.pUserData, block);
  // Vulkan lets a driver pass null to pfnFree, so the callback has to accept it as a request to do
  // nothing.
  callbacks.pfnFree(callbacks.pUserData, nullptr);
}

// A pool's reset frees everything it recorded: the next recording of the
// same sizes takes the same blocks back, and makes none.
TEST(CommandPoolAllocator, FreedBlocksServeTheNextRecording) {
  CommandPoolAllocator allocator;
  const std::size_t sizes[] = {40, 40, 120, 700, 40, 3000};
  std::vector<void*> first;
  for (std::size_t size : sizes) first.push_back(allocator.Allocate(size, 8));
  // Nothing has been freed yet, so none of the six requests could reuse a block, and the three of
  // 40 bytes need one each.
  const std::size_t created = allocator.blocks_created();
  EXPECT_EQ(created, std::size(sizes));
  for (void* block : first) allocator.Free(block);
  EXPECT_EQ(allocator.blocks_free(), created);
  std::vector<void*> second;
  for (std::size_t size : sizes) second.push_back(allocator.Allocate(size, 8));
  EXPECT_EQ(allocator.blocks_created(), created);
  EXPECT_EQ(allocator.blocks_free(), 0u);
  // The order in which free blocks come back is not part of the promise. The three 40-byte blocks
  // may return in another order, so the two recordings are compared as sorted sets.
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, second);
  for (void* block : second) allocator.Free(block);
}

TEST(CommandPoolAllocator, ReallocationKeepsTheContents) {
  CommandPoolAllocator allocator;
  const VkAllocationCallbacks& callbacks = *allocator.callbacks();
  auto* bytes = static_cast<std::uint8_t*>(allocator.Allocate(30, 8));
  ASSERT_NE(bytes, nullptr);
  // The largest value is 29 * 7 = 203, which fits in a byte, so the 30 bytes all differ and a
  // shifted or partial copy shows up.
  for (std::uint32_t i = 0; i < 30; ++i) bytes[i] = std::uint8_t(i * 7);
  // Within its block it stays; beyond it moves with its bytes.
  EXPECT_EQ(allocator.Reallocate(bytes, 48, 8), bytes);
  struct Step {
    std::size_t size;
    std::size_t alignment;
  } steps[] = {{500, 8}, {100000, 8}, {300000, 64}, {20, 8}};
  // The last step shrinks the allocation to 20 bytes, so 20 is the length that must survive each
  // step, and the check inside the loop stops there.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    void* moved = callbacks.pfnReallocation(callbacks.pUserData, bytes, step.size, step.alignment,
                                            VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(Aligned(moved, step.alignment));
    // The old pointer may be gone after a successful reallocation, so the next step has to start
    // from the returned one.
    bytes = static_cast<std::uint8_t*>(moved);
    for (std::uint32_t i = 0; i < 20; ++i) ASSERT_EQ(bytes[i], std::uint8_t(i * 7)) << i;
  }
  EXPECT_EQ(callbacks.pfnReallocation(callbacks.pUserData, bytes, 0, 8,
                                      VK_SYSTEM_ALLOCATION_SCOPE_OBJECT),
            nullptr)
      << "size 0 frees";
  void* fresh = callbacks.pfnReallocation(callbacks.pUserData, nullptr, 64, 8,
                                          VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  ASSERT_NE(fresh, nullptr) << "no original allocates";
  allocator.Free(fresh);
}

// A driver may call the callbacks from its own threads: blocks handed out
// at the same time never overlap.
TEST(CommandPoolAllocator, ThreadsGetBlocksOfTheirOwn) {
  CommandPoolAllocator allocator;
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kRounds = 2000;
  // Each thread adds to its own element and the main thread reads them after the joins, so the
  // counters need no lock.
  std::vector<std::uint32_t> corrupted(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&allocator, &corrupted, t] {
      std::vector<std::pair<std::uint8_t*, std::size_t>> held;
      for (std::uint32_t round = 0; round < kRounds; ++round) {
        // The sizes range from 8 to 607 bytes and differ between threads: in round 0, thread 0
        // asks for 8 bytes and thread 1 for 19.
        const std::size_t size = 8 + (round * 37 + t * 11) % 600;
        auto* block = static_cast<std::uint8_t*>(allocator.Allocate(size, 8));
        std::memset(block, int(t + 1), size);
        held.emplace_back(block, size);
        // A thread holds up to 17 blocks before it checks and frees them, so its blocks stay live
        // while the others allocate. The last round empties whatever is left, which the comparison
        // of free and created blocks at the end depends on.
        if (held.size() > 16 || round + 1 == kRounds) {
          for (const auto& [bytes, length] : held) {
            // The fill value is the thread's number plus one, so a byte written by another thread
            // differs and adds one to the count.
            for (std::size_t i = 0; i < length; ++i) corrupted[t] += bytes[i] != t + 1;
            allocator.Free(bytes);
          }
          held.clear();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(corrupted[t], 0u) << "thread " << t;
  EXPECT_EQ(allocator.blocks_free(), allocator.blocks_created());
}

}  // namespace

// The shader-visible heap pool and the CPU descriptor pool on vkd3d and
// lavapipe.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "d3d12_test_fixture.h"
#include "qel/ui/d3d12/d3d12_cpu_descriptor_pool.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel_test/log_capture.h"

namespace {

using qel::ui::d3d12::D3D12CpuDescriptorPool;
using qel::ui::d3d12::D3D12DescriptorHeapPool;

constexpr std::uint64_t kInvalid = D3D12DescriptorHeapPool::kHeapIndexInvalid;

class D3D12DescriptorHeapPoolTest : public qel::test::D3D12Test {};

TEST_F(D3D12DescriptorHeapPoolTest, RunsStayInOneHeap) {
  D3D12DescriptorHeapPool pool(device(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4);
  struct Step {
    const char* name;
    std::uint64_t previous;  // kInvalid: the caller has none yet
    std::uint32_t partial;
    std::uint32_t full;
    std::uint64_t heap;
    std::uint32_t index;
  };
  const Step steps[] = {
      {"first run", kInvalid, 0, 3, 0, 0},
      // Exactly one descriptor is left in the same heap.
      {"partial 1 full 1 fits", 0, 1, 1, 0, 3},
      // The page is full: a new heap, offset 0, and the full count even
      // though the previous heap matched.
      {"full page opens the next heap", 0, 1, 3, 1, 0},
      {"partial continues in it", 1, 1, 3, 1, 3},
      {"a stale heap index takes the full count", 0, 0, 1, 2, 0},
  };
  ID3D12DescriptorHeap* first_heap = nullptr;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::uint32_t index = 99;
    EXPECT_EQ(pool.Request(1, step.previous, step.partial, step.full, index), step.heap);
    EXPECT_EQ(index, step.index);
    ASSERT_NE(pool.GetCurrentHeap(), nullptr);
    D3D12_DESCRIPTOR_HEAP_DESC desc = pool.GetCurrentHeap()->GetDesc();
    EXPECT_EQ(desc.NumDescriptors, 4u);
    EXPECT_EQ(desc.Flags, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE);
    EXPECT_EQ(pool.GetCurrentHeapCpuStart().ptr,
              pool.GetCurrentHeap()->GetCPUDescriptorHandleForHeapStart().ptr);
    EXPECT_EQ(pool.GetCurrentHeapGpuStart().ptr,
              pool.GetCurrentHeap()->GetGPUDescriptorHandleForHeapStart().ptr);
    if (!first_heap) first_heap = pool.GetCurrentHeap();
  }
  EXPECT_NE(pool.GetCurrentHeap(), first_heap);
}

TEST_F(D3D12DescriptorHeapPoolTest, RefusedRequestsChangeNothing) {
  D3D12DescriptorHeapPool pool(device(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 4);
  std::uint32_t index = 0;
  ASSERT_EQ(pool.Request(1, kInvalid, 0, 2, index), 0u);
  ID3D12DescriptorHeap* heap = pool.GetCurrentHeap();
  struct Case {
    const char* name;
    std::uint32_t partial;
    std::uint32_t full;
  };
  const Case cases[] = {{"full is page size + 1", 0, 5}, {"partial above full", 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index = 77;
    EXPECT_EQ(pool.Request(2, 0, c.partial, c.full, index), kInvalid);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(pool.GetCurrentHeap(), heap);
    EXPECT_EQ(pool.current_heap_index(), 0u);
  }
  // The run goes on where it stood.
  EXPECT_EQ(pool.Request(2, 0, 2, 2, index), 0u);
  EXPECT_EQ(index, 2u);
}

TEST_F(D3D12DescriptorHeapPoolTest, PagesReturnAfterTheirSubmissionCompletes) {
  D3D12DescriptorHeapPool pool(device(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2);
  std::uint32_t index = 0;
  ASSERT_EQ(pool.Request(1, kInvalid, 2, 2, index), 0u);
  ID3D12DescriptorHeap* first = pool.GetCurrentHeap();
  // Submission 2 leaves the first page behind, tagged 1.
  ASSERT_EQ(pool.Request(2, 0, 2, 2, index), 1u);
  ID3D12DescriptorHeap* second = pool.GetCurrentHeap();
  EXPECT_NE(second, first);
  // Not yet complete: a third page.
  pool.Reclaim(0);
  ASSERT_EQ(pool.Request(3, 1, 2, 2, index), 2u);
  ID3D12DescriptorHeap* third = pool.GetCurrentHeap();
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  // Submission 1 completed: the first page comes back after the third.
  pool.Reclaim(1);
  ASSERT_EQ(pool.Request(4, 2, 1, 1, index), 3u);
  EXPECT_EQ(pool.GetCurrentHeap(), first);
  EXPECT_EQ(index, 0u);
}

TEST_F(D3D12DescriptorHeapPoolTest, TimelineChangeWithNothingSubmittedKeepsThePages) {
  D3D12DescriptorHeapPool pool(device(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4);
  std::uint32_t index = 0;
  ASSERT_EQ(pool.Request(5, kInvalid, 1, 1, index), 0u);
  ID3D12DescriptorHeap* heap = pool.GetCurrentHeap();
  pool.ChangeSubmissionTimeline();
  EXPECT_EQ(pool.GetCurrentHeap(), heap);
  EXPECT_EQ(pool.current_heap_index(), 0u);
  EXPECT_EQ(pool.Request(1, 0, 1, 1, index), 0u);
  EXPECT_EQ(index, 1u);
  // After a change with a submitted page, that page follows the current one
  // and is usable at once (its tag is 0).
  ASSERT_EQ(pool.Request(1, 0, 4, 4, index), 1u);
  ID3D12DescriptorHeap* second = pool.GetCurrentHeap();
  pool.ChangeSubmissionTimeline();
  ASSERT_EQ(pool.Request(1, 1, 4, 4, index), 2u);
  EXPECT_EQ(pool.GetCurrentHeap(), heap);
  EXPECT_NE(heap, second);
  // ClearCache opens a new heap index.
  pool.ClearCache();
  EXPECT_EQ(pool.GetCurrentHeap(), nullptr);
  EXPECT_EQ(pool.Request(1, 2, 1, 1, index), 3u);
  EXPECT_EQ(index, 0u);
}

class D3D12CpuDescriptorPoolTest : public qel::test::D3D12Test {};

TEST_F(D3D12CpuDescriptorPoolTest, IndicesHeapsAndReuse) {
  auto pool = std::make_shared<D3D12CpuDescriptorPool>(*provider_, D3D12_DESCRIPTOR_HEAP_TYPE_RTV,
                                                       11);
  std::vector<D3D12CpuDescriptorPool::Descriptor> descriptors;
  for (int i = 0; i < 2049; ++i) {
    descriptors.push_back(pool->AllocateDescriptor());
    ASSERT_FALSE(descriptors.back().empty());
  }
  EXPECT_EQ(descriptors[0].index(), 0u);
  EXPECT_EQ(descriptors[2047].index(), 2047u);
  EXPECT_EQ(descriptors[2048].index(), 2048u);
  EXPECT_EQ(pool->heap_count(), 2u);

  // Handles step by the provider's increment inside a heap; each heap
  // starts its own range.
  const std::uint32_t increment = provider_->GetRTVDescriptorSize();
  ASSERT_NE(increment, 0u);
  struct Case {
    std::size_t a;
    std::size_t b;
  };
  for (const Case& c : {Case{0, 1}, Case{0, 2047}, Case{100, 101}}) {
    SCOPED_TRACE(c.b);
    EXPECT_EQ(descriptors[c.b].GetHandle().ptr - descriptors[c.a].GetHandle().ptr,
              (c.b - c.a) * increment);
  }
  EXPECT_NE(descriptors[2048].GetHandle().ptr, descriptors[0].GetHandle().ptr);

  // Dropped indices come back last in, first out.
  descriptors[5] = D3D12CpuDescriptorPool::Descriptor();
  descriptors[9] = D3D12CpuDescriptorPool::Descriptor();
  EXPECT_EQ(pool->AllocateDescriptor().index(), 9u);
  // That one was dropped again at once; 9 comes back before 5.
  D3D12CpuDescriptorPool::Descriptor again = pool->AllocateDescriptor();
  EXPECT_EQ(again.index(), 9u);
  D3D12CpuDescriptorPool::Descriptor then = pool->AllocateDescriptor();
  EXPECT_EQ(then.index(), 5u);
  D3D12CpuDescriptorPool::Descriptor fresh = pool->AllocateDescriptor();
  EXPECT_EQ(fresh.index(), 2049u);

  // Moving leaves the source empty; the index is held once.
  D3D12CpuDescriptorPool::Descriptor moved = std::move(fresh);
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(moved.index(), 2049u);
  D3D12CpuDescriptorPool::Descriptor& alias = moved;
  moved = std::move(alias);
  EXPECT_FALSE(moved.empty());
}

TEST_F(D3D12CpuDescriptorPoolTest, DescriptorsKeepThePoolAlive) {
  auto pool = std::make_shared<D3D12CpuDescriptorPool>(
      *provider_, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2);
  D3D12CpuDescriptorPool::Descriptor descriptor = pool->AllocateDescriptor();
  std::weak_ptr<D3D12CpuDescriptorPool> watch = pool;
  pool.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_NE(descriptor.GetHandle().ptr, 0u);
  descriptor = D3D12CpuDescriptorPool::Descriptor();
  EXPECT_TRUE(watch.expired());
}

TEST_F(D3D12CpuDescriptorPoolTest, PoolWithoutSharedOwnerHandsOutNothing) {
  qel::test::LogCapture capture;
  D3D12CpuDescriptorPool pool(*provider_, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 4);
  EXPECT_TRUE(pool.AllocateDescriptor().empty());
  EXPECT_EQ(pool.heap_count(), 0u);
  EXPECT_EQ(capture.Count(spdlog::level::err, "not owned by a shared pointer", "core"), 1);
}

}  // namespace

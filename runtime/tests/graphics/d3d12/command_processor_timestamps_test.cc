// The Direct3D 12 command processor's GPU timestamps over the recording
// fake device, whose query heap gives back the ticks the test sets: which
// work is timed, the per-frame query budget, and the profile line.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/d3d12/command_processor.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;
using P = D3D12CommandProcessor;

class D3D12CommandProcessorTimestampsTest : public ::testing::Test {
 protected:
  void TearDown() override { Destroy(); }
  // One tick is one microsecond.
  bool Make(const std::function<void(FakeD3D12Device&)>& before_setup = {}) {
    Destroy();
    FakeD3D12DeviceCaps caps;
    caps.timestamp_frequency = 1000000;
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps);
    device_ = fake.device;
    if (before_setup) before_setup(*device_);
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  void Destroy() {
    processor_ = nullptr;
    backend_.reset();
  }
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  FakeD3D12QueryHeap* heap() const {
    for (FakeD3D12QueryHeap* heap : device_->query_heaps()) {
      if (heap->desc().Type == D3D12_QUERY_HEAP_TYPE_TIMESTAMP) return heap;
    }
    return nullptr;
  }
  std::size_t ListCallCount(const std::string& name) const {
    std::size_t count = 0;
    for (const FakeD3D12Call& call :
         static_cast<FakeD3D12CommandList*>(processor_->command_list())->calls()) {
      count += call.name == name;
    }
    return count;
  }
  // The frame's first query in the heap.
  std::uint32_t FirstQuery() const {
    return std::uint32_t(processor_->GetCurrentFrame() % P::kQueueFrames) *
           P::kGpuTimestampQueriesPerFrame;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

TEST_F(D3D12CommandProcessorTimestampsTest, AFrameOpenedWithTimingOffIsNotTimed) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "false");
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->gpu_timestamps_initialized());
    ASSERT_NE(heap(), nullptr);
    EXPECT_EQ(heap()->desc().Count, P::kGpuTimestampQueryCount);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_EQ(processor_->BeginGpuTimestampedDraw(0), P::kUntimed);
  });
  // Turned on mid-frame: the frame stays untimed.
  ScopedSetting on("d3d12_gpu_timestamp_buckets", "true");
  Gpu([&] {
    const std::uint32_t slot = processor_->BeginGpuTimestampedDraw(0);
    EXPECT_EQ(slot, P::kUntimed);
    processor_->EndGpuTimestampedDraw(slot);
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_EQ(ListCallCount("EndQuery"), 0u);
    EXPECT_EQ(ListCallCount("ResolveQueryData"), 0u);
    // The next frame is timed.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_NE(processor_->BeginGpuTimestampedDraw(0), P::kUntimed);
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_EQ(ListCallCount("ResolveQueryData"), 1u);
  });
}

TEST_F(D3D12CommandProcessorTimestampsTest, AFrameTimesAtMost16383Items) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    const std::uint32_t first = FirstQuery();
    std::uint32_t untimed = 0, last = 0;
    for (std::uint32_t i = 0; i < 16383; ++i) {
      last = processor_->BeginGpuTimestampedDraw(i % 5);
      untimed += last == P::kUntimed;
      processor_->EndGpuTimestampedDraw(last);
    }
    EXPECT_EQ(untimed, 0u);
    // The start query, then two per item.
    EXPECT_EQ(last, first + 1 + 2 * 16382);
    const std::uint32_t over = processor_->BeginGpuTimestampedDraw(0);
    EXPECT_EQ(over, P::kUntimed);
    processor_->EndGpuTimestampedDraw(over);
    ASSERT_TRUE(processor_->EndSubmission(true));
    // Start, two per item and the end: the frame's whole share.
    EXPECT_EQ(ListCallCount("EndQuery"), P::kGpuTimestampQueriesPerFrame);
  });
}

TEST_F(D3D12CommandProcessorTimestampsTest, The120thMeasuredFrameLogsTheProfile) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(Make());
  // Ticks of one frame: main draw 50 us, copy 30 us, whole frame 300 us.
  struct Item {
    std::uint32_t bucket;
    std::uint64_t start, end;
  };
  const Item items[] = {{0, 1100, 1150}, {2, 1200, 1230}};
  const std::uint64_t frame_start = 1000, frame_end = 1300;
  const std::string expected = fmt::format(
      "D3D12 GPU profile (avg us/frame over 120 frames): span={} buckets={} untimed={} | "
      "Main={} Copy={}",
      frame_end - frame_start, 50 + 30, frame_end - frame_start - 80, 50, 30);
  LogCapture capture;
  Gpu([&] {
    // A frame whose span is not positive times no items either, so that it
    // would show only through the frame count.
    auto run_frame = [&](bool span_positive) {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      const std::uint32_t first = FirstQuery();
      ASSERT_TRUE(heap()->SetValue(first, frame_start));
      std::uint32_t query = 1;
      for (const Item& item : items) {
        if (!span_positive) break;
        const std::uint32_t slot = processor_->BeginGpuTimestampedDraw(item.bucket);
        ASSERT_EQ(slot, first + query);
        processor_->EndGpuTimestampedDraw(slot);
        ASSERT_TRUE(heap()->SetValue(slot, item.start));
        ASSERT_TRUE(heap()->SetValue(slot + 1, item.end));
        query += 2;
      }
      // The end query follows the items; not later than the start, the
      // frame counts nothing.
      ASSERT_TRUE(heap()->SetValue(first + query, span_positive ? frame_end : frame_start));
      ASSERT_TRUE(processor_->EndSubmission(true));
      device_->fences()[0]->Complete(processor_->GetCurrentSubmission() - 1);
    };
    // A frame's results are read when a later frame opens.
    run_frame(false);
    for (std::uint32_t frame = 0; frame < 119; ++frame) run_frame(true);
    // Opening this one reads the 119th measured frame.
    run_frame(false);
    EXPECT_EQ(capture.Count(spdlog::level::info, "D3D12 GPU profile"), 0)
        << "119 measured frames";
    run_frame(true);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_EQ(capture.Count(spdlog::level::info, expected), 1);
    EXPECT_EQ(capture.Count(spdlog::level::info, "D3D12 GPU profile"), 1);
    ASSERT_TRUE(processor_->EndSubmission(true));
  });
}

TEST_F(D3D12CommandProcessorTimestampsTest, ResourceFailuresLeaveTimingOff) {
  struct Case {
    const char* method;
    const char* warning;
  };
  const Case cases[] = {
      {"CreateQueryHeap", "D3D12CommandProcessor: Failed to create GPU timestamp query heap"},
      {"CreateCommittedResource",
       "D3D12CommandProcessor: Failed to allocate GPU timestamp readback buffer"},
  };
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture capture;
    // The set-up's last creation of each kind is the timestamps'.
    std::uint32_t last_use = 0;
    ASSERT_TRUE(Make([&](FakeD3D12Device& device) { last_use = device.uses(c.method); }));
    const std::uint32_t made = device_->uses(c.method) - last_use;
    ASSERT_TRUE(Make([&](FakeD3D12Device& device) {
      device.FailCall(c.method, device.uses(c.method) + made, E_OUTOFMEMORY);
    }));
    EXPECT_EQ(capture.Count(spdlog::level::warn, c.warning), 1);
    Gpu([&] {
      EXPECT_FALSE(processor_->gpu_timestamps_initialized());
      ASSERT_TRUE(processor_->BeginSubmission(true));
      EXPECT_EQ(processor_->BeginGpuTimestampedDraw(0), P::kUntimed);
      ASSERT_TRUE(processor_->EndSubmission(true));
      EXPECT_EQ(ListCallCount("EndQuery"), 0u);
    });
  }
}

// Queries written straight onto a list of the caller's (the native
// device's own lists), not through the deferred one.
class D3D12DirectTimestampsTest : public D3D12CommandProcessorTimestampsTest {
 protected:
  void TearDown() override {
    if (list_) list_->Release();
    list_ = nullptr;
    D3D12CommandProcessorTimestampsTest::TearDown();
  }
  FakeD3D12CommandList* list_ = new FakeD3D12CommandList();
  std::vector<const FakeD3D12Call*> Calls(const std::string& name) const {
    std::vector<const FakeD3D12Call*> found;
    for (const FakeD3D12Call& call : list_->calls()) {
      if (call.name == name) found.push_back(&call);
    }
    return found;
  }
};

TEST_F(D3D12DirectTimestampsTest, CountersAreNotCollectedButAValidEndIsWritten) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Whatever the bucket, with timing on and queries to spare.
    for (const std::uint32_t bucket : {0u, 2u, 16u, 27u, 200u}) {
      SCOPED_TRACE(bucket);
      EXPECT_EQ(processor_->BeginGpuTimestampedCounter(list_, bucket), P::kUntimed);
    }
    processor_->EndGpuTimestampedCounter(list_, P::kUntimed);
    processor_->EndGpuTimestampedCounter(nullptr, 40);
    EXPECT_TRUE(list_->calls().empty());
    // A valid slot's end is the query after it, on the given list at once.
    processor_->EndGpuTimestampedCounter(list_, 40);
    const std::vector<const FakeD3D12Call*> ends = Calls("EndQuery");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->args[0], std::uint64_t(reinterpret_cast<std::uintptr_t>(heap())));
    EXPECT_EQ(ends[0]->args[1], std::uint64_t(D3D12_QUERY_TYPE_TIMESTAMP));
    EXPECT_EQ(ends[0]->args[2], 41u);
    // A slot whose end would fall outside the query heap ends nothing.
    LogCapture capture;
    for (const std::uint32_t slot : {P::kGpuTimestampQueryCount - 1, P::kGpuTimestampQueryCount,
                                     P::kUntimed - 1}) {
      SCOPED_TRACE(slot);
      processor_->EndGpuTimestampedCounter(list_, slot);
      processor_->EndGpuTimestampedDraw(slot);
      EXPECT_EQ(capture.Count(spdlog::level::err,
                              fmt::format("D3D12CommandProcessor: GPU timestamp slot {} has no "
                                          "end query in the heap",
                                          slot)),
                2);
    }
    EXPECT_EQ(Calls("EndQuery").size(), 1u);
    // The last slot that has one.
    processor_->EndGpuTimestampedCounter(list_, P::kGpuTimestampQueryCount - 2);
    ASSERT_EQ(Calls("EndQuery").size(), 2u);
    EXPECT_EQ(Calls("EndQuery")[1]->args[2], P::kGpuTimestampQueryCount - 1);
    ASSERT_TRUE(processor_->EndSubmission(true));
    // Only the frame's start went through the deferred list.
    EXPECT_EQ(ListCallCount("EndQuery"), 2u) << "start and end of the frame";
  });
}

TEST_F(D3D12DirectTimestampsTest, ResolvingOnAGivenListEndsTheOpenFrame) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    const std::uint32_t first = FirstQuery();
    for (std::uint32_t i = 0; i < 2; ++i) {
      processor_->EndGpuTimestampedDraw(processor_->BeginGpuTimestampedDraw(i));
    }
    processor_->ResolveGpuTimestampFrame(list_);
    // The end after the start and the two items, then all five resolved
    // into the frame's share of the readback buffer.
    const std::vector<const FakeD3D12Call*> ends = Calls("EndQuery");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->args[2], first + 5);
    const std::vector<const FakeD3D12Call*> resolves = Calls("ResolveQueryData");
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0]->args[0], std::uint64_t(reinterpret_cast<std::uintptr_t>(heap())));
    EXPECT_EQ(resolves[0]->args[2], first);
    EXPECT_EQ(resolves[0]->args[3], 6u);
    EXPECT_EQ(resolves[0]->args[5], std::uint64_t(first) * 8);
    ID3D12Resource* readback =
        reinterpret_cast<ID3D12Resource*>(std::uintptr_t(resolves[0]->args[4]));
    ASSERT_NE(readback, nullptr);
    EXPECT_EQ(readback->GetDesc().Width, std::uint64_t(P::kGpuTimestampQueryCount) * 8);
    ASSERT_TRUE(processor_->EndSubmission(true));
  });
}

TEST_F(D3D12DirectTimestampsTest, NothingIsResolvedForAnUntimedFrameOrWithoutAList) {
  struct Case {
    const char* name;
    bool timing;
    bool list;
  };
  const Case cases[] = {
      {"frame opened with timing off", false, true},
      {"no list", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSetting timing("d3d12_gpu_timestamp_buckets", c.timing ? "true" : "false");
    ASSERT_TRUE(Make());
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      processor_->ResolveGpuTimestampFrame(c.list ? list_ : nullptr);
      EXPECT_TRUE(list_->calls().empty());
      ASSERT_TRUE(processor_->EndSubmission(false));
      // The frame's end on the processor's own list resolves a timed frame.
      ASSERT_TRUE(processor_->BeginSubmission(false));
      ASSERT_TRUE(processor_->EndSubmission(true));
      EXPECT_EQ(ListCallCount("ResolveQueryData"), c.timing ? 1u : 0u);
    });
  }
}

}  // namespace
}  // namespace qel::test

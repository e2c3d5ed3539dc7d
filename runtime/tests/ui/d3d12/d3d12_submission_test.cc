// The submission tracker and the upload buffer pool on vkd3d and lavapipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "d3d12_test_fixture.h"
#include "qel/ui/d3d12/d3d12_submission_tracker.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"

namespace {

using qel::ui::d3d12::D3D12SubmissionTracker;
using qel::ui::d3d12::D3D12UploadBufferPool;

// A queue that forwards everything to vkd3d's, except that Signal fails on
// demand, is held back for the test to give from the CPU, or is given from
// the CPU and then lowered by one (what vkd3d's fence thread can do when it
// reports an older signal after a newer one completed); it records the
// values it was asked to signal.
// A COM object, destroyed by its own Release(): its interfaces keep the
// fixed COM vtable layout, so none has a virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FailingSignalQueue final : public ID3D12CommandQueue {
 public:
  explicit FailingSignalQueue(ID3D12CommandQueue* queue) : queue_(queue) { queue_->AddRef(); }

  // Signals to refuse from now on.
  int fail_signals = 0;
  // Signals are accepted but kept here, for the test to set on the fence.
  bool hold_signals = false;
  std::vector<std::pair<ID3D12Fence*, std::uint64_t>> held_signals;
  // Signals to give as their value and then the value before it; the fence
  // of the last one keeps a reference here.
  int lower_signals = 0;
  ID3D12Fence* lowered_fence = nullptr;
  std::vector<std::uint64_t> signalled_values;
  std::vector<std::uint64_t> refused_values;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return queue_->QueryInterface(riid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (!left) {
      if (lowered_fence) lowered_fence->Release();
      queue_->Release();
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* size, void* data) override {
    return queue_->GetPrivateData(guid, size, data);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT size, const void* data) override {
    return queue_->SetPrivateData(guid, size, data);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* data) override {
    return queue_->SetPrivateDataInterface(guid, data);
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR* name) override { return queue_->SetName(name); }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** device) override {
    return queue_->GetDevice(riid, device);
  }
  void STDMETHODCALLTYPE UpdateTileMappings(ID3D12Resource* resource, UINT region_count,
                                            const D3D12_TILED_RESOURCE_COORDINATE* starts,
                                            const D3D12_TILE_REGION_SIZE* sizes, UINT range_count,
                                            const D3D12_TILE_RANGE_FLAGS* range_flags,
                                            UINT* offsets, UINT* counts,
                                            D3D12_TILE_MAPPING_FLAGS flags) override {
    queue_->UpdateTileMappings(resource, region_count, starts, sizes, range_count, range_flags,
                               offsets, counts, flags);
  }
  void STDMETHODCALLTYPE CopyTileMappings(ID3D12Resource* dst,
                                          const D3D12_TILED_RESOURCE_COORDINATE* dst_start,
                                          ID3D12Resource* src,
                                          const D3D12_TILED_RESOURCE_COORDINATE* src_start,
                                          const D3D12_TILE_REGION_SIZE* size,
                                          D3D12_TILE_MAPPING_FLAGS flags) override {
    queue_->CopyTileMappings(dst, dst_start, src, src_start, size, flags);
  }
  void STDMETHODCALLTYPE ExecuteCommandLists(UINT count,
                                             ID3D12CommandList* const* lists) override {
    queue_->ExecuteCommandLists(count, lists);
  }
  void STDMETHODCALLTYPE SetMarker(UINT metadata, const void* data, UINT size) override {
    queue_->SetMarker(metadata, data, size);
  }
  void STDMETHODCALLTYPE BeginEvent(UINT metadata, const void* data, UINT size) override {
    queue_->BeginEvent(metadata, data, size);
  }
  void STDMETHODCALLTYPE EndEvent() override { queue_->EndEvent(); }
  HRESULT STDMETHODCALLTYPE Signal(ID3D12Fence* fence, UINT64 value) override {
    if (fail_signals > 0) {
      --fail_signals;
      refused_values.push_back(value);
      return E_FAIL;
    }
    signalled_values.push_back(value);
    if (lower_signals > 0) {
      --lower_signals;
      fence->AddRef();
      if (lowered_fence) lowered_fence->Release();
      lowered_fence = fence;
      HRESULT result = fence->Signal(value);
      return SUCCEEDED(result) ? fence->Signal(value - 1) : result;
    }
    if (hold_signals) {
      held_signals.emplace_back(fence, value);
      return S_OK;
    }
    return queue_->Signal(fence, value);
  }
  HRESULT STDMETHODCALLTYPE Wait(ID3D12Fence* fence, UINT64 value) override {
    return queue_->Wait(fence, value);
  }
  HRESULT STDMETHODCALLTYPE GetTimestampFrequency(UINT64* frequency) override {
    return queue_->GetTimestampFrequency(frequency);
  }
  HRESULT STDMETHODCALLTYPE GetClockCalibration(UINT64* gpu, UINT64* cpu) override {
    return queue_->GetClockCalibration(gpu, cpu);
  }
  D3D12_COMMAND_QUEUE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_COMMAND_QUEUE_DESC* desc) override {
    return queue_->GetDesc(desc);
  }

 private:
  ~FailingSignalQueue() = default;

  std::atomic<ULONG> references_{1};
  ID3D12CommandQueue* queue_;
};
#pragma GCC diagnostic pop

class D3D12SubmissionTrackerTest : public qel::test::D3D12Test {
 protected:
  void SetUp() override {
    D3D12Test::SetUp();
    if (HasFatalFailure()) return;
    queue_ = new FailingSignalQueue(queue());
  }
  void TearDown() override {
    if (queue_) queue_->Release();
    D3D12Test::TearDown();
  }

  FailingSignalQueue* queue_ = nullptr;
};

TEST_F(D3D12SubmissionTrackerTest, AwaitsBeforeAndRightAfterInitialize) {
  D3D12SubmissionTracker tracker;
  for (std::uint64_t number : {0u, 1u, 5u}) {
    SCOPED_TRACE(number);
    EXPECT_FALSE(tracker.AwaitSubmissionCompletion(number));
  }
  EXPECT_EQ(tracker.GetCompletedSubmission(), 0u);
  ASSERT_TRUE(tracker.Initialize(device(), queue_));
  EXPECT_EQ(tracker.current_submission(), 1u);
  // The fence starts at 0: nothing is pending.
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(0));
  // The current one is not closed: the wait falls back to 0 and says so.
  EXPECT_FALSE(tracker.AwaitSubmissionCompletion(1));
  EXPECT_TRUE(queue_->signalled_values.empty());
}

TEST_F(D3D12SubmissionTrackerTest, AwaitBlocksUntilTheGpuPassesTheSignal) {
  D3D12SubmissionTracker tracker;
  ASSERT_TRUE(tracker.Initialize(device(), queue_));
  // The signal is held back and given by another thread, so the submission
  // cannot complete before that thread says so (vkd3d's queues cannot wait
  // for a value that nothing has signalled yet).
  queue_->hold_signals = true;
  ASSERT_TRUE(tracker.NextSubmission());
  EXPECT_EQ(queue_->signalled_values, std::vector<std::uint64_t>{1});
  ASSERT_EQ(queue_->held_signals.size(), 1u);
  EXPECT_EQ(tracker.GetCompletedSubmission(), 0u);
  std::atomic<bool> signalled{false};
  auto [fence, value] = queue_->held_signals[0];
  std::thread signaller([&, fence = fence, value = value] {
    signalled = true;
    EXPECT_EQ(fence->Signal(value), S_OK);
  });
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(1));
  EXPECT_TRUE(signalled);
  EXPECT_EQ(tracker.GetCompletedSubmission(), 1u);
  signaller.join();
  queue_->hold_signals = false;
  // Awaiting it again needs no wait.
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(1));
}

TEST_F(D3D12SubmissionTrackerTest, FailedSignalIsEnqueuedOnceLater) {
  struct Case {
    const char* name;
    // Calls after the submission whose signal failed (current is then 2).
    std::function<bool(D3D12SubmissionTracker&)> retry;
    bool retry_result;
    std::vector<std::uint64_t> signalled;
    std::uint64_t current;
  };
  const Case cases[] = {
      {"next submission",
       [](D3D12SubmissionTracker& t) { return t.NextSubmission(); }, true, {2}, 3},
      {"try signal enqueueing",
       [](D3D12SubmissionTracker& t) { return t.TrySignalEnqueueing(); }, true, {1}, 2},
      {"await", [](D3D12SubmissionTracker& t) { return t.AwaitSubmissionCompletion(1); }, true,
       {1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_->signalled_values.clear();
    queue_->refused_values.clear();
    D3D12SubmissionTracker tracker;
    ASSERT_TRUE(tracker.Initialize(device(), queue_));
    queue_->fail_signals = 1;
    EXPECT_FALSE(tracker.NextSubmission());
    EXPECT_EQ(queue_->refused_values, std::vector<std::uint64_t>{1});
    EXPECT_EQ(c.retry(tracker), c.retry_result);
    EXPECT_EQ(queue_->signalled_values, c.signalled);
    EXPECT_EQ(tracker.current_submission(), c.current);
    // Nothing more is owed: another try enqueues nothing.
    EXPECT_TRUE(tracker.TrySignalEnqueueing());
    EXPECT_EQ(queue_->signalled_values, c.signalled);
    EXPECT_TRUE(tracker.AwaitSubmissionCompletion(tracker.current_submission() - 1));
  }
}

TEST_F(D3D12SubmissionTrackerTest, AwaitFallsBackWhenTheSignalStillFails) {
  D3D12SubmissionTracker tracker;
  ASSERT_TRUE(tracker.Initialize(device(), queue_));
  ASSERT_TRUE(tracker.NextSubmission());
  queue_->fail_signals = 2;
  EXPECT_FALSE(tracker.NextSubmission());
  // The signal of 2 fails again: the wait is for 1, and false says so.
  EXPECT_FALSE(tracker.AwaitSubmissionCompletion(2));
  EXPECT_EQ(queue_->refused_values, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(tracker.GetCompletedSubmission(), 1u);
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(2));
  EXPECT_EQ(queue_->signalled_values, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(D3D12SubmissionTrackerTest, ReinitializationKeepsTheNumbering) {
  D3D12SubmissionTracker tracker;
  ASSERT_TRUE(tracker.Initialize(device(), queue_));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tracker.NextSubmission());
  tracker.Shutdown();
  EXPECT_EQ(tracker.current_submission(), 4u);
  EXPECT_FALSE(tracker.AwaitSubmissionCompletion(1));
  ASSERT_TRUE(tracker.Initialize(device(), queue_));
  EXPECT_EQ(tracker.current_submission(), 4u);
  // The new fence starts at 3.
  EXPECT_EQ(tracker.GetCompletedSubmission(), 3u);
  queue_->signalled_values.clear();
  for (std::uint64_t old : {1u, 2u, 3u}) {
    SCOPED_TRACE(old);
    EXPECT_TRUE(tracker.AwaitSubmissionCompletion(old));
  }
  EXPECT_TRUE(queue_->signalled_values.empty());
  ASSERT_TRUE(tracker.NextSubmission());
  EXPECT_EQ(queue_->signalled_values, std::vector<std::uint64_t>{4});
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(4));
}

TEST_F(D3D12SubmissionTrackerTest, SetQueueMovesLaterSignals) {
  D3D12SubmissionTracker tracker;
  ASSERT_TRUE(tracker.Initialize(device(), queue()));
  ASSERT_TRUE(tracker.NextSubmission());
  tracker.SetQueue(queue_);
  EXPECT_EQ(tracker.GetCompletedSubmission(), 1u);
  ASSERT_TRUE(tracker.NextSubmission());
  EXPECT_EQ(queue_->signalled_values, std::vector<std::uint64_t>{2});
  // Without a queue the signal stays owed.
  tracker.SetQueue(nullptr);
  EXPECT_FALSE(tracker.NextSubmission());
  EXPECT_FALSE(tracker.TrySignalEnqueueing());
  tracker.SetQueue(queue_);
  EXPECT_TRUE(tracker.TrySignalEnqueueing());
  EXPECT_EQ(queue_->signalled_values, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(3));
}

// Ends a wait that would otherwise never end: unless finished first, it
// signals the fence to the value from the CPU after a generous bound, and
// Finish says whether it had to.
class FenceRescue {
 public:
  FenceRescue(ID3D12Fence* fence, std::uint64_t value)
      : thread_([this, fence, value] {
          std::unique_lock lock(mutex_);
          if (!finished_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) {
            rescued_ = true;
            fence->Signal(value);
          }
        }) {}
  ~FenceRescue() { Finish(); }

  bool Finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    if (thread_.joinable()) thread_.join();
    return rescued_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool rescued_ = false;
  std::thread thread_;
};

TEST_F(D3D12SubmissionTrackerTest, WaitsOutlastAFenceValueLoweredBehindTheNewest) {
  // The newest signal completes and the value then drops to the one before:
  // nothing signals the fence again unless the tracker does.
  struct Case {
    const char* name;
    std::function<void(D3D12SubmissionTracker&)> wait;
    std::uint64_t completed_after;
  };
  const Case cases[] = {
      {"await the newest",
       [](D3D12SubmissionTracker& t) { EXPECT_TRUE(t.AwaitSubmissionCompletion(3)); }, 3},
      {"await all", [](D3D12SubmissionTracker& t) { EXPECT_TRUE(t.AwaitAllSubmissionsCompletion()); },
       3},
      // Shutting down awaits every submission before the fence goes.
      {"shut down", [](D3D12SubmissionTracker& t) { t.Shutdown(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_->signalled_values.clear();
    D3D12SubmissionTracker tracker;
    ASSERT_TRUE(tracker.Initialize(device(), queue_));
    ASSERT_TRUE(tracker.NextSubmission());
    ASSERT_TRUE(tracker.NextSubmission());
    ASSERT_TRUE(tracker.AwaitSubmissionCompletion(2));
    // A slow queue may have had 2 signalled again by that wait; what counts
    // is what comes from the lowered signal on.
    queue_->signalled_values.clear();
    queue_->lower_signals = 1;
    ASSERT_TRUE(tracker.NextSubmission());
    ASSERT_NE(queue_->lowered_fence, nullptr);
    EXPECT_LT(queue_->lowered_fence->GetCompletedValue(), 3u);
    FenceRescue rescue(queue_->lowered_fence, 3);
    c.wait(tracker);
    EXPECT_FALSE(rescue.Finish()) << "the wait ended only when the test signalled the fence";
    EXPECT_EQ(tracker.GetCompletedSubmission(), c.completed_after);
    EXPECT_EQ(queue_->lowered_fence->GetCompletedValue(), 3u);
    // The value came back from another signal of the newest number.
    ASSERT_GE(queue_->signalled_values.size(), 2u);
    for (std::size_t i = 0; i < queue_->signalled_values.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(queue_->signalled_values[i], 3u);
    }
  }
}

TEST_F(D3D12SubmissionTrackerTest, NumberSeenCompleteStaysCompleteWhenTheValueDrops) {
  D3D12SubmissionTracker tracker;
  ASSERT_TRUE(tracker.Initialize(device(), queue_));
  queue_->hold_signals = true;
  ASSERT_TRUE(tracker.NextSubmission());
  ASSERT_EQ(queue_->held_signals.size(), 1u);
  ID3D12Fence* fence = queue_->held_signals[0].first;
  ASSERT_EQ(fence->Signal(1), S_OK);
  EXPECT_EQ(tracker.GetCompletedSubmission(), 1u);
  ASSERT_EQ(fence->Signal(0), S_OK);
  FenceRescue rescue(fence, 1);
  EXPECT_EQ(tracker.GetCompletedSubmission(), 1u);
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(1));
  EXPECT_FALSE(rescue.Finish()) << "the wait ended only when the test signalled the fence";
  // Known complete: no wait, so no signal of it again.
  EXPECT_EQ(queue_->signalled_values, std::vector<std::uint64_t>{1});
  EXPECT_EQ(fence->GetCompletedValue(), 0u);
  // The true value again, so that no later wait depends on what is tested.
  ASSERT_EQ(fence->Signal(1), S_OK);
  queue_->hold_signals = false;
}

class D3D12UploadBufferPoolTest : public qel::test::D3D12Test {};

TEST_F(D3D12UploadBufferPoolTest, PageSizesAreWholeUnitsOf64KiB) {
  struct Case {
    std::size_t requested;
    std::uint64_t page_size;
  };
  const Case cases[] = {{100000, 131072}, {65536, 65536}, {1, 65536}, {2u << 20, 2u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    D3D12UploadBufferPool pool(*provider_, c.requested);
    EXPECT_EQ(pool.page_size(), c.page_size);
  }
}

TEST_F(D3D12UploadBufferPoolTest, RequestsPlacePagesAndOffsets) {
  D3D12UploadBufferPool pool(*provider_, 65536);
  ID3D12Resource* buffer = reinterpret_cast<ID3D12Resource*>(1);
  std::size_t offset = 12345;
  D3D12_GPU_VIRTUAL_ADDRESS gpu_address = 678;
  // Larger than a page: nothing, and the outputs stay.
  EXPECT_EQ(pool.Request(1, 70000, 256, &buffer, &offset, &gpu_address), nullptr);
  EXPECT_EQ(buffer, reinterpret_cast<ID3D12Resource*>(1));
  EXPECT_EQ(offset, 12345u);
  EXPECT_EQ(gpu_address, 678u);

  // A partial request of the same size fits a fresh page.
  std::size_t granted = 0;
  std::uint8_t* first = pool.RequestPartial(1, 70000, 256, &buffer, &offset, &granted,
                                            &gpu_address);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(granted, 65536u);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(gpu_address, buffer->GetGPUVirtualAddress());
  ID3D12Resource* first_buffer = buffer;

  // The page carries the provider's heap flag and is an upload buffer of
  // one page.
  D3D12_HEAP_PROPERTIES heap;
  D3D12_HEAP_FLAGS flags;
  ASSERT_EQ(buffer->GetHeapProperties(&heap, &flags), S_OK);
  EXPECT_EQ(heap.Type, D3D12_HEAP_TYPE_UPLOAD);
  EXPECT_EQ(flags & ~D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES & ~D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES,
            provider_->GetHeapFlagCreateNotZeroed());
  EXPECT_EQ(buffer->GetDesc().Width, 65536u);

  // The page is full: the next request opens another, at offset 0.
  std::uint8_t* second = pool.Request(1, 1000, 256, &buffer, &offset, &gpu_address);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(buffer, first_buffer);
  EXPECT_EQ(offset, 0u);
  // A partial request takes the rest of the current page, rounded down to
  // its alignment.
  std::uint8_t* rest = pool.RequestPartial(1, 70000, 4096, &buffer, &offset, &granted,
                                           &gpu_address);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(offset, 4096u);
  EXPECT_EQ(granted, 65536u - 4096u);
  EXPECT_EQ(rest, second + 4096);
  EXPECT_EQ(gpu_address, buffer->GetGPUVirtualAddress() + 4096);

  // With every output null the CPU address still comes back, after the
  // previous request's space.
  std::uint8_t* bare = pool.Request(2, 16, 16, nullptr, nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  std::uint8_t* next = pool.Request(2, 16, 16, &buffer, &offset, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next, bare + 16);
  EXPECT_EQ(offset, 16u);
}

TEST_F(D3D12UploadBufferPoolTest, WrittenBytesReachTheGpu) {
  D3D12UploadBufferPool pool(*provider_, 65536);
  constexpr std::size_t kSize = 256;
  ID3D12Resource* buffer = nullptr;
  std::size_t offset = 0;
  ASSERT_NE(pool.Request(1, 100, 1, nullptr, nullptr, nullptr), nullptr);
  std::uint8_t* data = pool.Request(1, kSize, 256, &buffer, &offset, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(offset, 256u);
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  pool.FlushWrites();
  ID3D12Resource* readback =
      CreateBuffer(D3D12_HEAP_TYPE_READBACK, kSize, D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_NE(readback, nullptr);
  RunCommands([&](ID3D12GraphicsCommandList* list) {
    list->CopyBufferRegion(readback, 0, buffer, offset, kSize);
  });
  void* mapped = nullptr;
  D3D12_RANGE range = {0, kSize};
  ASSERT_EQ(readback->Map(0, &range, &mapped), S_OK);
  EXPECT_EQ(std::memcmp(mapped, data, kSize), 0);
  D3D12_RANGE written = {0, 0};
  readback->Unmap(0, &written);
  readback->Release();
}

}  // namespace

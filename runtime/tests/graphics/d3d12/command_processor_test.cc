// The Direct3D 12 command processor's submissions, frames, allocators,
// scratch buffer, device loss, cache clearing and frame capture, over the
// recording fake device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;

// The reference count of a fake object, left unchanged.
ULONG References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

class D3D12CommandProcessorSpineTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}, FakeD3D12Tools::kNone); }
  void TearDown() override { Destroy(); }

  void Make(const FakeD3D12DeviceCaps& caps, FakeD3D12Tools tools) {
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, 0x10DE, tools);
    device_ = fake.device;
    queue_ = fake.queue;
    graphics_analysis_ = fake.graphics_analysis;
    const std::size_t fences_before = device_->fences().size();
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    // The submission fence, then the queue-operations fence.
    ASSERT_EQ(device_->fences().size(), fences_before + 2);
    submission_fence_ = device_->fences()[fences_before];
    queue_operations_fence_ = device_->fences()[fences_before + 1];
  }
  void Destroy() {
    processor_ = nullptr;
    backend_.reset();
  }
  // Runs `work` on the backend's "GPU Commands" thread.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  FakeD3D12CommandList* command_list() const {
    return static_cast<FakeD3D12CommandList*>(processor_->command_list());
  }
  // Opens and closes one submission (a guest command when `frame`).
  void Submit(bool guest_command, bool swap) {
    ASSERT_TRUE(processor_->BeginSubmission(guest_command));
    ASSERT_TRUE(processor_->EndSubmission(swap));
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
  FakeD3D12CommandQueue* queue_ = nullptr;
  FakeGraphicsAnalysis* graphics_analysis_ = nullptr;
  FakeD3D12Fence* submission_fence_ = nullptr;
  FakeD3D12Fence* queue_operations_fence_ = nullptr;
};

TEST_F(D3D12CommandProcessorSpineTest, AFrameAwaitsOnlyTheFrameThreeBack) {
  Gpu([&] {
    EXPECT_EQ(processor_->GetCurrentSubmission(), 1u);
    EXPECT_EQ(processor_->GetCurrentFrame(), 1u);
    EXPECT_EQ(processor_->GetCompletedFrame(), 0u);
    // Frame 1: submission 1; frame 2: submissions 2 and 3; frame 3: 4.
    Submit(true, true);
    Submit(true, false);
    Submit(false, true);
    Submit(true, true);
    EXPECT_TRUE(submission_fence_->woken_at().empty());
    EXPECT_EQ(processor_->GetCurrentFrame(), 4u);
    EXPECT_EQ(processor_->GetCompletedFrame(), 0u);

    // Opening frame 4 waits for frame 1's closing submission alone.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_EQ(submission_fence_->woken_at(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(processor_->GetCompletedFrame(), 1u);
    ASSERT_TRUE(processor_->EndSubmission(true));
    // Frame 5 waits for submission 3, which closed frame 2.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_EQ(submission_fence_->woken_at(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(processor_->GetCompletedFrame(), 2u);
    // Every submission was signalled on the queue with its number.
    std::vector<std::uint64_t> signalled;
    for (const auto& signal : queue_->signals()) {
      if (signal.fence == submission_fence_) signalled.push_back(signal.value);
    }
    EXPECT_EQ(signalled, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  });
}

TEST_F(D3D12CommandProcessorSpineTest, OpenSubmissionsAndFramesAreNotReopened) {
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(false));
    device_->ClearCalls();
    // Open already: neither the device nor the fence is asked.
    ASSERT_TRUE(processor_->BeginSubmission(false));
    EXPECT_TRUE(device_->calls().empty());
    ASSERT_TRUE(processor_->EndSubmission(false));

    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_TRUE(processor_->is_frame_open());
    device_->ClearCalls();
    // In an open frame a guest command acts as a plain one.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_TRUE(device_->calls().empty());
    EXPECT_EQ(processor_->GetCurrentFrame(), 1u);
    ASSERT_TRUE(processor_->EndSubmission(true));
  });
}

TEST_F(D3D12CommandProcessorSpineTest, SwapEndsCountFramesOnlyWhenOneIsOpen) {
  Gpu([&] {
    // No frame open: the submission goes, no frame is counted.
    Submit(false, true);
    EXPECT_EQ(processor_->GetCurrentSubmission(), 2u);
    EXPECT_EQ(processor_->GetCurrentFrame(), 1u);
    // A frame whose submission was ended already closes at current - 1.
    Submit(true, false);
    EXPECT_TRUE(processor_->is_frame_open());
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_FALSE(processor_->is_frame_open());
    EXPECT_EQ(processor_->GetCurrentSubmission(), 3u);
    EXPECT_EQ(processor_->GetCurrentFrame(), 2u);
    EXPECT_EQ(processor_->closing_submission(1), 2u);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, FenceChecksWaitOnlyWhenAsked) {
  Gpu([&] {
    submission_fence_->set_complete_when_waited(true);
    Submit(false, false);
    processor_->CheckSubmissionFence(0);
    EXPECT_TRUE(submission_fence_->woken_at().empty());
    EXPECT_EQ(processor_->GetCompletedSubmission(), 0u);
    // Completed by the GPU: read without waiting.
    submission_fence_->Complete(1);
    processor_->CheckSubmissionFence(0);
    EXPECT_EQ(processor_->GetCompletedSubmission(), 1u);
    EXPECT_TRUE(submission_fence_->woken_at().empty());

    // Awaiting everything with a submission open ends it, then waits on it.
    ASSERT_TRUE(processor_->BeginSubmission(false));
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    EXPECT_FALSE(processor_->is_submission_open());
    EXPECT_EQ(submission_fence_->woken_at(), std::vector<std::uint64_t>{2});
    EXPECT_EQ(processor_->GetCompletedSubmission(), 2u);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, QueueOperationsAreAwaitedBeforeTheSubmissionFence) {
  Gpu([&] {
    Submit(false, false);
    processor_->SetQueueOperationsDoneSinceSubmissionSignal();
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    ASSERT_EQ(queue_->signals().size(), 2u);
    EXPECT_EQ(queue_->signals()[0].fence, submission_fence_);
    EXPECT_EQ(queue_->signals()[1].fence, queue_operations_fence_);
    EXPECT_EQ(queue_->signals()[1].value, 1u);
    EXPECT_EQ(queue_operations_fence_->woken_at(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(submission_fence_->woken_at(), std::vector<std::uint64_t>{1});
    // Awaited once: the next full wait signals nothing more.
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    EXPECT_EQ(queue_->signals().size(), 2u);
    // A submission's signal orders the queue's earlier work: nothing owed.
    processor_->SetQueueOperationsDoneSinceSubmissionSignal();
    Submit(false, false);
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    EXPECT_EQ(queue_operations_fence_->woken_at().size(), 1u);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, AllocatorsAreMadeOnlyWhenAllAreInUse) {
  Gpu([&] {
    EXPECT_EQ(processor_->allocator_count(), 1u);
    Submit(false, false);  // 1, not completed
    EXPECT_EQ(processor_->allocator_count(), 1u);
    Submit(false, false);  // 2 needs a second allocator
    EXPECT_EQ(processor_->allocator_count(), 2u);
    submission_fence_->Complete(2);
    Submit(false, false);  // both free again
    Submit(false, false);
    EXPECT_EQ(processor_->allocator_count(), 2u);
    EXPECT_EQ(device_->allocators().size(), 2u);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, AFailedAllocatorKeepsTheSubmissionForTheNextEnd) {
  Gpu([&] {
    Submit(false, false);  // the one allocator is in use by submission 1
    // Setup made the first allocator; the second creation fails.
    device_->FailCall("CreateCommandAllocator", 2, E_OUTOFMEMORY);
    ASSERT_TRUE(processor_->BeginSubmission(false));
    FakeD3D12Resource* resource = nullptr;
    {
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
      desc.Width = 256;
      desc.Height = 1;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.SampleDesc.Count = 1;
      desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
      ID3D12Resource* made = nullptr;
      ASSERT_EQ(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                 D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                 __uuidof(ID3D12Resource),
                                                 reinterpret_cast<void**>(&made)),
                S_OK);
      resource = static_cast<FakeD3D12Resource*>(made);
    }
    EXPECT_FALSE(processor_->PushTransitionBarrier(resource, D3D12_RESOURCE_STATE_COMMON,
                                                   D3D12_RESOURCE_STATE_COMMON));
    EXPECT_TRUE(processor_->PushTransitionBarrier(resource, D3D12_RESOURCE_STATE_COMMON,
                                                  D3D12_RESOURCE_STATE_COPY_DEST));
    processor_->SubmitBarriers();
    EXPECT_EQ(processor_->pending_barrier_count(), 0u);
    command_list()->ClearCalls();
    {
      LogCapture capture;
      EXPECT_FALSE(processor_->EndSubmission(false));
      EXPECT_EQ(capture.Count(spdlog::level::err, "Failed to create a command allocator"), 1);
    }
    EXPECT_TRUE(processor_->is_submission_open());
    EXPECT_EQ(processor_->GetCurrentSubmission(), 2u);
    auto barrier_count = [&] {
      const std::vector<FakeD3D12Call>& calls = command_list()->calls();
      return std::count_if(calls.begin(), calls.end(),
                           [](const FakeD3D12Call& call) { return call.name == "ResourceBarrier"; });
    };
    EXPECT_EQ(barrier_count(), 0);
    // The next end makes the allocator and submits the kept barrier.
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(processor_->GetCurrentSubmission(), 3u);
    EXPECT_EQ(barrier_count(), 1);
    resource->Release();
  });
}

TEST_F(D3D12CommandProcessorSpineTest, TheScratchBufferGrowsInStepsAndIsLentOnce) {
  Gpu([&] {
    EXPECT_EQ(processor_->RequestScratchGPUBuffer(1, D3D12_RESOURCE_STATE_COPY_DEST), nullptr)
        << "no submission open";
    ASSERT_TRUE(processor_->BeginSubmission(false));
    EXPECT_EQ(processor_->RequestScratchGPUBuffer(0, D3D12_RESOURCE_STATE_COPY_DEST), nullptr);
    ID3D12Resource* small = processor_->RequestScratchGPUBuffer(1, D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(processor_->scratch_buffer_size(), 0x1000000u);
    D3D12_RESOURCE_DESC small_desc;
    small->GetDesc(&small_desc);
    EXPECT_EQ(small_desc.Width, 0x1000000u);
    EXPECT_EQ(small_desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    EXPECT_EQ(processor_->RequestScratchGPUBuffer(1, D3D12_RESOURCE_STATE_COPY_DEST), nullptr)
        << "lent out already";
    processor_->ReleaseScratchGPUBuffer(small, D3D12_RESOURCE_STATE_COPY_SOURCE);

    // 16 MiB fits; the state change becomes a barrier (after the built-in
    // index buffer's, which the first submission queued).
    const std::size_t barriers_before = processor_->pending_barrier_count();
    EXPECT_EQ(processor_->RequestScratchGPUBuffer(0x1000000, D3D12_RESOURCE_STATE_UNORDERED_ACCESS),
              small);
    EXPECT_EQ(processor_->pending_barrier_count(), barriers_before + 1);
    processor_->ReleaseScratchGPUBuffer(small, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);

    const ULONG small_references = References(small);
    ID3D12Resource* large =
        processor_->RequestScratchGPUBuffer(0x1000001, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    ASSERT_NE(large, nullptr);
    EXPECT_NE(large, small);
    EXPECT_EQ(processor_->scratch_buffer_size(), 0x2000000u);
    processor_->ReleaseScratchGPUBuffer(large, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    ASSERT_TRUE(processor_->EndSubmission(false));
    // The old buffer stays until its submission completes.
    processor_->CheckSubmissionFence(0);
    EXPECT_EQ(References(small), small_references);
    submission_fence_->Complete(1);
    processor_->CheckSubmissionFence(0);
    EXPECT_EQ(References(small), small_references - 1);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, ScratchCreationFailureIsLoggedAndKeepsTheOldBuffer) {
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(false));
    ID3D12Resource* small = processor_->RequestScratchGPUBuffer(1, D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_NE(small, nullptr);
    processor_->ReleaseScratchGPUBuffer(small, D3D12_RESOURCE_STATE_COPY_DEST);
    // The next creation fails.
    device_->FailCall("CreateCommittedResource", device_->uses("CreateCommittedResource") + 1,
                      E_OUTOFMEMORY);
    LogCapture capture;
    EXPECT_EQ(processor_->RequestScratchGPUBuffer(0x1800000, D3D12_RESOURCE_STATE_COPY_DEST),
              nullptr);
    EXPECT_EQ(capture.Count(spdlog::level::err, "Failed to create a 32 MB scratch GPU buffer"), 1);
    EXPECT_EQ(processor_->scratch_buffer_size(), 0x1000000u);
    EXPECT_EQ(processor_->RequestScratchGPUBuffer(16, D3D12_RESOURCE_STATE_COPY_DEST), small);
    processor_->ReleaseScratchGPUBuffer(small, D3D12_RESOURCE_STATE_COPY_DEST);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, ARemovedDeviceEndsAllSubmissions) {
  struct Case {
    std::uint32_t reason;
    const char* line;
    bool responsible;
  };
  const Case cases[] = {
      {0x887A0006,
       "D3D12 device removed: HRESULT 0x887A0006 - DEVICE_HUNG (TDR - GPU command took too long)",
       true},
      {0x887A0005,
       "D3D12 device removed: HRESULT 0x887A0005 - DEVICE_REMOVED (driver internal error or "
       "hot-unplug)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Destroy();
    FakeD3D12DeviceCaps caps;
    caps.removed_extended_data = true;
    FakeD3D12DeviceCaps::Breadcrumbs list;
    for (std::uint32_t i = 0; i < 10; ++i) {
      list.history.push_back(static_cast<D3D12_AUTO_BREADCRUMB_OP>(i));
    }
    list.last_value = 2;
    caps.breadcrumbs.push_back(list);
    caps.page_fault_address = 0xABCD0000ull;
    Make(caps, FakeD3D12Tools::kNone);
    Gpu([&] {
      Submit(true, false);
      device_->caps().removed_reason = static_cast<HRESULT>(c.reason);
      LogCapture capture;
      EXPECT_FALSE(processor_->BeginSubmission(false));
      EXPECT_TRUE(processor_->is_device_lost());
      EXPECT_EQ(capture.Count(spdlog::level::err, c.line), 1);
      EXPECT_EQ(capture.Count(spdlog::level::err, "DRED breadcrumb: completed 2 of 10 ops"), 1);
      EXPECT_EQ(capture.Count(spdlog::level::err, "  [0] op type 0"), 1);
      EXPECT_EQ(capture.Count(spdlog::level::err, "  [2] op type 2 <-- FAULT"), 1);
      EXPECT_EQ(capture.Count(spdlog::level::err, "DRED page fault at VA 0x00000000ABCD0000"), 1);
      EXPECT_EQ(backend_->system().losses, std::vector<bool>{c.responsible});
      // No further submission opens, and the device is not asked again.
      device_->ClearCalls();
      EXPECT_FALSE(processor_->BeginSubmission(true));
      EXPECT_TRUE(device_->calls().empty());
      EXPECT_EQ(processor_->GetCurrentSubmission(), 2u);
    });
  }
  // Shutting down clears the loss.
  Gpu([&] {
    D3D12BackendCommandProcessor& processor = backend_->processor();
    processor.ShutdownContext();
    EXPECT_FALSE(processor.is_device_lost());
    EXPECT_EQ(processor.GetCurrentSubmission(), 1u);
    EXPECT_EQ(processor.GetCurrentFrame(), 1u);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, ClearCachesActsAtTheFrameSwapWithTheGpuIdle) {
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ID3D12Resource* scratch = processor_->RequestScratchGPUBuffer(1, D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_NE(scratch, nullptr);
    processor_->ReleaseScratchGPUBuffer(scratch, D3D12_RESOURCE_STATE_COPY_DEST);
    processor_->ClearCaches();
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(processor_->scratch_buffer_size(), 0x1000000u);
    EXPECT_EQ(processor_->allocator_count(), 1u);
    EXPECT_TRUE(submission_fence_->woken_at().empty());
    ASSERT_TRUE(processor_->BeginSubmission(false));
    ASSERT_TRUE(processor_->EndSubmission(true));
    // The swap awaited everything, then released the allocators and scratch.
    EXPECT_EQ(submission_fence_->woken_at(), std::vector<std::uint64_t>{2});
    EXPECT_EQ(processor_->scratch_buffer_size(), 0u);
    EXPECT_EQ(processor_->allocator_count(), 0u);
    for (FakeD3D12CommandAllocator* allocator : device_->allocators()) {
      EXPECT_EQ(References(allocator), 1u) << "only the device's own reference";
    }
    // Done once: the next frame makes an allocator and keeps it.
    Submit(true, true);
    EXPECT_EQ(processor_->allocator_count(), 1u);
    EXPECT_EQ(submission_fence_->woken_at().size(), 1u);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, FrameTraceCapturesTheNextFrameWithTheAnalysisTool) {
  Destroy();
  Make({}, FakeD3D12Tools::kPresent);
  ASSERT_NE(graphics_analysis_, nullptr);
  Gpu([&] { Submit(true, false); });  // frame 1 open before the request
  // From another thread than the processor's, as the UI asks.
  processor_->RequestFrameTrace("unused");
  Gpu([&] {
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_EQ(graphics_analysis_->begun(), 0u);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_EQ(graphics_analysis_->begun(), 1u);
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(graphics_analysis_->ended(), 0u);
    ASSERT_TRUE(processor_->BeginSubmission(false));
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_EQ(graphics_analysis_->ended(), 1u);
    // One request, one capture.
    Submit(true, true);
    EXPECT_EQ(graphics_analysis_->begun(), 1u);
    EXPECT_EQ(graphics_analysis_->ended(), 1u);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, FrameTraceWithoutTheToolTakesTheTraceFile) {
  Gpu([&] {
    LogCapture capture;
    processor_->RequestFrameTrace("trace-folder");
    EXPECT_EQ(capture.Count(spdlog::level::err, "Frame trace already pending; ignoring."), 0);
    // The base holds a pending file trace now, so a second request is refused.
    processor_->RequestFrameTrace("trace-folder");
    EXPECT_EQ(capture.Count(spdlog::level::err, "Frame trace already pending; ignoring."), 1);
  });
}

TEST_F(D3D12CommandProcessorSpineTest, PrimaryBufferEndSubmitsOnlyWithItsSetting) {
  struct Case {
    const char* setting;
    bool open_submission;
    std::uint64_t current_after;
  };
  const Case cases[] = {
      {"true", true, 2},
      {"false", true, 1},
      {"true", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + (c.open_submission ? " open" : " closed"));
    Destroy();
    Make({}, FakeD3D12Tools::kNone);
    ScopedSetting setting("d3d12_submit_on_primary_buffer_end", c.setting);
    Gpu([&] {
      if (c.open_submission) {
        ASSERT_TRUE(processor_->BeginSubmission(false));
      }
      processor_->OnPrimaryBufferEnd();
      EXPECT_EQ(processor_->GetCurrentSubmission(), c.current_after);
      EXPECT_EQ(processor_->is_submission_open(), c.open_submission && c.current_after == 1);
    });
  }
}

// The system's processor is the Direct3D 12 one, named by its title text.
class ProcessorExposingGraphicsSystem : public D3D12BackendGraphicsSystem {
 public:
  using D3D12BackendGraphicsSystem::CreateCommandProcessor;
};

TEST(D3D12GraphicsSystemProcessor, TheSystemMakesTheDirect3D12Processor) {
  ProcessorExposingGraphicsSystem system;
  EXPECT_EQ(system.name(), "Direct3D 12");
  std::unique_ptr<graphics::CommandProcessor> processor = system.CreateCommandProcessor();
  ASSERT_NE(processor, nullptr);
  auto* d3d12_processor = dynamic_cast<D3D12CommandProcessor*>(processor.get());
  ASSERT_NE(d3d12_processor, nullptr);
  EXPECT_EQ(d3d12_processor->GetWindowTitleText(), "Direct3D 12");
  EXPECT_EQ(d3d12_processor->GetCurrentSubmission(), 1u);
  EXPECT_EQ(d3d12_processor->GetCurrentFrame(), 1u);
}

}  // namespace
}  // namespace qel::test

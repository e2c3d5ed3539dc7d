/*
 * Runs the commands gathered in the base class's deferred list on a given Direct3D 12 queue, and
 * notes the timing calls made around draws. EndSubmission replays the deferred list into a new
 * command list, executes it, signals the fence with the submission's number and moves on to the
 * next number. With waiting asked for, it also brings completed_submission_ up to date.
 */
#include "qel_test/native_test_command_processor.h"

#include <gtest/gtest.h>

#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"

namespace qel::test {

NativeTestCommandProcessor::NativeTestCommandProcessor(ProviderHoldingGraphicsSystem* system,
                                                       ID3D12Device* device,
                                                       ID3D12CommandQueue* queue)
    : D3D12CommandProcessor(system, nullptr), device_(device), queue_(queue) {
  // The fence is signalled with submission numbers, so its value tells which submission finished
  // last.
  EXPECT_EQ(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                 reinterpret_cast<void**>(&fence_)),
            S_OK);
}

NativeTestCommandProcessor::~NativeTestCommandProcessor() {
  if (fence_) fence_->Release();
}

bool NativeTestCommandProcessor::EndSubmission(bool wait) {
  // Pending barriers have to be in the deferred list before it is replayed below.
  SubmitBarriers();
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  // If the allocator fails the list is not attempted. Both pointers start null, so the releases at
  // the end fit either outcome.
  bool ok = device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            __uuidof(ID3D12CommandAllocator),
                                            reinterpret_cast<void**>(&allocator)) == S_OK &&
            device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                       __uuidof(ID3D12GraphicsCommandList),
                                       reinterpret_cast<void**>(&list)) == S_OK;
  EXPECT_TRUE(ok);
  if (ok) {
    GetDeferredCommandList().Execute(list, nullptr);
    ok = list->Close() == S_OK;
    EXPECT_TRUE(ok);
  }
  const std::uint64_t submission = GetCurrentSubmission();
  if (ok) {
    ID3D12CommandList* lists[] = {list};
    queue_->ExecuteCommandLists(1, lists);
    ok = queue_->Signal(fence_, submission) == S_OK;
    EXPECT_TRUE(ok);
  }
  // The number moves on and the deferred list is emptied even after a failure, so the next
  // submission does not replay these commands.
  current_submission_ = submission + 1;
  GetDeferredCommandList().Reset();
  if (ok && wait) {
    std::unique_ptr<thread::Event> done = thread::Event::CreateAutoResetEvent(false);
    ok = fence_->SetEventOnCompletion(submission, ui::d3d12::layer::EventHandle(*done)) == S_OK &&
         thread::Wait(done.get(), false) == thread::WaitResult::kSuccess;
    EXPECT_TRUE(ok);
    if (ok) completed_submission_ = fence_->GetCompletedValue();
  }
  if (list) list->Release();
  if (allocator) allocator->Release();
  return ok;
}

std::uint32_t NativeTestCommandProcessor::BeginGpuTimestampedDraw(std::uint32_t bucket) {
  // True marks a begin and goes with the bucket; false marks an end and goes with the slot.
  timing_calls_.push_back({true, bucket});
  return next_slot_++;
}

void NativeTestCommandProcessor::EndGpuTimestampedDraw(std::uint32_t slot) {
  timing_calls_.push_back({false, slot});
}

}  // namespace qel::test

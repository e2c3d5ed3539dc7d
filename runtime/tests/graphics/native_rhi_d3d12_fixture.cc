#include "native_rhi_d3d12_fixture.h"

#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"

namespace qel::test {

NativeTestCommandProcessor::NativeTestCommandProcessor(ProviderHoldingGraphicsSystem* system,
                                                       ID3D12Device* device,
                                                       ID3D12CommandQueue* queue)
    : D3D12CommandProcessor(system, nullptr), device_(device), queue_(queue) {
  EXPECT_EQ(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                 reinterpret_cast<void**>(&fence_)),
            S_OK);
}

NativeTestCommandProcessor::~NativeTestCommandProcessor() {
  if (fence_) fence_->Release();
}

bool NativeTestCommandProcessor::EndSubmission(bool wait) {
  SubmitBarriers();
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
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
  timing_calls_.push_back({true, bucket});
  return next_slot_++;
}

void NativeTestCommandProcessor::EndGpuTimestampedDraw(std::uint32_t slot) {
  timing_calls_.push_back({false, slot});
}

void NativeRhiD3D12Test::SetUp() {
  D3D12Test::SetUp();
  if (HasFatalFailure()) return;
  system_ = std::make_unique<ProviderHoldingGraphicsSystem>();
  d3d12_device_ = device();
  d3d12_queue_ = queue();
  system_->HoldProvider(std::move(provider_));
  processor_ = std::make_unique<NativeTestCommandProcessor>(system_.get(), d3d12_device_,
                                                            d3d12_queue_);
  device_ = graphics::d3d12::CreateNativeRhiDevice(processor_.get());
  ASSERT_NE(device_, nullptr);
}

void NativeRhiD3D12Test::TearDown() {
  if (processor_) {
    // Whatever the test left recorded runs, so that the GPU is idle.
    processor_->EndSubmission();
  }
  graphics::d3d12::DestroyNativeRhiDevice(device_);
  device_ = nullptr;
  processor_.reset();
  if (system_) {
    provider_.reset(static_cast<ui::d3d12::D3D12Provider*>(system_->TakeProvider().release()));
    system_.reset();
  }
  D3D12Test::TearDown();
}

ID3D12Resource* NativeRhiD3D12Test::CreateOutputResource(std::uint32_t width,
                                                         std::uint32_t height) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_R10G10B10A2_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  ID3D12Resource* resource = nullptr;
  EXPECT_EQ(d3d12_device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                              D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                                              nullptr, __uuidof(ID3D12Resource),
                                              reinterpret_cast<void**>(&resource)),
            S_OK);
  return resource;
}

void NativeRhiD3D12Test::DestroyDevice() {
  graphics::d3d12::DestroyNativeRhiDevice(device_);
  device_ = nullptr;
}

ULONG NativeRhiD3D12Test::ReferenceCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

nrhi::Cmd* NativeRhiD3D12Test::BeginFrame(ID3D12Resource* output, std::uint32_t width,
                                          std::uint32_t height, nrhi::Texture** texture) {
  return graphics::d3d12::NativeRhiBeginFrame(device_, output, DXGI_FORMAT_R10G10B10A2_UNORM,
                                              D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, width,
                                              height, texture);
}

}  // namespace qel::test

/*
 * Builds a command processor and a native device over the provider that the base fixture made, and
 * takes them down in reverse order. Ownership of the provider moves into the graphics system for
 * the length of a test and returns to the base fixture before its own teardown runs.
 * CreateOutputResource and BeginFrame use the same format and resting state, so a resource made by
 * the first fits the second.
 */
#include "native_rhi_d3d12_fixture.h"

namespace qel::test {

void NativeRhiD3D12Test::SetUp() {
  D3D12Test::SetUp();
  if (HasFatalFailure()) return;
  system_ = std::make_unique<ProviderHoldingGraphicsSystem>();
  // Both raw pointers are fetched while provider_ is still held here; the HoldProvider call below
  // moves it away.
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
  // device_ is already null here after DestroyDevice, or when SetUp stopped early.
  graphics::d3d12::DestroyNativeRhiDevice(device_);
  device_ = nullptr;
  processor_.reset();
  if (system_) {
    // Ownership passes by raw pointer because TakeProvider's result has to be cast down to the
    // D3D12 type that provider_ holds.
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
  // The caller owns the one reference and must release it; a failed creation is recorded by
  // EXPECT_EQ, which does not stop the test.
  return resource;
}

void NativeRhiD3D12Test::DestroyDevice() {
  graphics::d3d12::DestroyNativeRhiDevice(device_);
  device_ = nullptr;
}

ULONG NativeRhiD3D12Test::ReferenceCount(IUnknown* object) {
  object->AddRef();
  // Release returns the count after its decrement, so an object at 2 goes to 3 and back, and 2 is
  // returned.
  return object->Release();
}

nrhi::Cmd* NativeRhiD3D12Test::BeginFrame(ID3D12Resource* output, std::uint32_t width,
                                          std::uint32_t height, nrhi::Texture** texture) {
  return graphics::d3d12::NativeRhiBeginFrame(device_, output, DXGI_FORMAT_R10G10B10A2_UNORM,
                                              D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, width,
                                              height, texture);
}

}  // namespace qel::test

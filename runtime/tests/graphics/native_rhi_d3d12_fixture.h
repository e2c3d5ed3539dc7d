#pragma once

// Tests of the Direct3D 12 native device on vkd3d and lavapipe (the
// validation layer in every instance): the test support's graphics system
// holding the fixture's provider and command processor, and the device over
// it.

#include <cstdint>
#include <memory>

#include "../ui/d3d12/d3d12_test_fixture.h"
#include "qel/graphics/native_rhi_d3d12.h"
#include "qel_test/native_test_command_processor.h"

namespace qel::test {

namespace nrhi = graphics::nrhi;

class NativeRhiD3D12Test : public D3D12Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A committed 2D texture as a guest output would be (R10G10B10A2, a render
  // target, resting in the pixel-shader-resource state).
  ID3D12Resource* CreateOutputResource(std::uint32_t width, std::uint32_t height);
  // The reference count of a Direct3D 12 object (left unchanged).
  static ULONG ReferenceCount(IUnknown* object);
  nrhi::Cmd* BeginFrame(ID3D12Resource* output, std::uint32_t width, std::uint32_t height,
                        nrhi::Texture** texture);
  // Destroys the device now (its release worker joined), so that what the
  // worker released is seen as done before the test touches it again: the
  // objects' counts are atomics in a library the thread checker cannot see.
  void DestroyDevice();

  // The provider's, which the graphics system holds during the test.
  ID3D12Device* d3d12_device_ = nullptr;
  ID3D12CommandQueue* d3d12_queue_ = nullptr;
  std::unique_ptr<ProviderHoldingGraphicsSystem> system_;
  std::unique_ptr<NativeTestCommandProcessor> processor_;
  nrhi::Device* device_ = nullptr;
};

}  // namespace qel::test

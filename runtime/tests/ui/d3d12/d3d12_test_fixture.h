#pragma once

// A fixture for tests on the Direct3D 12 provider over vkd3d and lavapipe
// (d3d12_adapter -2), with the validation layer in every instance: the
// provider, and helpers to make buffers and to run a command list to
// completion on the provider's queue.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel_test/paint_harness.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"

namespace qel::test {

// Records with record, executes on the provider's queue and waits for the
// GPU; failures are test failures.
void RunD3D12Commands(const ui::d3d12::D3D12Provider& provider,
                      const std::function<void(ID3D12GraphicsCommandList*)>& record);

// The GPU backend's part: 0xRRGGBB widened to 10 bits per component, copied
// into the slot's texture on the direct queue, waited for.
GuestOutputWriter D3D12GuestOutputWriter(const ui::d3d12::D3D12Provider& provider);

// A committed buffer of the device, or null after a test failure.
ID3D12Resource* CreateD3D12Buffer(ID3D12Device* device, D3D12_HEAP_TYPE heap_type,
                                  std::uint64_t size, D3D12_RESOURCE_STATES state,
                                  D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE);

// Whether vkd3d is unloaded, as far as the build can tell: the layer let it
// go, and the process no longer has it, except in the sanitizer builds, which
// keep it resident once loaded (qel/core/sanitizer_residency.h).
::testing::AssertionResult Vkd3dUnloaded();

class D3D12Test : public VulkanTest {
 protected:
  D3D12Test() = default;
  explicit D3D12Test(SynchronizationValidationExemption exemption) : VulkanTest(exemption) {}
  void SetUp() override;
  void TearDown() override;

  ID3D12Device* device() const { return provider_->GetDevice(); }
  ID3D12CommandQueue* queue() const { return provider_->GetDirectQueue(); }

  // A committed buffer, or null after a test failure.
  ID3D12Resource* CreateBuffer(D3D12_HEAP_TYPE heap_type, std::uint64_t size,
                               D3D12_RESOURCE_STATES state,
                               D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE);
  // Records with record, executes on the queue and waits for the GPU.
  void RunCommands(const std::function<void(ID3D12GraphicsCommandList*)>& record);

  std::unique_ptr<ScopedSetting> software_adapter_;
  std::unique_ptr<ui::d3d12::D3D12Provider> provider_;
};

}  // namespace qel::test

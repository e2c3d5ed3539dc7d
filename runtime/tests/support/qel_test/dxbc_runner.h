#pragma once

// Runs Direct3D shader containers on the Direct3D 12 layer over vkd3d, on
// the software adapter (lavapipe) with the validation layer in every
// instance: the one executor of DXBC in the tests, shared by the tests of
// the DXBC translator and of the Direct3D 12 backend.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"

namespace qel::test {

class DxbcRunner {
 public:
  // Null, after a test failure, when the device cannot be made.
  static std::unique_ptr<DxbcRunner> Create();
  // Groups in one dimension of a dispatch.
  static constexpr std::uint32_t kMaxGroupCount = 65535;
  ~DxbcRunner();

  // Checks the container with vkd3d-compiler and spirv-val, then dispatches
  // group_count_x groups (1 to kMaxGroupCount) of it with `shared_memory`
  // (whole words, at least one) as the raw UAV u0 in space 0, where the
  // translator binds the guest's shared memory; on success the buffer holds
  // what the shader left. A failure says why and leaves the words as given.
  ::testing::AssertionResult RunCompute(std::span<const std::uint32_t> container,
                                        std::uint32_t group_count_x,
                                        std::vector<std::uint32_t>& shared_memory);

  ui::d3d12::D3D12Provider& provider() const { return *provider_; }

 private:
  DxbcRunner() = default;

  std::unique_ptr<ScopedSetting> software_adapter_;
  std::unique_ptr<ui::d3d12::D3D12Provider> provider_;
};

// A test whose instances and the runner's device report to the validation
// layer, which must stay silent.
class DxbcRunnerTest : public VulkanTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<DxbcRunner> runner_;
};

}  // namespace qel::test

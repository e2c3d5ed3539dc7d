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

  // A draw of vertex_count vertices (a triangle list) into a width x height
  // R32G32B32A32_FLOAT target cleared to clear_color and a D32_FLOAT depth
  // buffer cleared to clear_depth, the depth test passing always and
  // writing. The shared memory is the raw UAV u0 and the EDRAM the
  // R32_UINT typed buffer UAV u1 (space 0), as the translator binds them,
  // both at least one word; they come back with what the shaders left.
  struct Draw {
    std::span<const std::uint32_t> vertex_shader;
    std::span<const std::uint32_t> pixel_shader;
    std::uint32_t width = 4;
    std::uint32_t height = 4;
    std::uint32_t vertex_count = 3;
    float clear_color[4] = {};
    float clear_depth = 1.0f;
    std::vector<std::uint32_t> shared_memory = std::vector<std::uint32_t>(1);
    std::vector<std::uint32_t> edram = std::vector<std::uint32_t>(1);
    // Out: RGBA per pixel, rows top to bottom; depth per pixel.
    std::vector<float> color;
    std::vector<float> depth;
  };
  ::testing::AssertionResult RunDraw(Draw& draw);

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

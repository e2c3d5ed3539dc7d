#pragma once

// Runs Direct3D shader containers on the Direct3D 12 layer over vkd3d, on
// the software adapter (lavapipe) with the validation layer in every
// instance: the one executor of DXBC in the tests, shared by the tests of
// the DXBC translator and of the Direct3D 12 backend.

#include <array>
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

  // A dispatch bound as the render-target cache binds its EDRAM compute
  // shaders: root parameter 0 the root constants at b0, 1 a table with the
  // UAV u0 over `destination`, 2 (only when `source` is not empty) a table
  // with the SRV t0 over `source`, all in space 0. A view of element_bytes
  // 4, 8 or 16 is an R32_UINT, R32G32_UINT or R32G32B32A32_UINT typed
  // buffer, of 0 a raw buffer; its buffer is a whole number of elements.
  struct ViewDispatch {
    std::vector<std::uint32_t> root_constants;
    std::vector<std::uint32_t> destination;
    std::uint32_t destination_element_bytes = 16;
    std::vector<std::uint32_t> source;
    std::uint32_t source_element_bytes = 16;
    std::uint32_t group_count_x = 1;
    std::uint32_t group_count_y = 1;
    std::uint32_t group_count_z = 1;
  };
  // Checks the container as RunCompute does and dispatches it; on success
  // the destination holds what the shader left. A failure says why and
  // leaves the words as given.
  ::testing::AssertionResult RunComputeWithViews(std::span<const std::uint32_t> container,
                                                 ViewDispatch& dispatch);

  // A texture bound where the translator binds its bindful textures, from
  // t1 on (texture i at t<i+1>): R32G32B32A32_FLOAT texels, or D32 depth
  // (one float a texel, read as R32_FLOAT) for depth comparisons.
  struct Texture {
    enum class Dimension { k2DArray, k3D, kCube };
    Dimension dimension = Dimension::k2DArray;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    // Array layers (2D arrays) or depth (3D); cube maps always have 6 faces.
    std::uint32_t depth = 1;
    // RGBA (or depth) per texel: level 0 first, each level layer (or slice,
    // or face) by layer, rows top to bottom.
    std::vector<float> texels;
    // Each level halves every size (3D textures: depth too).
    std::uint32_t mip_levels = 1;
    // 2D arrays only.
    bool depth_format = false;
  };
  // A sampler at s<i> for sampler i, as the translator numbers them.
  struct Sampler {
    bool linear = false;
    bool wrap = false;
    // A comparison sampler: passes where the reference is less than or
    // equal to the texel.
    bool compare_less_equal = false;
  };

  // Constant buffers, b0 to b4, as the translator binds them (system,
  // float, bool and loop, fetch constants, descriptor indices).
  static constexpr std::uint32_t kConstantBufferCount = 5;
  // Each buffer is this long, the words given first and zeros after.
  static constexpr std::uint32_t kConstantBufferBytes = 65536;

  // A draw of vertex_count vertices (a triangle list: vkd3d gives vertex
  // shaders of point lists no point size, which the validation layer
  // refuses) into a width x height
  // R32G32B32A32_FLOAT target with 1 or 4 samples, cleared to clear_color,
  // and a D32_FLOAT depth buffer with as many samples, cleared to
  // clear_depth, the depth test passing always and writing. Bound as the
  // translator binds them (space 0): the constant buffers b0-b4 (b1 for
  // each stage its own); the shared
  // memory as the raw SRV t0 (a copy of the words) and the raw UAV u0, the
  // EDRAM as the R32_UINT typed buffer UAV u1, both at least one word;
  // textures from t1 and samplers from s0. The shared memory and EDRAM
  // come back with what the shaders left in the UAVs.
  struct Draw {
    std::span<const std::uint32_t> vertex_shader;
    std::span<const std::uint32_t> pixel_shader;
    // Tessellation: with a hull and a domain shader, the vertices are drawn
    // as patches of patch_control_points (1 to 32) control points.
    std::span<const std::uint32_t> hull_shader;
    std::span<const std::uint32_t> domain_shader;
    std::uint32_t patch_control_points = 0;
    // When not empty, a 32-bit index buffer that the draw reads its
    // vertex_count indices from (the vertex shader's SV_VertexID).
    std::vector<std::uint32_t> indices;
    std::uint32_t width = 4;
    std::uint32_t height = 4;
    std::uint32_t sample_count = 1;
    // Targets 0 to color_target_count - 1, all alike; more than one only
    // with one sample.
    std::uint32_t color_target_count = 1;
    // Bit i: the pixel shader writes target i; the others are not written
    // to and keep the clear colour.
    std::uint32_t color_targets_written = 0b1111;
    std::uint32_t vertex_count = 3;
    float clear_color[4] = {};
    float clear_depth = 1.0f;
    // Each at most kConstantBufferBytes / 4 words. b1 holds each stage's
    // own float constants: constant_buffers[1] is the vertex shader's,
    // pixel_float_constants the pixel shader's.
    std::array<std::vector<std::uint32_t>, kConstantBufferCount> constant_buffers;
    std::vector<std::uint32_t> pixel_float_constants;
    std::vector<std::uint32_t> shared_memory = std::vector<std::uint32_t>(1);
    std::vector<std::uint32_t> edram = std::vector<std::uint32_t>(1);
    std::vector<Texture> textures;
    std::vector<Sampler> samplers;
    // Out: RGBA per sample, samples of a pixel together, pixels in rows top
    // to bottom (((y * width + x) * sample_count + sample) * 4 + channel),
    // target after target; depth per sample in the same order.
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

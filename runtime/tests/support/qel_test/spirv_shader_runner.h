#pragma once

// Runs translated SPIR-V modules on lavapipe, in the Vulkan test environment
// (validation layer on; the VulkanTest fixture fails a test whose run made
// the layer write anything), with the descriptor sets the translator
// declares: set 0 binding 0 the guest memory (one storage buffer per block
// of the module), set 1 bindings 0-4 the system, float (vertex and pixel),
// bool/loop and fetch constants, all filled by the test; sets 2 and 3 (the
// vertex and the pixel stage's textures) the test's images and samplers.
//
// One runner serves one test thread; each run makes and destroys its own
// Vulkan objects, so runs do not affect each other.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/ui/vulkan/vulkan_device.h"
#include "qel_test/vulkan_objects.h"

namespace qel::test {

// An image of a texture binding: RGBA32F texels (or, for a depth format,
// one D32 float each), level 0 first, each level layer by layer (cube faces
// in order +X -X +Y -Y +Z -Z), rows from the top. Levels halve every size
// (3D images: depth too; arrays keep their layers).
struct SpirvRunnerTexture {
  enum class Type { k2DArray, k3D, kCube };
  Type type = Type::k2DArray;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  // Layers of a 2D array, depth of a 3D image; a cube has 6 layers.
  std::uint32_t depth_or_layers = 1;
  std::uint32_t mip_levels = 1;
  std::vector<float> texels;
  // The view's component mapping.
  VkComponentMapping swizzle = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  // D32_SFLOAT, for depth comparisons (2D arrays only).
  bool depth_format = false;

  // Texels needed for the sizes above.
  std::size_t TexelCount() const;
};

// A sampler binding (always clamping to the edge).
struct SpirvRunnerSampler {
  VkFilter mag_filter = VK_FILTER_NEAREST;
  VkFilter min_filter = VK_FILTER_NEAREST;
  VkSamplerMipmapMode mip_mode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  // Depth comparisons pass where the reference is less than or equal to
  // the texel.
  bool compare_less_equal = false;
};

// What a run reads and, for guest memory, writes.
struct SpirvShaderInputs {
  // The system constant record (512 bytes at most); the rest of the buffer
  // is zero.
  std::vector<std::uint8_t> system_constants;
  // Float constants as packed for the module, four floats each.
  std::vector<float> float_constants;
  // 8 words of 256 bool constants, then the 32 loop constants.
  std::array<std::uint32_t, 40> bool_loop_constants = {};
  std::array<std::uint32_t, 192> fetch_constants = {};
  // Guest memory words; read back after a run. At least 1024 words are
  // bound.
  std::vector<std::uint32_t> shared_memory;
  // Non-zero: block n of a binding of several blocks is words
  // [n * shared_memory_block_words, (n + 1) * shared_memory_block_words)
  // of `shared_memory` (a multiple of 16 words keeps the offsets aligned).
  // Zero: every block is the whole of it.
  std::uint32_t shared_memory_block_words = 0;
  // Sets 2 and 3, both the same: the textures at bindings 0 to T - 1, the
  // samplers after them, as the module's binding lists give them. Without
  // either the run's layout has sets 0 and 1 only.
  std::vector<SpirvRunnerTexture> textures;
  std::vector<SpirvRunnerSampler> samplers;
};

class SpirvShaderRunner {
 public:
  // Null, with a test failure saying why, when the lavapipe device cannot
  // be made.
  static std::unique_ptr<SpirvShaderRunner> Create();
  ~SpirvShaderRunner();
  SpirvShaderRunner(const SpirvShaderRunner&) = delete;
  SpirvShaderRunner& operator=(const SpirvShaderRunner&) = delete;

  const ui::vulkan::VulkanDevice& device() const { return *device_.device; }

  // Dispatches a GLCompute module whose guest memory is an array of
  // `shared_memory_blocks` (1, 2 or 4) blocks, and reads the guest memory
  // back. False with the reason in `error` when a Vulkan call fails.
  bool Dispatch(const std::vector<std::uint32_t>& module, std::uint32_t shared_memory_blocks,
                SpirvShaderInputs& inputs, std::uint32_t group_count_x, std::string& error,
                std::uint32_t group_count_y = 1, std::uint32_t group_count_z = 1);

  // Interpolators 0-3 that DrawPoint reads back.
  static constexpr std::uint32_t kDrawTargets = 4;
  // What a target holds where nothing was drawn.
  static constexpr float kDrawClearValue = -12345.0f;
  // Draws one guest point with a vertex module that expands it (host
  // vertex shader type 9: four vertices, a triangle strip) into a 1x1
  // viewport; a fragment shader writes interpolators 0-3, read flat, to
  // RGBA32F targets, which are read back into `targets` bit for bit.
  // Guest memory is read back too.
  bool DrawPoint(const std::vector<std::uint32_t>& vertex_module,
                 std::uint32_t shared_memory_blocks, SpirvShaderInputs& inputs,
                 std::array<std::array<float, 4>, kDrawTargets>& targets, std::string& error);

  // A 2x2 pixel-shader draw at one sample: the runner's vertex stage covers
  // the viewport at depth c[3].x of the float constants and passes c[0]-c[2]
  // as interpolators 0-2 to `fragment_module`, which writes colour target 0
  // (RGBA32F, cleared to kDrawClearValue) and a D32 depth buffer (cleared
  // to 1, always passing). Pixels are read back row by row. The quad's
  // vertices run clockwise on the screen; `front_face` decides whether
  // that is the front. At more than one sample the colour target is
  // cleared to 0 and `colors` is its resolve (the average of the
  // samples), and `depths` is not written. Guest memory is read back.
  static constexpr std::uint32_t kQuadPixels = 4;
  bool DrawQuad(const std::vector<std::uint32_t>& fragment_module, SpirvShaderInputs& inputs,
                std::array<std::array<float, 4>, kQuadPixels>& colors,
                std::array<float, kQuadPixels>& depths, std::string& error,
                VkFrontFace front_face = VK_FRONT_FACE_CLOCKWISE,
                VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT,
                std::uint32_t shared_memory_blocks = 1);

  // The outputs of every host vertex a vertex-stage module makes, captured
  // by a geometry stage of the runner into pixel slots read back bit for
  // bit; slots no vertex reached hold kDrawClearValue.
  static constexpr std::uint32_t kCaptureSlots = 32;
  struct CapturedVertex {
    std::array<float, 4> position;
    // Two clip distances (points only), then zeros.
    std::array<float, 4> clip_distances;
    std::array<std::array<float, 4>, 4> interpolators;
  };
  enum class CaptureStage {
    // `module` is a vertex shader writing interpolators 0-3 and two clip
    // distances; `count` host vertices are drawn as points, vertex i in
    // slot i.
    kVertexPoints,
    // `module` is a tessellation evaluation shader of a triangle or quad
    // domain writing interpolators 0-3; `count` patches of one control
    // point go through the runner's control stage (outer level 0, the edge
    // where the first coordinate is 0, is 2, every other level 1; patch
    // p's "pl_in_patch_control_point_indices" 4p + 1 to 4p + 4); vertex v
    // of generated triangle t is in slot 3t + v.
    kTessellationTriangles,
  };
  bool DrawCapture(const std::vector<std::uint32_t>& module, CaptureStage stage,
                   std::uint32_t count, std::uint32_t shared_memory_blocks,
                   SpirvShaderInputs& inputs,
                   std::array<CapturedVertex, kCaptureSlots>& captured, std::string& error);

  // A draw through stages the test gives (a vertex and a fragment module,
  // optionally tessellation control and evaluation, optionally geometry)
  // with no vertex buffers, into a `width` x `height` RGBA32F colour target
  // 0 cleared to kDrawClearValue, without depth, blending or culling. With
  // `indices` the draw is indexed with those 32-bit indices, else it draws
  // `vertex_count` vertices. Pixels are read back row by row, top first.
  struct Stages {
    std::vector<std::uint32_t> vertex;
    std::vector<std::uint32_t> tessellation_control;
    std::vector<std::uint32_t> tessellation_evaluation;
    std::vector<std::uint32_t> geometry;
    std::vector<std::uint32_t> fragment;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    std::uint32_t patch_control_points = 0;
    std::uint32_t vertex_count = 0;
    std::vector<std::uint32_t> indices;
    std::uint32_t width = 8;
    std::uint32_t height = 8;
    // Direct3D's orientation: a flipped viewport puts clip-space y = 1 at
    // the top row.
    bool y_up = false;
  };
  bool DrawStages(const Stages& stages, SpirvShaderInputs& inputs,
                  std::vector<std::array<float, 4>>& pixels, std::string& error);

 private:
  struct Resources;
  SpirvShaderRunner() = default;
  // Buffers, descriptor sets and the pipeline layout of one run.
  bool PrepareResources(std::uint32_t shared_memory_blocks, SpirvShaderInputs& inputs,
                        Resources& resources, std::string& error);
  // The images, samplers and sets 2 and 3 of `inputs`, with the uploads
  // recorded before the run's commands.
  bool PrepareTextures(const SpirvShaderInputs& inputs, Resources& resources,
                       std::string& error);
  // Binds sets 0 and 1 and, when the run has textures, 2 and 3.
  void BindSets(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                const Resources& resources) const;
  // Records with `record`, submits and waits; guest memory is visible to
  // the host afterwards.
  bool Submit(Resources& resources, const std::function<void(VkCommandBuffer)>& record,
              std::string& error);

  VulkanTestDevice device_;
};

}  // namespace qel::test

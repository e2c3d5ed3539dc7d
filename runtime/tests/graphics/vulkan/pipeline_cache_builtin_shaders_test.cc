// The pipeline cache's built-in geometry and tessellation shaders and its
// built-in modules: every variant through the validator, the modules the
// cache makes and keeps, and draws on lavapipe (validation on) read back
// pixel by pixel.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "flat_color_fs.h"
#include "graphics/shader_interpreter.h"
#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/pipeline_cache_builtin_shaders.h"
#include "graphics/vulkan/shader.h"
#include "primitive_expansion_clip_vs.h"
#include "primitive_expansion_coordinates_fs.h"
#include "primitive_expansion_cull_2_vs.h"
#include "primitive_expansion_cull_vs.h"
#include "primitive_expansion_fs.h"
#include "primitive_expansion_vs.h"
#include "qel_test/log_capture.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/ucode_builder.h"
#include "tessellation_patch_quad_indices_tes.h"
#include "tessellation_patch_quad_levels_tes.h"
#include "tessellation_patch_triangle_indices_tes.h"
#include "tessellation_patch_triangle_levels_tes.h"
#include "vulkan_fixture.h"

namespace qel::test {
namespace {

using graphics::Shader;
using graphics::SpirvShaderTranslator;
using graphics::vulkan::PipelineGeometryShader;
using graphics::vulkan::VulkanPipelineCache;
using graphics::xenos::TessellationMode;
using GeometryShaderKey = VulkanPipelineCache::GeometryShaderKey;
using HostType = Shader::HostVertexShaderType;
using Modification = SpirvShaderTranslator::Modification;
using SystemConstants = SpirvShaderTranslator::SystemConstants;

// Taking the array by reference lets the compiler deduce N, so the length comes from the shader
// header itself. A plain pointer would not match this template.
template <std::size_t N>
std::vector<std::uint32_t> Words(const std::uint32_t (&code)[N]) {
  return std::vector<std::uint32_t>(code, code + N);
}

// The features of the three module forms: SPIR-V 1.5 with float controls,
// 1.0 without, and 1.3 with float controls through the extension.
std::vector<SpirvShaderTranslator::Features> FeatureSets() {
  // Starts from the baseline set and raises single features. Float controls joined the SPIR-V core
  // in 1.4, so a 1.3 module has to name the extension to use them, which neither of the other two
  // sets exercises.
  SpirvShaderTranslator::Features extension(false);
  extension.spirv_version = 0x00010300;
  extension.signed_zero_inf_nan_preserve_float32 = true;
  extension.denorm_flush_to_zero_float32 = true;
  extension.rounding_mode_rte_float32 = true;
  return {SpirvShaderTranslator::Features(true), SpirvShaderTranslator::Features(false),
          extension};
}

// Builds a vertex and a pixel modification from each row, derives the key and compares it field by
// field. Fields that must not influence the key are set to non-zero values as well, so a leak from
// them would show.
TEST(PipelineGeometryShaderKey, IsMadeFromTheKindAndTheModifications) {
  struct Row {
    const char* name;
    PipelineGeometryShader kind;
    HostType host_type;
    std::uint32_t interpolator_mask;
    std::uint32_t planes;
    bool cull;
    bool kill_and;
    bool point_size;
    bool point_coordinates;
    std::uint32_t clip_mode;
    bool has_key;
    // The key holds the number of interpolators and not their mask: 0x8001 and 0x0110 both give 2,
    // so shaders with different masks can share a geometry shader.
    std::uint32_t interpolator_count;
  };
  // The first three rows have no key: either no geometry shader is asked for, or the host vertex
  // shader type already expands the primitive by itself. The others use kVertex, where the
  // expansion is left to the geometry shader.
  const Row rows[] = {
      {"no geometry shader", PipelineGeometryShader::kNone, HostType::kVertex, 1, 0, false, false,
       false, false, 0, false, 0},
      {"points expanded in the vertex shader", PipelineGeometryShader::kPointList,
       HostType::kPointListAsTriangleStrip, 1, 0, false, false, false, false, 0, false, 0},
      {"rectangles expanded in the vertex shader", PipelineGeometryShader::kRectangleList,
       HostType::kRectangleListAsTriangleStrip, 1, 0, false, false, false, false, 0, false, 0},
      {"interpolators 0 and 15", PipelineGeometryShader::kPointList, HostType::kVertex, 0x8001,
       0, false, false, false, false, 0, true, 2},
      {"all interpolators, six cull planes", PipelineGeometryShader::kPointList,
       HostType::kVertex, 0xFFFF, 6, true, true, true, true, 3, true, 16},
      {"rectangle with clip planes", PipelineGeometryShader::kRectangleList, HostType::kVertex,
       0x0110, 3, false, false, false, false, 2, true, 2},
      {"quad with vertex kill", PipelineGeometryShader::kQuadList, HostType::kVertex, 0, 0,
       false, true, false, false, 1, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Modification vertex(0);
    vertex.vertex.host_vertex_shader_type = std::uint32_t(row.host_type);
    vertex.vertex.interpolator_mask = row.interpolator_mask;
    vertex.vertex.user_clip_plane_count = row.planes;
    vertex.vertex.user_clip_planes_as_cull = row.cull;
    vertex.vertex.kill_vertex_cull_distance = row.kill_and;
    vertex.vertex.export_point_parameters = row.point_size;
    vertex.vertex.clip_plane_mode_bits = row.clip_mode;
    // Has no counterpart among the key's fields; a non-zero value here must not disturb them.
    vertex.vertex.dynamic_register_count = 7;
    Modification pixel(0);
    pixel.pixel.param_gen_is_point = row.point_coordinates;
    pixel.pixel.param_gen_used = 1;
    // All 16 bits are set to show that the count comes from the vertex side. In the last row the
    // vertex mask is 0 and the count must be 0, although the pixel mask would give 16.
    pixel.pixel.interpolator_mask = 0xFFFF;
    GeometryShaderKey key;
    // A marker with two uses: when there is no key it must come back untouched, and when there is
    // one, its upper half must have been cleared.
    key.key = 0xDEADBEEF;
    ASSERT_EQ(VulkanPipelineCache::GetGeometryShaderKey(row.kind, vertex, pixel, key),
              row.has_key);
    if (!row.has_key) {
      EXPECT_EQ(key.key, 0xDEADBEEFu);
      continue;
    }
    EXPECT_EQ(key.kind, std::uint32_t(row.kind));
    EXPECT_EQ(key.interpolator_count, row.interpolator_count);
    EXPECT_EQ(key.user_clip_plane_count, row.planes);
    EXPECT_EQ(key.user_clip_plane_cull, row.cull ? 1u : 0u);
    EXPECT_EQ(key.has_vertex_kill_and, row.kill_and ? 1u : 0u);
    EXPECT_EQ(key.has_point_size, row.point_size ? 1u : 0u);
    EXPECT_EQ(key.has_point_coordinates, row.point_coordinates ? 1u : 0u);
    EXPECT_EQ(key.point_clip_mode, row.clip_mode);
    // The values used need 2 bits for the kind, 5 for the interpolators, 3 for the planes, 4 for
    // the flags and 2 for the clip mode, 16 in all. The 0xDEAD put in the upper half would still
    // be there if the fields were assigned without clearing the whole key.
    EXPECT_EQ(key.key >> 16, 0u);
  }
}

// Goes through the combinations of kind, planes, flags and clip mode for each feature set,
// including those a kind has no use for, such as a point size on a quad. A key must give a valid
// module even then.
TEST(PipelineGeometryShaderKey, EveryKeyGivesAValidModule) {
  std::size_t checked = 0;
  for (const SpirvShaderTranslator::Features& features : FeatureSets()) {
    for (std::uint32_t kind = 1; kind <= 3; ++kind) {
      // Just the two ends of the range, none and all 16, to keep the number of modules down.
      for (std::uint32_t interpolators : {0u, 16u}) {
        for (std::uint32_t planes = 0; planes <= 6; ++planes) {
          // The four one-bit fields are counted as one number. For example 13, binary 1101, sets
          // the cull planes, the point size and the point coordinates and leaves the vertex kill
          // off.
          for (std::uint32_t flags = 0; flags < 16; ++flags) {
            for (std::uint32_t clip_mode = 0; clip_mode < 4; ++clip_mode) {
              GeometryShaderKey key;
              key.kind = kind;
              key.interpolator_count = interpolators;
              key.user_clip_plane_count = planes;
              key.user_clip_plane_cull = flags & 1;
              key.has_vertex_kill_and = (flags >> 1) & 1;
              key.has_point_size = (flags >> 2) & 1;
              key.has_point_coordinates = (flags >> 3) & 1;
              key.point_clip_mode = clip_mode;
              const std::vector<std::uint32_t> words =
                  graphics::vulkan::internal::BuildGeometryShader(key, features);
              // An empty string means that the module is valid; otherwise it holds the validator's
              // messages.
              const std::string messages = ValidateSpirv(words);
              if (!messages.empty()) {
                ADD_FAILURE() << fmt::format("key 0x{:08X}, SPIR-V 0x{:08X}: ", key.key,
                                             features.spirv_version)
                              << messages;
                // Stops at the first bad key. One mistake in the builder tends to break many keys,
                // and the loops cover thousands of them.
                return;
              }
              // A SPIR-V module opens with a header of five words: magic number, version,
              // generator, id bound and schema. The assertion keeps the two reads below in range;
              // they check the version against the feature set and the generator word, which is
              // the same for every key.
              ASSERT_GE(words.size(), 5u);
              EXPECT_EQ(words[1], features.spirv_version);
              EXPECT_EQ(words[2], 0x001A0001u);
              ++checked;
            }
          }
        }
      }
    }
  }
  // Feature sets, kinds, interpolator counts, plane counts, flags and clip modes multiply to 8064.
  // The total guards against a loop that ends early or is skipped, and has to follow any change to
  // the ranges above.
  EXPECT_EQ(checked, 3u * 3 * 2 * 7 * 16 * 4);
}

// Reads the disassembly of two modules that differ in nearly everything: a point with clip planes
// and coordinates, and a quad with vertex kill. Fields left unset rely on a new key being all
// zero.
TEST(PipelineGeometryShaderKey, ModulesDeclareWhatTheKeyAsks) {
  GeometryShaderKey point;
  point.kind = 1;
  point.interpolator_count = 2;
  point.user_clip_plane_count = 2;
  point.point_clip_mode = 2;
  point.has_point_coordinates = 1;
  std::string text = DisassembleSpirv(
      graphics::vulkan::internal::BuildGeometryShader(point, SpirvShaderTranslator::Features(true)));
  EXPECT_EQ(CountSpirvLines(text, "OpExecutionMode %main InputPoints"), 1u);
  EXPECT_EQ(CountSpirvLines(text, "OpExecutionMode %main OutputVertices 4"), 1u);
  // Two user planes with the cull bit left at 0 must become clip distances, so the module asks for
  // ClipDistance and not for CullDistance.
  EXPECT_EQ(CountSpirvLines(text, "OpCapability ClipDistance"), 1u);
  EXPECT_EQ(CountSpirvLines(text, "OpCapability CullDistance"), 0u);
  EXPECT_EQ(CountSpirvLines(text, "OpDecorate %pl_uniform_system_constants DescriptorSet 1"), 1u);
  EXPECT_EQ(CountSpirvLines(text, "OpDecorate %pl_uniform_system_constants Binding 0"), 1u);
  // The block declares just the members the shader reads, so each one carries an explicit offset.
  // The draws below upload the whole C++ SystemConstants as raw bytes, hence these numbers have to
  // follow the layout of that struct.
  for (const auto& [member, offset] : {std::pair{0, 32}, {1, 128}, {2, 144}, {3, 160}, {4, 168}}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(CountSpirvLines(text, fmt::format("OpMemberDecorate %PlSystemConstants {} Offset {}",
                                                member, offset)),
              1u);
  }
  // The two interpolators take locations 0 and 1, and the point coordinates go to the next free
  // one. Another interpolator count would move them.
  EXPECT_EQ(CountSpirvLines(text, "OpDecorate %pl_out_point_coordinates Location 2"), 1u);
  // One emit for each corner of the point's square, written out without a loop.
  EXPECT_EQ(CountSpirvLines(text, "OpEmitVertex"), 4u);

  // No user planes here: the vertex kill alone must bring in CullDistance. The quad also has no
  // use for the system constants, so the block must be absent from the module.
  GeometryShaderKey quad;
  quad.kind = 3;
  quad.has_vertex_kill_and = 1;
  text = DisassembleSpirv(
      graphics::vulkan::internal::BuildGeometryShader(quad, SpirvShaderTranslator::Features(false)));
  // A geometry shader has no quad input. Lines with adjacency are the input primitive that hands
  // over four vertices at once.
  EXPECT_EQ(CountSpirvLines(text, "OpExecutionMode %main InputLinesAdjacency"), 1u);
  EXPECT_EQ(CountSpirvLines(text, "OpCapability CullDistance"), 1u);
  EXPECT_EQ(CountSpirvLines(text, "PlSystemConstants"), 0u);
  EXPECT_EQ(CountSpirvLines(text, "OpEmitVertex"), 4u);
  // Kind 0 stands for no geometry shader, and the builder answers with an empty module.
  EXPECT_TRUE(
      graphics::vulkan::internal::BuildGeometryShader(GeometryShaderKey{}, SpirvShaderTranslator::Features(true))
          .empty());
}

// Patches drawn from control point indices take one point per corner, 3 or 4. Patches drawn from a
// patch index take 1, except in adaptive mode, where the index buffer holds one factor per edge
// and the count is 3 or 4 again. A count of 0 marks what can't be drawn: lines, plain vertices,
// mode 3, and control point indices in adaptive mode.
TEST(PipelineTessellationShaders, ControlPointCountsFollowTypeAndMode) {
  struct Row {
    HostType type;
    std::uint32_t mode;
    std::uint32_t count;
  };
  const Row rows[] = {
      {HostType::kTriangleDomainCPIndexed, 0, 3},   {HostType::kTriangleDomainCPIndexed, 1, 3},
      {HostType::kTriangleDomainCPIndexed, 2, 0},   {HostType::kTriangleDomainPatchIndexed, 0, 1},
      {HostType::kTriangleDomainPatchIndexed, 1, 1}, {HostType::kTriangleDomainPatchIndexed, 2, 3},
      {HostType::kQuadDomainCPIndexed, 0, 4},       {HostType::kQuadDomainCPIndexed, 2, 0},
      {HostType::kQuadDomainPatchIndexed, 1, 1},    {HostType::kQuadDomainPatchIndexed, 2, 4},
      {HostType::kLineDomainCPIndexed, 0, 0},       {HostType::kLineDomainPatchIndexed, 2, 0},
      {HostType::kVertex, 0, 0},                    {HostType::kTriangleDomainPatchIndexed, 3, 0},
      {HostType::kQuadDomainCPIndexed, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("type {} mode {}", std::uint32_t(row.type), row.mode));
    EXPECT_EQ(
        VulkanPipelineCache::GetTessellationPatchControlPointCount(row.type, TessellationMode(row.mode)),
        row.count);
    // A shader exactly where a patch can be drawn.
    EXPECT_EQ(graphics::vulkan::internal::TessellationControlShaderSource(
                  row.type, TessellationMode(row.mode))
                  .empty(),
              row.count == 0);
  }
}

// The cache's modules and sources, with the command processor on lavapipe;
// draws go through the shader runner's own device.
class PipelineCacheBuiltinShaderTest : public VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(processor_->SetupContext());
    cache_ = processor_->pipeline_cache();
    ASSERT_NE(cache_, nullptr);
    // Create gives null when there is no runner to be had, so it is checked here and the tests use
    // it freely.
    runner_ = SpirvShaderRunner::Create();
    ASSERT_NE(runner_, nullptr);
  }
  void TearDown() override {
    // Reset by hand because a member would otherwise live until the fixture is destroyed, which is
    // after the base TearDown.
    runner_.reset();
    if (processor_) processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }

  // A failed compilation is reported with its message but doesn't end the test, as a function that
  // returns a value can't use a fatal assertion. Callers may get empty or partial words then.
  std::vector<std::uint32_t> Compile(VkShaderStageFlags stage, const std::string& source) {
    std::vector<std::uint32_t> words;
    std::string error;
    EXPECT_TRUE(processor_->CompileGlslToSpirv(stage, source.c_str(), words, error)) << error;
    return words;
  }
  // Uses the feature set of the cache's own translator, so the drawn module has the form the cache
  // would build for this key.
  std::vector<std::uint32_t> GeometryShader(const GeometryShaderKey& key) {
    return graphics::vulkan::internal::BuildGeometryShader(
        key, cache_->shader_translator()->features());
  }

  // Borrowed from the processor. A test that shuts the context down and sets it up again has to
  // fetch the pointer anew.
  VulkanPipelineCache* cache_ = nullptr;
  std::unique_ptr<SpirvShaderRunner> runner_;
};

// Follows each kind of built-in module through the cache: a repeated request must give the same
// handle, a request that differs in the key, the type or the mode must give another one.
TEST_F(PipelineCacheBuiltinShaderTest, BuiltInModulesAreMadeOnceAndKept) {
  GeometryShaderKey point;
  point.kind = 1;
  point.interpolator_count = 2;
  GeometryShaderKey quad;
  quad.kind = 3;
  // Opened before the first request, so the check for an empty log covers the modules that succeed
  // as well as the unsupported ones.
  LogCapture log;
  const VkShaderModule point_module = cache_->GetGeometryShader(point);
  ASSERT_NE(point_module, VK_NULL_HANDLE);
  EXPECT_EQ(cache_->GetGeometryShader(point), point_module);
  const VkShaderModule quad_module = cache_->GetGeometryShader(quad);
  ASSERT_NE(quad_module, VK_NULL_HANDLE);
  EXPECT_NE(quad_module, point_module);

  const VkShaderModule indexed = cache_->GetTessellationVertexShader(false);
  const VkShaderModule adaptive = cache_->GetTessellationVertexShader(true);
  ASSERT_NE(indexed, VK_NULL_HANDLE);
  ASSERT_NE(adaptive, VK_NULL_HANDLE);
  EXPECT_NE(indexed, adaptive);
  EXPECT_EQ(cache_->GetTessellationVertexShader(false), indexed);
  const VkShaderModule control =
      cache_->GetTessellationControlShader(HostType::kTriangleDomainPatchIndexed,
                                           TessellationMode::kAdaptive);
  ASSERT_NE(control, VK_NULL_HANDLE);
  EXPECT_EQ(cache_->GetTessellationControlShader(HostType::kTriangleDomainPatchIndexed,
                                                 TessellationMode::kAdaptive),
            control);
  EXPECT_NE(cache_->GetTessellationControlShader(HostType::kTriangleDomainPatchIndexed,
                                                 TessellationMode::kDiscrete),
            control);
  // Unsupported variants: null, remembered, never logged.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(cache_->GetTessellationControlShader(HostType::kLineDomainCPIndexed,
                                                   TessellationMode::kDiscrete),
              VK_NULL_HANDLE);
    EXPECT_EQ(cache_->GetTessellationControlShader(HostType::kQuadDomainPatchIndexed,
                                                   TessellationMode(3)),
              VK_NULL_HANDLE);
  }
  EXPECT_TRUE(log.lines().empty());

  // Shutdown forgets them; the next context makes them again.
  processor_->ShutdownContext();
  ASSERT_TRUE(processor_->SetupContext());
  cache_ = processor_->pipeline_cache();
  // Checked for being non-null and not for being different from the old handle: a driver is free
  // to hand out the same handle value again once the old module is destroyed.
  EXPECT_NE(cache_->GetGeometryShader(point), VK_NULL_HANDLE);
  EXPECT_NE(cache_->GetTessellationVertexShader(false), VK_NULL_HANDLE);
}

// Compiles the GLSL of both vertex shaders and of each control shader that has a source, validates
// the result, and compares the declared output vertices with the control point count that the
// pipeline would use.
TEST_F(PipelineCacheBuiltinShaderTest, EveryTessellationVariantIsValid) {
  std::size_t control_shaders = 0;
  for (bool adaptive : {false, true}) {
    SCOPED_TRACE(adaptive);
    const std::string source = graphics::vulkan::internal::TessellationVertexShaderSource(adaptive);
    EXPECT_NE(source.find("layout(set = 1, binding = 0, std140) uniform PlSystemConstants {\n"),
              std::string::npos);
    EXPECT_EQ(ValidateSpirv(Compile(VK_SHADER_STAGE_VERTEX_BIT, source)), "");
  }
  // Runs over 16 type numbers and 4 modes, beyond the combinations that are supported, so the
  // source function is also asked about those it must turn down.
  for (std::uint32_t type = 0; type < 16; ++type) {
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE(fmt::format("type {} mode {}", type, mode));
      const std::string source = graphics::vulkan::internal::TessellationControlShaderSource(
          HostType(type), TessellationMode(mode));
      // An empty source is the sign for an unsupported variant. Since skipping is silent, the
      // number of shaders is checked at the end; otherwise a function that returned nothing at all
      // would pass.
      if (source.empty()) continue;
      ++control_shaders;
      EXPECT_NE(source.find("layout(set = 1, binding = 0, std140) uniform PlSystemConstants {\n"),
                std::string::npos);
      const std::uint32_t count =
          VulkanPipelineCache::GetTessellationPatchControlPointCount(HostType(type),
                                                                     TessellationMode(mode));
      // In adaptive mode the control shader uses up the factors and passes on a single vertex with
      // the patch index, so a triangle patch has 3 points in and 1 out. In the other modes the two
      // counts are equal.
      const std::uint32_t output_vertices = mode == 2 ? 1 : count;
      EXPECT_NE(source.find(fmt::format("layout(vertices = {}) out;\n", output_vertices)),
                std::string::npos);
      const std::string text =
          DisassembleSpirv(Compile(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, source));
      EXPECT_EQ(ValidateSpirv(Compile(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, source)), "");
      EXPECT_EQ(CountSpirvLines(text, "DescriptorSet 1"), 1u);
      EXPECT_EQ(CountSpirvLines(text, fmt::format("OutputVertices {}", output_vertices)), 1u);
      EXPECT_NE(cache_->GetTessellationControlShader(HostType(type), TessellationMode(mode)),
                VK_NULL_HANDLE);
    }
  }
  // Types 3 to 6 in modes 0 and 1, and types 4 and 6 adaptively.
  EXPECT_EQ(control_shaders, 10u);
}

// Guest memory words of the runner's vertex shader: per vertex the position,
// interpolator 0, the point size and the clip or cull distances.
struct TestVertex {
  std::array<float, 4> position;
  std::array<float, 4> interpolator;
  // The last two members have defaults, so tests that need neither a size nor distances can leave
  // them out of the initialiser.
  float point_size = 1.0f;
  std::array<float, 2> distances = {};
};
// Packs 12 words for each vertex: position in 0 to 3, interpolator in 4 to 7, point size in 8 and
// distances in 9 and 10. Word 11 stays zero and rounds the stride. The layout has to match what
// the runner's vertex shaders fetch.
std::vector<std::uint32_t> VertexWords(const std::vector<TestVertex>& vertices) {
  std::vector<std::uint32_t> words(vertices.size() * 12);
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    // The index counts words while the length counts bytes: 16 bytes are four floats. Vertex 2,
    // for example, starts at word 24 and has its distances at word 33.
    std::memcpy(&words[v * 12], vertices[v].position.data(), 16);
    std::memcpy(&words[v * 12 + 4], vertices[v].interpolator.data(), 16);
    std::memcpy(&words[v * 12 + 8], &vertices[v].point_size, 4);
    std::memcpy(&words[v * 12 + 9], vertices[v].distances.data(), 8);
  }
  return words;
}

// A pixel is 2 / 8 = 0.25 wide in NDC, so pixel 4 has its centre at -1 + 9 / 8 = 0.125. The pixel
// ranges in the point tests are worked out for this size and have to change with it.
constexpr std::uint32_t kTargetSize = 8;
// The NDC centre of pixel i of the 8 x 8 target.
float PixelCenter(std::uint32_t i) { return -1.0f + (2.0f * float(i) + 1.0f) / float(kTargetSize); }
// Looks at the first channel alone, with an exact comparison. It works as long as no draw writes
// the clear value itself into that channel.
bool IsClear(const std::array<float, 4>& pixel) {
  return pixel[0] == SpirvShaderRunner::kDrawClearValue;
}

TEST_F(PipelineCacheBuiltinShaderTest, RectangleIsCompletedFromItsThreeCorners) {
  // The square (0, 0) to (1, 1) given with its shared corner first, second
  // and third; interpolator 0 is the position, so the fourth corner's
  // computed interpolator shows everywhere in the square.
  struct Row {
    const char* name;
    std::array<std::array<float, 2>, 3> corners;
  };
  // The fourth corner is the sum of the two corners beside the shared one, less the shared one.
  // For shared corner 1 that is (1, 0) + (0, 1) - (1, 1) = (0, 0), and for shared corner 2 it is
  // (0, 0) + (1, 1) - (1, 0) = (0, 1).
  const Row rows[] = {
      {"shared corner 0", {{{0, 0}, {1, 0}, {0, 1}}}},
      {"shared corner 1", {{{1, 0}, {1, 1}, {0, 1}}}},
      {"shared corner 2", {{{0, 0}, {1, 1}, {1, 0}}}},
  };
  GeometryShaderKey key;
  key.kind = std::uint32_t(PipelineGeometryShader::kRectangleList);
  key.interpolator_count = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<TestVertex> vertices;
    for (const auto& corner : row.corners) {
      // The last interpolator component is 1 at each corner, so interpolator 1, which is twice as
      // large, must be 2 there and anywhere between them.
      vertices.push_back({{corner[0], corner[1], 0.5f, 1.0f}, {corner[0], corner[1], 0, 1}});
    }
    SpirvShaderInputs inputs;
    inputs.shared_memory = VertexWords(vertices);
    SpirvShaderRunner::Stages stages;
    stages.vertex = Words(primitive_expansion_vs);
    stages.geometry = GeometryShader(key);
    stages.fragment = Words(primitive_expansion_fs);
    stages.vertex_count = 3;
    std::vector<std::array<float, 4>> pixels;
    std::string error;
    ASSERT_TRUE(runner_->DrawStages(stages, inputs, pixels, error)) << error;
    for (std::uint32_t y = 0; y < kTargetSize; ++y) {
      for (std::uint32_t x = 0; x < kTargetSize; ++x) {
        SCOPED_TRACE(fmt::format("pixel {}, {}", x, y));
        const std::array<float, 4>& pixel = pixels[y * kTargetSize + x];
        // NDC 0 lies between pixels 3 and 4, so the square covers pixels 4 to 7 in both
        // directions. Everything else must keep the clear value, which also catches a fourth
        // corner on the wrong side.
        if (x < kTargetSize / 2 || y < kTargetSize / 2) {
          EXPECT_TRUE(IsClear(pixel));
          continue;
        }
        // The first two channels hold interpolator 0. As it equals the position at the corners, it
        // must equal the pixel centre inside, in both halves of the rectangle.
        EXPECT_NEAR(pixel[0], PixelCenter(x), 1e-4f);
        EXPECT_NEAR(pixel[1], PixelCenter(y), 1e-4f);
        // Interpolator 1 (twice interpolator 0) is completed too.
        EXPECT_NEAR(pixel[3], 2.0f, 1e-4f);
      }
    }
  }
}

// Barycentric coordinates of p in the triangle a, b, c.
std::array<float, 3> Barycentric(const std::array<float, 2>& p, const std::array<float, 2>& a,
                                 const std::array<float, 2>& b, const std::array<float, 2>& c) {
  // Twice the signed area of the triangle. The winding cancels out, as the sign is in the
  // numerators too, but a triangle without area would divide by zero. For a = (0, 0), b = (1, 0),
  // c = (0, 1) and p = (0.25, 0.25) the weights are 0.5, 0.25 and 0.25.
  const float area = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
  const float wb = ((p[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (p[1] - a[1])) / area;
  const float wc = ((b[0] - a[0]) * (p[1] - a[1]) - (p[0] - a[0]) * (b[1] - a[1])) / area;
  return {1.0f - wb - wc, wb, wc};
}

// Tells the split along corners 1 and 3 from the one along 0 and 2. Halfway between corners 1 and
// 3 the interpolator is (2, 5), and halfway between 0 and 2 it would be (1, 2), so a wrong
// diagonal gives wrong colours even though the outline is the same.
TEST_F(PipelineCacheBuiltinShaderTest, QuadIsDrawnAsAStripOf0132) {
  // A convex quad with its corners in order round it, no two sides
  // parallel; corner i's interpolator is (i, i * i): the interpolation
  // inside shows which corners make each triangle.
  const std::array<std::array<float, 2>, 4> corners = {
      {{-0.75f, -0.75f}, {0.75f, -0.5f}, {0.5f, 0.75f}, {-0.5f, 0.5f}}};
  std::vector<TestVertex> vertices;
  for (std::uint32_t i = 0; i < 4; ++i) {
    vertices.push_back({{corners[i][0], corners[i][1], 0.0f, 1.0f},
                        {float(i), float(i * i), 0.0f, 0.5f}});
  }
  GeometryShaderKey key;
  key.kind = std::uint32_t(PipelineGeometryShader::kQuadList);
  key.interpolator_count = 2;
  SpirvShaderInputs inputs;
  inputs.shared_memory = VertexWords(vertices);
  SpirvShaderRunner::Stages stages;
  stages.vertex = Words(primitive_expansion_vs);
  stages.geometry = GeometryShader(key);
  stages.fragment = Words(primitive_expansion_fs);
  // One line with adjacency is four vertices, in the order of the index, so this is exactly one
  // quad.
  stages.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
  stages.vertex_count = 4;
  std::vector<std::array<float, 4>> pixels;
  std::string error;
  ASSERT_TRUE(runner_->DrawStages(stages, inputs, pixels, error)) << error;

  // The strip's triangles: 0, 1, 3 and 1, 3, 2.
  const std::array<std::array<std::uint32_t, 3>, 2> triangles = {{{0, 1, 3}, {1, 3, 2}}};
  std::uint32_t inside_count = 0;
  for (std::uint32_t y = 0; y < kTargetSize; ++y) {
    for (std::uint32_t x = 0; x < kTargetSize; ++x) {
      SCOPED_TRACE(fmt::format("pixel {}, {}", x, y));
      const std::array<float, 2> p = {PixelCenter(x), PixelCenter(y)};
      const std::array<float, 4>& pixel = pixels[y * kTargetSize + x];
      // Two flags and not one, because a pixel centre within 1e-4 of an edge is neither. Which
      // triangle gets such a pixel, or whether it is covered at all, depends on rounding in the
      // rasterizer, so it isn't checked.
      bool inside = false, outside = true;
      std::array<float, 2> expected = {};
      for (const auto& t : triangles) {
        const std::array<float, 3> w = Barycentric(p, corners[t[0]], corners[t[1]], corners[t[2]]);
        const float least = std::min({w[0], w[1], w[2]});
        // One triangle that holds the point, or nearly does, is enough to rule out that the pixel
        // must be clear.
        if (least >= -1e-4f) outside = false;
        if (least > 1e-4f) {
          inside = true;
          // Computed from the triangle that holds the pixel centre. The two triangles share just
          // an edge, so no point is well inside both.
          expected = {0.0f, 0.0f};
          for (std::uint32_t k = 0; k < 3; ++k) {
            expected[0] += w[k] * float(t[k]);
            expected[1] += w[k] * float(t[k] * t[k]);
          }
        }
      }
      if (inside) {
        ++inside_count;
        EXPECT_NEAR(pixel[0], expected[0], 1e-3f);
        EXPECT_NEAR(pixel[1], expected[1], 1e-3f);
        EXPECT_NEAR(pixel[3], 1.0f, 1e-4f);
      } else if (outside) {
        EXPECT_TRUE(IsClear(pixel));
      }
    }
  }
  // Keeps the test from passing with hardly any pixel compared. The quad has an area of 1.5625 out
  // of 4, which is about 25 of the 64 pixels.
  EXPECT_GT(inside_count, 16u);
}

TEST_F(PipelineCacheBuiltinShaderTest, QuadIsCulledByItsCullPlanesAndVertexKill) {
  // The vertex shader's cull distances: one user plane, then the vertex
  // kill (-1 where the vertex is killed).
  struct Row {
    const char* name;
    std::array<std::array<float, 2>, 4> distances;
    bool drawn;
  };
  // A quad goes away when one of its distances is negative at all four vertices. The last row
  // shows that the whole quad is judged: corner 2 alone is inside the plane and belongs to just
  // the second triangle, 1, 3, 2. Judged one by one, triangle 0, 1, 3 would vanish, but all pixels
  // are expected.
  const Row rows[] = {
      {"inside, alive", {{{1, 0}, {1, 0}, {2, 0}, {1, 0}}}, true},
      {"outside the plane at every vertex", {{{-1, 0}, {-1, 0}, {-2, 0}, {-1, 0}}}, false},
      {"every vertex killed", {{{1, -1}, {1, -1}, {1, -1}, {1, -1}}}, false},
      {"one vertex alive", {{{1, -1}, {1, 0}, {1, -1}, {1, -1}}}, true},
      {"one vertex inside the plane", {{{-1, 0}, {-1, 0}, {1, 0}, {-1, 0}}}, true},
  };
  // The quad fills the target, so each pixel must give the same answer: all drawn or all clear.
  const std::array<std::array<float, 2>, 4> corners = {{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
  GeometryShaderKey key;
  key.kind = std::uint32_t(PipelineGeometryShader::kQuadList);
  key.interpolator_count = 2;
  // One plane and the vertex kill make two cull distances, the number that the vertex shader
  // chosen below has to write.
  key.user_clip_plane_count = 1;
  key.user_clip_plane_cull = 1;
  key.has_vertex_kill_and = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<TestVertex> vertices;
    for (std::uint32_t i = 0; i < 4; ++i) {
      vertices.push_back(
          {{corners[i][0], corners[i][1], 0, 1}, {0.5f, 0.5f, 0, 0}, 1.0f, row.distances[i]});
    }
    SpirvShaderInputs inputs;
    inputs.shared_memory = VertexWords(vertices);
    SpirvShaderRunner::Stages stages;
    stages.vertex = Words(primitive_expansion_cull_2_vs);
    stages.geometry = GeometryShader(key);
    stages.fragment = Words(primitive_expansion_fs);
    stages.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
    stages.vertex_count = 4;
    std::vector<std::array<float, 4>> pixels;
    std::string error;
    ASSERT_TRUE(runner_->DrawStages(stages, inputs, pixels, error)) << error;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(!IsClear(pixels[i]), row.drawn);
    }
  }
}

TEST_F(PipelineCacheBuiltinShaderTest, PointsAreSquaresOfTheirDiameter) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::array<float, 4> position;
    float point_size;
    // Pixels covered: [first, first + size) in both directions.
    std::uint32_t first;
    std::uint32_t size;
  };
  // The radius in NDC is the diameter times 1 / 8. Diameter 4 gives 0.5, so the square spans -0.5
  // to 0.5 and covers pixels 2 to 5; diameter 2 gives 0.25 and pixels 3 and 4. With w = 2 the
  // radius in clip space doubles and the division by w brings it back. A zero size or a NaN draws
  // nothing.
  const Row rows[] = {
      {"size -1 takes the constant diameter", {0, 0, 0, 1}, -1.0f, 2, 4},
      {"own size 2", {0, 0, 0, 1}, 2.0f, 3, 2},
      {"w scales the radius with the position", {0, 0, 0, 2}, 2.0f, 3, 2},
      {"size 0", {0, 0, 0, 1}, 0.0f, 0, 0},
      {"NaN in the position", {nan, 0, 0, 1}, 2.0f, 0, 0},
      {"NaN in w", {0, 0, 0, nan}, -1.0f, 0, 0},
  };
  GeometryShaderKey key;
  key.kind = std::uint32_t(PipelineGeometryShader::kPointList);
  key.interpolator_count = 2;
  // Makes the geometry shader take the size from the vertex. A negative size still falls back to
  // the constant diameter, as the first row shows.
  key.has_point_size = 1;
  key.has_point_coordinates = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpirvShaderInputs inputs;
    inputs.shared_memory = VertexWords({{row.position, {0.25f, 0.75f, 0, 0}, row.point_size}});
    SystemConstants constants = {};
    constants.point_constant_diameter[0] = 4.0f;
    constants.point_constant_diameter[1] = 4.0f;
    // Pixels to NDC radius: 2 / 8 per pixel, halved.
    constants.point_screen_diameter_to_ndc_radius[0] = 1.0f / kTargetSize;
    constants.point_screen_diameter_to_ndc_radius[1] = 1.0f / kTargetSize;
    // A scale of one keeps guest and host clip space the same, so the pixel ranges in the rows
    // follow straight from the positions.
    constants.ndc_scale[0] = constants.ndc_scale[1] = constants.ndc_scale[2] = 1.0f;
    inputs.system_constants.resize(sizeof(constants));
    std::memcpy(inputs.system_constants.data(), &constants, sizeof(constants));
    SpirvShaderRunner::Stages stages;
    stages.vertex = Words(primitive_expansion_vs);
    stages.geometry = GeometryShader(key);
    stages.fragment = Words(primitive_expansion_coordinates_fs);
    stages.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    stages.vertex_count = 1;
    std::vector<std::array<float, 4>> pixels;
    std::string error;
    ASSERT_TRUE(runner_->DrawStages(stages, inputs, pixels, error)) << error;
    for (std::uint32_t y = 0; y < kTargetSize; ++y) {
      for (std::uint32_t x = 0; x < kTargetSize; ++x) {
        SCOPED_TRACE(fmt::format("pixel {}, {}", x, y));
        const std::array<float, 4>& pixel = pixels[y * kTargetSize + x];
        // With size 0 the range is empty, so the rows that draw nothing need no case of their own:
        // each pixel is then expected to be clear.
        const bool covered = x >= row.first && x < row.first + row.size && y >= row.first &&
                             y < row.first + row.size;
        if (!covered) {
          EXPECT_TRUE(IsClear(pixel));
          continue;
        }
        EXPECT_NEAR(pixel[0], 0.25f, 1e-6f);
        EXPECT_NEAR(pixel[1], 0.75f, 1e-6f);
        // The corner coordinates grow with x and with y.
        EXPECT_NEAR(pixel[2], (float(x - row.first) + 0.5f) / float(row.size), 1e-4f);
        // For the square of 4 pixels that starts at 2, pixel 2 gives 0.5 / 4 = 0.125 and pixel 5
        // gives 3.5 / 4 = 0.875.
        EXPECT_NEAR(pixel[3], (float(y - row.first) + 0.5f) / float(row.size), 1e-4f);
      }
    }
  }
}

TEST_F(PipelineCacheBuiltinShaderTest, PointCornersAreClippedByTheUserPlanes) {
  // One plane x >= 0 in guest clip space, tested per corner: the left half
  // of the square is clipped; with the plane as a cull plane tested per
  // corner, a point wholly left of it disappears and one across it stays.
  SystemConstants constants = {};
  // The keys below leave has_point_size at 0, so this diameter applies to each point and the
  // square covers pixels 2 to 5 when it is centred.
  constants.point_constant_diameter[0] = constants.point_constant_diameter[1] = 4.0f;
  constants.point_screen_diameter_to_ndc_radius[0] = 1.0f / kTargetSize;
  constants.point_screen_diameter_to_ndc_radius[1] = 1.0f / kTargetSize;
  constants.ndc_scale[0] = constants.ndc_scale[1] = constants.ndc_scale[2] = 1.0f;
  // The plane's other coefficients stay zero, so a corner's distance is simply its x.
  constants.user_clip_planes[0][0] = 1.0f;
  struct Row {
    const char* name;
    bool cull;
    float x;
    std::uint32_t first_x;
    std::uint32_t last_x;  // past the end
  };
  // At x = 0 the corners lie at -0.5 and 0.5. Clipping removes the negative half and leaves pixels
  // 4 and 5; culling keeps the whole square, as two distances are positive. At x = -0.75 the
  // corners lie at -1.25 and -0.25, all negative, so the point is culled even though part of it is
  // on the target.
  const Row rows[] = {
      {"clip: the half right of the plane", false, 0.0f, 4, 6},
      {"cull: a point across the plane stays whole", true, 0.0f, 2, 6},
      {"cull: a point left of the plane goes", true, -0.75f, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GeometryShaderKey key;
    key.kind = std::uint32_t(PipelineGeometryShader::kPointList);
    key.interpolator_count = 2;
    key.user_clip_plane_count = 1;
    key.user_clip_plane_cull = row.cull;
    key.point_clip_mode = 3;
    SpirvShaderInputs inputs;
    inputs.shared_memory = VertexWords({{{row.x, 0, 0, 1}, {0.25f, 0.75f, 0, 0}}});
    inputs.system_constants.resize(sizeof(constants));
    std::memcpy(inputs.system_constants.data(), &constants, sizeof(constants));
    SpirvShaderRunner::Stages stages;
    // The vertex shader has to write the same kind of distance, clip or cull, that the key makes
    // the geometry shader work with.
    stages.vertex = row.cull ? Words(primitive_expansion_cull_vs) : Words(primitive_expansion_clip_vs);
    stages.geometry = GeometryShader(key);
    stages.fragment = Words(primitive_expansion_fs);
    stages.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    stages.vertex_count = 1;
    std::vector<std::array<float, 4>> pixels;
    std::string error;
    ASSERT_TRUE(runner_->DrawStages(stages, inputs, pixels, error)) << error;
    for (std::uint32_t y = 0; y < kTargetSize; ++y) {
      for (std::uint32_t x = 0; x < kTargetSize; ++x) {
        SCOPED_TRACE(fmt::format("pixel {}, {}", x, y));
        // The plane touches x alone, so the rows covered are 2 to 5 whenever anything is drawn.
        const bool covered = x >= row.first_x && x < row.last_x && y >= 2 && y < 6;
        EXPECT_EQ(!IsClear(pixels[y * kTargetSize + x]), covered);
      }
    }
  }
}

// Draws patches of the cache's tessellation vertex and control shaders in
// front of a test evaluation shader that puts patch p on pixel p of an
// 8 x 1 target; returns the pixels.
class PipelineCacheTessellationDrawTest : public PipelineCacheBuiltinShaderTest {
 protected:
  // Compiles the sources that the cache uses and draws them with the given evaluation shader. The
  // number of patches is the number of indices over the control points per patch, so eight indices
  // make two quad patches. The target has room for eight patches.
  std::vector<std::array<float, 4>> Draw(HostType type, TessellationMode mode,
                                         const std::vector<std::uint32_t>& tes,
                                         const SystemConstants& constants,
                                         const std::vector<std::uint32_t>& indices) {
    SpirvShaderRunner::Stages stages;
    // The adaptive vertex shader treats the index buffer as edge factors; the other one treats it
    // as vertex or patch indices. Hence the meaning of the indices argument depends on the mode.
    stages.vertex = Compile(VK_SHADER_STAGE_VERTEX_BIT,
                            graphics::vulkan::internal::TessellationVertexShaderSource(
                                mode == TessellationMode::kAdaptive));
    stages.tessellation_control =
        Compile(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                graphics::vulkan::internal::TessellationControlShaderSource(type, mode));
    stages.tessellation_evaluation = tes;
    stages.fragment = Words(flat_color_fs);
    stages.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    // Zero for an unsupported type and mode, which no draw can use. Callers have to pass a
    // combination that has a control shader.
    stages.patch_control_points = VulkanPipelineCache::GetTessellationPatchControlPointCount(type, mode);
    stages.indices = indices;
    stages.width = 8;
    stages.height = 1;
    SpirvShaderInputs inputs;
    inputs.system_constants.resize(sizeof(constants));
    std::memcpy(inputs.system_constants.data(), &constants, sizeof(constants));
    std::vector<std::array<float, 4>> pixels;
    std::string error;
    // Not fatal, because the function returns a value. Callers therefore assert the size of the
    // result before they index into it.
    EXPECT_TRUE(runner_->DrawStages(stages, inputs, pixels, error)) << error;
    return pixels;
  }
  // Gathers the members that the tessellation stages depend on and leaves the rest zero. The base
  // is signed, so it can also lower the index.
  static SystemConstants Constants(std::uint32_t endian, std::int32_t base, std::uint32_t min,
                                   std::uint32_t max, float factor_min, float factor_max) {
    SystemConstants constants = {};
    constants.vertex_index_endian = endian;
    constants.vertex_base_index = base;
    constants.vertex_index_min = min;
    constants.vertex_index_max = max;
    constants.tessellation_factor_range_min = factor_min;
    constants.tessellation_factor_range_max = factor_max;
    return constants;
  }
};

// The order of the steps is byte swap, base, cut to 24 bits, clamp. Each row singles out one step
// by making the others neutral, except that the cut to 24 bits applies to all of them.
TEST_F(PipelineCacheTessellationDrawTest, IndexedVertexShaderSwapsRebasesAndClamps) {
  struct Row {
    const char* name;
    std::uint32_t endian;
    std::int32_t base;
    std::uint32_t min;
    std::uint32_t max;
    std::array<std::uint32_t, 3> indices;
    std::array<float, 3> expected;
  };
  // Worked values: swapping 0x00112233 within its halves gives 0x11003322, and the low 24 bits are
  // 0x003322. A base of 2 takes 0xFFFFFF to 0x1000001, which is cut to 1. A base of -4 takes 2 to
  // -2, which is cut to 0xFFFFFE.
  const Row rows[] = {
      {"no swap", 0, 0, 0, 0xFFFFFF, {0x00112233, 5, 0x00ABCDEF}, {0x112233, 5, 0xABCDEF}},
      {"8 in 16", 1, 0, 0, 0xFFFFFF, {0x00112233, 0x0100, 0x44556677}, {0x003322, 1, 0x447766}},
      {"8 in 32", 2, 0, 0, 0xFFFFFF, {0x00112233, 0x01000000, 0x44556677}, {0x221100, 1, 0x665544}},
      {"16 in 32", 3, 0, 0, 0xFFFFFF, {0x00112233, 0x00010000, 0x44556677}, {0x330011, 1, 0x774455}},
      {"low 24 bits of the rebased index", 0, 2, 0, 0xFFFFFF, {0x00FFFFFF, 0x00FFFFFE, 3},
       {1, 0, 5}},
      {"negative base", 0, -4, 0, 0xFFFFFF, {4, 10, 2}, {0, 6, 0xFFFFFE}},
      {"clamped to the range", 0, 0, 0x100, 0x1000, {5, 0x800, 0x2000}, {0x100, 0x800, 0x1000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::array<float, 4>> pixels =
        Draw(HostType::kTriangleDomainCPIndexed, TessellationMode::kDiscrete,
             Words(tessellation_patch_triangle_indices_tes),
             Constants(row.endian, row.base, row.min, row.max, 1.0f, 1.0f),
             {row.indices.begin(), row.indices.end()});
    ASSERT_EQ(pixels.size(), 8u);
    // Exact comparison is fair, as a float holds any 24-bit integer without rounding.
    EXPECT_EQ(pixels[0][0], row.expected[0]);
    EXPECT_EQ(pixels[0][1], row.expected[1]);
    EXPECT_EQ(pixels[0][2], row.expected[2]);
    EXPECT_EQ(pixels[0][3], 0.0f);
    // Three indices with three control points make one patch, so the other seven pixels must stay
    // clear.
    for (std::uint32_t x = 1; x < 8; ++x) EXPECT_TRUE(IsClear(pixels[x])) << x;
  }

  // Quads: four indices per patch; patch-indexed types: one per patch.
  std::vector<std::array<float, 4>> pixels =
      Draw(HostType::kQuadDomainCPIndexed, TessellationMode::kContinuous,
           Words(tessellation_patch_quad_indices_tes), Constants(0, 1, 0, 0xFFFFFF, 1.0f, 1.0f),
           {10, 20, 30, 40, 50, 60, 70, 80});
  ASSERT_EQ(pixels.size(), 8u);
  // The base of 1 is added to each of the four indices, and the second patch starts at the fifth
  // index.
  EXPECT_EQ(pixels[0], (std::array<float, 4>{11, 21, 31, 41}));
  EXPECT_EQ(pixels[1], (std::array<float, 4>{51, 61, 71, 81}));
  EXPECT_TRUE(IsClear(pixels[2]));
  pixels = Draw(HostType::kTriangleDomainPatchIndexed, TessellationMode::kDiscrete,
                Words(tessellation_patch_triangle_indices_tes),
                Constants(0, 0, 0, 0xFFFFFF, 1.0f, 1.0f), {7, 9, 11});
  ASSERT_EQ(pixels.size(), 8u);
  // One control point per patch, so three indices are three patches, each on its own pixel and
  // with its own index in the first channel.
  for (std::uint32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(pixels[p], (std::array<float, 4>{float(7 + 2 * p), 0, 0, 0})) << p;
  }
  EXPECT_TRUE(IsClear(pixels[3]));
}

TEST_F(PipelineCacheTessellationDrawTest, AdaptiveFactorsAreOneMoreAndSetTheLevels) {
  // Factors travel in the index buffer, so a float is passed as its bit pattern and not converted
  // to an integer.
  const auto bits = [](float value) { return std::bit_cast<std::uint32_t>(value); };
  struct Row {
    const char* name;
    HostType type;
    std::uint32_t endian;
    std::vector<std::uint32_t> factors;
    float factor_min;
    float factor_max;
    // Outer levels 0-2 and inner level 0.
    std::array<float, 4> levels;
  };
  // One is added first and the clamp follows: 100 becomes 101 and then 16, where the other order
  // would give 17. Factors 1, 2, 3 of a triangle become 2, 3, 4 and are rotated, so outer levels 0
  // to 2 are 3, 4, 2. For the quad, factor 3 goes to level 0 and factors 0 and 1 to levels 1 and
  // 2. The inner level is the smallest of them here.
  const Row rows[] = {
      {"triangle", HostType::kTriangleDomainPatchIndexed, 0,
       {bits(1.0f), bits(2.0f), bits(3.0f)}, 1.0f, 64.0f, {3, 4, 2, 2}},
      {"triangle, factors in 8-in-32 order", HostType::kTriangleDomainPatchIndexed, 2,
       {__builtin_bswap32(bits(1.0f)), __builtin_bswap32(bits(5.0f)),
        __builtin_bswap32(bits(2.0f))},
       1.0f, 64.0f, {6, 3, 2, 2}},
      {"triangle, clamped to the factor range", HostType::kTriangleDomainPatchIndexed, 0,
       {bits(100.0f), bits(-5.0f), bits(0.5f)}, 2.0f, 16.0f, {2, 2, 16, 2}},
      {"quad", HostType::kQuadDomainPatchIndexed, 0,
       {bits(1.0f), bits(2.0f), bits(3.0f), bits(4.0f)}, 1.0f, 64.0f, {5, 2, 3, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The evaluation shader has to be made for the same domain as the control shader, so it
    // follows the type.
    const bool quad = row.type == HostType::kQuadDomainPatchIndexed;
    const std::vector<std::array<float, 4>> pixels =
        Draw(row.type, TessellationMode::kAdaptive,
             quad ? Words(tessellation_patch_quad_levels_tes)
                  : Words(tessellation_patch_triangle_levels_tes),
             Constants(row.endian, 0, 0, 0xFFFFFF, row.factor_min, row.factor_max), row.factors);
    ASSERT_EQ(pixels.size(), 8u);
    EXPECT_EQ(pixels[0], row.levels);
    EXPECT_TRUE(IsClear(pixels[1]));
  }
  // The patch index is the primitive's, rebased.
  std::vector<std::uint32_t> factors(6, bits(1.0f));
  // The index buffer is taken up by factors in this mode, so the patch index can't come from it.
  // Six factors make two triangle patches, and the base of 7 gives 7 and 8.
  const std::vector<std::array<float, 4>> pixels =
      Draw(HostType::kTriangleDomainPatchIndexed, TessellationMode::kAdaptive,
           Words(tessellation_patch_triangle_indices_tes), Constants(0, 7, 0, 0xFFFFFF, 1, 64),
           factors);
  ASSERT_EQ(pixels.size(), 8u);
  EXPECT_EQ(pixels[0], (std::array<float, 4>{7, 0, 0, 0}));
  EXPECT_EQ(pixels[1], (std::array<float, 4>{8, 0, 0, 0}));
}

// Keeps what a run exports to colour 0.
class ColorSink : public graphics::ShaderInterpreter::ExportSink {
 public:
  void Export(graphics::ucode::ExportRegister export_register, const float* value,
              std::uint32_t value_mask) override {
    // Exports to other registers are dropped and don't count.
    if (export_register != graphics::ucode::ExportRegister::kPSColor0) return;
    for (std::uint32_t i = 0; i < 4; ++i) {
      // Channels outside the mask keep what they had, zero at first, so a colour written in parts
      // adds up. A mask of binary 0101 would set x and z.
      if (value_mask & (1u << i)) color[i] = value[i];
    }
    ++exports;
  }
  std::array<float, 4> color = {};
  // Lets the test tell one export from none or several, which the colour alone would not show.
  int exports = 0;
};

// Fills in the vector half of an instruction and leaves the scalar half at its defaults, so a
// caller can still add a scalar operation to the result. There are three sources in any case;
// operations that read fewer get a filler.
ucode::Alu VectorOp(std::uint32_t opcode, std::uint32_t dest, std::uint32_t mask,
                    std::array<ucode::AluOperand, 3> src, bool is_export = false) {
  ucode::Alu alu;
  alu.vector_opcode = opcode;
  alu.vector_dest = dest;
  alu.vector_mask = mask;
  alu.is_export = is_export;
  alu.src = src;
  return alu;
}

// Runs a guest vertex and pixel shader pair through the cache's translation and a real draw, then
// runs the same pixel microcode in the interpreter and compares the colours. The interpreter gets
// as input the interpolator value that the vertex shader exports.
TEST_F(PipelineCacheBuiltinShaderTest, GuestShaderPairDrawsTheInterpretersColor) {
  using ucode::AluOperand;
  // Vertex shader: from the index i in r0.x, the corners (-1, -1), (3, -1)
  // and (-1, 3) of a triangle over the whole target (x = frac(i / 2) * 8 - 1,
  // y = floor(i / 2) * 4 - 1), and interpolator 0 = c3.
  ucode::Program vertex_program;
  // The count covers the five instructions added below and has to change with them.
  vertex_program.Add(ucode::Exec({.first_instruction = 0, .count = 5, .sequence = 0}, true));
  // r1 = i * 0.5 in x and y. The next two instructions split it: r2.x takes the fraction and r2.y,
  // under its own mask, the whole part. For i = 1 that is 0.5 and 0, and for i = 2 it is 0 and 1.
  vertex_program.AddInstruction(
      VectorOp(1, 1, 0b1111, {AluOperand::Register(0, "xxxx"), AluOperand::Constant(0),
                              AluOperand::Register(0)})
          .Encode());
  vertex_program.AddInstruction(
      VectorOp(8, 2, 0b1101, {AluOperand::Register(1), AluOperand::Register(1),
                              AluOperand::Register(1)})
          .Encode());
  vertex_program.AddInstruction(
      VectorOp(10, 2, 0b0010, {AluOperand::Register(1), AluOperand::Register(1),
                               AluOperand::Register(1)})
          .Encode());
  // r2 * c1 + c2 gives the position. For i = 1, x = 0.5 * 8 - 1 = 3 and y = 0 * 4 - 1 = -1. The w
  // channel is 0 * 0 + 1 = 1.
  vertex_program.AddInstruction(
      VectorOp(11, 62, 0b1111,
               {AluOperand::Register(2), AluOperand::Constant(1), AluOperand::Constant(2)}, true)
          .Encode());
  // Both operands that the operation reads are c3, so the result is a plain copy of it. All three
  // vertices export the same value, hence the interpolator is constant over the target.
  vertex_program.AddInstruction(
      VectorOp(2, 0, 0b1111,
               {AluOperand::Constant(3), AluOperand::Constant(3), AluOperand::Constant(3)}, true)
          .Encode());
  // Pixel shader: r1 = r0 * r0, r2.x = 1 / r0.x, r1 = r1 * r0 + r0, colour
  // 0 = r1 + r2.x.
  ucode::Program pixel_program;
  pixel_program.Add(ucode::Exec({.first_instruction = 0, .count = 3, .sequence = 0}, true));
  ucode::Alu square = VectorOp(
      1, 1, 0b1111, {AluOperand::Register(0), AluOperand::Register(0), AluOperand::Register(0, "x")});
  // The reciprocal goes in the scalar half of the same instruction and reads its input from the
  // third source, r0.x. The multiply reads just the first two sources, so the halves don't get in
  // each other's way.
  square.scalar_opcode = 19;  // rcp
  square.scalar_dest = 2;
  square.scalar_mask = 0b0001;
  pixel_program.AddInstruction(square.Encode());
  // In x, with r0 = 0.5: r1 was 0.25, and 0.25 * 0.5 + 0.5 = 0.625. The export below adds r2.x = 1
  // / 0.5 = 2 to each channel.
  pixel_program.AddInstruction(
      VectorOp(11, 1, 0b1111, {AluOperand::Register(1), AluOperand::Register(0),
                               AluOperand::Register(0)})
          .Encode());
  pixel_program.AddInstruction(
      VectorOp(0, 0, 0b1111, {AluOperand::Register(1), AluOperand::Register(2, "xxxx"),
                              AluOperand::Register(0)},
               true)
          .Encode());

  const std::vector<std::uint32_t> vertex_words = vertex_program.BuildBigEndian();
  const std::vector<std::uint32_t> pixel_words = pixel_program.BuildBigEndian();
  graphics::vulkan::VulkanShader* vertex_shader = cache_->LoadShader(
      graphics::xenos::ShaderType::kVertex, vertex_words.data(), std::uint32_t(vertex_words.size()));
  graphics::vulkan::VulkanShader* pixel_shader = cache_->LoadShader(
      graphics::xenos::ShaderType::kPixel, pixel_words.data(), std::uint32_t(pixel_words.size()));
  ASSERT_NE(vertex_shader, nullptr);
  ASSERT_NE(pixel_shader, nullptr);
  string::StringBuffer buffer;
  // Both shaders are analysed before their modifications are asked for, and these in turn pick the
  // translations.
  vertex_shader->AnalyzeUcode(buffer);
  pixel_shader->AnalyzeUcode(buffer);
  const Modification vertex_modification = cache_->GetCurrentVertexShaderModification(
      *vertex_shader, HostType::kVertex, 0b1, false);
  const Modification pixel_modification =
      cache_->GetCurrentPixelShaderModification(*pixel_shader, 0b1, 16, 0);
  auto* vertex_translation = static_cast<graphics::vulkan::VulkanShader::VulkanTranslation*>(
      vertex_shader->GetOrCreateTranslation(vertex_modification.value));
  auto* pixel_translation = static_cast<graphics::vulkan::VulkanShader::VulkanTranslation*>(
      pixel_shader->GetOrCreateTranslation(pixel_modification.value));
  // The module handles and the binaries that the runner draws with are read after this call, once
  // the translations exist.
  ASSERT_TRUE(cache_->EnsureShadersTranslated(vertex_translation, pixel_translation));
  EXPECT_NE(vertex_translation->shader_module(), VK_NULL_HANDLE);
  EXPECT_NE(pixel_translation->shader_module(), VK_NULL_HANDLE);

  // The constants, packed in the order the vertex shader uses them.
  const std::array<std::array<float, 4>, 4> constants = {
      {{0.5f, 0.5f, 0, 0}, {8, 4, 0, 0}, {-1, -1, 0, 1}, {0.5f, 1.25f, -0.75f, 2.0f}}};
  // The vertex shader uses c0 to c3 without a gap, so here the packed position of a constant
  // equals its number. The pixel shader reads none.
  SpirvShaderInputs inputs;
  for (const auto& constant : constants) {
    inputs.float_constants.insert(inputs.float_constants.end(), constant.begin(), constant.end());
  }
  SystemConstants system = {};
  system.flags = SpirvShaderTranslator::sys_flag_w_not_reciprocal |
                 (7u << SpirvShaderTranslator::sys_flag_alpha_test_function_shift);
  // Left at zero, the upper limit of an index clamp would turn all three indices into 0 and the
  // triangle into a point.
  system.vertex_index_max = 0xFFFFFF;
  system.ndc_scale[0] = system.ndc_scale[1] = system.ndc_scale[2] = 1.0f;
  // A factor of one leaves the colour as the shader exported it, which the comparison with the
  // interpreter depends on.
  for (float& bias : system.color_exp_bias) bias = 1.0f;
  inputs.system_constants.resize(sizeof(system));
  std::memcpy(inputs.system_constants.data(), &system, sizeof(system));
  SpirvShaderRunner::Stages stages;
  stages.vertex = SpirvWords(vertex_translation->translated_binary());
  stages.fragment = SpirvWords(pixel_translation->translated_binary());
  stages.vertex_count = 3;
  std::vector<std::array<float, 4>> pixels;
  std::string error;
  ASSERT_TRUE(runner_->DrawStages(stages, inputs, pixels, error)) << error;

  // The interpreter's colour for the interpolator the vertex shader passes.
  graphics::ShaderInterpreter interpreter(processor_->registers(), memory_.memory(), nullptr);
  interpreter.SetShader(*pixel_shader);
  ColorSink sink;
  interpreter.SetExportSink(&sink);
  // Stands in for the rasterizer: r0 receives c3, the value that interpolator 0 has at every
  // pixel. It has to be set before Execute.
  std::memcpy(interpreter.temp_register(0), constants[3].data(), 16);
  ASSERT_TRUE(interpreter.Execute());
  ASSERT_EQ(sink.exports, 1);
  // 0.5^3 + 0.5 + 2 = 2.625 in x: the shader did run as written.
  EXPECT_EQ(sink.color[0], 2.625f);
  ASSERT_EQ(pixels.size(), std::size_t(kTargetSize) * kTargetSize);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    SCOPED_TRACE(fmt::format("pixel {}", i));
    for (std::uint32_t c = 0; c < 4; ++c) {
      // The tolerance grows with the value, since the reciprocal and the interpolation may be
      // rounded differently on the device. In x it is about 2.6e-5.
      EXPECT_NEAR(pixels[i][c], sink.color[c], std::abs(sink.color[c]) * 1e-5f);
    }
  }
}

}  // namespace
}  // namespace qel::test

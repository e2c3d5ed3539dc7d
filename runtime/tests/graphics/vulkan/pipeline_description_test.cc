// Pipeline descriptions from guest registers set by name, and which of them
// the host device can build.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/shader.h"
#include "qel/graphics/register_file.h"

namespace qel::test {
namespace {

using graphics::PrimitiveProcessor;
using graphics::RegisterFile;
using graphics::Shader;
using graphics::vulkan::PipelineDescription;
using graphics::vulkan::PipelineDeviceFeatures;
using graphics::vulkan::PipelineRenderTarget;
using graphics::vulkan::VulkanShader;
using graphics::xenos::PrimitiveType;
using Modification = graphics::SpirvShaderTranslator::Modification;
namespace internal = graphics::vulkan::internal;

// Bits of the render pass key. The fixture's default key is both together, 12; dropping one takes
// that attachment away from the description under test.
constexpr std::uint32_t kDepthAttachment = 1u << 2;
constexpr std::uint32_t kColor0 = 1u << 3;

// A device that lacks nothing, so that a refusal or a fallback in a test comes from the one
// feature that the test switches off. Both vertex stages are listed because some descriptions run
// the guest vertex shader as a tessellation evaluation shader.
PipelineDeviceFeatures AllFeatures() {
  PipelineDeviceFeatures features;
  features.geometry_shader = true;
  features.depth_clamp = true;
  features.fill_mode_non_solid = true;
  features.point_polygons = true;
  features.constant_alpha_color_blend_factors = true;
  features.guest_shader_vertex_stages =
      VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
  return features;
}

// Public: the table rows of one test change the state through lambdas.
class PipelineDescriptionTest : public ::testing::Test {
 public:
  PipelineDescriptionTest()
      : words_{0, 0, 0},
        vertex_(nullptr, graphics::xenos::ShaderType::kVertex, 0x1111, words_.data(), 3,
                std::endian::native),
        pixel_(nullptr, graphics::xenos::ShaderType::kPixel, 0x2222, words_.data(), 3,
               std::endian::native) {
    // Colour and depth, a 1280-pixel pitch, triangle lists.
    regs_[graphics::RB_MODECONTROL] = 4;
    regs_[graphics::RB_SURFACE_INFO] = 1280;
    regs_[graphics::VGT_DRAW_INITIATOR] = 4;
    // The member is declared without an initializer, so it is reset here before the fields that
    // matter are set. The tests then change the guest primitive in VGT_DRAW_INITIATOR and the host
    // primitive here together.
    result_ = {};
    result_.guest_primitive_type = PrimitiveType::kTriangleList;
    result_.host_primitive_type = PrimitiveType::kTriangleList;
    result_.host_vertex_shader_type = Shader::HostVertexShaderType::kVertex;
  }

  // The static_cast is unchecked: it relies on a VulkanShader creating translations of its own
  // VulkanTranslation type.
  VulkanShader::VulkanTranslation& Translation(VulkanShader& shader, std::uint64_t modification) {
    return static_cast<VulkanShader::VulkanTranslation&>(
        *shader.GetOrCreateTranslation(modification));
  }
  // Runs the function under test on the fixture's current state and hands back its verdict, for
  // the tests that expect a refusal. Without a pixel shader a null translation is passed; with
  // one, its modification is fixed at 0x33, so a test that needs another one calls
  // GetStateDescription itself.
  bool Describe(PipelineDescription& description, std::uint64_t vertex_modification = 0,
                bool with_pixel = true, bool interlock = false) {
    return internal::GetStateDescription(
        regs_, features_, interlock, false, Translation(vertex_, vertex_modification),
        with_pixel ? &Translation(pixel_, 0x33) : nullptr, result_, depth_control_, color_mask_,
        render_pass_key_, description);
  }
  // For states that must be describable. ASSERT_TRUE cannot be used in a function that returns a
  // value, so a refusal is recorded as a failure and the description is still returned to the
  // caller.
  PipelineDescription Described(std::uint64_t vertex_modification = 0, bool interlock = false) {
    PipelineDescription description;
    EXPECT_TRUE(Describe(description, vertex_modification, true, interlock));
    return description;
  }

  // Must stay declared before the two shaders: members are initialized in declaration order, and
  // both shader initializers read words_.data().
  std::vector<std::uint32_t> words_;
  VulkanShader vertex_;
  VulkanShader pixel_;
  RegisterFile regs_;
  // GoogleTest builds a new fixture for each test, so a feature switched off in one test is back
  // on in the next. Within a test the change stays until it is undone.
  PipelineDeviceFeatures features_ = AllFeatures();
  PrimitiveProcessor::ProcessingResult result_;
  // Guest depth and stencil word. As the tests use it, bit 0 enables stencil, bit 1 the depth
  // test, bit 2 depth writes and bit 7 separate back stencil; the depth function starts at bit 4
  // and the stencil fields at bit 8.
  std::uint32_t depth_control_ = 0;
  std::uint32_t color_mask_ = 0xF;
  std::uint32_t render_pass_key_ = kDepthAttachment | kColor0;
};

TEST(PipelineRenderTargetDescription, WriteMaskZeroAndTheFactorTable) {
  const PipelineDeviceFeatures features = AllFeatures();
  PipelineRenderTarget target;
  // Every blend bit is set in the guest word, yet the result is one fixed value. With a write mask
  // of 0 the blend state has no effect, so such draws need not differ in their keys.
  internal::WriteRenderTargetDescription(features, 0xFFFFFFFF, 0, target);
  EXPECT_EQ(target.value, 0x801u);

  // Indexed by the guest's 5-bit factor. The mapping is not monotonic: guest 6 gives 6 but guest 8
  // gives 4. Only 17 entries are written out, so guest 17 to 31 expect 0 through zero
  // initialization, as do the gaps at 2 and 3.
  const std::uint32_t expected[32] = {0, 1, 0, 0, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11, 12, 13, 14};
  for (std::uint32_t guest = 0; guest < 32; ++guest) {
    SCOPED_TRACE(guest);
    // Colour source, colour destination, alpha source, alpha destination.
    const std::uint32_t blend = guest | (guest << 8) | (guest << 16) | (guest << 24) | (3u << 5) |
                                (4u << 21);
    // The two operations differ, 3 for colour and 4 for alpha, and the mask is uneven, so fields
    // that were swapped or shifted would show up.
    internal::WriteRenderTargetDescription(features, blend, 0b1010, target);
    EXPECT_EQ(target.src_color_blend_factor, expected[guest]);
    EXPECT_EQ(target.dst_color_blend_factor, expected[guest]);
    EXPECT_EQ(target.src_alpha_blend_factor, expected[guest]);
    EXPECT_EQ(target.dst_alpha_blend_factor, expected[guest]);
    EXPECT_EQ(target.color_blend_op, 3u);
    EXPECT_EQ(target.alpha_blend_op, 4u);
    EXPECT_EQ(target.color_write_mask, 0b1010u);
    // The fields fill the low 26 bits: four 4-bit factors, two 3-bit operations and the 4-bit
    // mask. Nothing may spill above them, even for guest factor 31 with its five bits set.
    EXPECT_EQ(target.value >> 26, 0u);
  }

  // Without constant-alpha colour factors the colour constant stands in,
  // for colour factors only.
  PipelineDeviceFeatures limited = features;
  // Guest 14 and 15 normally give 12 and 13. With the feature off, the colour factors become 10
  // and 11, which is what guest 12 and 13 give, while the alpha factors keep 12 and 13.
  limited.constant_alpha_color_blend_factors = false;
  internal::WriteRenderTargetDescription(limited, 14 | (15u << 8) | (14u << 16) | (15u << 24),
                                         0xF, target);
  EXPECT_EQ(target.src_color_blend_factor, 10u);
  EXPECT_EQ(target.dst_color_blend_factor, 11u);
  EXPECT_EQ(target.src_alpha_blend_factor, 12u);
  EXPECT_EQ(target.dst_alpha_blend_factor, 13u);
}

TEST_F(PipelineDescriptionTest, EqualStatesGiveEqualKeysAndEachFieldChangesTheKey) {
  // Source factor 1 and destination factor 0 for both colour and alpha. The "blend" row below
  // changes only the colour source factor, from 1 to 4.
  regs_[graphics::RB_BLENDCONTROL0] = 0x00010001;
  const PipelineDescription base = Described();
  EXPECT_EQ(Described(), base);
  // Equal descriptions must hash equally, or a lookup keyed on them would miss a pipeline that
  // already exists.
  EXPECT_EQ(PipelineDescription::Hasher()(Described()), PipelineDescription::Hasher()(base));
  EXPECT_EQ(base.vertex_shader_hash, 0x1111u);
  EXPECT_EQ(base.pixel_shader_hash, 0x2222u);
  EXPECT_EQ(base.pixel_shader_modification, 0x33u);
  EXPECT_EQ(base.render_pass_key, kDepthAttachment | kColor0);

  struct Row {
    const char* name;
    std::function<void(PipelineDescriptionTest&)> change;
  };
  // Each row must move the description away from base, where depth is off and is described as
  // compare 7 without writes. "depth test" therefore uses function 1, since function 7 without
  // writes would describe the same state as base; "depth write" uses function 7 and differs
  // through the write bit.
  const Row rows[] = {
      {"cull front", [](auto& t) { t.regs_[graphics::PA_SU_SC_MODE_CNTL] = 1; }},
      {"cull back", [](auto& t) { t.regs_[graphics::PA_SU_SC_MODE_CNTL] = 2; }},
      {"clockwise", [](auto& t) { t.regs_[graphics::PA_SU_SC_MODE_CNTL] = 4; }},
      {"dual line mode", [](auto& t) { t.regs_[graphics::PA_SU_SC_MODE_CNTL] = (1u << 3) | (1u << 5); }},
      {"depth clamp", [](auto& t) { t.regs_[graphics::PA_CL_CLIP_CNTL] = 1u << 16; }},
      {"depth test", [](auto& t) { t.depth_control_ = 0b010 | (1u << 4); }},
      {"depth write", [](auto& t) { t.depth_control_ = 0b110 | (7u << 4); }},
      {"stencil", [](auto& t) { t.depth_control_ = 1 | (2u << 11); }},
      {"back stencil", [](auto& t) { t.depth_control_ = 1 | (1u << 7) | (3u << 23); }},
      {"blend", [](auto& t) { t.regs_[graphics::RB_BLENDCONTROL0] = 0x00010004; }},
      {"write mask", [](auto& t) { t.color_mask_ = 0x7; }},
      {"render pass", [](auto& t) { t.render_pass_key_ |= 1; }},
      {"primitive restart", [](auto& t) { t.result_.host_primitive_reset_enabled = true; }},
      {"topology", [](auto& t) { t.result_.host_primitive_type = PrimitiveType::kTriangleStrip; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Saves what the rows may touch, so that each row is compared with base alone and not with the
    // changes of the rows before it. features_ is left out because no row changes it; a row that
    // did would have to save it here too.
    const RegisterFile saved_regs = regs_;
    const auto saved_result = result_;
    const auto saved = std::make_tuple(depth_control_, color_mask_, render_pass_key_);
    row.change(*this);
    const PipelineDescription changed = Described();
    EXPECT_FALSE(changed == base);
    // Checked apart from equality, because a hasher that skipped the changed field would still
    // pass the comparison above.
    EXPECT_NE(PipelineDescription::Hasher()(changed), PipelineDescription::Hasher()(base));
    regs_ = saved_regs;
    result_ = saved_result;
    // make_tuple stored copies, and tie writes them back into the three members in the same order.
    std::tie(depth_control_, color_mask_, render_pass_key_) = saved;
  }
  // The vertex modification is part of the key.
  EXPECT_FALSE(Described(5) == base);
}

TEST_F(PipelineDescriptionTest, ADrawThatCannotRasterizeIsDiscarded) {
  regs_[graphics::PA_SU_SC_MODE_CNTL] = 0b11;  // both faces culled
  // Depth test, depth writes and stencil are all on, and blend control is set too, so the zeros
  // expected below can only come from the discard clearing them.
  depth_control_ = 0b110 | (3u << 4) | 1;
  regs_[graphics::RB_BLENDCONTROL0] = 0x00010001;
  const PipelineDescription description = Described();
  EXPECT_EQ(description.rasterization_discard, 1u);
  // The register asks for both faces to be culled, but the discard replaces the cull bits. Draws
  // that rasterize nothing then share one key whatever the reason.
  EXPECT_EQ(description.cull_front, 0u);
  EXPECT_EQ(description.cull_back, 0u);
  // Reads the upper 17 bits of the word at once, so a field left over from the guest state fails
  // the check whichever one it is.
  EXPECT_EQ(description.word_a >> 15, 0u);
  EXPECT_EQ(description.word_b, 0u);
  EXPECT_EQ(description.render_targets[0].value, 0u);
  // A discarded draw still runs its vertex shader within the render pass, so these two stay in the
  // key.
  EXPECT_EQ(description.vertex_shader_hash, 0x1111u);
  EXPECT_EQ(description.render_pass_key, kDepthAttachment | kColor0);
  // Lines are not polygonal: culling both faces does not stop them.
  regs_[graphics::VGT_DRAW_INITIATOR] = 2;
  result_.host_primitive_type = PrimitiveType::kLineList;
  EXPECT_EQ(Described().rasterization_discard, 0u);
  // No EDRAM mode stops everything.
  regs_[graphics::RB_MODECONTROL] = 0;
  // The draw is still the line list that rasterized a moment ago, so the mode alone causes this
  // discard.
  EXPECT_EQ(Described().rasterization_discard, 1u);
}

TEST_F(PipelineDescriptionTest, DepthAndStencilNeedADepthAttachment) {
  // Turns on stencil, depth test, depth writes and back stencil, and leaves no stencil function or
  // operation field at 0, so a field that got through without a depth attachment would be seen.
  depth_control_ = 0b111 | (1u << 7) | (3u << 4) | (0x7FFFFFu << 8);
  render_pass_key_ = kColor0;
  PipelineDescription description = Described();
  EXPECT_EQ(description.word_a >> 15, 0u);
  EXPECT_EQ(description.word_b & 0xFFF, 0u);

  render_pass_key_ = kDepthAttachment;
  depth_control_ = 0;  // depth testing off
  description = Described();
  // With an attachment but no depth test, the compare operation is 7, which passes always, rather
  // than the 0 left when there is no attachment.
  EXPECT_EQ(description.depth_compare_op, 7u);
  EXPECT_EQ(description.depth_write_enable, 0u);
  EXPECT_EQ(description.stencil_test_enable, 0u);

  // Stencil: fail 1, pass 2, depth fail 3, function 4; back 5, 6, 7, 2.
  depth_control_ = 1 | (4u << 8) | (1u << 11) | (2u << 14) | (3u << 17) | (1u << 7) |
                   (2u << 20) | (5u << 23) | (6u << 26) | (7u << 29);
  // The guest fields are three bits wide: function, fail, pass and depth fail start at bits 8, 11,
  // 14 and 17 for the front and at 20, 23, 26 and 29 for the back. The four values differ within
  // each face, so two swapped fields would fail.
  description = Described();
  EXPECT_EQ(description.stencil_test_enable, 1u);
  EXPECT_EQ(description.stencil_front_fail_op, 1u);
  EXPECT_EQ(description.stencil_front_pass_op, 2u);
  EXPECT_EQ(description.stencil_front_depth_fail_op, 3u);
  EXPECT_EQ(description.stencil_front_compare_op, 4u);
  EXPECT_EQ(description.stencil_back_fail_op, 5u);
  EXPECT_EQ(description.stencil_back_pass_op, 6u);
  EXPECT_EQ(description.stencil_back_depth_fail_op, 7u);
  EXPECT_EQ(description.stencil_back_compare_op, 2u);
  // Not polygonal: the back repeats the front.
  regs_[graphics::VGT_DRAW_INITIATOR] = 2;
  result_.host_primitive_type = PrimitiveType::kLineList;
  description = Described();
  // The back face sits in the low 12 bits as fail, pass, depth fail and compare, here 0x8D1. Bit 7
  // of the guest word still asks for separate back values, so this shows that they are ignored for
  // lines.
  EXPECT_EQ(description.word_b & 0xFFF, 1u | (2u << 3) | (3u << 6) | (4u << 9));
  // Unused render targets stay 0.
  EXPECT_EQ(description.render_targets[0].value, 0u);
}

TEST_F(PipelineDescriptionTest, TopologyAndGeometryShaderByPrimitive) {
  struct Row {
    PrimitiveType host;
    std::uint32_t guest;
    std::uint32_t topology;
    std::uint32_t geometry_shader;
  };
  // Columns are host primitive, guest primitive code, topology and geometry shader. Points,
  // rectangles and quads are the ones that need a geometry shader; rectangles reach it as a
  // triangle list, topology 3, so the geometry_shader field is what tells them from plain
  // triangles.
  const Row rows[] = {
      {PrimitiveType::kPointList, 1, 0, 1},     {PrimitiveType::kLineList, 2, 1, 0},
      {PrimitiveType::kLineStrip, 3, 2, 0},     {PrimitiveType::kTriangleList, 4, 3, 0},
      {PrimitiveType::kTriangleStrip, 6, 4, 0}, {PrimitiveType::kRectangleList, 8, 3, 2},
      {PrimitiveType::kQuadList, 13, 6, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<std::uint32_t>(row.host));
    result_.host_primitive_type = row.host;
    regs_[graphics::VGT_DRAW_INITIATOR] = row.guest;
    const PipelineDescription description = Described();
    EXPECT_EQ(description.primitive_topology, row.topology);
    EXPECT_EQ(description.geometry_shader, row.geometry_shader);
  }
  PipelineDescription description;
  result_.host_primitive_type = PrimitiveType::kTriangleFan;
  // Fans are refused even with every feature present, so a fan has to be turned into another
  // primitive before it gets here.
  EXPECT_FALSE(Describe(description));

  // Expanded points: strips with restart only.
  Modification points;
  points.vertex.host_vertex_shader_type = 9;
  result_.host_primitive_type = PrimitiveType::kTriangleStrip;
  // Here the vertex modification alone says that points are expanded, as result_ still names a
  // plain vertex shader. The tessellation case below is the reverse: modification 0, with the
  // patch type taken from result_.
  EXPECT_FALSE(Describe(description, points.value));
  result_.host_primitive_reset_enabled = true;
  ASSERT_TRUE(Describe(description, points.value));
  EXPECT_EQ(description.primitive_topology, 4u);
  // The expansion happens in the vertex shader, so unlike the point list row above no geometry
  // shader is asked for.
  EXPECT_EQ(description.geometry_shader, 0u);

  // Tessellation: patches of triangle and quad kinds only.
  result_.host_vertex_shader_type = Shader::HostVertexShaderType::kTriangleDomainPatchIndexed;
  result_.tessellation_mode = graphics::xenos::TessellationMode::kAdaptive;
  result_.host_primitive_type = PrimitiveType::kTrianglePatch;
  ASSERT_TRUE(Describe(description));
  // The field has its own numbering: 7 is not Vulkan's value for patch lists, which is 10.
  EXPECT_EQ(description.primitive_topology, 7u);
  EXPECT_EQ(description.tessellation_mode, 2u);
  result_.host_primitive_type = PrimitiveType::kLineList;
  EXPECT_FALSE(Describe(description));
}

TEST_F(PipelineDescriptionTest, PolygonModesAndTheInterlockPath) {
  struct Row {
    const char* name;
    std::uint32_t mode_cntl;
    std::uint32_t polygon_mode;
  };
  // Bit 3 turns on per-face types, with the front type from bit 5 and the back type from bit 8; 2
  // means filled. Without bit 3 the types are ignored, so 0 gives filled. In the last row, 0x229,
  // the front asks for lines but bit 0 culls it, so only the filled back counts and the mode is 0.
  const Row rows[] = {
      {"single mode", 0, 0},
      {"dual, front points", (1u << 3) | (0u << 5) | (2u << 8), 1},
      {"dual, front lines", (1u << 3) | (1u << 5) | (2u << 8), 1},
      {"dual, both filled", (1u << 3) | (2u << 5) | (2u << 8), 0},
      {"dual, lines but front culled, back filled", (1u << 3) | 1 | (1u << 5) | (2u << 8), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    regs_[graphics::PA_SU_SC_MODE_CNTL] = row.mode_cntl;
    EXPECT_EQ(Described().polygon_mode, row.polygon_mode);
  }
  features_.fill_mode_non_solid = false;
  regs_[graphics::PA_SU_SC_MODE_CNTL] = (1u << 3) | (1u << 5);
  // The same register value gives lines when the feature is present. Without it the description
  // falls back to filled polygons instead of refusing the draw.
  EXPECT_EQ(Described().polygon_mode, 0u);

  // Interlock: depth and blending are the shader's.
  regs_[graphics::PA_SU_SC_MODE_CNTL] = 0;
  regs_[graphics::RB_BLENDCONTROL0] = 0x00010001;
  depth_control_ = 0b110 | (3u << 4);
  const PipelineDescription first = Described(0, true);
  regs_[graphics::RB_BLENDCONTROL0] = 0x04050607;
  depth_control_ = 1;
  // Blend factors, depth and stencil all changed, yet the description is equal, so under interlock
  // draws that differ only in these share one pipeline.
  EXPECT_EQ(Described(0, true), first);
  EXPECT_EQ(first.word_a >> 15, 0u);
}

TEST_F(PipelineDescriptionTest, RequirementsFollowTheDevice) {
  PipelineDescription base = Described();
  ASSERT_TRUE(internal::ArePipelineRequirementsMet(features_, base));

  PipelineDescription fan = base;
  // Set by hand, since GetStateDescription refuses fans and would not yield this value. The
  // requirement check has to turn it down by itself, even on a device with every feature.
  fan.primitive_topology = 5;
  EXPECT_FALSE(internal::ArePipelineRequirementsMet(features_, fan));

  // Each row pairs a change that makes the description need something with a change that takes
  // just that from the device.
  struct Row {
    const char* name;
    std::function<void(PipelineDescription&)> description;
    std::function<void(PipelineDeviceFeatures&)> device;
  };
  const Row rows[] = {
      {"geometry shader", [](auto& d) { d.geometry_shader = 1; },
       [](auto& f) { f.geometry_shader = false; }},
      {"depth clamp", [](auto& d) { d.depth_clamp_enable = 1; },
       [](auto& f) { f.depth_clamp = false; }},
      {"point polygons", [](auto& d) { d.polygon_mode = 2; },
       [](auto& f) { f.point_polygons = false; }},
      {"line polygons", [](auto& d) { d.polygon_mode = 1; },
       [](auto& f) { f.fill_mode_non_solid = false; }},
      {"constant alpha", [](auto& d) { d.render_targets[0].dst_color_blend_factor = 12; },
       [](auto& f) { f.constant_alpha_color_blend_factors = false; }},
      {"tessellation stage",
       [](auto& d) {
         // The description holds the modification as a raw integer, so it is unpacked, changed and
         // stored back through value. Type 3 moves the guest vertex shader to the tessellation
         // evaluation stage.
         Modification m(d.vertex_shader_modification);
         m.vertex.host_vertex_shader_type = 3;
         d.vertex_shader_modification = m.value;
       },
       [](auto& f) { f.guest_shader_vertex_stages = VK_SHADER_STAGE_VERTEX_BIT; }},
      {"vertex stage", [](auto&) {},
       [](auto& f) {
         f.guest_shader_vertex_stages = VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PipelineDescription description = base;
    row.description(description);
    // Must hold first: it shows that the changed description is buildable, so the refusal below
    // comes from the missing feature alone.
    EXPECT_TRUE(internal::ArePipelineRequirementsMet(features_, description));
    PipelineDeviceFeatures lacking = features_;
    row.device(lacking);
    EXPECT_FALSE(internal::ArePipelineRequirementsMet(lacking, description));
  }
  // An unused render target's constant-alpha factor does not matter.
  PipelineDeviceFeatures lacking = features_;
  lacking.constant_alpha_color_blend_factors = false;
  PipelineDescription unused = base;
  // The render pass key has the colour bit of target 0 only. In the "constant alpha" row a similar
  // factor on target 0 makes the same device fail.
  unused.render_targets[2].src_color_blend_factor = 13;
  EXPECT_TRUE(internal::ArePipelineRequirementsMet(lacking, unused));
}

TEST_F(PipelineDescriptionTest, Float24ConversionInThePixelShaderAsksForSampleRate) {
  PipelineDescription description;
  Modification pixel;
  pixel.pixel.depth_stencil_mode = 2;
  // Called directly because Describe fixes the pixel modification. The literals 0 and 0xF equal
  // the fixture's depth control and colour mask, so depth testing is off and the result depends on
  // the modification alone.
  ASSERT_TRUE(internal::GetStateDescription(regs_, features_, false, false,
                                            Translation(vertex_, 0),
                                            &Translation(pixel_, pixel.value), result_, 0, 0xF,
                                            render_pass_key_, description));
  EXPECT_EQ(description.sample_rate_shading, 1u);
  pixel.pixel.depth_stencil_mode = 1;
  ASSERT_TRUE(internal::GetStateDescription(regs_, features_, false, false,
                                            Translation(vertex_, 0),
                                            &Translation(pixel_, pixel.value), result_, 0, 0xF,
                                            render_pass_key_, description));
  EXPECT_EQ(description.sample_rate_shading, 0u);
  // No pixel shader: zeros in its fields.
  ASSERT_TRUE(Describe(description, 0, false));
  // The same object held hash 0x2222 after the calls above, so the zeros also show that old
  // contents are overwritten.
  EXPECT_EQ(description.pixel_shader_hash, 0u);
  EXPECT_EQ(description.pixel_shader_modification, 0u);
}

TEST(PipelineCreationThreads, CountFromTheSettingAndTheProcessors) {
  struct Row {
    std::int32_t setting;
    std::uint32_t processors;
    std::uint32_t threads;
  };
  // A setting of -1 takes three quarters of the processors, at least one: 8 gives 6 and 1 gives 1.
  // An explicit setting is capped at the processor count, so 20 on 8 gives 8, and 0 means no
  // threads. A processor count of 0 behaves like 6: -1 gives 4 and 32 is capped to 6.
  const Row rows[] = {
      {0, 8, 0}, {5, 8, 5}, {20, 8, 8}, {-1, 8, 6}, {-1, 1, 1}, {-1, 0, 4}, {32, 0, 6}, {0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.setting << " on " << row.processors);
    EXPECT_EQ(internal::GetPipelineCreationThreadCount(row.setting, row.processors), row.threads);
  }
}

}  // namespace
}  // namespace qel::test

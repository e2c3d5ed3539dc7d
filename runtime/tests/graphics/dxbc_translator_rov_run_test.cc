// The rasterizer-ordered output merger drawn through the DXBC runner on
// vkd3d and lavapipe into the runner's EDRAM buffer, against the CPU EDRAM
// model. vkd3d compiles the rasterizer-ordered view as an ordinary UAV, so
// each draw is one primitive and only the ordering goes unchecked.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/edram_model.h"
#include "qel_test/ordering_strip.h"
#include "qel/graphics/dxbc_checksum.h"
#include "qel/graphics/dxbc_container.h"
#include "qel/graphics/xenos.h"

namespace qel::test {
namespace {

namespace xenos = graphics::xenos;
using SystemConstants = DxbcShaderTranslator::SystemConstants;

constexpr std::uint32_t kVectorMax = 2;
// A pattern that shows which words a draw touched. Its low byte, 0xEF, also serves as the stencil
// value that depth writes have to leave in place.
constexpr std::uint32_t kFill = 0xDEADBEEFu;
// Words of the runner's EDRAM here: four tiles, the colour target at 0 and
// the depth buffer in the third tile.
constexpr std::uint32_t kEdramWords = 4 * 1280;
constexpr std::uint32_t kDepthBase = 2 * 1280;
// Source times one plus destination times zero, for colour and for alpha.
constexpr std::uint32_t kOpaque = 0x00010001;

// Exports r0, where interpolator 0 arrives, so the shader's outputs equal the colour that the
// vertex shader supplies. Export 0 and those after it are colour targets; 61 is depth.
ucode::Alu ExportOf(std::uint32_t export_register, std::uint32_t mask = 0b1111) {
  using ucode::AluOperand;
  ucode::Alu alu;
  alu.vector_opcode = kVectorMax;
  alu.is_export = true;
  alu.vector_dest = export_register;
  alu.vector_mask = mask;
  alu.src = {AluOperand::Register(0), AluOperand::Register(0), AluOperand::Register(0)};
  return alu;
}

// The neutral state that the tests adjust: the alpha test passes everything (function 7), blending
// replaces the destination, the clamps are far outside the values drawn, and depth is off because
// no ROV depth flag is set. Zeroed fields count too: a keep mask of 0 preserves no stored bits, so
// the whole colour is written.
SystemConstants RovConstants(std::uint32_t format) {
  SystemConstants c = {};
  c.flags = DxbcShaderTranslator::kSysFlag_WNotReciprocal |
            (7u << DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Shift);
  for (int i = 0; i < 3; ++i) {
    c.ndc_scale[i] = 1.0f;
  }
  c.vertex_index_min_max[1] = 0xFFFFFF;
  for (int i = 0; i < 4; ++i) {
    c.color_exp_bias[i] = 1.0f;
    c.edram_rt_format_flags[i] = format;
    c.edram_rt_blend_factors_ops[i] = kOpaque;
    c.edram_rt_clamp[i][0] = -1000.0f;
    c.edram_rt_clamp[i][1] = -1000.0f;
    c.edram_rt_clamp[i][2] = 1000.0f;
    c.edram_rt_clamp[i][3] = 1000.0f;
  }
  c.edram_32bpp_tile_pitch_dwords_scaled = 1280;
  c.edram_depth_base_dwords_scaled = kDepthBase;
  return c;
}

// Run translates a pixel shader built from a RovDraw, draws it with a vertex shader that supplies
// its colour and depth, and returns the EDRAM buffer, which the tests compare with the CPU model
// word by word.
class DxbcRovRun : public DxbcRunnerTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base class does not prepare a runner when a tool is
    // missing, and the test body is not entered.
    if (std::string missing = MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }

  struct RovDraw {
    DxbcTranslatorOptions options{.rov = true};
    bool writes_color = true;
    bool writes_depth = false;
    // Reaches the shader's r0 through interpolator 0. Its x is also the exported depth with
    // writes_depth and the value tested with kill_if_x_nonzero.
    std::array<float, 4> color = {0.25f, 0.5f, 0.75f, 1.0f};
    float z = 0.5f;
    float z_per_x = 0.0f;
    std::uint32_t width = 1;
    // Samples of the host rasterizer. The guest's count is set apart from it in
    // constants.sample_count_log2, and a guest 2x draw runs with 4 here.
    std::uint32_t host_samples = 1;
    // Colour 1 is exported under a predicate that stays false.
    bool skipped_color_1 = false;
    // kills_ne on colour x: the pixel is killed when it is not 0.
    bool kill_if_x_nonzero = false;
    SystemConstants constants = RovConstants(96);
    std::vector<std::uint32_t> edram = std::vector<std::uint32_t>(kEdramWords, kFill);
  };

  // The EDRAM after one pixel's draw; empty when it did not run.
  std::vector<std::uint32_t> Run(RovDraw d) {
    std::vector<ucode::Alu> alus;
    if (d.writes_color) {
      alus.push_back(ExportOf(0));
    }
    if (d.writes_depth) {
      alus.push_back(ExportOf(61, 0b0001));
    }
    if (d.skipped_color_1) {
      ucode::Alu skipped = ExportOf(1);
      skipped.predicated = true;
      skipped.predicate_condition = true;
      alus.push_back(skipped);
    }
    if (d.kill_if_x_nonzero) {
      constexpr std::uint32_t kKillsNe = 38;
      ucode::Alu kill;
      kill.scalar_opcode = kKillsNe;
      kill.scalar_dest = 1;
      kill.scalar_mask = 0b0001;
      kill.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(0),
                  ucode::AluOperand::Register(0, "xxxx")};
      // The kill follows the exports, so a pixel killed here has already exported its colour and
      // depth, and these must still not reach the EDRAM.
      alus.push_back(kill);
    }
    ProbeTranslator translator(d.options);
    translator.translate_alu = true;
    DxbcTranslated ps = TranslateDxbc(translator, xenos::ShaderType::kPixel, ProgramOf(alus),
                                      PixelKey{.interpolator_mask = 0x1}.value());
    // ASSERT_TRUE needs a function returning void, so the failure is recorded here and an empty
    // vector returned; the callers stop on their size check.
    EXPECT_TRUE(ps.valid);
    if (!ps.valid) {
      return {};
    }
    std::vector<std::uint32_t> vs = BuildDxbcContainer(
        InterpolatorVertexShader(std::span<const std::array<float, 4>>(&d.color, 1), d.z, d.z_per_x));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps.container;
    draw.width = d.width;
    draw.height = 1;
    draw.sample_count = d.host_samples;
    // The shader stores its colours through the EDRAM view, so no host render target is written.
    draw.color_targets_written = 0;
    std::vector<std::uint32_t> words(sizeof(d.constants) / 4);
    std::memcpy(words.data(), &d.constants, sizeof(d.constants));
    draw.constant_buffers[0] = words;
    draw.edram = d.edram;
    // RunDraw leaves the buffer's contents after the draw in draw.edram. `d` is a copy, so the
    // caller's starting EDRAM stays as it was.
    if (!runner_->RunDraw(draw)) {
      ADD_FAILURE() << "The draw did not run";
      return {};
    }
    return draw.edram;
  }
};

// Draws over the fill with blending off, so the stored words are the packed colour alone, and
// compares them with EdramPackColor. Most formats also have fixed words, which catch a mistake
// shared by shader and model: 0.5 * 255 = 127.5 rounds up to 128, so {0.5, 0, 1, 0.5} becomes
// 0x80FF0080 with red in the low byte.
TEST_F(DxbcRovRun, ColorFormatsPackAsTheModel) {
  struct Case {
    const char* name;
    std::uint32_t format;
    EdramColor color;
    // Both zero means that no fixed words are given and the model alone decides.
    std::array<std::uint32_t, 2> expected;
  };
  const Case cases[] = {
      {"8_8_8_8 0.5 packs to 128", 96, {0.5f, 0.0f, 1.0f, 0.5f}, {0x80FF0080u, kFill}},
      {"16_16 +-32 pack to +-32767", 100, {32.0f, -32.0f, 0, 1}, {0x80017FFFu, kFill}},
      {"16_16 NaN packs to 0, not the low limit", 100,
       {std::bit_cast<float>(0x7FC00000u), 1.0f, 0, 1}, {0x04000000u, kFill}},
      {"16_16_16_16 float NaN packs to 0", 23 | 0x10,
       {1.0f, std::bit_cast<float>(0xFFC00000u), 0.5f, std::bit_cast<float>(0x7F800001u)},
       {0x00003C00u, 0x00003800u}},
      {"2_10_10_10 alpha 0.5 packs to 2", 98, {0.0f, 0.0f, 0.0f, 0.5f}, {0x80000000u, kFill}},
      {"2_10_10_10 as 10_10_10_10", 106, {1.0f, 0.0f, 1.0f, 1.0f}, {0xFFF003FFu, kFill}},
      {"2_10_10_10 float", 67, {1.0f, 0.5f, 2.0f, 1.0f}, {}},
      {"16_16 float", 6, {1.0f, -2.0f, 0, 1}, {0xC0003C00u, kFill}},
      {"16_16_16_16 float, 64bpp", 23 | 0x10, {1.0f, -2.0f, 0.5f, 4.0f}, {0xC0003C00u, 0x44003800u}},
      {"16_16_16_16, 64bpp", 117 | 0x10, {1.0f, -1.0f, 32.0f, 0.0f}, {}},
      {"unknown: raw floats", 14, {1.5f, -3.25f, 0, 0}, {0x3FC00000u, kFill}},
      {"32_32 float, 64bpp", 21, {1.5f, -3.25f, 0, 0}, {0x3FC00000u, 0xC0500000u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.constants = RovConstants(c.format);
    d.color = c.color;
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    std::array<std::uint32_t, 2> model = EdramPackColor(c.color, c.format);
    if (c.expected[0] || c.expected[1]) {
      EXPECT_EQ(edram[0], c.expected[0]);
      // Bit 0x10 of the format marks 64 bits per pixel; formats without it have one word.
      if (c.format & 0x10) {
        EXPECT_EQ(model[0], c.expected[0]);
        EXPECT_EQ(edram[1], c.expected[1]);
      }
    }
    EXPECT_EQ(edram[0], model[0]);
    // A 32-bit pixel must leave its neighbour's word alone.
    EXPECT_EQ(edram[1], (c.format & 0x10) ? model[1] : kFill);
    // Depth and stencil are off: the depth buffer is untouched.
    EXPECT_EQ(edram[kDepthBase + 40], kFill);
  }
}

// Runs the same old words and blend state through EdramModel::WriteColorSample and the shader, so
// a difference in unpacking shows up as a different word after packing.
TEST_F(DxbcRovRun, ColorFormatsUnpackThroughBlending) {
  // Destination times one, source times zero: the old value unpacked and
  // packed again; two-component formats unpack with alpha 1 (source times
  // destination alpha).
  struct Case {
    const char* name;
    std::uint32_t format;
    std::uint32_t blend;
    std::array<std::uint32_t, 2> old;
  };
  const Case cases[] = {
      {"8_8_8_8 128", 96, 0x01000100u, {0x80402010u, 0}},
      {"2_10_10_10 alpha 2 of 3", 98, 0x01000100u, {0x80000201u, 0}},
      {"16_16 -32768 just below -32", 100, 0x01000100u, {0x80007FFFu, 0}},
      {"16_16_16_16 float", 23 | 0x10, 0x01000100u, {0xC0003C00u, 0x44003800u}},
      {"unknown format", 14, 0x01000100u, {0x3FC00000u, 0}},
      {"16_16 float: alpha 1", 6, 0x000A000Au, {0x00000000u, 0}},
      {"2_10_10_10 float", 67, 0x01000100u, {0x4010020Fu, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.constants = RovConstants(c.format);
    d.constants.edram_rt_blend_factors_ops[0] = c.blend;
    // The source is multiplied by zero except in the alpha case. There the stored halves are zero,
    // so 0.25 and -0.5 come through if the missing alpha unpacks as 1 and vanish if it unpacks as
    // 0.
    d.color = {0.25f, -0.5f, 0.75f, 0.5f};
    d.edram[0] = c.old[0];
    d.edram[1] = (c.format & 0x10) ? c.old[1] : kFill;
    EdramModel model;
    model.at(0) = d.edram[0];
    model.at(1) = d.edram[1];
    model.WriteColorSample(0, d.color, c.format, c.blend, {0, 0}, {-1000.0f, 1000.0f},
                           {-1000.0f, 1000.0f}, {});
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    if (c.format == 100) {
      // Unpacked just below -32, -32768 packs back to itself under the wide
      // clamp, where the model's packing clamps to -32.
      EXPECT_EQ(edram[0], c.old[0]);
      // 0x8000 becomes 0x8001 in the model: -32768 unpacks to about -32.001, is limited to -32 and
      // packs as -32767. The difference from the shader is expected and pinned on both sides.
      EXPECT_EQ(model.at(0), 0x80017FFFu);
    } else {
      EXPECT_EQ(edram[0], model.at(0));
    }
    EXPECT_EQ(edram[1], model.at(1));
  }
}

TEST_F(DxbcRovRun, WriteMasksAndTargetsSkipped) {
  struct Case {
    const char* name;
    std::array<std::uint32_t, 2> keep;
    bool writes;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"keep all: neither read nor written", {0xFFFFFFFFu, 0xFFFFFFFFu}, true, kFill},
      {"keep 0: one packed value", {0, 0}, true, 0xFFBF8040u},
      {"partial keep: old bits survive", {0xFF00FF00u, 0}, true, 0xDEBFBE40u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.color = {0.25f, 0.5f, 0.75f, 1.0f};
    // A set bit keeps the stored one. In the partial case (0xDEADBEEF & 0xFF00FF00) | (0xFFBF8040
    // & 0x00FF00FF) = 0xDEBFBE40. All ones leaves the word as it was.
    d.constants.edram_rt_keep_mask[0][0] = c.keep[0];
    d.constants.edram_rt_keep_mask[0][1] = c.keep[1];
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    EXPECT_EQ(edram[0], c.expected);
    EXPECT_EQ(edram[1], kFill);
  }
}

TEST_F(DxbcRovRun, BlendingMatchesTheModel) {
  struct Case {
    const char* name;
    std::uint32_t format;
    // Colour is in the low 16 bits, alpha in the high ones. Within a half the source factor is
    // bits 0-4, the operation bits 5-7 and the destination factor bits 8-12: 0x0706 reads as
    // factor 6, source alpha, and factor 7, one minus source alpha, added together.
    std::uint32_t blend;
  };
  const Case cases[] = {
      {"src alpha, 1 - src alpha", 96 | 0x60, 0x07040706u},
      {"dst colour, subtract", 96 | 0x60, 0x01210820u},
      {"min/max", 6, 0x00600040u | 0x00200000u},
      {"constant colour and alpha", 6, 0x0E0C0D0Cu},
      {"codes 2 and 3 are zero", 6, 0x02030203u},
      {"saturate: 1 as alpha", 96 | 0x60, 0x01100110u},
      {"negated source", 6, 0x01810081u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.constants = RovConstants(c.format);
    d.constants.edram_rt_blend_factors_ops[0] = c.blend;
    for (int i = 0; i < 4; ++i) {
      d.constants.edram_blend_constant[i] = 0.125f * float(i + 1);
    }
    EdramClamp limits = {-1000.0f, 1000.0f};
    // The cases with bit 0x20 in the format store values in 0..1, so blending has to clamp to that
    // range. Shader and model must get equal limits, or results outside it would differ.
    if (c.format & 0x20) {
      for (int i = 0; i < 4; ++i) {
        d.constants.edram_rt_clamp[0][i] = i < 2 ? 0.0f : 1.0f;
      }
      limits = {0.0f, 1.0f};
    }
    d.color = {0.25f, 0.5f, 0.75f, 0.625f};
    // 0x3C003800 is 1.0 in the high half-float and 0.5 in the low one; the 8_8_8_8 cases start
    // from four different bytes.
    d.edram[0] = (c.format & 0xF) == 6 ? 0x3C003800u : 0x80402010u;
    EdramModel model;
    model.at(0) = d.edram[0];
    model.WriteColorSample(0, d.color, c.format, c.blend, {0, 0}, limits, limits,
                           {0.125f, 0.25f, 0.375f, 0.5f}, EdramBlendCodes::kRasterizerOrdered);
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    EXPECT_EQ(edram[0], model.at(0)) << std::hex << edram[0] << " vs " << model.at(0);
  }
}

// A case describes one setup twice, as flags and stencil words for the shader and as an
// EdramDepthStencilState for the model, and the two have to agree. The stored word has 24 bits of
// depth above 8 bits of stencil. In the first case 0.5 becomes 0x800000, equal to the stored
// depth, so the less-only test fails and the stencil operation for a depth failure applies, with
// 0x5A as its reference.
TEST_F(DxbcRovRun, DepthStencilAsTheModel) {
  using Flags = DxbcShaderTranslator;
  struct Case {
    const char* name;
    std::uint32_t depth_flags;
    EdramDepthStencilState state;
    std::uint32_t old;
    float z;
    bool color_written;
  };
  EdramDepthStencilState less_only;
  less_only.pass_if_equal = false;
  less_only.pass_if_greater = false;
  less_only.stencil_test = true;
  less_only.depth_fail_op = 2;
  less_only.stencil_reference = 0x5A;
  // Operation 6 wraps: stencil 0xFF + 1 becomes 0x00, so 0x123456FF turns into 0x12345600 while
  // the depth, without a write, stays.
  EdramDepthStencilState wrap;
  wrap.stencil_test = true;
  wrap.depth_pass_op = 6;
  EdramDepthStencilState write;
  write.depth_write = true;
  const Case cases[] = {
      {"less only, equal stored: fails, depth-fail op applies",
       Flags::kSysFlag_ROVDepthStencil | Flags::kSysFlag_ROVDepthPassIfLess |
           Flags::kSysFlag_ROVStencilTest,
       less_only, (0x800000u << 8) | 0x11, 0.5f, false},
      {"increment-wrap of 255 stores 0, depth kept",
       Flags::kSysFlag_ROVDepthStencil | Flags::kSysFlag_ROVDepthPassIfLess |
           Flags::kSysFlag_ROVDepthPassIfEqual | Flags::kSysFlag_ROVDepthPassIfGreater |
           Flags::kSysFlag_ROVStencilTest | Flags::kSysFlag_ROVDepthStencilEarlyWrite,
       wrap, 0x123456FFu, 0.25f, true},
      {"depth write 1.0 stores 0xFFFFFF",
       Flags::kSysFlag_ROVDepthStencil | Flags::kSysFlag_ROVDepthPassIfLess |
           Flags::kSysFlag_ROVDepthPassIfEqual | Flags::kSysFlag_ROVDepthPassIfGreater |
           Flags::kSysFlag_ROVDepthWrite,
       write, 0x00000033u, 1.0f, true},
      {"depth write 0.5 stores 0x800000, pending to the end",
       Flags::kSysFlag_ROVDepthStencil | Flags::kSysFlag_ROVDepthPassIfLess |
           Flags::kSysFlag_ROVDepthWrite,
       write, 0xFFFFFF33u, 0.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.z = c.z;
    d.constants.flags |= c.depth_flags;
    d.constants.edram_stencil[0][0] = c.state.stencil_reference;
    d.constants.edram_stencil[0][1] = c.state.stencil_read_mask;
    d.constants.edram_stencil[0][2] = c.state.stencil_write_mask;
    d.constants.edram_stencil[0][3] = c.state.word_1();
    // Both faces get the same words, so the test does not depend on which way the primitive faces.
    for (int i = 0; i < 4; ++i) {
      d.constants.edram_stencil[1][i] = d.constants.edram_stencil[0][i];
    }
    const std::uint32_t depth_address = kDepthBase + 40;
    d.edram[depth_address] = c.old;
    EdramDepthStencilResult expected =
        EdramDepthStencilSample(c.state, c.old, EdramStoredDepth(c.z, false));
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    // Checks the model against the case's own expectation before the shader is compared with the
    // model.
    EXPECT_EQ(expected.pass, c.color_written);
    EXPECT_EQ(edram[depth_address], expected.result) << std::hex << edram[depth_address];
    EXPECT_EQ(edram[0] != kFill, c.color_written);
  }
  // With the test off no EDRAM word of depth is touched and colour lands.
  RovDraw off;
  std::vector<std::uint32_t> edram = Run(off);
  ASSERT_EQ(edram.size(), kEdramWords);
  EXPECT_EQ(edram[kDepthBase + 40], kFill);
  EXPECT_NE(edram[0], kFill);
}

// The rasterizer-ordered flags of the UAV declarations and the SFI0 ROVs
// bit of a container.
struct OrderingFlags {
  std::uint32_t ordered_uavs = 0;
  std::uint32_t uavs = 0;
  bool feature_bit = false;
};
// Walks the program chunk and counts UAV declarations, opcodes 156 to 158 (typed, raw and
// structured), along with those whose token has the ordered flag. A container without a feature
// chunk counts as not having the feature bit.
OrderingFlags OrderingFlagsOf(std::span<const std::uint32_t> container) {
  OrderingFlags flags;
  for (const DxbcInstruction& instruction :
       ReadDxbcProgram(FindDxbcChunk(container, graphics::dxbc::kChunkSHEX))) {
    if (instruction.opcode >= 156 && instruction.opcode <= 158) {
      ++flags.uavs;
      flags.ordered_uavs += (instruction.token() & graphics::dxbc::kUAVFlagRasterizerOrdered) != 0;
    }
  }
  std::span<const std::uint32_t> features = FindDxbcChunk(container, graphics::dxbc::kChunkSFI0);
  flags.feature_bit = !features.empty() && (features[0] & (1u << 12));
  return flags;
}

// ClearDxbcRasterizerOrdered must drop the ordered flag from the UAV declaration and the feature
// bit, compute the checksum anew and change nothing else, so the result is still valid input for
// the converter.
TEST(DxbcRovStrip, ClearedShadersConvertWithOnlyTheFlagsAndChecksumChanged) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Case {
    const char* name;
    std::vector<ucode::Alu> alus;
    DxbcTranslatorOptions options;
  };
  const Case cases[] = {
      {"colour", {ExportOf(0)}, {.rov = true}},
      {"colour and depth", {ExportOf(0), ExportOf(61, 0b0001)}, {.rov = true}},
      {"two targets at 2x2", {ExportOf(0), ExportOf(1)},
       {.rov = true, .scale_x = 2, .scale_y = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator translator(c.options);
    translator.translate_alu = true;
    DxbcTranslated ps = TranslateDxbc(translator, xenos::ShaderType::kPixel, ProgramOf(c.alus),
                                      PixelKey{.interpolator_mask = 0x1}.value());
    ASSERT_TRUE(ps.valid);
    const OrderingFlags before = OrderingFlagsOf(ps.container);
    EXPECT_EQ(before.ordered_uavs, 1u);
    EXPECT_TRUE(before.feature_bit);
    const std::vector<std::uint32_t> cleared = ClearDxbcRasterizerOrdered(ps.container);
    ASSERT_EQ(cleared.size(), ps.container.size());
    const OrderingFlags after = OrderingFlagsOf(cleared);
    EXPECT_EQ(after.uavs, before.uavs);
    EXPECT_EQ(after.ordered_uavs, 0u);
    EXPECT_FALSE(after.feature_bit);
    // The checksum, the declaration and the feature word differ; nothing
    // else.
    std::uint32_t differing = 0;
    // Starts after the magic and the four checksum words; the checksum is compared separately
    // below.
    for (std::size_t i = 5; i < cleared.size(); ++i) {
      differing += cleared[i] != ps.container[i];
    }
    EXPECT_EQ(differing, 2u);
    std::uint32_t checksum[4];
    graphics::CalculateDXBCChecksum(cleared.data(), cleared.size() * 4, checksum);
    EXPECT_TRUE(std::equal(checksum, checksum + 4, cleared.begin() + 1));
    EXPECT_TRUE(DxbcConvertsToValidSpirv(cleared));
    // A container without the flags comes back with the same words.
    EXPECT_EQ(ClearDxbcRasterizerOrdered(cleared), cleared);
  }
}

// A damaged container has to give an empty vector; the function must not follow a wrong size or
// offset out of the words it was handed.
TEST(DxbcRovStrip, MalformedContainersGiveNothing) {
  ProbeTranslator translator(DxbcTranslatorOptions{.rov = true});
  translator.translate_alu = true;
  DxbcTranslated ps = TranslateDxbc(translator, xenos::ShaderType::kPixel, ProgramOf({ExportOf(0)}),
                                    PixelKey{.interpolator_mask = 0x1}.value());
  ASSERT_TRUE(ps.valid);
  const std::vector<std::uint32_t>& good = ps.container;
  // Shows that the undamaged container is accepted, so the empty results below come from the
  // damage.
  ASSERT_FALSE(ClearDxbcRasterizerOrdered(good).empty());
  // The program chunk's length token, its offset in the table, the
  // container's size and its magic, each made wrong.
  std::span<const std::uint32_t> shex = FindDxbcChunk(good, graphics::dxbc::kChunkSHEX);
  ASSERT_GE(shex.size(), 2u);
  // FindDxbcChunk returns a view into `good`, so the pointer difference is the chunk's word index,
  // valid in the copies as well.
  const std::size_t shex_at = std::size_t(shex.data() - good.data());
  std::vector<std::uint32_t> long_program = good;
  // The length token counts the words of the program from the version token on; one more than the
  // chunk has runs past its end.
  long_program[shex_at + 1] = std::uint32_t(shex.size() + 1);
  // Gets bits 24 to 30 of a token cleared, the instruction's length. A reader that steps by that
  // length would stay on the same instruction.
  std::vector<std::uint32_t> zero_length = good;
  // The first declaration after the version and length tokens.
  zero_length[shex_at + 2] &= 0x80FFFFFFu;
  std::vector<std::uint32_t> chunk_outside = good;
  // The first entry of the chunk table now points to the container's end, where there is no room
  // for a chunk header.
  chunk_outside[graphics::dxbc::kContainerHeaderWords] = std::uint32_t(good.size() * 4);
  std::vector<std::uint32_t> wrong_size = good;
  wrong_size[6] += 4;
  std::vector<std::uint32_t> bad_magic = good;
  bad_magic[0] ^= 1;
  const std::vector<std::uint32_t> truncated(good.begin(), good.begin() + 6);
  for (const auto& bad :
       {long_program, zero_length, chunk_outside, wrong_size, bad_magic, truncated}) {
    EXPECT_TRUE(ClearDxbcRasterizerOrdered(bad).empty());
  }
}

// Passes against whatever depth is stored and writes the new one. The stencil test is not enabled,
// so the low byte of the stored word survives.
constexpr std::uint32_t kAlwaysWrite =
    DxbcShaderTranslator::kSysFlag_ROVDepthStencil | DxbcShaderTranslator::kSysFlag_ROVDepthPassIfLess |
    DxbcShaderTranslator::kSysFlag_ROVDepthPassIfEqual |
    DxbcShaderTranslator::kSysFlag_ROVDepthPassIfGreater |
    DxbcShaderTranslator::kSysFlag_ROVDepthWrite;

TEST_F(DxbcRovRun, PixelsLandWhereTheModelPutsThem) {
  // A row of 60 pixels at scale 1: colour at the pixel's column, depth in
  // the other half of the tile row (column 10 at 50, 50 at 10).
  RovDraw d;
  // 60 columns cross the middle of the 80-column tile, so both halves of the depth swap are
  // covered.
  d.width = 60;
  d.constants.flags |= kAlwaysWrite;
  std::vector<std::uint32_t> edram = Run(d);
  ASSERT_EQ(edram.size(), kEdramWords);
  const std::uint32_t color = EdramPackColor(d.color, 96)[0];
  const std::uint32_t depth = EdramStoredDepth(d.z, false) << 8 | (kFill & 0xFF);
  std::vector<std::uint32_t> expected(kEdramWords, kFill);
  for (std::uint32_t x = 0; x < d.width; ++x) {
    EdramPixelOffsets offsets = EdramPixelOffsetsOf(x, 0, 0, 1280, kDepthBase);
    expected[offsets.color_offset_32bpp] = color;
    expected[offsets.depth_address] = depth;
  }
  // The expected words come from the model, so two known columns check the model itself.
  EXPECT_EQ(EdramPixelOffsetsOf(10, 0, 0, 1280, kDepthBase).depth_address, kDepthBase + 50);
  EXPECT_EQ(EdramPixelOffsetsOf(50, 0, 0, 1280, kDepthBase).depth_address, kDepthBase + 10);
  // The whole buffer is compared, since a wrong address shows as a stray write elsewhere;
  // reporting stops at the first word that differs.
  for (std::uint32_t i = 0; i < kEdramWords; ++i) {
    if (edram[i] != expected[i]) {
      ADD_FAILURE() << "dword " << i << ": " << std::hex << edram[i] << ", expected "
                    << expected[i];
      break;
    }
  }
}

// Addresses wrap at the size of the EDRAM for the given scale: a depth base 20 words before the
// end plus the column offset 40 lands on word 20. Samples step by rows and columns of the scaled
// tile. At 2x2 a row is 160 dwords, so the 4x samples lie at 0, 160, 1 and 161; with two words per
// sample the right-hand ones start at 2 instead of 1.
TEST_F(DxbcRovRun, AddressesWrapAndStepBySamples) {
  struct Case {
    const char* name;
    std::uint32_t scale;
    std::uint32_t host_samples;
    // pl_sample_count_log2.
    std::uint32_t log2_x, log2_y;
    std::uint32_t format;
    std::uint32_t rt_base;
    std::uint32_t depth_base;
    // Dwords written: colour samples, then the depth of sample 0.
    std::vector<std::uint32_t> color_words;
    std::uint32_t depth_word;
  };
  // EDRAM sizes in dwords at scales 1, 2 and 3: 2048 tiles of 1280 are 0x280000, and the size
  // grows with the square of the scale, by 4 and by 9.
  const std::uint32_t e1 = 0x280000, e2 = 0xA00000, e3 = 0x1680000;
  const Case cases[] = {
      {"depth base near the end continues at 0", 1, 1, 0, 0, 96, 0, e1 - 20, {0}, 20},
      {"colour base beyond the end wraps", 1, 1, 0, 0, 96, e1 + 7, kDepthBase, {7},
       kDepthBase + 40},
      {"2x2, 4x: +160, -159, +160", 2, 4, 1, 1, 96, 0, kDepthBase, {0, 160, 1, 161},
       kDepthBase + 80},
      {"2x2, 4x, 64bpp: -158", 2, 4, 1, 1, 23 | 0x10, 0, kDepthBase,
       {0, 1, 160, 161, 2, 3, 162, 163}, kDepthBase + 80},
      {"2x2 wraps at 0xA00000", 2, 1, 0, 0, 96, e2 + 3, kDepthBase, {3}, kDepthBase + 80},
      {"3x3, 4x: +240, -239, +240", 3, 4, 1, 1, 96, 0, 2 * 1280 * 9 / 4, {0, 240, 1, 241},
       2 * 1280 * 9 / 4 + 120},
      {"3x3, 4x, 64bpp: -238", 3, 4, 1, 1, 23 | 0x10, 0, 2 * 1280 * 9 / 4,
       {0, 1, 240, 241, 2, 3, 242, 243}, 2 * 1280 * 9 / 4 + 120},
      {"3x3 wraps at 0x1680000", 3, 1, 0, 0, 96, e3 + 9, 2 * 1280 * 9 / 4, {9},
       2 * 1280 * 9 / 4 + 120},
      {"2x: samples 0 and 1 one row apart", 1, 4, 0, 1, 96, 0, kDepthBase, {0, 80},
       kDepthBase + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.options.scale_x = c.scale;
    d.options.scale_y = c.scale;
    d.host_samples = c.host_samples;
    d.constants = RovConstants(c.format);
    d.constants.flags |= kAlwaysWrite;
    d.constants.sample_count_log2[0] = c.log2_x;
    d.constants.sample_count_log2[1] = c.log2_y;
    d.constants.edram_32bpp_tile_pitch_dwords_scaled = 1280 * c.scale * c.scale;
    d.constants.edram_rt_base_dwords_scaled[0] = c.rt_base;
    d.constants.edram_depth_base_dwords_scaled = c.depth_base;
    // Larger than the default because a scaled tile is: at scale 3 one tile has 11520 of these
    // 15360 words. The buffer is still far smaller than the EDRAM sizes above, so an address that
    // failed to wrap would fall outside it.
    d.edram.assign(kEdramWords * 3, kFill);
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords * 3);
    std::vector<std::uint32_t> expected(edram.size(), kFill);
    std::array<std::uint32_t, 2> packed = EdramPackColor(d.color, c.format);
    for (std::size_t i = 0; i < c.color_words.size(); ++i) {
      // For 64-bit formats color_words lists the low and high word of a sample in turn, so odd
      // entries take the second packed word.
      expected[c.color_words[i]] = (c.format & 0x10) ? packed[i & 1] : packed[0];
    }
    const std::uint32_t depth = EdramStoredDepth(d.z, false) << 8 | (kFill & 0xFF);
    expected[c.depth_word] = depth;
    // The other guest samples' depth follows the colour's steps.
    const std::uint32_t row = 80 * c.scale;
    if (c.log2_y) {
      expected[c.depth_word + row] = depth;
    }
    // Samples 2 and 3 lie one column right of 0 and 1. The cases that set log2_x set log2_y as
    // well.
    if (c.log2_x) {
      expected[c.depth_word + 1] = depth;
      expected[c.depth_word + row + 1] = depth;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (edram[i] != expected[i]) {
        ADD_FAILURE() << "dword " << i << ": " << std::hex << edram[i] << ", expected "
                      << expected[i];
      }
    }
  }
}

TEST_F(DxbcRovRun, SkippedTargetsAndLateDepth) {
  {
    SCOPED_TRACE("colour 1 written statically but not by this invocation");
    RovDraw d;
    d.skipped_color_1 = true;
    // Target 1 gets the second tile to itself, so a store to it could not hide behind target 0.
    d.constants.edram_rt_base_dwords_scaled[1] = 1280;
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    EXPECT_EQ(edram[0], EdramPackColor(d.color, 96)[0]);
    EXPECT_EQ(edram[1280], kFill);
  }
  {
    SCOPED_TRACE("a shader writing depth tests late with the written depth");
    RovDraw d;
    d.writes_depth = true;
    d.color = {0.25f, 0.5f, 0.75f, 1.0f};
    // Differs from the exported depth, which is color.x = 0.25, so the stored value tells which of
    // the two was written.
    d.z = 0.75f;
    d.constants.flags |= kAlwaysWrite;
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    EXPECT_EQ(edram[kDepthBase + 40], EdramStoredDepth(0.25f, false) << 8 | (kFill & 0xFF));
    EXPECT_EQ(edram[0], EdramPackColor(d.color, 96)[0]);
  }
  {
    SCOPED_TRACE("20e4 depth");
    RovDraw d;
    d.constants.flags |= kAlwaysWrite | DxbcShaderTranslator::kSysFlag_DepthFloat24;
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    EXPECT_EQ(edram[kDepthBase + 40], EdramStoredDepth(d.z, true) << 8 | (kFill & 0xFF));
  }
}

TEST_F(DxbcRovRun, SampleDepthsFollowTheSlopeAndOffset) {
  // Depth 0.5 at the pixel's centre rising 0.5 per pixel in x; depth at
  // sample position x offset o is 0.5 + 0.5 * o.
  struct Case {
    const char* name;
    std::uint32_t log2_x, log2_y;
    // In clip space, which spans 2 units over the one-pixel target: 0.25 becomes 0.5 per pixel.
    float z_per_x;
    // Polygon offset (slope scale, constant) of both faces.
    float offset_scale, offset_constant;
    // Depths of guest samples 0-3 at dwords +0, +80, +1, +81.
    std::vector<float> depths;
  };
  // At 4x the samples lie at x offsets -0.125, -0.375, 0.375 and 0.125, so sample 2 has 0.5 + 0.5
  // * 0.375 = 0.6875. With the polygon offset, the depth is 0.5 + 0.5 (scale) * 0.5 (slope) +
  // 0.125 = 0.875. The last case reaches 1.25 and is saturated to 1.
  const Case cases[] = {
      {"1x: the pixel centre", 0, 0, 0.25f, 0.0f, 0.0f, {0.5f}},
      {"2x: sample 1 at (0.125, 0.375)", 0, 1, 0.25f, 0.0f, 0.0f, {0.4375f, 0.5625f}},
      {"4x", 1, 1, 0.25f, 0.0f, 0.0f, {0.4375f, 0.3125f, 0.6875f, 0.5625f}},
      {"polygon offset: slope and constant", 0, 0, 0.25f, 0.5f, 0.125f, {0.875f}},
      {"saturated", 0, 0, 0.0f, 0.0f, 0.75f, {1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.z_per_x = c.z_per_x;
    d.host_samples = c.log2_y ? 4 : 1;
    d.constants.flags |= kAlwaysWrite;
    d.constants.sample_count_log2[0] = c.log2_x;
    d.constants.sample_count_log2[1] = c.log2_y;
    d.constants.edram_poly_offset_front[0] = c.offset_scale;
    d.constants.edram_poly_offset_front[1] = c.offset_constant;
    d.constants.edram_poly_offset_back[0] = c.offset_scale;
    d.constants.edram_poly_offset_back[1] = c.offset_constant;
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    const std::uint32_t words[] = {0, 80, 1, 81};
    for (std::size_t i = 0; i < c.depths.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(edram[kDepthBase + 40 + words[i]],
                EdramStoredDepth(c.depths[i], false) << 8 | (kFill & 0xFF));
    }
  }
}

TEST_F(DxbcRovRun, KillsHoldTheEarlyDepthWrite) {
  // With early writes allowed, a shader that may kill still writes depth
  // only at its end, so a killed pixel leaves the EDRAM alone.
  struct Case {
    const char* name;
    bool kills;
    float x;
    bool written;
  };
  const Case cases[] = {
      {"no kill: written at once", false, 0.25f, true},
      {"kill taken: nothing written", true, 0.25f, false},
      {"kill not taken: written at the end", true, 0.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.kill_if_x_nonzero = c.kills;
    d.color[0] = c.x;
    // Early writes are allowed in the killing cases too, so it is the translated shader that has
    // to put the write off.
    d.constants.flags |= kAlwaysWrite | DxbcShaderTranslator::kSysFlag_ROVDepthStencilEarlyWrite;
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    EXPECT_EQ(edram[kDepthBase + 40],
              c.written ? (EdramStoredDepth(d.z, false) << 8 | (kFill & 0xFF)) : kFill);
    EXPECT_EQ(edram[0], c.written ? EdramPackColor(d.color, 96)[0] : kFill);
  }
}

TEST_F(DxbcRovRun, UncoveredSamplesKeepColourWhilePendingDepthLands) {
  // 4x over a depth slope: guest sample 1 fails the depth test against a
  // nearer stored depth and takes the stencil's depth-fail replace, which
  // waits for the end of the shader; its colour is neither read nor written.
  EdramDepthStencilState state;
  state.pass_if_equal = false;
  state.pass_if_greater = false;
  state.depth_write = true;
  state.stencil_test = true;
  state.depth_fail_op = 2;
  state.stencil_reference = 0x5A;
  RovDraw d;
  d.z_per_x = 0.25f;
  d.host_samples = 4;
  d.constants.sample_count_log2[0] = 1;
  d.constants.sample_count_log2[1] = 1;
  d.constants.flags |= DxbcShaderTranslator::kSysFlag_ROVDepthStencil |
                       DxbcShaderTranslator::kSysFlag_ROVDepthPassIfLess |
                       DxbcShaderTranslator::kSysFlag_ROVDepthWrite |
                       DxbcShaderTranslator::kSysFlag_ROVStencilTest;
  for (std::uint32_t face = 0; face < 2; ++face) {
    d.constants.edram_stencil[face][0] = state.stencil_reference;
    d.constants.edram_stencil[face][1] = state.stencil_read_mask;
    d.constants.edram_stencil[face][2] = state.stencil_write_mask;
    d.constants.edram_stencil[face][3] = state.word_1();
  }
  const std::uint32_t words[] = {0, 80, 1, 81};
  const float depths[] = {0.4375f, 0.3125f, 0.6875f, 0.5625f};
  // 0.125 is nearer than the depth of any sample, but it is stored at sample 1 alone. The other
  // words hold the fill, whose depth 0xDEADBE is about 0.87, so their samples pass the less test.
  const std::uint32_t near_old = EdramStoredDepth(0.125f, false) << 8 | 0x11;
  d.edram[kDepthBase + 40 + words[1]] = near_old;
  std::vector<std::uint32_t> edram = Run(d);
  ASSERT_EQ(edram.size(), kEdramWords);
  const std::uint32_t color = EdramPackColor(d.color, 96)[0];
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t old = i == 1 ? near_old : kFill;
    EdramDepthStencilResult expected =
        EdramDepthStencilSample(state, old, EdramStoredDepth(depths[i], false));
    EXPECT_EQ(expected.pass, i != 1);
    EXPECT_EQ(edram[kDepthBase + 40 + words[i]], expected.result)
        << std::hex << edram[kDepthBase + 40 + words[i]];
    EXPECT_EQ(edram[words[i]], i == 1 ? kFill : color);
  }
}

// With function 4, greater, an alpha of 0.75 passes against the reference 0.5; with function 1,
// less, it fails and neither colour nor depth is written. Alpha to mask compares alpha with a
// threshold per sample: 0.6 at 4x exceeds 0.1875 and 0.4375 but not 0.6875 or 0.9375, so samples 1
// and 2 remain, 0b0110.
TEST_F(DxbcRovRun, AlphaTestAndAlphaToMaskClearCoverage) {
  struct Case {
    const char* name;
    std::uint32_t alpha_function;
    std::uint32_t alpha_to_mask;
    std::uint32_t log2_x, log2_y;
    float alpha;
    // Guest samples written (colour and depth).
    std::uint32_t samples;
  };
  const Case cases[] = {
      {"alpha test passes", 4, 0, 0, 0, 0.75f, 0b1},
      {"alpha test fails: nothing written", 1, 0, 0, 0, 0.75f, 0},
      // Pixel (0, 0) takes threshold offset 1 of pl_alpha_to_mask 1:
      // thresholds 0.6875, 0.1875, 0.4375, 0.9375 for samples 0-3 at 4x.
      {"alpha to mask 4x at 0.6", 7, 1, 1, 1, 0.6f, 0b0110},
      {"alpha to mask 4x at 0.3", 7, 1, 1, 1, 0.3f, 0b0010},
      // 0.375 and 0.875 at 2x, 0.75 at 1x.
      {"alpha to mask 2x at 0.6", 7, 1, 0, 1, 0.6f, 0b01},
      {"alpha to mask 1x at 0.8", 7, 1, 0, 0, 0.8f, 0b1},
      {"alpha to mask 1x at 0.7", 7, 1, 0, 0, 0.7f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RovDraw d;
    d.color[3] = c.alpha;
    d.host_samples = c.log2_y ? 4 : 1;
    // The base constants hold function 7, with all three bits set; or-ing function 1 or 4 in
    // without clearing them would leave 7.
    d.constants.flags &= ~DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Mask;
    d.constants.flags |= kAlwaysWrite |
                         (c.alpha_function << DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Shift);
    d.constants.alpha_test_reference = 0.5f;
    d.constants.alpha_to_mask = c.alpha_to_mask;
    d.constants.sample_count_log2[0] = c.log2_x;
    d.constants.sample_count_log2[1] = c.log2_y;
    std::vector<std::uint32_t> edram = Run(d);
    ASSERT_EQ(edram.size(), kEdramWords);
    const std::uint32_t words[] = {0, 80, 1, 81};
    const std::uint32_t color = EdramPackColor(d.color, 96)[0];
    const std::uint32_t depth = EdramStoredDepth(d.z, false) << 8 | (kFill & 0xFF);
    const std::uint32_t count = 1u << (c.log2_x + c.log2_y);
    for (std::uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const bool written = (c.samples >> i) & 1;
      EXPECT_EQ(edram[words[i]], written ? color : kFill);
      EXPECT_EQ(edram[kDepthBase + 40 + words[i]], written ? depth : kFill);
    }
  }
}

}  // namespace
}  // namespace qel::test

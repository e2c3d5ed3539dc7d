// The fragment stage on the host render-target path: the inputs and
// outputs a pixel shader declares from its key, the features and what it
// writes, its kills and render back-end code, each module checked at every
// version.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qel/graphics/xenos.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Modification = SpirvShaderTranslator::Modification;
using SystemConstants = SpirvShaderTranslator::SystemConstants;

// SPIR-V version words carry the major number in bits 16 to 23 and the minor in bits 8 to 15. The
// traces print version >> 8 & 0xFF, so 0x00010300 shows up as "version 3".
constexpr std::uint32_t kVersions[] = {0x00010000, 0x00010300, 0x00010400, 0x00010500};

ucode::AluOperand R(std::uint32_t index) { return ucode::AluOperand::Register(index); }

// oC<target> (or oDepth for 61) = r0.
ucode::Alu ExportR0(std::uint32_t export_register, std::uint32_t mask = 0b1111) {
  ucode::Alu alu;
  alu.vector_opcode = 2;
  alu.is_export = true;
  // Destinations 0 to 3 are colour targets and 61 is the depth. The depth exports pass the mask
  // 0b0001, so r0.x alone becomes the depth.
  alu.vector_dest = export_register;
  alu.vector_mask = mask;
  alu.src = {R(0), R(0), R(0)};
  return alu;
}

// kill_ne (scalar 38) of r0.x against 0.
ucode::Alu KillNe() {
  ucode::Alu kill;
  kill.scalar_opcode = 38;
  // The scalar result lands in r1.x, which leaves r0 as it was for the ExportR0 that follows a
  // kill in these programs.
  kill.scalar_dest = 1;
  kill.scalar_mask = 0b0001;
  kill.src = {R(0), R(0), ucode::AluOperand::Register(0, "x")};
  return kill;
}

// The parts of a pixel shader's modification key that these tests vary, written with designated
// initialisers so that a case names just the fields it changes. The defaults give four registers,
// no interpolators and no depth mode.
struct PixelKey {
  std::uint32_t interpolators = 0;
  std::uint32_t centroid = 0;
  std::uint32_t registers = 4;
  bool param_gen = false;
  // Has an effect only together with param_gen, and only below `registers`: register 5 with 4
  // registers is one of the cases and declares no pixel parameter inputs.
  std::uint32_t param_gen_register = 0;
  bool point = false;
  // As the cases name them: 0 no modifiers, 1 the early hint, 2 float24 truncating, 3 float24
  // rounding.
  std::uint32_t depth_stencil_mode = 0;
  // Fills the pixel bit fields of a Modification and returns the single word that holds them, the
  // form in which TranslateSpirv takes the key.
  std::uint64_t value() const {
    Modification m;
    m.pixel.interpolator_mask = interpolators;
    m.pixel.centroid_interpolator_mask = centroid;
    m.pixel.dynamic_register_count = registers;
    m.pixel.param_gen_used = param_gen;
    m.pixel.param_gen_register = param_gen_register;
    m.pixel.param_gen_is_point = point;
    m.pixel.depth_stencil_mode = depth_stencil_mode;
    return m.value;
  }
};

// A piece of disassembly text and the exact number of lines that must hold it. Zero demands that
// the text is absent, and 1 also catches a declaration emitted twice.
struct Expect {
  std::string text;
  std::size_t lines;
};

struct FragmentCase {
  const char* name;
  PixelKey key;
  std::vector<ucode::Alu> program;
  bool demote = true;
  bool sample_rate_shading = true;
  std::vector<Expect> expects;
};

// Starts from SpirvFeatures(true) and overrides the version and the two features that change the
// generated code, so a case does not depend on the device running the test.
SpirvFeatures Features(std::uint32_t version, bool demote, bool sample_rate_shading) {
  SpirvFeatures features(true);
  features.spirv_version = version;
  features.demote_to_helper_invocation = demote;
  features.sample_rate_shading = sample_rate_shading;
  return features;
}

// Translates each program with its key at every version and compares line counts in the
// disassembly. Nothing is drawn, so features the local device lacks can be covered as well.
TEST(SpirvTranslatorFragment, DeclarationsAndBackEndFollowTheKey) {
  const ucode::Alu color = ExportR0(0);
  const ucode::Alu depth = ExportR0(61, 0b0001);
  // Each row is a name, key, program, demotion, sample rate shading and expected line counts.
  // Locations are packed over the interpolators in use: mask 0b101 puts interpolator 0 at location
  // 0 and interpolator 2 at location 1. Point coordinates come after them, so mask 0b11 puts them
  // at location 2. The trailing space in "%pl_in_interpolator_1 " keeps longer names from
  // matching.
  const FragmentCase cases[] = {
      {"interpolators 0b101, centroid 0b100",
       {.interpolators = 0b101, .centroid = 0b100},
       {color},
       true,
       true,
       {{"OpDecorate %pl_in_interpolator_0 Location 0", 1},
        {"OpDecorate %pl_in_interpolator_2 Location 1", 1},
        {"OpDecorate %pl_in_interpolator_2 Centroid", 1},
        {"OpDecorate %pl_in_interpolator_0 Centroid", 0},
        {"%pl_in_interpolator_1 ", 0},
        {"OpDecorate %pl_out_fragment_data_0 Location 0", 1},
        {"OpDecorate %pl_out_fragment_data_0 Invariant", 1},
        {"pl_out_fragment_data_1", 0},
        {"OpVectorTimesScalar %v4float", 1}}},
      {"param gen out of the registers",
       {.registers = 4, .param_gen = true, .param_gen_register = 5},
       {SpirvWriteRegister(3), color},
       true,
       true,
       {{"OpDecorate %gl_FrontFacing BuiltIn FrontFacing", 0},
        {"pl_in_point_coordinates", 0}}},
      {"param gen in r0 over interpolator 0",
       {.interpolators = 0b1, .param_gen = true, .param_gen_register = 0},
       {color},
       true,
       true,
       {{"OpDecorate %gl_FrontFacing BuiltIn FrontFacing", 1},
        {"OpDecorate %gl_FragCoord BuiltIn FragCoord", 1},
        {"OpLoad %v4float %pl_in_interpolator_0", 0},
        {"OpBitwiseXor %uint", 1}}},
      {"param gen of a point",
       {.interpolators = 0b11, .param_gen = true, .param_gen_register = 2, .point = true},
       {SpirvWriteRegister(3), color},
       true,
       true,
       {{"OpDecorate %pl_in_point_coordinates Location 2", 1},
        {"OpDecorate %gl_FrontFacing BuiltIn FrontFacing", 0},
        {"OpExtInst %v2float", 1},
        {"OpLoad %v4float %pl_in_interpolator_1", 1}}},
      {"float24 truncating without depth",
       {.depth_stencil_mode = 2},
       {color},
       true,
       true,
       {{"OpDecorate %gl_SampleID BuiltIn SampleId", 1},
        {"OpDecorate %gl_SampleID Flat", 1},
        {"OpDecorate %gl_FragDepth BuiltIn FragDepth", 1},
        {"OpExecutionMode %main DepthReplacing", 1},
        {"OpExecutionMode %main DepthLess", 1},
        {"OpCapability SampleRateShading", 1},
        {"OpLoad %int %gl_SampleID", 1}}},
      {"float24 rounding without depth",
       {.depth_stencil_mode = 3},
       {color},
       true,
       true,
       {{"OpDecorate %gl_SampleID BuiltIn SampleId", 1},
        {"OpExecutionMode %main DepthLess", 0}}},
      {"float24 truncating with the shader's depth",
       {.depth_stencil_mode = 2},
       {color, depth},
       true,
       true,
       {{"gl_SampleID", 0},
        {"OpExecutionMode %main DepthLess", 0},
        {"OpLoad %float %gl_FragDepth", 1}}},
      {"alpha condition with sample rate shading",
       {},
       {color},
       true,
       true,
       {{"OpDecorate %gl_SampleMask BuiltIn SampleMask", 1},
        {"OpSwitch", 1},
        {"OpFUnordNotEqual %bool", 1}}},
      {"alpha condition without sample rate shading",
       {},
       {color},
       true,
       false,
       {{"gl_SampleMask", 0}, {"OpFUnordNotEqual %bool", 1}, {"OpSwitch", 0}}},
      {"early hint skips the alpha test",
       {.depth_stencil_mode = 1},
       {color},
       true,
       true,
       {{"gl_SampleMask", 0},
        {"OpFUnordNotEqual", 0},
        {"OpExecutionMode %main EarlyFragmentTests", 1}}},
      {"early hint with a kill keeps the tests late",
       {.depth_stencil_mode = 1},
       {KillNe(), color},
       true,
       true,
       {{"OpExecutionMode %main EarlyFragmentTests", 0},
        {"OpDecorate %gl_SampleMask BuiltIn SampleMask", 1}}},
      {"kill without demotion",
       {},
       {KillNe(), color},
       false,
       true,
       {{"%pl_var_kill_pixel = OpVariable", 1},
        {"OpLoad %bool %pl_var_kill_pixel", 1},
        {"OpDemoteToHelperInvocation", 0}}},
      {"kill with demotion",
       {},
       {KillNe(), color},
       true,
       true,
       {{"pl_var_kill_pixel", 0},
        {"OpDemoteToHelperInvocation", 1},
        {"OpExtension \"SPV_EXT_demote_to_helper_invocation\"", 1}}},
      {"no colour target",
       {},
       {SpirvWriteRegister(1)},
       true,
       true,
       {{"pl_out_fragment_data", 0}, {"gl_SampleMask", 0}, {"OpKill", 0}}},
  };
  for (const FragmentCase& c : cases) {
    for (std::uint32_t version : kVersions) {
      // The shift binds tighter than the mask: 0x00010400 >> 8 is 0x104, and & 0xFF leaves 4.
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version >> 8 & 0xFF));
      SpirvProbeTranslator translator(Features(version, c.demote, c.sample_rate_shading));
      SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                              SpirvProgramOf(c.program), c.key.value());
      // A failed ASSERT leaves the whole test, since the disassembly of an untranslated shader is
      // not worth searching. The EXPECTs below let the remaining cases run.
      ASSERT_TRUE(shader.valid);
      EXPECT_EQ(shader.validation, "");
      for (const Expect& e : c.expects) {
        EXPECT_EQ(CountSpirvLines(shader.disassembly, e.text), e.lines) << e.text;
      }
    }
  }
}

// Covers the shader generated without any guest program, where the depth mode is the only input.
// The modes that convert to float24 have to read the sample index and store a depth; the other two
// do neither.
TEST(SpirvTranslatorFragment, DepthOnlyShadersRunPerSampleInFloat24Modes) {
  struct Case {
    Modification::DepthStencilMode mode;
    std::size_t per_sample_lines;
    // DepthLess promises a stored depth no greater than the fragment's own. Truncation can only
    // lower a depth, so it can make that promise; rounding may raise one, so its count is 0.
    std::size_t depth_less_lines;
  } cases[] = {{Modification::DepthStencilMode::kNoModifiers, 0, 0},
               {Modification::DepthStencilMode::kEarlyHint, 0, 0},
               {Modification::DepthStencilMode::kFloat24Truncating, 1, 1},
               {Modification::DepthStencilMode::kFloat24Rounding, 1, 0}};
  for (const Case& c : cases) {
    for (std::uint32_t version : kVersions) {
      SCOPED_TRACE(std::to_string(std::uint32_t(c.mode)) + ", version " +
                   std::to_string(version >> 8 & 0xFF));
      // The last argument chooses the path: false is host render targets, as in this file's other
      // translators, and true is the fragment shader interlock. The one before it says whether two
      // samples are native.
      SpirvShaderTranslator translator(Features(version, true, true), true, true, false);
      std::vector<std::uint8_t> bytes = translator.CreateDepthOnlyFragmentShader(c.mode);
      std::string disassembly = DisassembleSpirv(bytes);
      EXPECT_EQ(ValidateSpirv(bytes), "");
      EXPECT_EQ(CountSpirvLines(disassembly, "OpLoad %int %gl_SampleID"), c.per_sample_lines);
      // Shares the count with the sample index load above, because the depth is stored exactly in
      // the modes that evaluate it per sample.
      EXPECT_EQ(CountSpirvLines(disassembly, "OpStore %gl_FragDepth"),
                c.per_sample_lines);
      EXPECT_EQ(CountSpirvLines(disassembly, "OpExecutionMode %main DepthLess"),
                c.depth_less_lines);
      EXPECT_EQ(CountSpirvLines(disassembly, "pl_in_interpolator"), 0u);
    }
  }
}

// Pixel shaders drawn over a 2x2 quad on lavapipe.
class SpirvTranslatorFragmentRun : public VulkanTest {
 protected:
  // The base class sets up Vulkan first. The runner may come back null, so each test begins by
  // checking it and returns early without one.
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  // Undoes SetUp in reverse, so the runner is gone before the base class tears down what was set
  // up ahead of it.
  void TearDown() override {
    runner_.reset();
    VulkanTest::TearDown();
  }

  // What one draw leaves in the attachments, row by row: pixel i is at x = i & 1, y = i >> 1.
  struct Drawn {
    std::array<std::array<float, 4>, SpirvShaderRunner::kQuadPixels> colors;
    std::array<float, SpirvShaderRunner::kQuadPixels> depths;
  };
  // Draws with interpolator 0 = `r0`, at depth `z`.
  bool Draw(const SpirvFeatures& features, const std::vector<ucode::Alu>& program,
            std::uint64_t key, const SystemConstants& constants, std::array<float, 4> r0, float z,
            Drawn& drawn, VkFrontFace front_face = VK_FRONT_FACE_CLOCKWISE) {
    // Scales x by scale_x_ and leaves y at 1, so a test can tell the two axes apart.
    SpirvShaderTranslator translator(features, true, true, false, scale_x_, 1);
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                            SpirvProgramOf(program), key);
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    // The ASSERT macros need a void function, so Draw records failures with EXPECT and returns
    // false to keep a bad module from the driver. Callers just move on to the next case, as the
    // failure is already reported.
    if (!shader.valid || !shader.validation.empty()) {
      return false;
    }
    SpirvShaderInputs inputs;
    inputs.system_constants.resize(sizeof(constants));
    std::memcpy(inputs.system_constants.data(), &constants, sizeof(constants));
    // Sixteen floats make four vectors: vector 0 holds interpolator 0, vector 1 holds interpolator
    // 1, vector 2 stays zero, and element 12, the x of vector 3, holds the depth of the quad.
    inputs.float_constants.assign(16, 0.0f);
    std::memcpy(inputs.float_constants.data(), r0.data(), sizeof(r0));
    std::memcpy(inputs.float_constants.data() + 4, interpolator_1_.data(),
                sizeof(interpolator_1_));
    inputs.float_constants[12] = z;
    inputs.shared_memory.assign(1024, 0);
    std::string error;
    bool drawn_ok = runner_->DrawQuad(shader.words, inputs, drawn.colors, drawn.depths, error,
                                      front_face);
    EXPECT_TRUE(drawn_ok) << error;
    return drawn_ok;
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
  // The draw resolution scale on x of the translation, and interpolator 1.
  std::uint32_t scale_x_ = 1;
  std::array<float, 4> interpolator_1_ = {};
};

// Constants that let a colour through unchanged. A zeroed alpha function would be 0, which rejects
// every pixel, and a zeroed exponent bias would multiply every colour to zero, so both have to be
// filled in.
SystemConstants PlainConstants() {
  SystemConstants c = {};
  c.flags = SpirvShaderTranslator::sys_flag_alpha_test_function;
  for (float& bias : c.color_exp_bias) {
    bias = 1.0f;
  }
  return c;
}

// Runs each kill in both forms, through demotion and through the kill variable, and expects the
// same pixels from each.
TEST_F(SpirvTranslatorFragmentRun, KillsLeaveThePixelUnwritten) {
  if (!runner_) {
    return;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ucode::Alu kills_eq = KillNe();
  // Same operands as kill_ne with the other comparison, so the two differ only in which values of
  // r0.x they kill.
  kills_eq.scalar_opcode = 35;
  struct Case {
    const char* name;
    ucode::Alu kill;
    float x;
    // NaN differs from 0 in an unordered comparison, so kill_ne has to kill it. An ordered
    // comparison would be false and let the pixel through.
    bool killed;
  } cases[] = {{"kill_ne of NaN", KillNe(), nan, true},
               {"kill_ne of 0", KillNe(), 0.0f, false},
               {"kills_eq of 0", kills_eq, 0.0f, true},
               {"kills_eq of 1", kills_eq, 1.0f, false}};
  for (const Case& c : cases) {
    for (bool demote : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (demote ? ", demotion" : ", kill variable"));
      SpirvFeatures features(&runner_->device());
      // The demotion run needs the device feature. The run without it is forced by clearing the
      // feature, so the kill variable is covered on devices that have demotion too.
      if (demote && !features.demote_to_helper_invocation) {
        continue;
      }
      features.demote_to_helper_invocation = demote;
      Drawn drawn;
      if (!Draw(features, {c.kill, ExportR0(0)}, PixelKey{.interpolators = 1}.value(),
                PlainConstants(), {c.x, 0.25f, 0.5f, 0.75f}, 0.5f, drawn)) {
        continue;
      }
      for (const auto& color : drawn.colors) {
        // Looks at green, a constant 0.25, because red carries the value under test and may be
        // NaN, which compares equal to nothing.
        EXPECT_EQ(color[1], c.killed ? SpirvShaderRunner::kDrawClearValue : 0.25f);
      }
    }
  }
}

// Draws all eight alpha functions against reference 0.5 with alphas below, at and above it and
// NaN: 32 draws.
TEST_F(SpirvTranslatorFragmentRun, AlphaTestPassesOnlyNotEqualAndAlwaysForNaN) {
  if (!runner_) {
    return;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::uint32_t func = 0; func < 8; ++func) {
    for (float alpha : {nan, 0.25f, 0.5f, 0.75f}) {
      SCOPED_TRACE("function " + std::to_string(func) + ", alpha " + std::to_string(alpha));
      SystemConstants c = PlainConstants();
      // Replaces the flags of PlainConstants instead of adding to them, since OR-ing into an
      // already full function field would leave every case at 7.
      c.flags = func << SpirvShaderTranslator::sys_flag_alpha_test_function_shift;
      c.alpha_test_reference = 0.5f;
      bool pass;
      if (std::isnan(alpha)) {
        // NaN is neither less, equal nor greater. Only 5, less or greater, which is "not equal",
        // and 7, always, let it pass; function 6, greater or equal, rejects it.
        pass = func == 5 || func == 7;
      } else {
        // Bit 0 passes smaller alphas, bit 1 equal ones and bit 2 greater ones. Function 3 with
        // alpha 0.5 passes through bit 1, and with 0.75 it fails since bit 2 is clear.
        pass = ((func & 1) && alpha < 0.5f) || ((func & 2) && alpha == 0.5f) ||
               ((func & 4) && alpha > 0.5f);
      }
      Drawn drawn;
      if (!Draw(SpirvFeatures(&runner_->device()), {ExportR0(0)},
                PixelKey{.interpolators = 1}.value(), c, {0.125f, 0.25f, 0.375f, alpha}, 0.5f,
                drawn)) {
        continue;
      }
      for (const auto& color : drawn.colors) {
        // Red stays at 0.125 whatever the alpha is, so the check also works when alpha is NaN.
        EXPECT_EQ(color[0], pass ? 0.125f : SpirvShaderRunner::kDrawClearValue);
      }
    }
  }
}

TEST_F(SpirvTranslatorFragmentRun, AlphaToMaskCoversByQuadOffsets) {
  if (!runner_) {
    return;
  }
  SpirvFeatures features(&runner_->device());
  // Without sample rate shading the translator leaves out gl_SampleMask, as the declaration cases
  // show, so there would be no mask to check.
  if (!features.sample_rate_shading) {
    GTEST_SKIP() << "no sample rate shading";
  }
  // The alpha function stays at "always", so any pixel missing from the result was removed by the
  // coverage mask and not by the alpha test.
  SystemConstants c = PlainConstants();
  c.alpha_to_mask = 0xE4;
  Drawn drawn;
  if (!Draw(features, {ExportR0(0)}, PixelKey{.interpolators = 1}.value(), c,
            {0.125f, 0.25f, 0.375f, 0.6f}, 0.5f, drawn)) {
    return;
  }
  // Rows of two: (0,0), (1,0), (0,1), (1,1); thresholds 1, 0.75, 0.5, 0.25.
  const bool covered[4] = {false, false, true, true};
  // Alpha 0.6 falls short of the upper row's thresholds 1 and 0.75 but reaches the lower row's 0.5
  // and 0.25, so the lower two pixels are drawn and the upper two keep the clear value.
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(drawn.colors[i][0], covered[i] ? 0.125f : SpirvShaderRunner::kDrawClearValue);
  }
}

TEST_F(SpirvTranslatorFragmentRun, ExponentBiasAndGammaEncodeTheColor) {
  if (!runner_) {
    return;
  }
  struct Case {
    const char* name;
    bool gamma;
    float bias;
  } cases[] = {{"plain", false, 1.0f}, {"bias 2", false, 2.0f}, {"gamma, bias 0.5", true, 0.5f}};
  const std::array<float, 4> color = {0.0625f, 0.25f, 0.75f, 0.5f};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    SystemConstants c = PlainConstants();
    c.color_exp_bias[0] = cs.bias;
    if (cs.gamma) {
      // The gamma flags are one bit per colour target starting at this shift; an unshifted 1 picks
      // target 0, the one the program writes.
      c.flags |= 1u << SpirvShaderTranslator::sys_flag_color_target_gamma_shift;
    }
    Drawn drawn;
    if (!Draw(SpirvFeatures(&runner_->device()), {ExportR0(0)},
              PixelKey{.interpolators = 1}.value(), c, color, 0.5f, drawn)) {
      continue;
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
      float biased = color[i] * cs.bias;
      // The bias is applied before the encoding, and alpha is not encoded. In the gamma case red
      // becomes LinearToPWLGamma(0.0625 * 0.5), while alpha is simply 0.5 * 0.5 = 0.25. With bias
      // 2, blue is expected as 1.5, with no clamp to 1.
      float expected = cs.gamma && i < 3 ? xenos::LinearToPWLGamma(biased) : biased;
      EXPECT_NEAR(drawn.colors[0][i], expected, 1.0f / 1024.0f) << i;
    }
  }
}

// The host depth buffer holds half the guest depth. The float24 modes double the fragment's depth,
// convert it to 20e4 and back and halve the result; a depth written by the shader is already in
// guest range and is not doubled.
TEST_F(SpirvTranslatorFragmentRun, Float24DepthIsHalfTheConvertedDepth) {
  if (!runner_) {
    return;
  }
  struct Case {
    const char* name;
    std::uint32_t mode;
    bool shader_depth;
    float z;
  };
  // A depth whose dropped mantissa bits round up: the modes differ on it.
  const float kGuest = std::bit_cast<float>(0x3E99999Eu);
  // The low three mantissa bits of the constant are 0b110, above the halfway 0b100, so rounding
  // goes up where truncation drops them. If both conversions agreed, the truncating and rounding
  // cases could not tell the modes apart.
  ASSERT_NE(xenos::Float32To20e4(kGuest, true), xenos::Float32To20e4(kGuest, false));
  // Without a shader depth the quad is drawn at kGuest / 2, which doubles back to kGuest exactly.
  // With one it is drawn at an unrelated 0.1, so using the fragment's depth by mistake gives a
  // wrong result.
  const Case cases[] = {{"truncating", 2, false, kGuest / 2},
                        {"rounding", 3, false, kGuest / 2},
                        {"no modifiers", 0, false, kGuest / 2},
                        {"truncating, shader depth", 2, true, 0.1f},
                        {"rounding, shader depth", 3, true, 0.1f}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<ucode::Alu> program = {ExportR0(0)};
    if (cs.shader_depth) {
      program.push_back(ExportR0(61, 0b0001));
    }
    // The shader's depth is r0.x.
    float guest = cs.shader_depth ? kGuest : cs.z * 2.0f;
    Drawn drawn;
    if (!Draw(SpirvFeatures(&runner_->device()), program,
              PixelKey{.interpolators = 1, .depth_stencil_mode = cs.mode}.value(),
              PlainConstants(), {kGuest, 0.0f, 0.0f, 1.0f}, cs.z, drawn)) {
      continue;
    }
    float expected = cs.mode >= 2 ? xenos::Float20e4To32(xenos::Float32To20e4(guest, cs.mode == 3)) * 0.5f
                                  : (cs.shader_depth ? guest : cs.z);
    for (float depth : drawn.depths) {
      // The truncated and rounded depths are one 20-bit mantissa step apart, 8 float steps, while
      // EXPECT_FLOAT_EQ forgives 4, so a swapped mode is caught.
      EXPECT_FLOAT_EQ(depth, expected);
    }
  }
}

// Exports the pixel parameters from r0 and checks the flags carried in sign bits: a negative x
// marks a back face of a polygon and a negative z marks a line.
TEST_F(SpirvTranslatorFragmentRun, ParamGenCarriesPositionFacingAndLine) {
  if (!runner_) {
    return;
  }
  struct Case {
    const char* name;
    std::uint32_t flags;
    // Reversing which winding counts as front turns the same quad into a back face, with no change
    // to its vertices.
    VkFrontFace front_face;
    bool negative_x;
    bool negative_zero_z;
  } cases[] = {
      {"polygon, front", SpirvShaderTranslator::sys_flag_primitive_polygonal,
       VK_FRONT_FACE_CLOCKWISE, false, false},
      {"polygon, back", SpirvShaderTranslator::sys_flag_primitive_polygonal,
       VK_FRONT_FACE_COUNTER_CLOCKWISE, true, false},
      {"no faces, back", 0, VK_FRONT_FACE_COUNTER_CLOCKWISE, false, false},
      {"line", SpirvShaderTranslator::sys_flag_primitive_line, VK_FRONT_FACE_CLOCKWISE, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemConstants constants = PlainConstants();
    // Adds to the flags so that the alpha function of PlainConstants stays at "always".
    constants.flags |= c.flags;
    Drawn drawn;
    // Interpolator 0 is passed too: the pixel parameters win in r0.
    if (!Draw(SpirvFeatures(&runner_->device()), {ExportR0(0)},
              PixelKey{.interpolators = 1, .param_gen = true, .param_gen_register = 0}.value(),
              constants, {7.0f, 7.0f, 7.0f, 7.0f}, 0.5f, drawn, c.front_face)) {
      continue;
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      float x = float(i & 1), y = float(i >> 1);
      const auto& r0 = drawn.colors[i];
      EXPECT_EQ(r0[0], c.negative_x ? -x : x);
      // -0.0 equals 0.0, so in column 0 the comparison above passes with either sign. The sign bit
      // has to be checked by itself.
      EXPECT_EQ(std::signbit(r0[0]), c.negative_x);
      EXPECT_EQ(r0[1], y);
      EXPECT_EQ(r0[2], 0.0f);
      // For a line z is -0.0: the comparison with 0.0 holds in every case, and only this check
      // tells a line from the rest.
      EXPECT_EQ(std::signbit(r0[2]), c.negative_zero_z);
      EXPECT_EQ(r0[3], 0.0f);
    }
  }
}

TEST_F(SpirvTranslatorFragmentRun, ParamGenOfPointsAndScaledDraws) {
  if (!runner_) {
    return;
  }
  struct Case {
    const char* name;
    bool point;
    std::uint32_t scale_x;
  } cases[] = {{"point", true, 1}, {"scale 2", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Draw reads this member when it builds the translator, so it has to be set before each draw.
    scale_x_ = c.scale_x;
    // The point coordinates follow interpolator 0 and are clamped.
    interpolator_1_ = {-0.5f, 1.5f, 0.0f, 0.0f};
    Drawn drawn;
    if (!Draw(SpirvFeatures(&runner_->device()), {ExportR0(0)},
              PixelKey{.interpolators = 1,
                       .param_gen = true,
                       .param_gen_register = 0,
                       .point = c.point}
                  .value(),
              PlainConstants(), {7.0f, 7.0f, 7.0f, 7.0f}, 0.5f, drawn)) {
      continue;
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      // The position is reported in guest pixels: at scale 2, host column 1 becomes 0.5. The y
      // axis is drawn at scale 1 and keeps whole rows.
      float x = std::floor(float(i & 1)) / float(c.scale_x), y = float(i >> 1);
      const auto& r0 = drawn.colors[i];
      EXPECT_EQ(r0[0], x);
      if (c.point) {
        EXPECT_EQ(r0[1], -y);
        // A point is marked by the sign of y. Row 0 gives -0.0, which equals 0.0, so the sign bit
        // is needed here as well. The point coordinates are then in z and w, with -0.5 clamped to
        // 0 and 1.5 to 1.
        EXPECT_TRUE(std::signbit(r0[1]));
        EXPECT_EQ(r0[2], 0.0f);
        EXPECT_EQ(r0[3], 1.0f);
      } else {
        EXPECT_EQ(r0[1], y);
        EXPECT_EQ(r0[3], 0.0f);
      }
    }
  }
}

}  // namespace
}  // namespace qel::test

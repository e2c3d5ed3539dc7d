// The fragment stage on the host render-target path: the inputs and
// outputs a pixel shader declares from its key, the features and what it
// writes, its kills and render back-end code, each module checked at every
// version.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_test/spirv_check.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Modification = SpirvShaderTranslator::Modification;

constexpr std::uint32_t kVersions[] = {0x00010000, 0x00010300, 0x00010400, 0x00010500};

ucode::AluOperand R(std::uint32_t index) { return ucode::AluOperand::Register(index); }

// oC<target> (or oDepth for 61) = r0.
ucode::Alu ExportR0(std::uint32_t export_register, std::uint32_t mask = 0b1111) {
  ucode::Alu alu;
  alu.vector_opcode = 2;
  alu.is_export = true;
  alu.vector_dest = export_register;
  alu.vector_mask = mask;
  alu.src = {R(0), R(0), R(0)};
  return alu;
}

// kill_ne (scalar 38) of r0.x against 0.
ucode::Alu KillNe() {
  ucode::Alu kill;
  kill.scalar_opcode = 38;
  kill.scalar_dest = 1;
  kill.scalar_mask = 0b0001;
  kill.src = {R(0), R(0), ucode::AluOperand::Register(0, "x")};
  return kill;
}

struct PixelKey {
  std::uint32_t interpolators = 0;
  std::uint32_t centroid = 0;
  std::uint32_t registers = 4;
  bool param_gen = false;
  std::uint32_t param_gen_register = 0;
  bool point = false;
  std::uint32_t depth_stencil_mode = 0;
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

SpirvFeatures Features(std::uint32_t version, bool demote, bool sample_rate_shading) {
  SpirvFeatures features(true);
  features.spirv_version = version;
  features.demote_to_helper_invocation = demote;
  features.sample_rate_shading = sample_rate_shading;
  return features;
}

TEST(SpirvTranslatorFragment, DeclarationsAndBackEndFollowTheKey) {
  const ucode::Alu color = ExportR0(0);
  const ucode::Alu depth = ExportR0(61, 0b0001);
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
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version >> 8 & 0xFF));
      SpirvProbeTranslator translator(Features(version, c.demote, c.sample_rate_shading));
      SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                              SpirvProgramOf(c.program), c.key.value());
      ASSERT_TRUE(shader.valid);
      EXPECT_EQ(shader.validation, "");
      for (const Expect& e : c.expects) {
        EXPECT_EQ(CountSpirvLines(shader.disassembly, e.text), e.lines) << e.text;
      }
    }
  }
}

TEST(SpirvTranslatorFragment, DepthOnlyShadersRunPerSampleInFloat24Modes) {
  struct Case {
    Modification::DepthStencilMode mode;
    std::size_t per_sample_lines;
    std::size_t depth_less_lines;
  } cases[] = {{Modification::DepthStencilMode::kNoModifiers, 0, 0},
               {Modification::DepthStencilMode::kEarlyHint, 0, 0},
               {Modification::DepthStencilMode::kFloat24Truncating, 1, 1},
               {Modification::DepthStencilMode::kFloat24Rounding, 1, 0}};
  for (const Case& c : cases) {
    for (std::uint32_t version : kVersions) {
      SCOPED_TRACE(std::to_string(std::uint32_t(c.mode)) + ", version " +
                   std::to_string(version >> 8 & 0xFF));
      SpirvShaderTranslator translator(Features(version, true, true), true, true, false);
      std::vector<std::uint8_t> bytes = translator.CreateDepthOnlyFragmentShader(c.mode);
      std::string disassembly = DisassembleSpirv(bytes);
      EXPECT_EQ(ValidateSpirv(bytes), "");
      EXPECT_EQ(CountSpirvLines(disassembly, "OpLoad %int %gl_SampleID"), c.per_sample_lines);
      EXPECT_EQ(CountSpirvLines(disassembly, "OpStore %gl_FragDepth"),
                c.per_sample_lines);
      EXPECT_EQ(CountSpirvLines(disassembly, "OpExecutionMode %main DepthLess"),
                c.depth_less_lines);
      EXPECT_EQ(CountSpirvLines(disassembly, "pl_in_interpolator"), 0u);
    }
  }
}

}  // namespace
}  // namespace qel::test

// Pixel shaders of the fragment-shader-interlock path. Lavapipe offers no
// fragment shader interlock, so these modules are not drawn: each is
// checked by the validator at every version and its structure read from
// the disassembly (the arithmetic runs in spirv_fsi_emitter_test).

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "qel/graphics/xenos.h"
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

ucode::Alu KillNe() {
  ucode::Alu kill;
  kill.scalar_opcode = 38;
  kill.scalar_dest = 1;
  kill.scalar_mask = 0b0001;
  kill.src = {R(0), R(0), ucode::AluOperand::Register(0, "x")};
  return kill;
}

// Constant 12 into eA, then eM0.
std::vector<ucode::Alu> MemExport() {
  ucode::Alu address;
  address.vector_opcode = 11;
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {R(0), R(0), ucode::AluOperand::Constant(12)};
  ucode::Alu data = SpirvWriteRegister(33);
  data.is_export = true;
  return {address, data};
}

std::uint64_t Key(std::uint32_t depth_stencil_mode) {
  Modification m;
  m.pixel.interpolator_mask = 0b1;
  m.pixel.dynamic_register_count = 4;
  m.pixel.depth_stencil_mode = depth_stencil_mode;
  return m.value;
}

// Line numbers of the lines holding `text`.
std::vector<std::size_t> LinesWith(const std::string& disassembly, const std::string& text) {
  std::vector<std::size_t> lines;
  std::istringstream stream(disassembly);
  std::string line;
  for (std::size_t n = 0; std::getline(stream, line); ++n) {
    if (line.find(text) != std::string::npos) {
      lines.push_back(n);
    }
  }
  return lines;
}

// Every EDRAM access chain lies between the one begin and the one end of
// the interlock, which closes the function's last block.
void ExpectEdramInsideInterlock(const std::string& disassembly) {
  std::vector<std::size_t> begins = LinesWith(disassembly, "OpBeginInvocationInterlockEXT");
  std::vector<std::size_t> ends = LinesWith(disassembly, "OpEndInvocationInterlockEXT");
  ASSERT_EQ(begins.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  std::vector<std::size_t> accesses = LinesWith(disassembly, "OpAccessChain");
  std::size_t edram_accesses = 0;
  std::istringstream stream(disassembly);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(stream, line)) {
    all.push_back(line);
  }
  for (std::size_t n : accesses) {
    if (all[n].find("%pl_edram ") == std::string::npos) {
      continue;
    }
    ++edram_accesses;
    EXPECT_GT(n, begins[0]) << all[n];
    EXPECT_LT(n, ends[0]) << all[n];
  }
  EXPECT_GT(edram_accesses, 0u);
  // Nothing but the return and the function's end follow the end.
  ASSERT_GE(all.size(), ends[0] + 3);
  EXPECT_NE(all[ends[0] + 1].find("OpReturn"), std::string::npos);
}

struct FsiCase {
  const char* name;
  std::vector<ucode::Alu> program;
  bool early;
  bool demote = true;
  bool sample_interlock = true;
  bool native_2x = true;
  std::uint32_t scale = 1;
  std::uint32_t color_targets = 1;
  std::uint32_t depth_stencil_mode = 0;
};

TEST(SpirvTranslatorFsi, KeysGiveValidModulesWithTheTestInTheInterlock) {
  std::vector<ucode::Alu> exporting = MemExport();
  exporting.push_back(ExportR0(0));
  const FsiCase cases[] = {
      {"colour 0, early", {ExportR0(0)}, true},
      {"colour 0, pixel interlock", {ExportR0(0)}, true, true, false},
      {"colour 0 to 3", {ExportR0(0), ExportR0(1), ExportR0(2), ExportR0(3)}, true, true, true,
       true, 1, 0b1111},
      {"colour 1 only, no alpha test", {ExportR0(1)}, true, true, true, true, 1, 0b10},
      {"kill with demotion", {KillNe(), ExportR0(0)}, true, true},
      {"kill without demotion", {KillNe(), ExportR0(0)}, true, false},
      {"depth written: late", {ExportR0(61, 0b0001), ExportR0(0)}, false},
      {"depth written without colour", {ExportR0(61, 0b0001)}, false, true, true, true, 1, 0},
      {"memory export: late", exporting, false},
      {"memory export at scale 2", exporting, false, true, true, true, 2},
      {"two samples without native 2x", {ExportR0(0)}, true, true, true, false},
      {"no colour target", {SpirvWriteRegister(1)}, true, true, true, true, 1, 0},
      {"scale 3, kill, no demotion, pixel interlock", {KillNe(), ExportR0(0)}, true, false,
       false, false, 3},
      {"early hint", {ExportR0(0)}, true, true, true, true, 1, 1, 1},
      {"float24 truncating", {ExportR0(0)}, true, true, true, true, 1, 1, 2},
      {"float24 rounding, depth written", {ExportR0(61, 0b0001), ExportR0(0)}, false, true,
       true, true, 1, 1, 3},
  };
  for (const FsiCase& c : cases) {
    for (std::uint32_t version : kVersions) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version >> 8 & 0xFF));
      SpirvFeatures features(true);
      features.spirv_version = version;
      features.demote_to_helper_invocation = c.demote;
      features.fragment_shader_sample_interlock = c.sample_interlock;
      SpirvShaderTranslator translator(features, true, c.native_2x, true, c.scale, c.scale);
      SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                              SpirvProgramOf(c.program), Key(c.depth_stencil_mode));
      ASSERT_TRUE(shader.valid);
      EXPECT_EQ(shader.validation, "");
      const std::string& d = shader.disassembly;
      ExpectEdramInsideInterlock(d);
      EXPECT_EQ(CountSpirvLines(d, "OpExtension \"SPV_EXT_fragment_shader_interlock\""), 1u);
      EXPECT_EQ(CountSpirvLines(d, "OpExecutionMode %main SampleInterlockOrderedEXT"),
                c.sample_interlock ? 1u : 0u);
      EXPECT_EQ(CountSpirvLines(d, "OpExecutionMode %main PixelInterlockOrderedEXT"),
                c.sample_interlock ? 0u : 1u);
      // The early test keeps whole quads alive past it.
      EXPECT_EQ(CountSpirvLines(d, "OpDPdxFine"), c.early ? 1u : 0u);
      if (c.early) {
        std::vector<std::size_t> begins = LinesWith(d, "OpBeginInvocationInterlockEXT");
        std::vector<std::size_t> loops = LinesWith(d, "OpLoopMerge");
        ASSERT_FALSE(loops.empty());
        EXPECT_LT(begins[0], loops[0]);
      }
      // Flag bit 23 guards the test.
      EXPECT_GE(CountSpirvLines(d, "%uint_8388608"), 2u);
      // No host attachments or early host tests on this path.
      EXPECT_EQ(CountSpirvLines(d, "pl_out_fragment_data"), 0u);
      EXPECT_EQ(CountSpirvLines(d, "gl_FragDepth"), 0u);
      EXPECT_EQ(CountSpirvLines(d, "EarlyFragmentTests"), 0u);
      EXPECT_EQ(CountSpirvLines(d, "OpDecorate %gl_SampleMaskIn BuiltIn SampleMask"), 1u);
      EXPECT_EQ(CountSpirvLines(d, "OpDecorate %pl_edram Binding 1"), 1u);
      for (std::uint32_t rt = 0; rt < 4; ++rt) {
        EXPECT_EQ(CountSpirvLines(d, "%pl_var_fragment_data_" + std::to_string(rt) +
                                         " = OpVariable"),
                  (c.color_targets >> rt) & 1)
            << rt;
      }
      EXPECT_EQ(CountSpirvLines(d, "%pl_var_fsi_color_written = OpVariable"),
                c.color_targets ? 1u : 0u);
      // Without demotion a kill clears the mask; alpha tests only colour 0.
      bool kills = c.program.size() > 1 && c.program[0].scalar_opcode == 38;
      EXPECT_EQ(CountSpirvLines(d, "%pl_var_kill_pixel = OpVariable"),
                kills && !c.demote ? 1u : 0u);
      // The alpha test or a kill may narrow the mask; demoted invocations
      // then drop out.
      bool narrowed = kills || (c.color_targets & 1);
      EXPECT_EQ(CountSpirvLines(d, "OpIsHelperInvocationEXT"), narrowed && c.demote ? 1u : 0u);
    }
  }
}

TEST(SpirvTranslatorFsi, DepthOnlyShaderTestsLateInTheInterlock) {
  for (std::uint32_t version : kVersions) {
    SCOPED_TRACE("version " + std::to_string(version >> 8 & 0xFF));
    SpirvFeatures features(true);
    features.spirv_version = version;
    SpirvShaderTranslator translator(features, true, true, true);
    std::vector<std::uint8_t> bytes =
        translator.CreateDepthOnlyFragmentShader(Modification::DepthStencilMode::kNoModifiers);
    std::string d = DisassembleSpirv(bytes);
    EXPECT_EQ(ValidateSpirv(bytes), "");
    EXPECT_EQ(CountSpirvLines(d, "OpName %pl_edram \"pl_edram\""), 1u);
    EXPECT_EQ(CountSpirvLines(d, "OpDecorate %gl_FragCoord BuiltIn FragCoord"), 1u);
    EXPECT_EQ(CountSpirvLines(d, "OpDecorate %gl_FrontFacing BuiltIn FrontFacing"), 1u);
    EXPECT_EQ(CountSpirvLines(d, "OpDecorate %gl_SampleMaskIn BuiltIn SampleMask"), 1u);
    EXPECT_EQ(CountSpirvLines(d, "pl_in_interpolator"), 0u);
    EXPECT_EQ(CountSpirvLines(d, "pl_var_fragment"), 0u);
    EXPECT_EQ(CountSpirvLines(d, "OpDPdxFine"), 0u);
    // The late test writes through the EDRAM; no colour is read.
    EXPECT_GE(CountSpirvLines(d, "OpStore"), 1u);
    EXPECT_EQ(CountSpirvLines(d, "OpExtInst %v2float"), 0u);
    ExpectEdramInsideInterlock(d);
  }
}

TEST(SpirvTranslatorFsi, TheEdramBufferFollowsTheVersion) {
  struct Row {
    std::uint32_t version;
    const char* decoration;
    const char* storage;
    bool in_interface;
  };
  const Row rows[] = {
      {0x00010000, "OpDecorate %PlEdram BufferBlock", "Uniform", false},
      {0x00010300, "OpDecorate %PlEdram Block", "StorageBuffer", false},
      {0x00010400, "OpDecorate %PlEdram Block", "StorageBuffer", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.decoration);
    SpirvFeatures features(true);
    features.spirv_version = row.version;
    SpirvProbeTranslator translator(features, true);
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                            SpirvProgramOf({ExportR0(0)}), Key(0));
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    const std::string& d = shader.disassembly;
    EXPECT_EQ(CountSpirvLines(d, row.decoration), 1u);
    EXPECT_EQ(CountSpirvLines(d, std::string("%pl_edram = OpVariable %_ptr_") + row.storage +
                                     "_PlEdram " + row.storage),
              1u);
    EXPECT_EQ(CountSpirvLines(d, "OpMemberDecorate %PlEdram 0 Coherent"), 1u);
    EXPECT_EQ(CountSpirvLines(d, "OpMemberDecorate %PlEdram 0 Restrict"), 1u);
    std::vector<std::size_t> entry = LinesWith(d, "OpEntryPoint Fragment %main \"main\"");
    ASSERT_EQ(entry.size(), 1u);
    std::istringstream stream(d);
    std::string line;
    for (std::size_t n = 0; std::getline(stream, line) && n < entry[0]; ++n) {
    }
    EXPECT_EQ(line.find("%pl_edram") != std::string::npos, row.in_interface) << line;
  }
}

}  // namespace
}  // namespace qel::test

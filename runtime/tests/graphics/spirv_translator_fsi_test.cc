// Pixel shaders of the fragment-shader-interlock path. Lavapipe offers no
// fragment shader interlock: each module is checked by the validator at
// every version and its structure read from the disassembly, and, with the
// interlock instructions taken out (a single-sampled quad whose fragments
// never overlap needs no ordering), drawn with its EDRAM aliased to the
// guest memory binding and compared with the CPU EDRAM model.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qel/graphics/xenos.h"
#include "qel_test/edram_model.h"
#include "qel_test/ordering_strip.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Modification = SpirvShaderTranslator::Modification;

// The minor version sits in bits 8 to 15 and is what the traces print.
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

// The module test recognises a kill by finding scalar opcode 38 in the first instruction, so a
// program that kills has to put this at its front.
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
  // Export destination 32 is eA and 33 is eM0. The address has to be exported before the data that
  // is stored through it.
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {R(0), R(0), ucode::AluOperand::Constant(12)};
  ucode::Alu data = SpirvWriteRegister(33);
  // SpirvWriteRegister builds an ordinary register write; the export flag turns its destination 33
  // from a register into eM0.
  data.is_export = true;
  return {address, data};
}

// Loads interpolator 0 into r0 and allows four registers. Only the depth mode differs between the
// tests.
std::uint64_t Key(std::uint32_t depth_stencil_mode) {
  Modification m;
  m.pixel.interpolator_mask = 0b1;
  m.pixel.dynamic_register_count = 4;
  m.pixel.depth_stencil_mode = depth_stencil_mode;
  return m.value;
}

// Line numbers of the lines holding `text`.
std::vector<std::size_t> LinesWith(const std::string& disassembly, const std::string& text) {
  // Numbers count from 0 and come out in ascending order, so they can index a vector of the same
  // lines. A line is listed once however often it holds the text, and an empty text matches every
  // line, which the module test uses to count them.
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
  // These ASSERTs return from this helper alone, and the caller carries on. They have to come
  // first, as the code below reads element 0 of both vectors.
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
    // Access chains into other buffers and variables may lie outside the interlock. The space
    // after the name keeps longer names that begin the same way from matching.
    if (all[n].find("%pl_edram ") == std::string::npos) {
      continue;
    }
    ++edram_accesses;
    EXPECT_GT(n, begins[0]) << all[n];
    EXPECT_LT(n, ends[0]) << all[n];
  }
  // Without this a module that never touches the EDRAM would pass, as the loop above would have
  // checked nothing.
  EXPECT_GT(edram_accesses, 0u);
  // Nothing but the return and the function's end follow the end.
  ASSERT_GE(all.size(), ends[0] + 3);
  // The size check above leaves room for the return and the end of the function, which also keeps
  // this index in range.
  EXPECT_NE(all[ends[0] + 1].find("OpReturn"), std::string::npos);
}

// One program with the translator options it is compiled under. Rows fill the fields in order, so
// a row that sets `scale` must also spell out the four booleans before it.
struct FsiCase {
  const char* name;
  std::vector<ucode::Alu> program;
  // Whether the depth and stencil test is expected ahead of the shader body. Programs that write
  // depth or export memory are expected to test late; a kill alone does not prevent the early
  // test.
  bool early;
  bool demote = true;
  bool sample_interlock = true;
  bool native_2x = true;
  std::uint32_t scale = 1;
  // Bit n is set if the program writes colour n, so 0b10 means colour 1 only. It states what the
  // module should declare and is not passed to the translator.
  std::uint32_t color_targets = 1;
  std::uint32_t depth_stencil_mode = 0;
};

// Reads the structure of each module from its disassembly, then does the same for the copy without
// the interlock, since that copy is what the drawing tests below execute.
TEST(SpirvTranslatorFsi, KeysGiveValidModulesWithTheTestInTheInterlock) {
  std::vector<ucode::Alu> exporting = MemExport();
  exporting.push_back(ExportR0(0));
  std::vector<ucode::Alu> killing_export = exporting;
  // The kill goes in front of the exports, where the `kills` check further down looks for it.
  killing_export.insert(killing_export.begin(), KillNe());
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
      {"memory export with a kill, no demotion", killing_export, false, false},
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
      // The fourth argument selects the interlock path; the last two scale x and y equally.
      SpirvShaderTranslator translator(features, true, c.native_2x, true, c.scale, c.scale);
      SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                              SpirvProgramOf(c.program), Key(c.depth_stencil_mode));
      ASSERT_TRUE(shader.valid);
      EXPECT_EQ(shader.validation, "");
      const std::string& d = shader.disassembly;
      ExpectEdramInsideInterlock(d);
      EXPECT_EQ(CountSpirvLines(d, "OpExtension \"SPV_EXT_fragment_shader_interlock\""), 1u);
      // Exactly one of the two ordering modes may appear: per sample if the feature is there,
      // otherwise per pixel.
      EXPECT_EQ(CountSpirvLines(d, "OpExecutionMode %main SampleInterlockOrderedEXT"),
                c.sample_interlock ? 1u : 0u);
      EXPECT_EQ(CountSpirvLines(d, "OpExecutionMode %main PixelInterlockOrderedEXT"),
                c.sample_interlock ? 0u : 1u);
      // The early test keeps whole quads alive past it.
      EXPECT_EQ(CountSpirvLines(d, "OpDPdxFine"), c.early ? 1u : 0u);
      if (c.early) {
        std::vector<std::size_t> begins = LinesWith(d, "OpBeginInvocationInterlockEXT");
        std::vector<std::size_t> loops = LinesWith(d, "OpLoopMerge");
        // Keeps loops[0] in range. For an early test the interlock has to open before the first
        // loop of the module.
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
        // The variable for target rt must exist exactly when its bit is set: with 0b10, target 1
        // has one and targets 0, 2 and 3 have none.
        EXPECT_EQ(CountSpirvLines(d, "%pl_var_fragment_data_" + std::to_string(rt) +
                                         " = OpVariable"),
                  (c.color_targets >> rt) & 1)
            << rt;
      }
      EXPECT_EQ(CountSpirvLines(d, "%pl_var_fsi_color_written = OpVariable"),
                c.color_targets ? 1u : 0u);
      // Without demotion a kill clears the mask; alpha tests only colour 0.
      bool kills = c.program.size() > 1 && c.program[0].scalar_opcode == 38;
      if (!c.early) {
        // The late test takes its depth slopes before any selection on
        // the mask.
        std::vector<std::size_t> slopes = LinesWith(d, "OpDPdxCoarse");
        std::vector<std::size_t> begins = LinesWith(d, "OpBeginInvocationInterlockEXT");
        // Some late modules contain no coarse derivatives, and then there is no order to check.
        if (!slopes.empty()) {
          EXPECT_LT(begins[0], slopes[0]);
          std::vector<std::size_t> selections = LinesWith(d, "OpSelectionMerge");
          std::size_t between = 0;
          for (std::size_t line : selections) {
            // Counts the selections that open after the interlock begins and before the first
            // slope. Derivatives need the whole quad in the same control flow, so a selection on
            // the per-pixel mask here would spoil them.
            between += line > begins[0] && line < slopes[0];
          }
          // Only the flag-23 selection encloses them.
          EXPECT_EQ(between, 1u);
        }
      }
      EXPECT_EQ(CountSpirvLines(d, "%pl_var_kill_pixel = OpVariable"),
                kills && !c.demote ? 1u : 0u);
      // The alpha test or a kill may narrow the mask; demoted invocations
      // then drop out.
      bool narrowed = kills || (c.color_targets & 1);
      // "colour 1 only" has neither a kill nor an alpha test, so nothing narrows its mask and no
      // helper check is expected. Without demotion there are no demoted invocations to look for.
      EXPECT_EQ(CountSpirvLines(d, "OpIsHelperInvocationEXT"), narrowed && c.demote ? 1u : 0u);

      // The test-only copy without the interlock validates and lacks only
      // the interlock's capability, extension, mode, begin and end.
      const std::vector<std::uint32_t> stripped = StripSpirvInterlock(shader.words);
      EXPECT_EQ(ValidateSpirv(stripped), "");
      std::vector<std::string> kept;
      std::istringstream lines(d);
      for (std::string line; std::getline(lines, line);) {
        // Leaving out the first letter matches both "Interlock" in instruction and mode names and
        // "interlock" in the extension string.
        if (line.find("nterlock") == std::string::npos) {
          kept.push_back(line);
        }
      }
      // The five lines are the capability, the extension, the execution mode, the begin and the
      // end.
      EXPECT_EQ(kept.size(), LinesWith(d, "").size() - 5);
      std::vector<std::string> stripped_lines;
      std::istringstream stripped_text(DisassembleSpirv(stripped));
      for (std::string line; std::getline(stripped_text, line);) {
        stripped_lines.push_back(line);
      }
      // Comparing whole lines in order shows that the strip neither moved nor altered anything
      // else, ids included.
      EXPECT_EQ(stripped_lines, kept);
    }
  }
}

// Damages a good module in four ways and expects an empty result for each, which is how
// WithoutInterlock recognises a refusal.
TEST(SpirvTranslatorFsi, TheInterlockStripRefusesMalformedModules) {
  SpirvFeatures features(true);
  SpirvShaderTranslator translator(features, true, true, true, 1, 1);
  SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                          SpirvProgramOf({ExportR0(0)}), Key(0));
  ASSERT_TRUE(shader.valid);
  const std::vector<std::uint32_t>& words = shader.words;
  // The header takes five words, so words[5] is the first instruction; the changes below write to
  // it.
  ASSERT_GT(words.size(), 6u);
  // A module without the interlock comes back as it was.
  const std::vector<std::uint32_t> stripped = StripSpirvInterlock(words);
  EXPECT_EQ(StripSpirvInterlock(stripped), stripped);
  std::vector<std::uint32_t> bad_magic = words;
  bad_magic[0] ^= 1;
  std::vector<std::uint32_t> zero_count = words;
  // An instruction keeps its word count in the upper 16 bits and its opcode in the lower. A count
  // of zero would keep a walk over the module on the same word forever.
  zero_count[5] &= 0xFFFF;
  std::vector<std::uint32_t> past_end = words;
  // Sets the count to 65535, so that the first instruction claims to reach beyond the end of the
  // module.
  past_end[5] |= 0xFFFFu << 16;
  // Four words, one short of a complete header.
  const std::vector<std::uint32_t> header_only(words.begin(), words.begin() + 4);
  for (const auto& bad : {bad_magic, zero_count, past_end, header_only}) {
    EXPECT_TRUE(StripSpirvInterlock(bad).empty());
  }
}

// With no guest program there is no early test and no colour. What has to remain is the late test
// through the EDRAM, inside the interlock.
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
    // The fine derivative belongs to the early test, so its absence shows that the test runs late.
    EXPECT_EQ(CountSpirvLines(d, "OpDPdxFine"), 0u);
    // The late test writes through the EDRAM; no colour is read.
    EXPECT_GE(CountSpirvLines(d, "OpStore"), 1u);
    EXPECT_EQ(CountSpirvLines(d, "OpExtInst %v2float"), 0u);
    ExpectEdramInsideInterlock(d);
  }
}

// Before SPIR-V 1.3 a storage buffer is a BufferBlock in the Uniform class; from 1.3 it is a Block
// in the StorageBuffer class. From 1.4 the entry point must also list such buffers in its
// interface.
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
    // The second argument puts the probe translator on the interlock path.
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


// The module without its interlock (StripSpirvInterlock), its EDRAM moved
// to binding 0 of set 0, where the runner binds guest memory, and with an
// unwritten float4 output at location 0 for the runner's colour attachment.
std::vector<std::uint32_t> WithoutInterlock(const std::vector<std::uint32_t>& translated) {
  const std::vector<std::uint32_t> words = StripSpirvInterlock(translated);
  // StripSpirvInterlock returns nothing for a malformed module; passing that on lets the caller's
  // validation fail instead of reading a header that is not there.
  if (words.empty()) {
    return {};
  }
  // SPIR-V packs a literal string into words with a terminating zero, so on a little-endian host
  // it can be read in place as a C string.
  auto text = [&](std::size_t at) {
    return std::string(reinterpret_cast<const char*>(&words[at]));
  };
  std::uint32_t edram = 0;
  // Starts after the five header words and moves on by each instruction's own word count. An
  // OpName holds its target id in word 1 and the name from word 2.
  for (std::size_t i = 5; i < words.size(); i += words[i] >> 16) {
    if ((words[i] & 0xFFFF) == spv::OpName && text(i + 2) == "pl_edram") {
      edram = words[i + 1];
    }
    // Checked inside the body, before the loop adds the count, as a zero would repeat the same
    // instruction forever.
    if (!(words[i] >> 16)) {
      return {};
    }
  }
  std::uint32_t type_float = 0, type_float4 = 0;
  // One pass finds both ids because SPIR-V declares a type before it is used: the 32-bit float
  // comes before any vector made of it.
  for (std::size_t i = 5; i < words.size(); i += words[i] >> 16) {
    std::uint32_t op = words[i] & 0xFFFF;
    if (op == spv::OpTypeFloat && words[i + 2] == 32) {
      type_float = words[i + 1];
    } else if (op == spv::OpTypeVector && words[i + 2] == type_float && words[i + 3] == 4) {
      type_float4 = words[i + 1];
    }
  }
  // Word 3 of the header is the id bound, above every id in use. The bound itself and the next
  // number are therefore free for the new pointer type and output.
  std::uint32_t pointer_id = words[3], output_id = words[3] + 1;
  std::vector<std::uint32_t> out(words.begin(), words.begin() + 5);
  // Two ids were added, so the bound has to grow by two or they would lie outside it.
  out[3] += 2;
  for (std::size_t i = 5; i < words.size(); i += words[i] >> 16) {
    std::uint32_t op = words[i] & 0xFFFF;
    std::uint32_t count = words[i] >> 16;
    // Input and output variables must be listed on the entry point, so the new id goes at the end
    // of its operands and the word count grows by one.
    if (op == spv::OpEntryPoint) {
      out.push_back((count + 1) << 16 | op);
      out.insert(out.end(), words.begin() + std::ptrdiff_t(i + 1),
                 words.begin() + std::ptrdiff_t(i + count));
      out.push_back(output_id);
      continue;
    }
    // Earlier insertions shift the output against the input, so the position of this copy in `out`
    // is kept for the patch below.
    std::size_t start = out.size();
    out.insert(out.end(), words.begin() + std::ptrdiff_t(i),
               words.begin() + std::ptrdiff_t(i + count));
    // Word 3 of a binding decoration is the binding number. The location of the new output is
    // added right here because decorations must come together, ahead of the types.
    if (op == spv::OpDecorate && words[i + 1] == edram && words[i + 2] == spv::DecorationBinding) {
      out[start + 3] = 0;
      out.insert(out.end(), {4u << 16 | spv::OpDecorate, output_id, spv::DecorationLocation, 0});
    }
    // The pointer type and the variable can be declared only after float4, so they follow it
    // directly. Both are four words long: the pointer type names its id, class and pointee, the
    // variable its type, id and class.
    if (op == spv::OpTypeVector && words[i + 1] == type_float4) {
      out.insert(out.end(), {4u << 16 | spv::OpTypePointer, pointer_id, spv::StorageClassOutput,
                             type_float4, 4u << 16 | spv::OpVariable, pointer_id, output_id,
                             spv::StorageClassOutput});
    }
  }
  return out;
}

using SystemConstants = SpirvShaderTranslator::SystemConstants;

constexpr std::uint32_t kPitch = 1280;
constexpr std::uint32_t kDepthBase = 0;
// The colour starts a whole pitch after the depth, so the depth and colour words of the four
// pixels do not overlap.
constexpr std::uint32_t kColorBase = 1280;
// Only this front part of the EDRAM is handed to the shader and compared, so the words of a case
// must all lie below it.
constexpr std::uint32_t kEdramWords = 4096;

// One draw into the EDRAM: the program, the render target state and the words found there
// beforehand. By default an opaque colour goes to a 32-bit target with no depth test, changing one
// dword per pixel.
struct RunCase {
  const char* name;
  std::vector<ucode::Alu> program;
  std::uint32_t format = 0x60;
  // The low half is for colour and the high half for alpha. Each has the source factor in its
  // lowest bits, the operation from bit 5 and the destination factor from bit 8, so this is source
  // times one plus nothing.
  std::uint32_t blend = 0x00010001;
  // Bits set here keep their old value; the second word covers the upper dword of 64-bit formats.
  std::array<std::uint32_t, 2> keep = {0, 0};
  EdramClamp color_limits = {0.0f, 1.0f};
  EdramClamp alpha_limits = {0.0f, 1.0f};
  std::array<float, 4> color = {0.25f, 0.5f, 0.75f, 1.0f};
  float z = 0.5f;
  bool depth_stencil = false;
  EdramDepthStencilState state = {};
  // With an early test, says whether the new depth and stencil are stored at once or held back
  // until the shader has finished. A sample dropped in between then keeps its old words.
  bool early_write = true;
  std::uint32_t alpha_function = 7;
  // Per pixel, row by row.
  std::array<std::uint32_t, 4> old_depth_stencil = {};
  std::array<std::uint32_t, 4> old_color_low = {};
  std::array<std::uint32_t, 4> old_color_high = {};
  std::array<float, 4> blend_constant = {0.5f, 0.5f, 0.5f, 0.5f};
  // Dwords the draw changes (a check on the case itself).
  std::uint32_t changed_dwords = 4;
};

class SpirvTranslatorFsiRun : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  // Releases the runner before the base class takes down the Vulkan environment.
  void TearDown() override {
    runner_.reset();
    VulkanTest::TearDown();
  }

  // Draws the case with the translated shader and works out the same draw with the CPU model from
  // the same starting words, then compares every dword. That also catches writes outside the four
  // pixels.
  void Check(const RunCase& c) {
    SCOPED_TRACE(c.name);
    if (!runner_) {
      return;
    }
    // What lavapipe offers, and kills clearing the mask rather than
    // demoting.
    SpirvFeatures features(&runner_->device());
    features.demote_to_helper_invocation = false;
    SpirvShaderTranslator translator(features, true, true, true);
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                            SpirvProgramOf(c.program), Key(0));
    ASSERT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    // An empty module from a refused strip would fail the validation on the next line, so it does
    // not reach the runner.
    std::vector<std::uint32_t> module = WithoutInterlock(shader.words);
    ASSERT_EQ(ValidateSpirv(module), "");

    SystemConstants constants = {};
    constants.flags = c.alpha_function << SpirvShaderTranslator::sys_flag_alpha_test_function_shift;
    if (c.depth_stencil) {
      constants.flags |= SpirvShaderTranslator::sys_flag_fsi_depth_stencil;
      const EdramDepthStencilState& s = c.state;
      constants.flags |= (s.pass_if_less ? SpirvShaderTranslator::sys_flag_fsi_depth_pass_if_less
                                         : 0u) |
                         (s.pass_if_equal ? SpirvShaderTranslator::sys_flag_fsi_depth_pass_if_equal
                                          : 0u) |
                         (s.pass_if_greater
                              ? SpirvShaderTranslator::sys_flag_fsi_depth_pass_if_greater
                              : 0u) |
                         (s.depth_write ? SpirvShaderTranslator::sys_flag_fsi_depth_write : 0u) |
                         (s.stencil_test ? SpirvShaderTranslator::sys_flag_fsi_stencil_test : 0u) |
                         (c.early_write ? SpirvShaderTranslator::sys_flag_fsi_depth_stencil_early
                                        : 0u);
      // The quad is drawn with the runner's default winding and only the front stencil words are
      // filled; the others stay zero.
      constants.edram_stencil_front[0] = s.word_0();
      constants.edram_stencil_front[1] = s.word_1();
    }
    constants.edram_32bpp_tile_pitch_dwords_scaled = kPitch;
    constants.edram_depth_base_dwords_scaled = kDepthBase;
    constants.color_exp_bias[0] = 1.0f;
    constants.edram_rt_base_dwords_scaled[0] = kColorBase;
    constants.edram_rt_format_flags[0] = c.format;
    constants.edram_rt_blend_factors_ops[0] = c.blend;
    constants.edram_rt_keep_mask[0][0] = c.keep[0];
    constants.edram_rt_keep_mask[0][1] = c.keep[1];
    // The clamp is laid out as low colour, low alpha, high colour, high alpha.
    constants.edram_rt_clamp[0][0] = c.color_limits.low;
    constants.edram_rt_clamp[0][1] = c.alpha_limits.low;
    constants.edram_rt_clamp[0][2] = c.color_limits.high;
    constants.edram_rt_clamp[0][3] = c.alpha_limits.high;
    std::memcpy(constants.edram_blend_constant, c.blend_constant.data(), 16);

    // The model, from the same starting words.
    EdramModel model;
    // Bit 0x10 of the format marks 64 bits per pixel: it is set in 0x75 and clear in 0x60 and
    // 0x0E.
    bool is_64bpp = (c.format & 0x10) != 0;
    std::array<EdramPixelOffsets, 4> offsets;
    for (std::uint32_t p = 0; p < 4; ++p) {
      offsets[p] = EdramPixelOffsetsOf(p & 1, p >> 1, 0, kPitch, kDepthBase);
      // The old depth is stored even for cases without a depth test, so that an unwanted depth
      // write shows up as a difference.
      model.at(offsets[p].depth_address) = c.old_depth_stencil[p];
      std::uint32_t color_address =
          kColorBase + (is_64bpp ? offsets[p].color_offset_64bpp : offsets[p].color_offset_32bpp);
      model.at(color_address) = c.old_color_low[p];
      if (is_64bpp) {
        model.at(color_address + 1) = c.old_color_high[p];
      }
    }
    // Must be copied before the model draws. It is both the memory given to the shader and the
    // baseline for counting changed dwords.
    std::vector<std::uint32_t> initial(model.dwords().begin(),
                                       model.dwords().begin() + kEdramWords);
    // The depth export is looked for only in the first instruction, so a case that writes depth
    // has to list it first.
    bool shader_depth = c.program.size() > 1 && c.program[0].vector_dest == 61;
    float alpha = c.color[3];
    // The alpha reference is left at zero in the constants, hence the comparisons with 0.
    bool alpha_passes = ((c.alpha_function & 1) && alpha < 0.0f) ||
                        ((c.alpha_function & 2) && alpha == 0.0f) ||
                        ((c.alpha_function & 4) && alpha > 0.0f);
    for (std::uint32_t p = 0; p < 4; ++p) {
      bool alive = c.alpha_function == 7 || alpha_passes;
      if (c.depth_stencil) {
        // A depth from the shader is r0.x, the first colour component, as ExportR0 writes the same
        // register to both.
        float depth = std::clamp(shader_depth ? c.color[0] : c.z, 0.0f, 1.0f);
        EdramDepthStencilResult result = EdramDepthStencilSample(
            c.state, c.old_depth_stencil[p], EdramStoredDepth(depth, false));
        // Samples that die later drop their deferred write.
        if (alive || (!shader_depth && c.early_write)) {
          model.at(offsets[p].depth_address) = result.result;
        }
        // Comes after the store above, which has to know whether alpha rejected the sample and not
        // whether the depth did.
        alive = alive && result.pass;
      }
      if (alive) {
        model.WriteColorSample(
            kColorBase + (is_64bpp ? offsets[p].color_offset_64bpp : offsets[p].color_offset_32bpp),
            c.color, c.format, c.blend, c.keep, c.color_limits, c.alpha_limits, c.blend_constant);
      }
    }

    SpirvShaderInputs inputs;
    inputs.system_constants.resize(sizeof(constants));
    std::memcpy(inputs.system_constants.data(), &constants, sizeof(constants));
    inputs.float_constants.assign(16, 0.0f);
    std::memcpy(inputs.float_constants.data(), c.color.data(), 16);
    inputs.float_constants[12] = c.z;
    // WithoutInterlock moved the EDRAM to the guest memory binding, so the starting words go in as
    // shared memory and the results are read back from the same vector.
    inputs.shared_memory = initial;
    std::array<std::array<float, 4>, SpirvShaderRunner::kQuadPixels> colors;
    std::array<float, SpirvShaderRunner::kQuadPixels> depths;
    std::string error;
    // The attachments have to be supplied but are not checked; the shader's colour ends up in the
    // EDRAM.
    ASSERT_TRUE(runner_->DrawQuad(module, inputs, colors, depths, error)) << error;
    ASSERT_GE(inputs.shared_memory.size(), std::size_t(kEdramWords));
    std::uint32_t wrong = 0;
    for (std::uint32_t i = 0; i < kEdramWords; ++i) {
      // The right side runs only on a mismatch, so `wrong` counts them all while just the first
      // eight are printed.
      if (inputs.shared_memory[i] != model.at(i) && wrong++ < 8) {
        ADD_FAILURE() << "dword " << i << ": 0x" << std::hex << inputs.shared_memory[i]
                      << ", model 0x" << model.at(i) << ", before 0x" << initial[i];
      }
    }
    EXPECT_EQ(wrong, 0u);
    std::uint32_t changed = 0;
    for (std::uint32_t i = 0; i < kEdramWords; ++i) {
      // Counts the model's changes, not the shader's. A case in which both sides wrongly do
      // nothing would otherwise pass.
      changed += model.at(i) != initial[i];
    }
    EXPECT_EQ(changed, c.changed_dwords);
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
};

// Passes strictly nearer samples and writes their depth; an equal depth fails.
EdramDepthStencilState DepthLessWrite() {
  EdramDepthStencilState state;
  state.pass_if_less = true;
  state.pass_if_equal = false;
  state.pass_if_greater = false;
  state.depth_write = true;
  return state;
}

// Each case is a copy of an earlier one with a few fields changed, so a change to `plain` or
// `wide` reaches those built from it.
TEST_F(SpirvTranslatorFsiRun, PlainAndBlendedColourWritesMatchTheModel) {
  const std::array<std::uint32_t, 4> old_colors = {0x80402010, 0xFFFFFFFF, 0x00000000,
                                                   0x7F7F7F7F};
  RunCase plain{.name = "k_8_8_8_8 plain", .program = {ExportR0(0)}};
  plain.old_color_low = old_colors;
  RunCase kept = plain;
  kept.name = "k_8_8_8_8 alpha kept";
  // Protects the top byte, the alpha of k_8_8_8_8, while the other three bytes are replaced.
  kept.keep = {0xFF000000u, 0};
  RunCase blended = plain;
  blended.name = "k_8_8_8_8 source alpha over";
  // The colour is source times its alpha plus destination times one minus that alpha, here 0.25
  // and 0.75. The alpha channel adds source and destination with both factors one.
  blended.blend = 6 | 7 << 8 | 1 << 16 | 1 << 24;
  blended.color = {1.0f, 0.5f, 0.0f, 0.25f};
  RunCase blended_kept = blended;
  blended_kept.name = "k_8_8_8_8 blended, green kept";
  blended_kept.keep = {0x0000FF00u, 0};
  RunCase wide{.name = "k_16_16_16_16 plain", .program = {ExportR0(0)}, .format = 0x75};
  wide.color = {1.0f, -2.0f, 31.0f, 0.5f};
  // The range is widened from the default 0 to 1, otherwise -2 and 31 would be clamped before they
  // are stored.
  wide.color_limits = {-32.0f, 32.0f};
  wide.alpha_limits = {-32.0f, 32.0f};
  wide.old_color_low = old_colors;
  wide.old_color_high = {1, 2, 3, 4};
  // Four pixels of two dwords each.
  wide.changed_dwords = 8;
  RunCase wide_blended = wide;
  wide_blended.name = "k_16_16_16_16 additive, high word kept";
  wide_blended.blend = 1 | 1 << 8 | 1 << 16 | 1 << 24;
  // The upper half of the second dword is the fourth channel, so alpha survives and blue next to
  // it is still blended.
  wide_blended.keep = {0, 0xFFFF0000u};
  RunCase all_kept = plain;
  all_kept.name = "every bit kept";
  all_kept.keep = {0xFFFFFFFFu, 0xFFFFFFFFu};
  // Blending reads the old colour, so this also covers a draw that blends and still may not change
  // a single bit.
  all_kept.blend = 6 | 7 << 8;
  all_kept.changed_dwords = 0;
  RunCase float32{.name = "k_32_FLOAT min", .program = {ExportR0(0)}, .format = 0x0E};
  // Operation 2 in bits 5 and 21 is the minimum, for colour and for alpha.
  float32.blend = 1 | 2 << 5 | 1 << 8 | 1 << 16 | 2 << 21 | 1 << 24;
  float32.color = {-3.5f, 0.0f, 0.0f, 1.0f};
  // These are 1.0, -4.0, infinity and minus infinity. As -4.0 is already below -3.5, its pixel
  // keeps its value.
  float32.old_color_low = {0x3F800000, 0xC0800000, 0x7F800000, 0xFF800000};
  // min(-3.5, old) changes 1.0 and infinity only.
  float32.changed_dwords = 2;
  for (const RunCase& c : {plain, kept, blended, blended_kept, wide, wide_blended, all_kept,
                           float32}) {
    Check(c);
  }
}

// The stored depths lie around the drawn 0.5, so each draw has passing and failing pixels side by
// side. The upper 24 bits of a word are depth and the low 8 are stencil.
TEST_F(SpirvTranslatorFsiRun, DepthStencilTestGatesTheColour) {
  const std::uint32_t half = 8388608;  // 0.5 in unorm24
  // Per pixel: a nearer, an equal, a farther and a cleared stored depth.
  const std::array<std::uint32_t, 4> old_ds = {(half - 100) << 8 | 3, half << 8 | 4,
                                               (half + 100) << 8 | 5, 0xFFFFFF00u};
  // Under "less", 0.5 passes against the farther and the cleared depth only. Two depth words and
  // two colours change, which is the default count of four.
  RunCase early{.name = "early, written at once", .program = {ExportR0(0)}};
  early.depth_stencil = true;
  early.state = DepthLessWrite();
  early.old_depth_stencil = old_ds;
  RunCase deferred = early;
  deferred.name = "early, deferred";
  // No sample is dropped after the test here, so holding the write back must end in the same words
  // as writing at once.
  deferred.early_write = false;
  RunCase stencil = early;
  stencil.name = "stencil replace on pass, increment on depth fail";
  stencil.state.stencil_test = true;
  // Function 7 passes every stencil, so the depth alone decides: passing pixels take the reference
  // 0x42 and failing ones add one to theirs.
  stencil.state.stencil_function = 7;
  stencil.state.depth_pass_op = 2;
  stencil.state.depth_fail_op = 3;
  stencil.state.stencil_reference = 0x42;
  // Two passing pixels: depth/stencil and colour; two failing: stencil.
  stencil.changed_dwords = 6;
  RunCase stencil_fails = stencil;
  stencil_fails.name = "stencil equal 4 only";
  stencil_fails.state.stencil_function = 2;
  // Only the second pixel holds stencil 4. It passes the stencil test but its equal depth fails
  // "less", so its stencil goes from 4 to 5. No pixel passes both tests and no colour is written.
  stencil_fails.state.stencil_reference = 4;
  stencil_fails.state.stencil_fail_op = 5;
  // Stencils only: three inverted, the equal one incremented on depth fail.
  stencil_fails.changed_dwords = 4;
  // Built on the deferred case, since with an early write the two passing pixels would already
  // have stored their depth before alpha rejected them.
  RunCase alpha_never = deferred;
  alpha_never.name = "alpha test never drops the deferred writes";
  alpha_never.alpha_function = 0;
  alpha_never.changed_dwords = 0;
  RunCase late{.name = "late, shader depth",
               .program = {ExportR0(61, 0b0001), ExportR0(0)}};
  // Red is also the depth this program exports, so 0.5 meets the same stored depths as the early
  // cases.
  late.color = {0.5f, 0.25f, 0.75f, 1.0f};
  late.depth_stencil = true;
  late.state = DepthLessWrite();
  // Three pixels now pass, giving three new colours and two new depth words.
  late.state.pass_if_equal = true;
  late.old_depth_stencil = old_ds;
  late.early_write = false;
  // The equal pixel passes without changing its dword.
  late.changed_dwords = 5;
  RunCase depth_off = early;
  depth_off.name = "test off";
  // With the test off all four colours are written, whatever depth is stored, and the seeded depth
  // words must stay as they were.
  depth_off.depth_stencil = false;
  for (const RunCase& c :
       {early, deferred, stencil, stencil_fails, alpha_never, late, depth_off}) {
    Check(c);
  }
}

}  // namespace
}  // namespace qel::test

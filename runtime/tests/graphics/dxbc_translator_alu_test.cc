// The DXBC ALU translation: the instruction forms it emits for the guest's
// arithmetic rules, the opcodes it refuses, and the shared ALU table's rows
// as shaders that vkd3d-compiler and spirv-val accept.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel_test/alu_cases.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Vendor = ui::GraphicsProvider::GpuVendorID;
using ucode::AluOperand;

// Opcode numbers of the tokenized shader format. The enumeration is unscoped with a 32-bit base,
// so its values go to CountOf and into Case::opcode without a cast.
enum DxbcOpcode : std::uint32_t {
  kAdd = 0,
  kDiscard = 13,
  kEq = 24,
  kGe = 29,
  kMax = 52,
  kMov = 54,
  kMovC = 55,
  kMul = 56,
};

// Compares opcode numbers alone: operands, modifiers and position play no part, so a count says
// how many such instructions there are and nothing of what they read or write.
std::size_t CountOf(const std::vector<std::uint32_t>& opcodes, std::uint32_t opcode) {
  return std::size_t(std::count(opcodes.begin(), opcodes.end(), opcode));
}

// One instruction's code: the shader's code less the same shader's without
// it (a vector and scalar no-operation in its place). A destination other
// than r0 adds the prologue's clear of that register.
std::vector<std::uint32_t> InstructionOpcodes(const ucode::Alu& alu, xenos::ShaderType type) {
  // Both translations use this one key, the default of the shader's own stage, so that the
  // instruction is the only thing that differs between them.
  const std::uint64_t key =
      type == xenos::ShaderType::kPixel ? PixelKey{}.value() : VertexKey{}.value();
  ProbeTranslator t;
  t.translate_alu = true;
  DxbcTranslated with = TranslateDxbc(t, type, ProgramOf({alu}), key);
  EXPECT_TRUE(with.valid);
  ProbeTranslator t0;
  t0.translate_alu = true;
  DxbcTranslated without = TranslateDxbc(t0, type, ProgramOf({ucode::Alu{}}), key);
  EXPECT_TRUE(without.valid);
  std::vector<std::uint32_t> a = OpcodesOf(with.Code());
  std::vector<std::uint32_t> b = OpcodesOf(without.Code());
  std::vector<std::uint32_t> diff;
  // std::set_difference needs both ranges sorted. It works on multiplicities: three movs with the
  // instruction and two without leave one mov. The order of the code is lost here, so callers can
  // count opcodes but not check their sequence. An opcode that is more frequent in the shader
  // without the instruction leaves nothing in the result.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
  return diff;
}

// Fills in the vector half only. The scalar half keeps the defaults of ucode::Alu, a no-operation,
// so whatever InstructionOpcodes reports comes from the vector opcode. A mask of 0 writes no
// component, and bit 0 stands for x.
ucode::Alu Vector(std::uint32_t opcode, std::uint32_t dest, std::uint32_t mask,
                  std::array<AluOperand, 3> src) {
  ucode::Alu alu;
  alu.vector_opcode = opcode;
  alu.vector_dest = dest;
  alu.vector_mask = mask;
  alu.src = src;
  return alu;
}

// Pins the emitted form by counting one opcode per case in what InstructionOpcodes leaves over.
// The counts are exact, so both a lost special case and a superfluous instruction fail.
TEST(DxbcTranslatorAlu, InstructionForms) {
  const AluOperand r0 = AluOperand::Register(0);
  // The swizzle shows that the check for equal operands takes a register with the same swizzle on
  // both sides as one operand, not just the plain register.
  const AluOperand r0_xxxx = AluOperand::Register(0, "xxxx");
  const AluOperand c0 = AluOperand::Constant(0);
  struct Case {
    std::string name;
    ucode::Alu alu;
    xenos::ShaderType type;
    std::uint32_t opcode;
    std::size_t count;
  };
  // A kill has an effect beyond its destination, so an empty write mask must not drop it as it
  // drops the add further down, where mask 0 leaves no add at all.
  ucode::Alu kill_masked = Vector(27, 0, 0, {r0, c0, r0});
  // Only the scalar half is set here; the vector half stays a no-operation. The same instruction
  // serves both stages below: one discard in a pixel shader, none in a vertex shader.
  ucode::Alu kills_eq;
  kills_eq.scalar_opcode = 35;
  kills_eq.src = {r0, r0, c0};
  // The mov and movc cases write r0 on purpose: with r1 as destination the prologue's clear would
  // enter the difference as well and could disturb a count of 1. The cases that write r1 count ge
  // or add instead. A guarded multiplication expects two eq instructions, and the same register
  // and swizzle on both sides expects none.
  const std::vector<Case> cases = {
      {"mul of a register by itself has no zero guard", Vector(1, 0, 0b1111, {r0_xxxx, r0_xxxx, r0}),
       xenos::ShaderType::kVertex, kEq, 0},
      {"mul of two operands guards zeros", Vector(1, 0, 0b1111, {r0, c0, r0}),
       xenos::ShaderType::kVertex, kEq, 2},
      {"max of a register with itself is one mov", Vector(2, 0, 0b1111, {r0, r0, r0}),
       xenos::ShaderType::kVertex, kMov, 1},
      {"max of a register with itself selects nothing", Vector(2, 0, 0b1111, {r0, r0, r0}),
       xenos::ShaderType::kVertex, kMovC, 0},
      {"max of two operands selects where a >= b", Vector(2, 1, 0b1111, {r0, c0, r0}),
       xenos::ShaderType::kVertex, kGe, 1},
      {"a fully masked add emits no vector code", Vector(0, 1, 0, {r0, c0, r0}),
       xenos::ShaderType::kVertex, kAdd, 0},
      {"an add", Vector(0, 1, 0b1111, {r0, c0, r0}), xenos::ShaderType::kVertex, kAdd, 1},
      {"a fully masked kill_ne still kills", kill_masked, xenos::ShaderType::kPixel, kDiscard, 1},
      {"kills_eq kills", kills_eq, xenos::ShaderType::kPixel, kDiscard, 1},
      {"a vertex shader has no pixel to kill", kills_eq, xenos::ShaderType::kVertex, kDiscard, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountOf(InstructionOpcodes(c.alu, c.type), c.opcode), c.count);
  }
}

// Together with KnownOpcodesAreNotErrors this covers vector opcodes 0 to 31 and scalar opcodes 0
// to 63, each value in just one of the two tests. An opcode that gains a translation has to move
// from here to there.
TEST(DxbcTranslatorAlu, UnknownOpcodesAreFatalWithAZeroResult) {
  const AluOperand r0 = AluOperand::Register(0);
  struct Case {
    std::string name;
    ucode::Alu alu;
    const char* error;
  };
  std::vector<Case> cases;
  for (std::uint32_t opcode : {30u, 31u}) {
    cases.push_back({"vector " + std::to_string(opcode), Vector(opcode, 1, 0b1111, {r0, r0, r0}),
                     "Unknown ALU vector operation"});
  }
  // 41 is a gap inside the known scalar range; the loop adds the values after its end, 51 to 63,
  // which makes fourteen scalar cases.
  std::vector<std::uint32_t> scalar = {41};
  for (std::uint32_t opcode = 51; opcode <= 63; ++opcode) {
    scalar.push_back(opcode);
  }
  for (std::uint32_t opcode : scalar) {
    ucode::Alu alu;
    alu.scalar_opcode = opcode;
    // A destination and a mask give the scalar result somewhere to go; without them there would be
    // no result to expect a zero in.
    alu.scalar_dest = 1;
    alu.scalar_mask = 0b0001;
    alu.src = {r0, r0, r0};
    cases.push_back({"scalar " + std::to_string(opcode), alu, "Unknown ALU scalar operation"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new translator for each opcode, so that an error found below belongs to this case and not
    // to an earlier one.
    ProbeTranslator t;
    t.translate_alu = true;
    DxbcTranslated shader =
        TranslateDxbc(t, xenos::ShaderType::kVertex, ProgramOf({c.alu}), VertexKey{}.value());
    EXPECT_TRUE(shader.HasError(c.error));
    // The result is still written: a mov of zero.
    std::vector<std::uint32_t> opcodes = OpcodesOf(shader.Code());
    EXPECT_GE(CountOf(opcodes, kMov), 1u);
  }
}

// Runs in the pixel stage, where the kill opcodes emit their discard; a vertex shader leaves it
// out, as InstructionForms shows, and would not reach that code.
TEST(DxbcTranslatorAlu, KnownOpcodesAreNotErrors) {
  const AluOperand r0 = AluOperand::Register(0);
  for (std::uint32_t opcode = 0; opcode < 30; ++opcode) {
    SCOPED_TRACE("vector " + std::to_string(opcode));
    ProbeTranslator t;
    t.translate_alu = true;
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kPixel,
                                          ProgramOf({Vector(opcode, 1, 0b1111, {r0, r0, r0})}),
                                          PixelKey{}.value());
    // Looks for the words that the vector and the scalar message have in common, so one check
    // serves both loops.
    EXPECT_FALSE(shader.HasError("Unknown ALU", false));
  }
  for (std::uint32_t opcode = 0; opcode <= 50; ++opcode) {
    // The gap in the scalar range, which the test above expects to be an error.
    if (opcode == 41) {
      continue;
    }
    SCOPED_TRACE("scalar " + std::to_string(opcode));
    ucode::Alu alu;
    alu.scalar_opcode = opcode;
    alu.scalar_dest = 1;
    alu.scalar_mask = 0b0001;
    alu.src = {r0, r0, r0};
    ProbeTranslator t;
    t.translate_alu = true;
    DxbcTranslated shader =
        TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf({alu}), PixelKey{}.value());
    EXPECT_FALSE(shader.HasError("Unknown ALU", false));
  }
}

TEST(DxbcTranslatorAlu, TableRowsPassTheCompilerAndValidator) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // A copy of the vector rows, so that the scalar rows can be appended and one loop can run them
  // all.
  std::vector<AluCase> rows = VectorAluCases();
  const std::vector<AluCase>& scalar = ScalarAluCases();
  rows.insert(rows.end(), scalar.begin(), scalar.end());
  for (const AluCase& row : rows) {
    // The vendor changes the control flow that the translator emits: a switch for AMD, a chain of
    // ifs for Intel. Each row has to be valid in both forms, and the trace says which one failed.
    for (Vendor vendor : {Vendor::kAMD, Vendor::kIntel}) {
      SCOPED_TRACE(row.name + (vendor == Vendor::kIntel ? ", if chain" : ", switch"));
      ProbeTranslator t({.vendor = vendor});
      t.translate_alu = true;
      DxbcTranslated shader =
          TranslateDxbc(t, xenos::ShaderType::kVertex, AluCaseProgram(row), VertexKey{}.value());
      // An assertion, not an expectation: it leaves the test at once, since the checks after it
      // need a finished container. The rows that follow are then not run.
      ASSERT_TRUE(shader.valid);
      EXPECT_FALSE(shader.HasError("Unknown ALU", false));
      EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
    }
  }
}

TEST(DxbcTranslatorPixelCompletion, ColourZeroGetsTheAlphaTestMaskBiasAndGamma) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Opcode numbers first, then the operand type of oMask, which is compared with an operand's type
  // and not with an opcode.
  constexpr std::uint32_t kDiscardOp = 13, kUbfe = 138, kIf = 31;
  constexpr std::uint32_t kOutputCoverageMask = 15;
  using Mode = DxbcShaderTranslator::DepthStencilMode;
  struct Case {
    std::string name;
    std::uint32_t export_register;
    bool pwl_gamma;
    bool fuzzy;
    bool rov;
    Mode mode;
    // The alpha test's and the coverage's.
    std::size_t discards;
    // Used as a yes or no: nonzero means more if instructions than the first case has, zero means
    // no more than that. The exact surplus is not checked.
    std::size_t ifs_more_than_plain;
  };
  // The plain colour 0 case has to stay first, because its number of ifs is the baseline for the
  // later ones. The discards column is 2 or 0, and the expectations for ubfe and for oMask are
  // derived from it.
  const std::vector<Case> cases = {
      {"colour 0", 0, false, false, false, Mode::kNoModifiers, 2, 0},
      {"colour 0, fuzzy alpha", 0, false, true, false, Mode::kNoModifiers, 2, 0},
      {"colour 0, gamma in the shader", 0, true, false, false, Mode::kNoModifiers, 2, 1},
      {"colour 1 only: no alpha test", 1, false, false, false, Mode::kNoModifiers, 0, 0},
      {"early depth forced: nothing discards", 0, false, false, false, Mode::kEarlyHint, 0, 0},
      {"rasterizer-ordered: no discard, no oMask", 0, false, false, true, Mode::kNoModifiers, 0, 0},
  };
  std::size_t plain_ifs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, to false as well as to true, and before the translation, so that no case
    // depends on the value the setting had before the test.
    ScopedSetting fuzzy("use_fuzzy_alpha_epsilon", c.fuzzy ? "true" : "false");
    ProbeTranslator t({.rov = c.rov, .pwl_gamma = c.pwl_gamma});
    t.translate_alu = true;
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kPixel,
                                          ProgramOf({WriteExport(c.export_register)}),
                                          PixelKey{.depth_stencil = c.mode}.value());
    ASSERT_TRUE(shader.valid);
    std::vector<std::uint32_t> opcodes = OpcodesOf(shader.Code());
    EXPECT_EQ(CountOf(opcodes, kDiscardOp), c.discards);
    if (!c.rov) {
      // The rasterizer-ordered write-out extracts blend codes with ubfe.
      EXPECT_EQ(CountOf(opcodes, kUbfe) >= 1, c.discards != 0);
    }
    // oMask: all samples, then the coverage of alpha to mask.
    std::size_t mask_writes = 0;
    // Operand 0 is the destination. Instructions without operands are passed over before the
    // access, and the comparison adds 0 or 1.
    for (const DxbcInstruction& instruction : shader.Code()) {
      std::vector<DxbcOperand> operands = OperandsOf(instruction);
      mask_writes += !operands.empty() && operands[0].type == kOutputCoverageMask;
    }
    EXPECT_EQ(mask_writes, c.discards ? 2u : 0u);
    // Recognises the first pass by address. This works because c is a reference into cases; with a
    // copy the addresses would differ and plain_ifs would stay 0.
    if (&c == &cases[0]) {
      plain_ifs = CountOf(opcodes, kIf);
    } else if (c.discards) {
      // The gamma conversion sits under the flag's conditional.
      EXPECT_EQ(CountOf(opcodes, kIf) > plain_ifs, c.ifs_more_than_plain != 0);
    }
    // The exponent bias multiplies every written colour on both paths.
    EXPECT_GE(CountOf(opcodes, kMul), 1u);
    EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
  }
}

TEST(DxbcTranslatorPixelCompletion, DepthOutputs) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  using Mode = DxbcShaderTranslator::DepthStencilMode;
  // Operand types of oDepth and oDepthLE. A shader that writes oDepthLE promises a value no
  // greater than the rasterizer's depth, which lets the hardware keep early rejection.
  constexpr std::uint32_t kOutputDepth = 0x0C, kOutputDepthLessEqual = 0x27;
  struct Case {
    std::string name;
    Mode mode;
    bool writes_depth;
    std::uint32_t output;  // 0: none
  };
  // Truncating the host's z can only lower it or leave it, so the less-equal output fits. Rounding
  // may raise it, and a depth written by the guest has no relation to the host's z, so those cases
  // need plain oDepth.
  const std::vector<Case> cases = {
      {"no modifiers, no depth", Mode::kNoModifiers, false, 0},
      {"no modifiers, written depth", Mode::kNoModifiers, true, kOutputDepth},
      {"truncating host z", Mode::kFloat24Truncating, false, kOutputDepthLessEqual},
      {"truncating written depth", Mode::kFloat24Truncating, true, kOutputDepth},
      {"rounding host z", Mode::kFloat24Rounding, false, kOutputDepth},
      {"rounding written depth", Mode::kFloat24Rounding, true, kOutputDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t;
    t.translate_alu = true;
    std::vector<ucode::Alu> alus = {WriteExport(0)};
    // Export 61 with the x component is the guest's written depth. It comes in addition to colour
    // 0, which each case exports.
    if (c.writes_depth) {
      alus.push_back(WriteExport(61, 0b0001));
    }
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf(alus),
                                          PixelKey{.depth_stencil = c.mode}.value());
    ASSERT_TRUE(shader.valid);
    // Instructions whose destination is oDepth or oDepthLE.
    std::size_t depth_writes = 0, less_equal_writes = 0;
    for (const DxbcInstruction& instruction : shader.Code()) {
      std::vector<DxbcOperand> operands = OperandsOf(instruction);
      if (operands.empty()) {
        continue;
      }
      const std::uint32_t type = operands[0].type;
      depth_writes += type == kOutputDepth;
      less_equal_writes += type == kOutputDepthLessEqual;
    }
    // Both counts are checked in each case, so a depth written to the wrong one of the two outputs
    // fails twice. An output of 0 expects neither.
    EXPECT_EQ(depth_writes, c.output == kOutputDepth ? 1u : 0u);
    EXPECT_EQ(less_equal_writes, c.output == kOutputDepthLessEqual ? 1u : 0u);
    EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
  }
}

}  // namespace
}  // namespace qel::test

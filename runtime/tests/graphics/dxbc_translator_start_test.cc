// The code a translated shader runs besides the guest's: the vertex index,
// interpolators and parameters, memory export selection, and the epilogue's
// position and distances, read back token by token.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Type = graphics::Shader::HostVertexShaderType;

// The values are the opcode numbers of the shader token stream, so they cannot be renumbered. The
// fixed underlying type lets an enumerator be compared with a decoded opcode and stored in a
// vector of plain numbers without casts.
enum Op : std::uint32_t {
  kAnd = 1,
  kBreak = 2,
  kCase = 6,
  kEndSwitch = 23,
  kIAdd = 30,
  kIEq = 32,
  kIMAd = 35,
  kINE = 39,
  kMov = 54,
  kMovC = 55,
  kRoundNI = 65,
  kSwitch = 76,
  kUDiv = 78,
  kUMax = 83,
  kUMin = 84,
  kUShR = 85,
  kUToF = 86,
  kBFI = 140,
};
constexpr std::uint32_t kOperandTemp = 0, kOperandInput = 1, kOperandOutput = 2,
                        kOperandIndexableTemp = 3;

// The instructions from the first one with `opcode`.
std::vector<DxbcInstruction> From(const std::vector<DxbcInstruction>& code, std::uint32_t opcode) {
  // If the opcode never occurs, the search stops at the end and the result is empty, so callers
  // check the size before they index into it.
  auto first = std::find_if(code.begin(), code.end(),
                            [&](const DxbcInstruction& i) { return i.opcode == opcode; });
  return std::vector<DxbcInstruction>(first, code.end());
}

// Both cases expect the same index arithmetic and differ in where r0 lives, a plain temporary or
// element 0 of the indexable array x0. That changes one move: the first case clears r0.y before
// the offset, the second copies the finished index into x0 at the end. Both lists therefore hold
// 24 opcodes.
TEST(DxbcTranslatorStart, VertexIndexClosesLineLoopsSwapsThenOffsetsMasksAndClamps) {
  struct Case {
    const char* name;
    std::vector<ucode::Alu> alus;
    std::uint32_t register_count;
    bool in_temp;
  } cases[] = {
      {"guest registers in temporaries", {WriteRegister(0)}, 0, false},
      {"dynamic indexing", {[] {
         // A relative source makes the guest program index its registers dynamically, which goes
         // together with the register count of 4 in the key.
         ucode::Alu alu = WriteRegister(0);
         alu.src[0].relative = true;
         return alu;
       }()},
       4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t;
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kVertex, ProgramOf(c.alus),
                                          VertexKey{.register_count = c.register_count}.value());
    ASSERT_TRUE(shader.valid);
    // The comparison that starts line loop closing is the anchor; instructions ahead of it are not
    // checked, and all positions below count from it.
    std::vector<DxbcInstruction> code = From(shader.Code(), kINE);
    std::vector<std::uint32_t> expected = {
        kINE, kAnd,                                          // closing index to 0
        kSwitch, kCase, kCase, kAnd, kUShR, kAnd, kIMAd, kBreak, kEndSwitch,  // 8-in-16
        kSwitch, kCase, kCase, kUShR, kBFI, kBreak, kEndSwitch,             // 16-in-32
    };
    if (!c.in_temp) {
      expected.push_back(kMov);  // r0.y, used as scratch, back to 0
    }
    // In order: add the offset, wrap it, clamp to the minimum, clamp to the maximum, then convert
    // to float for the guest register.
    for (std::uint32_t op : {kIAdd, kAnd, kUMax, kUMin, kUToF}) {
      expected.push_back(op);
    }
    if (c.in_temp) {
      expected.push_back(kMov);  // into x0[0].x
    }
    // Has to be fatal: it makes the resize below a pure truncation, and it keeps the fixed
    // positions into the code within bounds even when the opcode comparison fails.
    ASSERT_GE(code.size(), expected.size());
    std::vector<std::uint32_t> opcodes = OpcodesOf(code);
    opcodes.resize(expected.size());
    EXPECT_EQ(opcodes, expected);

    // Endian modes: 1 and 2 swap bytes, 2 and 3 swap halves.
    EXPECT_EQ(OperandsOf(code[3])[0].immediate[0], 1u);
    EXPECT_EQ(OperandsOf(code[4])[0].immediate[0], 2u);
    // Position 11 is the second switch, so its two case labels are at 12 and 13. Mode 2 is a label
    // in both switches because it needs both swaps.
    EXPECT_EQ(OperandsOf(code[12])[0].immediate[0], 2u);
    EXPECT_EQ(OperandsOf(code[13])[0].immediate[0], 3u);
    // The offset wraps at 24 bits.
    std::size_t remap = expected.size() - (c.in_temp ? 6 : 5);
    // Position of the add: 24 - 5 = 19 with plain temporaries, 24 - 6 = 18 with the array, whose
    // trailing move takes one more place. The mask is the instruction after it, and operand 2 is
    // its second source.
    EXPECT_EQ(OperandsOf(code[remap + 1])[2].immediate[0], 0x00FFFFFFu);
    // Copied by value, since the vector it is taken from is gone after this statement.
    const DxbcOperand result = OperandsOf(code[expected.size() - 1])[0];
    if (c.in_temp) {
      EXPECT_EQ(result.type, kOperandIndexableTemp);
      // An indexable temporary has two indices, the array first and the element second, so this
      // one names guest register 0.
      EXPECT_EQ(result.indices[1].immediate, 0u);
    } else {
      EXPECT_EQ(result.type, kOperandTemp);
      EXPECT_EQ(result.indices[0].immediate, 0u);
    }
    // Only x may be written, as the vertex index is a single value.
    EXPECT_EQ(result.selection, 0b0001u);
  }
}

// Moves from interpolator inputs into guest registers: (register, input).
std::vector<std::pair<std::uint32_t, std::uint32_t>> InterpolatorCopies(
    const DxbcTranslated& shader) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;
  for (const DxbcInstruction& i : shader.Code()) {
    if (i.opcode != kMov) continue;
    std::vector<DxbcOperand> operands = OperandsOf(i);
    // A move has one destination and one source. Requiring a temporary and an input leaves out
    // moves of literals and moves between temporaries. Pairs keep the order of the code, so the
    // expected lists check order too.
    if (operands.size() == 2 && operands[0].type == kOperandTemp &&
        operands[1].type == kOperandInput) {
      copies.push_back({operands[0].indices[0].immediate, operands[1].indices[0].immediate});
    }
  }
  return copies;
}

// Guest register n receives interpolator n, but inputs are numbered without gaps: mask 0b1010
// gives r1 from input 0 and r3 from input 1. Generated parameters take the place of the
// interpolator with their number, so that one is not copied.
TEST(DxbcTranslatorStart, InterpolatorsAndParameterGeneration) {
  using Copies = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    // Sets the register count indirectly, because the guest program writes just this register.
    // With 1 there are r0 and r1, and parameters meant for register 2 have nowhere to go.
    std::uint32_t highest_register;
    PixelKey key;
    Copies copies;
    bool generates;
  } cases[] = {
      {"parameters in r0 with one register", 0,
       {.interpolator_mask = 0b1, .param_gen = true, .param_gen_interpolator = 0}, {}, true},
      {"parameters in r1", 1,
       {.interpolator_mask = 0b11, .param_gen = true, .param_gen_interpolator = 1}, {{0, 0}},
       true},
      {"parameter register beyond the count", 1,
       {.interpolator_mask = 0b11, .param_gen = true, .param_gen_interpolator = 2},
       {{0, 0}, {1, 1}}, false},
      {"sparse interpolators", 3, {.interpolator_mask = 0b1010}, {{1, 0}, {3, 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t;
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kPixel,
                                          ProgramOf({WriteRegister(c.highest_register)}),
                                          c.key.value());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(InterpolatorCopies(shader), c.copies);
    std::vector<std::uint32_t> opcodes = OpcodesOf(shader.Code());
    // Rounding down serves as the sign of parameter generation, so it must occur exactly once or
    // not at all.
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), kRoundNI), c.generates ? 1 : 0);
  }
}

// At a horizontal scale of 3, one guest pixel covers host columns with remainders 0, 1 and 2.
// Exporting from remainder 1 alone keeps the export from being repeated for each host pixel.
TEST(DxbcTranslatorStart, ScaledMemoryExportOnlyFromTheCentreHostPixel) {
  ProbeTranslator t({.scale_x = 3, .scale_y = 1});
  DxbcTranslated shader =
      TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf(MemExport(0)), PixelKey{}.value());
  ASSERT_TRUE(shader.valid);
  std::vector<DxbcInstruction> code = From(shader.Code(), kUDiv);
  ASSERT_GE(code.size(), 4u);
  std::vector<DxbcOperand> udiv = OperandsOf(code[0]);
  // The operands are quotient, remainder, dividend and divisor, in that order.
  ASSERT_EQ(udiv.size(), 4u);
  EXPECT_EQ(udiv[1].selection, 0b0001u) << "remainder of x only";
  EXPECT_EQ(udiv[3].immediate[0], 3u);
  EXPECT_EQ(code[1].opcode, kIEq);
  EXPECT_EQ(OperandsOf(code[1])[2].immediate[0], 1u) << "X mod 3 == 1";
  EXPECT_EQ(code[2].opcode, kAnd);
  EXPECT_NE(code[3].opcode, kAnd) << "y is not scaled";
}

// Three stages each report the type on their own, so translation has to carry on after the first
// error and still write its output.
TEST(DxbcTranslatorStart, UnsupportedHostVertexShaderTypes) {
  for (Type type : {Type::kLineDomainCPIndexed, Type::kLineDomainPatchIndexed}) {
    SCOPED_TRACE(std::uint32_t(type));
    ProbeTranslator t;
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kVertex,
                                          ProgramOf({WriteRegister(1)}),
                                          VertexKey{.host_type = type}.value());
    EXPECT_FALSE(shader.valid);
    EXPECT_TRUE(shader.HasError("Unsupported host vertex shader type in StartVertexOrDomainShader"));
    EXPECT_TRUE(shader.HasError("Unsupported host vertex shader type in WriteShaderCode"));
    EXPECT_TRUE(
        shader.HasError("Unsupported host vertex shader type in WritePatchConstantSignature"));
    // Still a whole container.
    EXPECT_EQ(DxbcChunkFourCCs(shader.container).size(), 7u);
    EXPECT_FALSE(shader.Program().empty());
  }
}

// The guest writes component z of export 63. A conditional move then picks between a kill value
// and a harmless one, and the key decides whether it lands in position W or in a cull distance.
TEST(DxbcTranslatorStart, VertexKillAsNaNWOrAsCullDistance) {
  struct Case {
    const char* name;
    VertexKey key;
    std::uint32_t dest_type, dest_mask;
  } cases[] = {
      {"kill through W", {.interpolator_mask = 0, .clip_planes = 2}, kOperandTemp, 0b1000},
      // Two planes: the kill distance is the third component of o1.
      {"kill as cull", {.interpolator_mask = 0, .clip_planes = 2, .kill_as_cull = true},
       kOperandOutput, 0b0100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t;
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kVertex,
                                          ProgramOf({WriteExport(63, 0b0100)}), c.key.value());
    ASSERT_TRUE(shader.valid);
    std::vector<DxbcInstruction> movc = From(shader.Code(), kMovC);
    ASSERT_FALSE(movc.empty());
    std::vector<DxbcOperand> operands = OperandsOf(movc[0]);
    // Destination, condition, value if true, value if false.
    ASSERT_EQ(operands.size(), 4u);
    EXPECT_EQ(operands[0].type, c.dest_type);
    EXPECT_EQ(operands[0].selection, c.dest_mask);
    if (c.dest_type == kOperandOutput) {
      EXPECT_EQ(operands[0].indices[0].immediate, 1u);
      // These are the bits of -1.0, and of 0.0 below. Direct3D drops a primitive whose cull
      // distance is negative at every vertex, so a zero from one vertex is enough to keep it.
      EXPECT_EQ(operands[2].immediate[0], 0xBF800000u);
      EXPECT_EQ(operands[3].immediate[0], 0u);
    } else {
      // The bits of a quiet NaN, which goes into W when the vertex is killed.
      EXPECT_EQ(operands[2].immediate[0], 0x7FC00000u);
    }
  }
}

}  // namespace
}  // namespace qel::test

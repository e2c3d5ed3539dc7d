// Guest operands loaded as host sources and results stored to guest
// destinations, and the source-map comments, read back token by token.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
namespace dxbc = graphics::dxbc;
using graphics::InstructionOperand;
using graphics::InstructionResult;
using graphics::OperandAddressing;
using graphics::OperandStorage;
using graphics::ResultTarget;
using graphics::SwizzleSource;
using Ops = std::vector<std::uint32_t>;

enum Op : std::uint32_t {
  kIAdd = 30,
  kIMax = 36,
  kIMin = 37,
  kMov = 54,
  kOr = 60,
  kDclConstantBuffer = 89,
};
// Operand types as they are read back from the emitted tokens. The dxbc::Src values that
// LoadOperand returns carry dxbc::OperandType instead, so the tests use one or the other depending
// on which side of the encoding they look at.
enum OperandType : std::uint32_t {
  kTemp = 0,
  kOutput = 2,
  kIndexableTemp = 3,
  kImmediate = 4,
  kConstantBuffer = 8,
};

// Runs `probe` inside the translated shader's first ALU instruction and
// returns the instructions it emitted.
struct Probe {
  DxbcTranslated shader;
  std::vector<DxbcInstruction> emitted;
  // Filled by CodeSince together with `emitted` and kept beside it, so that it lives as long as
  // the instructions do.
  std::vector<std::uint32_t> storage;
};
// Works through the translator's on_alu hook: the length of the shader code is noted before
// `probe` runs and the code is copied right after it, so CodeSince can cut out what `probe` added.
// The program in `alus` needs an ALU instruction for the hook to run, and it also decides which
// constants, exports and register storage the probed calls have to work with.
Probe RunProbe(xenos::ShaderType type, const std::vector<ucode::Alu>& alus, std::uint64_t key,
               const std::function<void(ProbeTranslator&, const graphics::ParsedAluInstruction&)>&
                   probe,
               DxbcTranslatorOptions options = {}) {
  Probe result;
  ProbeTranslator t(options);
  bool done = false;
  std::size_t before = 0;
  std::vector<std::uint32_t> code;
  t.on_alu = [&](ProbeTranslator& p, const graphics::ParsedAluInstruction& instr) {
    // A program can hold several ALU instructions. A second run would overwrite `before` and
    // `code` and call `probe` again, pushing duplicate entries into the tests' vectors.
    if (done) return;
    done = true;
    before = p.shader_code().size();
    probe(p, instr);
    code = p.shader_code();
  };
  result.shader = TranslateDxbc(t, type, ProgramOf(alus), key);
  // Tests that expect no emitted code would otherwise pass when the hook had not run at all.
  EXPECT_TRUE(done);
  result.emitted = CodeSince(code, before, result.storage);
  return result;
}

ucode::Alu Add(ucode::AluOperand a, ucode::AluOperand b) {
  ucode::Alu alu = WriteRegister(0);
  alu.src = {a, b, ucode::AluOperand::Register(0)};
  return alu;
}

// Finds the first instruction with this opcode whose fourth word, the lower register bound in a
// constant buffer declaration, equals `register_index`; null when there is none. The result points
// into `program`, so the caller must leave that vector unchanged while using it. The size check
// keeps short instructions from being indexed past their end.
const DxbcInstruction* FindDeclaration(const DxbcTranslated& shader, std::uint32_t opcode,
                                       std::uint32_t register_index,
                                       std::vector<DxbcInstruction>& program) {
  program = shader.Program();
  for (const DxbcInstruction& i : program) {
    if (i.opcode == opcode && i.words.size() > 3 && i.words[3] == register_index) {
      return &i;
    }
  }
  return nullptr;
}

// The shader reads c5 and c9 by fixed index, so the buffer holds just those two, packed in
// ascending order: c5 at 0 and c9 at 1. Operands that the buffer does not contain come back as
// zero literals.
TEST(DxbcTranslatorOperands, FloatConstantsAreRankedIntoTheBuffer) {
  std::vector<dxbc::Src> sources;
  Probe probe = RunProbe(
      xenos::ShaderType::kPixel,
      {Add(ucode::AluOperand::Constant(9), ucode::AluOperand::Constant(5))}, PixelKey{}.value(),
      [&](ProbeTranslator& p, const graphics::ParsedAluInstruction& instr) {
        // Set by LoadOperand when it took a system temporary, which the caller then has to pop.
        // Constants with a fixed index are used in place, so it stays false here.
        bool pushed = false;
        sources.push_back(p.LoadOperand(instr.vector_operands[0], 0b1111, pushed));
        EXPECT_FALSE(pushed);
        sources.push_back(p.LoadOperand(instr.vector_operands[1], 0b1111, pushed));
        InstructionOperand outside = instr.vector_operands[0];
        outside.storage_index = 256;
        sources.push_back(p.LoadOperand(outside, 0b1111, pushed));
        InstructionOperand unread = instr.vector_operands[0];
        // c7 is a valid constant, but the program does not read it, so it has no slot among the
        // packed ones.
        unread.storage_index = 7;
        sources.push_back(p.LoadOperand(unread, 0b1111, pushed));
      });
  ASSERT_TRUE(probe.shader.valid);
  EXPECT_TRUE(probe.emitted.empty());
  ASSERT_EQ(sources.size(), 4u);
  // c9 is the second of the two constants read.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sources[i].type, dxbc::OperandType::kConstantBuffer);
    EXPECT_EQ(sources[i].index[0].index, 1u) << "the first buffer after the system constants";
    EXPECT_EQ(sources[i].index[1].index, 1u) << "b1";
    EXPECT_EQ(sources[i].index[2].index, i == 0 ? 1u : 0u);
  }
  for (std::size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sources[i].type, dxbc::OperandType::kImmediate32);
    EXPECT_EQ(sources[i].immediate[0] | sources[i].immediate[3], 0u);
  }
  std::vector<DxbcInstruction> program;
  const DxbcInstruction* dcl = FindDeclaration(probe.shader, kDclConstantBuffer, 1, program);
  ASSERT_NE(dcl, nullptr);
  EXPECT_EQ(dcl->words[5], 2u) << "two registers";
  EXPECT_EQ((dcl->token() >> 11) & 1, 0u) << "immediate-indexed";
}

// One relative operand changes the layout for the whole shader. Since a0 + 3 may reach any
// constant, the buffer is declared with 256 registers and c5 keeps index 5 instead of a packed
// rank. The index is a0 + 3, raised to at least 0 and lowered to at most 255: an a0 of 300 gives
// 303 and reads c255, an a0 of -10 gives -7 and reads c0.
TEST(DxbcTranslatorOperands, DynamicFloatAddressingClampsIntoAllConstants) {
  ucode::Alu relative = Add(ucode::AluOperand::Constant(3), ucode::AluOperand::Constant(5));
  relative.const_0_relative = true;
  relative.const_relative_a0 = true;
  std::vector<dxbc::Src> sources;
  std::uint32_t control = 0;
  Probe probe = RunProbe(
      xenos::ShaderType::kVertex, {relative}, VertexKey{}.value(),
      [&](ProbeTranslator& p, const graphics::ParsedAluInstruction& instr) {
        control = p.system_temp_ps_pc_p0_a0();
        bool pushed = false;
        sources.push_back(p.LoadOperand(instr.vector_operands[0], 0b0001, pushed));
        EXPECT_TRUE(pushed);
        p.PopSystemTemp();
        // `pushed` is still true from the first load, so this also checks that LoadOperand clears
        // it for an operand that needs no temporary.
        sources.push_back(p.LoadOperand(instr.vector_operands[1], 0b0001, pushed));
        EXPECT_FALSE(pushed);
      });
  ASSERT_TRUE(probe.shader.valid);
  EXPECT_EQ(OpcodesOf(probe.emitted), (Ops{kIAdd, kIMax, kIMin}));
  ASSERT_EQ(probe.emitted.size(), 3u);
  std::vector<DxbcOperand> iadd = OperandsOf(probe.emitted[0]);
  EXPECT_EQ(iadd[1].indices[0].immediate, control);
  EXPECT_EQ(iadd[1].Swizzle() & 3, 3u) << "a0 in w";
  EXPECT_EQ(iadd[2].immediate[0], 3u);
  EXPECT_EQ(OperandsOf(probe.emitted[1])[2].immediate[0], 0u);
  EXPECT_EQ(OperandsOf(probe.emitted[2])[2].immediate[0], 255u);
  std::uint32_t index_temp = iadd[0].indices[0].immediate;
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_TRUE(sources[0].index[2].is_relative());
  EXPECT_EQ(sources[0].index[2].relative_register, index_temp << 2);
  // The 3 was added before the clamp. A literal offset left here would be added after it and could
  // reach past register 255.
  EXPECT_EQ(sources[0].index[2].index, 0u);
  EXPECT_FALSE(sources[1].index[2].is_relative());
  EXPECT_EQ(sources[1].index[2].index, 5u) << "not ranked";

  std::vector<DxbcInstruction> program;
  const DxbcInstruction* dcl = FindDeclaration(probe.shader, kDclConstantBuffer, 1, program);
  ASSERT_NE(dcl, nullptr);
  EXPECT_EQ(dcl->words[5], 256u);
  EXPECT_EQ((dcl->token() >> 11) & 1, 1u) << "dynamically indexed";
}

// With a relatively addressed register in the program, guest registers live in an indexable array,
// x0. A load copies the wanted component into a system temporary, and a dynamic index is first
// clamped to the register count.
TEST(DxbcTranslatorOperands, DynamicRegisterLoadsGoThroughATemporary) {
  struct Case {
    const char* name;
    OperandAddressing addressing;
    std::uint32_t index;
    Ops expected;
  } cases[] = {
      {"static", OperandAddressing::kStatic, 2, {kMov}},
      {"relative to a0", OperandAddressing::kAddressRegisterRelative, 3,
       {kIAdd, kIMax, kIMin, kMov}},
      {"relative to aL", OperandAddressing::kLoopRelative, 4, {kIAdd, kIMax, kIMin, kMov}},
  };
  ucode::Alu dynamic = WriteRegister(1);
  dynamic.src[0].relative = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dxbc::Src source;
    Probe probe = RunProbe(
        xenos::ShaderType::kPixel, {dynamic}, PixelKey{.register_count = 16}.value(),
        [&](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
          InstructionOperand operand;
          operand.storage_source = OperandStorage::kRegister;
          operand.storage_index = c.index;
          operand.storage_addressing = c.addressing;
          // A single component stands for the whole vector. Components x and y are requested
          // (0b0011) and both come from w, so one mov of w and a .wwww swizzle on the result
          // suffice.
          operand.component_count = 1;
          operand.components[0] = SwizzleSource::kW;
          operand.is_negated = true;
          bool pushed = false;
          source = p.LoadOperand(operand, 0b0011, pushed);
          EXPECT_TRUE(pushed);
          p.PopSystemTemp();
        });
    ASSERT_TRUE(probe.shader.valid);
    EXPECT_EQ(OpcodesOf(probe.emitted), c.expected);
    ASSERT_EQ(probe.emitted.size(), c.expected.size());
    // One mov of the selected component (w) from x0 into the temporary.
    std::vector<DxbcOperand> mov = OperandsOf(probe.emitted.back());
    EXPECT_EQ(mov[0].type, kTemp);
    EXPECT_EQ(mov[0].selection, 0b1000u);
    EXPECT_EQ(mov[1].type, kIndexableTemp);
    EXPECT_EQ(source.type, dxbc::OperandType::kTemp);
    EXPECT_EQ(source.index[0].index, mov[0].indices[0].immediate);
    EXPECT_EQ(source.swizzle, dxbc::kSwizzleWWWW);
    EXPECT_TRUE(source.negate);
    if (c.addressing == OperandAddressing::kStatic) {
      EXPECT_FALSE(mov[1].indices[1].relative);
      EXPECT_EQ(mov[1].indices[1].immediate, c.index);
    } else {
      EXPECT_TRUE(mov[1].indices[1].relative);
      std::vector<DxbcOperand> iadd = OperandsOf(probe.emitted[0]);
      EXPECT_EQ(iadd[2].immediate[0], c.index);
      // register_count is 16, so r15 is the highest index: an a0 of 20 with index 3 gives 23,
      // which becomes 15.
      EXPECT_EQ(OperandsOf(probe.emitted[2])[2].immediate[0], 15u) << "the last register";
      EXPECT_EQ(mov[1].indices[1].relative_register, iadd[0].indices[0].immediate);
    }
  }
}

// Builds a result by hand, with the identity swizzle unless `components` says otherwise. `mask` is
// what the guest instruction asks for; the target may take less of it, as depth does with 0b1111.
// `clamp` asks for saturation to 0..1.
InstructionResult Result(ResultTarget target, std::uint32_t index, std::uint32_t mask,
                         std::array<SwizzleSource, 4> components = {SwizzleSource::kX,
                                                                    SwizzleSource::kY,
                                                                    SwizzleSource::kZ,
                                                                    SwizzleSource::kW},
                         bool clamp = false) {
  InstructionResult result;
  result.storage_target = target;
  result.storage_index = index;
  result.encoded_write_mask = mask;
  result.is_clamped = clamp;
  std::copy(components.begin(), components.end(), result.components);
  return result;
}

TEST(DxbcTranslatorOperands, ResultsByTarget) {
  using S = SwizzleSource;
  struct Case {
    const char* name;
    xenos::ShaderType type;
    // The program that is analysed. It has to contain the export or the addressing under test,
    // since `result` is built separately and does not take part in the analysis.
    std::vector<ucode::Alu> alus;
    std::uint64_t key;
    DxbcTranslatorOptions options;
    InstructionResult result;
    Ops expected;
    std::function<void(const std::vector<DxbcInstruction>&)> check;
  } cases[] = {
      {"depth writes x only, saturated", xenos::ShaderType::kPixel, {WriteExport(61, 1)},
       PixelKey{}.value(), {}, Result(ResultTarget::kDepth, 0, 0b1111), {kMov},
       [](const std::vector<DxbcInstruction>& code) {
         // Depth is a single value in 0..1, so x is stored saturated even though `result` asks for
         // neither a clamp nor a narrower mask.
         EXPECT_TRUE(code[0].saturated());
         EXPECT_EQ(OperandsOf(code[0])[0].selection, 0b0001u);
       }},
      {"constant selectors", xenos::ShaderType::kPixel, {WriteRegister(1)}, PixelKey{}.value(),
       {}, Result(ResultTarget::kRegister, 1, 0b1111, {S::kX, S::k0, S::k1, S::kW}, true),
       {kMov, kMov},
       [](const std::vector<DxbcInstruction>& code) {
         // Components taken from the source and constant ones go in separate movs. x and w are
         // read, giving the mask 0b1001; y and z are the constants 0 and 1, giving 0b0110. The
         // second mov needs no saturation, as both constants are already in range.
         std::vector<DxbcOperand> value = OperandsOf(code[0]);
         EXPECT_EQ(value[0].selection, 0b1001u);
         EXPECT_TRUE(code[0].saturated());
         // A component has two bits in the swizzle. The mask 0b11000011 keeps those of x and w,
         // because the selectors of the two unwritten components do not matter.
         EXPECT_EQ(value[1].Swizzle() & 0b11000011u, dxbc::MakeSwizzle(0, 0, 0, 3));
         std::vector<DxbcOperand> constants = OperandsOf(code[1]);
         EXPECT_EQ(constants[0].selection, 0b0110u);
         EXPECT_FALSE(code[1].saturated());
         EXPECT_EQ(constants[1].immediate[1], 0u);
         EXPECT_EQ(constants[1].immediate[2], 0x3F800000u);
       }},
      {"interpolator the pixel shader does not read", xenos::ShaderType::kVertex,
       {WriteExport(1)}, VertexKey{.interpolator_mask = 0b01}.value(), {},
       Result(ResultTarget::kInterpolator, 1, 0b1111), {}, nullptr},
      {"interpolator it reads", xenos::ShaderType::kVertex, {WriteExport(3)},
       VertexKey{.interpolator_mask = 0b1010}.value(), {},
       Result(ResultTarget::kInterpolator, 3, 0b1111), {kMov},
       [](const std::vector<DxbcInstruction>& code) {
         // Outputs are numbered by the set bits of interpolator_mask: in 0b1010 interpolator 1
         // takes output 0 and interpolator 3 takes output 1.
         std::vector<DxbcOperand> mov = OperandsOf(code[0]);
         EXPECT_EQ(mov[0].type, kOutput);
         EXPECT_EQ(mov[0].indices[0].immediate, 1u) << "the second output";
       }},
      {"point size bounds", xenos::ShaderType::kVertex, {WriteExport(63, 1)},
       VertexKey{}.value(), {}, Result(ResultTarget::kPointSizeEdgeFlagKillVertex, 0, 0b0001),
       {kMov, kIMax, kIMin},
       [](const std::vector<DxbcInstruction>& code) {
         // Diameter minimum at 140 (b0[8].w), maximum at 156 (b0[9].w).
         std::vector<DxbcOperand> max = OperandsOf(code[1]);
         // A constant register has 16 bytes: 140 = 8 * 16 + 12, and byte 12 is w. Integer max and
         // min can work on the float bits because non-negative floats order like their bit
         // patterns, while a negative size is a negative integer and is raised to the minimum.
         EXPECT_EQ(max[1].type, kConstantBuffer);
         EXPECT_EQ(max[1].indices[2].immediate, 8u);
         EXPECT_EQ(max[1].Swizzle() & 3, 3u);
         std::vector<DxbcOperand> min = OperandsOf(code[2]);
         EXPECT_EQ(min[1].indices[2].immediate, 9u);
         EXPECT_EQ(min[1].Swizzle() & 3, 3u);
       }},
      {"edge flag alone is not bounded", xenos::ShaderType::kVertex, {WriteExport(63, 2)},
       VertexKey{}.value(), {}, Result(ResultTarget::kPointSizeEdgeFlagKillVertex, 0, 0b1010),
       {kMov}, nullptr},
      {"export data marks its register", xenos::ShaderType::kVertex, MemExport(1),
       VertexKey{}.value(), {}, Result(ResultTarget::kExportData, 1, 0b1111), {kOr, kMov},
       [](const std::vector<DxbcInstruction>& code) {
         // The or comes before the mov and sets bit n for export data register n: register 1 sets
         // 1 << 1 = 2.
         std::vector<DxbcOperand> mark = OperandsOf(code[0]);
         EXPECT_EQ(mark[0].selection, 0b0010u);
         EXPECT_EQ(mark[2].immediate[0], 1u << 1);
       }},
      {"export address only when allowed", xenos::ShaderType::kVertex, MemExport(1),
       VertexKey{}.value(), {}, Result(ResultTarget::kExportAddress, 0, 0b1111), {}, nullptr},
      {"rasterizer-ordered colour marks its target", xenos::ShaderType::kPixel,
       {WriteExport(2)}, PixelKey{}.value(), {.rov = true},
       Result(ResultTarget::kColor, 2, 0b1111), {kOr, kMov},
       [](const std::vector<DxbcInstruction>& code) {
         EXPECT_EQ(OperandsOf(code[0])[2].immediate[0], 1u << (8 + 2));
       }},
      {"relative register store clamps", xenos::ShaderType::kPixel,
       {[] {
         ucode::Alu alu = WriteRegister(0);
         alu.src[0].relative = true;
         return alu;
       }()},
       PixelKey{.register_count = 8}.value(), {},
       [] {
         // r[2 + aL] with 8 registers: an aL of 20 gives 22 and the store goes to r7, inside the
         // array.
         InstructionResult r = Result(ResultTarget::kRegister, 2, 0b0001);
         r.storage_addressing = OperandAddressing::kLoopRelative;
         return r;
       }(),
       {kIAdd, kIMax, kIMin, kMov},
       [](const std::vector<DxbcInstruction>& code) {
         EXPECT_EQ(OperandsOf(code[2])[2].immediate[0], 7u);
         std::vector<DxbcOperand> mov = OperandsOf(code[3]);
         EXPECT_EQ(mov[0].type, kIndexableTemp);
         EXPECT_TRUE(mov[0].indices[1].relative);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe = RunProbe(
        c.type, c.alus, c.key,
        [&](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
          p.StoreResult(c.result, dxbc::Src::R(p.system_temp_result()));
        },
        c.options);
    ASSERT_TRUE(probe.shader.valid);
    EXPECT_EQ(OpcodesOf(probe.emitted), c.expected);
    if (c.check && probe.emitted.size() == c.expected.size()) {
      c.check(probe.emitted);
    }
  }
}

// Feeds the disassembly buffer by hand and looks at the comment token that results. Text of
// nothing but spaces leaves the code as it was; otherwise leading spaces and trailing newlines are
// cut before the text is stored.
TEST(DxbcTranslatorOperands, SourceMapComments) {
  std::vector<std::size_t> sizes;
  Probe probe = RunProbe(
      xenos::ShaderType::kPixel, {WriteRegister(0)}, PixelKey{}.value(),
      [&](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
        sizes.push_back(p.shader_code().size());
        p.instruction_disassembly_buffer().Reset();
        p.instruction_disassembly_buffer().Append("    ");
        p.UpdateInstructionPredicationAndEmitDisassembly(false, false);
        sizes.push_back(p.shader_code().size());
        p.instruction_disassembly_buffer().Reset();
        p.instruction_disassembly_buffer().Append("   add r0, r1\n\n");
        p.UpdateInstructionPredicationAndEmitDisassembly(false, false);
      },
      {.source_map = true});
  ASSERT_TRUE(probe.shader.valid);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], sizes[1]) << "only spaces: no comment";
  ASSERT_EQ(probe.emitted.size(), 1u);
  const DxbcInstruction& comment = probe.emitted[0];
  EXPECT_EQ(comment.token(), 0x00000035u);
  // 2 + ceil((10 + 1) / 4) words.
  EXPECT_EQ(comment.words.size(), 5u);
  // Unlike ordinary instructions, whose length is in the first token, custom data has its full
  // length in the second word, with both header words counted.
  EXPECT_EQ(comment.words[1], 5u);
  EXPECT_EQ(DxbcCommentText(comment), "add r0, r1");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(comment.words.data() + 2);
  EXPECT_EQ(bytes[10], 0u);
  EXPECT_EQ(bytes[11], 0xABu);

  // The exec's own comment precedes the guest code; comments count in no
  // statistic.
  std::vector<std::string> texts;
  std::size_t instructions = 0;
  for (const DxbcInstruction& i : probe.shader.Code()) {
    if (i.opcode == 53) {
      texts.emplace_back(DxbcCommentText(i));
    } else {
      ++instructions;
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("exec", 0), 0u) << texts[0];
  EXPECT_EQ(probe.shader.Chunk(dxbc::kChunkSTAT)[0], instructions);
}

}  // namespace
}  // namespace qel::test

// Decoding of microcode words: control-flow pairs, fetch and ALU fields,
// export write rules, swizzles, mini-fetch inheritance and sign fields.
// Most rows are hand-assembled words, so the decoder is checked against the
// format tables rather than against the test builder.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "qel/graphics/parsed_ucode.h"
#include "qel/graphics/ucode.h"
#include "qel_test/log_capture.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace ucode = qel::graphics::ucode;
namespace xenos = qel::graphics::xenos;
namespace build = qel::test::ucode;
using qel::graphics::InstructionOperand;
using qel::graphics::InstructionResult;
using qel::graphics::OperandAddressing;
using qel::graphics::OperandStorage;
using qel::graphics::ParsedAluInstruction;
using qel::graphics::ParsedCallInstruction;
using qel::graphics::ParsedExecInstruction;
using qel::graphics::ParsedJumpInstruction;
using qel::graphics::ParsedTextureFetchInstruction;
using qel::graphics::ParsedVertexFetchInstruction;
using qel::graphics::ResultTarget;
using qel::graphics::SwizzleSource;

// Spells the first count swizzle sources as text, so a failed comparison shows something like
// "wzyx" against "xyzw" instead of enumerator numbers. The pointer carries no length, so count
// must stay within the operand's or result's component array.
std::string Components(const SwizzleSource* components, std::uint32_t count) {
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) {
    text += qel::graphics::GetSwizzleSourceChar(components[i]);
  }
  return text;
}

// Three 32-bit words carry two 48-bit instructions. The first takes W0 and the low half of W1. The
// second takes the high half of W1 as its low 16 bits, then W2. In the last row W1 0x0ABC1000 and
// W2 0x84000035 give word0 = 0x0035 << 16 | 0x0ABC = 0x00350ABC and word1 = 0x8400.
TEST(UcodeControlFlow, PairsUnpackFromTriples) {
  struct Case {
    const char* name;
    std::uint32_t words[3];
    ucode::ControlFlowOpcode opcodes[2];
    // Word0 holds the low 32 bits of an instruction and word1 the remaining 16, with the opcode in
    // bits 12-15 of word1. So 0x8400 is opcode 8, a loop end, and 0xA000 is opcode 10, a return.
    std::uint32_t word0[2];
    std::uint32_t word1[2];
  } cases[] = {
      {"exec_end then nop",
       {0x00001002, 0x00002200, 0x00000000},
       {ucode::ControlFlowOpcode::kExecEnd, ucode::ControlFlowOpcode::kNop},
       {0x00001002, 0},
       {0x2200, 0}},
      {"return in W2 bits 28-31 whatever W0 holds",
       {0xFFFFFFFF, 0x0000C000, 0xA0000000},
       {ucode::ControlFlowOpcode::kAlloc, ucode::ControlFlowOpcode::kReturn},
       {0xFFFFFFFF, 0x00000000},
       {0xC000, 0xA000}},
      {"second instruction spans W1 and W2",
       {0x00003005, 0x0ABC1000, 0x84000035},
       {ucode::ControlFlowOpcode::kExec, ucode::ControlFlowOpcode::kLoopEnd},
       {0x00003005, 0x00350ABC},
       {0x1000, 0x8400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::ControlFlowInstruction cf[2];
    ucode::UnpackControlFlowInstructions(c.words, cf);
    // The two halves are checked in the same way, but only the second crosses a word boundary. The
    // index in the trace tells which unpacking path broke.
    for (int j = 0; j < 2; ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(cf[j].opcode(), c.opcodes[j]);
      EXPECT_EQ(cf[j].word0, c.word0[j]);
      EXPECT_EQ(cf[j].word1, c.word1[j]);
    }
  }
}

// Many later tests feed the decoder words made by the builder, so the builder needs a check of its
// own. It is compared here with literal words, not with the decoder's output, because a mistake
// shared by encoder and decoder would cancel out in a round trip.
TEST(UcodeControlFlow, BuilderPacksPairsAsTheFormatSays) {
  // The same words as the hand-assembled rows above.
  build::Words words = build::PackCfPair(
      build::Exec({.first_instruction = 5, .absolute_address = true, .count = 3}, false, false),
      build::LoopEnd(0x0ABC, 0x15, /*predicated_break=*/true, /*condition=*/true));
  // The count sits above the 12-bit address: 3 << 12 | 5 = 0x3005.
  EXPECT_EQ(words[0], 0x00003005u);
  EXPECT_EQ(words[1], 0x0ABC1000u);
  // The low half is the upper part of the loop end's word0: constant 0x15 with the predicated
  // break flag one bit above it, 0x15 | 0x20 = 0x35. The high half is opcode 8 plus the condition
  // in bit 10, 0x8400.
  EXPECT_EQ(words[2], 0x84000035u);
}

// Goes one step further than the unpacking test: the same loop end words are unpacked and then
// parsed into named fields. The loop start and alloc instructions are built directly from word0
// and word1, so a failure in those two parts does not involve unpacking.
TEST(UcodeControlFlow, LoopAndAllocFieldsDecode) {
  ucode::ControlFlowInstruction cf[2];
  const std::uint32_t words[3] = {0x00003005, 0x0ABC1000, 0x84000035};
  ucode::UnpackControlFlowInstructions(words, cf);
  qel::graphics::ParsedLoopEndInstruction loop_end;
  // The number passed beside the instruction is not decoded from it. The parser only records it as
  // dword_index, which is why an arbitrary 7 has to come back unchanged.
  qel::graphics::ParseControlFlowLoopEnd(ucode::ControlFlowLoopEndInstruction(cf[1]), 7,
                                         loop_end);
  EXPECT_EQ(loop_end.dword_index, 7u);
  EXPECT_EQ(loop_end.loop_body_address, 0x0ABCu);
  EXPECT_EQ(loop_end.loop_constant_index, 0x15u);
  EXPECT_TRUE(loop_end.is_predicated_break);
  EXPECT_TRUE(loop_end.predicate_condition);

  qel::graphics::ParsedLoopStartInstruction loop_start;
  // Word0 0x001F3FFF fills three fields to their limit: bits 0-12 give the skip address 0x1FFF,
  // bit 13 the repeat flag and bits 16-20 the constant 31. A field read one bit too wide or too
  // narrow would change at least one of the expected values.
  qel::graphics::ParseControlFlowLoopStart(
      ucode::ControlFlowLoopStartInstruction(
          ucode::ControlFlowInstruction{0x001F3FFF, 0x7000}),
      2, loop_start);
  EXPECT_EQ(loop_start.loop_skip_address, 0x1FFFu);
  EXPECT_TRUE(loop_start.is_repeat);
  EXPECT_EQ(loop_start.loop_constant_index, 31u);

  qel::graphics::ParsedAllocInstruction alloc;
  // The count is only the low three bits of word0, so 0xFFFFFFFD must yield 0b101 = 5 and the ones
  // above must be ignored. The type is in bits 9-10 of word1: 0xC600 has both set, which is 3, a
  // memory allocation. The shader type is not in the word; it comes in as the argument after the
  // dword index.
  qel::graphics::ParseControlFlowAlloc(
      ucode::ControlFlowAllocInstruction(ucode::ControlFlowInstruction{0xFFFFFFFD, 0xC600}), 3,
      true, alloc);
  EXPECT_EQ(alloc.count, 5u);
  EXPECT_EQ(alloc.type, ucode::AllocType::kMemory);
  EXPECT_TRUE(alloc.is_vertex_shader);
}

// Each row uses the same word0 and varies word1, whose bits change meaning with the opcode. Bit 10
// is the condition for the conditional and predicated kinds. Bit 9 is the predicate clean flag for
// plain and predicated execs, but the top bit of the boolean constant index for conditional ones.
TEST(UcodeControlFlow, ExecKindsDecode) {
  // Word0 0x0ABCF123 splits into address 0x123 in bits 0-11, then 0xF as count 7 plus the yield
  // flag in bit 15, then sequence 0xABC from bit 16. For the boolean constant, word1 0x43FC gives
  // 0x3FC >> 2 = 255, and 0x340C gives 0x00C >> 2 = 3 with the condition bit set.
  struct Case {
    const char* name;
    std::uint32_t word0;
    std::uint32_t word1;
    ParsedExecInstruction::Type type;
    const char* opcode_name;
    bool is_end;
    bool is_predicate_clean;
    bool condition;
    std::uint32_t bool_constant;
  } cases[] = {
      // address 0x123, count 7, yield, sequence 0xABC.
      {"exec, predicate clean bit clear", 0x0ABCF123, 0x1000, ParsedExecInstruction::Type::kUnconditional,
       "exec", false, false, false, 0},
      {"exec_end, predicate clean", 0x0ABCF123, 0x2200, ParsedExecInstruction::Type::kUnconditional,
       "exece", true, true, false, 0},
      {"cond_exec on b3", 0x0ABCF123, 0x340C, ParsedExecInstruction::Type::kConditional, "cexec",
       false, false, true, 3},
      {"cond_exec_end on !b255", 0x0ABCF123, 0x43FC, ParsedExecInstruction::Type::kConditional,
       "cexece", true, false, false, 255},
      {"cond_exec_pred (p0)", 0x0ABCF123, 0x5600, ParsedExecInstruction::Type::kPredicated, "exec",
       false, true, true, 0},
      {"cond_exec_pred_end (!p0), not clean", 0x0ABCF123, 0x6000,
       ParsedExecInstruction::Type::kPredicated, "exece", true, false, false, 0},
      {"cond_exec_pred_clean keeps the initial clean flag", 0x0ABCF123, 0xD40C,
       ParsedExecInstruction::Type::kConditional, "cexec", false, true, true, 3},
      {"cond_exec_pred_clean_end", 0x0ABCF123, 0xE004, ParsedExecInstruction::Type::kConditional,
       "cexece", true, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::ControlFlowInstruction cf{c.word0, c.word1};
    ParsedExecInstruction exec;
    // Picks the parser from the decoded opcode, since the three views read word1 differently. The
    // default branch takes the plain conditional kinds and the two clean variants, opcodes 13 and
    // 14. A new row with some other opcode would also land there and be read as a conditional
    // exec.
    switch (cf.opcode()) {
      case ucode::ControlFlowOpcode::kExec:
      case ucode::ControlFlowOpcode::kExecEnd:
        qel::graphics::ParseControlFlowExec(ucode::ControlFlowExecInstruction(cf), 9, exec);
        break;
      case ucode::ControlFlowOpcode::kCondExecPred:
      case ucode::ControlFlowOpcode::kCondExecPredEnd:
        qel::graphics::ParseControlFlowCondExecPred(
            ucode::ControlFlowCondExecPredInstruction(cf), 9, exec);
        break;
      default:
        qel::graphics::ParseControlFlowCondExec(ucode::ControlFlowCondExecInstruction(cf), 9,
                                                exec);
        break;
    }
    EXPECT_EQ(exec.dword_index, 9u);
    EXPECT_EQ(exec.opcode, cf.opcode());
    EXPECT_EQ(exec.instruction_address, 0x123u);
    EXPECT_EQ(exec.instruction_count, 7u);
    EXPECT_TRUE(exec.is_yield);
    EXPECT_EQ(exec.sequence, 0xABCu);
    EXPECT_EQ(exec.type, c.type);
    // The short name tells neither the predicate nor the clean variant: a predicated exec is still
    // "exec" and a clean conditional one still "cexec". Code that has to tell them apart needs the
    // type and the flags, or the opcode itself.
    EXPECT_STREQ(exec.opcode_name, c.opcode_name);
    EXPECT_EQ(exec.is_end, c.is_end);
    EXPECT_EQ(exec.is_predicate_clean, c.is_predicate_clean);
    EXPECT_EQ(exec.condition, c.condition);
    // The boolean constant index has meaning only for the conditional type, so the zeros in the
    // other rows are placeholders and are not compared.
    if (c.type == ParsedExecInstruction::Type::kConditional) {
      EXPECT_EQ(exec.bool_constant_index, c.bool_constant);
    }
  }
}

// Calls and jumps share one layout, so every row is parsed twice, once under each opcode. Bit 13
// of word0 is tested first and makes the instruction unconditional whatever bit 14 says; bit 14
// then selects the predicate; with neither set, the boolean constant decides.
TEST(UcodeControlFlow, CallAndJumpConditions) {
  struct Case {
    const char* name;
    std::uint32_t word0;
    std::uint32_t word1;
    ParsedCallInstruction::Type type;
    // In the unconditional rows word1 0x0400 has the condition bit set, yet false is expected: an
    // unconditional call or jump does not take over the condition. The last row has 0x01FC, where
    // bit 10 is clear and 0x1FC >> 2 = 127 is the constant index.
    bool condition;
    std::uint32_t bool_constant;
  } cases[] = {
      {"bit 13: unconditional", 0x00002011, 0x0400, ParsedCallInstruction::Type::kUnconditional,
       false, 0},
      {"bits 13 and 14: still unconditional", 0x00006011, 0x0400,
       ParsedCallInstruction::Type::kUnconditional, false, 0},
      {"bit 14: predicated", 0x00004011, 0x0400, ParsedCallInstruction::Type::kPredicated, true,
       0},
      {"neither: boolean constant", 0x00000011, 0x01FC, ParsedCallInstruction::Type::kConditional,
       false, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCallInstruction call;
    // The rows leave the top four bits of word1 empty so that the opcode can be merged in here: 9
    // for the call, and 11 for the jump further down.
    qel::graphics::ParseControlFlowCondCall(
        ucode::ControlFlowCondCallInstruction(ucode::ControlFlowInstruction{c.word0, c.word1 | 0x9000}),
        4, call);
    EXPECT_EQ(call.target_address, 0x11u);
    EXPECT_EQ(call.type, c.type);
    EXPECT_EQ(call.condition, c.condition);
    EXPECT_EQ(call.bool_constant_index, c.bool_constant);

    ParsedJumpInstruction jump;
    qel::graphics::ParseControlFlowCondJmp(
        ucode::ControlFlowCondJmpInstruction(ucode::ControlFlowInstruction{c.word0, c.word1 | 0xB000}),
        4, jump);
    EXPECT_EQ(jump.target_address, 0x11u);
    EXPECT_EQ(jump.type, c.type);
    EXPECT_EQ(jump.condition, c.condition);
    EXPECT_EQ(jump.bool_constant_index, c.bool_constant);
  }
}

// ---------------------------------------------------------------------------
// Fetches.

TEST(UcodeFetch, DestinationSwizzles) {
  // A destination swizzle has three bits for each component, with x lowest. 0x688 is 011 010 001
  // 000 read from w down to x, so the sources are x, y, z, w in order. 0xF2E is 111 100 101 110: x
  // gets 0, y gets 1, z gets 0 and w is masked out, hence write mask 0b0111.
  struct Case {
    std::uint32_t swizzle;
    std::uint32_t write_mask;
    const char* components;  // of the written components
  } cases[] = {
      {0x688, 0b1111, "xyzw"},
      {0xFFF, 0b0000, ""},
      {0xC88, 0b1111, "xyz0"},
      // w from x, z from y, y from z, x from w.
      {0x053, 0b1111, "wzyx"},
      // 4 and 6 write 0, 5 writes 1, 7 leaves the component alone.
      {0xF2E, 0b0111, "010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("swizzle {:03X}", c.swizzle));
    ucode::VertexFetchInstruction op(ucode::FetchInstruction{0, c.swizzle, 0});
    ParsedVertexFetchInstruction instr;
    // The second argument is the last full fetch. These words are full fetches themselves, so the
    // instruction is passed for both.
    qel::graphics::ParseVertexFetchInstruction(op, op, instr);
    EXPECT_EQ(instr.result.storage_target, ResultTarget::kRegister);
    EXPECT_EQ(instr.result.encoded_write_mask, c.write_mask);
    std::string written;
    for (int i = 0; i < 4; ++i) {
      // Only written components are gathered, because what the parser leaves in a masked one is
      // not part of the expectation. For 0xF2E the string has three characters, not four.
      if (c.write_mask & (1u << i)) {
        written += qel::graphics::GetSwizzleSourceChar(instr.result.components[i]);
      }
    }
    EXPECT_EQ(written, c.components);
  }
  // Checks the text form used by later tests: letters name sources, and an underscore stands for a
  // component that is left alone, so four of them encode as 0xFFF.
  EXPECT_EQ(build::FetchDestSwizzle("xyzw"), 0x688u);
  EXPECT_EQ(build::FetchDestSwizzle("____"), 0xFFFu);
}

// The builder's output is first compared with the hand-assembled words, and then the
// hand-assembled words, not the built ones, are parsed. Encoder and decoder are thus each held to
// the same literals. Almost every field is non-zero, so a field read from the wrong place is
// likely to show.
TEST(UcodeFetch, VertexFetchFieldsAndSigns) {
  // F0: src r5 aL-relative, dest r9, fetch constant 7 sub 2, prefetch 3,
  // index in z. F1: identity swizzle, signed, integer, mode, round, format
  // 37, exponent adjust -32, predicated. F2: stride 0x80, offset -1,
  // predicate condition true.
  const std::uint32_t words[3] = {
      (5u << 5) | (1u << 11) | (9u << 12) | (7u << 20) | (2u << 25) | (3u << 27) | (2u << 30),
      0x688u | (1u << 12) | (1u << 13) | (1u << 14) | (1u << 15) | (37u << 16) | (0x20u << 24) |
          (1u << 31),
      0x80u | (0x7FFFFFu << 8) | (1u << 31)};
  build::VertexFetch built;
  built.src = 5;
  built.src_relative = true;
  built.src_component = 2;
  built.dest = 9;
  built.fetch_constant = 7;
  built.fetch_constant_sub = 2;
  built.prefetch_count_field = 3;
  built.is_signed = built.is_integer = built.mode_flag = built.round_index = true;
  built.format = 37;
  built.exp_adjust = -32;
  built.stride = 0x80;
  built.offset = -1;
  built.predicated = built.predicate_condition = true;
  EXPECT_EQ(built.Encode(), (build::Words{words[0], words[1], words[2]}));

  ucode::VertexFetchInstruction op(ucode::FetchInstruction::FromWords(words));
  ParsedVertexFetchInstruction instr;
  // True means a full fetch; the mini fetch test further down expects false. The second argument
  // is a default instruction, which shows that a full fetch takes its address operands from its
  // own words.
  EXPECT_TRUE(qel::graphics::ParseVertexFetchInstruction(op, ucode::VertexFetchInstruction(), instr));
  EXPECT_STREQ(instr.opcode_name, "vfetch_full");
  EXPECT_FALSE(instr.is_mini_fetch);
  EXPECT_TRUE(instr.is_predicated);
  EXPECT_TRUE(instr.predicate_condition);
  EXPECT_EQ(instr.result.storage_index, 9u);
  // The checks on the second operand make sense only if it was decoded, so a wrong count ends the
  // test here.
  ASSERT_EQ(instr.operand_count, 2u);
  EXPECT_EQ(instr.operands[0].storage_source, OperandStorage::kRegister);
  EXPECT_EQ(instr.operands[0].storage_index, 5u);
  EXPECT_EQ(instr.operands[0].storage_addressing, OperandAddressing::kLoopRelative);
  EXPECT_EQ(instr.operands[0].component_count, 1u);
  EXPECT_EQ(instr.operands[0].components[0], SwizzleSource::kZ);
  EXPECT_EQ(instr.operands[1].storage_source, OperandStorage::kVertexFetchConstant);
  // Fetch constants are addressed as a group of three plus a sub-index, so 7 and 2 give 7 * 3 + 2
  // = 23.
  EXPECT_EQ(instr.operands[1].storage_index, 23u);
  EXPECT_EQ(instr.attributes.data_format, xenos::VertexFormat::k_32_32_FLOAT);
  EXPECT_EQ(instr.attributes.offset, -1);
  EXPECT_EQ(instr.attributes.stride, 0x80u);
  EXPECT_EQ(instr.attributes.exp_adjust, -32);
  EXPECT_EQ(instr.attributes.prefetch_count, 3u);
  EXPECT_EQ(instr.attributes.mode_flag, 1u);
  EXPECT_TRUE(instr.attributes.is_index_rounded);
  EXPECT_TRUE(instr.attributes.is_signed);
  EXPECT_TRUE(instr.attributes.is_integer);
}

// Covers the signed fields at the ends of their ranges, where a missing or misplaced sign
// extension shows. The offset has 23 bits, so 0x400000 is its sign bit alone and decodes to
// -4194304. The exponent adjust has 6 bits, so 0x20 becomes -32 and 0x1F stays 31.
TEST(UcodeFetch, SignedFieldEdges) {
  struct Case {
    const char* name;
    std::int32_t offset_field;  // raw 23 bits
    std::int32_t exp_adjust_field;
    std::int32_t expected_offset;
    std::int32_t expected_exp_adjust;
  } cases[] = {
      {"all ones", 0x7FFFFF, 0x3F, -1, -1},
      {"sign bit only", 0x400000, 0x20, -0x400000, -32},
      {"largest positive", 0x3FFFFF, 0x1F, 0x3FFFFF, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are shifted into place without masking, so a row's values must fit their widths.
    // An offset wider than 23 bits would run into the predicate condition in bit 31.
    ucode::VertexFetchInstruction op(ucode::FetchInstruction{
        0, 0x688u | (std::uint32_t(c.exp_adjust_field) << 24), std::uint32_t(c.offset_field) << 8});
    ParsedVertexFetchInstruction instr;
    qel::graphics::ParseVertexFetchInstruction(op, op, instr);
    EXPECT_EQ(instr.attributes.offset, c.expected_offset);
    EXPECT_EQ(instr.attributes.exp_adjust, c.expected_exp_adjust);
  }

  // The texture fields are fixed point. The 7-bit LOD bias counts sixteenths: 0b1000000 is -64,
  // and -64 / 16 = -4. The 5-bit offsets count halves: 0b10000 is -16, and -16 / 2 = -8, while
  // 0b01111 gives 7.5.
  struct TextureCase {
    const char* name;
    std::uint32_t bias_field;    // 7 bits
    std::uint32_t offset_field;  // 5 bits, used for x, y and z
    float expected_bias;
    float expected_offset;
  } texture_cases[] = {
      {"sign bits", 0b1000000, 0b10000, -4.0f, -8.0f},
      {"all ones", 0b1111111, 0b11111, -1.0f / 16, -0.5f},
      {"positive", 0b0111111, 0b01111, 63.0f / 16, 7.5f},
  };
  for (const TextureCase& c : texture_cases) {
    SCOPED_TRACE(c.name);
    ucode::TextureFetchInstruction op(ucode::FetchInstruction{
        1, 0x688, (c.bias_field << 2) | (3u << 14) | (c.offset_field << 16) |
                      (c.offset_field << 21) | (c.offset_field << 26)});
    ParsedTextureFetchInstruction instr;
    qel::graphics::ParseTextureFetchInstruction(op, instr);
    // Exact comparison of floats is sound here because sixteenths and halves of such small
    // integers are representable without rounding.
    EXPECT_EQ(instr.attributes.lod_bias, c.expected_bias);
    EXPECT_EQ(instr.attributes.offset_x, c.expected_offset);
    EXPECT_EQ(instr.attributes.offset_y, c.expected_offset);
    EXPECT_EQ(instr.attributes.offset_z, c.expected_offset);
  }
}

// A mini fetch is decoded with the last full fetch at hand. Source register and component, fetch
// constant, stride and index rounding come from the full fetch. Destination, swizzle, format,
// offset, exponent adjust, signedness and prefetch count come from the mini fetch. The two
// instructions disagree on each of the inherited fields, so taking one from the wrong side fails.
TEST(UcodeFetch, MiniFetchInheritsFromTheLastFullFetch) {
  build::VertexFetch full;
  full.src = 3;
  full.src_component = 1;
  full.fetch_constant = 5;
  full.fetch_constant_sub = 1;
  full.round_index = true;
  full.stride = 4;
  full.format = 6;
  full.offset = 2;

  build::VertexFetch mini;
  mini.mini = true;
  mini.dest = 7;
  mini.dest_swizzle = build::FetchDestSwizzle("zyx1");
  // Fields a mini fetch has no use for: they must not leak into it.
  mini.src = 60;
  mini.src_component = 3;
  mini.fetch_constant = 30;
  mini.stride = 0xFF;
  mini.round_index = false;
  // Its own.
  mini.format = 26;
  mini.offset = 1;
  mini.exp_adjust = 3;
  mini.is_signed = true;
  mini.prefetch_count_field = 2;

  build::Words full_words = full.Encode();
  build::Words mini_words = mini.Encode();
  ucode::VertexFetchInstruction full_op(ucode::FetchInstruction::FromWords(full_words.data()));
  ucode::VertexFetchInstruction mini_op(ucode::FetchInstruction::FromWords(mini_words.data()));

  ParsedVertexFetchInstruction instr;
  // The order of the arguments matters: the instruction being parsed comes first, then the full
  // fetch it inherits from. Swapped, the call would parse the full fetch.
  EXPECT_FALSE(qel::graphics::ParseVertexFetchInstruction(mini_op, full_op, instr));
  EXPECT_TRUE(instr.is_mini_fetch);
  EXPECT_STREQ(instr.opcode_name, "vfetch_mini");
  EXPECT_EQ(instr.operands[0].storage_index, 3u);
  EXPECT_EQ(instr.operands[0].components[0], SwizzleSource::kY);
  // The full fetch gives 5 * 3 + 1 = 16. Had the mini fetch's own constant 30 leaked in, the index
  // would be at least 90.
  EXPECT_EQ(instr.operands[1].storage_index, 16u);
  EXPECT_EQ(instr.attributes.stride, 4u);
  EXPECT_TRUE(instr.attributes.is_index_rounded);
  EXPECT_EQ(instr.result.storage_index, 7u);
  EXPECT_EQ(Components(instr.result.components, 4), "zyx1");
  EXPECT_EQ(instr.attributes.data_format, xenos::VertexFormat::k_16_16_16_16);
  EXPECT_EQ(instr.attributes.offset, 1);
  EXPECT_EQ(instr.attributes.exp_adjust, 3);
  EXPECT_TRUE(instr.attributes.is_signed);
  EXPECT_EQ(instr.attributes.prefetch_count, 2u);
}

// How many coordinate components are read depends on opcode and dimension together. Plain fetches
// take 1, 2, 3 and 3 for 1D, 2D, 3D and cube. getGradients takes two even with the 3D dimension,
// setTexLOD takes one, and the gradient setters take three whatever the dimension says.
TEST(UcodeFetch, TextureFetchOpcodesAndOperands) {
  struct Case {
    std::uint32_t opcode;
    std::uint32_t dimension;
    const char* name;
    bool has_result;
    std::uint32_t coordinate_components;
  } cases[] = {
      {1, 0, "tfetch1D", true, 1},         {1, 1, "tfetch2D", true, 2},
      {1, 2, "tfetch3D", true, 3},         {1, 3, "tfetchCube", true, 3},
      {16, 1, "getBCF2D", true, 2},        {17, 3, "getCompTexLODCube", true, 3},
      {18, 2, "getGradients", true, 2},    {19, 0, "getWeights1D", true, 1},
      {24, 1, "setTexLOD", false, 1},      {25, 1, "setGradientH", false, 3},
      {26, 0, "setGradientV", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::TextureFetch fetch;
    fetch.opcode = c.opcode;
    fetch.dimension = c.dimension;
    fetch.src = 12;
    // The source order w, x, z is neither the identity nor a repetition, so a decoder that ignores
    // the swizzle or mixes up its positions yields a different string. Shorter coordinates read a
    // prefix: "w", then "wx".
    fetch.src_components = {3, 0, 2};
    fetch.dest = 4;
    fetch.fetch_constant = 21;
    // Linear differs from the record's default, so the two branches below can tell a decoded
    // attribute from an untouched one.
    fetch.mag_filter = 1;
    build::Words words = fetch.Encode();
    ParsedTextureFetchInstruction instr;
    qel::graphics::ParseTextureFetchInstruction(
        ucode::TextureFetchInstruction(ucode::FetchInstruction::FromWords(words.data())), instr);
    EXPECT_EQ(std::uint32_t(instr.opcode), c.opcode);
    EXPECT_STREQ(instr.opcode_name, c.name);
    EXPECT_EQ(std::uint32_t(instr.dimension), c.dimension);
    EXPECT_EQ(instr.result.storage_target,
              c.has_result ? ResultTarget::kRegister : ResultTarget::kNone);
    EXPECT_EQ(instr.operands[0].storage_index, 12u);
    EXPECT_EQ(instr.operands[0].component_count, c.coordinate_components);
    EXPECT_EQ(Components(instr.operands[0].components, c.coordinate_components),
              std::string("wxz").substr(0, c.coordinate_components));
    // Opcodes with a result also carry the texture fetch constant as a second operand. The setters
    // have the coordinate operand alone, so reading operands[1] for them would look past the valid
    // ones.
    if (c.has_result) {
      ASSERT_EQ(instr.operand_count, 2u);
      EXPECT_EQ(instr.operands[1].storage_source, OperandStorage::kTextureFetchConstant);
      EXPECT_EQ(instr.operands[1].storage_index, 21u);
      EXPECT_EQ(instr.attributes.mag_filter, xenos::TextureFilter::kLinear);
    } else {
      // The setters decode no attributes: the record keeps its defaults.
      EXPECT_EQ(instr.operand_count, 1u);
      EXPECT_EQ(instr.attributes.mag_filter, xenos::TextureFilter::kUseFetchConst);
    }
  }
}

// The opcodes sit at the ends of the gaps between the known ones: 2 and 15, 20 and 23, 27 and 31.
// The destination field in the word is 5, yet no result may appear. A null opcode_name is what
// marks such a record, so code that prints the name must test it first.
TEST(UcodeFetch, UnknownTextureOpcodeLeavesTheRecordUntouched) {
  for (std::uint32_t opcode : {2u, 15u, 20u, 23u, 27u, 31u}) {
    SCOPED_TRACE(opcode);
    ParsedTextureFetchInstruction instr;
    qel::graphics::ParseTextureFetchInstruction(
        ucode::TextureFetchInstruction(ucode::FetchInstruction{opcode | (5u << 12), 0, 0}),
        instr);
    EXPECT_EQ(instr.opcode_name, nullptr);
    EXPECT_EQ(instr.operand_count, 0u);
    EXPECT_EQ(instr.result.storage_target, ResultTarget::kNone);
    // The words after the first are zero while these defaults are true, so the checks would notice
    // flags copied straight from the instruction.
    EXPECT_TRUE(instr.attributes.fetch_valid_only);
    EXPECT_TRUE(instr.attributes.use_computed_lod);
    EXPECT_EQ(instr.attributes.aniso_filter, xenos::AnisoFilter::kUseFetchConst);
  }
}

// The mask combines what the opcode can produce with what the destination swizzle uses. getBCF and
// getCompTexLOD produce x alone. getWeights produces x, then y from 2D on, z for 3D, and w for the
// mip weight.
TEST(UcodeFetch, NonZeroResultComponents) {
  struct Case {
    const char* name;
    std::uint32_t opcode;
    std::uint32_t dimension;
    // The mip filter affects the getWeights rows: with basemap or point filtering there is no
    // blending between levels, so w drops out. For 2D that turns 0b1011 into 0b0011, and for 3D
    // 0b1111 into 0b0111.
    std::uint32_t mip_filter;
    // Literal 0 and 1 in the swizzle do not need the fetch, so "xy01" leaves only 0b0011, even
    // though four register components are written.
    const char* dest_swizzle;
    std::uint32_t expected;
  } cases[] = {
      {"tfetch", 1, 1, 3, "xyzw", 0b1111},
      {"tfetch reading only x and y", 1, 1, 3, "xy01", 0b0011},
      {"getGradients", 18, 1, 3, "xyzw", 0b1111},
      {"getBCF", 16, 1, 3, "xyzw", 0b0001},
      {"getCompTexLOD", 17, 1, 3, "xyzw", 0b0001},
      {"getWeights1D", 19, 0, 3, "xyzw", 0b1001},
      {"getWeights2D", 19, 1, 3, "xyzw", 0b1011},
      {"getWeights3D", 19, 2, 3, "xyzw", 0b1111},
      {"getWeightsCube", 19, 3, 3, "xyzw", 0b1011},
      {"getWeights2D basemap mips", 19, 1, 2, "xyzw", 0b0011},
      {"getWeights3D point mips", 19, 2, 0, "xyzw", 0b0111},
      {"setTexLOD", 24, 1, 3, "xyzw", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::TextureFetch fetch;
    fetch.opcode = c.opcode;
    fetch.dimension = c.dimension;
    fetch.mip_filter = c.mip_filter;
    fetch.dest_swizzle = build::FetchDestSwizzle(c.dest_swizzle);
    build::Words words = fetch.Encode();
    ParsedTextureFetchInstruction instr;
    qel::graphics::ParseTextureFetchInstruction(
        ucode::TextureFetchInstruction(ucode::FetchInstruction::FromWords(words.data())), instr);
    EXPECT_EQ(instr.GetNonZeroResultComponents(), c.expected);
  }
}

// ---------------------------------------------------------------------------
// ALU.

TEST(UcodeAlu, ExportWriteRules) {
  // Vector add, scalar rcp, both halves exporting; A0 bit 14 set.
  const std::uint32_t words[3] = {0x4C63C03E, 0x00000000, 0xE0010203};
  // Builds the first row's instruction and compares it with the literal words, which ties the
  // builder's mask, export and zero-fill fields to bit positions. In 0x4C63C03E the scalar opcode
  // is 0x4C >> 2 = 19, the 3 is the vector mask, the 6 the scalar mask, 0xC000 the export and
  // zero-fill bits, and 0x3E the destination 62.
  build::Alu alu;
  alu.vector_opcode = 0;
  alu.scalar_opcode = 19;
  alu.is_export = true;
  alu.vector_dest = 62;
  alu.vector_mask = 0b0011;
  alu.scalar_mask = 0b0110;
  alu.scalar_dest_relative_or_export_zeros = true;
  alu.src = {build::AluOperand::Register(1), build::AluOperand::Register(2),
             build::AluOperand::Register(3)};
  EXPECT_EQ(alu.Encode(), (build::Words{words[0], words[1], words[2]}));

  // On an export the two masks together choose each component's source. With vector 0b0011 and
  // scalar 0b0110, x is the vector's, z the scalar's, and y, set in both, becomes constant 1. W,
  // set in neither, becomes 0 if bit 14 is set and otherwise stays unwritten. The constants are
  // credited to the vector result, hence its mask 0b1011 and the scalar's 0b0100.
  struct Case {
    const char* name;
    std::uint32_t a0;
    xenos::ShaderType type;
    ResultTarget target;
    // The index is relative to the target's own range. Interpolators and colors start at export
    // register 0, while memory export data starts at 33, so register 37 is data 4. Targets with a
    // single register report 0.
    std::uint32_t index;
    std::uint32_t vector_mask;
    const char* vector_components;
    std::uint32_t scalar_mask;
  } cases[] = {
      {"position: x vector, z scalar, y one, w zero", words[0], xenos::ShaderType::kVertex,
       ResultTarget::kPosition, 0, 0b1011, "x1z0", 0b0100},
      {"without bit 14 nothing is zero-filled", words[0] & ~(1u << 14),
       xenos::ShaderType::kVertex, ResultTarget::kPosition, 0, 0b0011, "x1zw", 0b0100},
      {"interpolator 15", (words[0] & ~0x3Fu) | 15, xenos::ShaderType::kVertex,
       ResultTarget::kInterpolator, 15, 0b1011, "x1z0", 0b0100},
      {"point size", (words[0] & ~0x3Fu) | 63, xenos::ShaderType::kVertex,
       ResultTarget::kPointSizeEdgeFlagKillVertex, 0, 0b1011, "x1z0", 0b0100},
      {"color 3", (words[0] & ~0x3Fu) | 3, xenos::ShaderType::kPixel, ResultTarget::kColor, 3,
       0b1011, "x1z0", 0b0100},
      {"depth", (words[0] & ~0x3Fu) | 61, xenos::ShaderType::kPixel, ResultTarget::kDepth, 0,
       0b1011, "x1z0", 0b0100},
      {"memory export address", (words[0] & ~0x3Fu) | 32, xenos::ShaderType::kPixel,
       ResultTarget::kExportAddress, 0, 0b1011, "x1z0", 0b0100},
      {"memory export data 4", (words[0] & ~0x3Fu) | 37, xenos::ShaderType::kVertex,
       ResultTarget::kExportData, 4, 0b1011, "x1z0", 0b0100},
      {"not an export: plain register masks", 0x4C63003E, xenos::ShaderType::kVertex,
       ResultTarget::kRegister, 62, 0b0011, "xyzw", 0b0110},
  };
  // The rows change only A0 and the shader type; operands and vector opcode stay as in the literal
  // words. In the last row both export bits are cleared: the masks then pass through unchanged,
  // and y may be set in both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedAluInstruction instr;
    qel::graphics::ParseAluInstruction(ucode::AluInstruction{c.a0, words[1], words[2]}, c.type,
                                       instr);
    EXPECT_EQ(instr.vector_and_constant_result.storage_target, c.target);
    // Both halves of an export go to the register named by the vector destination, so the scalar
    // result must have the same target.
    EXPECT_EQ(instr.scalar_result.storage_target, c.target);
    EXPECT_EQ(instr.vector_and_constant_result.storage_index, c.index);
    EXPECT_EQ(instr.vector_and_constant_result.encoded_write_mask, c.vector_mask);
    EXPECT_EQ(Components(instr.vector_and_constant_result.components, 4), c.vector_components);
    EXPECT_EQ(instr.scalar_result.encoded_write_mask, c.scalar_mask);
    EXPECT_EQ(Components(instr.scalar_result.components, 4), "xyzw");
    EXPECT_STREQ(instr.vector_opcode_name, "add");
    EXPECT_STREQ(instr.scalar_opcode_name, "rcp");
  }
}

// Whether an export register is valid depends on the shader type: 62 works for a vertex shader and
// 61 for a pixel shader, but not the other way round. The other rows lie just past the supported
// ranges: color 4, interpolator 16 and memory export data 5.
TEST(UcodeAlu, UnsupportedExportRegistersLogAndTargetNothing) {
  struct Case {
    std::uint32_t export_register;
    xenos::ShaderType type;
  } cases[] = {
      {61, xenos::ShaderType::kVertex},  // depth is a pixel shader export
      {62, xenos::ShaderType::kPixel},
      {4, xenos::ShaderType::kPixel},
      {16, xenos::ShaderType::kVertex},
      {38, xenos::ShaderType::kVertex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_register);
    // The capture is created anew in each pass, so the count of one applies to the current row
    // alone. It also shows that one bad instruction is reported once, although it has two halves.
    qel::test::LogCapture capture;
    build::Alu alu;
    alu.vector_opcode = 0;
    alu.is_export = true;
    alu.vector_dest = c.export_register;
    alu.vector_mask = 0b1111;
    build::Words words = alu.Encode();
    ParsedAluInstruction instr;
    qel::graphics::ParseAluInstruction(ucode::AluInstruction::FromWords(words.data()), c.type,
                                       instr);
    EXPECT_EQ(instr.vector_and_constant_result.storage_target, ResultTarget::kNone);
    // The instruction was encoded with all four components enabled. With no target the used mask
    // must still be 0, so code that goes by this mask emits no write.
    EXPECT_EQ(instr.vector_and_constant_result.GetUsedWriteMask(), 0u);
    EXPECT_EQ(instr.vector_operand_count, 2u);  // operands are still decoded
    EXPECT_EQ(capture.Count(spdlog::level::err,
                            fmt::format("ShaderTranslator::ParseAluInstruction: Unsupported write "
                                        "to export {}",
                                        c.export_register),
                            "gpu"),
              1);
  }
}

// An ALU swizzle field is an offset from the component's own position, modulo 4, which makes 0x00
// the identity. 0x77 has the fields 3, 1, 3, 1 from x to w: x gives 3 (w), y gives 1 + 1 = 2 (z),
// z gives 3 + 2 = 5, wrapping to 1 (y), and w gives 1 + 3 = 4, wrapping to 0 (x).
TEST(UcodeAlu, OperandSwizzles) {
  struct Case {
    std::uint32_t swizzle;
    // Scalar operands start at the w field. One component with 0x40 is 1 + 3 = 4, which wraps to
    // x. Two components take w first and then x: 0x83 has 2 in the w field, 2 + 3 = 5, giving y,
    // and 3 in the x field, giving w, hence "yw".
    std::uint32_t count;
    const char* expected;
  } cases[] = {
      {0x00, 4, "xyzw"}, {0x55, 4, "yzwx"}, {0xFF, 4, "wxyz"}, {0x77, 4, "wzyx"},
      {0x00, 1, "w"},    {0x40, 1, "x"},    {0xC0, 1, "z"},    {0x00, 2, "wx"},
      {0x41, 2, "xy"},   {0x83, 2, "yw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("swizzle {:02X} count {}", c.swizzle, c.count));
    // Operand C of a vector mad reads four components; of a scalar rcp one;
    // of a scalar adds two.
    std::uint32_t scalar_opcode = c.count == 1 ? 19 : 0;
    std::uint32_t vector_opcode = c.count == 4 ? 11 : 2;
    // The swizzle goes into the low byte of A1, which belongs to operand C. The top three bits of
    // A2 mark A, B and C as registers.
    ucode::AluInstruction op{scalar_opcode << 26, c.swizzle, (vector_opcode << 24) | 0xE0000000};
    ParsedAluInstruction instr;
    qel::graphics::ParseAluInstruction(op, xenos::ShaderType::kPixel, instr);
    const InstructionOperand& operand =
        c.count == 4 ? instr.vector_operands[2] : instr.scalar_operands[0];
    EXPECT_EQ(operand.component_count, c.count);
    EXPECT_EQ(Components(operand.components, c.count), c.expected);
    // The text form must encode back to the same byte, also for one and two letters. This covers
    // the builder's placement of scalar swizzles in the w and x fields.
    EXPECT_EQ(build::AluSwizzle(c.expected), c.swizzle);
  }
}

// An instruction has two relative flags for up to three constants. Going through A, B, C in order,
// the first constant uses the first flag and any later constant uses the second. Registers are
// skipped in this count. One more flag chooses between aL and a0 for whichever constants are
// relative.
TEST(UcodeAlu, OperandStorageAndRelativeConstants) {
  struct Case {
    const char* name;
    bool registers[3];  // A, B, C are registers
    bool first_relative;
    bool second_relative;
    bool address_register;
    // In the second row A is the first constant and stays static, while B and C both follow the
    // second flag. In the last row A is a constant, so C is the second one although B is a
    // register.
    OperandAddressing expected[3];
  } cases[] = {
      {"all constants, first relative to aL", {false, false, false}, true, false, false,
       {OperandAddressing::kLoopRelative, OperandAddressing::kStatic, OperandAddressing::kStatic}},
      {"all constants, second relative to a0", {false, false, false}, false, true, true,
       {OperandAddressing::kStatic, OperandAddressing::kAddressRegisterRelative,
        OperandAddressing::kAddressRegisterRelative}},
      {"A register: B is the first constant", {true, false, false}, true, false, true,
       {OperandAddressing::kStatic, OperandAddressing::kAddressRegisterRelative,
        OperandAddressing::kStatic}},
      {"A and B registers: C is the first constant", {true, true, false}, true, false, false,
       {OperandAddressing::kStatic, OperandAddressing::kStatic, OperandAddressing::kLoopRelative}},
      {"B register: C is the second constant", {false, true, false}, false, true, false,
       {OperandAddressing::kStatic, OperandAddressing::kStatic, OperandAddressing::kLoopRelative}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Alu alu;
    alu.vector_opcode = 11;  // mad reads A, B and C
    alu.vector_mask = 0b1111;
    alu.abs_constants = true;
    alu.const_0_relative = c.first_relative;
    alu.const_1_relative = c.second_relative;
    alu.const_relative_a0 = c.address_register;
    for (int i = 0; i < 3; ++i) {
      // Registers and constants use separate number ranges, each with a different index per
      // operand, so a swapped operand or a wrong storage class shows up in the index. The
      // constants also need all eight bits of the operand byte, whereas a register index has only
      // six.
      alu.src[i] = c.registers[i] ? build::AluOperand::Register(10 + i)
                                  : build::AluOperand::Constant(200 + i);
    }
    // Negation is set on B alone, because each operand has its own negate bit while the absolute
    // flag is shared by the constants.
    alu.src[1].negate = true;
    build::Words words = alu.Encode();
    ParsedAluInstruction instr;
    qel::graphics::ParseAluInstruction(ucode::AluInstruction::FromWords(words.data()),
                                       xenos::ShaderType::kVertex, instr);
    ASSERT_EQ(instr.vector_operand_count, 3u);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const InstructionOperand& operand = instr.vector_operands[i];
      EXPECT_EQ(operand.storage_source,
                c.registers[i] ? OperandStorage::kRegister : OperandStorage::kFloatConstant);
      EXPECT_EQ(operand.storage_index, c.registers[i] ? 10u + i : 200u + i);
      EXPECT_EQ(operand.storage_addressing, c.expected[i]);
      // The constant absolute flag is A0 bit 7; a register's is its own.
      EXPECT_EQ(operand.is_absolute_value, !c.registers[i]);
      EXPECT_EQ(operand.is_negated, i == 1);
    }
  }
}

// For a register, the operand byte holds a six-bit index plus one flag each for relative
// addressing and absolute value. With index 63 and both flags set, the byte is full, 0xFF. A
// decoder that took more than six bits as the index would return something above 63.
TEST(UcodeAlu, RegisterOperandByte) {
  build::Alu alu;
  alu.vector_opcode = 8;  // frc reads A only
  alu.vector_mask = 0b0001;
  alu.src[0] = build::AluOperand::Register(63, "xxxx");
  alu.src[0].relative = true;
  alu.src[0].absolute = true;
  build::Words words = alu.Encode();
  EXPECT_EQ((words[2] >> 16) & 0xFF, 0xFFu);
  ParsedAluInstruction instr;
  qel::graphics::ParseAluInstruction(ucode::AluInstruction::FromWords(words.data()),
                                     xenos::ShaderType::kPixel, instr);
  // frc reads one source, so B and C are not decoded although the words have room for them.
  ASSERT_EQ(instr.vector_operand_count, 1u);
  EXPECT_EQ(instr.vector_operands[0].storage_index, 63u);
  EXPECT_EQ(instr.vector_operands[0].storage_addressing, OperandAddressing::kLoopRelative);
  EXPECT_TRUE(instr.vector_operands[0].is_absolute_value);
  EXPECT_EQ(Components(instr.vector_operands[0].components, 4), "xxxx");
}

// The number of operands comes from the opcode alone: the write masks here are zero and the
// operands are still decoded. Reserved opcodes such as vector 30 or scalar 41 and 63 have no
// operands.
TEST(UcodeAlu, OperandCountsFollowTheOpcodeTables) {
  struct Case {
    std::uint32_t vector_opcode;
    std::uint32_t vector_count;
    std::uint32_t scalar_opcode;
    std::uint32_t scalar_count;
    // This is the component count of one operand, not the number of operands. adds has a single
    // operand with two components, while mulsc has two operands with one component each.
    std::uint32_t scalar_components;
  } cases[] = {
      {0, 2, 0, 1, 2},    // add / adds
      {8, 1, 1, 1, 1},    // frc / adds_prev
      {11, 3, 23, 1, 2},  // mad / maxas
      {17, 3, 33, 0, 0},  // dp2add / setp_clr
      {19, 1, 41, 0, 0},  // max4 / opcode_41
      {30, 0, 50, 0, 0},  // opcode_30 / retain_prev
      {28, 2, 63, 0, 0},  // dst / opcode_63
      {29, 2, 42, 2, 1},  // maxa / mulsc
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("vector {} scalar {}", c.vector_opcode, c.scalar_opcode));
    ParsedAluInstruction instr;
    qel::graphics::ParseAluInstruction(
        ucode::AluInstruction{c.scalar_opcode << 26, 0, c.vector_opcode << 24},
        xenos::ShaderType::kVertex, instr);
    EXPECT_EQ(instr.vector_operand_count, c.vector_count);
    EXPECT_EQ(instr.scalar_operand_count, c.scalar_count);
    // With no scalar operands the first entry holds no decoded data, so its component count is
    // left unchecked.
    if (c.scalar_count) {
      EXPECT_EQ(instr.scalar_operands[0].component_count, c.scalar_components);
    }
  }
}

TEST(UcodeAlu, ConstantAndRegisterScalarPair) {
  // mulsc with constant 77 (component y via the w field), register built from
  // A1 bits 2-5 (0b1010 << 2), the opcode's low bit and A2 bit 29; component
  // from A1 bits 0-1 (z); negated by A1 bit 24, absolute by A0 bit 7.
  struct Case {
    // The register index is put together from three places. For opcode 47 with the A2 bit set,
    // 0b1010 << 2 gives 0b101000, the A2 bit adds 0b10 and the odd opcode adds 1, which makes
    // 0b101011. This is why two neighbouring opcodes share the name mulsc: the low bit belongs to
    // the index and not to the operation.
    std::uint32_t scalar_opcode;
    // Elsewhere A2 bit 29 tells whether operand C is a register. In this form the storage of both
    // operands is fixed, so the bit is free to serve as bit 1 of the register index.
    bool c_register_bit;
    std::uint32_t expected_register;
    const char* name;
  } cases[] = {
      {42, false, 0b101000, "mulsc"},
      {43, false, 0b101001, "mulsc"},
      {44, true, 0b101010, "addsc"},
      {47, true, 0b101011, "subsc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar_opcode);
    // The low byte serves as swizzle and index at once. Its w field 2 gives 2 + 3 = 5, which wraps
    // to y for the constant. Its x field 2 gives z for the register, and the two fields between
    // them supply the upper four bits of the index.
    std::uint32_t a1 = (2u << 6) | (0b1010u << 2) | 2u | (1u << 24);
    ucode::AluInstruction op{(c.scalar_opcode << 26) | (1u << 7), a1,
                             77u | (c.c_register_bit ? (1u << 29) : 0u)};
    ParsedAluInstruction instr;
    qel::graphics::ParseAluInstruction(op, xenos::ShaderType::kPixel, instr);
    EXPECT_STREQ(instr.scalar_opcode_name, c.name);
    ASSERT_EQ(instr.scalar_operand_count, 2u);
    const InstructionOperand& constant = instr.scalar_operands[0];
    EXPECT_EQ(constant.storage_source, OperandStorage::kFloatConstant);
    EXPECT_EQ(constant.storage_index, 77u);
    EXPECT_EQ(constant.component_count, 1u);
    EXPECT_EQ(constant.components[0], SwizzleSource::kY);
    // C's negate bit and the shared absolute flag apply to both operands of the pair, so the same
    // two checks are repeated for the register.
    EXPECT_TRUE(constant.is_negated);
    EXPECT_TRUE(constant.is_absolute_value);
    const InstructionOperand& reg = instr.scalar_operands[1];
    EXPECT_EQ(reg.storage_source, OperandStorage::kRegister);
    EXPECT_EQ(reg.storage_index, c.expected_register);
    EXPECT_EQ(reg.storage_addressing, OperandAddressing::kStatic);
    EXPECT_EQ(reg.components[0], SwizzleSource::kZ);
    EXPECT_TRUE(reg.is_negated);
    EXPECT_TRUE(reg.is_absolute_value);
  }
}

// The count of constants in A, B, C order holds even for a scalar operation that takes its
// operands from C's fields. The relative flag reaches the constant only; the register of the pair
// stays static.
TEST(UcodeAlu, ConstantOfTheScalarPairIsRelativeAsOperandC) {
  // A and B registers: C's constant is the first; relative to a0.
  ucode::AluInstruction op{42u << 26, (1u << 31) | (1u << 29), 5u | (3u << 30)};
  ParsedAluInstruction instr;
  qel::graphics::ParseAluInstruction(op, xenos::ShaderType::kPixel, instr);
  EXPECT_EQ(instr.scalar_operands[0].storage_addressing,
            OperandAddressing::kAddressRegisterRelative);
  EXPECT_EQ(instr.scalar_operands[1].storage_addressing, OperandAddressing::kStatic);
}

// Separates two questions. A half is the default nop only if it matches the plain empty encoding,
// including its register and operands. The whole instruction is a nop if it has no effect. Naming
// r1 or reading r0.y therefore ends the first property but not the second, while a kill ends both
// even with an empty write mask.
TEST(UcodeAlu, DefaultNopsAndNops) {
  struct Case {
    const char* name;
    build::Alu alu;
    xenos::ShaderType type;
    bool vector_nop;
    bool scalar_nop;
    bool is_nop;
  };
  build::Alu nop;
  build::Alu vector_write = nop;
  vector_write.vector_mask = 0b0001;
  build::Alu vector_other_register = nop;
  vector_other_register.vector_dest = 1;
  build::Alu vector_other_operand = nop;
  vector_other_operand.src[1] = build::AluOperand::Register(0, "yyyy");
  build::Alu scalar_other_register = nop;
  scalar_other_register.scalar_dest = 2;
  build::Alu kill = nop;
  kill.vector_opcode = 24;
  // For exports the vector half depends on the scalar one. Beside a scalar that writes, an empty
  // vector half counts as a default nop. If both are empty, the vector half does not, so one half
  // still stands for the export, although the instruction as a whole has no effect.
  build::Alu export_scalar = nop;
  export_scalar.is_export = true;
  export_scalar.vector_dest = 62;
  export_scalar.scalar_opcode = 19;
  export_scalar.scalar_mask = 0b0001;
  build::Alu export_empty = nop;
  export_empty.is_export = true;
  export_empty.vector_dest = 62;
  Case cases[] = {
      {"compiler nop", nop, xenos::ShaderType::kPixel, true, true, true},
      {"vector writes", vector_write, xenos::ShaderType::kPixel, false, true, false},
      {"vector names r1", vector_other_register, xenos::ShaderType::kPixel, false, true, true},
      {"vector reads r0.y", vector_other_operand, xenos::ShaderType::kPixel, false, true, true},
      {"scalar names r2", scalar_other_register, xenos::ShaderType::kPixel, true, false, true},
      {"kill changes state", kill, xenos::ShaderType::kPixel, false, true, false},
      {"export: empty vector beside a scalar", export_scalar, xenos::ShaderType::kVertex, true,
       false, false},
      {"export: both empty", export_empty, xenos::ShaderType::kVertex, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Words words = c.alu.Encode();
    ParsedAluInstruction instr;
    qel::graphics::ParseAluInstruction(ucode::AluInstruction::FromWords(words.data()), c.type,
                                       instr);
    EXPECT_EQ(instr.IsVectorOpDefaultNop(), c.vector_nop);
    EXPECT_EQ(instr.IsScalarOpDefaultNop(), c.scalar_nop);
    EXPECT_EQ(instr.IsNop(), c.is_nop);
  }
}

// The stream constant is recognised only in one exact form: an unclamped mad to the export
// address, writing all four components, with C a static, unswizzled, unmodified constant. Each
// variant copies the base and changes one condition, so a failing row names the condition that was
// lost. The result 0xFFFFFFFF means there is no such constant, and callers must test for it before
// using the index.
TEST(UcodeAlu, MemExportStreamConstant) {
  build::Alu base;
  base.vector_opcode = 11;
  base.is_export = true;
  base.vector_dest = 32;
  base.vector_mask = 0b1111;
  base.src = {build::AluOperand::Register(0), build::AluOperand::Register(1),
              build::AluOperand::Constant(12)};
  struct Case {
    const char* name;
    build::Alu alu;
    std::uint32_t expected;
  };
  build::Alu not_mad = base;
  not_mad.vector_opcode = 0;
  build::Alu clamped = base;
  clamped.vector_clamp = true;
  build::Alu partial = base;
  partial.vector_mask = 0b0111;
  build::Alu swizzled = base;
  swizzled.src[2] = build::AluOperand::Constant(12, "yxzw");
  build::Alu negated = base;
  negated.src[2].negate = true;
  build::Alu relative = base;
  // A and B are registers, so c12 is the first constant and this flag applies to it. Its final
  // index would depend on a register at run time, so no fixed constant can be reported.
  relative.const_0_relative = true;
  build::Alu register_c = base;
  register_c.src[2] = build::AluOperand::Register(5);
  build::Alu not_address = base;
  not_address.vector_dest = 33;
  Case cases[] = {
      {"mad eA, r0, r1, c12", base, 12},
      {"add", not_mad, 0xFFFFFFFF},
      {"saturated", clamped, 0xFFFFFFFF},
      {"three components", partial, 0xFFFFFFFF},
      {"swizzled constant", swizzled, 0xFFFFFFFF},
      {"negated constant", negated, 0xFFFFFFFF},
      {"relative constant", relative, 0xFFFFFFFF},
      {"register C", register_c, 0xFFFFFFFF},
      {"export data, not address", not_address, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Words words = c.alu.Encode();
    ParsedAluInstruction instr;
    qel::graphics::ParseAluInstruction(ucode::AluInstruction::FromWords(words.data()),
                                       xenos::ShaderType::kVertex, instr);
    EXPECT_EQ(instr.GetMemExportStreamConstant(), c.expected);
  }
}

// Two operands can share components only if storage, index, addressing and modifiers agree;
// otherwise the mask is 0. After that, components are compared position by position: .xyzw against
// .xwzy agrees in x and z, which is 0b0101.
TEST(UcodeOperands, IdenticalComponents) {
  auto make = [](std::uint32_t count, const char* components) {
    InstructionOperand operand;
    operand.storage_source = OperandStorage::kRegister;
    operand.storage_index = 4;
    operand.component_count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The position in "xyzw" is cast to the enumerator, which relies on the sources being
      // numbered in that order from 0. A letter outside the string would make find return npos and
      // produce a meaningless source.
      operand.components[i] = SwizzleSource(std::string("xyzw").find(components[i]));
    }
    return operand;
  };
  struct Case {
    const char* name;
    InstructionOperand a;
    InstructionOperand b;
    std::uint32_t expected;
  };
  InstructionOperand other_index = make(4, "xyzw");
  other_index.storage_index = 5;
  InstructionOperand negated = make(4, "xyzw");
  negated.is_negated = true;
  InstructionOperand constant = make(4, "xyzw");
  constant.storage_source = OperandStorage::kFloatConstant;
  InstructionOperand relative = make(4, "xyzw");
  relative.storage_addressing = OperandAddressing::kLoopRelative;
  // A one-component operand counts as replicated, so .y matches all of .yyyy. A two-component one
  // is not extended: .xy against .xyzw gives only 0b0011.
  Case cases[] = {
      {".y against .yyyy", make(1, "y"), make(4, "yyyy"), 0b1111},
      {".xy against .xyzw", make(2, "xy"), make(4, "xyzw"), 0b0011},
      {".xyzw against .xwzy", make(4, "xyzw"), make(4, "xwzy"), 0b0101},
      {"other register", make(4, "xyzw"), other_index, 0},
      {"negation differs", make(4, "xyzw"), negated, 0},
      {"storage differs", make(4, "xyzw"), constant, 0},
      {"addressing differs", make(4, "xyzw"), relative, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.GetIdenticalComponents(c.b), c.expected);
    // The comparison must not depend on which operand is asked, including when the two component
    // counts differ.
    EXPECT_EQ(c.b.GetIdenticalComponents(c.a), c.expected);
  }
}

// The used mask cuts the encoded one down to what the target holds: one component for depth, three
// for point size, none without a target. The used components then follow the swizzle back to the
// sources. For the register row, mask 0b1010 writes y and w; y reads source w and w reads literal
// 1, so only 0b1000 is needed.
TEST(UcodeResults, UsedWriteMaskAndComponents) {
  struct Case {
    ResultTarget target;
    std::uint32_t mask;
    const char* components;
    std::uint32_t used_mask;
    std::uint32_t used_components;
  } cases[] = {
      {ResultTarget::kNone, 0b1111, "xyzw", 0, 0},
      {ResultTarget::kDepth, 0b1111, "zyzw", 0b0001, 0b0100},
      {ResultTarget::kPointSizeEdgeFlagKillVertex, 0b1111, "xxxw", 0b0111, 0b0001},
      {ResultTarget::kRegister, 0b1010, "xw01", 0b1010, 0b1000},
      {ResultTarget::kColor, 0b1111, "0101", 0b1111, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.target));
    InstructionResult result;
    result.storage_target = c.target;
    result.encoded_write_mask = c.mask;
    for (int i = 0; i < 4; ++i) {
      // The literals 0 and 1 must follow the four letters directly, since positions 4 and 5 are
      // cast to their enumerators.
      result.components[i] = SwizzleSource(std::string("xyzw01").find(c.components[i]));
    }
    EXPECT_EQ(result.GetUsedWriteMask(), c.used_mask);
    EXPECT_EQ(result.GetUsedResultComponents(), c.used_components);
  }
}

// Spot checks on the vector table, then a walk over every value the six-bit scalar and five-bit
// vector opcode fields can hold, so a lookup with any decoded opcode finds a named entry. The 6
// for dst is 0b0110: its first operand uses y and z only.
TEST(UcodeTables, OpcodeNamesAndChangedState) {
  EXPECT_STREQ(ucode::GetAluVectorOpcodeInfo(ucode::AluVectorOpcode::kDp2Add).name, "dp2add");
  EXPECT_EQ(ucode::GetAluVectorOpcodeInfo(ucode::AluVectorOpcode::kDst).operand_components_used[0],
            6u);
  EXPECT_EQ(ucode::GetAluVectorOpcodeInfo(ucode::AluVectorOpcode::kMaxA).changed_state,
            std::uint32_t(ucode::kAluChangesAddressRegister));
  for (std::uint32_t opcode = 0; opcode < 64; ++opcode) {
    SCOPED_TRACE(opcode);
    const ucode::AluScalarOpcodeInfo& info =
        ucode::GetAluScalarOpcodeInfo(ucode::AluScalarOpcode(opcode));
    // Must stop the test on a null name, because the comparison further down builds a std::string
    // from it.
    ASSERT_NE(info.name, nullptr);
    // States the expected side effects by opcode range, separately from the table. A scalar opcode
    // outside these ranges must report no changed state. Code that drops instructions with empty
    // write masks depends on this, since a missing flag would let a predicate or kill instruction
    // vanish.
    std::uint32_t expected_state = 0;
    if (opcode == 23 || opcode == 24) expected_state = ucode::kAluChangesAddressRegister;
    if (opcode >= 27 && opcode <= 34) expected_state = ucode::kAluChangesPredicate;
    if (opcode >= 35 && opcode <= 39) expected_state = ucode::kAluChangesPixelKill;
    EXPECT_EQ(info.changed_state, expected_state);
    if (opcode >= 51) {
      EXPECT_EQ(std::string(info.name), fmt::format("opcode_{}", opcode));
      EXPECT_EQ(info.operand_count, 0u);
    }
  }
  for (std::uint32_t opcode = 0; opcode < 32; ++opcode) {
    ASSERT_NE(ucode::GetAluVectorOpcodeInfo(ucode::AluVectorOpcode(opcode)).name, nullptr);
  }
}

// Translates the components a fetch uses into the 32-bit words that must be read, one bit per
// word. In 16_16_16_16, x and y share word 0 while z and w share word 1, so 0b0100 needs 0b10 and
// 0b1001 needs 0b11.
TEST(UcodeTables, VertexFormatNeededWords) {
  using F = xenos::VertexFormat;
  struct Case {
    F format;
    // May include components the format does not store, and these must cost no word: w of 10_11_11
    // gives 0, and 32_32 with all four used gives 0b0011. An undefined or unlisted format needs no
    // words at all.
    std::uint32_t used;
    std::uint32_t expected;
  } cases[] = {
      {F::k_8_8_8_8, 0, 0},          {F::k_8_8_8_8, 0b1000, 1},
      {F::k_2_10_10_10, 0b0001, 1},  {F::k_10_11_11, 0b1000, 0},
      {F::k_11_11_10, 0b0100, 1},    {F::k_16_16, 0b1100, 0},
      {F::k_16_16_FLOAT, 0b0010, 1}, {F::k_16_16_16_16, 0b0100, 0b10},
      {F::k_16_16_16_16_FLOAT, 0b1001, 0b11},
      {F::k_32, 0b1110, 0},          {F::k_32_FLOAT, 0b0001, 1},
      {F::k_32_32, 0b1111, 0b0011},  {F::k_32_32_FLOAT, 0b0110, 0b0010},
      {F::k_32_32_32_32, 0b1010, 0b1010},
      {F::k_32_32_32_32_FLOAT, 0b1111, 0b1111},
      {F::k_32_32_32_FLOAT, 0b1111, 0b0111},
      {F::kUndefined, 0b1111, 0},    {F(5), 0b1111, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("format {} used {:04b}", std::uint32_t(c.format), c.used));
    EXPECT_EQ(xenos::GetVertexFormatNeededWords(c.format, c.used), c.expected);
  }
  EXPECT_STREQ(xenos::GetVertexFormatName(F::k_32_32_32_FLOAT), "FMT_32_32_32_FLOAT");
  // An unlisted format has no name, so the result must be checked for null before it is printed.
  EXPECT_EQ(xenos::GetVertexFormatName(F(5)), nullptr);
}

}  // namespace

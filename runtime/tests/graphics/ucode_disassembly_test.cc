// Disassembly text of parsed instructions against golden lines, byte for
// byte: the spacing is part of the format.

#include <gtest/gtest.h>

#include <string>

#include "qel/core/string_buffer.h"
#include "qel/graphics/parsed_ucode.h"
#include "qel/graphics/ucode.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace ucode = qel::graphics::ucode;
namespace xenos = qel::graphics::xenos;
namespace build = qel::test::ucode;
namespace graphics = qel::graphics;

// Packs the builder's two encoded words into the type the parsers take. Nothing is decoded here:
// CfLine reads the opcode from the result and picks the typed view from it.
ucode::ControlFlowInstruction ToCf(const build::Cf& cf) {
  return ucode::ControlFlowInstruction{cf.word0, cf.word1};
}

// The line of one control-flow instruction, decoded as the analysis does.
std::string CfLine(const build::Cf& built, bool is_vertex_shader = true) {
  qel::string::StringBuffer out;
  ucode::ControlFlowInstruction cf = ToCf(built);
  // The opcode decides which typed view may read the two words, so a case has to pair its opcodes
  // with the matching view, parse function and parsed struct. Exec, cond_exec and cond_exec_pred
  // all fill a ParsedExecInstruction yet need three different parsers, because the condition is
  // encoded differently. The 0 passed to each parser is a fixed control-flow index; none of the
  // golden lines shows it.
  switch (cf.opcode()) {
    case ucode::ControlFlowOpcode::kExec:
    case ucode::ControlFlowOpcode::kExecEnd: {
      graphics::ParsedExecInstruction instr;
      graphics::ParseControlFlowExec(ucode::ControlFlowExecInstruction(cf), 0, instr);
      instr.Disassemble(out);
    } break;
    // The PredicateClean pair shares this view with the plain pair. What tells them apart in the
    // output is the trailing "// PredicateClean=false", printed for kCondExec and kCondExecEnd and
    // absent for the two clean opcodes.
    case ucode::ControlFlowOpcode::kCondExec:
    case ucode::ControlFlowOpcode::kCondExecEnd:
    case ucode::ControlFlowOpcode::kCondExecPredClean:
    case ucode::ControlFlowOpcode::kCondExecPredCleanEnd: {
      graphics::ParsedExecInstruction instr;
      graphics::ParseControlFlowCondExec(ucode::ControlFlowCondExecInstruction(cf), 0, instr);
      instr.Disassemble(out);
    } break;
    case ucode::ControlFlowOpcode::kCondExecPred:
    case ucode::ControlFlowOpcode::kCondExecPredEnd: {
      graphics::ParsedExecInstruction instr;
      graphics::ParseControlFlowCondExecPred(ucode::ControlFlowCondExecPredInstruction(cf), 0,
                                             instr);
      instr.Disassemble(out);
    } break;
    case ucode::ControlFlowOpcode::kLoopStart: {
      graphics::ParsedLoopStartInstruction instr;
      graphics::ParseControlFlowLoopStart(ucode::ControlFlowLoopStartInstruction(cf), 0, instr);
      instr.Disassemble(out);
    } break;
    case ucode::ControlFlowOpcode::kLoopEnd: {
      graphics::ParsedLoopEndInstruction instr;
      graphics::ParseControlFlowLoopEnd(ucode::ControlFlowLoopEndInstruction(cf), 0, instr);
      instr.Disassemble(out);
    } break;
    case ucode::ControlFlowOpcode::kCondCall: {
      graphics::ParsedCallInstruction instr;
      graphics::ParseControlFlowCondCall(ucode::ControlFlowCondCallInstruction(cf), 0, instr);
      instr.Disassemble(out);
    } break;
    case ucode::ControlFlowOpcode::kCondJmp: {
      graphics::ParsedJumpInstruction instr;
      graphics::ParseControlFlowCondJmp(ucode::ControlFlowCondJmpInstruction(cf), 0, instr);
      instr.Disassemble(out);
    } break;
    case ucode::ControlFlowOpcode::kReturn: {
      graphics::ParsedReturnInstruction instr;
      graphics::ParseControlFlowReturn(ucode::ControlFlowReturnInstruction(cf), 0, instr);
      instr.Disassemble(out);
    } break;
    case ucode::ControlFlowOpcode::kAlloc: {
      graphics::ParsedAllocInstruction instr;
      // This is the one parser that needs the shader stage: the same allocation type reads as
      // interpolators in a vertex shader and as colors in a pixel shader.
      graphics::ParseControlFlowAlloc(ucode::ControlFlowAllocInstruction(cf), 0, is_vertex_shader,
                                      instr);
      instr.Disassemble(out);
    } break;
    default:
      // An opcode without a case leaves the buffer empty, so the function returns "" and a golden
      // line compared with it would fail instead of being skipped.
      break;
  }
  return out.to_string();
}

// Runs one ALU instruction through the whole path: builder fields to words, words to parsed form,
// parsed form to text. The shader type matters for exports, where the destination number is named
// by stage: 62 is oPos in the vertex case below and 1 is oC1 in the pixel case. The result may
// span two lines when both the vector and the scalar half print.
std::string AluLine(const build::Alu& alu, xenos::ShaderType type = xenos::ShaderType::kPixel) {
  build::Words words = alu.Encode();
  graphics::ParsedAluInstruction instr;
  graphics::ParseAluInstruction(ucode::AluInstruction::FromWords(words.data()), type, instr);
  qel::string::StringBuffer out;
  instr.Disassemble(out);
  return out.to_string();
}

// The parser takes two fetches because a mini fetch does not carry all of its own state and relies
// on the full fetch before it. With the argument left out, a default-built fetch stands in as the
// previous one.
std::string VertexFetchLine(const build::VertexFetch& fetch,
                            const build::VertexFetch& previous = {}) {
  build::Words words = fetch.Encode();
  build::Words previous_words = previous.Encode();
  graphics::ParsedVertexFetchInstruction instr;
  graphics::ParseVertexFetchInstruction(
      ucode::VertexFetchInstruction(ucode::FetchInstruction::FromWords(words.data())),
      ucode::VertexFetchInstruction(ucode::FetchInstruction::FromWords(previous_words.data())),
      instr);
  qel::string::StringBuffer out;
  instr.Disassemble(out);
  return out.to_string();
}

// Same path as the vertex variant, but a texture fetch is parsed from its own words alone, with no
// preceding fetch.
std::string TextureFetchLine(const build::TextureFetch& fetch) {
  build::Words words = fetch.Encode();
  graphics::ParsedTextureFetchInstruction instr;
  graphics::ParseTextureFetchInstruction(
      ucode::TextureFetchInstruction(ucode::FetchInstruction::FromWords(words.data())), instr);
  qel::string::StringBuffer out;
  instr.Disassemble(out);
  return out.to_string();
}

TEST(UcodeDisassembly, ControlFlowLines) {
  // The base for the exec cases. Neither the first instruction nor the count appears in the
  // expected lines, so these values do not affect the text; the yield flag, the condition and the
  // clean flag do.
  build::ExecFields fields{.first_instruction = 4, .absolute_address = true, .count = 1};
  build::ExecFields yielding = fields;
  yielding.yield = true;
  // The text before the mnemonic is six characters wide: six spaces, " (p0) " or "(!p0) ", so
  // mnemonics line up whether or not there is a predicate. Attributes follow a comma when an
  // operand precedes them ("cexec b3, Yield=true") and a space when none does ("exece
  // Yield=true").
  struct Case {
    const char* name;
    build::Cf cf;
    // Affects the alloc cases alone. Alloc(2, 0) appears twice with this flag flipped, giving
    // "interpolators" for true and "colors" for false.
    bool is_vertex_shader;
    // Compared in full, including the newline and any trailing blank: Alloc(0, 0) expects "alloc "
    // with the space still there although no type name follows.
    const char* expected;
  } cases[] = {
      {"exec", build::Exec(fields), true, "      exec\n"},
      {"exec_end with yield", build::Exec(yielding, true), true, "      exece Yield=true\n"},
      {"exec not clean", build::Exec(fields, false, false), true,
       "      exec    // PredicateClean=false\n"},
      {"cond_exec_pred_clean b3 yield", build::CondExec(yielding, 3, true, false, true), true,
       "      cexec b3, Yield=true\n"},
      {"cond_exec b3 yield", build::CondExec(yielding, 3, true), true,
       "      cexec b3, Yield=true    // PredicateClean=false\n"},
      {"cond_exec_end !b7", build::CondExec(fields, 7, false, true), true,
       "      cexece !b7    // PredicateClean=false\n"},
      {"cond_exec_pred_clean_end !b200", build::CondExec(fields, 200, false, true, true), true,
       "      cexece !b200\n"},
      {"cond_exec_pred (p0)", build::CondExecPred(fields, true), true, " (p0) exec\n"},
      {"cond_exec_pred_end (!p0) yield", build::CondExecPred(yielding, false, true), true,
       "(!p0) exece Yield=true\n"},
      {"cond_exec_pred not clean", build::CondExecPred(fields, true, false, false), true,
       " (p0) exec    // PredicateClean=false\n"},
      {"loop", build::LoopStart(9, 5), true, "      loop i5, L9\n"},
      {"loop repeat", build::LoopStart(9, 5, true), true, "      loop i5, L9, Repeat=true\n"},
      {"endloop", build::LoopEnd(2, 31), true, "      endloop i31, L2\n"},
      {"endloop predicated break (!p0)", build::LoopEnd(2, 5, true, false), true,
       "(!p0) endloop i5, L2\n"},
      {"endloop predicated break (p0)", build::LoopEnd(2, 5, true, true), true,
       " (p0) endloop i5, L2\n"},
      {"endloop condition without break", build::LoopEnd(2, 5, false, true), true,
       "      endloop i5, L2\n"},
      {"call", build::Call({.target = 4}), true, "      call L4\n"},
      {"call (p0)",
       build::Call({.target = 4, .condition_kind = build::Condition::kPredicated, .condition = true}),
       true, " (p0) call L4\n"},
      {"ccall !b12",
       build::Call({.target = 4, .condition_kind = build::Condition::kBoolConstant,
                    .bool_constant = 12}),
       true, "      ccall !b12, L4\n"},
      {"ccall b12",
       build::Call({.target = 4, .condition_kind = build::Condition::kBoolConstant,
                    .bool_constant = 12, .condition = true}),
       true, "      ccall b12, L4\n"},
      {"jmp", build::Jump({.target = 6}), true, "      jmp L6\n"},
      {"jmp (!p0)", build::Jump({.target = 6, .condition_kind = build::Condition::kPredicated}),
       true, "(!p0) jmp L6\n"},
      {"cjmp b0",
       build::Jump({.target = 6, .condition_kind = build::Condition::kBoolConstant,
                    .condition = true}),
       true, "      cjmp b0, L6\n"},
      {"ret", build::Return(), true, "      ret\n"},
      {"alloc export", build::Alloc(3, 2), true, "      alloc export = 2\n"},
      {"alloc interpolators", build::Alloc(2, 0), true, "      alloc interpolators\n"},
      {"alloc colors", build::Alloc(2, 0), false, "      alloc colors\n"},
      {"alloc position", build::Alloc(1, 0), true, "      alloc position\n"},
      {"alloc none", build::Alloc(0, 0), true, "      alloc \n"},
  };
  // Some cases check that a field is ignored. LoopEnd(2, 5, false, true) sets the condition
  // without the predicated break and must print no "(p0)". A predicated call keeps the mnemonic
  // "call" with a prefix, while one on a boolean constant becomes "ccall" and names the constant
  // as an operand.
  for (const Case& c : cases) {
    // Adds the case name to any failure below. EXPECT_EQ does not stop the test, so the remaining
    // cases still run and report under their own names.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CfLine(c.cf, c.is_vertex_shader), c.expected);
  }
}

TEST(UcodeDisassembly, AluLines) {
  struct Case {
    const char* name;
    build::Alu alu;
    xenos::ShaderType type;
    const char* expected;
  };
  // The default builder value is a full no-op: it prints a single "nop" with neither half shown.
  // The cases copied from it therefore print just the half they fill in.
  build::Alu nop;

  build::Alu add;
  add.vector_opcode = 0;
  // Mask bit 0 is x and bit 3 is w. A full mask with the components in their natural order prints
  // no suffix, hence plain "r0"; the same holds for sources whose swizzle is left alone.
  add.vector_mask = 0b1111;
  add.src[0] = build::AluOperand::Register(1);
  add.src[1] = build::AluOperand::Constant(2);

  // Starts as a copy of add, so the full vector mask carries over; both sources are replaced
  // below.
  build::Alu mul_relative = add;
  mul_relative.vector_opcode = 1;
  mul_relative.vector_dest = 1;
  // For constants the absolute value comes from this instruction-wide flag, whereas the dp4 case
  // sets it on the register operand itself. Together with negate and the two relative flags,
  // constant 5 becomes "-c_abs[5+a0]": sign outermost, then the absolute marker, then the index
  // with its base in brackets.
  mul_relative.abs_constants = true;
  mul_relative.const_0_relative = true;
  mul_relative.const_relative_a0 = true;
  mul_relative.src[0] = build::AluOperand::Constant(5);
  mul_relative.src[0].negate = true;
  mul_relative.src[1] = build::AluOperand::Register(2);

  build::Alu dp4 = nop;
  dp4.vector_opcode = 15;
  dp4.vector_mask = 0b0001;
  // A repeated component differs from the natural order, so all four letters print:
  // "-r_abs[7].xxxx". The index moves into brackets as soon as the operand is absolute or
  // relative.
  dp4.src[0] = build::AluOperand::Register(7, "xxxx");
  dp4.src[0].absolute = true;
  dp4.src[0].negate = true;
  dp4.src[1] = build::AluOperand::Register(1);
  // A relative register is indexed by the loop register and prints as "r[1+aL]".
  dp4.src[1].relative = true;

  build::Alu scalar_only = nop;
  // With the vector half idle, the scalar half takes the main position at the usual column,
  // without the "+" that marks it as the second half of a pair. Its operand comes from the third
  // source, which is why src[2] is filled and the first two are not.
  scalar_only.scalar_opcode = 19;
  scalar_only.scalar_dest = 2;
  scalar_only.scalar_mask = 0b0001;
  scalar_only.src[2] = build::AluOperand::Constant(7, "w");

  // The two halves share src[2]. mad reads it as a full operand, "r[4+aL]", while adds takes two
  // components of it, "r[4+aL].wx". The predicate is set once for the instruction but is printed
  // on both lines, and each half has its own clamp flag and "_sat" suffix.
  build::Alu both = nop;
  both.predicated = true;
  both.predicate_condition = false;
  both.vector_opcode = 11;
  both.vector_dest = 1;
  both.vector_mask = 0b0011;
  both.vector_clamp = true;
  both.src[0] = build::AluOperand::Register(2, "wzyx");
  both.src[1] = build::AluOperand::Constant(3);
  both.src[2] = build::AluOperand::Register(4);
  both.src[2].relative = true;
  both.scalar_opcode = 0;
  both.scalar_dest = 6;
  both.scalar_mask = 0b0100;
  both.scalar_clamp = true;

  // A predicate is printed even on an instruction with nothing to do. The prefix here is nine
  // characters wide, "    (p0) " or "   (!p0) ", against six for control flow.
  build::Alu predicated_nop = nop;
  predicated_nop.predicated = true;
  predicated_nop.predicate_condition = true;

  // The two masks combine per component when constant export is on. x is in the vector mask alone,
  // so the vector line writes x. y is in both masks (0b0011 and 0b0110) and becomes the constant
  // 1. z is in the scalar mask alone and appears on the scalar line. w is in neither and becomes
  // 0. The result is "oPos.x1_0" and "oPos.__z_".
  build::Alu export_position;
  export_position.vector_opcode = 0;
  export_position.scalar_opcode = 19;
  export_position.is_export = true;
  // In an export both halves write to the vector destination: scalar_dest is not set here, yet the
  // rcp line also names oPos.
  export_position.vector_dest = 62;
  export_position.vector_mask = 0b0011;
  export_position.scalar_mask = 0b0110;
  export_position.scalar_dest_relative_or_export_zeros = true;
  export_position.src = {build::AluOperand::Register(1), build::AluOperand::Register(2),
                         build::AluOperand::Register(3)};

  // An empty mask does not make the instruction disappear: kills_eq acts through its kill, not its
  // result. The destination is still printed, with a lone "_" in place of the four mask letters.
  build::Alu kill_empty_mask = nop;
  kill_empty_mask.scalar_opcode = 35;
  kill_empty_mask.src[2] = build::AluOperand::Constant(1, "w");

  build::Alu mulsc = nop;
  mulsc.scalar_opcode = 43;
  mulsc.scalar_dest = 1;
  mulsc.scalar_mask = 0b0001;
  // Constant 2 component y (w field 2); register 3 = opcode bit 0 + A2 bit
  // 29 as bit 1; register component z.
  mulsc.src[2].is_register = true;
  mulsc.src[2].index = 2;
  mulsc.src[2].swizzle = 0x82;

  build::Alu color_export = nop;
  color_export.is_export = true;
  color_export.vector_dest = 1;
  color_export.vector_opcode = 0;
  color_export.vector_mask = 0b1111;
  color_export.src[0] = build::AluOperand::Register(0);
  color_export.src[1] = build::AluOperand::Constant(0);

  build::Alu memexport = nop;
  memexport.is_export = true;
  // Export number 34 prints as eM1. It lies in a different range from the color and position
  // exports, so the number alone selects the memory data name and its index.
  memexport.vector_dest = 34;
  memexport.vector_opcode = 2;
  memexport.vector_mask = 0b1111;
  memexport.src[0] = build::AluOperand::Register(3);
  memexport.src[1] = build::AluOperand::Register(3);

  // In a pair the second line is indented by 14 spaces, then "+", a space and the six-character
  // predicate column. An unpredicated scalar half therefore has seven spaces after the "+", as in
  // the position export.
  Case cases[] = {
      {"add r0, r1, c2", add, xenos::ShaderType::kPixel, "         add r0, r1, c2\n"},
      {"negated absolute constant relative to a0", mul_relative, xenos::ShaderType::kPixel,
       "         mul r1, -c_abs[5+a0], r2\n"},
      {"negated absolute register, relative register", dp4, xenos::ShaderType::kPixel,
       "         dp4 r0.x___, -r_abs[7].xxxx, r[1+aL]\n"},
      {"scalar only", scalar_only, xenos::ShaderType::kPixel, "         rcp r2.x___, c7.w\n"},
      {"both halves, saturated, predicated false", both, xenos::ShaderType::kPixel,
       "   (!p0) mad_sat r1.xy__, r2.wzyx, c3, r[4+aL]\n"
       "              + (!p0) adds_sat r6.__z_, r[4+aL].wx\n"},
      {"nop", nop, xenos::ShaderType::kPixel, "         nop\n"},
      {"predicated nop", predicated_nop, xenos::ShaderType::kPixel, "    (p0) nop\n"},
      {"position export", export_position, xenos::ShaderType::kVertex,
       "         add oPos.x1_0, r1, r2\n"
       "              +       rcp oPos.__z_, r3.w\n"},
      {"empty scalar mask", kill_empty_mask, xenos::ShaderType::kPixel,
       "         kills_eq r0._, c1.w\n"},
      {"constant and register pair", mulsc, xenos::ShaderType::kPixel,
       "         mulsc r1.x___, c2.y, r3.z\n"},
      {"color export", color_export, xenos::ShaderType::kPixel, "         add oC1, r0, c0\n"},
      {"memory export data", memexport, xenos::ShaderType::kVertex, "         max eM1, r3, r3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AluLine(c.alu, c.type), c.expected);
  }
}

TEST(UcodeDisassembly, VertexFetchLines) {
  build::VertexFetch partial;
  partial.dest = 3;
  // One character per destination component: the register's x receives fetched z, y and z stay
  // unwritten, and w receives the constant 1. It prints back in the same form, "r3.z__1".
  partial.dest_swizzle = build::FetchDestSwizzle("z__1");

  // Sets every attribute the line can show, and also serves as the preceding full fetch for all
  // cases in the loop below.
  build::VertexFetch full;
  full.predicated = true;
  full.predicate_condition = true;
  full.dest = 1;
  full.src = 2;
  full.src_relative = true;
  full.src_component = 1;
  // Three fetch constants share one slot and the printed number counts down from 95: slot 3,
  // sub-index 1 gives 95 - (3 * 3 + 1) = 85, hence "vf85". The cases that leave both fields at
  // their defaults print vf95.
  full.fetch_constant = 3;
  full.fetch_constant_sub = 1;
  full.round_index = true;
  full.exp_adjust = -2;
  full.offset = 12;
  full.format = 38;
  full.stride = 16;
  full.is_signed = true;
  full.is_integer = true;
  // The field stores one less than the count, so 2 prints as "PrefetchCount=3".
  full.prefetch_count_field = 2;

  // Source register and fetch constant are left out of a mini fetch's line, since they belong to
  // the full fetch before it. Offset and format are its own and are printed.
  build::VertexFetch mini;
  mini.mini = true;
  mini.dest = 4;
  mini.dest_swizzle = build::FetchDestSwizzle("xy01");
  mini.offset = 2;
  mini.format = 25;
  mini.stride = 99;  // not its own: never printed

  // Format 5 has no name, so the number itself is printed, "DataFormat=5", and the value is not
  // lost.
  build::VertexFetch unnamed_format;
  unnamed_format.dest = 5;
  unnamed_format.format = 5;

  struct Case {
    const char* name;
    build::VertexFetch fetch;
    const char* expected;
  } cases[] = {
      {"x from z, w constant 1", partial, "         vfetch_full r3.z__1, r0.x, vf95\n"},
      {"every attribute", full,
       "    (p0) vfetch_full r1, r[2+aL].y, vf85, RoundIndex=true, ExpAdjust=-2, Offset=12, "
       "DataFormat=FMT_32_32_32_32_FLOAT, Stride=16, Signed=true, NumFormat=integer, "
       "PrefetchCount=3\n"},
      {"mini fetch", mini, "         vfetch_mini r4.xy01, Offset=2, DataFormat=FMT_16_16\n"},
      {"format without a name", unnamed_format, "         vfetch_full r5, r0.x, vf95, DataFormat=5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing full to the full-fetch cases as well shows that they take nothing from the previous
    // fetch: partial prints its own r0.x and vf95, not r[2+aL].y and vf85.
    EXPECT_EQ(VertexFetchLine(c.fetch, full), c.expected);
  }
}

TEST(UcodeDisassembly, TextureFetchLines) {
  // Offsets are given in half texels, so 1 prints as 0.5. The z offset is set on purpose to a
  // nonzero value the 2D line must drop, as 2D coordinates have x and y alone.
  build::TextureFetch offset_2d;
  offset_2d.dest = 2;
  offset_2d.src = 1;
  offset_2d.fetch_constant = 4;
  offset_2d.offset_x_halves = 1;
  offset_2d.offset_z_halves = 3;

  build::TextureFetch everything;
  everything.predicated = true;
  everything.dimension = 2;
  everything.dest = 5;
  everything.dest_swizzle = build::FetchDestSwizzle("xyz_");
  everything.src = 6;
  // Component numbers 2, 1, 0 print as ".zyx". The dimension sets how many are shown: one for 1D,
  // two for 2D, three for 3D and cube.
  everything.src_components = {2, 1, 0};
  everything.fetch_constant = 31;
  everything.fetch_valid_only = false;
  everything.unnormalized = true;
  everything.mag_filter = 0;
  everything.min_filter = 1;
  everything.mip_filter = 2;
  everything.aniso_filter = 5;
  everything.vol_mag_filter = 1;
  everything.vol_min_filter = 0;
  everything.use_computed_lod = false;
  everything.use_register_lod = true;
  everything.use_register_gradients = true;
  // The bias is in sixteenths: -64 / 16 = -4. The offsets below are in halves, so -16, 15 and 3
  // print as -8, 7.5 and 1.5; whole values carry no decimal point.
  everything.lod_bias_sixteenths = -64;
  everything.offset_x_halves = -16;
  everything.offset_y_halves = 15;
  everything.offset_z_halves = 3;

  // A cube fetch keeps all three coordinates and so may print OffsetZ, unlike 2D. Offset x stays
  // at its default and is left out.
  build::TextureFetch cube_offsets;
  cube_offsets.dimension = 3;
  cube_offsets.offset_y_halves = 1;
  cube_offsets.offset_z_halves = -1;
  cube_offsets.aniso_filter = 6;
  cube_offsets.lod_bias_sixteenths = 8;

  build::TextureFetch one_d_offset_y;
  one_d_offset_y.dimension = 0;
  one_d_offset_y.offset_y_halves = 2;
  // Zero is not the unprinted value for this field: it prints "AnisoFilter=disabled", while cases
  // that leave the field alone print no AnisoFilter at all.
  one_d_offset_y.aniso_filter = 0;

  // The setters write no register and read no texture, so neither a destination nor a tf constant
  // is printed. setTexLOD shows one source component; the gradient setter below shows three.
  build::TextureFetch set_lod;
  set_lod.opcode = 24;
  set_lod.src = 3;
  set_lod.fetch_valid_only = false;  // not decoded for the setters

  build::TextureFetch gradients_h;
  gradients_h.opcode = 25;
  gradients_h.predicated = true;
  gradients_h.src = 9;
  gradients_h.src_components = {1, 1, 1};

  // The dimension becomes part of the mnemonic here too: the weights opcode with dimension 3
  // prints getWeightsCube, just as the plain fetch prints tfetchCube.
  build::TextureFetch get_weights;
  get_weights.opcode = 19;
  get_weights.dimension = 3;
  get_weights.dest = 8;
  get_weights.src_components = {0, 1, 2};

  // An opcode with no known meaning still yields a complete line, "fetch_unknown", with no
  // operands, because none of its fields can be interpreted.
  build::TextureFetch unknown;
  unknown.opcode = 20;

  struct Case {
    const char* name;
    build::TextureFetch fetch;
    const char* expected;
  } cases[] = {
      {"2D: no OffsetZ", offset_2d, "         tfetch2D r2, r1.xy, tf4, OffsetX=0.5\n"},
      {"every attribute", everything,
       "   (!p0) tfetch3D r5.xyz_, r6.zyx, tf31, FetchValidOnly=false, "
       "UnnormalizedTextureCoords=true, MagFilter=point, MinFilter=linear, MipFilter=basemap, "
       "AnisoFilter=max16to1, VolMagFilter=linear, VolMinFilter=point, UseComputedLOD=false, "
       "UseRegisterLOD=true, UseRegisterGradients=true, LODBias=-4, OffsetX=-8, OffsetY=7.5, "
       "OffsetZ=1.5\n"},
      {"cube offsets", cube_offsets,
       "         tfetchCube r0, r0.xyz, tf0, AnisoFilter=keep, LODBias=0.5, OffsetY=0.5, "
       "OffsetZ=-0.5\n"},
      {"1D: no OffsetY", one_d_offset_y, "         tfetch1D r0, r0.x, tf0, AnisoFilter=disabled\n"},
      {"setTexLOD", set_lod, "         setTexLOD r3.x\n"},
      {"setGradientH predicated", gradients_h, "   (!p0) setGradientH r9.yyy\n"},
      {"getWeightsCube", get_weights, "         getWeightsCube r8, r0.xyz, tf0\n"},
      {"unknown opcode", unknown, "         fetch_unknown\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextureFetchLine(c.fetch), c.expected);
  }
}

// Calls the operand printers directly on hand-filled parsed structs, bypassing both encoding and
// parsing. A failure here points at the text output alone.
TEST(UcodeDisassembly, OperandText) {
  struct Case {
    const char* name;
    graphics::InstructionOperand operand;
    const char* expected;
  };
  // The components are not set, so the struct's own defaults supply the letters. With a count of 4
  // no suffix is printed; with a count of 1 the first letter must be, as in "c[255+aL].x".
  auto operand = [](graphics::OperandStorage storage, std::uint32_t index,
                    graphics::OperandAddressing addressing, bool negated, bool absolute,
                    std::uint32_t count) {
    graphics::InstructionOperand result;
    result.storage_source = storage;
    result.storage_index = index;
    result.storage_addressing = addressing;
    result.is_negated = negated;
    result.is_absolute_value = absolute;
    result.component_count = count;
    return result;
  };
  using graphics::OperandAddressing;
  using graphics::OperandStorage;
  Case cases[] = {
      {"register", operand(OperandStorage::kRegister, 3, OperandAddressing::kStatic, false, false, 4),
       "r3"},
      {"absolute register", operand(OperandStorage::kRegister, 3, OperandAddressing::kStatic,
                                    false, true, 4),
       "r_abs[3]"},
      {"negated absolute constant relative to a0",
       operand(OperandStorage::kFloatConstant, 5, OperandAddressing::kAddressRegisterRelative,
               true, true, 4),
       "-c_abs[5+a0]"},
      {"constant relative to aL, one component",
       operand(OperandStorage::kFloatConstant, 255, OperandAddressing::kLoopRelative, false,
               false, 1),
       "c[255+aL].x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::string::StringBuffer out;
    graphics::DisassembleSourceOperand(c.operand, out);
    EXPECT_EQ(out.to_string(), c.expected);
  }

  graphics::InstructionResult result;
  result.storage_target = graphics::ResultTarget::kRegister;
  result.storage_index = 0;
  // Bits 0 and 3 enable x and w. The enabled positions show their source (z and the constant 1)
  // and the others show "_", which gives "r0.z__1".
  result.encoded_write_mask = 0b1001;
  result.components[0] = graphics::SwizzleSource::kZ;
  result.components[3] = graphics::SwizzleSource::k1;
  qel::string::StringBuffer out;
  graphics::DisassembleResultOperand(result, out);
  EXPECT_EQ(out.to_string(), "r0.z__1");

  // The same result object is changed step by step, so fields not assigned here keep their earlier
  // values. The components still hold z and 1, but an empty mask overrides them and prints a
  // single "_".
  result.storage_target = graphics::ResultTarget::kExportData;
  result.storage_index = 2;
  result.storage_addressing = graphics::OperandAddressing::kLoopRelative;
  result.encoded_write_mask = 0;
  // The buffer accumulates text, so without the reset the next comparison would also see the
  // previous operand.
  out.Reset();
  graphics::DisassembleResultOperand(result, out);
  EXPECT_EQ(out.to_string(), "eM[2+aL]._");

  // Index, addressing and mask are still set from the step above. The target alone decides that
  // nothing is printed, not even the "_" of an empty mask.
  result.storage_target = graphics::ResultTarget::kNone;
  out.Reset();
  graphics::DisassembleResultOperand(result, out);
  EXPECT_EQ(out.to_string(), "");
}

}  // namespace

// The vector and scalar ALU in DXBC: the guest's arithmetic rules (zero
// times anything is +0, the NaN choices of max and min), predicate pushes
// and sets, pixel kills and the address register.

#include <bit>
#include <cstdint>

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {
constexpr std::uint32_t kFltMax = 0x7F7FFFFFu;
constexpr std::uint32_t kNegFltMax = 0xFF7FFFFFu;
constexpr std::uint32_t kPosInf = 0x7F800000u;
constexpr std::uint32_t kNegInf = 0xFF800000u;
constexpr std::uint32_t kOne = 0x3F800000u;
}  // namespace

// Shared by the vector and scalar kills. Outside pixel shaders it emits nothing, so the calling
// opcode still goes on to write its result there. The condition is a comparison mask, and any
// nonzero value kills.
void DxbcShaderTranslator::KillPixel(const Src& condition) {
  if (!is_pixel_shader()) {
    return;
  }
  // What the pixel exported before its kill still reaches memory.
  if (kill_eM_pending_) {
    // The export has to be emitted ahead of the discard and under the same condition, so that
    // pixels that survive do not export here.
    a_.OpIf(true, condition);
    ExportToMemory(kill_eM_pending_);
    a_.OpEndIf();
  }
  a_.OpDiscard(true, condition);
}

// Translates one instruction pair. The vector half is computed into system_temp_result_ and the
// scalar half into a temp of its own; only then are both stored. Of system_temp_ps_pc_p0_a0_, this
// code uses x for the previous scalar result, z for the predicate and w for the address register.
void DxbcShaderTranslator::ProcessAluInstruction(
    const ParsedAluInstruction& instr, std::uint8_t memexport_eM_potentially_written_before) {
  if (instr.IsNop()) {
    return;
  }
  // Must come before the operand loads, so that the code emitted for both halves falls under the
  // instruction's predicate.
  UpdateInstructionPredicationAndEmitDisassembly(instr.is_predicated, instr.predicate_condition);
  // Kept in a member because either half may reach KillPixel. The mask drops the eM registers that
  // the current shader does not write.
  kill_eM_pending_ = std::uint8_t(memexport_eM_potentially_written_before &
                                  current_shader().memexport_eM_written());

  // Both halves read their operands before either result is stored.
  const std::uint32_t scalar_temp = PushSystemTemp();
  // max and min of an operand with itself are a move of it, stored
  // straight from the operand.
  using VectorOp = ucode::AluVectorOpcode;
  Src vector_value = Src::R(system_temp_result_);
  bool predicate_written = false;
  const std::uint32_t vector_used = instr.vector_and_constant_result.GetUsedResultComponents();
  // All four components must match, even if fewer are stored. kMaxA is left out because it also
  // has to write the address register.
  if ((instr.vector_opcode == VectorOp::kMax || instr.vector_opcode == VectorOp::kMin) &&
      instr.vector_operands[0].GetIdenticalComponents(instr.vector_operands[1]) == 0b1111) {
    if (vector_used) {
      bool temp_pushed = false;
      vector_value = LoadOperand(instr.vector_operands[0], vector_used, temp_pushed);
      if (temp_pushed) {
        // The operand's temp is about to be popped, and the scalar half could then push the same
        // temp and overwrite it. The value is therefore moved to system_temp_result_ first.
        a_.OpMov(Dest::R(system_temp_result_), vector_value);
        PopSystemTemp();
        vector_value = Src::R(system_temp_result_);
      }
    }
  } else {
    predicate_written = ProcessVectorAluOperation(instr, system_temp_result_);
  }
  const bool scalar_retains = instr.scalar_opcode == ucode::AluScalarOpcode::kRetainPrev;
  // Emitted after the vector half, so if both halves set the predicate, the scalar value is the
  // one that remains.
  predicate_written |= ProcessScalarAluOperation(instr, scalar_temp);
  // kRetainPrev leaves scalar_temp unwritten. Skipping the move keeps the previous scalar result
  // in x, and the scalar store below then writes that old value.
  if (!scalar_retains) {
    a_.OpMov(Dest::R(system_temp_ps_pc_p0_a0_, 0b0001), Src::R(scalar_temp, dxbc::kSwizzleXXXX));
  }
  // vector_value may still refer directly to a guest register, so this store has to come before
  // the scalar one, which could overwrite that register.
  StoreResult(instr.vector_and_constant_result, vector_value,
              instr.GetMemExportStreamConstant() != UINT32_MAX);
  StoreResult(instr.scalar_result, Src::R(system_temp_ps_pc_p0_a0_, dxbc::kSwizzleXXXX));
  PopSystemTemp();

  // Done after both stores, so that they still run under the predicate value the instruction
  // started with.
  if (predicate_written) {
    MarkPredicateWritten();
    CloseInstructionPredication();
  }
}

// Emits the vector half into result_temp and returns whether it wrote the predicate. Guest
// registers are left alone here; the caller stores the result. Every temp pushed here must be
// popped before returning, since the temps form a stack.
bool DxbcShaderTranslator::ProcessVectorAluOperation(const ParsedAluInstruction& instr,
                                                     std::uint32_t result_temp) {
  using Op = ucode::AluVectorOpcode;
  const Op opcode = instr.vector_opcode;
  std::uint32_t used = instr.vector_and_constant_result.GetUsedResultComponents();
  // Kills and predicate pushes act even when nothing is stored.
  const bool side_effect = (opcode >= Op::kSetpEqPush && opcode <= Op::kKillNe) ||
                           opcode == Op::kMaxA;
  // Checked before the early exit for unused results, so an unknown opcode is reported even if
  // nothing is stored. The zero gives the caller a defined value to store.
  if (opcode == Op::kOpcode30 || opcode == Op::kOpcode31) {
    EmitTranslationError("Unknown ALU vector operation", true);
    a_.OpMov(Dest::R(result_temp), Src::LU(0));
    return false;
  }
  if (!used && !side_effect) {
    return false;
  }
  // Operands are read in full: dot products, cube and max4 mix components.
  std::uint32_t needed = 0b1111;
  const Dest r = Dest::R(result_temp);
  const Src rs = Src::R(result_temp);
  // t is scratch for the whole function and guarded_mul overwrites it, so no value kept in t
  // survives a guarded multiplication.
  const std::uint32_t t = PushSystemTemp();
  const Src ts = Src::R(t);
  Src src[3] = {Src::LU(0), Src::LU(0), Src::LU(0)};
  std::uint32_t pushed = 0;
  for (std::uint32_t i = 0; i < instr.vector_operand_count && i < 3; ++i) {
    bool temp_pushed = false;
    src[i] = LoadOperand(instr.vector_operands[i], needed, temp_pushed);
    pushed += temp_pushed ? 1 : 0;
  }
  // Holds only if all four components match, which lets the multiplication guard be dropped and
  // max or min become a move.
  const bool same_ab = instr.vector_operand_count >= 2 &&
                       instr.vector_operands[0].GetIdenticalComponents(
                           instr.vector_operands[1]) == 0b1111;
  // Zero times anything (infinity and NaN included) is +0.
  auto guarded_mul = [&](std::uint32_t dest, const Src& a, const Src& b, std::uint32_t mask) {
    a_.OpMul(Dest::R(dest, mask), a, b);
    // In a square both factors are zero together and have the same sign, so the product is already
    // +0 and no guard is needed.
    if (same_ab) {
      return;
    }
    const std::uint32_t u = PushSystemTemp();
    // The comparison also matches -0, so a product such as -0 times 5, which would be -0, becomes
    // +0 as well. In kMad, 0 times infinity plus 3 therefore gives 3, not NaN.
    a_.OpEq(Dest::R(t, mask), a, Src::LF(0.0f));
    a_.OpEq(Dest::R(u, mask), b, Src::LF(0.0f));
    a_.OpOr(Dest::R(t, mask), ts, Src::R(u));
    PopSystemTemp();
    a_.OpMovC(Dest::R(dest, mask), ts, Src::LF(0.0f), Src::R(dest));
  };
  bool predicate_written = false;
  // Writes an all-ones or zero mask per component. Greater-than is a less-than with its operands
  // swapped. A NaN operand fails every test but not-equal, which is the default case and so covers
  // kSne, kKillNe and kSetpNePush.
  auto compare = [&](Op op, const Dest& d, const Src& a, const Src& b) {
    switch (op) {
      case Op::kSeq:
      case Op::kKillEq:
      case Op::kSetpEqPush:
        a_.OpEq(d, a, b);
        break;
      case Op::kSgt:
      case Op::kKillGt:
      case Op::kSetpGtPush:
        a_.OpLT(d, b, a);
        break;
      case Op::kSge:
      case Op::kKillGe:
      case Op::kSetpGePush:
        a_.OpGE(d, a, b);
        break;
      default:
        a_.OpNE(d, a, b);
        break;
    }
  };

  switch (opcode) {
    case Op::kAdd:
      a_.OpAdd(r, src[0], src[1]);
      break;
    case Op::kMul:
      guarded_mul(result_temp, src[0], src[1], 0b1111);
      break;
    case Op::kMad:
      guarded_mul(result_temp, src[0], src[1], 0b1111);
      a_.OpAdd(r, rs, src[2]);
      break;
    case Op::kMax:
    case Op::kMaxA:
    case Op::kMin:
      if (same_ab) {
        a_.OpMov(r, src[0]);
      } else {
        // max picks a where a >= b (so a NaN in a gives b), min where a < b.
        if (opcode == Op::kMin) {
          a_.OpLT(Dest::R(t), src[0], src[1]);
        } else {
          a_.OpGE(Dest::R(t), src[0], src[1]);
        }
        // The choice is not symmetric: max(NaN, 2) gives 2, but max(2, NaN) gives NaN, because a
        // failed comparison always picks b.
        a_.OpMovC(r, ts, src[0], src[1]);
      }
      if (opcode == Op::kMaxA) {
        // After the max, so its operands saw the previous a0.
        a_.OpAdd(Dest::R(t, 0b0001), src[0].Select(3), Src::LF(0.5f));
        // The floor of w + 0.5 rounds to nearest with halves going up: 3.5 gives 4 and -1.5 gives
        // -1. The clamp then keeps a0 within -256 to 255, so 300 becomes 255. It comes before the
        // integer conversion, which therefore never sees an out-of-range value.
        a_.OpRoundNI(Dest::R(t, 0b0001), Src::R(t, dxbc::kSwizzleXXXX));
        a_.OpMax(Dest::R(t, 0b0001), Src::R(t, dxbc::kSwizzleXXXX), Src::LF(-256.0f));
        a_.OpMin(Dest::R(t, 0b0001), Src::R(t, dxbc::kSwizzleXXXX), Src::LF(255.0f));
        a_.OpFToI(Dest::R(system_temp_ps_pc_p0_a0_, 0b1000), Src::R(t, dxbc::kSwizzleXXXX));
      }
      break;
    case Op::kSeq:
    case Op::kSgt:
    case Op::kSge:
    case Op::kSne:
      compare(opcode, r, src[0], src[1]);
      a_.OpAnd(r, rs, Src::LU(kOne));
      break;
    case Op::kFrc:
      a_.OpFrc(r, src[0]);
      break;
    case Op::kTrunc:
      a_.OpRoundZ(r, src[0]);
      break;
    case Op::kFloor:
      a_.OpRoundNI(r, src[0]);
      break;
    case Op::kCndEq:
    case Op::kCndGe:
    case Op::kCndGt:
      // The test is made per component on the first operand, and a component that passes takes the
      // second operand. A NaN there fails all three tests and so takes the third operand.
      if (opcode == Op::kCndEq) {
        a_.OpEq(Dest::R(t), src[0], Src::LF(0.0f));
      } else if (opcode == Op::kCndGe) {
        a_.OpGE(Dest::R(t), src[0], Src::LF(0.0f));
      } else {
        a_.OpLT(Dest::R(t), Src::LF(0.0f), src[0]);
      }
      a_.OpMovC(r, ts, src[1], src[2]);
      break;
    case Op::kDp4:
    case Op::kDp3:
    case Op::kDp2Add: {
      // The mask limits the multiplication to the terms that are summed. Each product is guarded
      // separately, so a zero factor cancels an infinity in its own term only. For kDp2Add, (1, 2)
      // and (3, 4) with 5 added give 3 + 8 + 5 = 16.
      const std::uint32_t mask = opcode == Op::kDp4 ? 0b1111 : opcode == Op::kDp3 ? 0b0111 : 0b0011;
      guarded_mul(result_temp, src[0], src[1], mask);
      a_.OpAdd(Dest::R(result_temp, 0b0001), rs.Select(0), rs.Select(1));
      if (opcode == Op::kDp2Add) {
        a_.OpAdd(Dest::R(result_temp, 0b0001), rs.Select(0), src[2].Select(0));
      } else {
        a_.OpAdd(Dest::R(result_temp, 0b0001), rs.Select(0), rs.Select(2));
        if (opcode == Op::kDp4) {
          a_.OpAdd(Dest::R(result_temp, 0b0001), rs.Select(0), rs.Select(3));
        }
      }
      // The sum was built in x alone and is now copied to all four components, as the destination
      // may store any of them.
      a_.OpMov(r, rs.Select(0));
      break;
    }
    case Op::kMax4:
      a_.OpMax(Dest::R(result_temp, 0b0001), src[0].Select(0), src[0].Select(1));
      a_.OpMax(Dest::R(result_temp, 0b0001), rs.Select(0), src[0].Select(2));
      a_.OpMax(Dest::R(result_temp, 0b0001), rs.Select(0), src[0].Select(3));
      a_.OpMov(r, rs.Select(0));
      break;
    case Op::kSetpEqPush:
    case Op::kSetpNePush:
    case Op::kSetpGtPush:
    case Op::kSetpGePush: {
      // x: A.x == 0 and B.x compared with 0; w the same for the predicate.
      const std::uint32_t u = PushSystemTemp();
      a_.OpEq(Dest::R(t, 0b1001), src[0], Src::LF(0.0f));
      compare(opcode, Dest::R(u, 0b1001), src[1], Src::LF(0.0f));
      a_.OpAnd(Dest::R(t, 0b1001), ts, Src::R(u));
      PopSystemTemp();
      // The predicate comes from the w test, while the counter result below comes from the x test;
      // the two may differ.
      a_.OpMov(Dest::R(system_temp_ps_pc_p0_a0_, 0b0100), ts.Select(3));
      // The result is 0 if the x test passed and A.x + 1 otherwise. With kSetpEqPush, A.x = 0 and
      // B.x = 0 give 0, A.x = 0 and B.x = 7 give 1, and A.x = 2 gives 3 whatever B.x is.
      a_.OpAdd(Dest::R(result_temp, 0b0001), src[0].Select(0), Src::LF(1.0f));
      a_.OpMovC(r, ts.Select(0), Src::LF(0.0f), rs.Select(0));
      predicate_written = true;
      break;
    }
    case Op::kKillEq:
    case Op::kKillGt:
    case Op::kKillGe:
    case Op::kKillNe:
      compare(opcode, Dest::R(t), src[0], src[1]);
      // Folds the four masks into x: z and w are first ORed into x and y, then y into x. One
      // passing component is enough to kill the pixel.
      a_.OpOr(Dest::R(t, 0b0011), ts, ts.Swizzle(dxbc::MakeSwizzle(2, 3, 2, 3)));
      a_.OpOr(Dest::R(t, 0b0001), ts.Select(0), ts.Select(1));
      KillPixel(ts.Select(0));
      a_.OpAnd(r, ts.Select(0), Src::LU(kOne));
      break;
    // Builds (1, a.y * b.y, a.z, b.w). Only y is a product, so only y goes through the zero guard.
    case Op::kDst:
      guarded_mul(result_temp, src[0], src[1], 0b0010);
      a_.OpMov(Dest::R(result_temp, 0b0001), Src::LF(1.0f));
      a_.OpMov(Dest::R(result_temp, 0b0100), src[0]);
      a_.OpMov(Dest::R(result_temp, 0b1000), src[1]);
      break;
    case Op::kCube: {
      // Operand xzw is the direction's z, x, y; the major axis wins ties in
      // the order z, y, x.
      const std::uint32_t u = PushSystemTemp();
      const std::uint32_t v = PushSystemTemp();
      const Src vs = Src::R(v);
      a_.OpMov(Dest::R(v, 0b0111), src[0].SwizzleSwizzled(dxbc::MakeSwizzle(2, 3, 0, 0)));
      // v: x, y, z of the direction.
      const Src x = vs.Select(0), y = vs.Select(1), z = vs.Select(2);
      // After these tests t.x means z is the major axis and t.y means y beats or equals x. Using
      // >= is what settles the ties.
      a_.OpGE(Dest::R(t, 0b0001), z.Abs(), x.Abs());
      a_.OpGE(Dest::R(t, 0b0010), z.Abs(), y.Abs());
      a_.OpAnd(Dest::R(t, 0b0001), ts.Select(0), ts.Select(1));
      a_.OpGE(Dest::R(t, 0b0010), y.Abs(), x.Abs());
      // The sign flags take only xyz of u, which leaves u.w free as scratch for the selects below.
      a_.OpLT(Dest::R(u, 0b0111), vs, Src::LF(0.0f));
      const Src us = Src::R(u);
      // x major.
      a_.OpMov(Dest::R(result_temp, 0b0001), -y);
      a_.OpMovC(Dest::R(result_temp, 0b0010), us.Select(0), z, -z);
      a_.OpMov(Dest::R(result_temp, 0b0100), x);
      a_.OpMovC(Dest::R(result_temp, 0b1000), us.Select(0), Src::LF(1.0f), Src::LF(0.0f));
      // y major.
      a_.OpMovC(Dest::R(u, 0b1000), us.Select(1), -z, z);
      a_.OpMovC(Dest::R(result_temp, 0b0001), ts.Select(1), us.Select(3), rs.Select(0));
      a_.OpMovC(Dest::R(result_temp, 0b0010), ts.Select(1), x, rs.Select(1));
      a_.OpMovC(Dest::R(result_temp, 0b0100), ts.Select(1), y, rs.Select(2));
      a_.OpMovC(Dest::R(u, 0b1000), us.Select(1), Src::LF(3.0f), Src::LF(2.0f));
      a_.OpMovC(Dest::R(result_temp, 0b1000), ts.Select(1), us.Select(3), rs.Select(3));
      // z major.
      a_.OpMovC(Dest::R(result_temp, 0b0001), ts.Select(0), -y, rs.Select(0));
      a_.OpMovC(Dest::R(u, 0b1000), us.Select(2), -x, x);
      a_.OpMovC(Dest::R(result_temp, 0b0010), ts.Select(0), us.Select(3), rs.Select(1));
      a_.OpMovC(Dest::R(result_temp, 0b0100), ts.Select(0), z, rs.Select(2));
      a_.OpMovC(Dest::R(u, 0b1000), us.Select(2), Src::LF(5.0f), Src::LF(4.0f));
      a_.OpMovC(Dest::R(result_temp, 0b1000), ts.Select(0), us.Select(3), rs.Select(3));
      // Doubles the signed major component once, after the axis has been chosen, so z of the
      // result can be negative.
      a_.OpMul(Dest::R(result_temp, 0b0100), rs.Select(2), Src::LF(2.0f));
      PopSystemTemp(2);
      break;
    }
    default:
      EmitTranslationError("Unknown ALU vector operation", true);
      a_.OpMov(r, Src::LU(0));
      break;
  }
  for (std::uint32_t i = 0; i < pushed; ++i) {
    PopSystemTemp();
  }
  PopSystemTemp();
  return predicate_written;
}

// Emits the scalar half into x of result_temp and returns whether it wrote the predicate. It does
// not write the previous-result slot itself, so ps can still be read after the result temp has
// been overwritten; the caller updates the slot afterwards.
bool DxbcShaderTranslator::ProcessScalarAluOperation(const ParsedAluInstruction& instr,
                                                     std::uint32_t result_temp) {
  using Op = ucode::AluScalarOpcode;
  const Op opcode = instr.scalar_opcode;
  const Dest r = Dest::R(result_temp, 0b0001);
  const Src rx = Src::R(result_temp, dxbc::kSwizzleXXXX);
  const Src ps = Src::R(system_temp_ps_pc_p0_a0_, dxbc::kSwizzleXXXX);
  if (opcode == Op::kRetainPrev) {
    return false;
  }
  if (std::uint32_t(opcode) > std::uint32_t(Op::kRetainPrev) || opcode == Op::kOpcode41) {
    EmitTranslationError("Unknown ALU scalar operation", true);
    a_.OpMov(r, Src::LU(0));
    return false;
  }
  const std::uint32_t t = PushSystemTemp();
  const Dest tx = Dest::R(t, 0b0001);
  const Src tsx = Src::R(t, dxbc::kSwizzleXXXX);
  Src src[2] = {Src::LU(0), Src::LU(0)};
  std::uint32_t pushed = 0;
  const bool two_operands = instr.scalar_operand_count >= 2;
  for (std::uint32_t i = 0; i < instr.scalar_operand_count && i < 2; ++i) {
    bool temp_pushed = false;
    src[i] = LoadOperand(instr.scalar_operands[i], two_operands ? 0b0001 : 0b0011, temp_pushed);
    pushed += temp_pushed ? 1 : 0;
  }
  // One operand: its first two components; constant forms: one of each.
  const Src a = src[0].Select(0);
  const Src b = two_operands ? src[1].Select(0) : src[0].Select(1);
  const InstructionOperand& op0 = instr.scalar_operands[0];
  // Both values come from the same operand here, so equal component selectors mean equal values. A
  // form with two operands is never treated as a square.
  const bool same_ab =
      !two_operands && (op0.component_count < 2 || op0.components[0] == op0.components[1]);
  // The product is written before x and y are tested for zero, so neither may live in the result
  // temp. The guard also overwrites t.
  auto guarded_mul = [&](const Src& x, const Src& y, bool same) {
    a_.OpMul(r, x, y);
    if (same) {
      return;
    }
    const std::uint32_t u = PushSystemTemp();
    a_.OpEq(tx, x, Src::LF(0.0f));
    a_.OpEq(Dest::R(u, 0b0001), y, Src::LF(0.0f));
    a_.OpOr(tx, tsx, Src::R(u, dxbc::kSwizzleXXXX));
    PopSystemTemp();
    a_.OpMovC(r, tsx, Src::LF(0.0f), rx);
  };
  // Swaps one exact value for another and lets the rest, NaN included, pass through unchanged.
  auto replace = [&](std::uint32_t from, std::uint32_t to) {
    a_.OpEq(tx, rx, Src::LU(from));
    a_.OpMovC(r, tsx, Src::LU(to), rx);
  };
  bool predicate_written = false;
  auto set_predicate = [&](const Src& condition) {
    a_.OpMov(Dest::R(system_temp_ps_pc_p0_a0_, 0b0100), condition);
    predicate_written = true;
  };
  auto compare = [&](Op op, const Dest& d, const Src& x, const Src& y) {
    switch (op) {
      case Op::kSeqs:
      case Op::kSetpEq:
      case Op::kKillsEq:
      case Op::kKillsOne:
        a_.OpEq(d, x, y);
        break;
      case Op::kSgts:
      case Op::kSetpGt:
      case Op::kKillsGt:
        a_.OpLT(d, y, x);
        break;
      case Op::kSges:
      case Op::kSetpGe:
      case Op::kKillsGe:
        a_.OpGE(d, x, y);
        break;
      default:
        a_.OpNE(d, x, y);
        break;
    }
  };

  switch (opcode) {
    case Op::kAdds:
    case Op::kAddsc0:
    case Op::kAddsc1:
      a_.OpAdd(r, a, b);
      break;
    case Op::kSubs:
    case Op::kSubsc0:
    case Op::kSubsc1:
      a_.OpAdd(r, a, -b);
      break;
    case Op::kMuls:
    case Op::kMulsc0:
    case Op::kMulsc1:
      guarded_mul(a, b, same_ab);
      break;
    case Op::kAddsPrev:
      a_.OpAdd(r, a, ps);
      break;
    case Op::kSubsPrev:
      a_.OpAdd(r, a, -ps);
      break;
    case Op::kMulsPrev:
      guarded_mul(a, ps, false);
      break;
    case Op::kMulsPrev2: {
      // -FLT_MAX unless the previous result and B are finite, B > 0 and the
      // previous result is not -FLT_MAX.
      const std::uint32_t u = PushSystemTemp();
      const Dest ux = Dest::R(u, 0b0001);
      const Src usx = Src::R(u, dxbc::kSwizzleXXXX);
      // u gathers the conditions because guarded_mul overwrites t. Testing -|v| >= -FLT_MAX
      // rejects infinities and NaN in a single comparison. With a = 3, b = 2 and a previous result
      // of 4 the answer is 12; with b = 0 it is -FLT_MAX.
      a_.OpNE(ux, ps, Src::LU(kNegFltMax));
      a_.OpGE(tx, -ps.Abs(), Src::LU(kNegFltMax));
      a_.OpAnd(ux, usx, tsx);
      a_.OpGE(tx, -b.Abs(), Src::LU(kNegFltMax));
      a_.OpAnd(ux, usx, tsx);
      a_.OpLT(tx, Src::LF(0.0f), b);
      a_.OpAnd(ux, usx, tsx);
      guarded_mul(a, ps, false);
      a_.OpMovC(r, usx, rx, Src::LU(kNegFltMax));
      PopSystemTemp();
      break;
    }
    case Op::kMaxs:
    case Op::kMins:
    case Op::kMaxAs:
    case Op::kMaxAsf:
      if (same_ab) {
        a_.OpMov(r, a);
      } else {
        if (opcode == Op::kMins) {
          a_.OpLT(tx, a, b);
        } else {
          a_.OpGE(tx, a, b);
        }
        a_.OpMovC(r, tsx, a, b);
      }
      if (opcode == Op::kMaxAs || opcode == Op::kMaxAsf) {
        // After the max, so its operands saw the previous a0.
        if (opcode == Op::kMaxAs) {
          a_.OpAdd(tx, a, Src::LF(0.5f));
          a_.OpRoundNI(tx, tsx);
        } else {
          a_.OpRoundNI(tx, a);
        }
        a_.OpMax(tx, tsx, Src::LF(-256.0f));
        a_.OpMin(tx, tsx, Src::LF(255.0f));
        a_.OpFToI(Dest::R(system_temp_ps_pc_p0_a0_, 0b1000), tsx);
      }
      break;
    case Op::kSeqs:
    case Op::kSgts:
    case Op::kSges:
    case Op::kSnes:
      // Unlike the vector forms, these compare the single value with zero.
      compare(opcode, r, a, Src::LF(0.0f));
      a_.OpAnd(r, rx, Src::LU(kOne));
      break;
    case Op::kFrcs:
      a_.OpFrc(r, a);
      break;
    case Op::kTruncs:
      a_.OpRoundZ(r, a);
      break;
    case Op::kFloors:
      a_.OpRoundNI(r, a);
      break;
    case Op::kExp:
      a_.OpExp(r, a);
      break;
    case Op::kLog:
    case Op::kLogc:
      a_.OpLog(r, a);
      // The log of zero is minus infinity, which kLogc turns into the lowest finite value.
      if (opcode == Op::kLogc) {
        replace(kNegInf, kNegFltMax);
      }
      break;
    case Op::kRcp:
    case Op::kRcpc:
    case Op::kRcpf:
    case Op::kRsq:
    case Op::kRsqc:
    case Op::kRsqf:
      if (opcode == Op::kRcp || opcode == Op::kRcpc || opcode == Op::kRcpf) {
        a_.OpDiv(r, Src::LF(1.0f), a);
      } else {
        a_.OpRSQ(r, a);
      }
      // For an input of +0 the plain forms give +infinity, the c forms the largest finite value
      // and the f forms +0. The sign is kept: -0 gives minus infinity, which becomes -FLT_MAX or
      // -0.
      if (opcode == Op::kRcpc || opcode == Op::kRsqc) {
        replace(kNegInf, kNegFltMax);
        replace(kPosInf, kFltMax);
      } else if (opcode == Op::kRcpf || opcode == Op::kRsqf) {
        replace(kNegInf, 0x80000000u);
        replace(kPosInf, 0);
      }
      break;
    case Op::kSqrt:
      a_.OpSqrt(r, a);
      break;
    case Op::kSin:
      a_.OpSinCos(r, Dest::Null(), a);
      break;
    case Op::kCos:
      a_.OpSinCos(Dest::Null(), r, a);
      break;
    case Op::kSetpEq:
    case Op::kSetpNe:
    case Op::kSetpGt:
    case Op::kSetpGe:
      compare(opcode, tx, a, Src::LF(0.0f));
      set_predicate(tsx);
      // A passing test gives 0 and a failing one gives 1, the opposite of the kSeqs group.
      a_.OpMovC(r, tsx, Src::LF(0.0f), Src::LF(1.0f));
      break;
    case Op::kSetpInv:
      // The predicate is set if a is 1. The result swaps 0 and 1 and passes other values through:
      // 1 gives 0, 0 gives 1 and 3 stays 3.
      a_.OpEq(tx, a, Src::LF(1.0f));
      set_predicate(tsx);
      a_.OpEq(r, a, Src::LF(0.0f));
      a_.OpMovC(r, rx, Src::LF(1.0f), a);
      a_.OpMovC(r, tsx, Src::LF(0.0f), rx);
      break;
    case Op::kSetpPop:
      // Counts down by one and sets the predicate once the count reaches zero or less, with the
      // result held at 0. An input of 3 gives 2 with the predicate clear; 1 gives 0 with it set.
      a_.OpAdd(r, a, Src::LF(-1.0f));
      a_.OpGE(tx, Src::LF(0.0f), rx);
      set_predicate(tsx);
      a_.OpMovC(r, tsx, Src::LF(0.0f), rx);
      break;
    case Op::kSetpClr:
      // Clears the predicate whatever the operand is, and leaves the largest finite value as the
      // result.
      set_predicate(Src::LU(0));
      a_.OpMov(r, Src::LU(kFltMax));
      break;
    case Op::kSetpRstr:
      // Sets the predicate if the value is zero and otherwise returns the value unchanged; a -0
      // comes back as +0.
      a_.OpEq(tx, a, Src::LF(0.0f));
      set_predicate(tsx);
      a_.OpMovC(r, tsx, Src::LF(0.0f), a);
      break;
    case Op::kKillsEq:
    case Op::kKillsGt:
    case Op::kKillsGe:
    case Op::kKillsNe:
    case Op::kKillsOne:
      // kKillsOne shares the equality test of kKillsEq but compares with 1 instead of 0.
      compare(opcode, tx, a, Src::LF(opcode == Op::kKillsOne ? 1.0f : 0.0f));
      KillPixel(tsx);
      a_.OpMov(r, Src::LF(0.0f));
      break;
    default:
      EmitTranslationError("Unknown ALU scalar operation", true);
      a_.OpMov(r, Src::LU(0));
      break;
  }
  // Only the operands that needed a temp are counted, and t, pushed before them, is popped last.
  for (std::uint32_t i = 0; i < pushed; ++i) {
    PopSystemTemp();
  }
  PopSystemTemp();
  return predicate_written;
}

}  // namespace qel::graphics

// Arithmetic: float, integer and bit operations, comparisons, conversions,
// derivatives, matrix products and the GLSL.std.450 instructions, each as
// the DXBC instructions of the same result (the signed division and
// remainder, sign and most-significant-bit searches have no instruction of
// their own and are composed).

#include <bit>
#include <cmath>
#include <numbers>

#include <spirv/unified1/GLSL.std.450.h>

#include "spirv_to_dxbc/lowering.h"

namespace qel::tools::spirv_to_dxbc {

namespace {

using dxbc::Dest;
using dxbc::Src;
using spv::Op;

// The bit pattern of 1.0f. ANDed with a comparison result, which is all ones or all zeros per
// component, it gives 1.0 or 0.0 without a conversion.
constexpr uint32_t kFloatOne = 0x3F800000;

}  // namespace

// Dispatches on the opcode and appends the equivalent DXBC to a_, returning true once a case has
// handled it. Booleans are held as masks, all ones for true and zero for false, which is how the
// comparison instructions write them; the logical cases depend on that. Several cases write the
// result register and then read an operand again, so the result must not share a register with an
// operand that is still needed.
bool Lowering::EmitAlu(const Instruction& in) {
  auto& a = a_;
  // Reads slot 0 of an operand, which is the whole of a scalar or vector. Matrices span several
  // slots and go through EmitMatrix.
  auto op = [&](uint32_t i) { return Value(in.Operand(i)); };
  auto dest = [&]() { return Def(in.result); };
  // A result type that is neither scalar nor vector has no single write mask, so it gets 0 here.
  // The matrix cases never use this mask; EmitMatrix addresses its slots itself.
  const uint32_t mask = module_.ComponentCount(in.result_type) ? Mask(in.result_type) : 0;
  // A full-width temporary of the result's shape.
  auto scratch = [&]() { return Dest::R(Scratch(), mask); };
  // Turns a destination back into a source by its register number, dropping the write mask. This
  // suits temporaries alone, which covers both scratch registers and the result of Def.
  auto read = [&](const Dest& d) { return Src::R(d.index[0].index); };

  switch (in.opcode) {
    // Float.
    case Op::OpFAdd:
      a.OpAdd(dest(), op(0), op(1));
      return true;
    // Subtraction is an add with the negate modifier on the second source.
    case Op::OpFSub:
      a.OpAdd(dest(), op(0), -op(1));
      return true;
    // Both opcodes share one mul because Value replicates a scalar across all components, so
    // vector times scalar needs no special handling.
    case Op::OpFMul:
    case Op::OpVectorTimesScalar:
      a.OpMul(dest(), op(0), op(1));
      return true;
    case Op::OpFDiv:
      a.OpDiv(dest(), op(0), op(1));
      return true;
    case Op::OpFNegate:
      a.OpMov(dest(), -op(0));
      return true;
    // Worked for x = -7, y = 2: the quotient is -3.5. OpFRem truncates it to -3 and gives -7 + 6 =
    // -1; OpFMod floors it to -4 and gives -7 + 8 = 1.
    case Op::OpFRem:
    case Op::OpFMod: {
      // x - y * trunc(x / y) (the sign of x), or x - y * floor(x / y) (of y).
      Dest t = scratch();
      a.OpDiv(t, op(0), op(1));
      if (in.opcode == Op::OpFRem) {
        a.OpRoundZ(t, read(t));
      } else {
        a.OpRoundNI(t, read(t));
      }
      // The negated quotient goes through a single multiply-add, -t * y + x, so no further
      // temporary is needed for the product.
      a.OpMAd(dest(), -read(t), op(1), op(0));
      return true;
    }
    case Op::OpDot: {
      uint32_t count = module_.ComponentCount(module_.TypeOf(in.Operand(0)));
      // The result is a scalar, so just x is written; later reads of the value replicate that
      // component.
      Dest d = Dest::R(Reg(in.result), 0b0001);
      if (count == 2) {
        a.OpDP2(d, op(0), op(1));
      } else if (count == 3) {
        a.OpDP3(d, op(0), op(1));
      } else {
        a.OpDP4(d, op(0), op(1));
      }
      return true;
    }

    // Integer.
    case Op::OpIAdd:
      a.OpIAdd(dest(), op(0), op(1));
      return true;
    case Op::OpISub:
      a.OpIAdd(dest(), op(0), -op(1));
      return true;
    case Op::OpIMul:
      // imul has a high and a low destination. The low 32 bits are the SPIR-V result, so the high
      // half is discarded.
      a.OpIMul(Dest::Null(), dest(), op(0), op(1));
      return true;
    case Op::OpSNegate:
      a.OpINeg(dest(), op(0));
      return true;
    // udiv yields quotient and remainder at once; OpUDiv keeps the first destination and OpUMod
    // the second.
    case Op::OpUDiv:
      a.OpUDiv(dest(), Dest::Null(), op(0), op(1));
      return true;
    case Op::OpUMod:
      a.OpUDiv(Dest::Null(), dest(), op(0), op(1));
      return true;
    // Worked for x = -7, y = 2: the magnitudes 7 and 2 give quotient 3 and remainder 1. The signs
    // of x ^ y and of x are both negative, so OpSDiv yields -3 and OpSRem -1. OpSMod then sees a
    // remainder whose sign differs from y's and adds 2, giving 1.
    case Op::OpSDiv:
    case Op::OpSRem:
    case Op::OpSMod: {
      // On the magnitudes, then the sign: of x ^ y for the quotient, of x
      // for the remainder; the modulo takes y's sign by adding y to a
      // nonzero remainder of the other sign.
      Dest x = scratch(), y = scratch(), q = scratch();
      // max(v, -v) is the magnitude. The most negative integer negates to itself, but the unsigned
      // division below reads that pattern as 2^31, which is its correct magnitude.
      a.OpIMax(x, op(0), -op(0));
      a.OpIMax(y, op(1), -op(1));
      if (in.opcode == Op::OpSDiv) {
        a.OpUDiv(q, Dest::Null(), read(x), read(y));
        // From here x no longer holds the magnitude but a value whose top bit is the sign the
        // result should take. It can be overwritten because the division has already consumed it.
        a.OpXor(x, op(0), op(1));
      } else {
        a.OpUDiv(Dest::Null(), q, read(x), read(y));
        a.OpMov(x, op(0));
      }
      // Turns the sign bit into a full mask, which movc then uses to choose, per component,
      // between the negated and the plain magnitude.
      a.OpILT(x, read(x), Src::LI(0));
      // movc's sources are floats to its modifiers: negate with ineg.
      a.OpINeg(y, read(q));
      if (in.opcode != Op::OpSMod) {
        a.OpMovC(dest(), read(x), read(y), read(q));
        return true;
      }
      // The signed remainder replaces its magnitude in q, since the correction below needs its
      // sign as well as its value.
      a.OpMovC(q, read(x), read(y), read(q));
      // r != 0 && (r ^ y) < 0: r + y.
      a.OpXor(x, read(q), op(1));
      a.OpILT(x, read(x), Src::LI(0));
      // Without the nonzero test a zero remainder with a negative y would pass the sign test, as 0
      // ^ y is negative, and the result would be y instead of 0.
      a.OpINE(y, read(q), Src::LI(0));
      a.OpAnd(x, read(x), read(y));
      a.OpIAdd(y, read(q), op(1));
      a.OpMovC(dest(), read(x), read(y), read(q));
      return true;
    }
    case Op::OpShiftLeftLogical:
      a.OpIShL(dest(), op(0), op(1));
      return true;
    case Op::OpShiftRightLogical:
      a.OpUShR(dest(), op(0), op(1));
      return true;
    case Op::OpShiftRightArithmetic:
      a.OpIShR(dest(), op(0), op(1));
      return true;
    // Logical and bitwise forms share an instruction because booleans are full masks: and, or, xor
    // and not of such masks give such masks again.
    case Op::OpBitwiseAnd:
    case Op::OpLogicalAnd:
      a.OpAnd(dest(), op(0), op(1));
      return true;
    case Op::OpBitwiseOr:
    case Op::OpLogicalOr:
      a.OpOr(dest(), op(0), op(1));
      return true;
    case Op::OpBitwiseXor:
    case Op::OpLogicalNotEqual:
      a.OpXor(dest(), op(0), op(1));
      return true;
    case Op::OpNot:
    case Op::OpLogicalNot:
      a.OpNot(dest(), op(0));
      return true;
    case Op::OpLogicalEqual:
      a.OpIEq(dest(), op(0), op(1));
      return true;
    case Op::OpBitCount:
      a.OpCountBits(dest(), op(0));
      return true;
    case Op::OpBitReverse:
      a.OpBFRev(dest(), op(0));
      return true;
    // Bits outside the inserted field come from the base, which bfi takes as its last source.
    case Op::OpBitFieldInsert:
      // base, insert, offset, count -> bfi width, offset, insert, base.
      a.OpBFI(dest(), op(3), op(2), op(1), op(0));
      return true;
    // Both extracts take width, offset, value, the reverse of SPIR-V's value, offset, count. The
    // signed form extends the field's top bit.
    case Op::OpBitFieldUExtract:
      a.OpUBFE(dest(), op(2), op(1), op(0));
      return true;
    case Op::OpBitFieldSExtract:
      a.OpIBFE(dest(), op(2), op(1), op(0));
      return true;

    // Comparisons: ordered float compares as lt/ge/eq (ne is unordered).
    case Op::OpFOrdEqual:
      a.OpEq(dest(), op(0), op(1));
      return true;
    case Op::OpFUnordNotEqual:
      a.OpNE(dest(), op(0), op(1));
      return true;
    // ne is true when either side is NaN, so the ordered form is built as x < y or y < x, both of
    // which are false for NaN.
    case Op::OpFOrdNotEqual: {
      Dest t = scratch();
      a.OpLT(t, op(0), op(1));
      a.OpLT(dest(), op(1), op(0));
      // The result register doubles as the second temporary: it holds y < x until the or merges in
      // x < y from t.
      a.OpOr(dest(), read(dest()), read(t));
      return true;
    }
    // The complement of the ordered not-equal: neither side is less, which holds for equal values
    // and also whenever a NaN is involved.
    case Op::OpFUnordEqual: {
      Dest t = scratch();
      a.OpLT(t, op(0), op(1));
      a.OpLT(dest(), op(1), op(0));
      a.OpOr(dest(), read(dest()), read(t));
      a.OpNot(dest(), read(dest()));
      return true;
    }
    case Op::OpFOrdLessThan:
      a.OpLT(dest(), op(0), op(1));
      return true;
    case Op::OpFOrdGreaterThan:
      a.OpLT(dest(), op(1), op(0));
      return true;
    // There is no less-or-equal or greater-than instruction, so those are written as ge and lt
    // with swapped operands. The integer comparisons further down do the same.
    case Op::OpFOrdLessThanEqual:
      a.OpGE(dest(), op(1), op(0));
      return true;
    case Op::OpFOrdGreaterThanEqual:
      a.OpGE(dest(), op(0), op(1));
      return true;
    // Each unordered comparison is the inverse of the opposite ordered one. With a NaN operand, x
    // >= y is false, so its inverse is true, as the unordered x < y requires.
    case Op::OpFUnordLessThan:
      a.OpGE(dest(), op(0), op(1));
      a.OpNot(dest(), read(dest()));
      return true;
    case Op::OpFUnordGreaterThan:
      a.OpGE(dest(), op(1), op(0));
      a.OpNot(dest(), read(dest()));
      return true;
    case Op::OpFUnordLessThanEqual:
      a.OpLT(dest(), op(1), op(0));
      a.OpNot(dest(), read(dest()));
      return true;
    case Op::OpFUnordGreaterThanEqual:
      a.OpLT(dest(), op(0), op(1));
      a.OpNot(dest(), read(dest()));
      return true;
    case Op::OpIEqual:
      a.OpIEq(dest(), op(0), op(1));
      return true;
    case Op::OpINotEqual:
      a.OpINE(dest(), op(0), op(1));
      return true;
    case Op::OpSLessThan:
      a.OpILT(dest(), op(0), op(1));
      return true;
    case Op::OpSGreaterThan:
      a.OpILT(dest(), op(1), op(0));
      return true;
    case Op::OpSLessThanEqual:
      a.OpIGE(dest(), op(1), op(0));
      return true;
    case Op::OpSGreaterThanEqual:
      a.OpIGE(dest(), op(0), op(1));
      return true;
    case Op::OpULessThan:
      a.OpULT(dest(), op(0), op(1));
      return true;
    case Op::OpUGreaterThan:
      a.OpULT(dest(), op(1), op(0));
      return true;
    case Op::OpULessThanEqual:
      a.OpUGE(dest(), op(1), op(0));
      return true;
    case Op::OpUGreaterThanEqual:
      a.OpUGE(dest(), op(0), op(1));
      return true;
    // NaN is the one value that differs from itself, and ne reports unordered operands as
    // different.
    case Op::OpIsNan:
      a.OpNE(dest(), op(0), op(0));
      return true;
    // Taking the absolute value first lets one comparison against positive infinity match both
    // signs.
    case Op::OpIsInf:
      a.OpEq(dest(), op(0).Abs(), Src::LU(0x7F800000));
      return true;
    case Op::OpAny:
    case Op::OpAll: {
      uint32_t vector = in.Operand(0);
      uint32_t count = module_.ComponentCount(module_.TypeOf(vector));
      Dest d = Dest::R(Reg(in.result), 0b0001);
      // Folds the vector into x of the result one component at a time. For three components this
      // is a mov and two or/and instructions, with the running value read back from x.
      a.OpMov(d, Component(vector, 0, 0));
      for (uint32_t k = 1; k < count; ++k) {
        if (in.opcode == Op::OpAny) {
          a.OpOr(d, read(d).Select(0), Component(vector, 0, k));
        } else {
          a.OpAnd(d, read(d).Select(0), Component(vector, 0, k));
        }
      }
      return true;
    }

    // Conversions.
    case Op::OpConvertFToS:
      a.OpFToI(dest(), op(0));
      return true;
    case Op::OpConvertFToU:
      a.OpFToU(dest(), op(0));
      return true;
    case Op::OpConvertSToF:
      a.OpIToF(dest(), op(0));
      return true;
    case Op::OpConvertUToF:
      a.OpUToF(dest(), op(0));
      return true;
    case Op::OpBitcast:
      // A bitcast becomes a plain register copy, which is right just when each component maps to
      // one component. Casts that change the component count would have to regroup bits, so they
      // are rejected.
      if (Slots(in.result) != 1 || Slots(in.Operand(0)) != 1 ||
          module_.ComponentCount(in.result_type) !=
              module_.ComponentCount(module_.TypeOf(in.Operand(0)))) {
        Unsupported("OpBitcast between types of other shapes");
      }
      a.OpMov(dest(), op(0));
      return true;
    // The round trip through half precision drops the bits that a 16-bit float cannot hold.
    case Op::OpQuantizeToF16: {
      Dest t = scratch();
      a.OpF32ToF16(t, op(0));
      a.OpF16ToF32(dest(), read(t));
      return true;
    }

    // Derivatives.
    case Op::OpDPdx:
      a.OpDerivRTX(dest(), op(0));
      return true;
    case Op::OpDPdy:
      a.OpDerivRTY(dest(), op(0));
      return true;
    case Op::OpDPdxFine:
      a.OpDerivRTXFine(dest(), op(0));
      return true;
    case Op::OpDPdyFine:
      a.OpDerivRTYFine(dest(), op(0));
      return true;
    case Op::OpDPdxCoarse:
      a.OpDerivRTXCoarse(dest(), op(0));
      return true;
    case Op::OpDPdyCoarse:
      a.OpDerivRTYCoarse(dest(), op(0));
      return true;
    // |d/dx| + |d/dy|; the two derivatives use the same precision variant as the opcode.
    case Op::OpFwidth:
    case Op::OpFwidthFine:
    case Op::OpFwidthCoarse: {
      Dest x = scratch(), y = scratch();
      if (in.opcode == Op::OpFwidth) {
        a.OpDerivRTX(x, op(0));
        a.OpDerivRTY(y, op(0));
      } else if (in.opcode == Op::OpFwidthFine) {
        a.OpDerivRTXFine(x, op(0));
        a.OpDerivRTYFine(y, op(0));
      } else {
        a.OpDerivRTXCoarse(x, op(0));
        a.OpDerivRTYCoarse(y, op(0));
      }
      a.OpAdd(dest(), read(x).Abs(), read(y).Abs());
      return true;
    }

    case Op::OpMatrixTimesScalar:
    case Op::OpMatrixTimesVector:
    case Op::OpVectorTimesMatrix:
    case Op::OpMatrixTimesMatrix:
    case Op::OpTranspose:
    case Op::OpOuterProduct:
      EmitMatrix(in);
      return true;

    case Op::OpExtInst:
      EmitExtInst(in);
      return true;
    default:
      return false;
  }
}

// Works on matrices as one slot per column, with the rows as components of that slot. EmitAlu
// sends exactly the opcodes handled here, so the default is a guard for a case added there alone.
void Lowering::EmitMatrix(const Instruction& in) {
  auto& a = a_;
  auto columns_of = [&](uint32_t id) { return Slots(id); };
  // The product of matrix `matrix` and vector `vector` (slot `vector_slot`)
  // into `d`: the sum over k of matrix[k] * vector[k].
  auto matrix_times_vector = [&](const Dest& d, uint32_t matrix, uint32_t vector,
                                 uint32_t vector_slot) {
    uint32_t columns = columns_of(matrix);
    // The first column starts the sum with a mul, so the result register needs no clearing; each
    // further column is added by a mad that reads the running sum back.
    a.OpMul(d, Value(matrix, 0), Component(vector, vector_slot, 0));
    for (uint32_t k = 1; k < columns; ++k) {
      a.OpMAd(d, Value(matrix, k), Component(vector, vector_slot, k), Src::R(d.index[0].index));
    }
  };
  auto dot = [&](const Dest& d, const Src& x, const Src& y, uint32_t count) {
    if (count == 2) {
      a.OpDP2(d, x, y);
    } else if (count == 3) {
      a.OpDP3(d, x, y);
    } else {
      a.OpDP4(d, x, y);
    }
  };
  switch (in.opcode) {
    case Op::OpMatrixTimesScalar:
      // One mul per column, with the scalar replicated over the rows.
      for (uint32_t c = 0; c < Slots(in.result); ++c) {
        a.OpMul(Def(in.result, c), Value(in.Operand(0), c), Value(in.Operand(1)));
      }
      return;
    case Op::OpMatrixTimesVector:
      // The product accumulates in the result, which shares no register
      // with the operands.
      matrix_times_vector(Def(in.result), in.Operand(0), in.Operand(1), 0);
      return;
    case Op::OpVectorTimesMatrix: {
      // Component c: dot(vector, matrix[c]).
      uint32_t vector = in.Operand(0), matrix = in.Operand(1);
      uint32_t rows = module_.ComponentCount(module_.TypeOf(vector));
      // The result has one component per matrix column, each written by its own dot product
      // through a single-bit mask. The vector's size equals the row count and selects the dp
      // width.
      for (uint32_t c = 0; c < columns_of(matrix); ++c) {
        dot(Dest::R(Reg(in.result), 1u << c), Value(vector), Value(matrix, c), rows);
      }
      return;
    }
    case Op::OpMatrixTimesMatrix:
      // Column c of the product is the left matrix times column c of the right one, so slot c of
      // the right operand is passed as the vector.
      for (uint32_t c = 0; c < Slots(in.result); ++c) {
        matrix_times_vector(Def(in.result, c), in.Operand(0), in.Operand(1), c);
      }
      return;
    case Op::OpTranspose: {
      uint32_t matrix = in.Operand(0);
      for (uint32_t c = 0; c < Slots(in.result); ++c) {
        // Row r of result column c is row c of source column r. A source with 2 columns of 3 rows
        // therefore gives 3 columns, each filled by 2 moves.
        for (uint32_t r = 0; r < columns_of(matrix); ++r) {
          a.OpMov(Dest::R(Reg(in.result, c), 1u << r), Component(matrix, r, c));
        }
      }
      return;
    }
    case Op::OpOuterProduct:
      // Column c is the first vector scaled by component c of the second.
      for (uint32_t c = 0; c < Slots(in.result); ++c) {
        a.OpMul(Def(in.result, c), Value(in.Operand(0)), Component(in.Operand(1), 0, c));
      }
      return;
    default:
      Unsupported(OpcodeName(in.opcode));
  }
}

// Lowers one GLSL.std.450 instruction. Operand 0 names the instruction set and operand 1 the
// instruction, so its own arguments start at operand 2, which the helpers below add in.
void Lowering::EmitExtInst(const Instruction& in) {
  // The second test covers a module whose set id is 0: without it, an operand of 0 would compare
  // equal and be accepted.
  if (in.Operand(0) != module_.glsl_std_450() || !module_.glsl_std_450()) {
    Unsupported("extended instruction set of OpExtInst");
  }
  auto& a = a_;
  const uint32_t instruction = in.Operand(1);
  auto op = [&](uint32_t i) { return Value(in.Operand(2 + i)); };
  auto dest = [&]() { return Def(in.result); };
  const uint32_t mask = Mask(in.result_type);
  auto scratch = [&]() { return Dest::R(Scratch(), mask); };
  auto read = [&](const Dest& d) { return Src::R(d.index[0].index); };
  auto operand_components = [&](uint32_t i) {
    return module_.ComponentCount(module_.TypeOf(in.Operand(2 + i)));
  };
  // Unlike the helpers for matrices this one accepts a count of 1, because the geometric functions
  // also take scalars; there the dot product is a plain multiplication.
  auto dot = [&](const Dest& d, const Src& x, const Src& y, uint32_t count) {
    if (count == 1) {
      a.OpMul(d, x, y);
    } else if (count == 2) {
      a.OpDP2(d, x, y);
    } else if (count == 3) {
      a.OpDP3(d, x, y);
    } else {
      a.OpDP4(d, x, y);
    }
  };
  const float kLog2E = float(std::numbers::log2e);
  const float kLn2 = float(std::numbers::ln2);

  switch (instruction) {
    // GLSL leaves the direction of halves open for Round, so rounding to even serves both: 2.5
    // becomes 2.
    case GLSLstd450Round:
    case GLSLstd450RoundEven:
      a.OpRoundNE(dest(), op(0));
      return;
    case GLSLstd450Trunc:
      a.OpRoundZ(dest(), op(0));
      return;
    case GLSLstd450Floor:
      a.OpRoundNI(dest(), op(0));
      return;
    case GLSLstd450Ceil:
      a.OpRoundPI(dest(), op(0));
      return;
    case GLSLstd450Fract:
      a.OpFrc(dest(), op(0));
      return;
    case GLSLstd450FAbs:
      a.OpMov(dest(), op(0).Abs());
      return;
    case GLSLstd450SAbs:
      a.OpIMax(dest(), op(0), -op(0));
      return;
    // Zero fails both comparisons and yields 0.
    case GLSLstd450FSign: {
      // (0 < x) - (x < 0), each as 1.0 or 0.0.
      Dest positive = scratch(), negative = scratch();
      a.OpLT(positive, Src::LF(0.0f), op(0));
      a.OpLT(negative, op(0), Src::LF(0.0f));
      a.OpAnd(positive, read(positive), Src::LU(kFloatOne));
      a.OpAnd(negative, read(negative), Src::LU(kFloatOne));
      a.OpAdd(dest(), read(positive), -read(negative));
      return;
    }
    // For x = 5 the masks are 0 and -1, so the result is 0 - (-1) = 1.
    case GLSLstd450SSign: {
      // Comparisons are -1 when true: (x < 0) - (0 < x).
      Dest positive = scratch(), negative = scratch();
      a.OpILT(positive, Src::LI(0), op(0));
      a.OpILT(negative, op(0), Src::LI(0));
      a.OpIAdd(dest(), read(negative), -read(positive));
      return;
    }
    case GLSLstd450Sqrt:
      a.OpSqrt(dest(), op(0));
      return;
    case GLSLstd450InverseSqrt:
      a.OpRSQ(dest(), op(0));
      return;
    case GLSLstd450Exp2:
      a.OpExp(dest(), op(0));
      return;
    case GLSLstd450Log2:
      a.OpLog(dest(), op(0));
      return;
    // exp and log work in base 2, so the natural forms scale by log2(e) before exp, or by ln(2)
    // after log.
    case GLSLstd450Exp: {
      Dest t = scratch();
      a.OpMul(t, op(0), Src::LF(kLog2E));
      a.OpExp(dest(), read(t));
      return;
    }
    case GLSLstd450Log: {
      Dest t = scratch();
      a.OpLog(t, op(0));
      a.OpMul(dest(), read(t), Src::LF(kLn2));
      return;
    }
    // x^y as exp2(y * log2(x)): 8 to the power 2 gives log2 = 3, then 6, then 64.
    case GLSLstd450Pow: {
      Dest t = scratch();
      a.OpLog(t, op(0));
      a.OpMul(t, read(t), op(1));
      a.OpExp(dest(), read(t));
      return;
    }
    case GLSLstd450Sin:
      a.OpSinCos(dest(), Dest::Null(), op(0));
      return;
    case GLSLstd450Cos:
      a.OpSinCos(Dest::Null(), dest(), op(0));
      return;
    case GLSLstd450Tan: {
      Dest s = scratch(), c = scratch();
      a.OpSinCos(s, c, op(0));
      a.OpDiv(dest(), read(s), read(c));
      return;
    }
    case GLSLstd450Radians:
      a.OpMul(dest(), op(0), Src::LF(float(std::numbers::pi / 180.0)));
      return;
    case GLSLstd450Degrees:
      a.OpMul(dest(), op(0), Src::LF(float(180.0 / std::numbers::pi)));
      return;
    // min and max return the other operand when one is NaN. The N forms demand this and the F
    // forms leave it open, so they can share.
    case GLSLstd450FMin:
    case GLSLstd450NMin:
      a.OpMin(dest(), op(0), op(1));
      return;
    case GLSLstd450FMax:
    case GLSLstd450NMax:
      a.OpMax(dest(), op(0), op(1));
      return;
    case GLSLstd450UMin:
      a.OpUMin(dest(), op(0), op(1));
      return;
    case GLSLstd450UMax:
      a.OpUMax(dest(), op(0), op(1));
      return;
    case GLSLstd450SMin:
      a.OpIMin(dest(), op(0), op(1));
      return;
    case GLSLstd450SMax:
      a.OpIMax(dest(), op(0), op(1));
      return;
    case GLSLstd450FClamp:
    case GLSLstd450NClamp:
      // The lower bound is applied first, so a NaN input becomes the lower bound before min sees
      // it.
      a.OpMax(dest(), op(0), op(1));
      a.OpMin(dest(), read(dest()), op(2));
      return;
    case GLSLstd450UClamp:
      a.OpUMax(dest(), op(0), op(1));
      a.OpUMin(dest(), read(dest()), op(2));
      return;
    case GLSLstd450SClamp:
      a.OpIMax(dest(), op(0), op(1));
      a.OpIMin(dest(), read(dest()), op(2));
      return;
    // For x = 2, y = 6, a = 0.25: t = 4, and 0.25 * 4 + 2 = 3.
    case GLSLstd450FMix: {
      // x + a * (y - x).
      Dest t = scratch();
      a.OpAdd(t, op(1), -op(0));
      a.OpMAd(dest(), op(2), read(t), op(0));
      return;
    }
    case GLSLstd450Step: {
      // edge <= x: 1.0.
      Dest t = scratch();
      a.OpGE(t, op(1), op(0));
      a.OpAnd(dest(), read(t), Src::LU(kFloatOne));
      return;
    }
    case GLSLstd450SmoothStep: {
      // t = saturate((x - e0) / (e1 - e0)); t * t * (3 - 2t).
      Dest t = scratch(), range = scratch();
      a.OpAdd(t, op(2), -op(0));
      a.OpAdd(range, op(1), -op(0));
      // The last argument saturates the quotient to 0..1, which performs the clamp without extra
      // instructions.
      a.OpDiv(t, read(t), read(range), true);
      // range is reused for 3 - 2t, and must be computed before t is squared. For edges 0 and 10
      // and x = 5: t = 0.5, range = 2, t * t = 0.25, result 0.5.
      a.OpMAd(range, read(t), Src::LF(-2.0f), Src::LF(3.0f));
      a.OpMul(t, read(t), read(t));
      a.OpMul(dest(), read(t), read(range));
      return;
    }
    case GLSLstd450Fma:
      a.OpMAd(dest(), op(0), op(1), op(2));
      return;
    case GLSLstd450Length: {
      Dest d = Dest::R(Reg(in.result), 0b0001);
      // The length of a scalar is its absolute value, which avoids squaring and a root.
      if (operand_components(0) == 1) {
        a.OpMov(d, op(0).Abs());
        return;
      }
      dot(d, op(0), op(0), operand_components(0));
      a.OpSqrt(d, read(d).Select(0));
      return;
    }
    case GLSLstd450Distance: {
      uint32_t count = operand_components(0);
      // The difference has the operands' shape while the result is scalar, so the mask comes from
      // the operand count: 3 components give 0b0111. The common scratch helper would keep x alone.
      Dest difference = Dest::R(Scratch(), (1u << count) - 1);
      Dest d = Dest::R(Reg(in.result), 0b0001);
      a.OpAdd(difference, op(0), -op(1));
      if (count == 1) {
        a.OpMov(d, read(difference).Select(0).Abs());
        return;
      }
      dot(d, read(difference), read(difference), count);
      a.OpSqrt(d, read(d).Select(0));
      return;
    }
    // The temporary ends up holding the reciprocal length: (3, 4) gives 25, then 0.2, then (0.6,
    // 0.8).
    case GLSLstd450Normalize: {
      uint32_t count = operand_components(0);
      Dest length = Dest::R(Scratch(), 0b0001);
      dot(length, op(0), op(0), count);
      a.OpRSQ(length, read(length).Select(0));
      a.OpMul(dest(), op(0), read(length).Select(0));
      return;
    }
    // Both products are formed from swizzled sources, and the second is subtracted within the mad
    // by negating t.
    case GLSLstd450Cross: {
      // x.yzx * y.zxy - x.zxy * y.yzx.
      const uint32_t yzx = dxbc::MakeSwizzle(1, 2, 0, 3), zxy = dxbc::MakeSwizzle(2, 0, 1, 3);
      Dest t = scratch();
      a.OpMul(t, op(0).SwizzleSwizzled(zxy), op(1).SwizzleSwizzled(yzx));
      a.OpMAd(dest(), op(0).SwizzleSwizzled(yzx), op(1).SwizzleSwizzled(zxy), -read(t));
      return;
    }
    case GLSLstd450Reflect: {
      // i - 2 * dot(n, i) * n.
      Dest t = Dest::R(Scratch(), 0b0001);
      dot(t, op(1), op(0), operand_components(0));
      // Adding the dot product to itself doubles it. For i = (1, -1) and n = (0, 1) the dot is -1,
      // t becomes -2, and i + 2n = (1, 1).
      a.OpAdd(t, read(t).Select(0), read(t).Select(0));
      a.OpMAd(dest(), -read(t).Select(0), op(1), op(0));
      return;
    }
    case GLSLstd450FindILsb:
      a.OpFirstBitLo(dest(), op(0));
      return;
    case GLSLstd450FindUMsb:
    case GLSLstd450FindSMsb: {
      // firstbit_hi counts from the top: 31 - it, keeping -1 (none).
      Dest t = scratch(), none = scratch();
      if (instruction == GLSLstd450FindUMsb) {
        a.OpFirstBitHi(t, op(0));
      } else {
        a.OpFirstBitSHi(t, op(0));
      }
      // For input 8 the count from the top is 28 and the result 31 - 28 = 3. For input 0 the count
      // is -1 and the subtraction would give 32, so the movc restores -1.
      a.OpIEq(none, read(t), Src::LI(-1));
      a.OpIAdd(dest(), Src::LI(31), -read(t));
      a.OpMovC(dest(), read(none), read(t), read(dest()));
      return;
    }
    case GLSLstd450PackHalf2x16: {
      Dest halves = Dest::R(Scratch(), 0b0011);
      a.OpF32ToF16(halves, op(0));
      // Inserts the second half into bits 16 to 31 above the first: (1.0, 2.0) converts to 0x3C00
      // and 0x4000 and packs to 0x40003C00.
      a.OpBFI(dest(), Src::LU(16), Src::LU(16), read(halves).Select(1), read(halves).Select(0));
      return;
    }
    case GLSLstd450UnpackHalf2x16: {
      Dest halves = Dest::R(Scratch(), 0b0011);
      // The low half goes to x and the high half to y of the same temporary, through separate
      // write masks, so that one conversion handles both.
      a.OpAnd(Dest::R(halves.index[0].index, 0b0001), op(0), Src::LU(0xFFFF));
      a.OpUShR(Dest::R(halves.index[0].index, 0b0010), op(0), Src::LU(16));
      a.OpF16ToF32(dest(), read(halves));
      return;
    }
    // Multiplies by 2 to the exponent: the integer is first converted to float, as exp takes a
    // float source.
    case GLSLstd450Ldexp: {
      Dest t = scratch();
      a.OpIToF(t, op(1));
      a.OpExp(t, read(t));
      a.OpMul(dest(), op(0), read(t));
      return;
    }
    default:
      Unsupported("OpExtInst GLSL.std.450 " + GlslStd450Name(instruction));
  }
}

}  // namespace qel::tools::spirv_to_dxbc

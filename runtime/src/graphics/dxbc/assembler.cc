// Instructions of the Direct3D 10/11 tokenized program format: ALU, flow
// control, memory and texture access, geometry-shader streams.

#include <algorithm>
#include <bit>

#include "qel/graphics/dxbc.h"

namespace qel::graphics::dxbc {

namespace {

// Control bits ORed into an instruction's first token. Bit 13 clamps the result to 0..1, bit 18
// makes a conditional act on a nonzero value instead of zero, and bit 31 announces that an
// extended token follows directly.
constexpr uint32_t kSaturateBit = 1u << 13;
constexpr uint32_t kTestNonzeroBit = 1u << 18;
constexpr uint32_t kExtendedOpcodeBit = 1u << 31;

// Sample-controls extended opcode token (type 1) with 4-bit texel offsets.
constexpr uint32_t SampleControlsToken(int32_t u, int32_t v, int32_t w) {
  // Each offset is kept as a 4-bit two's complement number, so the usable range is -8 to 7 and a
  // value outside it wraps silently: 8 would be encoded as -8. For u = -1, v = 2, w = 0 the token
  // is 1 | 15 << 9 | 2 << 13 = 0x5E01.
  return 1u | ((uint32_t(u) & 15) << 9) | ((uint32_t(v) & 15) << 13) |
         ((uint32_t(w) & 15) << 17);
}

uint32_t Saturate(bool saturate) { return saturate ? kSaturateBit : 0; }

}  // namespace

// Makes room for a whole instruction before its first token is appended. Growing to at least twice
// the capacity keeps the total copying cost linear; reserving exactly what is needed could
// reallocate on each instruction. With capacity 100, size 98 and length 5, 103 tokens are needed
// and 200 are reserved.
void Assembler::Reserve(uint32_t length) {
  size_t needed = code_.size() + length;
  if (needed > code_.capacity()) {
    // Past max_size() this throws length_error before anything is appended.
    code_.reserve(std::max(needed, code_.capacity() * 2));
  }
}

// ---------------------------------------------------------------------------
// Shape emitters.

void Assembler::EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest,
                          const Src& src, bool saturate) {
  // The emitters share one pattern: add up the operand lengths, reserve, write the opcode token,
  // then write the operands in the same order. The length in the first token counts that token
  // too, and readers use it to find the next instruction, so GetLength and Write must be given the
  // same mask for each operand.
  uint32_t mask = dest.GetMask();
  uint32_t length = 1 + dest.GetLength() + src.GetLength(mask);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length, Saturate(saturate)));
  dest.Write(code_);
  // Bit n of src_are_integer describes source n, with the lowest bit for the first. It concerns
  // the inputs only; the type of the result follows from the opcode.
  src.Write(code_, (src_are_integer & 0b1) != 0, mask);
  ++stat_.instruction_count;
}

void Assembler::EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest,
                          const Src& src0, const Src& src1, bool saturate) {
  // The destination's write mask decides which source components matter, so both sources are
  // measured and written with it. Operations whose inputs do not follow the destination, such as
  // dot products, cannot use this emitter.
  uint32_t mask = dest.GetMask();
  uint32_t length = 1 + dest.GetLength() + src0.GetLength(mask) + src1.GetLength(mask);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length, Saturate(saturate)));
  dest.Write(code_);
  src0.Write(code_, (src_are_integer & 0b1) != 0, mask);
  src1.Write(code_, (src_are_integer & 0b10) != 0, mask);
  ++stat_.instruction_count;
}

void Assembler::EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest,
                          const Src& src0, const Src& src1, const Src& src2, bool saturate) {
  // Sources are written in parameter order, which is the operand order of the instruction.
  // Swapping two Write calls would leave the length correct but change the meaning.
  uint32_t mask = dest.GetMask();
  uint32_t length = 1 + dest.GetLength() + src0.GetLength(mask) + src1.GetLength(mask) +
                    src2.GetLength(mask);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length, Saturate(saturate)));
  dest.Write(code_);
  src0.Write(code_, (src_are_integer & 0b1) != 0, mask);
  src1.Write(code_, (src_are_integer & 0b10) != 0, mask);
  src2.Write(code_, (src_are_integer & 0b100) != 0, mask);
  ++stat_.instruction_count;
}

void Assembler::EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest,
                          const Src& src0, const Src& src1, const Src& src2, const Src& src3,
                          bool saturate) {
  // Four sources use the low four bits of src_are_integer; OpBFI passes 0b1111.
  uint32_t mask = dest.GetMask();
  uint32_t length = 1 + dest.GetLength() + src0.GetLength(mask) + src1.GetLength(mask) +
                    src2.GetLength(mask) + src3.GetLength(mask);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length, Saturate(saturate)));
  dest.Write(code_);
  src0.Write(code_, (src_are_integer & 0b1) != 0, mask);
  src1.Write(code_, (src_are_integer & 0b10) != 0, mask);
  src2.Write(code_, (src_are_integer & 0b100) != 0, mask);
  src3.Write(code_, (src_are_integer & 0b1000) != 0, mask);
  ++stat_.instruction_count;
}

void Assembler::EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest0,
                          const Dest& dest1, const Src& src, bool saturate) {
  // The two results may go to different components, so the sources have to cover the union. If the
  // first destination writes x (0b0001) and the second writes y (0b0010), the source mask is
  // 0b0011.
  uint32_t mask = dest0.GetMask() | dest1.GetMask();
  uint32_t length = 1 + dest0.GetLength() + dest1.GetLength() + src.GetLength(mask);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length, Saturate(saturate)));
  dest0.Write(code_);
  dest1.Write(code_);
  src.Write(code_, (src_are_integer & 0b1) != 0, mask);
  ++stat_.instruction_count;
}

void Assembler::EmitAluOp(Opcode opcode, uint32_t src_are_integer, const Dest& dest0,
                          const Dest& dest1, const Src& src0, const Src& src1, bool saturate) {
  // Same union of masks as in the one-source form. The first destination is also the first operand
  // in the token stream, so callers must keep the order their opcode defines, such as quotient
  // before remainder.
  uint32_t mask = dest0.GetMask() | dest1.GetMask();
  uint32_t length = 1 + dest0.GetLength() + dest1.GetLength() + src0.GetLength(mask) +
                    src1.GetLength(mask);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length, Saturate(saturate)));
  dest0.Write(code_);
  dest1.Write(code_);
  src0.Write(code_, (src_are_integer & 0b1) != 0, mask);
  src1.Write(code_, (src_are_integer & 0b10) != 0, mask);
  ++stat_.instruction_count;
}

// Emits a flow instruction with one scalar integer operand. The zero mask is what this assembler
// passes for operands that do not follow a vector mask, such as conditions, byte offsets and
// samplers. Nesting is not tracked here: the caller must balance if, loop and switch with their
// ends.
void Assembler::EmitFlowOp(Opcode opcode, const Src& src, bool test_nonzero) {
  uint32_t length = 1 + src.GetLength(0b0000);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length, test_nonzero ? kTestNonzeroBit : 0));
  src.Write(code_, true, 0b0000);
  ++stat_.instruction_count;
}

// The whole instruction is one token, so it is the last element of code_ on return; OpSync depends
// on that.
void Assembler::EmitFlowOp(Opcode opcode) {
  Reserve(1);
  code_.push_back(OpcodeToken(opcode, 1));
  ++stat_.instruction_count;
}

// ---------------------------------------------------------------------------
// ALU.

void Assembler::OpExp(const Dest& dest, const Src& src, bool saturate) {
  // The emitter has already counted the instruction in instruction_count, so the methods that call
  // it add just their category counter. Incrementing the total here as well would count the
  // instruction twice.
  EmitAluOp(Opcode::kExp, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpFrc(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kFrc, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
// The source is flagged as float because the flag describes the input; OpIToF and OpUToF below
// flag theirs as integer for the same reason. All of these count as conversions, not as float or
// integer arithmetic.
void Assembler::OpFToI(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kFToI, 0b0, dest, src);
  ++stat_.conversion_instruction_count;
}
void Assembler::OpFToU(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kFToU, 0b0, dest, src);
  ++stat_.conversion_instruction_count;
}
void Assembler::OpIToF(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kIToF, 0b1, dest, src);
  ++stat_.conversion_instruction_count;
}
void Assembler::OpLog(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kLog, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpMov(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kMov, 0b0, dest, src, saturate);
  // A move that touches an indexable temporary on either side counts as an array access instead of
  // a plain move, so the two counters never both rise for one instruction.
  if (dest.type == OperandType::kIndexableTemp || src.type == OperandType::kIndexableTemp) {
    ++stat_.array_instruction_count;
  } else {
    ++stat_.mov_instruction_count;
  }
}
void Assembler::OpNot(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kNot, 0b1, dest, src);
  ++stat_.uint_instruction_count;
}
// The four rounding methods differ in direction: NE goes to the nearest even, NI down, Z towards
// zero and PI up. For 2.5 they give 2, 2, 2 and 3; for -1.5 they give -2, -2, -1 and -1.
void Assembler::OpRoundNE(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kRoundNE, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpRoundNI(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kRoundNI, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpRoundZ(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kRoundZ, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpRSQ(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kRSQ, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpSqrt(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kSqrt, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpUToF(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kUToF, 0b1, dest, src);
  ++stat_.conversion_instruction_count;
}
// Derivatives compare neighbouring pixels of a 2x2 quad, so they are meaningful in pixel shaders.
// The coarse form may use one difference for the whole quad, while the fine form computes it per
// row or column.
void Assembler::OpDerivRTXCoarse(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kDerivRTXCoarse, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpDerivRTXFine(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kDerivRTXFine, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpDerivRTYCoarse(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kDerivRTYCoarse, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpDerivRTX(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kDerivRTX, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpDerivRTY(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kDerivRTY, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpDerivRTYFine(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kDerivRTYFine, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpRoundPI(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kRoundPI, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
// Negates in two's complement, so the smallest integer, 0x80000000, maps to itself.
void Assembler::OpINeg(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kINeg, 0b1, dest, src);
  ++stat_.int_instruction_count;
}
void Assembler::OpCountBits(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kCountBits, 0b1, dest, src);
  ++stat_.uint_instruction_count;
}
// The signed search looks for the first bit that differs from the sign bit, which is why it counts
// as an int instruction while the unsigned searches below count as uint.
void Assembler::OpFirstBitSHi(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kFirstBitSHi, 0b1, dest, src);
  ++stat_.int_instruction_count;
}
void Assembler::OpRcp(const Dest& dest, const Src& src, bool saturate) {
  EmitAluOp(Opcode::kRcp, 0b0, dest, src, saturate);
  ++stat_.float_instruction_count;
}
// The half-precision result sits in the low 16 bits of each component, as an integer pattern. That
// is why OpF16ToF32 flags its source as integer although it produces a float.
void Assembler::OpF32ToF16(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kF32ToF16, 0b0, dest, src);
  ++stat_.conversion_instruction_count;
}
void Assembler::OpF16ToF32(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kF16ToF32, 0b1, dest, src);
  ++stat_.conversion_instruction_count;
}
// The position is counted from the most significant bit, unlike OpFirstBitLo: an input of 1 gives
// 31 here and 0 there. Code that wants the usual bit number has to subtract from 31, and must
// handle a zero input, which gives 0xFFFFFFFF, separately.
void Assembler::OpFirstBitHi(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kFirstBitHi, 0b1, dest, src);
  ++stat_.uint_instruction_count;
}
void Assembler::OpFirstBitLo(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kFirstBitLo, 0b1, dest, src);
  ++stat_.uint_instruction_count;
}
void Assembler::OpBFRev(const Dest& dest, const Src& src) {
  EmitAluOp(Opcode::kBFRev, 0b1, dest, src);
  ++stat_.uint_instruction_count;
}

void Assembler::OpAdd(const Dest& dest, const Src& a, const Src& b, bool saturate) {
  EmitAluOp(Opcode::kAdd, 0b00, dest, a, b, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpAnd(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kAnd, 0b11, dest, a, b);
  ++stat_.uint_instruction_count;
}
void Assembler::OpDiv(const Dest& dest, const Src& a, const Src& b, bool saturate) {
  EmitAluOp(Opcode::kDiv, 0b00, dest, a, b, saturate);
  ++stat_.float_instruction_count;
}
// Float comparisons produce an integer mask for each component, all ones for true and 0 for false,
// so there is nothing to saturate. The mask can feed OpAnd, OpMovC or a conditional that tests for
// nonzero.
void Assembler::OpEq(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kEq, 0b00, dest, a, b);
  ++stat_.float_instruction_count;
}
// Ordered comparisons come as greater-or-equal and less-than; the other two are made by swapping
// operands, so a > b is OpLT with b first. Negating OpLT instead is not equivalent when an input
// is NaN, because both OpLT and OpGE are then false.
void Assembler::OpGE(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kGE, 0b00, dest, a, b);
  ++stat_.float_instruction_count;
}
void Assembler::OpIAdd(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kIAdd, 0b11, dest, a, b);
  ++stat_.int_instruction_count;
}
void Assembler::OpIEq(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kIEq, 0b11, dest, a, b);
  ++stat_.int_instruction_count;
}
void Assembler::OpIGE(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kIGE, 0b11, dest, a, b);
  ++stat_.int_instruction_count;
}
void Assembler::OpILT(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kILT, 0b11, dest, a, b);
  ++stat_.int_instruction_count;
}
void Assembler::OpIMax(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kIMax, 0b11, dest, a, b);
  ++stat_.int_instruction_count;
}
void Assembler::OpIMin(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kIMin, 0b11, dest, a, b);
  ++stat_.int_instruction_count;
}
void Assembler::OpINE(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kINE, 0b11, dest, a, b);
  ++stat_.int_instruction_count;
}
// Shifts use only the low five bits of the amount, so shifting by 32 leaves the value unchanged
// instead of clearing it. The same holds for OpIShR and OpUShR.
void Assembler::OpIShL(const Dest& dest, const Src& value, const Src& shift) {
  EmitAluOp(Opcode::kIShL, 0b11, dest, value, shift);
  ++stat_.int_instruction_count;
}
// Copies the sign bit into the vacated positions, whereas OpUShR fills them with zeros: 0x80000000
// shifted by 31 gives 0xFFFFFFFF here and 1 there.
void Assembler::OpIShR(const Dest& dest, const Src& value, const Src& shift) {
  EmitAluOp(Opcode::kIShR, 0b11, dest, value, shift);
  ++stat_.int_instruction_count;
}
void Assembler::OpLT(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kLT, 0b00, dest, a, b);
  ++stat_.float_instruction_count;
}
void Assembler::OpMin(const Dest& dest, const Src& a, const Src& b, bool saturate) {
  EmitAluOp(Opcode::kMin, 0b00, dest, a, b, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpMax(const Dest& dest, const Src& a, const Src& b, bool saturate) {
  EmitAluOp(Opcode::kMax, 0b00, dest, a, b, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpMul(const Dest& dest, const Src& a, const Src& b, bool saturate) {
  EmitAluOp(Opcode::kMul, 0b00, dest, a, b, saturate);
  ++stat_.float_instruction_count;
}
void Assembler::OpNE(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kNE, 0b00, dest, a, b);
  ++stat_.float_instruction_count;
}
void Assembler::OpOr(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kOr, 0b11, dest, a, b);
  ++stat_.uint_instruction_count;
}
// Signedness matters for ordering, so these have opcodes of their own: 0xFFFFFFFF is the largest
// value here but -1 for OpILT. Equality does not depend on it, which is why OpIEq and OpINE serve
// unsigned values too.
void Assembler::OpULT(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kULT, 0b11, dest, a, b);
  ++stat_.uint_instruction_count;
}
void Assembler::OpUGE(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kUGE, 0b11, dest, a, b);
  ++stat_.uint_instruction_count;
}
void Assembler::OpUMax(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kUMax, 0b11, dest, a, b);
  ++stat_.uint_instruction_count;
}
void Assembler::OpUMin(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kUMin, 0b11, dest, a, b);
  ++stat_.uint_instruction_count;
}
void Assembler::OpUShR(const Dest& dest, const Src& value, const Src& shift) {
  EmitAluOp(Opcode::kUShR, 0b11, dest, value, shift);
  ++stat_.uint_instruction_count;
}
void Assembler::OpXor(const Dest& dest, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kXor, 0b11, dest, a, b);
  ++stat_.uint_instruction_count;
}

// Keeps the low 32 bits of the product plus the addend; overflow wraps.
void Assembler::OpIMAd(const Dest& dest, const Src& mul1, const Src& mul2, const Src& add) {
  EmitAluOp(Opcode::kIMAd, 0b111, dest, mul1, mul2, add);
  ++stat_.int_instruction_count;
}
void Assembler::OpMAd(const Dest& dest, const Src& mul1, const Src& mul2, const Src& add,
                      bool saturate) {
  EmitAluOp(Opcode::kMAd, 0b000, dest, mul1, mul2, add, saturate);
  ++stat_.float_instruction_count;
}
// Selects per component: where test has any bit set the result is src_nz, otherwise src_z. Only
// the test is flagged as integer, hence 0b001, so a comparison mask can be passed directly.
void Assembler::OpMovC(const Dest& dest, const Src& test, const Src& src_nz, const Src& src_z,
                       bool saturate) {
  EmitAluOp(Opcode::kMovC, 0b001, dest, test, src_nz, src_z, saturate);
  ++stat_.movc_instruction_count;
}
// Emits the same opcode as OpIMAd, since the low 32 bits of a product and sum do not depend on
// signedness: 0xFFFFFFFF times 2 ends in 0xFFFFFFFE either way. The two methods differ just in the
// counter they raise.
void Assembler::OpUMAd(const Dest& dest, const Src& mul1, const Src& mul2, const Src& add) {
  EmitAluOp(Opcode::kIMAd, 0b111, dest, mul1, mul2, add);
  ++stat_.uint_instruction_count;
}
// Width comes before offset, and both use only their low five bits, so a width of 32 acts as 0 and
// yields 0. Width 8 and offset 16 applied to 0x00AB0000 give 0xAB.
void Assembler::OpUBFE(const Dest& dest, const Src& width, const Src& offset, const Src& src) {
  EmitAluOp(Opcode::kUBFE, 0b111, dest, width, offset, src);
  ++stat_.uint_instruction_count;
}
// Takes its operands in the same order as OpUBFE but extends the field's top bit: the field 0xAB
// of width 8 becomes 0xFFFFFFAB.
void Assembler::OpIBFE(const Dest& dest, const Src& width, const Src& offset, const Src& src) {
  EmitAluOp(Opcode::kIBFE, 0b111, dest, width, offset, src);
  ++stat_.int_instruction_count;
}
// Places the low width bits of from into to at offset and keeps the other bits of to. Width 8,
// offset 8, from 0x12 and to 0xFFFFFFFF give 0xFFFF12FF.
void Assembler::OpBFI(const Dest& dest, const Src& width, const Src& offset, const Src& from,
                      const Src& to) {
  EmitAluOp(Opcode::kBFI, 0b1111, dest, width, offset, from, to);
  ++stat_.uint_instruction_count;
}

// Produces both results in one instruction; sine is the first destination.
void Assembler::OpSinCos(const Dest& dest_sin, const Dest& dest_cos, const Src& src,
                         bool saturate) {
  EmitAluOp(Opcode::kSinCos, 0b0, dest_sin, dest_cos, src, saturate);
  ++stat_.float_instruction_count;
}
// The quotient is the first destination and the remainder the second. A zero divisor does not
// trap; both results become 0xFFFFFFFF.
void Assembler::OpUDiv(const Dest& dest_quotient, const Dest& dest_remainder, const Src& a,
                       const Src& b) {
  EmitAluOp(Opcode::kUDiv, 0b11, dest_quotient, dest_remainder, a, b);
  ++stat_.uint_instruction_count;
}
// Writes the 64-bit product as two halves, high half first. 0xFFFFFFFF times 2 gives high 1 and
// low 0xFFFFFFFE.
void Assembler::OpUMul(const Dest& dest_hi, const Dest& dest_lo, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kUMul, 0b11, dest_hi, dest_lo, a, b);
  ++stat_.uint_instruction_count;
}
// The low half equals that of OpUMul, but the high half is signed: for 0xFFFFFFFF times 2 it is
// 0xFFFFFFFF, since the product is -2.
void Assembler::OpIMul(const Dest& dest_hi, const Dest& dest_lo, const Src& a, const Src& b) {
  EmitAluOp(Opcode::kIMul, 0b11, dest_hi, dest_lo, a, b);
  ++stat_.int_instruction_count;
}

// Builds the instruction itself because the inputs are always x and y, whatever the destination
// mask is. Through EmitAluOp a result written to x alone would request just one source component.
// Without that emitter, both counters have to be raised here.
void Assembler::OpDP2(const Dest& dest, const Src& a, const Src& b, bool saturate) {
  uint32_t length = 1 + dest.GetLength() + a.GetLength(0b0011) + b.GetLength(0b0011);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDP2, length, Saturate(saturate)));
  dest.Write(code_);
  a.Write(code_, false, 0b0011);
  b.Write(code_, false, 0b0011);
  ++stat_.instruction_count;
  ++stat_.float_instruction_count;
}

// Same layout as OpDP2 with the source mask widened to x, y and z.
void Assembler::OpDP3(const Dest& dest, const Src& a, const Src& b, bool saturate) {
  uint32_t length = 1 + dest.GetLength() + a.GetLength(0b0111) + b.GetLength(0b0111);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDP3, length, Saturate(saturate)));
  dest.Write(code_);
  a.Write(code_, false, 0b0111);
  b.Write(code_, false, 0b0111);
  ++stat_.instruction_count;
  ++stat_.float_instruction_count;
}

// Reads all four components of both sources, even when a single component is written.
void Assembler::OpDP4(const Dest& dest, const Src& a, const Src& b, bool saturate) {
  uint32_t length = 1 + dest.GetLength() + a.GetLength(0b1111) + b.GetLength(0b1111);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDP4, length, Saturate(saturate)));
  dest.Write(code_);
  a.Write(code_, false, 0b1111);
  b.Write(code_, false, 0b1111);
  ++stat_.instruction_count;
  ++stat_.float_instruction_count;
}

// ---------------------------------------------------------------------------
// Flow control.

void Assembler::OpIf(bool test_nonzero, const Src& src) {
  // With test_nonzero the block runs when the value has any bit set, otherwise when it is 0.
  // Passing false therefore inverts a comparison mask without an extra instruction.
  EmitFlowOp(Opcode::kIf, src, test_nonzero);
  ++stat_.dynamic_flow_control_count;
}
void Assembler::OpElse() { EmitFlowOp(Opcode::kElse); }
void Assembler::OpEndIf() { EmitFlowOp(Opcode::kEndIf); }
// The loop has no condition of its own: it repeats until a break or return is taken inside it, so
// the body must contain one.
void Assembler::OpLoop() {
  EmitFlowOp(Opcode::kLoop);
  ++stat_.dynamic_flow_control_count;
}
void Assembler::OpEndLoop() { EmitFlowOp(Opcode::kEndLoop); }
void Assembler::OpSwitch(const Src& src) {
  EmitFlowOp(Opcode::kSwitch, src);
  ++stat_.dynamic_flow_control_count;
}
// The label must be an immediate value. Labels count as static flow control, while the switch that
// chooses among them was counted as dynamic.
void Assembler::OpCase(const Src& src) {
  EmitFlowOp(Opcode::kCase, src);
  ++stat_.static_flow_control_count;
}
void Assembler::OpDefault() {
  EmitFlowOp(Opcode::kDefault);
  ++stat_.static_flow_control_count;
}
// Emits the unconditional break that closes a case body, unlike OpBreak, which emits the
// conditional opcode.
void Assembler::OpEndCase() { EmitFlowOp(Opcode::kBreak); }
void Assembler::OpEndSwitch() { EmitFlowOp(Opcode::kEndSwitch); }

// A conditional break on a constant with all bits set, tested for nonzero, so it is always taken.
// It leaves the innermost loop or switch, so inside a case it ends the switch and not a loop
// around it. Unlike OpBreakC, it does not count as dynamic flow control.
void Assembler::OpBreak() { EmitFlowOp(Opcode::kBreakC, Src::LU(UINT32_MAX), true); }
void Assembler::OpBreakC(bool test_nonzero, const Src& src) {
  EmitFlowOp(Opcode::kBreakC, src, test_nonzero);
  ++stat_.dynamic_flow_control_count;
}
// Always taken, by the same constant condition as in OpBreak.
void Assembler::OpContinue() { EmitFlowOp(Opcode::kContinueC, Src::LU(UINT32_MAX), true); }
void Assembler::OpContinueC(bool test_nonzero, const Src& src) {
  EmitFlowOp(Opcode::kContinueC, src, test_nonzero);
  ++stat_.dynamic_flow_control_count;
}
void Assembler::OpRet() {
  EmitFlowOp(Opcode::kRet);
  ++stat_.static_flow_control_count;
}
void Assembler::OpRetC(bool test_nonzero, const Src& src) {
  EmitFlowOp(Opcode::kRetC, src, test_nonzero);
  ++stat_.dynamic_flow_control_count;
}
// Raises no category counter; the instruction appears in the total alone.
void Assembler::OpDiscard(bool test_nonzero, const Src& src) {
  EmitFlowOp(Opcode::kDiscard, src, test_nonzero);
}

// ---------------------------------------------------------------------------
// Memory and textures.

void Assembler::OpLd(const Dest& dest, const Src& address, uint32_t address_mask,
                     const Src& resource, int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  uint32_t dest_mask = dest.GetMask();
  // The offset token is optional, and three things must agree about it: the extra 1 in the length,
  // bit 31 of the opcode token and the token itself, which has to come directly after the opcode
  // token and before any operand. When all offsets are 0 none of them is present.
  bool has_offset = offset_u || offset_v || offset_w;
  uint32_t length = 1 + (has_offset ? 1 : 0) + dest.GetLength() +
                    address.GetLength(address_mask, true) + resource.GetLength(dest_mask, true);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kLd, length, has_offset ? kExtendedOpcodeBit : 0));
  if (has_offset) {
    code_.push_back(SampleControlsToken(offset_u, offset_v, offset_w));
  }
  dest.Write(code_);
  address.Write(code_, false, address_mask, true);
  resource.Write(code_, false, dest_mask, true);
  ++stat_.instruction_count;
  ++stat_.texture_load_instructions;
}

// Extends the OpLd layout with a scalar integer sample index as the last operand. There is no w
// offset to pass, so that field of the offset token is fixed at 0.
void Assembler::OpLdMS(const Dest& dest, const Src& address, uint32_t address_mask,
                       const Src& resource, const Src& sample_index, int32_t offset_u,
                       int32_t offset_v) {
  uint32_t dest_mask = dest.GetMask();
  bool has_offset = offset_u || offset_v;
  uint32_t length = 1 + (has_offset ? 1 : 0) + dest.GetLength() +
                    address.GetLength(address_mask, true) + resource.GetLength(dest_mask, true) +
                    sample_index.GetLength(0b0000);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kLdMS, length, has_offset ? kExtendedOpcodeBit : 0));
  if (has_offset) {
    code_.push_back(SampleControlsToken(offset_u, offset_v, 0));
  }
  dest.Write(code_);
  address.Write(code_, false, address_mask, true);
  resource.Write(code_, false, dest_mask, true);
  sample_index.Write(code_, true, 0b0000);
  ++stat_.instruction_count;
  ++stat_.texture_load_instructions;
}

void Assembler::OpLdRaw(const Dest& dest, const Src& byte_offset, const Src& resource) {
  // The resource swizzle picks consecutive dwords starting at x: as many as
  // the destination receives.
  uint32_t resource_mask = (1u << std::popcount(dest.GetMask())) - 1;
  // Example for the mask above: a destination mask of 0b0101 has two bits set, so (1 << 2) - 1 =
  // 0b0011 selects the first two dwords.
  uint32_t length = 1 + dest.GetLength() + byte_offset.GetLength(0b0000) +
                    resource.GetLength(resource_mask, true);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kLdRaw, length));
  dest.Write(code_);
  byte_offset.Write(code_, true, 0b0000);
  resource.Write(code_, true, resource_mask, true);
  ++stat_.instruction_count;
  ++stat_.texture_load_instructions;
}

// The destination names the buffer and its mask says how many dwords are stored, so it also masks
// the value. The value is flagged as integer because the buffer takes raw bits. The byte offset
// has to be a multiple of 4.
void Assembler::OpStoreRaw(const Dest& dest, const Src& byte_offset, const Src& value) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t length =
      1 + dest.GetLength() + byte_offset.GetLength(0b0000) + value.GetLength(dest_mask);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kStoreRaw, length));
  dest.Write(code_);
  byte_offset.Write(code_, true, 0b0000);
  value.Write(code_, true, dest_mask);
  ++stat_.instruction_count;
  ++stat_.texture_store_instructions;
}

void Assembler::OpLdUAVTyped(const Dest& dest, const Src& address,
                             uint32_t address_component_count, const Src& uav) {
  uint32_t dest_mask = dest.GetMask();
  // Turns a component count into a mask of the leading components: 1 gives 0b0001, 2 gives 0b0011
  // and 4 gives 0b1111. The same conversion is used by the other methods that take
  // address_component_count.
  uint32_t address_mask = (1u << address_component_count) - 1;
  uint32_t length = 1 + dest.GetLength() + address.GetLength(address_mask, true) +
                    uav.GetLength(dest_mask, true);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kLdUAVTyped, length));
  dest.Write(code_);
  address.Write(code_, true, address_mask, true);
  uav.Write(code_, false, dest_mask, true);
  ++stat_.instruction_count;
  ++stat_.texture_load_instructions;
}

// The address comes before the value in the stream, and each has its own mask: the address follows
// its component count, the value the destination's write mask.
void Assembler::OpStoreUAVTyped(const Dest& dest, const Src& address,
                                uint32_t address_component_count, const Src& value) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t address_mask = (1u << address_component_count) - 1;
  uint32_t length = 1 + dest.GetLength() + address.GetLength(address_mask, true) +
                    value.GetLength(dest_mask);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kStoreUAVTyped, length));
  dest.Write(code_);
  address.Write(code_, true, address_mask, true);
  value.Write(code_, false, dest_mask);
  ++stat_.instruction_count;
  ++stat_.texture_store_instructions;
}

// Takes an explicit level of detail and so needs no derivatives, which makes it usable outside
// pixel shaders and within varying flow control. The level is a scalar written after the sampler.
void Assembler::OpSampleL(const Dest& dest, const Src& address, uint32_t address_component_count,
                          const Src& resource, const Src& sampler, const Src& lod,
                          int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t address_mask = (1u << address_component_count) - 1;
  bool has_offset = offset_u || offset_v || offset_w;
  uint32_t length = 1 + (has_offset ? 1 : 0) + dest.GetLength() +
                    address.GetLength(address_mask) + resource.GetLength(dest_mask, true) +
                    sampler.GetLength(0b0000) + lod.GetLength(0b0000);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kSampleL, length, has_offset ? kExtendedOpcodeBit : 0));
  if (has_offset) {
    code_.push_back(SampleControlsToken(offset_u, offset_v, offset_w));
  }
  dest.Write(code_);
  address.Write(code_, false, address_mask);
  resource.Write(code_, false, dest_mask, true);
  sampler.Write(code_, false, 0b0000);
  lod.Write(code_, false, 0b0000);
  ++stat_.instruction_count;
  ++stat_.texture_normal_instructions;
}

void Assembler::OpSampleD(const Dest& dest, const Src& address, uint32_t address_component_count,
                          const Src& resource, const Src& sampler, const Src& x_derivatives,
                          const Src& y_derivatives, uint32_t derivative_component_count,
                          int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t address_mask = (1u << address_component_count) - 1;
  // Derivatives have a count of their own because an address can carry a component that has no
  // gradient. A 2D array uses three address components (0b0111), including the layer, but two
  // derivative components (0b0011).
  uint32_t derivative_mask = (1u << derivative_component_count) - 1;
  // Must reach both GetLength and Write unchanged for both derivative operands, or the recorded
  // length could disagree with the tokens written.
  bool derivative_vector = address_component_count >= 2;
  bool has_offset = offset_u || offset_v || offset_w;
  uint32_t length = 1 + (has_offset ? 1 : 0) + dest.GetLength() +
                    address.GetLength(address_mask) + resource.GetLength(dest_mask, true) +
                    sampler.GetLength(0b0000) +
                    x_derivatives.GetLength(derivative_mask, derivative_vector) +
                    y_derivatives.GetLength(derivative_mask, derivative_vector);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kSampleD, length, has_offset ? kExtendedOpcodeBit : 0));
  if (has_offset) {
    code_.push_back(SampleControlsToken(offset_u, offset_v, offset_w));
  }
  dest.Write(code_);
  address.Write(code_, false, address_mask);
  resource.Write(code_, false, dest_mask, true);
  sampler.Write(code_, false, 0b0000);
  x_derivatives.Write(code_, false, derivative_mask, derivative_vector);
  y_derivatives.Write(code_, false, derivative_mask, derivative_vector);
  ++stat_.instruction_count;
  ++stat_.texture_gradient_instructions;
}

// Samples nothing: it returns the level that sampling at this address would use, clamped in x and
// unclamped in y. It has a counter of its own, apart from the texture reads.
void Assembler::OpLOD(const Dest& dest, const Src& address, uint32_t address_component_count,
                      const Src& resource, const Src& sampler) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t address_mask = (1u << address_component_count) - 1;
  uint32_t length = 1 + dest.GetLength() + address.GetLength(address_mask) +
                    resource.GetLength(dest_mask) + sampler.GetLength(0b0000);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kLOD, length));
  dest.Write(code_);
  address.Write(code_, false, address_mask);
  resource.Write(code_, false, dest_mask);
  sampler.Write(code_, false, 0b0000);
  ++stat_.instruction_count;
  ++stat_.lod_instructions;
}

void Assembler::EmitSampleOp(Opcode opcode, const Dest& dest, const Src& address,
                             uint32_t address_component_count, const Src& resource,
                             const Src& sampler, int32_t sampler_component, const Src* extra,
                             int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t address_mask = (1u << address_component_count) - 1;
  bool has_offset = offset_u || offset_v || offset_w;
  // A negative sampler_component means an ordinary sampler operand. Otherwise the sampler is
  // written with one selected component, which takes one operand token plus its index tokens. The
  // branch around the Write calls below must test the same condition.
  uint32_t sampler_length =
      sampler_component < 0 ? sampler.GetLength(0b0000) : 1 + sampler.GetIndexLength();
  uint32_t length = 1 + (has_offset ? 1 : 0) + dest.GetLength() + address.GetLength(address_mask) +
                    resource.GetLength(dest_mask, true) + sampler_length +
                    (extra ? extra->GetLength(0b0001) : 0);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length, has_offset ? kExtendedOpcodeBit : 0));
  if (has_offset) {
    code_.push_back(SampleControlsToken(offset_u, offset_v, offset_w));
  }
  dest.Write(code_);
  address.Write(code_, false, address_mask);
  resource.Write(code_, false, dest_mask, true);
  if (sampler_component < 0) {
    sampler.Write(code_, false, 0b0000);
  } else {
    sampler.WriteSelectOne(code_, uint32_t(sampler_component));
  }
  // The optional last operand is a scalar, a bias or a reference value, and null leaves it out of
  // both the length and the stream. The method raises the total count, and the caller adds the
  // counter for its kind of sampling.
  if (extra) {
    extra->Write(code_, false, 0b0001);
  }
  ++stat_.instruction_count;
}

void Assembler::OpSample(const Dest& dest, const Src& address, uint32_t address_component_count,
                         const Src& resource, const Src& sampler, int32_t offset_u,
                         int32_t offset_v, int32_t offset_w) {
  EmitSampleOp(Opcode::kSample, dest, address, address_component_count, resource, sampler, -1,
               nullptr, offset_u, offset_v, offset_w);
  ++stat_.texture_normal_instructions;
}

// The bias is added to the level computed from derivatives, so unlike OpSampleL this form still
// depends on them.
void Assembler::OpSampleB(const Dest& dest, const Src& address, uint32_t address_component_count,
                          const Src& resource, const Src& sampler, const Src& bias,
                          int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  EmitSampleOp(Opcode::kSampleB, dest, address, address_component_count, resource, sampler, -1,
               &bias, offset_u, offset_v, offset_w);
  ++stat_.texture_bias_instructions;
}

// Compares the fetched values with the reference and filters the outcomes of the comparison, not
// the texel values themselves.
void Assembler::OpSampleC(const Dest& dest, const Src& address, uint32_t address_component_count,
                          const Src& resource, const Src& sampler, const Src& reference,
                          int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  EmitSampleOp(Opcode::kSampleC, dest, address, address_component_count, resource, sampler, -1,
               &reference, offset_u, offset_v, offset_w);
  ++stat_.texture_comp_instructions;
}

// Compares like OpSampleC but at level 0, so no derivatives are needed and it may be used within
// varying flow control.
void Assembler::OpSampleCLZ(const Dest& dest, const Src& address, uint32_t address_component_count,
                            const Src& resource, const Src& sampler, const Src& reference,
                            int32_t offset_u, int32_t offset_v, int32_t offset_w) {
  EmitSampleOp(Opcode::kSampleCLZ, dest, address, address_component_count, resource, sampler, -1,
               &reference, offset_u, offset_v, offset_w);
  ++stat_.texture_comp_instructions;
}

void Assembler::OpGather4(const Dest& dest, const Src& address, uint32_t address_component_count,
                          const Src& resource, const Src& sampler, uint32_t component,
                          int32_t offset_u, int32_t offset_v) {
  // Masking to 0..3 also guarantees a value that is not negative, so EmitSampleOp takes the
  // selected-component path. A component of 5 would become 1, which is y. The w offset is fixed at
  // 0.
  EmitSampleOp(Opcode::kGather4, dest, address, address_component_count, resource, sampler,
               int32_t(component & 3), nullptr, offset_u, offset_v, 0);
  ++stat_.texture_normal_instructions;
}

void Assembler::OpGather4C(const Dest& dest, const Src& address, uint32_t address_component_count,
                           const Src& resource, const Src& sampler, const Src& reference,
                           int32_t offset_u, int32_t offset_v) {
  // The comparison reads red: the sampler selects x.
  EmitSampleOp(Opcode::kGather4C, dest, address, address_component_count, resource, sampler, 0,
               &reference, offset_u, offset_v, 0);
  ++stat_.texture_comp_instructions;
}

void Assembler::OpResInfo(const Dest& dest, const Src& mip_level, const Src& resource,
                          bool uint_result) {
  // Return type in bits 11-12: 0 float, 1 reciprocal float, 2 uint.
  constexpr uint32_t kResInfoUInt = 2u << 11;
  uint32_t dest_mask = dest.GetMask();
  uint32_t length =
      1 + dest.GetLength() + mip_level.GetLength(0b0001) + resource.GetLength(dest_mask, true);
  Reserve(length);
  // Without the uint flag the control bits are 0, so the sizes come back as floats. The flag
  // changes just the type of the returned values, not the operands, so the length is the same
  // either way.
  code_.push_back(OpcodeToken(Opcode::kResInfo, length, uint_result ? kResInfoUInt : 0));
  dest.Write(code_);
  mip_level.Write(code_, true, 0b0001);
  resource.Write(code_, false, dest_mask, true);
  ++stat_.instruction_count;
}

void Assembler::OpSampleInfo(const Dest& dest, const Src& resource) {
  // Return type in bit 11: 1 uint.
  constexpr uint32_t kSampleInfoUInt = 1u << 11;
  uint32_t dest_mask = dest.GetMask();
  uint32_t length = 1 + dest.GetLength() + resource.GetLength(dest_mask, true);
  Reserve(length);
  // The return type is fixed to uint here, so the sample count can go straight into integer
  // instructions.
  code_.push_back(OpcodeToken(Opcode::kSampleInfo, length, kSampleInfoUInt));
  dest.Write(code_);
  resource.Write(code_, false, dest_mask, true);
  ++stat_.instruction_count;
}

// Like OpResInfo and OpSampleInfo, this query raises the total and no category counter.
void Assembler::OpBufInfo(const Dest& dest, const Src& resource) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t length = 1 + dest.GetLength() + resource.GetLength(dest_mask, true);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kBufInfo, length));
  dest.Write(code_);
  resource.Write(code_, true, dest_mask, true);
  ++stat_.instruction_count;
}

// Addresses an element by index and then a byte position inside that element. Both are separate
// scalar integers, in that order.
void Assembler::OpLdStructured(const Dest& dest, const Src& index, const Src& byte_offset,
                               const Src& resource) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t length = 1 + dest.GetLength() + index.GetLength(0b0000) + byte_offset.GetLength(0b0000) +
                    resource.GetLength(dest_mask, true);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kLdStructured, length));
  dest.Write(code_);
  index.Write(code_, true, 0b0000);
  byte_offset.Write(code_, true, 0b0000);
  resource.Write(code_, true, dest_mask, true);
  ++stat_.instruction_count;
  ++stat_.texture_load_instructions;
}

// Mirrors OpLdStructured, with the value in place of the resource and the buffer named by the
// destination. The destination mask again decides how many dwords are stored.
void Assembler::OpStoreStructured(const Dest& dest, const Src& index, const Src& byte_offset,
                                  const Src& value) {
  uint32_t dest_mask = dest.GetMask();
  uint32_t length = 1 + dest.GetLength() + index.GetLength(0b0000) + byte_offset.GetLength(0b0000) +
                    value.GetLength(dest_mask);
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kStoreStructured, length));
  dest.Write(code_);
  index.Write(code_, true, 0b0000);
  byte_offset.Write(code_, true, 0b0000);
  value.Write(code_, true, dest_mask);
  ++stat_.instruction_count;
  ++stat_.texture_store_instructions;
}

// Shared layout for atomics with one destination operand: destination, address, value. The value
// is a single 32-bit component (0b0001), while the address may need more than one, for example an
// element index and a byte offset for a structured buffer.
void Assembler::EmitAtomicOp(Opcode opcode, const Dest& dest, const Src& address,
                             uint32_t address_component_count, const Src& value) {
  uint32_t address_mask = (1u << address_component_count) - 1;
  uint32_t length =
      1 + dest.GetLength() + address.GetLength(address_mask) + value.GetLength(0b0001);
  Reserve(length);
  code_.push_back(OpcodeToken(opcode, length));
  dest.Write(code_);
  address.Write(code_, true, address_mask);
  value.Write(code_, true, 0b0001);
  ++stat_.instruction_count;
  ++stat_.interlocked_instructions;
}

// ---------------------------------------------------------------------------
// Geometry-shader streams.

void Assembler::OpEmitStream(const Dest& stream) {
  uint32_t length = 1 + stream.GetLength();
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kEmitStream, length));
  stream.Write(code_);
  ++stat_.instruction_count;
  ++stat_.emit_instruction_count;
}

// Ends the current strip of the stream; the next emitted vertex starts a new one. Without a cut,
// separate primitives emitted in sequence would be joined.
void Assembler::OpCutStream(const Dest& stream) {
  uint32_t length = 1 + stream.GetLength();
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kCutStream, length));
  stream.Write(code_);
  ++stat_.instruction_count;
  ++stat_.cut_instruction_count;
}

void Assembler::OpSync(uint32_t flags) {
  EmitFlowOp(Opcode::kSync);
  // The one-token emitter takes no control bits, so the flags are merged into the token it has
  // just appended. This has to stay directly after that call, while the token is still the last
  // one. The flags must already be at their final bit positions, clear of the opcode and length
  // fields.
  code_.back() |= flags;
  ++stat_.barrier_instructions;
}

}  // namespace qel::graphics::dxbc

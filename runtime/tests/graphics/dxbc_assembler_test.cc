// Instruction and declaration encodings of the DXBC assembler, with the
// statistics each one counts.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/graphics/dxbc.h"

namespace qel::graphics::dxbc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Words = std::vector<uint32_t>;
using Counter = uint32_t Statistics::*;

// Drives the assembler one call at a time and compares the exact token words and counters it
// leaves behind. The fixture owns the word vector and the statistics, and the assembler writes
// into both. Clearing one or both between calls decides whether a check sees a single call or a
// running total, so the order of calls matters wherever a total is compared. Large groups of
// similar calls are table rows pairing an emitting lambda with its expected result, run through
// one shared loop. The last group drops exact words and checks that the length in the opcode token
// equals the number of words appended.
constexpr uint32_t kNegatedIntFive = 0xFFFFFFFB;
// The bits of integer 5 with bit 31 set, which is what float negation does to a raw immediate. It
// differs from the two's complement form, so a folded immediate shows which kind of negation was
// applied.
constexpr uint32_t kNegatedFloatFive = 0x80000005;
// Saturate flag in the opcode token. It lies above the 11 opcode bits, so OpcodeOf gives the same
// answer with and without it.
constexpr uint32_t kSaturate = 1u << 13;

// The opcode takes the low 11 bits. Flags start at bit 11, so 0x0304001F and 0x0300001F both give
// 0x1F.
uint32_t OpcodeOf(uint32_t token) { return token & 0x7FF; }
// Bits 24 to 30 hold the instruction length in words, the opcode token included, so the field
// cannot exceed 127. Bit 31 is masked off because it is set when an offset token follows:
// 0x8900002D has length 9, not 0x89.
uint32_t LengthOf(uint32_t token) { return (token >> 24) & 0x7F; }

// Views the counters as plain words so that one comparison also catches a counter that should have
// stayed 0. The memcpy needs Statistics to be exactly 37 words long; adding a field means changing
// the 37 here and in the return type.
std::array<uint32_t, 37> AsArray(const Statistics& stat) {
  std::array<uint32_t, 37> words;
  std::memcpy(words.data(), &stat, sizeof(stat));
  return words;
}

// Statistics with the listed counters at the listed values, all others 0.
Statistics Expected(std::initializer_list<std::pair<Counter, uint32_t>> counters) {
  // Value initialization zeroes the counters that the list does not name.
  Statistics stat = {};
  for (const auto& [counter, value] : counters) {
    // Assigns rather than adds, so a counter listed twice would end with its last value, not the
    // sum.
    stat.*counter = value;
  }
  return stat;
}

// Shared state of the tests. GoogleTest builds a new fixture for each test, so words and counters
// never carry over from one test to another, only between calls inside one.
class DxbcAssembler : public ::testing::Test {
 protected:
  // Receives the emitted words. Calls append, so a test clears it before comparing the next
  // instruction on its own.
  Words code_;
  Statistics stat_ = {};
  // Must stay below code_ and stat_: members are initialized in declaration order and this one is
  // built from the other two. Resetting those in place is enough, and the same assembler goes on
  // writing to them.
  Assembler a_{code_, stat_};
};

// One row of the ALU table: what to emit, and what the token words and counters must then show.
struct AluCase {
  const char* name;
  Opcode opcode;
  // Number of source operands. It fixes the expected length, since the test gives every source the
  // same two-word immediate.
  int source_count;
  // Bit k is set when source k takes integer modifiers. For example 0b001 on a three-source op
  // means that the first source is negated as an integer and the other two as floats.
  uint32_t integer_sources;
  // The counter that must rise by one next to instruction_count.
  Counter counter;
  bool has_saturate;
  // Calls the op with the same Src in every source position. The bool is the saturate request, and
  // rows with has_saturate false ignore it.
  std::function<void(Assembler&, const Dest&, const Src&, bool)> emit;
};

// Builds a row for an op with one source. The first argument is used twice, as the printed name
// and as the Assembler method to call; the opcode is separate because the two can differ, as in
// the OpUMAd row.
#define ALU1(op, opcode, integer, counter) \
  {#op, Opcode::opcode, 1, integer, &Statistics::counter, false, \
   [](Assembler& a, const Dest& d, const Src& s, bool) { a.op(d, s); }}
// Same as ALU1 for a method that takes a saturate argument; the lambda forwards the flag instead
// of dropping it.
#define ALU1_SAT(op, opcode, integer, counter) \
  {#op, Opcode::opcode, 1, integer, &Statistics::counter, true, \
   [](Assembler& a, const Dest& d, const Src& s, bool sat) { a.op(d, s, sat); }}
// Passes the one test operand twice, so both sources encode to the same words unless their integer
// bits differ.
#define ALU2(op, opcode, integer, counter) \
  {#op, Opcode::opcode, 2, integer, &Statistics::counter, false, \
   [](Assembler& a, const Dest& d, const Src& s, bool) { a.op(d, s, s); }}
#define ALU2_SAT(op, opcode, integer, counter) \
  {#op, Opcode::opcode, 2, integer, &Statistics::counter, true, \
   [](Assembler& a, const Dest& d, const Src& s, bool sat) { a.op(d, s, s, sat); }}
#define ALU3(op, opcode, integer, counter) \
  {#op, Opcode::opcode, 3, integer, &Statistics::counter, false, \
   [](Assembler& a, const Dest& d, const Src& s, bool) { a.op(d, s, s, s); }}
// The third source precedes the saturate flag in the call, so the flag stays the last argument as
// in the shorter forms.
#define ALU3_SAT(op, opcode, integer, counter) \
  {#op, Opcode::opcode, 3, integer, &Statistics::counter, true, \
   [](Assembler& a, const Dest& d, const Src& s, bool sat) { a.op(d, s, s, s, sat); }}

// Rows whose integer bits or counter do not follow from the name deserve care when editing. OpMovC
// has 0b001 because its condition is an integer while the two selected values are floats.
// OpF16ToF32 reads an integer and OpF32ToF16 a float. OpUMAd shares its opcode with OpIMAd but
// still counts as a uint instruction. OpBFI is written out because it is the one row with four
// sources.
const AluCase kAluCases[] = {
    ALU1_SAT(OpExp, kExp, 0b0, float_instruction_count),
    ALU1_SAT(OpFrc, kFrc, 0b0, float_instruction_count),
    ALU1(OpFToI, kFToI, 0b0, conversion_instruction_count),
    ALU1(OpFToU, kFToU, 0b0, conversion_instruction_count),
    ALU1(OpIToF, kIToF, 0b1, conversion_instruction_count),
    ALU1_SAT(OpLog, kLog, 0b0, float_instruction_count),
    ALU1_SAT(OpMov, kMov, 0b0, mov_instruction_count),
    ALU1(OpNot, kNot, 0b1, uint_instruction_count),
    ALU1_SAT(OpRoundNE, kRoundNE, 0b0, float_instruction_count),
    ALU1_SAT(OpRoundNI, kRoundNI, 0b0, float_instruction_count),
    ALU1_SAT(OpRoundZ, kRoundZ, 0b0, float_instruction_count),
    ALU1_SAT(OpRSQ, kRSQ, 0b0, float_instruction_count),
    ALU1_SAT(OpSqrt, kSqrt, 0b0, float_instruction_count),
    ALU1(OpUToF, kUToF, 0b1, conversion_instruction_count),
    ALU1_SAT(OpDerivRTXCoarse, kDerivRTXCoarse, 0b0, float_instruction_count),
    ALU1_SAT(OpDerivRTXFine, kDerivRTXFine, 0b0, float_instruction_count),
    ALU1_SAT(OpDerivRTYCoarse, kDerivRTYCoarse, 0b0, float_instruction_count),
    ALU1_SAT(OpRcp, kRcp, 0b0, float_instruction_count),
    ALU1(OpF32ToF16, kF32ToF16, 0b0, conversion_instruction_count),
    ALU1(OpF16ToF32, kF16ToF32, 0b1, conversion_instruction_count),
    ALU1(OpFirstBitHi, kFirstBitHi, 0b1, uint_instruction_count),
    ALU1(OpFirstBitLo, kFirstBitLo, 0b1, uint_instruction_count),
    ALU1(OpBFRev, kBFRev, 0b1, uint_instruction_count),
    ALU1_SAT(OpDerivRTX, kDerivRTX, 0b0, float_instruction_count),
    ALU1_SAT(OpDerivRTY, kDerivRTY, 0b0, float_instruction_count),
    ALU1_SAT(OpDerivRTYFine, kDerivRTYFine, 0b0, float_instruction_count),
    ALU1_SAT(OpRoundPI, kRoundPI, 0b0, float_instruction_count),
    ALU1(OpINeg, kINeg, 0b1, int_instruction_count),
    ALU1(OpCountBits, kCountBits, 0b1, uint_instruction_count),
    ALU1(OpFirstBitSHi, kFirstBitSHi, 0b1, int_instruction_count),
    ALU2_SAT(OpAdd, kAdd, 0b00, float_instruction_count),
    ALU2(OpAnd, kAnd, 0b11, uint_instruction_count),
    ALU2_SAT(OpDiv, kDiv, 0b00, float_instruction_count),
    ALU2(OpEq, kEq, 0b00, float_instruction_count),
    ALU2(OpGE, kGE, 0b00, float_instruction_count),
    ALU2(OpIAdd, kIAdd, 0b11, int_instruction_count),
    ALU2(OpIEq, kIEq, 0b11, int_instruction_count),
    ALU2(OpIGE, kIGE, 0b11, int_instruction_count),
    ALU2(OpILT, kILT, 0b11, int_instruction_count),
    ALU2(OpIMax, kIMax, 0b11, int_instruction_count),
    ALU2(OpIMin, kIMin, 0b11, int_instruction_count),
    ALU2(OpINE, kINE, 0b11, int_instruction_count),
    ALU2(OpIShL, kIShL, 0b11, int_instruction_count),
    ALU2(OpIShR, kIShR, 0b11, int_instruction_count),
    ALU2(OpLT, kLT, 0b00, float_instruction_count),
    ALU2_SAT(OpMin, kMin, 0b00, float_instruction_count),
    ALU2_SAT(OpMax, kMax, 0b00, float_instruction_count),
    ALU2_SAT(OpMul, kMul, 0b00, float_instruction_count),
    ALU2(OpNE, kNE, 0b00, float_instruction_count),
    ALU2(OpOr, kOr, 0b11, uint_instruction_count),
    ALU2(OpULT, kULT, 0b11, uint_instruction_count),
    ALU2(OpUGE, kUGE, 0b11, uint_instruction_count),
    ALU2(OpUMax, kUMax, 0b11, uint_instruction_count),
    ALU2(OpUMin, kUMin, 0b11, uint_instruction_count),
    ALU2(OpUShR, kUShR, 0b11, uint_instruction_count),
    ALU2(OpXor, kXor, 0b11, uint_instruction_count),
    ALU3(OpIMAd, kIMAd, 0b111, int_instruction_count),
    ALU3_SAT(OpMAd, kMAd, 0b000, float_instruction_count),
    ALU3_SAT(OpMovC, kMovC, 0b001, movc_instruction_count),
    // Written as imad: this host's Direct3D 12 layer rejects umad.
    ALU3(OpUMAd, kIMAd, 0b111, uint_instruction_count),
    ALU3(OpUBFE, kUBFE, 0b111, uint_instruction_count),
    ALU3(OpIBFE, kIBFE, 0b111, int_instruction_count),
    {"OpBFI", Opcode::kBFI, 4, 0b1111, &Statistics::uint_instruction_count, false,
     [](Assembler& a, const Dest& d, const Src& s, bool) { a.OpBFI(d, s, s, s, s); }},
};

// Emits every row into r3.x with a negated immediate 5, once plain and once saturated where the op
// allows it. The single-component destination reduces each source to a scalar immediate, so the
// layout is the same for all rows apart from the number of sources.
TEST_F(DxbcAssembler, AluOpsEncodeOpcodeIntegerSourcesSaturateAndCounters) {
  for (const AluCase& c : kAluCases) {
    for (bool saturate : {false, true}) {
      // Without this skip the lambda would drop the flag and the saturate bit check below would
      // fail for an op that has no such form.
      if (saturate && !c.has_saturate) {
        continue;
      }
      SCOPED_TRACE(::testing::Message() << c.name << (saturate ? " saturated" : ""));
      // Both are reset on every pass, since the checks below index words from 0 and expect
      // counters of exactly 1.
      code_.clear();
      stat_ = {};
      // A negated 5 tells integer sources (two's complement) from float ones
      // (sign bit) once folded into the immediate.
      c.emit(a_, Dest::R(3, 0b0001), -Src::LU(5), saturate);

      // One opcode token, two words for the destination (operand token and register index) and two
      // per source (operand token and value). With four sources OpBFI gives 3 + 2 * 4 = 11.
      uint32_t length = 3 + 2 * c.source_count;
      // An assertion rather than an expectation, because the checks below index code_ up to this
      // length.
      ASSERT_EQ(code_.size(), length);
      EXPECT_EQ(OpcodeOf(code_[0]), static_cast<uint32_t>(c.opcode));
      EXPECT_EQ(LengthOf(code_[0]), length);
      EXPECT_EQ(code_[0] & kSaturate, saturate ? kSaturate : 0);
      // Clears the opcode, length and saturate bits; what remains must be 0, including bit 31,
      // which would announce an extended token.
      EXPECT_EQ(code_[0] & ~(0x7FFu | 0x7F000000u | kSaturate), 0u) << "no other control bits";
      // The write mask sits in bits 4 to 7 of the operand token, so .x gives 0x10 within
      // 0x00100012. The word after it is the register index 3.
      EXPECT_THAT((Words{code_[1], code_[2]}), ElementsAre(0x00100012u, 3u));
      for (int k = 0; k < c.source_count; ++k) {
        SCOPED_TRACE(::testing::Message() << "source " << k);
        // A scalar immediate, followed by one value rather than four, because the destination
        // writes one component.
        EXPECT_EQ(code_[3 + 2 * k], 0x00004001u);
        // Picks this source's own bit. For OpMovC (0b001), k = 0 expects 0xFFFFFFFB while k = 1
        // and k = 2 expect 0x80000005.
        bool integer = (c.integer_sources >> k) & 1;
        EXPECT_EQ(code_[4 + 2 * k], integer ? kNegatedIntFive : kNegatedFloatFive);
      }
      EXPECT_EQ(AsArray(stat_),
                AsArray(Expected({{&Statistics::instruction_count, 1}, {c.counter, 1}})));
    }
  }
}

// Source swizzles are packed two bits per position from bit 4, after unwritten positions are
// replaced. With mask .xz and swizzle .zyxw, x reads z and z reads x, while y and w repeat x's z:
// 2 + (2 << 2) + (0 << 4) + (2 << 6) = 0x8A, seen in 0x001008A6. Immediates differ: their
// unwritten positions become 0, so (1, 2, 3, 4) is stored as (1, 0, 3, 0).
TEST_F(DxbcAssembler, AluSourcesFollowTheDestinationMask) {
  // add r0.xz, r1.zyxw, l(1, 2, 3, 4)
  a_.OpAdd(Dest::R(0, 0b0101), Src::R(1, MakeSwizzle(2, 1, 0, 3)), Src::LU(1, 2, 3, 4));
  // Swizzle positions outside xz repeat x's selector (z): .zzxz.
  EXPECT_THAT(code_, ElementsAre(0x0A000000u, 0x00100052u, 0u, 0x001008A6u, 1u, 0x00004E46u,
                                 1u, 0u, 3u, 0u));
}

// A mov that touches an indexable temp on either side raises array_instruction_count instead of
// mov_instruction_count. Comparing the whole statistics proves that it is not counted in both.
TEST_F(DxbcAssembler, MovCountsArrayAccessSeparately) {
  struct Case {
    const char* name;
    Dest dest;
    Src src;
    Counter counter;
  } cases[] = {
      {"temp to temp", Dest::R(0), Src::R(1), &Statistics::mov_instruction_count},
      {"into an indexable temp", Dest::X(0, 2), Src::R(1), &Statistics::array_instruction_count},
      {"from an indexable temp", Dest::R(0), Src::X(0, Index::Relative(1, 0)),
       &Statistics::array_instruction_count},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // code_ is left to grow here, since this loop looks at counters alone.
    stat_ = {};
    a_.OpMov(c.dest, c.src);
    EXPECT_EQ(AsArray(stat_),
              AsArray(Expected({{&Statistics::instruction_count, 1}, {c.counter, 1}})));
  }
}

// These ops share one set of sources between two destinations, so a source has to supply every
// component that either destination writes. A null destination adds nothing to that union and
// takes one word, having no register index.
TEST_F(DxbcAssembler, TwoDestinationOpsWriteBothAndReadTheUnionMask) {
  // udiv r0.x, r1.y, l(7, 8, 9, 10), l(...): the union .xy makes the
  // immediates vectors.
  a_.OpUDiv(Dest::R(0, 0b0001), Dest::R(1, 0b0010), -Src::LI(7, 8, 9, 10), Src::LU(2));
  // Length 15 is 1 opcode word, two destinations of 2 and two vector immediates of 5. Outside the
  // union .xy the immediate values are 0, so the negated (7, 8, 9, 10) keeps -7 and -8. LU(2)
  // supplies 2 for both x and y.
  EXPECT_THAT(code_, ElementsAre(0x0F00004Eu, 0x00100012u, 0u, 0x00100022u, 1u, 0x00004E46u,
                                 uint32_t(-7), uint32_t(-8), 0u, 0u, 0x00004E46u, 2u, 2u, 0u,
                                 0u));
  EXPECT_EQ(stat_.uint_instruction_count, 1u);

  code_.clear();
  stat_ = {};
  // The null destination leaves a union of .x, so the source shrinks to a scalar immediate. It is
  // a float source, hence the sign bit form, and the final argument sets the saturate bit 0x2000.
  a_.OpSinCos(Dest::R(0, 0b0001), Dest::Null(), -Src::LU(5), true);
  EXPECT_THAT(code_, ElementsAre(0x0600204Du, 0x00100012u, 0u, 0x0000D000u, 0x00004001u,
                                 kNegatedFloatFive));
  EXPECT_EQ(stat_.float_instruction_count, 1u);

  code_.clear();
  stat_ = {};
  // The null destination comes first here and the union is .z, so r3 is encoded as a single
  // selected component: 0x0010002A carries selector 2 in bits 4 and 5.
  a_.OpUMul(Dest::Null(), Dest::R(2, 0b0100), Src::R(3), Src::LU(4));
  EXPECT_THAT(code_, ElementsAre(0x08000051u, 0x0000D000u, 0x00100042u, 2u, 0x0010002Au, 3u,
                                 0x00004001u, 4u));
  EXPECT_EQ(stat_.instruction_count, 1u);
  EXPECT_EQ(stat_.uint_instruction_count, 1u);

  // imul null, r2.z, r3.z, l(-5): the signed low half, integer sources.
  code_.clear();
  stat_ = {};
  // Same layout as the umul above, but the negated 5 must come out in two's complement and the int
  // counter must rise instead of the uint one.
  a_.OpIMul(Dest::Null(), Dest::R(2, 0b0100), Src::R(3), -Src::LU(5));
  EXPECT_THAT(code_, ElementsAre(0x08000026u, 0x0000D000u, 0x00100042u, 2u, 0x0010002Au, 3u,
                                 0x00004001u, kNegatedIntFive));
  EXPECT_EQ(stat_.int_instruction_count, 1u);
}

// The number of components read comes from the op (two, three or four), not from the destination
// mask as in other ALU ops. stat_ is not reset between the four calls, because the final check
// compares their totals.
TEST_F(DxbcAssembler, DotProductsReadFixedMasks) {
  // dp2 r0.x, r1, r2: seven tokens, both sources read .xy.
  a_.OpDP2(Dest::R(0, 0b0001), Src::R(1), Src::R(2));
  EXPECT_THAT(code_, ElementsAre(0x0700000Fu, 0x00100012u, 0u, 0x00100046u, 1u, 0x00100046u,
                                 2u));
  // dp2_sat r0.y, l(1, 2, 3, 4), r2: an immediate is always four values.
  code_.clear();
  // The destination writes only y, yet the immediate stays a vector and keeps its first two
  // values, (1, 2, 0, 0). Shrinking it by the destination mask would lose an input of the product.
  a_.OpDP2(Dest::R(0, 0b0010), Src::LU(1, 2, 3, 4), Src::R(2), true);
  EXPECT_THAT(code_, ElementsAre(0x0A00200Fu, 0x00100022u, 0u, 0x00004E46u, 1u, 2u, 0u, 0u,
                                 0x00100046u, 2u));
  // dp4 r0.z, r1.x, l(1, 2, 3, 4)
  code_.clear();
  // r1.xxxx must remain a four-position swizzle (0x00100006) and not turn into a single selected
  // component (0x0010000A).
  a_.OpDP4(Dest::R(0, 0b0100), Src::R(1, kSwizzleXXXX), Src::LU(1, 2, 3, 4));
  EXPECT_THAT(code_, ElementsAre(0x0A000011u, 0x00100042u, 0u, 0x00100006u, 1u, 0x00004E46u,
                                 1u, 2u, 3u, 4u));
  // dp3 r0.w, r1.xyz, r2.zyx: the w selectors repeat x's.
  code_.clear();
  // Swizzle .zyx with w repeating x's z packs to 2 + (1 << 2) + (0 << 4) + (2 << 6) = 0x86, giving
  // 0x00100866.
  a_.OpDP3(Dest::R(0, 0b1000), Src::R(1), Src::R(2, MakeSwizzle(2, 1, 0, 3)));
  EXPECT_THAT(code_, ElementsAre(0x07000010u, 0x00100082u, 0u, 0x00100246u, 1u, 0x00100866u,
                                 2u));
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 4},
                                              {&Statistics::float_instruction_count, 4}})));
}

// Bit 18 of the opcode token (0x00040000) selects the nonzero test, so if_nz and if_z differ in
// that bit. The plain break and continue are written as their conditional forms on an immediate of
// all ones, which always passes, and so they raise no flow control counter while OpBreakC and
// OpContinueC count as dynamic. Conditions are integer scalars: a negated 5 folds to two's
// complement.
TEST_F(DxbcAssembler, FlowControlEncodingsAndCounters) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> emit;
    // The complete expected words, so a missing or extra word fails the row as well as a wrong
    // one.
    Words words;
    Counter counter;  // besides instruction_count; null for none
  } cases[] = {
      {"if_nz on an integer scalar", [](Assembler& a) { a.OpIf(true, -Src::LU(5)); },
       {0x0304001F, 0x00004001, kNegatedIntFive}, &Statistics::dynamic_flow_control_count},
      {"if_z r1.y", [](Assembler& a) { a.OpIf(false, Src::R(1, kSwizzleYYYY)); },
       {0x0300001F, 0x0010001A, 1}, &Statistics::dynamic_flow_control_count},
      {"else", [](Assembler& a) { a.OpElse(); }, {0x01000012}, nullptr},
      {"endif", [](Assembler& a) { a.OpEndIf(); }, {0x01000015}, nullptr},
      {"loop", [](Assembler& a) { a.OpLoop(); }, {0x01000030},
       &Statistics::dynamic_flow_control_count},
      {"endloop", [](Assembler& a) { a.OpEndLoop(); }, {0x01000016}, nullptr},
      {"switch r0.w", [](Assembler& a) { a.OpSwitch(Src::R(0, kSwizzleWWWW)); },
       {0x0300004C, 0x0010003A, 0}, &Statistics::dynamic_flow_control_count},
      {"case 3", [](Assembler& a) { a.OpCase(Src::LU(3)); }, {0x03000006, 0x00004001, 3},
       &Statistics::static_flow_control_count},
      {"default", [](Assembler& a) { a.OpDefault(); }, {0x0100000A},
       &Statistics::static_flow_control_count},
      {"a case's closing break", [](Assembler& a) { a.OpEndCase(); }, {0x01000002}, nullptr},
      {"endswitch", [](Assembler& a) { a.OpEndSwitch(); }, {0x01000017}, nullptr},
      {"break is breakc_nz on all ones", [](Assembler& a) { a.OpBreak(); },
       {0x03040003, 0x00004001, 0xFFFFFFFF}, nullptr},
      {"breakc_z r2.x", [](Assembler& a) { a.OpBreakC(false, Src::R(2, kSwizzleXXXX)); },
       {0x03000003, 0x0010000A, 2}, &Statistics::dynamic_flow_control_count},
      {"continue is continuec_nz on all ones", [](Assembler& a) { a.OpContinue(); },
       {0x03040008, 0x00004001, 0xFFFFFFFF}, nullptr},
      {"continuec_nz r2.z", [](Assembler& a) { a.OpContinueC(true, Src::R(2, kSwizzleZZZZ)); },
       {0x03040008, 0x0010002A, 2}, &Statistics::dynamic_flow_control_count},
      {"ret", [](Assembler& a) { a.OpRet(); }, {0x0100003E},
       &Statistics::static_flow_control_count},
      {"retc_nz r0.x", [](Assembler& a) { a.OpRetC(true, Src::R(0, kSwizzleXXXX)); },
       {0x0304003F, 0x0010000A, 0}, &Statistics::dynamic_flow_control_count},
      {"discard_z v0.x", [](Assembler& a) { a.OpDiscard(false, Src::V1D(0, kSwizzleXXXX)); },
       {0x0300000D, 0x0010100A, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code_.clear();
    stat_ = {};
    c.emit(a_);
    EXPECT_THAT(code_, ElementsAreArray(c.words));
    Statistics expected = Expected({{&Statistics::instruction_count, 1}});
    // The pointer to member may be null, for rows such as else and endif that raise nothing
    // besides instruction_count, and a null one must not be dereferenced.
    if (c.counter) {
      expected.*c.counter += 1;
    }
    EXPECT_EQ(AsArray(stat_), AsArray(expected));
  }
}

// Offsets are packed into an extra token as signed 4-bit fields from bit 9. For (-1, 2, 0) that is
// 0xF << 9 = 0x1E00 plus 2 << 13 = 0x4000, plus the 1 in the low bits: 0x5E01. The token goes
// directly after the opcode token, sets bit 31 there and raises the length from 8 to 9. When all
// offsets are 0 it is omitted.
TEST_F(DxbcAssembler, TexelLoadsEncodeOffsetsOnlyWhenNonzero) {
  // ld r0.xy, r1.xyzw, t0[0] with and without offsets.
  a_.OpLd(Dest::R(0, 0b0011), Src::R(1), 0b1111, Src::T(0, 0));
  EXPECT_THAT(code_, ElementsAre(0x0800002Du, 0x00100032u, 0u, 0x00100E46u, 1u, 0x00207046u,
                                 0u, 0u));
  code_.clear();
  a_.OpLd(Dest::R(0, 0b0011), Src::R(1), 0b1111, Src::T(0, 0), -1, 2, 0);
  EXPECT_THAT(code_, ElementsAre(0x8900002Du, 0x00005E01u, 0x00100032u, 0u, 0x00100E46u, 1u,
                                 0x00207046u, 0u, 0u));
  // The address is a forced vector even for one component; immediates are
  // floats as far as modifiers go.
  code_.clear();
  // Mask 0b0001 keeps the first value and zeroes the rest, but the four-value form remains: 1 + 2
  // + 5 + 3 = 11 words. The resource swizzle follows the destination mask, so .x repeats x in
  // every position.
  a_.OpLd(Dest::R(0, 0b0001), -Src::LU(5), 0b0001, Src::T(1, 1));
  EXPECT_THAT(code_, ElementsAre(0x0B00002Du, 0x00100012u, 0u, 0x00004E46u, kNegatedFloatFive,
                                 0u, 0u, 0u, 0x00207006u, 1u, 1u));
  // Neither clear above touched stat_, so this is the total of the three loads.
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 3},
                                              {&Statistics::texture_load_instructions, 3}})));
}

// The sample index is encoded as one component whatever the destination mask is, and negation on
// it is integer: -3 becomes 0xFFFFFFFD. That differs from the address operand of OpLd, which takes
// float modifiers.
TEST_F(DxbcAssembler, MultisampleLoadTakesAnIntegerScalarSampleIndex) {
  // ld_ms r0.xyzw, r1.xy, t2[0], l(-3) with and without offsets (no w).
  a_.OpLdMS(Dest::R(0), Src::R(1), 0b0011, Src::T(2, 0), -Src::LU(3));
  EXPECT_THAT(code_, ElementsAre(0x0A00002Eu, 0x001000F2u, 0u, 0x00100046u, 1u, 0x00207E46u,
                                 2u, 0u, 0x00004001u, uint32_t(-3)));
  code_.clear();
  // Offsets 7 and -8 are the ends of the signed 4-bit range: 7 << 9 = 0xE00 and 8 << 13 = 0x10000,
  // plus 1 gives 0x00010E01. The sample index r4.z is a register this time and takes two words,
  // the same as the scalar immediate.
  a_.OpLdMS(Dest::R(0), Src::R(1), 0b0011, Src::T(2, 0), Src::R(4, kSwizzleZZZZ), 7, -8);
  EXPECT_THAT(code_, ElementsAre(0x8B00002Eu, 0x00010E01u, 0x001000F2u, 0u, 0x00100046u, 1u,
                                 0x00207E46u, 2u, 0u, 0x0010002Au, 4u));
  EXPECT_EQ(stat_.texture_load_instructions, 2u);
}

// Byte addresses are integer scalars, while the stored value follows the mask of the UAV operand.
// A UAV operand with two indices takes three words, one more than a temp.
TEST_F(DxbcAssembler, RawBufferAccess) {
  // ld_raw r0.yw, r1.x, t0[0]: two dwords come from .xy of the resource.
  a_.OpLdRaw(Dest::R(0, 0b1010), Src::R(1, kSwizzleXXXX), Src::T(0, 0));
  EXPECT_THAT(code_, ElementsAre(0x080000A5u, 0x001000A2u, 0u, 0x0010000Au, 1u, 0x00207046u,
                                 0u, 0u));
  // store_raw u0[0].xy, l(16), -l(5): integer value read with the mask.
  code_.clear();
  // LU(5) supplies 5 to every component, so mask .xy keeps two negated values and zeroes the other
  // two. The address 16 stays scalar, for 1 + 3 + 2 + 5 = 11 words.
  a_.OpStoreRaw(Dest::U(0, 0, 0b0011), Src::LU(16), -Src::LU(5));
  EXPECT_THAT(code_, ElementsAre(0x0B0000A6u, 0x0021E032u, 0u, 0u, 0x00004001u, 16u,
                                 0x00004E46u, kNegatedIntFive, kNegatedIntFive, 0u, 0u));
  // One component: the value is a single immediate.
  code_.clear();
  // With a one-component mask the value needs two words instead of five, and the length drops to
  // 8.
  a_.OpStoreRaw(Dest::U(0, 0, 0b0001), Src::R(2, kSwizzleYYYY), Src::LU(9));
  EXPECT_THAT(code_, ElementsAre(0x080000A6u, 0x0021E012u, 0u, 0u, 0x0010001Au, 2u, 0x00004001u,
                                 9u));
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 3},
                                              {&Statistics::texture_load_instructions, 1},
                                              {&Statistics::texture_store_instructions, 2}})));
}

// Here the address and the value use different modifier rules: addresses are negated as integers,
// stored values as floats. Raw stores, by contrast, negate the value as an integer.
TEST_F(DxbcAssembler, TypedUavAccess) {
  // ld_uav_typed r0.xyzw, l(5, ...), u1[1] with one address component.
  a_.OpLdUAVTyped(Dest::R(0), -Src::LU(5), 1, Src::U(1, 1));
  EXPECT_THAT(code_, ElementsAre(0x0B0000A3u, 0x001000F2u, 0u, 0x00004E46u, kNegatedIntFive, 0u,
                                 0u, 0u, 0x0021EE46u, 1u, 1u));
  // store_uav_typed u1[1].xyzw, r2.xxxx (two components), r3: value by the
  // UAV's mask, not forced.
  code_.clear();
  // Although r2.xxxx reads a single component, the address keeps its swizzle form 0x00100006,
  // because addresses here are always vectors.
  a_.OpStoreUAVTyped(Dest::U(1, 1), Src::R(2, kSwizzleXXXX), 2, Src::R(3));
  EXPECT_THAT(code_, ElementsAre(0x080000A4u, 0x0021E0F2u, 1u, 1u, 0x00100006u, 2u,
                                 0x00100E46u, 3u));
  // A one-component UAV takes a two-token immediate value; float modifiers.
  code_.clear();
  // The UAV mask .x lets the value shrink to a scalar immediate, while the address beside it
  // remains a vector.
  a_.OpStoreUAVTyped(Dest::U(1, 1, 0b0001), Src::R(2, kSwizzleXXXX), 1, -Src::LU(5));
  EXPECT_THAT(code_, ElementsAre(0x080000A4u, 0x0021E012u, 1u, 1u, 0x00100006u, 2u,
                                 0x00004001u, kNegatedFloatFive));
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 3},
                                              {&Statistics::texture_load_instructions, 1},
                                              {&Statistics::texture_store_instructions, 2}})));
}

// Operands follow the destination in a fixed order: coordinates, resource, sampler, then the op's
// own extras (level, or two derivatives). The component count passed after the coordinates limits
// how many of them are read; 2 gives .xyxx and 3 gives .xyzx.
TEST_F(DxbcAssembler, SampleOps) {
  // sample_l r0.xyzw, v0.xy, t0[0], s0[0], l(0)
  a_.OpSampleL(Dest::R(0), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0), Src::LF(0.0f));
  EXPECT_THAT(code_, ElementsAre(0x0D000048u, 0x001000F2u, 0u, 0x00101046u, 0u, 0x00207E46u,
                                 0u, 0u, 0x00206000u, 0u, 0u, 0x00004001u, 0u));
  // With offset u = -1.
  code_.clear();
  // Adding one offset inserts one word, so the length goes from 13 to 14 and bit 31 is set: 0x8E.
  // The remaining words are the same as above, so only the header words and the size are checked.
  a_.OpSampleL(Dest::R(0), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0), Src::LF(0.0f), -1);
  EXPECT_EQ(code_[0], 0x8E000048u);
  EXPECT_EQ(code_[1], 0x00001E01u);
  EXPECT_EQ(code_.size(), 14u);
  // sample_d r0.x, v0.xyz, t0[0], s0[0], r1.xy, r2.xy with offsets.
  code_.clear();
  // Offsets 1, 2 and 3 pack to 0x200 + 0x4000 + 0x60000 + 1 = 0x00064201, with the third field
  // starting at bit 17. The derivatives have a component count of their own, 2 here, independent
  // of the 3 used for the coordinates.
  a_.OpSampleD(Dest::R(0, 0b0001), Src::V1D(0), 3, Src::T(0, 0), Src::S(0, 0), Src::R(1),
               Src::R(2), 2, 1, 2, 3);
  EXPECT_THAT(code_, ElementsAre(0x90000049u, 0x00064201u, 0x00100012u, 0u, 0x00101246u, 0u,
                                 0x00207006u, 0u, 0u, 0x00206000u, 0u, 0u, 0x00100046u, 1u,
                                 0x00100046u, 2u));
  // One address component: single-component derivatives.
  code_.clear();
  // With a count of 1 the coordinates and both derivatives become single selected components
  // instead of vectors with a repeated x.
  a_.OpSampleD(Dest::R(0), Src::V1D(0), 1, Src::T(0, 0), Src::S(0, 0), Src::R(1), Src::R(2), 1);
  EXPECT_THAT(code_, ElementsAre(0x0F000049u, 0x001000F2u, 0u, 0x0010100Au, 0u, 0x00207E46u,
                                 0u, 0u, 0x00206000u, 0u, 0u, 0x0010000Au, 1u, 0x0010000Au, 2u));
  // lod r0.x, v0.xy, t0[0], s0[0]: the resource is not forced into a vector.
  code_.clear();
  // For a destination of .x the resource is a single selected component, 0x0020700A, where OpLd
  // writes 0x00207006 for the same mask.
  a_.OpLOD(Dest::R(0, 0b0001), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0));
  EXPECT_THAT(code_, ElementsAre(0x0B00006Cu, 0x00100012u, 0u, 0x00101046u, 0u, 0x0020700Au,
                                 0u, 0u, 0x00206000u, 0u, 0u));
  // Totals over the five calls: both sample_l calls count as normal sampling, both sample_d calls
  // as gradient, and lod has a counter of its own.
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 5},
                                              {&Statistics::texture_normal_instructions, 2},
                                              {&Statistics::texture_gradient_instructions, 2},
                                              {&Statistics::lod_instructions, 1}})));
}

// Completes the sampling family. Expected words are put together from shared pieces, so the
// comparisons show what differs between ops: the header, the sampler operand and the trailing
// scalar.
TEST_F(DxbcAssembler, SampleCompareAndGatherOps) {
  // Destination, coordinates and resource, seven words shared by the ops here that write all four
  // components.
  const Words sample_prefix = {0x001000F2u, 0u, 0x00101046u, 0u, 0x00207E46u, 0u, 0u};
  // Joins two word lists. The parameters are taken by value, so appending to head leaves
  // sample_prefix and compare unchanged for later use.
  auto with = [](Words head, Words tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // sample r0.xyzw, v0.xy, t0[0], s0[0]
  a_.OpSample(Dest::R(0), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0));
  EXPECT_THAT(code_, ElementsAreArray(with({0x0B000045u}, with(sample_prefix,
                                                                {0x00206000u, 0u, 0u}))));
  // sample_b r0.xyzw, v0.xy, t0[0], s0[0], l(0.5) with offset v = 1.
  code_.clear();
  // An offset in v alone still needs the extra token: 1 << 13 plus 1 is 0x2001. The bias 0.5
  // follows the sampler as a scalar immediate, 0x3F000000.
  a_.OpSampleB(Dest::R(0), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0), Src::LF(0.5f), 0, 1);
  EXPECT_THAT(code_, ElementsAreArray(with({0x8E00004Au, 0x00002001u},
                                           with(sample_prefix, {0x00206000u, 0u, 0u,
                                                                0x00004001u, 0x3F000000u}))));
  // sample_c r0.x, v0.xy, t0[0].x, s0[0], l(0.5) and sample_c_lz.
  const Words compare = {0x00100012u, 0u, 0x00101046u, 0u, 0x00207006u, 0u, 0u,
                         0x00206000u, 0u, 0u, 0x00004001u, 0x3F000000u};
  code_.clear();
  a_.OpSampleC(Dest::R(0, 0b0001), Src::V1D(0), 2, Src::T(0, 0).Select(0), Src::S(0, 0),
               Src::LF(0.5f));
  EXPECT_THAT(code_, ElementsAreArray(with({0x0D000046u}, compare)));
  code_.clear();
  // Apart from the opcode the words must be identical to those of sample_c, which is why both
  // compare against the same list.
  a_.OpSampleCLZ(Dest::R(0, 0b0001), Src::V1D(0), 2, Src::T(0, 0).Select(0), Src::S(0, 0),
                 Src::LF(0.5f));
  EXPECT_THAT(code_, ElementsAreArray(with({0x0D000047u}, compare)));
  // gather4 r0.xyzw, v0.xy, t0[0], s0[0].y: the sampler selects the
  // gathered component; gather4_c selects x and takes the reference.
  code_.clear();
  // The last argument, 1, chooses y and appears in the sampler operand as 0x0020601A. Plain
  // sampling ops write the sampler without a component, 0x00206000.
  a_.OpGather4(Dest::R(0), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0), 1);
  EXPECT_THAT(code_, ElementsAreArray(with({0x0B00006Du}, with(sample_prefix,
                                                                {0x0020601Au, 0u, 0u}))));
  code_.clear();
  // The reference value precedes the offsets in the argument list, while in the words the offset
  // token is second and the reference last.
  a_.OpGather4C(Dest::R(0), Src::V1D(0), 2, Src::T(0, 0), Src::S(0, 0), Src::LF(0.5f), -1);
  EXPECT_THAT(code_, ElementsAreArray(with({0x8E00007Eu, 0x00001E01u},
                                           with(sample_prefix, {0x0020600Au, 0u, 0u,
                                                                0x00004001u, 0x3F000000u}))));
  // gather4 counts as normal sampling next to sample. The two compare samples and gather4_c share
  // the comparison counter, which makes 3.
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 6},
                                              {&Statistics::texture_normal_instructions, 2},
                                              {&Statistics::texture_bias_instructions, 1},
                                              {&Statistics::texture_comp_instructions, 3}})));
}

// The queries raise instruction_count and nothing else, whereas the structured accesses and the
// barrier also raise a counter of their own. stat_ runs through the whole test for that
// comparison.
TEST_F(DxbcAssembler, QueriesStructuredBuffersAndSync) {
  // resinfo_uint r0.xy, l(0), t1[1]
  a_.OpResInfo(Dest::R(0, 0b0011), Src::LU(0), Src::T(1, 1));
  EXPECT_THAT(code_, ElementsAre(0x0800103Du, 0x00100032u, 0u, 0x00004001u, 0u, 0x00207046u,
                                 1u, 1u));
  // sampleinfo_uint r0.x, t0[0].x and bufinfo r0.x, t0[0].x
  code_.clear();
  a_.OpSampleInfo(Dest::R(0, 0b0001), Src::T(0, 0).Select(0));
  EXPECT_THAT(code_, ElementsAre(0x0600086Fu, 0x00100012u, 0u, 0x00207006u, 0u, 0u));
  code_.clear();
  a_.OpBufInfo(Dest::R(0, 0b0001), Src::T(0, 0).Select(0));
  EXPECT_THAT(code_, ElementsAre(0x06000079u, 0x00100012u, 0u, 0x00207006u, 0u, 0u));
  // ld_structured r0.xy, l(3), l(8), t0[0].xy and store_structured
  // u0[0].xy, l(3), l(8), r1.xy: index and offset are integer scalars.
  code_.clear();
  // Both scalars take two words each, giving 1 + 2 + 2 + 2 + 3 = 10. Their order is element index
  // first, then byte offset.
  a_.OpLdStructured(Dest::R(0, 0b0011), Src::LU(3), Src::LU(8), Src::T(0, 0));
  EXPECT_THAT(code_, ElementsAre(0x0A0000A7u, 0x00100032u, 0u, 0x00004001u, 3u, 0x00004001u,
                                 8u, 0x00207046u, 0u, 0u));
  code_.clear();
  // The UAV destination has three words and the register value two, so the total is again 10. The
  // value is read with the UAV's mask .xy.
  a_.OpStoreStructured(Dest::U(0, 0, 0b0011), Src::LU(3), Src::LU(8), Src::R(1));
  EXPECT_THAT(code_, ElementsAre(0x0A0000A8u, 0x0021E032u, 0u, 0u, 0x00004001u, 3u,
                                 0x00004001u, 8u, 0x00100046u, 1u));
  // sync_uglobal_t: the flags in the opcode token.
  code_.clear();
  // The flags are combined into bits 11 and up; 0x2800 over opcode 0xBE is both of them. There are
  // no operands, so the length is 1.
  a_.OpSync(kSyncThreadsInGroup | kSyncUnorderedAccessViewMemoryGroup);
  EXPECT_THAT(code_, ElementsAre(0x010028BEu));
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 6},
                                              {&Statistics::texture_load_instructions, 1},
                                              {&Statistics::texture_store_instructions, 1},
                                              {&Statistics::barrier_instructions, 1}})));
}

// The number of address components is passed by the caller, and the value is always a single one.
// The address may shrink to a scalar, unlike in the typed UAV ops.
TEST_F(DxbcAssembler, AtomicsTakeIntegerAddressAndOneValue) {
  // atomic_or u0[0], r1.xy (two address components), l(0x80)
  a_.OpAtomicOr(Dest::U(0, 0, 0b0001), Src::R(1), 2, Src::LU(0x80));
  EXPECT_THAT(code_, ElementsAre(0x080000AAu, 0x0021E012u, 0u, 0u, 0x00100046u, 1u, 0x00004001u,
                                 0x80u));
  // atomic_and u0[0], l(-5) (one component), -l(5)
  code_.clear();
  // Goes through the general entry point, which takes the opcode as an argument. Both immediates
  // are negated as integers, and the statistics must match those of the named op.
  a_.EmitAtomicOp(Opcode::kAtomicAnd, Dest::U(0, 0, 0b0001), -Src::LU(5), 1, -Src::LU(5));
  EXPECT_THAT(code_, ElementsAre(0x080000A9u, 0x0021E012u, 0u, 0u, 0x00004001u, kNegatedIntFive,
                                 0x00004001u, kNegatedIntFive));
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 2},
                                              {&Statistics::interlocked_instructions, 2}})));
}

// emit_stream and cut_stream are executed instructions and are counted as such. The declarations
// are not: together they leave dcl_count at 1, and the topology calls store their enum values in
// the statistics.
TEST_F(DxbcAssembler, GeometryShaderEncoders) {
  a_.OpEmitStream(Dest::M(0));
  a_.OpCutStream(Dest::M(0));
  a_.OpDclStream(Dest::M(0));
  EXPECT_THAT(code_, ElementsAre(0x03000075u, 0x00110000u, 0u, 0x03000076u, 0x00110000u, 0u,
                                 0x0300008Fu, 0x00110000u, 0u));

  code_.clear();
  // A two-dimensional input has two index words, vertex 1 then register 0, before the system value
  // name. That makes five words.
  a_.OpDclInputSIV(Dest::V2D(1, 0), Name::kPosition);
  EXPECT_THAT(code_, ElementsAre(0x05000061u, 0x002010F2u, 1u, 0u, 1u));

  code_.clear();
  // The primitive and the topology are packed into the opcode token from bit 11: 6 << 11 = 0x3000
  // and 5 << 11 = 0x2800. The same 6 and 5 must appear in the statistics below.
  a_.OpDclInputPrimitive(Primitive::kLineWithAdjacency);
  a_.OpDclOutputTopology(PrimitiveTopology::kTriangleStrip);
  EXPECT_THAT(code_, ElementsAre(0x0100305Du, 0x0100285Cu));
  EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::instruction_count, 2},
                                              {&Statistics::emit_instruction_count, 1},
                                              {&Statistics::cut_instruction_count, 1},
                                              {&Statistics::dcl_count, 1},
                                              {&Statistics::input_primitive, 6},
                                              {&Statistics::gs_output_topology, 5}})));
}

// The returned position is an index into the word vector, so it stays valid when later
// instructions make the vector reallocate.
TEST_F(DxbcAssembler, CountDeclarationsReturnTheirCountPosition) {
  // The vector is empty before this call, so the opcode token is word 0 and the count is word 1.
  EXPECT_EQ(a_.OpDclMaxOutputVertexCount(4), 1u);
  EXPECT_THAT(code_, ElementsAre(0x0200005Eu, 4u));
  EXPECT_EQ(stat_.gs_max_output_vertex_count, 4u);

  a_.OpMov(Dest::R(0), Src::R(1));
  // Two words of the first declaration and five of the mov come before this, so the opcode token
  // is word 7 and the count word 8.
  uint32_t temps = a_.OpDclTemps(3);
  EXPECT_EQ(temps, 8u);
  EXPECT_EQ(code_[temps - 1], 0x02000068u);
  EXPECT_EQ(code_[temps], 3u);
  // Recorded when the declaration is written. Patching the word afterwards changes code_ alone, so
  // the statistic needs its own update if the count changes.
  EXPECT_EQ(stat_.temp_register_count, 3u);
  // The count is patched in place once the body is known.
  code_[temps] = 7;
  // 2 + 5 + 2 words: patching overwrites the placeholder and adds nothing.
  EXPECT_EQ(code_.size(), 9u);
}

// Bindings are written as an identifier with a lower and an upper bound, followed by sizes or
// types and, for the resource bindings, the register space last. Small settings such as access
// pattern, sampler mode, dimension and UAV flags live in the opcode token instead of taking words
// of their own.
TEST_F(DxbcAssembler, ResourceDeclarations) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> emit;
    Words words;
  } cases[] = {
      {"dcl_constantbuffer CB1[1:1][29], immediateIndexed",
       [](Assembler& a) {
         // Range takes the identifier, then the lower and upper bounds, and they are written in
         // that order. The default space 0 is still written, so the length is the same as with an
         // explicit space.
         a.OpDclConstantBuffer(Src::Range(OperandType::kConstantBuffer, 1, 1, 1), 29);
       },
       {0x07000059, 0x00308E46, 1, 1, 1, 29, 0}},
      {"dcl_constantbuffer CB0[0:0][10], dynamicIndexed, space=2",
       [](Assembler& a) {
         // Dynamic indexing sets bit 11 (0x800); the immediate-indexed row leaves it clear.
         a.OpDclConstantBuffer(Src::Range(OperandType::kConstantBuffer, 0, 0, 0), 10,
                               ConstantBufferAccessPattern::kDynamicIndexed, 2);
       },
       {0x07000859, 0x00308E46, 0, 0, 0, 10, 2}},
      {"dcl_sampler S0[0:unbounded], mode_comparison",
       [](Assembler& a) {
         // An unbounded range is written as an upper bound of 0xFFFFFFFF.
         a.OpDclSampler(Src::Range(OperandType::kSampler, 0, 0, Src::kUnboundedRange),
                        SamplerMode::kComparison);
       },
       {0x0600085A, 0x00306E46, 0, 0, 0xFFFFFFFF, 0}},
      {"dcl_resource_texture3d (float x4) T2[3:3], space=1",
       [](Assembler& a) {
         // The return type is repeated for four components, 4 bits each: 5 for float gives 0x5555.
         // The dimension goes into the opcode token, 5 << 11 = 0x2800.
         a.OpDclResource(ResourceDimension::kTexture3D,
                         ResourceReturnTypeX4Token(ResourceReturnType::kFloat),
                         Src::Range(OperandType::kResource, 2, 3, 3), 1);
       },
       {0x07002858, 0x00307E46, 2, 3, 3, 0x5555, 1}},
      {"dcl_resource_raw T0[0:0]",
       [](Assembler& a) { a.OpDclResourceRaw(Src::Range(OperandType::kResource, 0, 0, 0)); },
       {0x060000A1, 0x00307E46, 0, 0, 0, 0}},
      {"dcl_resource_structured T1[2:2], 16, space=3",
       [](Assembler& a) {
         // The stride comes before the space, both in the arguments and in the words.
         a.OpDclResourceStructured(Src::Range(OperandType::kResource, 1, 2, 2), 16, 3);
       },
       {0x070000A2, 0x00307E46, 1, 2, 2, 16, 3}},
      {"dcl_uav_structured U0[0:0], 8, globally coherent",
       [](Assembler& a) {
         // Global coherence is bit 16 of the opcode token, clear of the length bits above it.
         a.OpDclUnorderedAccessViewStructured(
             kUAVFlagGloballyCoherent, Src::Range(OperandType::kUnorderedAccessView, 0, 0, 0), 8);
       },
       {0x0701009E, 0x0031EE46, 0, 0, 0, 8, 0}},
      {"dcl_uav_typed_buffer (uint x4) U1[1:1], rasterizer ordered",
       [](Assembler& a) {
         // Two settings share the token here: the buffer dimension at 0x800 and the rasterizer
         // ordered flag at 0x20000.
         a.OpDclUnorderedAccessViewTyped(
             ResourceDimension::kBuffer, kUAVFlagRasterizerOrdered,
             ResourceReturnTypeX4Token(ResourceReturnType::kUInt),
             Src::Range(OperandType::kUnorderedAccessView, 1, 1, 1));
       },
       {0x0702089C, 0x0031EE46, 1, 1, 1, 0x4444, 0}},
      {"dcl_uav_raw U0[0:0], globally coherent",
       [](Assembler& a) {
         // A raw view has neither a stride nor a return type, so it is one word shorter than the
         // structured and typed forms.
         a.OpDclUnorderedAccessViewRaw(kUAVFlagGloballyCoherent,
                                       Src::Range(OperandType::kUnorderedAccessView, 0, 0, 0));
       },
       {0x0601009D, 0x0031EE46, 0, 0, 0, 0}},
      {"dcl_globalFlags forceEarlyDepthStencil",
       [](Assembler& a) { a.OpDclGlobalFlags(kGlobalFlagForceEarlyDepthStencil); },
       {0x0100206A}},
      {"dcl_indexableTemp x0[16], 4",
       [](Assembler& a) { a.OpDclIndexableTemp(0, 16, 4); }, {0x04000069, 0, 16, 4}},
      {"dcl_thread_group 8, 4, 1", [](Assembler& a) { a.OpDclThreadGroup(8, 4, 1); },
       {0x0400009B, 8, 4, 1}},
      {"dcl_input_control_point_count 3",
       [](Assembler& a) { a.OpDclInputControlPointCount(3); }, {0x01001893}},
      {"dcl_tessellator_domain quad",
       [](Assembler& a) { a.OpDclTessellatorDomain(TessellatorDomain::kQuad); },
       {0x01001895}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code_.clear();
    stat_ = {};
    c.emit(a_);
    EXPECT_THAT(code_, ElementsAreArray(c.words));
    EXPECT_EQ(LengthOf(code_[0]), code_.size());
    // Checks two counters instead of the full statistics, because some of these declarations
    // record values of their own, such as the indexable temp size and the control point count.
    EXPECT_EQ(stat_.instruction_count, 0u);
    EXPECT_EQ(stat_.dcl_count, 0u);
  }
}

// Custom data does not use the 7-bit length field: the block length is the second word, which
// allows tables longer than 127 words. LengthOf therefore does not apply to this block.
TEST_F(DxbcAssembler, ImmediateConstantBufferIsACustomDataBlockReadByIndex) {
  const uint32_t table[8] = {1, 2, 3, 4, 0x3F800000, 6, 7, 8};
  // The count is in words, not in four-component rows: 8 values plus 2 header words give the 10 in
  // the block.
  a_.OpDclImmediateConstantBuffer(table, 8);
  // customdata of the immediate constant buffer class, the block's length
  // with its two header dwords, then the table unchanged.
  EXPECT_THAT(code_, ElementsAre(0x00001835, 10, 1, 2, 3, 4, 0x3F800000, 6, 7, 8));
  // Neither the declaration nor the size of the table raises any counter.
  EXPECT_EQ(AsArray(stat_), AsArray(Statistics{}));

  code_.clear();
  // mov r1.x, icb[r0.x + 5].x
  a_.OpMov(Dest::R(1, 0b0001), Src::ICB(Index::Relative(0, 0, 5), kSwizzleXXXX));
  EXPECT_THAT(code_, ElementsAre(0x07000036, 0x00100012, 1, 0x00D0900A, 5, 0x0010000A, 0));
}

// Unlike the resource bindings, these raise dcl_count by one each and change no other counter.
// Registers without an index, such as vThreadID, vCoverage and oDepthLE, take one operand word, so
// their declarations are 2 words long. A system value adds its name as the last word.
TEST_F(DxbcAssembler, InputOutputDeclarationsCountAsDeclarations) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> emit;
    Words words;
  } cases[] = {
      {"dcl_input v0.x", [](Assembler& a) { a.OpDclInput(Dest::V1D(0, 0b0001)); },
       {0x0300005F, 0x00101012, 0}},
      {"dcl_input vThreadID.xyz", [](Assembler& a) { a.OpDclInput(Dest::VThreadID()); },
       {0x0200005F, 0x00020072}},
      {"dcl_input vCoverage", [](Assembler& a) { a.OpDclInput(Dest::VCoverage()); },
       {0x0200005F, 0x00023001}},
      {"dcl_input_sgv v0.x, vertex_id",
       [](Assembler& a) { a.OpDclInputSGV(Dest::V1D(0, 0b0001), Name::kVertexID); },
       {0x04000060, 0x00101012, 0, 6}},
      {"dcl_input_ps linear centroid v1.xyzw",
       [](Assembler& a) { a.OpDclInputPS(InterpolationMode::kLinearCentroid, Dest::V1D(1)); },
       {0x03001862, 0x001010F2, 1}},
      {"dcl_input_ps_sgv v2.x, is_front_face",
       [](Assembler& a) { a.OpDclInputPSSGV(Dest::V1D(2, 0b0001), Name::kIsFrontFace); },
       {0x04000063, 0x00101012, 2, 9}},
      {"dcl_input_ps_siv linear noperspective sample v3.xy, position",
       [](Assembler& a) {
         // The interpolation mode starts at bit 11 of the opcode token, here 7 << 11 = 0x3800, and
         // the system value name follows the register.
         a.OpDclInputPSSIV(InterpolationMode::kLinearNoPerspectiveSample, Dest::V1D(3, 0b0011),
                           Name::kPosition);
       },
       {0x04003864, 0x00101032, 3, 1}},
      {"dcl_output o0.xyzw", [](Assembler& a) { a.OpDclOutput(Dest::O(0)); },
       {0x03000065, 0x001020F2, 0}},
      {"dcl_output oDepthLE", [](Assembler& a) { a.OpDclOutput(Dest::ODepthLE()); },
       {0x02000065, 0x00027001}},
      {"dcl_output_siv o4.xy, clip_distance",
       [](Assembler& a) { a.OpDclOutputSIV(Dest::O(4, 0b0011), Name::kClipDistance); },
       {0x04000067, 0x00102032, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code_.clear();
    stat_ = {};
    c.emit(a_);
    EXPECT_THAT(code_, ElementsAreArray(c.words));
    EXPECT_EQ(LengthOf(code_[0]), code_.size());
    // The full comparison is possible here because these declarations leave no value in the
    // statistics besides the count.
    EXPECT_EQ(AsArray(stat_), AsArray(Expected({{&Statistics::dcl_count, 1}})));
  }
}

// Array sizes accumulate over declarations: 16 + 8 = 24 registers, with the component count of 4
// not multiplied in.
TEST_F(DxbcAssembler, IndexableTempDeclarationsAddUp) {
  a_.OpDclIndexableTemp(0, 16, 4);
  a_.OpDclIndexableTemp(1, 8, 4);
  EXPECT_EQ(stat_.temp_array_count, 24u);
  // The control point count and the domain are stored as values, not added up.
  a_.OpDclInputControlPointCount(4);
  a_.OpDclTessellatorDomain(TessellatorDomain::kTriangle);
  EXPECT_EQ(stat_.control_points, 4u);
  EXPECT_EQ(stat_.tessellator_domain, 2u);
}

// A length computed before writing goes wrong when an operand turns out longer than assumed, and a
// reader that skips by length would then lose its place. The combinations need not form valid
// shaders, since nothing but the word count is compared.
TEST_F(DxbcAssembler, EveryInstructionLengthMatchesWhatItAppends) {
  // Operands with modifiers and relative indices of every shape, through the
  // ops whose lengths are computed before writing.
  const Src sources[] = {
      Src::R(1),
      -Src::R(2).Abs(),
      Src::CB(0, 0, Index::Relative(3, 1, 5)),
      Src::X(0, Index::Relative(4, 2)),
      Src::LF(1.0f, 2.0f, 3.0f, 4.0f),
  };
  // The masks cover a scalar and a vector immediate for the same source, since one written
  // component shrinks it from five words to two. The other two vary the destination: a relative
  // index makes it longer, and oDepth has no index at all.
  const Dest dests[] = {Dest::R(0, 0b0001), Dest::R(0, 0b0110),
                        Dest::X(1, Index::Relative(5, 3, 2)), Dest::ODepth()};
  // Nonzero offsets are passed to several sampling and load ops so that the extra offset token is
  // included in the computed length. A new op with its own length computation belongs in this
  // list.
  std::function<void(Assembler&, const Dest&, const Src&)> ops[] = {
      [](Assembler& a, const Dest& d, const Src& s) { a.OpMovC(d, s, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpBFI(d, s, s, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpDP4(d, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpSinCos(d, d, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpLd(d, s, 0b0111, s, 1); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpLdMS(d, s, 0b0011, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpLdRaw(d, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpStoreRaw(d, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpLdUAVTyped(d, s, 2, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpStoreUAVTyped(d, s, 3, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpSampleL(d, s, 2, s, s, s, 0, 0, -2); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpSampleD(d, s, 3, s, s, s, s, 3); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpLOD(d, s, 3, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpAtomicOr(d, s, 2, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpSampleB(d, s, 2, s, s, s, 1); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpSampleCLZ(d, s, 3, s, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpGather4(d, s, 2, s, s, 3, 0, 1); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpGather4C(d, s, 3, s, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpResInfo(d, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpBufInfo(d, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpLdStructured(d, s, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpStoreStructured(d, s, s, s); },
      [](Assembler& a, const Dest& d, const Src& s) { a.OpIMul(d, d, s, s); },
      [](Assembler& a, const Dest&, const Src& s) { a.OpIf(true, s); },
  };
  // Counts by index because the lambdas have no names; the number in the trace is the position in
  // ops, starting from 0.
  for (size_t op = 0; op < std::size(ops); ++op) {
    for (const Dest& dest : dests) {
      for (const Src& src : sources) {
        SCOPED_TRACE(::testing::Message() << "op " << op << ", dest type "
                                          << static_cast<uint32_t>(dest.type) << ", src type "
                                          << static_cast<uint32_t>(src.type));
        code_.clear();
        ops[op](a_, dest, src);
        // Stops before code_[0] is read from an empty vector.
        ASSERT_FALSE(code_.empty());
        // Holds for 24 ops with 4 destinations and 5 sources, 480 combinations. Bit 31 is not part
        // of the length, so ops with an offset token need no special case.
        EXPECT_EQ(LengthOf(code_[0]), code_.size());
      }
    }
  }
}

}  // namespace
}  // namespace qel::graphics::dxbc

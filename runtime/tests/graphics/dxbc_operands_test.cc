// Operand tokens: indices, destinations and sources.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/graphics/dxbc.h"

namespace qel::graphics::dxbc {
namespace {

using ::testing::ElementsAreArray;
using Words = std::vector<uint32_t>;

// Writes index, destination and source operands straight into a word vector, without an assembler,
// and compares the result with literal tokens. An operand is one token, then an optional modifier
// token, then its index or immediate words; an index can itself contain a nested register operand.
// The write tests also check that GetLength predicts the number of words written, since the two
// are computed by separate calls and must agree. The remaining tests cover masks, swizzle
// composition and default fields. The constant is the bit pattern of 1.0f.
constexpr uint32_t kOneF = 0x3F800000;

TEST(DxbcIndex, WritesImmediateRelativeAndBoth) {
  struct Case {
    const char* name;
    Index index;
    // Tells a reader which words follow: 0 is an immediate, 2 a register, 3 an immediate and then
    // a register. A relative index without an offset takes form 2, so no zero word is written for
    // it.
    uint32_t representation;
    // In 0x0010001A the low digit A selects a single component and the next digit names it, here 1
    // for y. The register number follows in its own word, so r3.y + 5 becomes 5, 0x0010001A, 3.
    Words words;
  } cases[] = {
      {"absolute 7", Index(7), 0, {7}},
      {"r3.y", Index::Relative(3, 1), 2, {0x0010001A, 3}},
      {"r3.y + 5", Index::Relative(3, 1, 5), 3, {5, 0x0010001A, 3}},
      {"r0.x", Index::Relative(0, 0), 2, {0x0010000A, 0}},
      {"r12.w + 1", Index::Relative(12, 3, 1), 3, {1, 0x0010003A, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words code;
    c.index.Write(code);
    EXPECT_THAT(code, ElementsAreArray(c.words));
    EXPECT_EQ(c.index.GetLength(), c.words.size());
    EXPECT_EQ(c.index.GetRepresentation(), c.representation);
  }
}

TEST(DxbcDest, WritesComponentsByOperandType) {
  struct Case {
    const char* name;
    Dest dest;
    // Some operands change shape inside a declaration: vCoverage shrinks to the one-component
    // form, and a sampler gains a component mask. The word count stays the same, which is why
    // GetLength needs no such flag.
    bool in_dcl;
    // A masked token ends in 2 with the write mask in bits 4 to 7, so .xz (0b0101) gives 0x52. The
    // index count starts at bit 20 and the second index's representation at bit 25: x2[r1.z + 3]
    // has two indices, the second of form 3, hence 0x06200000 over the type and mask.
    Words words;
  } cases[] = {
      {"r0.xyzw", Dest::R(0), false, {0x001000F2, 0}},
      {"r5.xz", Dest::R(5, 0b0101), false, {0x00100052, 5}},
      {"r2 without components", Dest::R(2, 0), false, {0x00100000, 2}},
      {"o1.y", Dest::O(1, 0b0010), false, {0x00102022, 1}},
      {"null", Dest::Null(), false, {0x0000D000}},
      {"oDepth", Dest::ODepth(), false, {0x0000C001}},
      {"oMask", Dest::OMask(), false, {0x0000F001}},
      {"oDepthLE", Dest::ODepthLE(), false, {0x00027001}},
      {"oStencilRef", Dest::OStencilRef(), false, {0x00029001}},
      {"vPrim", Dest::VPrim(), true, {0x0000B001}},
      {"vCoverage in a declaration", Dest::VCoverage(), true, {0x00023001}},
      {"vCoverage outside one", Dest::VCoverage(), false, {0x00023012}},
      {"m0", Dest::M(0), false, {0x00110000, 0}},
      {"v[1][0] in a declaration", Dest::V2D(1, 0), true, {0x002010F2, 1, 0}},
      {"x2[r1.z + 3].xy", Dest::X(2, Index::Relative(1, 2, 3), 0b0011), false,
       {0x06203032, 2, 3, 0x0010002A, 1}},
      {"u1[0].x", Dest::U(1, 0, 0b0001), false, {0x0021E012, 1, 0}},
      {"sampler outside a declaration", Dest(OperandType::kSampler, 0b1111, 1, 0), false,
       {0x00106000, 0}},
      {"sampler in a declaration", Dest(OperandType::kSampler, 0b1111, 1, 0), true,
       {0x001060F2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words code;
    c.dest.Write(code, c.in_dcl);
    EXPECT_THAT(code, ElementsAreArray(c.words));
    EXPECT_EQ(c.dest.GetLength(), c.words.size());
  }
}

TEST(DxbcDest, GivesTheMaskItsSourcesSupply) {
  struct Case {
    const char* name;
    Dest dest;
    // Scalar outputs report .x although no mask is passed to them. Null, m0, labels and samplers
    // report 0, even where the operand was built with 0b1111, because they take no component data.
    uint32_t mask;
  } cases[] = {
      {"r0.yz", Dest::R(0, 0b0110), 0b0110},
      {"null", Dest::Null(), 0},
      {"m0", Dest::M(0), 0},
      {"label", Dest(OperandType::kLabel, 0b1111, 1, 0), 0},
      {"sampler", Dest(OperandType::kSampler, 0b1111, 1, 0), 0},
      {"oDepth", Dest::ODepth(), 0b0001},
      {"oMask", Dest::OMask(), 0b0001},
      {"oDepthLE", Dest::ODepthLE(), 0b0001},
      {"oStencilRef", Dest::OStencilRef(), 0b0001},
      {"vPrim", Dest::VPrim(), 0b0001},
      {"u0.xy", Dest::U(0, 0, 0b0011), 0b0011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dest.GetMask(), c.mask);
  }
}

TEST(DxbcSrc, WritesImmediatesForTheComponentsRead) {
  struct Case {
    const char* name;
    Src src;
    bool is_integer;
    // Components of the destination that will be written. One bit gives the short form, a token
    // and one word; several bits give the vector form, a token and four words, with zeros in
    // positions outside the mask. Mask 0 is treated as a scalar read of the first selector.
    uint32_t mask;
    bool force_vector;
    // The swizzle is applied before the words are laid out: (1, 2, 3, 4) read as .wzyx through
    // mask .xz gives 4, 0, 2, 0. Modifiers are folded into the value too, absolute first and then
    // negate: by sign bit for floats, by two's complement for integers. Integer 5 negated as a
    // float is therefore 0x80000005, not -5.
    Words words;
  } cases[] = {
      {"1.0 into .x", Src::LF(1.0f), false, 0b0001, false, {0x00004001, kOneF}},
      {"1.0 into .xy", Src::LF(1.0f), false, 0b0011, false, {0x00004E46, kOneF, kOneF, 0, 0}},
      {"mask 0 takes the swizzle's x", Src::LU(1, 2, 3, 4).Swizzle(kSwizzleWWWW), true, 0, false,
       {0x00004001, 4}},
      {"mask .z takes the swizzle's z", Src::LU(1, 2, 3, 4).Swizzle(MakeSwizzle(3, 2, 1, 0)),
       true, 0b0100, false, {0x00004001, 2}},
      {"swizzled vector", Src::LU(1, 2, 3, 4).Swizzle(MakeSwizzle(3, 2, 1, 0)), true, 0b0101,
       false, {0x00004E46, 4, 0, 2, 0}},
      {"forced vector with one component", Src::LU(7), true, 0b0001, true,
       {0x00004E46, 7, 0, 0, 0}},
      {"negated absolute float 1.0", -Src::LF(1.0f).Abs(), false, 0b0001, false,
       {0x00004001, 0xBF800000}},
      {"absolute float -1.0", Src::LF(-1.0f).Abs(), false, 0b0001, false, {0x00004001, kOneF}},
      {"negated float 1.0", -Src::LF(1.0f), false, 0b0001, false, {0x00004001, 0xBF800000}},
      {"negated absolute integer -5", -Src::LI(-5).Abs(), true, 0b0001, false,
       {0x00004001, uint32_t(-5)}},
      {"absolute integer -5", Src::LI(-5).Abs(), true, 0b0001, false, {0x00004001, 5}},
      {"negated integer 5", -Src::LI(5), true, 0b0001, false, {0x00004001, uint32_t(-5)}},
      {"negated integer read as float", -Src::LI(5), false, 0b0001, false,
       {0x00004001, 0x80000005}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words code;
    c.src.Write(code, c.is_integer, c.mask, c.force_vector);
    EXPECT_THAT(code, ElementsAreArray(c.words));
    EXPECT_EQ(c.src.GetLength(c.mask, c.force_vector), c.words.size());
  }
}

TEST(DxbcSrc, WritesRegisterSwizzlesModifiersAndIndices) {
  struct Case {
    const char* name;
    Src src;
    uint32_t mask;
    bool force_vector;
    bool in_dcl;
    // Registers cannot fold modifiers into a value, so bit 31 announces an extra token right after
    // the first: 0x41 negates, 0x81 takes the absolute value, 0xC1 does both. Index words come
    // after it. For t1[r0.x + 1] read into .xy, the swizzle is x, y, x, x, as positions outside
    // the mask repeat the first one used.
    Words words;
  } cases[] = {
      // .zxyw read into .yw: positions outside the mask repeat y's selector (x).
      {"r1.zxyw into .yw", Src::R(1, MakeSwizzle(2, 0, 1, 3)), 0b1010, false, false,
       {0x00100C06, 1}},
      {"r1.xyzw into .xyzw", Src::R(1), 0b1111, false, false, {0x00100E46, 1}},
      {"r1.zxyw into .y selects x", Src::R(1, MakeSwizzle(2, 0, 1, 3)), 0b0010, false, false,
       {0x0010000A, 1}},
      {"r1.zxyw into .z selects y", Src::R(1, MakeSwizzle(2, 0, 1, 3)), 0b0100, false, false,
       {0x0010001A, 1}},
      {"r1.zxyw with mask 0 selects z", Src::R(1, MakeSwizzle(2, 0, 1, 3)), 0, false, false,
       {0x0010002A, 1}},
      {"r1.zxyw forced vector with mask .w", Src::R(1, MakeSwizzle(2, 0, 1, 3)), 0b1000, true,
       false, {0x00100FF6, 1}},
      {"-r2", -Src::R(2), 0b1111, false, false, {0x80100E46, 0x41, 2}},
      {"|r2|", Src::R(2).Abs(), 0b1111, false, false, {0x80100E46, 0x81, 2}},
      {"-|r2|", -Src::R(2).Abs(), 0b1111, false, false, {0x80100E46, 0xC1, 2}},
      {"cb0[0][r3.y + 5].x", Src::CB(0, 0, Index::Relative(3, 1, 5), kSwizzleXXXX), 0b0001, false,
       false, {0x3030800A, 0, 0, 5, 0x0010001A, 3}},
      {"cb0[0][r3.y].x", Src::CB(0, 0, Index::Relative(3, 1), kSwizzleXXXX), 0b0001, false,
       false, {0x2030800A, 0, 0, 0x0010001A, 3}},
      {"vPrim as a scalar", Src::VPrim(), 0b0001, false, false, {0x0000B001}},
      {"vPrim as a vector", Src::VPrim(), 0b0011, false, false, {0x0000B006}},
      {"vCoverage outside a declaration", Src::VCoverage(), 0b0001, false, false, {0x0002300A}},
      {"vCoverage in a declaration", Src::VCoverage(), 0b0001, false, true, {0x00023001}},
      {"null", Src(OperandType::kNull, kSwizzleXYZW, 0), 0b1111, false, false, {0x0000D000}},
      {"sampler outside a declaration", Src::S(0, 0), 0, false, false, {0x00206000, 0, 0}},
      {"sampler range in a declaration", Src::Range(OperandType::kSampler, 0, 0, 0), 0b1111,
       false, true, {0x00306E46, 0, 0, 0}},
      {"constant buffer range in a declaration",
       Src::Range(OperandType::kConstantBuffer, 3, 2, 5), 0b1111, false, true,
       {0x00308E46, 3, 2, 5}},
      {"t1[r0.x + 1] as a vector", Src::T(1, Index::Relative(0, 0, 1)), 0b0011, true, false,
       {0x06207046, 1, 1, 0x0010000A, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words code;
    c.src.Write(code, false, c.mask, c.force_vector, c.in_dcl);
    EXPECT_THAT(code, ElementsAreArray(c.words));
    EXPECT_EQ(c.src.GetLength(c.mask, c.force_vector), c.words.size());
  }
}

TEST(DxbcSrc, ImmediatesNeverCarryModifierTokensOrIndices) {
  Src src = -Src::LF(2.0f).Abs();
  // Index fields are set by hand on an immediate to prove that Write and GetLength both ignore
  // them; if only one did, the lengths would differ.
  src.index_dimension = 2;
  src.index[0] = Index::Relative(1, 1, 4);
  for (uint32_t mask : {0b0000u, 0b0001u, 0b0011u, 0b1111u}) {
    SCOPED_TRACE(mask);
    Words code;
    src.Write(code, false, mask);
    EXPECT_EQ(code.size(), src.GetLength(mask));
    // Bit 31 would announce a modifier token, but the negation and absolute value belong in the
    // immediate itself.
    EXPECT_EQ(code[0] & (1u << 31), 0u);
    EXPECT_EQ(code[0] & 0x00F00000u, 0u) << "no index dimension";
  }
}

TEST(DxbcSrc, ComposesSwizzlesAndSelections) {
  Src zxyw = Src::R(0, MakeSwizzle(2, 0, 1, 3));
  // Select counts positions in the current swizzle, not register components: position 0 of .zxyw
  // is z, so the result is .zzzz.
  EXPECT_EQ(zxyw.Select(0).swizzle, kSwizzleZZZZ);
  EXPECT_EQ(zxyw.Select(1).swizzle, kSwizzleXXXX);
  EXPECT_EQ(zxyw.Select(3).swizzle, kSwizzleWWWW);
  // Reading .yxww of .zxyw gives .xzww.
  EXPECT_EQ(zxyw.SwizzleSwizzled(MakeSwizzle(1, 0, 3, 3)).swizzle, MakeSwizzle(0, 2, 3, 3));
  // Negation toggles the flag, so applying it twice restores the operand.
  EXPECT_EQ((-(-zxyw)).negate, false);
  // The member call binds tighter than the minus, so this is the negated absolute value and both
  // flags end up set.
  Src abs_neg = -zxyw.Abs();
  EXPECT_TRUE(abs_neg.absolute);
  EXPECT_TRUE(abs_neg.negate);
}

TEST(DxbcSrc, FreshOperandsHaveTheNeutralFields) {
  Src src;
  EXPECT_EQ(src.swizzle, kSwizzleXYZW);
  EXPECT_FALSE(src.absolute);
  EXPECT_FALSE(src.negate);
  for (const Index& index : src.index) {
    EXPECT_EQ(index.index, 0u);
    EXPECT_FALSE(index.is_relative());
  }
  for (uint32_t value : src.immediate) {
    EXPECT_EQ(value, 0u);
  }
  // A default destination writes no components and has no indices, unlike a default source, which
  // reads .xyzw.
  Dest dest;
  EXPECT_EQ(dest.write_mask, 0u);
  EXPECT_EQ(dest.index_dimension, 0u);
}

}  // namespace
}  // namespace qel::graphics::dxbc

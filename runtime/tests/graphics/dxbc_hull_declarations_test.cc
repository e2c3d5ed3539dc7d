// Encodings of the hull shader phases and declarations, and of the hull
// shader's scalar system inputs, with the statistics they set.

#include <cstdint>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/graphics/dxbc.h"

namespace qel::graphics::dxbc {
namespace {

using ::testing::ElementsAreArray;
using Words = std::vector<uint32_t>;

// Runs hull shader ops through an assembler and compares the emitted words, or the statistics they
// set, with literal values. The fixture's vector and statistics are shared by the assembler and
// the assertions, so the table tests clear the vector before each case. LengthOf reads the 7-bit
// word count in bits 24 to 30 of an opcode token, and the table tests require it to match the
// number of words emitted: 0x02000098 must be followed by exactly one more word.
uint32_t LengthOf(uint32_t token) { return (token >> 24) & 0x7F; }

class DxbcHullDeclarations : public ::testing::Test {
 protected:
  // Both this and stat_ must stay declared above a_, because members are constructed in
  // declaration order and the assembler is built from them.
  Words code_;
  Statistics stat_ = {};
  Assembler a_{code_, stat_};
};

TEST_F(DxbcHullDeclarations, PhasesAndPatchDeclarationsEncode) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> emit;
    Words words;
  } cases[] = {
      {"hs_decls", [](Assembler& a) { a.OpHSDecls(); }, {0x01000071}},
      {"hs_control_point_phase", [](Assembler& a) { a.OpHSControlPointPhase(); },
       {0x01000072}},
      {"hs_fork_phase", [](Assembler& a) { a.OpHSForkPhase(); }, {0x01000073}},
      {"hs_join_phase", [](Assembler& a) { a.OpHSJoinPhase(); }, {0x01000074}},
      {"dcl_output_control_point_count 4",
       [](Assembler& a) { a.OpDclOutputControlPointCount(4); }, {0x01002094}},
      {"dcl_output_control_point_count 32",
       [](Assembler& a) { a.OpDclOutputControlPointCount(32); }, {0x01010094}},
      {"dcl_tessellator_partitioning integer",
       [](Assembler& a) { a.OpDclTessellatorPartitioning(TessellatorPartitioning::kInteger); },
       {0x01000896}},
      {"dcl_tessellator_partitioning fractional_even",
       [](Assembler& a) {
         // Fractional even has the value 4, stored from bit 11 up: 4 << 11 is 0x2000, joined to
         // opcode 0x96 and a length of 1 in the top byte. The control point count sits at the same
         // position, so 32 gives 0x10000.
         a.OpDclTessellatorPartitioning(TessellatorPartitioning::kFractionalEven);
       },
       {0x01002096}},
      {"dcl_tessellator_output_primitive triangle_cw",
       [](Assembler& a) {
         // Clockwise is 3, and 3 << 11 is 0x1800; counter-clockwise below is 4, giving 0x2000.
         a.OpDclTessellatorOutputPrimitive(TessellatorOutputPrimitive::kTriangleCW);
       },
       {0x01001897}},
      {"dcl_tessellator_output_primitive triangle_ccw",
       [](Assembler& a) {
         a.OpDclTessellatorOutputPrimitive(TessellatorOutputPrimitive::kTriangleCCW);
       },
       {0x01002097}},
      {"dcl_hs_max_tessfactor 64.0", [](Assembler& a) { a.OpDclHSMaxTessFactor(64.0f); },
       {0x02000098, 0x42800000}},
      {"dcl_hs_fork_phase_instance_count 3",
       [](Assembler& a) { a.OpDclHSForkPhaseInstanceCount(3); }, {0x02000099, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code_.clear();
    c.emit(a_);
    EXPECT_THAT(code_, ElementsAreArray(c.words));
    EXPECT_EQ(LengthOf(code_[0]), code_.size());
    // stat_ is not reset between cases, so a phase marker or declaration that raised either
    // counter would fail here and in the cases after it.
    EXPECT_EQ(stat_.instruction_count, 0u);
    EXPECT_EQ(stat_.dcl_count, 0u);
  }
}

TEST_F(DxbcHullDeclarations, PartitioningAndOutputPrimitiveGoIntoStatistics) {
  a_.OpDclTessellatorPartitioning(TessellatorPartitioning::kFractionalOdd);
  a_.OpDclTessellatorOutputPrimitive(TessellatorOutputPrimitive::kTriangleCCW);
  EXPECT_EQ(stat_.hs_partitioning, 3u);
  EXPECT_EQ(stat_.hs_output_primitive, 4u);
  // Declaring again replaces the stored values: 3 becomes 1 and 4 becomes 3. Merging the bits
  // instead would leave 3 and 7.
  a_.OpDclTessellatorPartitioning(TessellatorPartitioning::kInteger);
  a_.OpDclTessellatorOutputPrimitive(TessellatorOutputPrimitive::kTriangleCW);
  EXPECT_EQ(stat_.hs_partitioning, 1u);
  EXPECT_EQ(stat_.hs_output_primitive, 3u);
}

// The control point and fork instance numbers are one-component operands,
// like the primitive number.
TEST_F(DxbcHullDeclarations, ScalarHullInputsAreOneComponentOperands) {
  struct Case {
    const char* name;
    std::function<void(Assembler&)> emit;
    // The low bits 01 of an operand token mean one component and the type starts at bit 12, so
    // 0x00016001 is type 0x16 with no mask, swizzle or index word. Declaration and source use the
    // same token.
    Words words;
  } cases[] = {
      {"dcl_input vOutputControlPointID",
       [](Assembler& a) { a.OpDclInput(Dest::VOutputControlPointID()); },
       {0x0200005F, 0x00016001}},
      {"dcl_input vForkInstanceID",
       [](Assembler& a) { a.OpDclInput(Dest::VForkInstanceID()); }, {0x0200005F, 0x00017001}},
      {"dcl_input vPrim", [](Assembler& a) { a.OpDclInput(Dest::VPrim()); },
       {0x0200005F, 0x0000B001}},
      {"mov r0.x, vOutputControlPointID",
       [](Assembler& a) { a.OpMov(Dest::R(0, 0b0001), Src::VOutputControlPointID()); },
       {0x04000036, 0x00100012, 0, 0x00016001}},
      {"mov r1.y, vForkInstanceID",
       [](Assembler& a) { a.OpMov(Dest::R(1, 0b0010), Src::VForkInstanceID()); },
       {0x04000036, 0x00100022, 1, 0x00017001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code_.clear();
    c.emit(a_);
    EXPECT_THAT(code_, ElementsAreArray(c.words));
    EXPECT_EQ(LengthOf(code_[0]), code_.size());
  }
}

}  // namespace
}  // namespace qel::graphics::dxbc

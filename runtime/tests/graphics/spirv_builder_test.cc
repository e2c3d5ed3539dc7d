// The SPIR-V builder's structured constructs, read back from the
// disassembly of small compute modules that the validator accepts.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "graphics/spirv/builder.h"
#include "qel_test/spirv_check.h"

namespace qel::test {
namespace {

using graphics::SpirvBuilder;

// Splits on whitespace; runs of blanks count as one separator, and a blank line gives an empty
// list.
std::vector<std::string> Tokens(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> tokens;
  std::string token;
  while (stream >> token) {
    tokens.push_back(token);
  }
  return tokens;
}

// The tokens of the only line with `op`, from the opcode on.
std::vector<std::string> OnlyInstruction(const std::string& disassembly, const std::string& op) {
  // The space after the opcode keeps a search for OpBranch from matching OpBranchConditional.
  std::vector<std::string> lines = SpirvLinesWith(disassembly, op + " ");
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
  // empty list returned. Callers assert the token count before they index.
  EXPECT_EQ(lines.size(), 1u) << op << " in\n" << disassembly;
  if (lines.size() != 1) {
    return {};
  }
  std::vector<std::string> tokens = Tokens(lines[0]);
  // Removes a leading result such as "%9 =", so index 0 is the opcode whether or not the
  // instruction has a result, and the operands start at index 1.
  while (!tokens.empty() && tokens.front() != op) {
    tokens.erase(tokens.begin());
  }
  return tokens;
}

// A compute module around what `body` emits into main.
class ModuleBuilder {
 public:
  // Sets up everything the validator needs around a body: capability, memory model, main and a
  // uniform block. The build point is left in main's entry block, so a test can emit code at once.
  ModuleBuilder() : b_(0x00010000) {
    b_.addCapability(spv::CapabilityShader);
    b_.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    spv::Block* entry;
    // makeFunctionEntry also makes the new entry block the build point, which is why the load and
    // the comparison below land in main.
    function_ = b_.makeFunctionEntry(spv::NoPrecision, b_.makeVoidType(), "main", {}, {}, {},
                                     &entry);
    type_int_ = b_.makeIntType(32);
    type_bool_ = b_.makeBoolType();
    spv::Id type_struct = b_.makeStructType({type_int_}, "Block");
    // Vulkan-style uniform blocks need explicit member offsets and the Block decoration.
    b_.addMemberDecoration(type_struct, 0, spv::DecorationOffset, 0);
    b_.addDecoration(type_struct, spv::DecorationBlock);
    uniform_ = b_.createVariable(spv::NoPrecision, spv::StorageClassUniform, type_struct, "u");
    b_.addDecoration(uniform_, spv::DecorationDescriptorSet, 0);
    b_.addDecoration(uniform_, spv::DecorationBinding, 0);
    // The selector is loaded from a buffer, so it is a run-time value and the branches built on it
    // are not decided by a constant.
    selector_ = b_.createLoad(
        b_.createAccessChain(spv::StorageClassUniform, uniform_, {b_.makeIntConstant(0)}),
        spv::NoPrecision);
    // True when the selector is 0. It is computed in the entry block, which dominates the blocks
    // the tests add later.
    condition_ = b_.createBinOp(spv::OpIEqual, type_bool_, selector_, b_.makeIntConstant(0));
  }

  SpirvBuilder& b() { return b_; }
  spv::Id selector() const { return selector_; }
  spv::Id condition() const { return condition_; }

  // Finishes the module; the validator must accept it.
  std::string Finish() {
    // A block may have only one terminator, so the return is added only if the test left the
    // current block open.
    if (!b_.IsBuildPointTerminated()) {
      b_.makeReturn(true);
    }
    b_.addEntryPoint(spv::ExecutionModelGLCompute, function_, "main");
    b_.addExecutionMode(function_, spv::ExecutionModeLocalSize, 1, 1, 1);
    std::vector<unsigned int> words;
    b_.dump(words);
    // The dump is in unsigned int, while the check helpers take std::uint32_t.
    std::vector<std::uint32_t> module(words.begin(), words.end());
    // An empty message means the module was accepted. The check is not fatal, so the disassembly
    // is still returned for the test's own checks.
    EXPECT_EQ(ValidateSpirv(module), "");
    return DisassembleSpirv(module);
  }

 private:
  SpirvBuilder b_;
  spv::Function* function_;
  spv::Id type_int_;
  spv::Id type_bool_;
  spv::Id uniform_;
  spv::Id selector_;
  spv::Id condition_;
};

TEST(SpirvBuilder, ModuleHeaderCarriesVersionAndGenerator) {
  ModuleBuilder m;
  m.Finish();
  std::vector<unsigned int> words;
  m.b().dump(words);
  // A SPIR-V header is five words: magic number, version, generator, id bound and schema. The
  // version must be the value ModuleBuilder passed to the constructor.
  ASSERT_GE(words.size(), 5u);
  EXPECT_EQ(words[0], 0x07230203u);
  EXPECT_EQ(words[1], 0x00010000u);
  EXPECT_EQ(words[2], 0x001A0001u);
}

TEST(SpirvBuilder, IfWhoseThenPartBranchedAwayGetsNoSecondTerminator) {
  ModuleBuilder m;
  SpirvBuilder::IfBuilder if_builder(m.condition(), spv::SelectionControlDontFlattenMask, m.b());
  // With true, makeReturn stays in the block it has just ended instead of opening a new one, so
  // the next line can see the terminator.
  m.b().makeReturn(true);
  EXPECT_TRUE(m.b().IsBuildPointTerminated());
  // Ends the construct without a branch from the then part, which already returned, and moves on
  // to the merge block, where Finish puts the second return.
  if_builder.makeEndIf(false);
  std::string merge_label = std::to_string(if_builder.merge_block().getId());
  std::string text = m.Finish();
  std::vector<std::string> merge = OnlyInstruction(text, "OpSelectionMerge");
  std::vector<std::string> branch = OnlyInstruction(text, "OpBranchConditional");
  // The opcode, the merge label and the control mask make three tokens; the conditional branch has
  // the opcode, the condition and two targets.
  ASSERT_EQ(merge.size(), 3u);
  ASSERT_EQ(branch.size(), 4u);
  EXPECT_EQ(merge[1], "%" + merge_label);
  EXPECT_EQ(merge[2], "DontFlatten");
  // The false target is the merge block.
  EXPECT_EQ(branch[3], merge[1]);
  // The then block holds only its return.
  EXPECT_EQ(CountSpirvLines(text, "OpReturn"), 2u);
}

TEST(SpirvBuilder, IfBranchWeightsOnlyWhenAnyIsSet) {
  struct Case {
    std::uint32_t then_weight, else_weight;
    // Expected length of OpBranchConditional: four tokens without weights, six with both. In {0,
    // 3} a single nonzero weight is enough for the pair to be written, the zero included.
    std::size_t tokens;
  } cases[] = {{0, 0, 4}, {1, 2, 6}, {0, 3, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.then_weight << ", " << c.else_weight);
    ModuleBuilder m;
    SpirvBuilder::IfBuilder if_builder(m.condition(), spv::SelectionControlMaskNone, m.b(),
                                       c.then_weight, c.else_weight);
    // Both parts stay empty; true asks for the branch to the merge block, since neither part ended
    // itself.
    if_builder.makeBeginElse(true);
    if_builder.makeEndIf(true);
    std::string text = m.Finish();
    std::vector<std::string> branch = OnlyInstruction(text, "OpBranchConditional");
    ASSERT_EQ(branch.size(), c.tokens);
    if (c.tokens == 6) {
      EXPECT_EQ(branch[4], std::to_string(c.then_weight));
      EXPECT_EQ(branch[5], std::to_string(c.else_weight));
    }
  }
}

TEST(SpirvBuilder, IfMergePhiTakesTheValueOfEachPart) {
  ModuleBuilder m;
  spv::Id before = m.b().makeIntConstant(7);
  // Must be read before the IfBuilder exists, because its constructor moves the build point into
  // the then block.
  spv::Id header = m.b().getBuildPoint()->getId();
  SpirvBuilder::IfBuilder if_builder(m.condition(), spv::SelectionControlDontFlattenMask, m.b());
  spv::Id then_value =
      m.b().createBinOp(spv::OpIAdd, m.b().makeIntType(32), m.selector(), m.b().makeIntConstant(1));
  // Likewise read before makeEndIf moves the build point to the merge block. A phi names the block
  // a value arrives from.
  spv::Id then_parent = m.b().getBuildPoint()->getId();
  if_builder.makeEndIf(true);
  // Made directly after makeEndIf, since OpPhi has to come before the other instructions of its
  // block.
  spv::Id phi = if_builder.createMergePhi(then_value, before);
  (void)phi;
  std::string text = m.Finish();
  std::vector<std::string> tokens = OnlyInstruction(text, "OpPhi");
  // OpPhi, the result type, then two pairs of value and parent block: the parents are at index 3
  // and 5.
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[3], "%" + std::to_string(then_parent));
  // Without an else part the other value comes from the header.
  EXPECT_EQ(tokens[5], "%" + std::to_string(header));
  EXPECT_NE(tokens[3], tokens[5]);
}

TEST(SpirvBuilder, SwitchWithoutDefaultUsesTheMergeAsDefault) {
  ModuleBuilder m;
  SpirvBuilder::SwitchBuilder switch_builder(m.selector(), spv::SelectionControlDontFlattenMask,
                                             m.b());
  switch_builder.makeBeginCase(3);
  // No default segment was begun, so the default target has to be filled in here.
  switch_builder.makeEndSwitch();
  std::string text = m.Finish();
  std::vector<std::string> merge = OnlyInstruction(text, "OpSelectionMerge");
  std::vector<std::string> op = OnlyInstruction(text, "OpSwitch");
  ASSERT_EQ(merge.size(), 3u);
  // OpSwitch, selector, default target, then one pair of literal and block. The last check shows
  // that even an empty case gets a block of its own.
  ASSERT_EQ(op.size(), 5u);
  EXPECT_EQ(op[2], merge[1]);
  EXPECT_EQ(op[3], "3");
  EXPECT_NE(op[4], merge[1]);
}

TEST(SpirvBuilder, SwitchCaseLiteralsShareTheirBlockInOrder) {
  ModuleBuilder m;
  SpirvBuilder::SwitchBuilder switch_builder(m.selector(), spv::SelectionControlDontFlattenMask,
                                             m.b());
  switch_builder.makeBeginDefault();
  switch_builder.makeBeginCase(5);
  // Adds another literal to the case begun last, so 9, 6 and 7 all lead to the block of case 5.
  switch_builder.addCurrentCaseLiteral(9);
  switch_builder.addCurrentCaseLiteral(6);
  switch_builder.addCurrentCaseLiteral(7);
  switch_builder.makeBeginCase(1);
  switch_builder.makeEndSwitch();
  std::string text = m.Finish();
  std::vector<std::string> op = OnlyInstruction(text, "OpSwitch");
  // Three leading tokens plus five pairs of literal and target make 13. Literals are at the odd
  // indices from 3 and their targets follow, in the order they were added and not sorted.
  ASSERT_EQ(op.size(), 13u);
  EXPECT_EQ((std::vector<std::string>{op[3], op[5], op[7], op[9], op[11]}),
            (std::vector<std::string>{"5", "9", "6", "7", "1"}));
  EXPECT_EQ(op[6], op[4]);
  EXPECT_EQ(op[8], op[4]);
  EXPECT_EQ(op[10], op[4]);
  // Case 1 was begun separately and must not share the block of case 5.
  EXPECT_NE(op[12], op[4]);
  // The default segment was begun, so it is the default target.
  std::vector<std::string> merge = OnlyInstruction(text, "OpSelectionMerge");
  ASSERT_EQ(merge.size(), 3u);
  EXPECT_NE(op[2], merge[1]);
}

TEST(SpirvBuilder, TerminatedCaseGetsNoBranchToTheMerge) {
  ModuleBuilder m;
  SpirvBuilder::SwitchBuilder switch_builder(m.selector(), spv::SelectionControlDontFlattenMask,
                                             m.b());
  switch_builder.makeBeginCase(0);
  // Ends case 0 by itself. Beginning case 1 must then add no branch after the return, which would
  // be a second terminator.
  m.b().makeReturn(true);
  switch_builder.makeBeginCase(1);
  switch_builder.makeEndSwitch();
  std::string text = m.Finish();
  std::vector<std::string> merge = OnlyInstruction(text, "OpSelectionMerge");
  ASSERT_EQ(merge.size(), 3u);
  // Only case 1 falls to the merge block.
  EXPECT_EQ(CountSpirvLines(text, "OpBranch " + merge[1]), 1u);
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// The memoised constants and pointer types: one id per distinct value (float
// bits, not float equality), the id glslang's own lookup gives, and a module
// that carries each constant once.
TEST(SpirvBuilder, MemoisedScalarConstantsAreOnePerBitPattern) {
  // A float given by its bits, because several of these values cannot be told apart or matched by
  // comparing floats.
  struct Row {
    const char* name;
    std::uint32_t bits;
  };
  const Row rows[] = {
      {"+0.0", 0x00000000}, {"-0.0", 0x80000000},       {"1.0", 0x3F800000},
      {"-1.0", 0xBF800000}, {"quiet NaN", 0x7FC00000}, {"NaN payload 1", 0x7FC00001},
      {"signalling NaN", 0x7F800001}, {"negative NaN", 0xFFC00000},
      {"+infinity", 0x7F800000}, {"denormal", 0x00000001},
  };
  ModuleBuilder m;
  SpirvBuilder& b = m.b();
  // Calls through the base type use spv::Builder's own functions, so equal ids show that the
  // memoised calls and the plain lookup agree on one constant.
  spv::Builder& glslang = b;
  std::vector<spv::Id> float_ids;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Float equality would treat +0.0 and -0.0 as one value and would never find a NaN again,
    // since a NaN is unequal even to itself. The bits keep all ten rows apart.
    float value = std::bit_cast<float>(row.bits);
    spv::Id id = b.makeFloatConstant(value);
    EXPECT_EQ(b.getConstantScalar(id), row.bits);
    EXPECT_EQ(b.makeFloatConstant(value), id);
    EXPECT_EQ(glslang.makeFloatConstant(value), id);
    // Compares with the ids of the earlier rows, so by the end every pair of rows has been
    // checked.
    for (spv::Id other : float_ids) {
      EXPECT_NE(id, other);
    }
    float_ids.push_back(id);
    // Integers of the same bits are constants of other types.
    spv::Id uint_id = b.makeUintConstant(row.bits);
    // The cast keeps the 32 bits: 0x80000000 becomes the smallest int. Signed and unsigned
    // constants differ by type and need separate ids.
    spv::Id int_id = b.makeIntConstant(int(row.bits));
    EXPECT_NE(uint_id, id);
    EXPECT_NE(int_id, id);
    EXPECT_NE(int_id, uint_id);
    EXPECT_EQ(b.makeUintConstant(row.bits), uint_id);
    EXPECT_EQ(glslang.makeUintConstant(row.bits), uint_id);
    EXPECT_EQ(b.makeIntConstant(int(row.bits)), int_id);
    EXPECT_EQ(glslang.makeIntConstant(int(row.bits)), int_id);
    EXPECT_EQ(b.getConstantScalar(uint_id), row.bits);
  }
  // Specialisation constants stay distinct for their own decorations.
  EXPECT_NE(b.makeFloatConstant(1.0f, true), b.makeFloatConstant(1.0f, true));
  // A specialisation constant must not be handed out for a plain one of the same value, or
  // decorating it would affect both.
  EXPECT_NE(b.makeUintConstant(7, true), b.makeUintConstant(7));
  // Specialisation constants are written with another opcode, so the extra 1.0 values above do not
  // disturb the count of OpConstant lines.
  std::string disassembly = m.Finish();
  // Each bit pattern is in the module once.
  EXPECT_EQ(SpirvLinesWith(disassembly, "OpConstant %float ").size(), std::size(rows))
      << disassembly;
}

TEST(SpirvBuilder, MemoisedCompositesAndPointersMatchTheirParts) {
  ModuleBuilder m;
  SpirvBuilder& b = m.b();
  spv::Builder& glslang = b;
  spv::Id type_float = b.makeFloatType(32);
  spv::Id type_float2 = b.makeVectorType(type_float, 2);
  spv::Id zero = b.makeFloatConstant(0.0f);
  // Equal to zero as a float but a different constant, so a composite built from it needs its own
  // id as well.
  spv::Id negative_zero = b.makeFloatConstant(-0.0f);
  spv::Id one = b.makeFloatConstant(1.0f);
  struct Row {
    const char* name;
    std::vector<spv::Id> members;
  };
  // The rows differ in member order, in the sign of a zero or in one member, so a lookup that
  // ignored any of these would give two rows the same id.
  const Row rows[] = {
      {"(0, 1)", {zero, one}},
      {"(1, 0)", {one, zero}},
      {"(-0, 1)", {negative_zero, one}},
      {"(0, 0)", {zero, zero}},
  };
  std::vector<spv::Id> ids;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    spv::Id id = b.makeCompositeConstant(type_float2, row.members);
    EXPECT_EQ(b.makeCompositeConstant(type_float2, row.members), id);
    // The plain lookup must find the composite already made instead of adding a second one.
    EXPECT_EQ(glslang.makeCompositeConstant(type_float2, row.members), id);
    for (spv::Id other : ids) {
      EXPECT_NE(id, other);
    }
    ids.push_back(id);
  }
  EXPECT_NE(b.makeCompositeConstant(type_float2, {zero, one}, true),
            b.makeCompositeConstant(type_float2, {zero, one}));

  // A pointer type is identified by its storage class together with its pointee. These three
  // differ in one or both, so none may share an id.
  spv::Id function_float = b.makePointer(spv::StorageClassFunction, type_float);
  spv::Id private_float = b.makePointer(spv::StorageClassPrivate, type_float);
  spv::Id function_float2 = b.makePointer(spv::StorageClassFunction, type_float2);
  EXPECT_NE(function_float, private_float);
  EXPECT_NE(function_float, function_float2);
  EXPECT_NE(private_float, function_float2);
  EXPECT_EQ(b.makePointer(spv::StorageClassFunction, type_float), function_float);
  EXPECT_EQ(glslang.makePointer(spv::StorageClassFunction, type_float), function_float);
  EXPECT_EQ(glslang.makePointer(spv::StorageClassPrivate, type_float), private_float);
  // Reads the pointee back from the pointer type, to check that the id stands for the requested
  // type and is not just unique.
  EXPECT_EQ(b.getContainedTypeId(function_float2), type_float2);
  // Called for the validation inside it; the returned text is not needed.
  m.Finish();
}

}  // namespace
}  // namespace qel::test

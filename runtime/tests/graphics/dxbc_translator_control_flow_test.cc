// Guest control flow as host flow control, read back token by token in both
// block structures: exec conditionals, labels, loops, jumps, allocs, and the
// shape of the switch form this host's shader layer needs.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dxbc_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Kind = CfProgram::Kind;
using Ops = std::vector<std::uint32_t>;

// DXBC opcode numbers. The enum is unscoped over uint32_t so that its values compare with
// DxbcInstruction::opcode and fill an Ops list without casts.
enum Op : std::uint32_t {
  kAnd = 1,
  kBreak = 2,
  kBreakC = 3,
  kCase = 6,
  kContinueC = 8,
  kDefault = 10,
  kElse = 18,
  kEndIf = 21,
  kEndLoop = 22,
  kEndSwitch = 23,
  kIAdd = 30,
  kIf = 31,
  kIBFE = 139,
  kLoop = 48,
  kMov = 54,
  kMovC = 55,
  kSwitch = 76,
  kUBFE = 138,
  kUGE = 80,
};
constexpr std::uint32_t kOperandConstantBuffer = 8;

// The vendor is what steers the translator; switch_form tells the test which structure to expect
// and tells GuestBlocks how to cut out the guest code, so the two have to agree. The AMD entry
// also relies on the dxbc_switch setting being on.
struct Form {
  const char* name;
  Vendor vendor;
  bool switch_form;
};
constexpr Form kForms[] = {{"switch", Vendor::kAMD, true}, {"if chain", Vendor::kIntel, false}};

// Builds a new translator for each call, so no state passes between forms. The defaults describe a
// pixel shader; a vertex shader has to pass both its type and a vertex key. A failed translation
// is recorded but does not stop the caller.
DxbcTranslated Translate(const Form& form, const ucode::Program& program,
                         xenos::ShaderType type = xenos::ShaderType::kPixel,
                         std::uint64_t key = PixelKey{}.value()) {
  ProbeTranslator t({.vendor = form.vendor});
  DxbcTranslated shader = TranslateDxbc(t, type, program, key);
  EXPECT_TRUE(shader.valid);
  return shader;
}

// The program counter move of a jump: mov r.y, label.
void ExpectJumpTo(const std::vector<DxbcInstruction>& code, std::size_t at, std::uint32_t label) {
  ASSERT_LT(at + 1, code.size());
  EXPECT_EQ(code[at].opcode, kMov);
  std::vector<DxbcOperand> mov = OperandsOf(code[at]);
  ASSERT_EQ(mov.size(), 2u);
  EXPECT_EQ(mov[0].selection, 0b0010u);
  EXPECT_EQ(mov[1].immediate[0], label);
  // The new program counter has no effect until the main loop starts over and selects a block by
  // it, so the continuec comes right after the mov.
  EXPECT_EQ(code[at + 1].opcode, kContinueC);
}

TEST(DxbcTranslatorControlFlow, ExecConditionalsOnBoolConstants) {
  // No ALU callback is set, so the WriteRegister instructions leave no code and an if is directly
  // followed by its endif. That lets the whole opcode list be compared.
  CfProgram p;
  p.Exec({.kind = Kind::kCondExec, .bool_constant = 37, .condition = true}, {WriteRegister(0)})
      .Exec({.kind = Kind::kCondExec, .bool_constant = 37, .condition = true}, {WriteRegister(0)})
      .Exec({.kind = Kind::kCondExec, .bool_constant = 37, .condition = false, .end = true},
            {WriteRegister(0)});
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    DxbcTranslated shader = Translate(form, p.program());
    std::vector<DxbcInstruction> guest = GuestBlocks(shader, form.switch_form);
    // One if for the first two, closed and reopened for the other condition.
    Ops expected = {kAnd, kIf, kEndIf, kAnd, kIf};
    // The ending exec is conditional, so the exit sits inside the second if. In the switch form a
    // breakc there would leave just the switch, so the exit goes through the program counter; in
    // the if chain breakc leaves the main loop directly.
    if (form.switch_form) {
      expected.insert(expected.end(), {kMov, kContinueC});
    } else {
      expected.push_back(kBreakC);
    }
    expected.push_back(kEndIf);
    EXPECT_EQ(OpcodesOf(guest), expected);
    ASSERT_EQ(guest.size(), expected.size());
    EXPECT_TRUE(guest[1].test_nonzero());
    EXPECT_FALSE(guest[4].test_nonzero());
    // Bool 37: register 0, component 1, bit 5.
    std::vector<DxbcOperand> test = OperandsOf(guest[0]);
    ASSERT_EQ(test.size(), 3u);
    EXPECT_EQ(test[1].type, kOperandConstantBuffer);
    // Indices 1 and 2 are the buffer and the register in it. Bools are packed 32 to a component:
    // 37 = 1 * 32 + 5 gives component 1 and bit 5, and register 0 covers bools 0 to 127.
    EXPECT_EQ(test[1].indices[1].immediate, 2u) << "b2";
    EXPECT_EQ(test[1].indices[2].immediate, 0u);
    EXPECT_EQ(test[1].Swizzle() & 3, 1u);
    EXPECT_EQ(test[2].immediate[0], 1u << 5);
    if (form.switch_form) {
      // The end of the shader: no case matches the program counter.
      EXPECT_EQ(OperandsOf(guest[5])[1].immediate[0], 0xFFFFFFFFu);
    }
  }
}

TEST(DxbcTranslatorControlFlow, ALabelClosesOpenConditionals) {
  // Instructions 0 to 2 test bool 2 for the same value, so one if can serve all three. Instruction
  // 3 is the jump's target and can be reached without passing that test, so the if must not reach
  // across it.
  CfProgram p;
  p.Exec({.kind = Kind::kCondExec, .bool_constant = 2}, {WriteRegister(0)})
      .Add(ucode::Jump({.target = 3, .condition_kind = ucode::Condition::kBoolConstant,
                        .bool_constant = 2, .condition = true}))
      .Exec({.kind = Kind::kCondExec, .bool_constant = 2}, {WriteRegister(0)})
      .Exec({.end = true}, {WriteRegister(0)});
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    DxbcTranslated shader = Translate(form, p.program());
    std::vector<DxbcInstruction> guest = GuestBlocks(shader, form.switch_form);
    // The jump shares the exec's if; at label 3 it is closed first.
    Ops expected = {kAnd, kIf, kMov, kContinueC, kEndIf};
    if (form.switch_form) {
      expected.insert(expected.end(), {kMov, kContinueC, kBreak, kCase, kMov, kContinueC});
    } else {
      // This endif closes label 0's block. Label 3's test is 3 >= pc, so its block runs both after
      // falling through with pc still 0 and after the jump with pc 3; unlike in the switch form,
      // falling through needs no mov.
      expected.insert(expected.end(), {kEndIf, kUGE, kIf, kBreakC});
    }
    EXPECT_EQ(OpcodesOf(guest), expected);
    ExpectJumpTo(guest, 2, 3);
    if (form.switch_form && guest.size() == expected.size()) {
      ExpectJumpTo(guest, 5, 3);
      EXPECT_EQ(OperandsOf(guest[8])[0].immediate[0], 3u) << "case 3";
    } else if (guest.size() == expected.size()) {
      std::vector<DxbcOperand> uge = OperandsOf(guest[6]);
      EXPECT_EQ(uge[1].immediate[0], 3u) << "3 >= program counter";
      EXPECT_TRUE(guest[7].test_nonzero());
    }
  }
}

TEST(DxbcTranslatorControlFlow, PredicatedExecsAndInstructions) {
  ucode::Alu setp = WriteRegister(1);
  setp.scalar_opcode = 27;
  ucode::Alu predicated = WriteRegister(2);
  predicated.predicated = true;
  predicated.predicate_condition = true;
  ucode::Alu predicated_false = predicated;
  predicated_false.predicate_condition = false;
  // The first exec and its first instruction ask for the same predicate value, so that instruction
  // needs no if of its own. The setp comes last, so the value tested by the open if is out of date
  // when the second exec starts, although its condition is the same.
  CfProgram p;
  p.Exec({.kind = Kind::kPredExec, .condition = true}, {predicated, setp})
      .Exec({.kind = Kind::kPredExec, .condition = true}, {predicated_false})
      .Exec({.end = true}, {});
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    ProbeTranslator t({.vendor = form.vendor});
    t.on_alu = StandInAlu;
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kPixel, p.program(),
                                          PixelKey{}.value());
    std::vector<std::uint32_t> ops = OpcodesOf(GuestBlocks(shader, form.switch_form));
    // The exec's if covers the first instruction; after the predicate is
    // written the second exec reopens it, and the instruction of the other
    // condition gets its own if inside.
    Ops expected = {kIf, kMov, kMov, kMov, kMov, /*eq p0*/ 24,
                    kEndIf, kIf, kIf, kMov, kMov, kEndIf, kEndIf};
    if (form.switch_form) {
      expected.insert(expected.end(), {kMov, kContinueC});
    } else {
      expected.push_back(kBreakC);
    }
    EXPECT_EQ(ops, expected);
  }
}

TEST(DxbcTranslatorControlFlow, LoopsSkipPushStepAndPop) {
  struct Case {
    const char* name;
    bool repeat;
    bool predicated_break;
    bool break_condition;
  } cases[] = {
      {"counted", false, false, false},
      {"repeat", true, false, false},
      {"predicated break on true", false, true, true},
      {"predicated break on false", false, true, false},
  };
  for (const Case& c : cases) {
    for (const Form& form : kForms) {
      SCOPED_TRACE(std::string(c.name) + ", " + form.name);
      CfProgram p;
      // Instruction 0 is the loop start, 1 the body, 2 the loop end and 3 the exit. The start
      // skips to 3, past the loop end, and the end goes back to 1, because going back to 0 would
      // push the count and aL again.
      p.Add(ucode::LoopStart(3, 5, c.repeat))
          .Exec({}, {WriteRegister(0)})
          .Add(ucode::LoopEnd(1, 5, c.predicated_break, c.break_condition))
          .Exec({.end = true}, {});
      DxbcTranslated shader = Translate(form, p.program());
      std::vector<DxbcInstruction> guest = GuestBlocks(shader, form.switch_form);

      // Loop start: skip when the count is 0, before the stacks move.
      Ops start = {kAnd, kIf, kMov, kContinueC, kEndIf, kMov, kMov, kMov};
      // With repeat no start value for aL is read from the constant; x is filled by the push
      // itself, whose mask then covers it (0b1111 instead of 0b1110).
      if (!c.repeat) {
        start.push_back(kUBFE);
      }
      ASSERT_GE(guest.size(), start.size());
      EXPECT_EQ(OpcodesOf(std::span(guest).first(start.size())), start);
      EXPECT_FALSE(guest[1].test_nonzero());
      ExpectJumpTo(guest, 2, 3);
      // Loop constant 5: register 2 + 1, component 1; count in bits 0-7.
      std::vector<DxbcOperand> count = OperandsOf(guest[0]);
      EXPECT_EQ(count[1].indices[2].immediate, 3u);
      EXPECT_EQ(count[1].Swizzle() & 3, 1u);
      // For a loop constant of 0x00FF0203 the count is 3 (bits 0-7), aL starts at 2 (bits 8-15)
      // and the signed step is -1 (bits 16-23).
      EXPECT_EQ(count[2].immediate[0], 0xFFu);
      std::vector<DxbcOperand> push_count = OperandsOf(guest[5]);
      // The stack is one register with its top in x. A mov reads its whole source before it
      // writes, so r.yzw = r.xxyz pushes in one step: (a, b, c, d) becomes (a, a, b, c), with x
      // left for the new count and the deepest entry d dropped.
      EXPECT_EQ(push_count[0].selection, 0b1110u);
      EXPECT_EQ(push_count[1].Swizzle(), graphics::dxbc::MakeSwizzle(0, 0, 1, 2));
      std::vector<DxbcOperand> push_al = OperandsOf(guest[7]);
      EXPECT_EQ(push_al[0].selection, c.repeat ? 0b1111u : 0b1110u);
      if (!c.repeat) {
        std::vector<DxbcOperand> al = OperandsOf(guest[8]);
        EXPECT_EQ(al[1].immediate[0], 8u);
        EXPECT_EQ(al[2].immediate[0], 8u);
      }

      // Loop end: from its iadd of -1 to the end of the guest code.
      auto end = std::find_if(guest.begin() + std::ptrdiff_t(start.size()), guest.end(),
                              [](const DxbcInstruction& i) { return i.opcode == kIAdd; });
      ASSERT_NE(end, guest.end());
      std::vector<DxbcInstruction> tail(end, guest.end());
      Ops expected = {kIAdd};
      // A predicated break gets no jump of its own. The movc replaces the count by 0 when the
      // predicate matches, and the if that follows treats this like a loop that has run out, so
      // both ways out pop the stacks.
      if (c.predicated_break) {
        expected.push_back(kMovC);
      }
      // The if branch pops the count and aL with two movs each; the else branch adds the step to
      // aL and jumps back. The pops belong to the exit path alone, as another pass still needs the
      // top entries.
      expected.insert(expected.end(), {kIf, kMov, kMov, kMov, kMov, kElse, kIBFE, kIAdd, kMov,
                                       kContinueC, kEndIf});
      ASSERT_GE(tail.size(), expected.size());
      EXPECT_EQ(OpcodesOf(std::span(tail).first(expected.size())), expected);
      // Position of the if, one later when a movc precedes it. With at = 1 the pops are at 2 to 5,
      // the else at 6, the ibfe at 7, the iadd at 8 and the jump's mov at 9.
      std::size_t at = c.predicated_break ? 2 : 1;
      EXPECT_FALSE(tail[at].test_nonzero()) << "ends when the count reaches 0";
      if (c.predicated_break) {
        // movc t, p0, a, b: a is 0 when the break condition is true.
        std::vector<DxbcOperand> movc = OperandsOf(tail[1]);
        ASSERT_EQ(movc.size(), 4u);
        EXPECT_EQ(movc[1].Swizzle() & 3, 2u) << "p0 in z";
        EXPECT_EQ(movc[c.break_condition ? 2 : 3].type, 4u) << "immediate 0";
        EXPECT_EQ(movc[c.break_condition ? 3 : 2].type, 0u) << "the count";
      }
      // Pop: xyz from yzw (w, unwritten, repeats y), w cleared, for the
      // count and aL.
      EXPECT_EQ(OperandsOf(tail[at + 1])[1].Swizzle(), graphics::dxbc::MakeSwizzle(1, 2, 3, 1));
      // Without the clear, (1, 2, 3, 4) would pop to (2, 3, 4, 4), with the deepest entry there
      // twice.
      EXPECT_EQ(OperandsOf(tail[at + 2])[0].selection, 0b1000u);
      // Step: signed 8 bits at 16.
      std::vector<DxbcOperand> step = OperandsOf(tail[at + 6]);
      // ibfe extends the sign, so a step byte of 0xFF moves aL down by 1, where ubfe would add
      // 255.
      EXPECT_EQ(step[1].immediate[0], 8u);
      EXPECT_EQ(step[2].immediate[0], 16u);
      ExpectJumpTo(tail, at + 8, 1);
    }
  }
}

TEST(DxbcTranslatorControlFlow, JumpsMoveTheProgramCounterAndContinue) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    CfProgram p;
    p.Exec({}, {WriteRegister(0)})
        .Add(ucode::Jump({.target = 3, .condition_kind = ucode::Condition::kPredicated,
                          .condition = false}))
        .Exec({}, {WriteRegister(0)})
        .Exec({.end = true}, {});
    DxbcTranslated shader = Translate(form, p.program());
    std::vector<DxbcInstruction> guest = GuestBlocks(shader, form.switch_form);
    ASSERT_GE(guest.size(), 3u);
    EXPECT_EQ(guest[0].opcode, kIf);
    EXPECT_FALSE(guest[0].test_nonzero()) << "predicate false";
    EXPECT_EQ(OperandsOf(guest[0])[0].Swizzle() & 3, 2u) << "p0 in z";
    ExpectJumpTo(guest, 1, 3);
  }
}

// This host's shader layer needs each switch case to end in a plain break
// and no breakc to leave a switch.
::testing::AssertionResult ShapedForTheHostSwitch(const std::vector<DxbcInstruction>& code) {
  std::vector<std::uint32_t> constructs;  // kLoop, kSwitch or kIf
  for (std::size_t i = 0; i < code.size(); ++i) {
    std::uint32_t op = code[i].opcode;
    std::uint32_t previous = i ? code[i - 1].opcode : 0;
    switch (op) {
      case kLoop:
      case kSwitch:
      case kIf:
        constructs.push_back(op);
        break;
      case kEndLoop:
      case kEndSwitch:
      case kEndIf:
        if (constructs.empty()) {
          return ::testing::AssertionFailure() << "unbalanced at " << i;
        }
        constructs.pop_back();
        break;
      default:
        break;
    }
    // The first case may follow the switch itself, and labels that share a body may follow each
    // other; otherwise the instruction before has to be a plain break. At i = 0 previous is 0,
    // which matches none of these.
    if ((op == kCase || op == kDefault || op == kEndSwitch) && previous != kSwitch &&
        previous != kCase && previous != kBreak) {
      return ::testing::AssertionFailure() << "case or endswitch at " << i << " after opcode "
                                           << previous;
    }
    if (op == kBreakC) {
      // An if is transparent to breakc, which leaves the nearest loop or switch, so the search
      // runs from the innermost construct outwards. Inside loop, switch, if it would leave the
      // switch and is refused; inside switch, loop, if it leaves the loop and is accepted.
      auto breakable = std::find_if(constructs.rbegin(), constructs.rend(),
                                    [](std::uint32_t c) { return c != kIf; });
      if (breakable != constructs.rend() && *breakable == kSwitch) {
        return ::testing::AssertionFailure() << "breakc directly in a switch at " << i;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(DxbcTranslatorControlFlow, SwitchFormEndsEveryCaseWithABreak) {
  ucode::Alu predicated = WriteRegister(1);
  predicated.predicated = true;
  // Labels start at 2 (loop body), 5 (jump target) and 6 (loop exit). Between them stand bool and
  // predicate conditionals, a predicated loop end and an exit inside a conditional, so the cases
  // end in several ways and each still has to put a break last.
  CfProgram p;
  p.Exec({.kind = Kind::kCondExec, .bool_constant = 1}, {WriteRegister(0)})  // 0
      .Add(ucode::LoopStart(6, 0))                                           // 1
      .Exec({.kind = Kind::kPredExec}, {predicated})                         // 2
      .Add(ucode::Jump({.target = 5, .condition_kind = ucode::Condition::kBoolConstant,
                        .bool_constant = 4}))                                // 3
      .Exec({.kind = Kind::kCondExec, .bool_constant = 4, .end = true}, {})  // 4
      .Add(ucode::LoopEnd(2, 0, true))                                       // 5
      .Exec({.end = true}, {WriteRegister(0)});                              // 6
  ProbeTranslator t;
  t.on_alu = StandInAlu;
  DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kVertex, p.program(),
                                        VertexKey{}.value());
  ASSERT_TRUE(shader.valid);
  EXPECT_TRUE(ShapedForTheHostSwitch(shader.Code()));
}

TEST(DxbcTranslatorControlFlow, AllocsExportWhatIsPendingAndClearTheExportRegisters) {
  std::vector<ucode::Alu> first = MemExport(0);
  first.push_back(WriteExport(35));  // eM2
  std::vector<ucode::Alu> second = MemExport(1);
  CfProgram p;
  // The exports are written under a condition, but the alloc that sends them out is unconditional.
  // The exec's if must be closed first, or the export and the clearing would depend on bool 0.
  p.Exec({.kind = Kind::kCondExec, .bool_constant = 0}, first)
      .Add(ucode::Alloc(3, 1))
      .Exec({.end = true}, second);
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    DxbcTranslated shader =
        Translate(form, p.program(), xenos::ShaderType::kVertex, VertexKey{}.value());
    std::vector<DxbcInstruction> guest = GuestBlocks(shader, form.switch_form);
    // The exec's if closes; the export of eM0 and eM2 follows, under an if
    // on the export state (r4); then the written mask, eM0 and eM2 are
    // cleared (eM1 has nothing pending), then the address.
    Ops expected = {kAnd, kIf, kEndIf, kIf};
    ASSERT_GE(guest.size(), expected.size());
    EXPECT_EQ(OpcodesOf(std::span(guest).first(expected.size())), expected);
    std::vector<DxbcOperand> export_if = OperandsOf(guest[3]);
    ASSERT_FALSE(export_if.empty());
    EXPECT_EQ(export_if[0].indices[0].immediate, 4u);
    std::size_t after_export = 4;
    // The length of the export code is left open: the walk starts inside its if at depth 1 and
    // stops one past the matching endif, at the first instruction after the export.
    for (int depth = 1; after_export < guest.size() && depth; ++after_export) {
      depth += guest[after_export].opcode == kIf;
      depth -= guest[after_export].opcode == kEndIf;
    }
    ASSERT_GE(guest.size(), after_export + 4);
    EXPECT_EQ(OpcodesOf(std::span(guest).subspan(after_export, 4)),
              (Ops{kMov, kMov, kMov, kMov}));
    std::vector<std::uint32_t> cleared;
    for (std::size_t i = after_export; i < after_export + 4; ++i) {
      std::vector<DxbcOperand> mov = OperandsOf(guest[i]);
      cleared.push_back(mov[0].indices[0].immediate);
      EXPECT_EQ(mov[1].type, 4u);
      EXPECT_EQ(mov[1].immediate[0], 0u);
      // The written mask is just y of r4, so the rest of that register survives; the other three
      // registers are cleared whole.
      EXPECT_EQ(mov[0].selection, i == after_export ? 0b0010u : 0b1111u);
    }
    // Registers from r2 (r0 and r1 are the guest's): position, point size,
    // export mask (r4), address (r5), eM0 (r6), eM1 (r7), eM2 (r8).
    EXPECT_EQ(cleared, (std::vector<std::uint32_t>{4, 6, 8, 5}));
  }
}

}  // namespace
}  // namespace qel::test

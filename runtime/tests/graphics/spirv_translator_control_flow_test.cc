// Guest control flow in SPIR-V: the shape of the main loop, switch and
// selections in the disassembly, and programs with loops, jumps and
// conditions run as compute shaders on lavapipe, whose in-shader counters
// (the probe's counting ALU) show which guest instructions ran how often.

#include <gtest/gtest.h>

#include <string>

#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::Shader;
using Kind = SpirvCfProgram::Kind;

SpirvTranslated Translate(const ucode::Program& program,
                          xenos::ShaderType type = xenos::ShaderType::kVertex) {
  SpirvProbeTranslator translator;
  translator.on_alu = CountingAlu;
  // A line-domain evaluation shader: no index set-up at entry, so the
  // module's phis and selections are the guest control flow's alone.
  std::uint64_t key =
      type == xenos::ShaderType::kPixel
          ? SpirvPixelKey{}.value()
          : SpirvVertexKey{.host_type = Shader::HostVertexShaderType::kLineDomainCPIndexed}
                .value();
  SpirvTranslated shader = TranslateSpirv(translator, type, program, key);
  EXPECT_TRUE(shader.valid);
  EXPECT_EQ(shader.validation, "");
  return shader;
}

TEST(SpirvTranslatorControlFlow, LabelsBecomeCases) {
  // 0: exec r0; 1: jump 3; 2: exec r1; 3: exec_end r2.
  SpirvCfProgram program;
  program.Exec({}, {SpirvWriteRegister(0)});
  program.Add(ucode::Jump({.target = 3}));
  program.Exec({}, {SpirvWriteRegister(1)});
  program.Exec({.end = true}, {SpirvWriteRegister(2)});
  SpirvTranslated shader = Translate(program.program());
  std::vector<std::string> op = SpirvLinesWith(shader.disassembly, "OpSwitch");
  ASSERT_EQ(op.size(), 1u);
  EXPECT_NE(op[0].find(" 0 %"), std::string::npos) << op[0];
  EXPECT_NE(op[0].find(" 3 %"), std::string::npos) << op[0];
  EXPECT_EQ(op[0].find(" 2 %"), std::string::npos) << op[0];
  // The program counter: a phi in the header, one in the continue block
  // over the jump's target.
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpPhi %int %int_0"), 1u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpPhi %int %int_3"), 1u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoopMerge"), 1u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "DontUnroll"), 1u);
}

TEST(SpirvTranslatorControlFlow, NoLabelsNoSwitch) {
  SpirvTranslated shader = Translate(SpirvProgramOf({SpirvWriteRegister(0)}));
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpSwitch"), 0u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpPhi"), 0u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoopMerge"), 1u);
}

TEST(SpirvTranslatorControlFlow, LabelsWithoutBranchesCopyMinusOne) {
  // A loop start skipping right behind itself gives labels, but the jump
  // after the shader-ending exec adds no pair.
  SpirvCfProgram program;
  program.Exec({.end = true}, {SpirvWriteRegister(0)});
  program.Add(ucode::Jump({.target = 0}));
  SpirvTranslated shader = Translate(program.program());
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpSwitch"), 1u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpCopyObject %int %int_n1"), 1u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpPhi %int %int_0"), 1u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpPhi"), 1u);
}

TEST(SpirvTranslatorControlFlow, ExecConditionsShareSelections) {
  struct Case {
    const char* name;
    SpirvCfProgram::ExecSpec first, second;
    std::size_t bool_loads, predicate_loads;
  } cases[] = {
      {"same bool constant and condition",
       {.kind = Kind::kCondExec, .bool_constant = 37, .condition = true},
       {.kind = Kind::kCondExec, .bool_constant = 37, .condition = true, .end = true}, 1, 0},
      {"opposite condition",
       {.kind = Kind::kCondExec, .bool_constant = 37, .condition = true},
       {.kind = Kind::kCondExec, .bool_constant = 37, .condition = false, .end = true}, 2, 0},
      {"other bool constant",
       {.kind = Kind::kCondExec, .bool_constant = 37, .condition = true},
       {.kind = Kind::kCondExec, .bool_constant = 38, .condition = true, .end = true}, 2, 0},
      {"same predicate condition",
       {.kind = Kind::kPredExec, .condition = true},
       {.kind = Kind::kPredExec, .condition = true, .end = true}, 0, 1},
      {"opposite predicate condition",
       {.kind = Kind::kPredExec, .condition = true},
       {.kind = Kind::kPredExec, .condition = false, .end = true}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvCfProgram program;
    program.Exec(c.first, {SpirvWriteRegister(0)});
    program.Exec(c.second, {SpirvWriteRegister(1)});
    SpirvTranslated shader = Translate(program.program());
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "%pl_uniform_bool_loop_constants %int_0"),
              c.bool_loads);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoad %bool %pl_var_predicate"),
              c.predicate_loads);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpSelectionMerge"),
              c.bool_loads + c.predicate_loads);
  }
}

TEST(SpirvTranslatorControlFlow, PredicateWrittenInsideAnExecIsReadAgain) {
  // setp in the first predicated exec: the second re-reads the predicate.
  ucode::Alu setp = SpirvWriteRegister(0);
  setp.scalar_opcode = 27;
  setp.scalar_dest = 1;
  SpirvCfProgram program;
  program.Exec({.kind = Kind::kPredExec, .condition = true}, {setp});
  program.Exec({.kind = Kind::kPredExec, .condition = true, .end = true}, {SpirvWriteRegister(1)});
  SpirvTranslated shader = Translate(program.program());
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoad %bool %pl_var_predicate"), 2u);
}

TEST(SpirvTranslatorControlFlow, JumpAfterShaderEndAddsNothing) {
  SpirvCfProgram with_jump, without_jump;
  for (SpirvCfProgram* program : {&with_jump, &without_jump}) {
    program->Exec({}, {SpirvWriteRegister(0)});
    program->Add(ucode::Jump({.target = 3}));
    program->Exec({.end = true}, {SpirvWriteRegister(1)});
  }
  with_jump.Add(ucode::Jump({.target = 0}));
  without_jump.Add(ucode::Nop());
  SpirvTranslated a = Translate(with_jump.program());
  SpirvTranslated b = Translate(without_jump.program());
  // Both have the pair of the first jump only.
  EXPECT_EQ(CountSpirvLines(a.disassembly, "OpPhi %int %int_3"), 1u);
  EXPECT_EQ(CountSpirvLines(b.disassembly, "OpPhi %int %int_3"), 1u);
  EXPECT_EQ(CountSpirvLines(a.disassembly, "OpBranch"), CountSpirvLines(b.disassembly, "OpBranch"));
}

// Programs run on lavapipe as memory-export compute shaders.
class SpirvTranslatorControlFlowRun : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    runner_.reset();
    VulkanTest::TearDown();
  }

  // Adds the export that makes guest memory writable, translates for the
  // device and runs one invocation; returns guest memory.
  std::vector<std::uint32_t> Run(SpirvCfProgram program, SpirvShaderInputs inputs = {}) {
    ucode::Alu address;
    address.vector_opcode = 11;
    address.is_export = true;
    address.vector_dest = 32;
    address.vector_mask = 0b1111;
    address.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(1),
                   ucode::AluOperand::Constant(12)};
    ucode::Alu data = SpirvWriteRegister(33);
    data.is_export = true;
    program.Add(ucode::Alloc(3, 1));
    program.Exec({.end = true}, {address, data});
    if (!runner_) {
      return {};
    }
    SpirvFeatures features(&runner_->device());
    SpirvProbeTranslator translator(features);
    translator.on_alu = CountingAlu;
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex, program.program(),
                       SpirvVertexKey{.host_type = Shader::HostVertexShaderType::kMemExportCompute}
                           .value());
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpEntryPoint GLCompute %main"), 1u);
    std::string error;
    EXPECT_TRUE(runner_->Dispatch(shader.words, translator.shared_memory_block_count(), inputs, 1,
                                  error))
        << error;
    return inputs.shared_memory;
  }

  static std::uint32_t Loop(std::uint32_t count, std::uint32_t start = 0, std::int32_t step = 0) {
    return count | (start << 8) | ((std::uint32_t(step) & 0xFF) << 16);
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
};

TEST_F(SpirvTranslatorControlFlowRun, LoopsRunTheirCount) {
  struct Case {
    std::uint32_t count;
  } cases[] = {{1}, {3}, {7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // 0: loop (skip to 3) const 4; 1: exec r5; 2: loop end (body 1); 3: exec r6.
    SpirvCfProgram program;
    program.Add(ucode::LoopStart(3, 4));
    program.Exec({}, {SpirvWriteRegister(5)});
    program.Add(ucode::LoopEnd(1, 4));
    program.Exec({}, {SpirvWriteRegister(6)});
    SpirvShaderInputs inputs;
    inputs.bool_loop_constants[8 + 4] = Loop(c.count);
    std::vector<std::uint32_t> memory = Run(program, inputs);
    ASSERT_GE(memory.size(), 8u);
    EXPECT_EQ(memory[5], c.count);
    EXPECT_EQ(memory[6], 1u);
  }
}

TEST_F(SpirvTranslatorControlFlowRun, EmptyInnerLoopLeavesTheOuterCountAndAddress) {
  // 0: loop const 1 (skip to 7); 1: exec r2; 2: loop const 2 (skip to 5);
  // 3: exec r3; 4: loop end const 2 (body 3); 5: exec r4 (adds aL);
  // 6: loop end const 1 (body 1); 7: exec r6.
  SpirvCfProgram program;
  program.Add(ucode::LoopStart(7, 1));
  program.Exec({}, {SpirvWriteRegister(2)});
  program.Add(ucode::LoopStart(5, 2));
  program.Exec({}, {SpirvWriteRegister(3)});
  program.Add(ucode::LoopEnd(3, 2));
  ucode::Alu r4 = SpirvWriteRegister(4);
  r4.vector_opcode = 1;
  program.Exec({}, {r4});
  program.Add(ucode::LoopEnd(1, 1));
  program.Exec({}, {SpirvWriteRegister(6)});
  struct Case {
    const char* name;
    std::uint32_t inner_count;
  } cases[] = {{"inner loop skipped", 0}, {"inner loop runs", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvShaderInputs inputs;
    inputs.bool_loop_constants[8 + 1] = Loop(3, 10, 5);
    inputs.bool_loop_constants[8 + 2] = Loop(c.inner_count, 100, 1);
    std::vector<std::uint32_t> memory = Run(program, inputs);
    ASSERT_GE(memory.size(), 8u);
    EXPECT_EQ(memory[2], 3u);
    EXPECT_EQ(memory[3], 3 * c.inner_count);
    // aL of the outer loop: 10, 15, 20.
    EXPECT_EQ(memory[4], 45u);
    EXPECT_EQ(memory[6], 1u);
  }
}

TEST_F(SpirvTranslatorControlFlowRun, JumpsAndBoolConstantExecs) {
  // 0: exec r1; 1: jump 3 (on b200 true); 2: exec r2; 3: cexec b9 true r3;
  // 4: jump 6; 5: exec r4; 6: exec r5.
  SpirvCfProgram program;
  program.Exec({}, {SpirvWriteRegister(1)});
  program.Add(ucode::Jump(
      {.target = 3, .condition_kind = ucode::Condition::kBoolConstant, .bool_constant = 200,
       .condition = true}));
  program.Exec({}, {SpirvWriteRegister(2)});
  program.Exec({.kind = Kind::kCondExec, .bool_constant = 9, .condition = true},
               {SpirvWriteRegister(3)});
  program.Add(ucode::Jump({.target = 6}));
  program.Exec({}, {SpirvWriteRegister(4)});
  program.Exec({}, {SpirvWriteRegister(5)});
  struct Case {
    const char* name;
    bool b200, b9;
  } cases[] = {{"none set", false, false}, {"b200", true, false}, {"b9", false, true},
               {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvShaderInputs inputs;
    inputs.bool_loop_constants[200 / 32] |= c.b200 ? 1u << (200 % 32) : 0;
    inputs.bool_loop_constants[0] |= c.b9 ? 1u << 9 : 0;
    std::vector<std::uint32_t> memory = Run(program, inputs);
    ASSERT_GE(memory.size(), 8u);
    EXPECT_EQ(memory[1], 1u);
    EXPECT_EQ(memory[2], c.b200 ? 0u : 1u);
    EXPECT_EQ(memory[3], c.b9 ? 1u : 0u);
    EXPECT_EQ(memory[4], 0u);
    EXPECT_EQ(memory[5], 1u);
  }
}

TEST_F(SpirvTranslatorControlFlowRun, PredicatedBreakLeavesEarly) {
  // The counting setp makes the predicate true once r7's counter reaches
  // `at`; a break on true leaves after that iteration, one on false runs
  // only while the predicate holds.
  struct Case {
    const char* name;
    bool condition;
    std::uint32_t count, at, runs;
  } cases[] = {{"break on true", true, 10, 4, 4},
               {"break on true, count first", true, 3, 5, 3},
               {"run while true", false, 10, 1, 10},
               {"run while true, predicate false", false, 10, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::Alu setp = SpirvWriteRegister(7);
    setp.scalar_opcode = 27;
    setp.scalar_dest = c.at;
    SpirvCfProgram program;
    program.Add(ucode::LoopStart(3, 0));
    program.Exec({}, {setp});
    program.Add(ucode::LoopEnd(1, 0, true, c.condition));
    SpirvShaderInputs inputs;
    inputs.bool_loop_constants[8] = Loop(c.count);
    std::vector<std::uint32_t> memory = Run(program, inputs);
    ASSERT_GE(memory.size(), 8u);
    EXPECT_EQ(memory[7], c.runs);
  }
}

}  // namespace
}  // namespace qel::test

// The translator base: hook order, the values handed to the hooks, error
// collection and validity, and malformed microcode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/shader_translator.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/shader.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace xenos = qel::graphics::xenos;
namespace ucode = qel::graphics::ucode;
namespace build = qel::test::ucode;
namespace graphics = qel::graphics;
using build::Slot;
using graphics::Shader;

// Records every hook as one line of text.
class RecordingTranslator : public graphics::ShaderTranslator {
 public:
  // Grows across translations, since Reset adds a line but doesn't clear the list. Tests that
  // reuse a translator and look at fixed positions must clear it themselves.
  std::vector<std::string> calls;
  std::vector<std::uint8_t> bytecode = {0xDE, 0xAD};
  // Errors to raise from the ALU hook and from CompleteTranslation.
  int alu_errors = 0;
  // Applies to every error raised from the ALU hook; complete_error_fatal does the same for the
  // one raised in CompleteTranslation and has no effect unless complete_error is set.
  bool alu_errors_fatal = false;
  bool complete_error_fatal = false;
  bool complete_error = false;
  std::uint32_t modification_register_count = 64;
  // Copied from register_count() in StartTranslation, which shows that the count is already
  // settled when that hook runs.
  std::uint32_t seen_register_count = 0;


 protected:
  // The base Reset must run too, as it drops state kept from the previous shader, such as the last
  // full vertex fetch that mini fetches depend on.
  void Reset() override {
    ShaderTranslator::Reset();
    calls.push_back("Reset");
  }
  std::uint32_t GetModificationRegisterCount() const override {
    return modification_register_count;
  }
  void StartTranslation() override {
    calls.push_back("StartTranslation");
    seen_register_count = register_count();
  }
  // Returns the bytecode even after raising an error, so a test can tell whether the base class
  // keeps the binary of a failed translation.
  std::vector<std::uint8_t> CompleteTranslation() override {
    calls.push_back("CompleteTranslation");
    if (complete_error) {
      EmitTranslationError("container too large", complete_error_fatal);
    }
    return bytecode;
  }
  void PostTranslation() override { calls.push_back("PostTranslation"); }
  void PreProcessControlFlowInstructions(
      std::vector<ucode::ControlFlowInstruction> instructions) override {
    calls.push_back(fmt::format("PreProcess {}", instructions.size()));
  }
  void ProcessLabel(std::uint32_t cf_index) override {
    calls.push_back(fmt::format("Label {}", cf_index));
  }
  void ProcessControlFlowNopInstruction(std::uint32_t cf_index) override {
    calls.push_back(fmt::format("Nop {}", cf_index));
  }
  void ProcessControlFlowInstructionBegin(std::uint32_t cf_index) override {
    calls.push_back(fmt::format("Begin {}", cf_index));
  }
  void ProcessControlFlowInstructionEnd(std::uint32_t cf_index) override {
    calls.push_back(fmt::format("End {}", cf_index));
  }
  // The dword_index printed here and in the other control-flow hooks is the index of the
  // control-flow instruction. The number after @ is an instruction address counted from the start
  // of the microcode, control flow included.
  void ProcessExecInstructionBegin(const graphics::ParsedExecInstruction& instr) override {
    calls.push_back(fmt::format("ExecBegin {} {} @{}x{}", instr.dword_index, instr.opcode_name,
                                instr.instruction_address, instr.instruction_count));
  }
  void ProcessExecInstructionEnd(const graphics::ParsedExecInstruction& instr) override {
    calls.push_back(fmt::format("ExecEnd {}", instr.dword_index));
  }
  void ProcessLoopStartInstruction(const graphics::ParsedLoopStartInstruction& instr) override {
    calls.push_back(fmt::format("LoopStart {} i{} L{}", instr.dword_index,
                                instr.loop_constant_index, instr.loop_skip_address));
  }
  void ProcessLoopEndInstruction(const graphics::ParsedLoopEndInstruction& instr) override {
    calls.push_back(fmt::format("LoopEnd {} i{} L{}", instr.dword_index,
                                instr.loop_constant_index, instr.loop_body_address));
  }
  void ProcessCallInstruction(const graphics::ParsedCallInstruction& instr) override {
    calls.push_back(fmt::format("Call {} L{}", instr.dword_index, instr.target_address));
  }
  void ProcessReturnInstruction(const graphics::ParsedReturnInstruction& instr) override {
    calls.push_back(fmt::format("Return {}", instr.dword_index));
  }
  void ProcessJumpInstruction(const graphics::ParsedJumpInstruction& instr) override {
    calls.push_back(fmt::format("Jump {} L{}", instr.dword_index, instr.target_address));
  }
  // The mask is printed as five binary digits with eM0 on the right, so 01010 means that eM1 and
  // eM3 were written earlier and are still pending.
  void ProcessAllocInstruction(const graphics::ParsedAllocInstruction& instr,
                               std::uint8_t eM_before) override {
    calls.push_back(fmt::format("Alloc {} eM{:05b}", instr.dword_index, eM_before));
  }
  // Operand 1 carries the fetch constant, printed as vf. The control-flow index isn't in the
  // record, so it is taken from the translator's current state.
  void ProcessVertexFetchInstruction(const graphics::ParsedVertexFetchInstruction& instr) override {
    calls.push_back(fmt::format("VertexFetch {} vf{} stride {} cf {}", instr.opcode_name,
                                instr.operands[1].storage_index, instr.attributes.stride,
                                current_cf_index()));
  }
  // The name is null for an opcode the parser doesn't know, and formatting a null string would
  // fail, hence the question mark.
  void ProcessTextureFetchInstruction(
      const graphics::ParsedTextureFetchInstruction& instr) override {
    calls.push_back(fmt::format("TextureFetch {}", instr.opcode_name ? instr.opcode_name : "?"));
  }
  void ProcessAluInstruction(const graphics::ParsedAluInstruction& instr,
                             std::uint8_t eM_before) override {
    calls.push_back(fmt::format("Alu {} eM{:05b}", instr.vector_opcode_name, eM_before));
    // The call is recorded before the errors are raised, so the ALU line shows up whether or not
    // they are fatal.
    for (int i = 0; i < alu_errors; ++i) {
      EmitTranslationError(fmt::format("alu problem {}", i), alu_errors_fatal);
    }
  }
};

// Builds a shader that is ready for TranslateAnalyzedShader, which refuses one without analysis.
// The shader keeps its own copy of the microcode, so the local words and the scratch buffer may go
// away on return.
std::unique_ptr<Shader> Analyzed(const build::Program& program,
                                 xenos::ShaderType type = xenos::ShaderType::kVertex) {
  std::vector<std::uint32_t> words = program.Build();
  auto shader = std::make_unique<Shader>(type, 0x0123456789ABCDEFull, words.data(), words.size(),
                                         std::endian::little);
  qel::string::StringBuffer buffer;
  shader->AnalyzeUcode(buffer);
  return shader;
}

// The slots state, in order, whether each instruction is a fetch or an ALU operation, so the list
// should have count entries. The first index is relative to the added instructions; the builder
// shifts it past the control flow.
build::ExecFields ExecOf(std::uint32_t first, std::uint32_t count,
                         std::initializer_list<Slot> slots) {
  return build::ExecFields{.first_instruction = first,
                           .count = count,
                           .sequence = build::Sequence(slots)};
}

// Opcode 0 is the vector add, recorded as "add". The destination register also sets the highest
// register a shader uses, which the register count test relies on.
build::Alu Add(std::uint32_t dest) {
  build::Alu alu;
  alu.vector_opcode = 0;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  return alu;
}

// Export destination 33 + index selects eM0 to eM4, so index 1 gives destination 34 and sets bit 1
// of the pending mask. A zero mask writes no component and leaves the bit clear. The opcode keeps
// the builder's default, which is recorded as "max".
build::Alu WriteExportData(std::uint32_t index, std::uint32_t mask = 0b1111) {
  build::Alu alu;
  alu.is_export = true;
  alu.vector_dest = 33 + index;
  alu.vector_mask = mask;
  return alu;
}

TEST(ShaderTranslator, HooksRunInOrderForASingleExecEnd) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 2, {Slot::kFetch, Slot::kAlu}), true));
  build::VertexFetch fetch;
  fetch.fetch_constant = 1;
  fetch.stride = 3;
  program.AddInstruction(fetch.Encode());
  program.AddInstruction(Add(1).Encode());
  auto shader = Analyzed(program);

  RecordingTranslator translator;
  Shader::Translation* translation = shader->GetOrCreateTranslation(0);
  EXPECT_TRUE(translator.TranslateAnalyzedShader(*translation));
  // Control-flow instructions come in pairs, so the single exec gets a nop partner: PreProcess
  // sees 2, and entry 1 is still visited after the ending exec. The pair takes up instruction slot
  // 0, which moves the first real instruction to address 1. Fetch constant 1 with sub-index 0
  // becomes vf3, as each constant holds three vertex entries (1 * 3 + 0).
  const std::vector<std::string> expected = {
      "Reset",
      "StartTranslation",
      "PreProcess 2",
      "Begin 0",
      "ExecBegin 0 exece @1x2",
      "VertexFetch vfetch_full vf3 stride 3 cf 0",
      "Alu add eM00000",
      "ExecEnd 0",
      "End 0",
      "Begin 1",
      "Nop 1",
      "End 1",
      "CompleteTranslation",
      "PostTranslation",
  };
  EXPECT_EQ(translator.calls, expected);
  EXPECT_TRUE(translation->is_translated());
  EXPECT_TRUE(translation->is_valid());
  EXPECT_TRUE(translation->errors().empty());
  EXPECT_EQ(translation->translated_binary(), translator.bytecode);
  EXPECT_EQ(translation->GetTranslatedBinaryString(), std::string("\xDE\xAD"));
}

TEST(ShaderTranslator, LabelComesBeforeItsInstruction) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu})));  // 0
  // The jump skips entry 2 at run time, but translation walks the entries in order, so the nop is
  // still visited and its End comes just before the label.
  program.Add(build::Jump({.target = 3}));              // 1
  program.Add(build::Nop());                            // 2
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));  // 3
  program.AddInstruction(Add(0).Encode());
  auto shader = Analyzed(program);
  RecordingTranslator translator;
  translator.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(0));
  int labels = 0;
  // Reset is recorded first, so a label is never at position 0 and reading the call before it
  // stays in range. The call after it needs the explicit bound check.
  for (std::size_t i = 0; i < translator.calls.size(); ++i) {
    if (translator.calls[i].rfind("Label", 0) == 0) {
      ++labels;
      EXPECT_EQ(translator.calls[i], "Label 3");
      ASSERT_LT(i + 1, translator.calls.size());
      EXPECT_EQ(translator.calls[i + 1], "Begin 3");
      EXPECT_EQ(translator.calls[i - 1], "End 2");
    }
  }
  EXPECT_EQ(labels, 1);
}

TEST(ShaderTranslator, ControlFlowHooksReceiveParsedRecords) {
  build::Program program;
  // The arguments are the skip address 4 and the loop constant 2, recorded as "i2 L4". All the
  // targets in this program lie below its 8 control-flow entries; one outside would be a fatal
  // error and its hook would not run.
  program.Add(build::LoopStart(4, 2));                             // 0
  program.Add(build::Call({.target = 6}));                          // 1
  program.Add(build::Alloc(3, 1));                                  // 2
  program.Add(build::LoopEnd(1, 2));                                // 3
  program.Add(build::Jump({.target = 7}));                          // 4
  program.Add(build::RawCf(15, 0xFFFFFFFF, 0xFFF));                 // 5: ignored
  program.Add(build::Return());                                     // 6
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));       // 7
  program.AddInstruction(Add(0).Encode());
  auto shader = Analyzed(program);
  RecordingTranslator translator;
  EXPECT_TRUE(translator.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(0)));
  std::vector<std::string> hooks;
  for (const std::string& call : translator.calls) {
    // An rfind that starts at 0 tests for a prefix. Dropping "End" therefore removes the plain End
    // lines but keeps "ExecEnd" and "LoopEnd".
    if (call.rfind("Begin", 0) != 0 && call.rfind("End", 0) != 0 &&
        call.rfind("Label", 0) != 0) {
      hooks.push_back(call);
    }
  }
  // Entry 5 has no line of its own here, yet it counts towards the 8 given to PreProcess. Eight
  // entries make four pairs, so the first instruction is at address 4. Entries after the jump and
  // the return appear too, because the walk doesn't follow control flow.
  const std::vector<std::string> expected = {
      "Reset",       "StartTranslation",         "PreProcess 8",
      "LoopStart 0 i2 L4", "Call 1 L6",          "Alloc 2 eM00000",
      "LoopEnd 3 i2 L1",   "Jump 4 L7",          "Return 6",
      "ExecBegin 7 exece @4x1", "Alu add eM00000", "ExecEnd 7",
      "CompleteTranslation", "PostTranslation",
  };
  EXPECT_EQ(hooks, expected);
}

TEST(ShaderTranslator, MemExportWrittenBeforeFollowsTheInstructions) {
  build::Program program;
  // This exec covers instructions 0 to 3. Instruction 4, a plain add, is then run by two later
  // execs, one before and one after the alloc, so the same instruction is seen with different
  // pending masks.
  program.Add(build::Exec(ExecOf(0, 4, {Slot::kAlu, Slot::kAlu, Slot::kAlu, Slot::kAlu})));  // 0
  program.Add(build::Exec(ExecOf(4, 1, {Slot::kAlu})));  // 1
  program.Add(build::Alloc(3, 1));                       // 2
  program.Add(build::Exec(ExecOf(4, 1, {Slot::kAlu}), true));  // 3
  program.AddInstruction(WriteExportData(1, 0).Encode());  // empty mask: nothing written
  program.AddInstruction(Add(0).Encode());
  program.AddInstruction(WriteExportData(1).Encode());
  program.AddInstruction(WriteExportData(3).Encode());
  program.AddInstruction(Add(0).Encode());
  auto shader = Analyzed(program);
  RecordingTranslator translator;
  translator.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(0));
  std::vector<std::string> hooks;
  for (const std::string& call : translator.calls) {
    if (call.rfind("Alu", 0) == 0 || call.rfind("Alloc", 0) == 0) {
      hooks.push_back(call);
    }
  }
  // Each mask is the state before the instruction, so a write shows up only from the next one on.
  // The empty write leaves 00000, the write to eM1 is itself seen with 00000 and gives 00010, and
  // the write to eM3 is seen with 00010 and gives 01010.
  const std::vector<std::string> expected = {
      "Alu max eM00000", "Alu add eM00000", "Alu max eM00000", "Alu max eM00010",
      // The next exec starts from the analysis' entry, the alloc too.
      "Alu add eM01010", "Alloc 2 eM01010",
      // After the alloc nothing is pending.
      "Alu add eM00000",
  };
  EXPECT_EQ(hooks, expected);
}

TEST(ShaderTranslator, ErrorsAndValidity) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));
  program.AddInstruction(Add(0).Encode());
  auto shader = Analyzed(program);
  // A translation is valid when no error was fatal, however many non-fatal ones were collected.
  // The log column holds one expected line, which for the case with two errors is the second.
  struct Case {
    const char* name;
    int alu_errors;
    bool alu_fatal;
    bool complete_error;
    bool complete_fatal;
    bool valid;
    std::size_t errors;
    const char* log;
  } cases[] = {
      {"no error", 0, false, false, false, true, 0, nullptr},
      {"one non-fatal error", 1, false, false, false, true, 1,
       "Shader translation error: alu problem 0"},
      {"a fatal error", 2, true, false, false, false, 2,
       "Shader translation fatal error: alu problem 1"},
      {"a fatal error while completing", 0, false, true, true, false, 1,
       "Shader translation fatal error: container too large"},
      {"a non-fatal error while completing", 0, false, true, false, true, 1,
       "Shader translation error: container too large"},
  };
  RecordingTranslator translator;  // reused: each translation starts clean
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    translator.alu_errors = c.alu_errors;
    translator.alu_errors_fatal = c.alu_fatal;
    translator.complete_error = c.complete_error;
    translator.complete_error_fatal = c.complete_fatal;
    // A new capture for each case keeps the count at 1, since the text "alu problem 0" could
    // otherwise be matched from an earlier case.
    qel::test::LogCapture capture;
    // The loop index serves as the modification, so each case gets a translation object of its own
    // with an empty error list.
    Shader::Translation* translation = shader->GetOrCreateTranslation(i);
    EXPECT_EQ(translator.TranslateAnalyzedShader(*translation), c.valid);
    // Being translated and being valid are separate: a fatal error clears only the second.
    EXPECT_TRUE(translation->is_translated());
    EXPECT_EQ(translation->is_valid(), c.valid);
    EXPECT_EQ(translation->errors().size(), c.errors);
    for (const Shader::Error& error : translation->errors()) {
      // This works because no case mixes ALU errors with a completion error, so all the errors of
      // a case share one severity.
      EXPECT_EQ(error.is_fatal, c.alu_fatal || c.complete_fatal);
    }
    if (c.log) {
      EXPECT_EQ(capture.Count(spdlog::level::err, c.log, "gpu"), 1);
    }
    // The bytecode is kept either way; the backends decide what to do.
    EXPECT_EQ(translation->translated_binary(), translator.bytecode);
  }
}

TEST(ShaderTranslator, RefusesAShaderThatWasNotAnalyzed) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));
  program.AddInstruction(Add(0).Encode());
  std::vector<std::uint32_t> words = program.Build();
  Shader shader(xenos::ShaderType::kPixel, 1, words.data(), words.size(), std::endian::little);
  Shader::Translation* translation = shader.GetOrCreateTranslation(0);
  RecordingTranslator translator;
  qel::test::LogCapture capture;
  EXPECT_FALSE(translator.TranslateAnalyzedShader(*translation));
  // The refusal comes before any hook, Reset included, and leaves the translation as it was: not
  // translated and without a binary. The reason goes to the log.
  EXPECT_TRUE(translator.calls.empty());
  EXPECT_FALSE(translation->is_translated());
  EXPECT_TRUE(translation->translated_binary().empty());
  EXPECT_EQ(capture.Count(spdlog::level::err,
                          "AnalyzeUcode must be done on the shader before translation", "gpu"),
            1);
}

TEST(ShaderTranslator, RegisterCount) {
  // The static count is the highest register plus one, so register 5 gives 6 and the 64 from the
  // modification is ignored. With dynamic addressing the larger of the two counts wins: 64 against
  // 6 gives 64, and 8 against 21 gives 21.
  struct Case {
    const char* name;
    std::uint32_t highest_register;
    bool dynamic;
    std::uint32_t modification_count;
    std::uint32_t expected;
  } cases[] = {
      {"static", 5, false, 64, 6},
      {"dynamic: the modification's count", 5, true, 64, 64},
      {"dynamic: never below the static count", 20, true, 8, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Program program;
    program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));
    build::Alu alu = Add(c.highest_register);
    // A relative operand picks its register at run time, so the highest register seen in the code
    // no longer bounds what the shader may touch.
    alu.src[0].relative = c.dynamic;
    program.AddInstruction(alu.Encode());
    auto shader = Analyzed(program);
    RecordingTranslator translator;
    translator.modification_register_count = c.modification_count;
    translator.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(0));
    EXPECT_EQ(translator.seen_register_count, c.expected);
  }
}

TEST(ShaderTranslator, MiniFetchUsesTheFullFetchOfTheSameTranslation) {
  build::VertexFetch full;
  full.fetch_constant = 2;
  full.stride = 4;
  build::VertexFetch mini;
  mini.mini = true;
  mini.fetch_constant = 2;
  // Differs from the full fetch's stride so that the source of the value is visible: a mini fetch
  // must report 4, taken from the full one, and never 200.
  mini.stride = 200;

  build::Program with_full;
  with_full.Add(build::Exec(ExecOf(0, 2, {Slot::kFetch, Slot::kFetch}), true));
  with_full.AddInstruction(full.Encode());
  with_full.AddInstruction(mini.Encode());
  build::Program mini_only;
  mini_only.Add(build::Exec(ExecOf(0, 1, {Slot::kFetch}), true));
  mini_only.AddInstruction(mini.Encode());
  auto first = Analyzed(with_full);
  auto second = Analyzed(mini_only);

  RecordingTranslator translator;
  translator.TranslateAnalyzedShader(*first->GetOrCreateTranslation(0));
  // Position 5 is the first fetch, after Reset, StartTranslation, PreProcess, Begin and ExecBegin.
  // Constant 2 gives vf6 (2 * 3 + 0).
  EXPECT_EQ(translator.calls[5], "VertexFetch vfetch_full vf6 stride 4 cf 0");
  EXPECT_EQ(translator.calls[6], "VertexFetch vfetch_mini vf6 stride 4 cf 0");
  translator.calls.clear();
  // Reset forgets the previous shader's full fetch.
  translator.TranslateAnalyzedShader(*second->GetOrCreateTranslation(0));
  // With no full fetch before it, the mini fetch gets zeros for both the constant and the stride;
  // its own constant 2 and stride 200 are not used. A stale vf6 with stride 4 would mean that
  // state leaked from the first shader.
  EXPECT_EQ(translator.calls[5], "VertexFetch vfetch_mini vf0 stride 0 cf 0");
}

TEST(ShaderTranslator, DefaultModificationsAreZero) {
  RecordingTranslator translator;
  // RecordingTranslator doesn't override these two, so the zeros come from the base class,
  // whatever register count or host shader type is passed.
  EXPECT_EQ(translator.GetDefaultVertexShaderModification(
                64, Shader::HostVertexShaderType::kRectangleListAsTriangleStrip),
            0u);
  EXPECT_EQ(translator.GetDefaultPixelShaderModification(64), 0u);
}

TEST(ShaderTranslator, ValidTranslationDumps) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));
  program.AddInstruction(Add(0).Encode());
  auto shader = Analyzed(program);
  Shader::Translation* translation = shader->GetOrCreateTranslation(0xFEDCBA9876543210ull);
  RecordingTranslator translator;
  // The zero in the middle shows that the binary is written by length. For the same reason the
  // expected string below needs an explicit size of 5; without it the literal would end after
  // three bytes.
  translator.bytecode = {1, 2, 3, 0, 4};
  ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));

  qel::test::TempDir dir;
  auto [binary, text] = translation->Dump(dir.path(), "dxbc");
  // The name joins the shader hash and the modification, each as 16 hex digits, then the given
  // format name, so translations of one shader don't overwrite each other.
  EXPECT_EQ(binary, dir / "shader_0123456789ABCDEF_FEDCBA9876543210.dxbc.bin.vert");
  EXPECT_EQ(qel::test::TempDir::ReadFile(binary), std::string("\x01\x02\x03\x00\x04", 5));
  EXPECT_TRUE(text.empty());  // no host disassembly yet

  // The text file is written only once there is a disassembly, which is set separately from the
  // translation. The second Dump writes the binary again along with it.
  translation->set_host_disassembly("dcl_output o0.xyzw\n");
  std::tie(binary, text) = translation->Dump(dir.path(), "dxbc");
  EXPECT_EQ(text, dir / "shader_0123456789ABCDEF_FEDCBA9876543210.dxbc.vert");
  EXPECT_EQ(qel::test::TempDir::ReadFile(text), "dcl_output o0.xyzw\n");
}

// ---------------------------------------------------------------------------
// Malformed microcode.

TEST(ShaderTranslatorMalformed, ExecPastTheEndIsFatal) {
  build::Program program;
  // The microcode holds 2 instruction slots, one for the control-flow pair and one for the add.
  // The exec asks for addresses 1 to 3, so address 2 is the first outside.
  program.Add(build::Exec(ExecOf(0, 3, {Slot::kAlu, Slot::kAlu, Slot::kAlu}), true));
  program.AddInstruction(Add(0).Encode());
  auto shader = Analyzed(program);
  RecordingTranslator translator;
  Shader::Translation* translation = shader->GetOrCreateTranslation(0);
  EXPECT_FALSE(translator.TranslateAnalyzedShader(*translation));
  // Address 3 is out of range as well, but reading stops at the first bad address, so there is one
  // error and not two.
  ASSERT_EQ(translation->errors().size(), 1u);
  EXPECT_TRUE(translation->errors()[0].is_fatal);
  EXPECT_EQ(translation->errors()[0].message,
            "Exec at control-flow instruction 0 reads instruction 2 past the end of the "
            "microcode (2 instructions)");
  // The instruction that exists was translated, and the exec was closed.
  EXPECT_EQ(std::count(translator.calls.begin(), translator.calls.end(), "Alu add eM00000"), 1);
  EXPECT_EQ(std::count(translator.calls.begin(), translator.calls.end(), "ExecEnd 0"), 1);
}

TEST(ShaderTranslatorMalformed, TargetsOutsideTheControlFlowAreFatalAndSkipped) {
  struct Case {
    const char* name;
    build::Cf cf;
    const char* hook;
  } cases[] = {
      {"jump", build::Jump({.target = 40}), "Jump"},
      {"call", build::Call({.target = 2}), "Call"},
      {"loop start", build::LoopStart(0x1FFF, 0), "LoopStart"},
      {"loop end", build::LoopEnd(9, 0), "LoopEnd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Program program;
    program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));
    // Placed after the ending exec, the entry is still checked, as translation covers the whole
    // control flow and doesn't stop at an exec_end.
    program.Add(c.cf);
    program.AddInstruction(Add(0).Encode());
    auto shader = Analyzed(program);
    RecordingTranslator translator;
    Shader::Translation* translation = shader->GetOrCreateTranslation(0);
    EXPECT_FALSE(translator.TranslateAnalyzedShader(*translation));
    ASSERT_EQ(translation->errors().size(), 1u);
    EXPECT_TRUE(translation->errors()[0].is_fatal);
    EXPECT_NE(translation->errors()[0].message.find("outside the control flow"),
              std::string::npos);
    for (const std::string& call : translator.calls) {
      EXPECT_NE(call.rfind(c.hook, 0), 0u) << call;
    }
    // A fatal error skips only the offending hook; the walk goes on and the closing hooks still
    // run.
    EXPECT_EQ(translator.calls.back(), "PostTranslation");
  }
}

TEST(ShaderTranslatorMalformed, UnknownFetchOpcodeIsReportedAndPassedOn) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kFetch}), true));
  build::TextureFetch fetch;
  fetch.opcode = 27;
  program.AddInstruction(fetch.Encode());
  auto shader = Analyzed(program, xenos::ShaderType::kPixel);
  RecordingTranslator translator;
  Shader::Translation* translation = shader->GetOrCreateTranslation(0);
  // The error isn't fatal, so the result is still valid. The backend's texture hook receives the
  // instruction with a null opcode name and has to cope with that.
  EXPECT_TRUE(translator.TranslateAnalyzedShader(*translation));
  ASSERT_EQ(translation->errors().size(), 1u);
  EXPECT_FALSE(translation->errors()[0].is_fatal);
  EXPECT_EQ(translation->errors()[0].message, "Unknown fetch opcode 27 at instruction 1");
  EXPECT_EQ(std::count(translator.calls.begin(), translator.calls.end(), "TextureFetch ?"), 1);
}

TEST(ShaderTranslatorMalformed, VertexFetchConstantPastTheTableIsFatal) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kFetch}), true));
  build::VertexFetch fetch;
  // The index is 31 * 3 + 3 = 96, one past the last entry; a sub-index of 2 would give 95 and be
  // accepted.
  fetch.fetch_constant = 31;
  fetch.fetch_constant_sub = 3;
  program.AddInstruction(fetch.Encode());
  auto shader = Analyzed(program);
  RecordingTranslator translator;
  Shader::Translation* translation = shader->GetOrCreateTranslation(0);
  EXPECT_FALSE(translator.TranslateAnalyzedShader(*translation));
  ASSERT_EQ(translation->errors().size(), 1u);
  EXPECT_EQ(translation->errors()[0].message,
            "Vertex fetch at instruction 1 uses fetch constant 96, outside 0-95");
  for (const std::string& call : translator.calls) {
    EXPECT_NE(call.rfind("VertexFetch", 0), 0u) << call;
  }
}

TEST(ShaderTranslatorMalformed, RandomMicrocodeTranslatesWithoutFault) {
  // The fixed seed makes every run produce the same programs, so a failing round can be repeated.
  // Adding or removing a call to the generator changes all the rounds after it.
  std::mt19937 random(2026);
  RecordingTranslator translator;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    // Gives 0 to 47 words, so empty microcode and sizes that don't fill a whole three-word
    // instruction both occur.
    std::vector<std::uint32_t> words(random() % 48);
    for (std::uint32_t& word : words) {
      word = random();
      // For about one word in three this clears bits 15 to 27 and leaves the rest random.
      if (random() % 3 == 0) word &= 0xF0007FFF;
    }
    Shader shader(round & 1 ? xenos::ShaderType::kPixel : xenos::ShaderType::kVertex, round,
                  words.data(), words.size(), std::endian::little);
    qel::string::StringBuffer buffer;
    shader.AnalyzeUcode(buffer);
    // The translator is shared by all rounds, so without this the checks on the calls below could
    // pass on lines left by an earlier round.
    translator.calls.clear();
    Shader::Translation* translation = shader.GetOrCreateTranslation(0);
    bool valid = translator.TranslateAnalyzedShader(*translation);
    ASSERT_TRUE(translation->is_translated());
    // Random microcode may or may not be valid. What is required is that the return value agrees
    // with the translation and that the hooks run through to PostTranslation.
    EXPECT_EQ(valid, translation->is_valid());
    ASSERT_FALSE(translator.calls.empty());
    EXPECT_EQ(translator.calls.back(), "PostTranslation");
  }
}

}  // namespace

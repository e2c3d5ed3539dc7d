/*
 * Walks the control flow of an analysed guest shader once, in order, and turns each instruction
 * into a parsed record for the virtual hooks of a derived translator. TranslateAnalyzedShader
 * drives the run: it resets the state, unpacks the control flow, visits every instruction and then
 * collects the bytecode and errors. Exec instructions branch off into a second loop over their
 * fetch and ALU instructions. Three things carry over between instructions: the current
 * control-flow index, the last full vertex fetch and the error list. Errors accumulate while the
 * walk goes on, and their fatal flags decide validity only at the end.
 */
#include "graphics/shader_translator.h"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>

#include <fmt/format.h>

#include "qel/core/logging.h"

namespace qel::graphics {

namespace {

constexpr std::uint32_t kVertexFetchConstantCount = 96;

}  // namespace

ShaderTranslator::~ShaderTranslator() = default;

// The base has no modification bits of its own, so the default key is 0 whatever the register
// count; a derived translator that encodes options overrides this.
std::uint64_t ShaderTranslator::GetDefaultVertexShaderModification(
    std::uint32_t, Shader::HostVertexShaderType) const {
  return 0;
}

std::uint64_t ShaderTranslator::GetDefaultPixelShaderModification(std::uint32_t) const {
  return 0;
}

// The last full vertex fetch must go too: a later fetch may take fields from it, and without this
// the first fetch of a shader could inherit those of the shader translated before.
void ShaderTranslator::Reset() {
  errors_.clear();
  previous_full_vertex_fetch_ = ucode::VertexFetchInstruction();
}

// Only appends and logs. Control returns to the caller, which has to skip the faulty instruction
// itself.
void ShaderTranslator::EmitTranslationError(std::string_view message, bool is_fatal) {
  errors_.push_back(Shader::Error{is_fatal, std::string(message)});
  QEL_LOG_ERROR(qel::log::gpu(), "Shader translation {}error: {}", is_fatal ? "fatal " : "",
                message);
}

// The order of calls is fixed: Reset, StartTranslation, PreProcessControlFlowInstructions, the
// per-instruction hooks, CompleteTranslation, PostTranslation. The analysis must have run because
// the register bound, the pair count, the labels and the memory export data all come from it.
bool ShaderTranslator::TranslateAnalyzedShader(Shader::Translation& translation) {
  const Shader& shader = translation.shader();
  if (!shader.is_ucode_analyzed()) {
    QEL_LOG_ERROR(qel::log::gpu(), "AnalyzeUcode must be done on the shader before translation");
    return false;
  }

  // Set before Reset so that a derived Reset can already reach the current translation and shader.
  current_translation_ = &translation;
  Reset();

  // The static bound covers registers named directly. Relative addressing can reach beyond it, so
  // the count is raised to the modification's: a static bound of 10 becomes 64 with the default
  // GetModificationRegisterCount, while a larger static bound stays.
  register_count_ = shader.register_static_address_bound();
  if (shader.uses_register_dynamic_addressing()) {
    register_count_ = std::max(register_count_, GetModificationRegisterCount());
  }

  StartTranslation();

  // Two control-flow instructions are packed into three dwords. A bound of 3 pairs gives 6
  // instructions, read from dwords 0 to 8, with pair i filling entries 2i and 2i + 1.
  std::uint32_t cf_pair_count = shader.cf_pair_index_bound();
  cf_count_ = cf_pair_count * 2;
  std::vector<ucode::ControlFlowInstruction> cf_instructions(cf_count_);
  const std::uint32_t* words = shader.ucode_dwords();
  for (std::uint32_t i = 0; i < cf_pair_count; ++i) {
    ucode::UnpackControlFlowInstructions(words + 3 * std::size_t(i), &cf_instructions[i * 2]);
  }
  // The hook takes the vector by value, so whatever a derived translator does with its copy cannot
  // disturb the loop below.
  PreProcessControlFlowInstructions(cf_instructions);

  const std::set<std::uint32_t>& labels = shader.label_addresses();
  for (std::uint32_t cf_index = 0; cf_index < cf_count_; ++cf_index) {
    cf_index_ = cf_index;
    // The label comes before the begin hook, so code emitted for this instruction, its prologue
    // included, lies behind the jump target.
    if (labels.count(cf_index)) {
      ProcessLabel(cf_index);
    }
    ProcessControlFlowInstructionBegin(cf_index);
    TranslateControlFlowInstruction(cf_instructions[cf_index]);
    ProcessControlFlowInstructionEnd(cf_index);
  }

  translation.errors_ = std::move(errors_);
  // A moved-from vector has an unspecified content. Clearing it makes sure that the list holds
  // just what CompleteTranslation adds.
  errors_.clear();
  translation.translated_binary_ = CompleteTranslation();
  // Errors raised while completing (a container that cannot be built) count
  // as much as those of the traversal.
  for (Shader::Error& error : errors_) {
    translation.errors_.push_back(std::move(error));
  }
  errors_.clear();
  // Set for failed translations as well: it says that the attempt was made, and is_valid_ says
  // whether the result can be used.
  translation.is_translated_ = true;
  translation.is_valid_ =
      std::none_of(translation.errors_.begin(), translation.errors_.end(),
                   [](const Shader::Error& error) { return error.is_fatal; });

  // Runs for invalid results too, and after the flags are stored, so an override can look at them.
  PostTranslation();
  return translation.is_valid_;
}

// Targets are instruction indices, not pair indices: with 6 instructions, 0 to 5 pass and 6 is
// rejected.
bool ShaderTranslator::CheckControlFlowTarget(std::uint32_t target) {
  if (target < cf_count_) {
    return true;
  }
  EmitTranslationError(fmt::format("Control-flow instruction {} targets {} outside the control "
                                   "flow ({} instructions)",
                                   cf_index_, target, cf_count_),
                       true);
  return false;
}

// Bit n stands for export data register n. An index beyond the analysed data yields 0, meaning
// that nothing was written before.
std::uint8_t ShaderTranslator::GetMemExportPotentiallyWrittenBefore(std::uint32_t cf_index) const {
  const std::vector<Shader::ControlFlowMemExportInfo>& info =
      current_shader().cf_memexport_info();
  return cf_index < info.size() ? info[cf_index].eM_potentially_written_before : 0;
}

// Each case decodes the raw instruction into its record and passes it on. When a target check
// fails, the specific hook is left out, but the begin and end hooks of the caller still run.
void ShaderTranslator::TranslateControlFlowInstruction(const ucode::ControlFlowInstruction& cf) {
  switch (cf.opcode()) {
    case ucode::ControlFlowOpcode::kNop:
      ProcessControlFlowNopInstruction(cf_index_);
      break;
    case ucode::ControlFlowOpcode::kExec:
    case ucode::ControlFlowOpcode::kExecEnd: {
      ParsedExecInstruction instr;
      ParseControlFlowExec(ucode::ControlFlowExecInstruction(cf), cf_index_, instr);
      TranslateExecInstructions(instr);
    } break;
    case ucode::ControlFlowOpcode::kCondExec:
    case ucode::ControlFlowOpcode::kCondExecEnd:
    case ucode::ControlFlowOpcode::kCondExecPredClean:
    // The two predicate-clean forms share the layout of the plain conditional exec, so they are
    // parsed here and not with kCondExecPred below.
    case ucode::ControlFlowOpcode::kCondExecPredCleanEnd: {
      ParsedExecInstruction instr;
      ParseControlFlowCondExec(ucode::ControlFlowCondExecInstruction(cf), cf_index_, instr);
      TranslateExecInstructions(instr);
    } break;
    case ucode::ControlFlowOpcode::kCondExecPred:
    case ucode::ControlFlowOpcode::kCondExecPredEnd: {
      ParsedExecInstruction instr;
      ParseControlFlowCondExecPred(ucode::ControlFlowCondExecPredInstruction(cf), cf_index_,
                                   instr);
      TranslateExecInstructions(instr);
    } break;
    case ucode::ControlFlowOpcode::kLoopStart: {
      ParsedLoopStartInstruction instr;
      ParseControlFlowLoopStart(ucode::ControlFlowLoopStartInstruction(cf), cf_index_, instr);
      if (CheckControlFlowTarget(instr.loop_skip_address)) {
        ProcessLoopStartInstruction(instr);
      }
    } break;
    case ucode::ControlFlowOpcode::kLoopEnd: {
      ParsedLoopEndInstruction instr;
      ParseControlFlowLoopEnd(ucode::ControlFlowLoopEndInstruction(cf), cf_index_, instr);
      if (CheckControlFlowTarget(instr.loop_body_address)) {
        ProcessLoopEndInstruction(instr);
      }
    } break;
    case ucode::ControlFlowOpcode::kCondCall: {
      ParsedCallInstruction instr;
      ParseControlFlowCondCall(ucode::ControlFlowCondCallInstruction(cf), cf_index_, instr);
      if (CheckControlFlowTarget(instr.target_address)) {
        ProcessCallInstruction(instr);
      }
    } break;
    case ucode::ControlFlowOpcode::kReturn: {
      ParsedReturnInstruction instr;
      ParseControlFlowReturn(ucode::ControlFlowReturnInstruction(cf), cf_index_, instr);
      ProcessReturnInstruction(instr);
    } break;
    case ucode::ControlFlowOpcode::kCondJmp: {
      ParsedJumpInstruction instr;
      ParseControlFlowCondJmp(ucode::ControlFlowCondJmpInstruction(cf), cf_index_, instr);
      if (CheckControlFlowTarget(instr.target_address)) {
        ProcessJumpInstruction(instr);
      }
    } break;
    case ucode::ControlFlowOpcode::kAlloc: {
      ParsedAllocInstruction instr;
      ParseControlFlowAlloc(ucode::ControlFlowAllocInstruction(cf), cf_index_, is_vertex_shader(),
                            instr);
      ProcessAllocInstruction(instr, GetMemExportPotentiallyWrittenBefore(cf_index_));
    } break;
    case ucode::ControlFlowOpcode::kReserved15:
      break;
  }
}

// Runs the instructions of one exec between its begin and end hooks, tracking which memory export
// registers may hold data as it goes.
void ShaderTranslator::TranslateExecInstructions(const ParsedExecInstruction& instr) {
  ProcessExecInstructionBegin(instr);

  const Shader& shader = current_shader();
  std::uint8_t eM_potentially_written_before =
      GetMemExportPotentiallyWrittenBefore(instr.dword_index);
  std::uint32_t sequence = instr.sequence;
  // The sequence holds two bits per instruction, of which the low one selects fetch over ALU. A
  // sequence of 0b0001 with a count of 2 is a fetch followed by an ALU instruction.
  for (std::uint32_t n = 0; n < instr.instruction_count; ++n, sequence >>= 2) {
    std::size_t triple = std::size_t(instr.instruction_address) + n;
    // An instruction takes three dwords and must fit completely: with 30 dwords, index 9 ends at
    // 30 and passes, index 10 would end at 33. The break still reaches the end hook, so begin and
    // end stay paired.
    if (triple * 3 + 3 > shader.ucode_dword_count()) {
      EmitTranslationError(fmt::format("Exec at control-flow instruction {} reads instruction {} "
                                       "past the end of the microcode ({} instructions)",
                                       instr.dword_index, triple, shader.ucode_dword_count() / 3),
                           true);
      break;
    }
    const std::uint32_t* words = shader.ucode_dwords() + triple * 3;
    if (sequence & 0b01) {
      ucode::FetchInstruction fetch = ucode::FetchInstruction::FromWords(words);
      if (fetch.opcode() == ucode::FetchOpcode::kVertexFetch) {
        ucode::VertexFetchInstruction vertex_fetch(fetch);
        ParsedVertexFetchInstruction vertex_instr;
        if (ParseVertexFetchInstruction(vertex_fetch, previous_full_vertex_fetch_,
                                        vertex_instr)) {
          // Stored before the constant check below, so a full fetch rejected there still supplies
          // the fields for the fetches that build on it.
          previous_full_vertex_fetch_ = vertex_fetch;
        }
        if (vertex_instr.operands[1].storage_index >= kVertexFetchConstantCount) {
          EmitTranslationError(fmt::format("Vertex fetch at instruction {} uses fetch constant "
                                           "{}, outside 0-95",
                                           triple, vertex_instr.operands[1].storage_index),
                               true);
          continue;
        }
        ProcessVertexFetchInstruction(vertex_instr);
      } else {
        ParsedTextureFetchInstruction texture_instr;
        ParseTextureFetchInstruction(ucode::TextureFetchInstruction(fetch), texture_instr);
        if (!ucode::IsFetchOpcodeKnown(fetch.opcode_value())) {
          EmitTranslationError(
              fmt::format("Unknown fetch opcode {} at instruction {}", fetch.opcode_value(), triple),
              false);
        }
        ProcessTextureFetchInstruction(texture_instr);
      }
    } else {
      ParsedAluInstruction alu_instr;
      ParseAluInstruction(ucode::AluInstruction::FromWords(words), shader.type(), alu_instr);
      // The mask describes the state before this instruction, so it is passed first and extended
      // with the instruction's own exports afterwards.
      ProcessAluInstruction(alu_instr, eM_potentially_written_before);
      // Later instructions of the exec may see what this one exported.
      for (const InstructionResult* result :
           {&alu_instr.vector_and_constant_result, &alu_instr.scalar_result}) {
        if (result->storage_target == ResultTarget::kExportData && result->encoded_write_mask) {
          // An instruction with an empty write mask adds nothing; a write to export data register
          // 2 sets bit 2, value 4.
          eM_potentially_written_before |= std::uint8_t(1u << result->storage_index);
        }
      }
    }
  }

  ProcessExecInstructionEnd(instr);
}

}  // namespace qel::graphics

// The one-time walk over a shader's microcode: control-flow bounds, labels,
// registers and constants read, bindings, exports and the disassembly text.
//
// Microcode comes from guest memory and may be anything: every instruction
// address and target is checked against the words the shader holds, and what
// falls outside is logged and skipped rather than read.

#include <algorithm>
#include <bit>
#include <vector>

#include "qel/core/logging.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/shader.h"

namespace qel::graphics {

namespace {

constexpr std::uint32_t kVertexFetchConstantCount = 96;

// Two control-flow instructions share three words: index 5 is the second half of pair 2, which
// starts at word 6. There is no bounds check, so the caller must keep cf_index below twice the
// pair bound.
ucode::ControlFlowInstruction GetControlFlowInstruction(const std::uint32_t* words,
                                                        std::uint32_t cf_index) {
  ucode::ControlFlowInstruction pair[2];
  ucode::UnpackControlFlowInstructions(words + 3 * (cf_index >> 1), pair);
  return pair[cf_index & 1];
}

}  // namespace

// Passes over the control flow twice: first to find where it ends and which instructions are
// jumped to, then to parse each instruction, print it and gather what it uses. The gathering only
// adds to the shader's members and clears none of them, so a second run would append the same
// bindings again. The buffer is the caller's scratch space and loses its previous content.
void Shader::AnalyzeUcodeNow(string::StringBuffer& ucode_disasm_buffer) {
  const std::uint32_t* words = ucode_data_.data();
  // An instruction takes three words, so 8 words hold 2 instructions and leave 2 words over.
  std::size_t triple_count = ucode_data_.size() / 3;
  if (ucode_data_.size() % 3) {
    QEL_LOG_ERROR(qel::log::gpu(),
                  "Shader {:016X}: the microcode of {} words ends inside an instruction; the "
                  "last {} words are ignored",
                  ucode_data_hash_, ucode_data_.size(), ucode_data_.size() % 3);
  }

  // The control-flow section ends where the first instructions begin.
  cf_pair_index_bound_ = std::uint32_t(std::min<std::size_t>(triple_count, 0xFFFFFFFFu));
  // The bound is read again on each round because the loop itself lowers it. It starts at the
  // whole microcode, and each exec pulls it down to the address of its first instruction; the
  // minimum is kept since execs need not come in address order. If execs point at 4 and then 2,
  // the bound ends at 2 and only pairs 0 and 1 are control flow.
  for (std::uint32_t i = 0; i < cf_pair_index_bound_; ++i) {
    ucode::ControlFlowInstruction cf[2];
    ucode::UnpackControlFlowInstructions(words + 3 * std::size_t(i), cf);
    for (const ucode::ControlFlowInstruction& instruction : cf) {
      ucode::ControlFlowOpcode opcode = instruction.opcode();
      if (ucode::IsControlFlowOpcodeExec(opcode)) {
        cf_pair_index_bound_ =
            std::min(cf_pair_index_bound_, ucode::ControlFlowExecBase(instruction).address());
      } else if (ucode::DoesControlFlowOpcodeHaveTarget(opcode)) {
        // Labels must be complete before any text is printed: a backward jump names an instruction
        // that the second pass has already printed by the time it reaches the jump.
        label_addresses_.insert(instruction.word0 & 0x1FFF);
      }
    }
  }
  // Targets and labels count single control-flow instructions, two to a pair.
  std::uint32_t cf_count = cf_pair_index_bound_ * 2;

  // Only logs; the parsed instruction and its text stay as they are, so later users of a target
  // have to check it again, as PropagateMemExport does.
  auto check_target = [&](std::uint32_t cf_index, std::uint32_t target) {
    if (target >= cf_count) {
      QEL_LOG_ERROR(qel::log::gpu(),
                    "Shader {:016X}: control-flow instruction {} targets {} outside the control "
                    "flow ({} instructions)",
                    ucode_data_hash_, cf_index, target, cf_count);
    }
  };

  ucode_disasm_buffer.Reset();
  // Declared outside the loop so that a mini fetch can build on a full fetch from an earlier exec.
  // The texture binding count below likewise runs across the whole shader.
  ucode::VertexFetchInstruction previous_full_fetch;
  std::uint32_t unique_texture_bindings = 0;
  bool is_vertex = is_vertex_shader();
  for (std::uint32_t i = 0; i < cf_pair_index_bound_; ++i) {
    ucode::ControlFlowInstruction cf_pair[2];
    ucode::UnpackControlFlowInstructions(words + 3 * std::size_t(i), cf_pair);
    for (std::uint32_t j = 0; j < 2; ++j) {
      std::uint32_t cf_index = i * 2 + j;
      const ucode::ControlFlowInstruction& cf = cf_pair[j];
      if (label_addresses_.count(cf_index)) {
        ucode_disasm_buffer.AppendFormat("                label L{}\n", cf_index);
      }
      ucode_disasm_buffer.AppendFormat("/* {:4d}.{} */ ", i, j);

      switch (cf.opcode()) {
        case ucode::ControlFlowOpcode::kNop:
          ucode_disasm_buffer.Append("      cnop\n");
          break;
        case ucode::ControlFlowOpcode::kExec:
        case ucode::ControlFlowOpcode::kExecEnd: {
          ParsedExecInstruction instr;
          ParseControlFlowExec(ucode::ControlFlowExecInstruction(cf), cf_index, instr);
          GatherExecInformation(instr, previous_full_fetch, unique_texture_bindings,
                                ucode_disasm_buffer);
        } break;
        case ucode::ControlFlowOpcode::kCondExec:
        case ucode::ControlFlowOpcode::kCondExecEnd:
        case ucode::ControlFlowOpcode::kCondExecPredClean:
        case ucode::ControlFlowOpcode::kCondExecPredCleanEnd: {
          ParsedExecInstruction instr;
          ParseControlFlowCondExec(ucode::ControlFlowCondExecInstruction(cf), cf_index, instr);
          GatherExecInformation(instr, previous_full_fetch, unique_texture_bindings,
                                ucode_disasm_buffer);
          // One bit per bool constant, 32 to a word: index 37 sets bit 5 of word 1.
          constant_register_map_.bool_bitmap[instr.bool_constant_index >> 5] |=
              1u << (instr.bool_constant_index & 31);
        } break;
        // Depends on the predicate and not on a bool constant, so nothing is marked in
        // bool_bitmap.
        case ucode::ControlFlowOpcode::kCondExecPred:
        case ucode::ControlFlowOpcode::kCondExecPredEnd: {
          ParsedExecInstruction instr;
          ParseControlFlowCondExecPred(ucode::ControlFlowCondExecPredInstruction(cf), cf_index,
                                       instr);
          GatherExecInformation(instr, previous_full_fetch, unique_texture_bindings,
                                ucode_disasm_buffer);
        } break;
        case ucode::ControlFlowOpcode::kLoopStart: {
          ParsedLoopStartInstruction instr;
          ParseControlFlowLoopStart(ucode::ControlFlowLoopStartInstruction(cf), cf_index, instr);
          instr.Disassemble(ucode_disasm_buffer);
          constant_register_map_.loop_bitmap |= 1u << instr.loop_constant_index;
          check_target(cf_index, instr.loop_skip_address);
        } break;
        case ucode::ControlFlowOpcode::kLoopEnd: {
          ParsedLoopEndInstruction instr;
          ParseControlFlowLoopEnd(ucode::ControlFlowLoopEndInstruction(cf), cf_index, instr);
          instr.Disassemble(ucode_disasm_buffer);
          constant_register_map_.loop_bitmap |= 1u << instr.loop_constant_index;
          check_target(cf_index, instr.loop_body_address);
        } break;
        case ucode::ControlFlowOpcode::kCondCall: {
          ParsedCallInstruction instr;
          ParseControlFlowCondCall(ucode::ControlFlowCondCallInstruction(cf), cf_index, instr);
          instr.Disassemble(ucode_disasm_buffer);
          // Only this type tests a bool constant; marking one for the others would report a read
          // that does not happen.
          if (instr.type == ParsedCallInstruction::Type::kConditional) {
            constant_register_map_.bool_bitmap[instr.bool_constant_index >> 5] |=
                1u << (instr.bool_constant_index & 31);
          }
          check_target(cf_index, instr.target_address);
        } break;
        case ucode::ControlFlowOpcode::kCondJmp: {
          ParsedJumpInstruction instr;
          ParseControlFlowCondJmp(ucode::ControlFlowCondJmpInstruction(cf), cf_index, instr);
          instr.Disassemble(ucode_disasm_buffer);
          if (instr.type == ParsedJumpInstruction::Type::kConditional) {
            constant_register_map_.bool_bitmap[instr.bool_constant_index >> 5] |=
                1u << (instr.bool_constant_index & 31);
          }
          check_target(cf_index, instr.target_address);
        } break;
        case ucode::ControlFlowOpcode::kReturn: {
          ParsedReturnInstruction instr;
          ParseControlFlowReturn(ucode::ControlFlowReturnInstruction(cf), cf_index, instr);
          instr.Disassemble(ucode_disasm_buffer);
        } break;
        case ucode::ControlFlowOpcode::kAlloc: {
          ParsedAllocInstruction instr;
          ParseControlFlowAlloc(ucode::ControlFlowAllocInstruction(cf), cf_index, is_vertex,
                                instr);
          instr.Disassemble(ucode_disasm_buffer);
        } break;
        case ucode::ControlFlowOpcode::kReserved15:
          break;
      }
    }
  }
  // Kept in the shader because the next analysis to use the caller's buffer resets it.
  ucode_disassembly_ = ucode_disasm_buffer.to_string();

  ConstantRegisterMap& constants = constant_register_map_;
  // Runs after the walk, when each operand has been seen. A dynamic index is known only at run
  // time, so a single one makes the set bits gathered so far insufficient and all 256 constants
  // count as used.
  if (constants.float_dynamic_addressing) {
    // Any constant may be read.
    std::fill(std::begin(constants.float_bitmap), std::end(constants.float_bitmap),
              ~std::uint64_t(0));
    constants.float_count = 256;
  } else {
    // Counts distinct constants, not reads: constants 3 and 64, read any number of times, set one
    // bit each in words 0 and 1 and give 2.
    constants.float_count = 0;
    for (std::uint64_t word : constants.float_bitmap) {
      constants.float_count += std::uint32_t(std::popcount(word));
    }
  }

  // The vector gets its size at the first eM write, so empty means there is nothing to propagate.
  if (!cf_memexport_info_.empty()) {
    PropagateMemExport();
  }

  // Must be set before the dump below, since DumpUcode writes the disassembly only when this flag
  // is true.
  is_ucode_analyzed_ = true;

  if (!ucode_data_.empty()) {
    std::string dump_folder = QEL_FLAG(dump_shaders).get();
    if (!dump_folder.empty()) {
      DumpUcode(dump_folder);
    }
  }
}

// Walks the instructions of one exec and hands each to the gatherer for its kind. The sequence
// field has two bits per instruction, lowest first: bit 0 picks a fetch over an ALU instruction,
// bit 1 asks for serialization. A sequence of 0b1001 is a fetch followed by a serialized ALU
// instruction.
void Shader::GatherExecInformation(const ParsedExecInstruction& instr,
                                   ucode::VertexFetchInstruction& previous_full_fetch,
                                   std::uint32_t& unique_texture_bindings,
                                   string::StringBuffer& ucode_disasm_buffer) {
  instr.Disassemble(ucode_disasm_buffer);
  std::uint32_t sequence = instr.sequence;
  for (std::uint32_t n = 0; n < instr.instruction_count; ++n, sequence >>= 2) {
    std::size_t triple = std::size_t(instr.instruction_address) + n;
    // Checks the end of the instruction, not its start: with 12 words, instruction 3 ends at 12
    // and is read, while instruction 4 would end at 15. Stopping outright is enough, as the
    // remaining instructions of this exec lie further still.
    if (triple * 3 + 3 > ucode_data_.size()) {
      QEL_LOG_ERROR(qel::log::gpu(),
                    "Shader {:016X}: exec at control-flow instruction {} reads instruction {} "
                    "past the end of the microcode ({} instructions)",
                    ucode_data_hash_, instr.dword_index, triple, ucode_data_.size() / 3);
      break;
    }
    ucode_disasm_buffer.AppendFormat("/* {:4d}   */ ", triple);
    if (sequence & 0b10) {
      ucode_disasm_buffer.Append("         serialize\n             ");
    }
    const std::uint32_t* words = ucode_data_.data() + triple * 3;
    if (sequence & 0b01) {
      ucode::FetchInstruction fetch = ucode::FetchInstruction::FromWords(words);
      // Any opcode but the vertex fetch takes the texture path, unknown ones included; those are
      // turned away there.
      if (fetch.opcode() == ucode::FetchOpcode::kVertexFetch) {
        GatherVertexFetchInformation(ucode::VertexFetchInstruction(fetch), previous_full_fetch,
                                     ucode_disasm_buffer);
      } else {
        GatherTextureFetchInformation(ucode::TextureFetchInstruction(fetch), std::uint32_t(triple),
                                      unique_texture_bindings, ucode_disasm_buffer);
      }
    } else {
      // Passes the control-flow index of the exec, not the instruction's own address, because eM
      // writes are recorded per control-flow instruction.
      GatherAluInstructionInformation(ucode::AluInstruction::FromWords(words), instr.dword_index,
                                      ucode_disasm_buffer);
    }
  }
}

// Notes the registers and constants a vertex fetch uses, then files it as an attribute under the
// binding of its fetch constant. Fetches from the same constant share one binding, whichever exec
// they are in.
void Shader::GatherVertexFetchInformation(const ucode::VertexFetchInstruction& op,
                                          ucode::VertexFetchInstruction& previous_full_fetch,
                                          string::StringBuffer& ucode_disasm_buffer) {
  ParsedVertexFetchInstruction instr;
  // A true result makes this fetch the base for the mini fetches that follow. A mini fetch must
  // not take that place, as it lacks fields the next one needs.
  if (ParseVertexFetchInstruction(op, previous_full_fetch, instr)) {
    previous_full_fetch = op;
  }
  instr.Disassemble(ucode_disasm_buffer);

  // Comes before the early returns: a fetch that yields only constants reads no memory but still
  // writes its register, which has to count towards the register bound.
  if (instr.result.GetUsedWriteMask()) {
    GatherFetchResultInformation(instr.result);
  }
  // A mini fetch shares the address of the full fetch before it, so its operands would add nothing
  // new.
  if (!instr.is_mini_fetch) {
    for (std::size_t i = 0; i < instr.operand_count; ++i) {
      GatherOperandInformation(instr.operands[i]);
    }
  }

  // A fetch whose used components are all constants reads no memory.
  if (!instr.result.GetUsedResultComponents()) {
    return;
  }
  std::uint32_t fetch_constant = op.fetch_constant_index();
  if (fetch_constant >= kVertexFetchConstantCount) {
    QEL_LOG_ERROR(qel::log::gpu(),
                  "Shader {:016X}: vertex fetch constant {} is out of range; the fetch is not "
                  "bound",
                  ucode_data_hash_, fetch_constant);
    return;
  }
  VertexBinding* binding = nullptr;
  for (VertexBinding& existing : vertex_bindings_) {
    if (existing.fetch_constant == fetch_constant) {
      binding = &existing;
      break;
    }
  }
  if (!binding) {
    VertexBinding& added = vertex_bindings_.emplace_back();
    // Equals the position in vertex_bindings_, which holds as long as bindings are only appended.
    added.binding_index = std::int32_t(vertex_bindings_.size() - 1);
    added.fetch_constant = fetch_constant;
    // The stride is taken from the first fetch seen for this constant; later ones add attributes
    // and leave it as it is.
    added.stride_words = instr.attributes.stride;
    binding = &added;
  }
  binding->attributes.push_back(VertexBinding::Attribute{instr});
}

// Each fetch that gets this far adds its own entry to texture_bindings_, but entries with the same
// fetch constant share a binding_index. Fetches from constants 5, 2 and 5 get the indices 0, 1 and
// 0, and the unique count ends at 2.
void Shader::GatherTextureFetchInformation(const ucode::TextureFetchInstruction& op,
                                           std::uint32_t triple,
                                           std::uint32_t& unique_texture_bindings,
                                           string::StringBuffer& ucode_disasm_buffer) {
  ParsedTextureFetchInstruction instr;
  ParseTextureFetchInstruction(op, instr);
  instr.Disassemble(ucode_disasm_buffer);

  // Placed after the disassembly so that the instruction still shows in the text, and before the
  // gathering so that its meaningless fields mark no registers.
  if (!ucode::IsFetchOpcodeKnown(op.opcode_value())) {
    QEL_LOG_ERROR(qel::log::gpu(), "Shader {:016X}: unknown fetch opcode {} at instruction {}",
                  ucode_data_hash_, op.opcode_value(), triple);
    return;
  }

  if (instr.result.GetUsedWriteMask()) {
    GatherFetchResultInformation(instr.result);
  }
  for (std::size_t i = 0; i < instr.operand_count; ++i) {
    GatherOperandInformation(instr.operands[i]);
  }
  if (instr.result.GetUsedResultComponents()) {
    uses_texture_fetch_instruction_results_ = true;
  }

  // These set up state for later fetches and sample no texture. The registers they read were
  // counted above, but they need no binding.
  switch (instr.opcode) {
    case ucode::FetchOpcode::kSetTextureLod:
    case ucode::FetchOpcode::kSetTextureGradientsHorz:
    case ucode::FetchOpcode::kSetTextureGradientsVert:
      return;
    default:
      break;
  }

  std::uint32_t fetch_constant = op.fetch_constant();
  std::size_t binding_index = 0;
  auto existing = std::find_if(
      texture_bindings_.begin(), texture_bindings_.end(),
      [fetch_constant](const TextureBinding& binding) {
        return binding.fetch_constant == fetch_constant;
      });
  if (existing != texture_bindings_.end()) {
    binding_index = existing->binding_index;
  } else {
    binding_index = unique_texture_bindings++;
  }
  texture_bindings_.push_back(TextureBinding{binding_index, fetch_constant, instr});
}

// Gathers both halves of an ALU instruction, vector and scalar, as each may write its own target.
// cf_index names the exec that contains it.
void Shader::GatherAluInstructionInformation(const ucode::AluInstruction& op,
                                             std::uint32_t cf_index,
                                             string::StringBuffer& ucode_disasm_buffer) {
  ParsedAluInstruction instr;
  ParseAluInstruction(op, shader_type_, instr);
  instr.Disassemble(ucode_disasm_buffer);

  // Either half can kill the pixel, so the state changes of both are combined before the test.
  if ((ucode::GetAluVectorOpcodeInfo(instr.vector_opcode).changed_state |
       ucode::GetAluScalarOpcodeInfo(instr.scalar_opcode).changed_state) &
      ucode::kAluChangesPixelKill) {
    kills_pixels_ = true;
  }

  GatherAluResultInformation(instr.vector_and_constant_result, cf_index);
  GatherAluResultInformation(instr.scalar_result, cf_index);
  for (std::uint32_t i = 0; i < instr.vector_operand_count; ++i) {
    GatherOperandInformation(instr.vector_operands[i]);
  }
  for (std::uint32_t i = 0; i < instr.scalar_operand_count; ++i) {
    GatherOperandInformation(instr.scalar_operands[i]);
  }

  // A write to the export address names the stream constant that describes the destination. The
  // set keeps each constant once, however many exports use it; 0xFFFFFFFF means no index could be
  // found, and then the failure is only logged.
  if (instr.vector_and_constant_result.storage_target == ResultTarget::kExportAddress) {
    std::uint32_t stream_constant = instr.GetMemExportStreamConstant();
    if (stream_constant != 0xFFFFFFFFu) {
      memexport_stream_constants_.insert(stream_constant);
    } else {
      QEL_LOG_ERROR(qel::log::gpu(),
                    "ShaderTranslator::GatherAluInstructionInformation: Couldn't extract "
                    "memexport stream constant index");
    }
  }
}

// Also serves ALU results that go to registers. The static bound is one past the highest register
// named: writing register 5 raises it to at least 6. A dynamic index has no such limit and sets a
// flag instead, which makes GetInterpolatorInputMask consult the register count in SQ_PROGRAM_CNTL
// too.
void Shader::GatherFetchResultInformation(const InstructionResult& result) {
  if (!result.GetUsedWriteMask()) {
    return;
  }
  if (result.storage_addressing != OperandAddressing::kStatic) {
    uses_register_dynamic_addressing_ = true;
  } else {
    register_static_address_bound_ =
        std::max(register_static_address_bound_, result.storage_index + 1);
  }
}

void Shader::GatherOperandInformation(const InstructionOperand& operand) {
  switch (operand.storage_source) {
    case OperandStorage::kRegister:
      if (operand.storage_addressing != OperandAddressing::kStatic) {
        uses_register_dynamic_addressing_ = true;
      } else {
        // Reads raise the bound just as writes do; an interpolator may be read without the shader
        // ever writing its register.
        register_static_address_bound_ =
            std::max(register_static_address_bound_, operand.storage_index + 1);
      }
      break;
    case OperandStorage::kFloatConstant:
      if (operand.storage_addressing != OperandAddressing::kStatic) {
        // Leaves the bitmap alone; AnalyzeUcodeNow fills it entirely once the walk is over.
        constant_register_map_.float_dynamic_addressing = true;
      } else if (operand.storage_index < 256) {
        // Here a word covers 64 constants: index 130 sets bit 2 of word 2.
        constant_register_map_.float_bitmap[operand.storage_index >> 6] |=
            std::uint64_t(1) << (operand.storage_index & 63);
      }
      break;
    case OperandStorage::kVertexFetchConstant:
      // Out-of-range indices are reported where the fetch is bound.
      if (operand.storage_index < kVertexFetchConstantCount) {
        constant_register_map_.vertex_fetch_bitmap[operand.storage_index >> 5] |=
            1u << (operand.storage_index & 31);
      }
      break;
    // Has no bitmap to mark here; texture fetch constants are recorded through texture_bindings_.
    case OperandStorage::kTextureFetchConstant:
      break;
  }
}

// Sorts a result by its target into the shader's output flags. One with no used component is
// dropped first, so an export with an empty write mask does not count as written.
void Shader::GatherAluResultInformation(const InstructionResult& result, std::uint32_t cf_index) {
  std::uint32_t used_write_mask = result.GetUsedWriteMask();
  if (!used_write_mask) {
    return;
  }
  switch (result.storage_target) {
    case ResultTarget::kRegister:
      GatherFetchResultInformation(result);
      break;
    case ResultTarget::kInterpolator:
      writes_interpolators_ |= 1u << result.storage_index;
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      // Collects the component mask and not an index, because the components of this one target
      // carry different outputs.
      writes_point_size_edge_flag_kill_vertex_ |= used_write_mask;
      break;
    case ResultTarget::kColor:
      writes_color_targets_ |= 1u << result.storage_index;
      break;
    case ResultTarget::kDepth:
      writes_depth_ = true;
      break;
    case ResultTarget::kExportData:
      memexport_eM_written_ |= std::uint8_t(1u << result.storage_index);
      if (cf_memexport_info_.empty()) {
        // Two entries per pair, allocated only once an eM register is written. The pair bound is
        // final by now, as the first pass of AnalyzeUcodeNow has ended, so the entries cover each
        // cf_index of the second pass.
        cf_memexport_info_.resize(std::size_t(cf_pair_index_bound_) * 2);
      }
      cf_memexport_info_[cf_index].eM_written |= std::uint8_t(1u << result.storage_index);
      break;
    default:
      break;
  }
}

// For every instruction that writes eM registers, marks them as potentially
// written before every control-flow instruction reachable from it without an
// alloc (which flushes the export) in between, and before the end.
void Shader::PropagateMemExport() {
  // Each writer starts its own walk through the control flow, with a worklist in place of
  // recursion. If exec 2 writes eM0, exec 3 follows and 4 is an alloc, entries 3 and 4 get bit 0
  // and the walk stops at 4. Loops cannot keep it going: bits are only ever added, and an entry
  // that already has the carried ones is skipped.
  const std::uint32_t* words = ucode_data_.data();
  std::uint32_t cf_count = cf_pair_index_bound_ * 2;
  std::vector<std::uint32_t> worklist;
  for (std::uint32_t writer = 0; writer < cf_count; ++writer) {
    ucode::ControlFlowInstruction writer_cf = GetControlFlowInstruction(words, writer);
    // A call may reach code that writes any of them.
    std::uint8_t eM_written = writer_cf.opcode() == ucode::ControlFlowOpcode::kCondCall
                                  ? memexport_eM_written_
                                  : cf_memexport_info_[writer].eM_written;
    if (!eM_written) {
      continue;
    }
    worklist.clear();
    worklist.push_back(writer);
    bool writer_processed = false;
    while (!worklist.empty()) {
      std::uint32_t cf_index = worklist.back();
      worklist.pop_back();
      ControlFlowMemExportInfo& info = cf_memexport_info_[cf_index];
      // An earlier visit has already taken these bits through here to whatever follows. A partial
      // match has to go on: with 0b01 marked and 0b11 carried, the entry becomes 0b11 and its
      // successors are visited again.
      if ((info.eM_potentially_written_before & eM_written) == eM_written) {
        continue;
      }
      if (cf_index == writer) {
        // The writer's own entry is not marked; reaching it again through a
        // loop or a branch to itself adds nothing its first visit did not.
        if (writer_processed) {
          continue;
        }
        writer_processed = true;
      } else {
        info.eM_potentially_written_before |= eM_written;
      }

      ucode::ControlFlowInstruction cf = GetControlFlowInstruction(words, cf_index);
      bool continues_to_next = true;
      auto push_target = [&](std::uint32_t target) {
        // Targets outside the control flow were reported by the analysis.
        if (target < cf_count) {
          worklist.push_back(target);
        }
      };
      switch (cf.opcode()) {
        case ucode::ControlFlowOpcode::kExecEnd:
          memexport_eM_potentially_written_before_end_ |= eM_written;
          continues_to_next = false;
          break;
        // The condition may fail, so the shader can end here or carry on. The bits are noted for
        // the end, and the walk still moves to the next instruction.
        case ucode::ControlFlowOpcode::kCondExecEnd:
        case ucode::ControlFlowOpcode::kCondExecPredEnd:
        case ucode::ControlFlowOpcode::kCondExecPredCleanEnd:
          memexport_eM_potentially_written_before_end_ |= eM_written;
          break;
        // Both ways are followed: a loop may be entered or skipped, repeated or left, and a call
        // may be taken or not. The low 13 bits of the first word hold the target for these three.
        case ucode::ControlFlowOpcode::kLoopStart:
        case ucode::ControlFlowOpcode::kLoopEnd:
        case ucode::ControlFlowOpcode::kCondCall:
          push_target(cf.word0 & 0x1FFF);
          break;
        case ucode::ControlFlowOpcode::kCondJmp: {
          ucode::ControlFlowCondJmpInstruction jump(cf);
          push_target(jump.address());
          // Only an unconditional jump rules out the next instruction; any other may fall through.
          continues_to_next = !jump.is_unconditional();
        } break;
        // An alloc has been marked above before the path ends, so its entry tells which eM
        // registers may be pending when it runs. A return needs no successor: the code after the
        // call is reached by the walk that starts at the call itself, carrying each eM register
        // the shader writes.
        case ucode::ControlFlowOpcode::kReturn:
        case ucode::ControlFlowOpcode::kAlloc:
          continues_to_next = false;
          break;
        default:
          break;
      }
      if (continues_to_next) {
        // Running past the last control-flow instruction counts as reaching the end of the shader.
        if (cf_index + 1 < cf_count) {
          worklist.push_back(cf_index + 1);
        } else {
          memexport_eM_potentially_written_before_end_ |= eM_written;
        }
      }
    }
  }
}

}  // namespace qel::graphics

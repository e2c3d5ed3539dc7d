// Guest control flow inside the main loop: labels as blocks chosen by the
// program counter, exec conditionals on bool constants and the predicate,
// instruction-level predication, guest loops on the loop constants, jumps,
// allocs, and the source-map comments before each instruction.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

// The instruction's text becomes the next source-map comment.
template <typename Instruction>
void SetDisassembly(bool source_map, string::StringBuffer& buffer, const Instruction& instr) {
  if (source_map) {
    buffer.Reset();
    instr.Disassemble(buffer);
  }
}

}  // namespace

void DxbcShaderTranslator::JumpToLabel(std::uint32_t label) {
  a_.OpMov(Dest::R(system_temp_ps_pc_p0_a0_, 0b0010), Src::LU(label));
  a_.OpContinue();
}

void DxbcShaderTranslator::ProcessLabel(std::uint32_t cf_index) {
  // Label 0's block was opened with the main loop.
  if (cf_index == 0) {
    return;
  }
  CloseExecConditionals();
  if (use_switch_for_control_flow_) {
    // The block before falls through to this one by jumping to it.
    JumpToLabel(cf_index);
    a_.OpEndCase();
    a_.OpCase(Src::LU(cf_index));
  } else {
    // Entered whenever the program counter is at most the label, so control
    // falls from one block into the next.
    a_.OpEndIf();
    std::uint32_t t = PushSystemTemp();
    a_.OpUGE(Dest::R(t, 0b0001), Src::LU(cf_index),
             Src::R(system_temp_ps_pc_p0_a0_, dxbc::kSwizzleYYYY));
    a_.OpIf(true, Src::R(t, dxbc::kSwizzleXXXX));
    PopSystemTemp();
  }
}

void DxbcShaderTranslator::ProcessExecInstructionBegin(const ParsedExecInstruction& instr) {
  SetDisassembly(emit_source_map_, instruction_disassembly_buffer_, instr);
  UpdateExecConditionalsAndEmitDisassembly(instr.type, instr.bool_constant_index,
                                           instr.condition);
}

void DxbcShaderTranslator::ProcessExecInstructionEnd(const ParsedExecInstruction& instr) {
  if (!instr.is_end) {
    return;
  }
  CloseInstructionPredication();
  if (use_switch_for_control_flow_) {
    // No case matches: the switch is left and the main loop ends.
    a_.OpMov(Dest::R(system_temp_ps_pc_p0_a0_, 0b0010), Src::LU(0xFFFFFFFF));
    a_.OpContinue();
  } else {
    a_.OpBreak();
  }
}

void DxbcShaderTranslator::UpdateExecConditionalsAndEmitDisassembly(
    ParsedExecInstruction::Type type, std::uint32_t bool_constant_index, bool condition) {
  using Type = ParsedExecInstruction::Type;
  bool keep;
  switch (type) {
    case Type::kConditional:
      keep = cf_exec_bool_constant_ == bool_constant_index &&
             cf_exec_bool_constant_condition_ == condition;
      break;
    case Type::kPredicated:
      keep = cf_exec_predicated_ && !cf_exec_predicate_written_ &&
             cf_exec_predicate_condition_ == condition;
      break;
    default:
      keep = cf_exec_bool_constant_ == kUnassigned && !cf_exec_predicated_;
      break;
  }
  if (keep) {
    EmitInstructionDisassembly();
    return;
  }
  CloseExecConditionals();
  EmitInstructionDisassembly();
  if (type == Type::kConditional) {
    std::uint32_t t = PushSystemTemp();
    a_.OpAnd(Dest::R(t, 0b0001), BoolConstantWordSrc(bool_constant_index),
             Src::LU(1u << (bool_constant_index & 31)));
    a_.OpIf(condition, Src::R(t, dxbc::kSwizzleXXXX));
    PopSystemTemp();
    cf_exec_bool_constant_ = bool_constant_index;
    cf_exec_bool_constant_condition_ = condition;
  } else if (type == Type::kPredicated) {
    a_.OpIf(condition, Src::R(system_temp_ps_pc_p0_a0_, dxbc::kSwizzleZZZZ));
    cf_exec_predicated_ = true;
    cf_exec_predicate_condition_ = condition;
  }
}

void DxbcShaderTranslator::CloseExecConditionals() {
  // At most one exec-level conditional is open, and an instruction-level
  // one only inside it.
  CloseInstructionPredication();
  if (cf_exec_bool_constant_ != kUnassigned || cf_exec_predicated_) {
    a_.OpEndIf();
  }
  cf_exec_bool_constant_ = kUnassigned;
  cf_exec_predicated_ = false;
  cf_exec_predicate_written_ = false;
}

void DxbcShaderTranslator::UpdateInstructionPredicationAndEmitDisassembly(bool predicated,
                                                                          bool condition) {
  if (!predicated) {
    CloseInstructionPredication();
    EmitInstructionDisassembly();
    return;
  }
  if (cf_instruction_predicate_if_open_) {
    if (cf_instruction_predicate_condition_ == condition) {
      EmitInstructionDisassembly();
      return;
    }
    CloseInstructionPredication();
  }
  EmitInstructionDisassembly();
  // The exec's own predicate conditional already covers the instruction.
  if (cf_exec_predicated_ && !cf_exec_predicate_written_ &&
      cf_exec_predicate_condition_ == condition) {
    return;
  }
  a_.OpIf(condition, Src::R(system_temp_ps_pc_p0_a0_, dxbc::kSwizzleZZZZ));
  cf_instruction_predicate_if_open_ = true;
  cf_instruction_predicate_condition_ = condition;
}

void DxbcShaderTranslator::CloseInstructionPredication() {
  if (cf_instruction_predicate_if_open_) {
    a_.OpEndIf();
    cf_instruction_predicate_if_open_ = false;
  }
}

void DxbcShaderTranslator::ProcessLoopStartInstruction(const ParsedLoopStartInstruction& instr) {
  CloseExecConditionals();
  SetDisassembly(emit_source_map_, instruction_disassembly_buffer_, instr);
  EmitInstructionDisassembly();

  const Src loop_constant = LoopConstantSrc(instr.loop_constant_index);
  const std::uint32_t t = PushSystemTemp();
  const Src count = Src::R(t, dxbc::kSwizzleXXXX);
  // A loop with an iteration count of 0 is skipped before anything is
  // pushed.
  a_.OpAnd(Dest::R(t, 0b0001), loop_constant, Src::LU(0xFF));
  a_.OpIf(false, count);
  JumpToLabel(instr.loop_skip_address);
  a_.OpEndIf();
  // Push: the four-level stacks lose their outermost level.
  a_.OpMov(Dest::R(system_temp_loop_count_, 0b1110),
           Src::R(system_temp_loop_count_, dxbc::MakeSwizzle(0, 0, 1, 2)));
  a_.OpMov(Dest::R(system_temp_loop_count_, 0b0001), count);
  PopSystemTemp();
  if (instr.is_repeat) {
    // The current aL stays in x.
    a_.OpMov(Dest::R(system_temp_aL_, 0b1111),
             Src::R(system_temp_aL_, dxbc::MakeSwizzle(0, 0, 1, 2)));
  } else {
    a_.OpMov(Dest::R(system_temp_aL_, 0b1110),
             Src::R(system_temp_aL_, dxbc::MakeSwizzle(0, 0, 1, 2)));
    a_.OpUBFE(Dest::R(system_temp_aL_, 0b0001), Src::LU(8), Src::LU(8), loop_constant);
  }
}

void DxbcShaderTranslator::ProcessLoopEndInstruction(const ParsedLoopEndInstruction& instr) {
  CloseExecConditionals();
  SetDisassembly(emit_source_map_, instruction_disassembly_buffer_, instr);
  EmitInstructionDisassembly();

  const Src count = Src::R(system_temp_loop_count_, dxbc::kSwizzleXXXX);
  a_.OpIAdd(Dest::R(system_temp_loop_count_, 0b0001), count, Src::LI(-1));
  if (instr.is_predicated_break) {
    // The loop also ends when the predicate equals the break condition.
    const std::uint32_t t = PushSystemTemp();
    const Src zero = Src::LU(0);
    a_.OpMovC(Dest::R(t, 0b0001), Src::R(system_temp_ps_pc_p0_a0_, dxbc::kSwizzleZZZZ),
              instr.predicate_condition ? zero : count, instr.predicate_condition ? count : zero);
    a_.OpIf(false, Src::R(t, dxbc::kSwizzleXXXX));
    PopSystemTemp();
  } else {
    a_.OpIf(false, count);
  }
  // The loop ends: pop both stacks.
  a_.OpMov(Dest::R(system_temp_loop_count_, 0b0111),
           Src::R(system_temp_loop_count_, dxbc::MakeSwizzle(1, 2, 3, 3)));
  a_.OpMov(Dest::R(system_temp_loop_count_, 0b1000), Src::LU(0));
  a_.OpMov(Dest::R(system_temp_aL_, 0b0111),
           Src::R(system_temp_aL_, dxbc::MakeSwizzle(1, 2, 3, 3)));
  a_.OpMov(Dest::R(system_temp_aL_, 0b1000), Src::LU(0));
  a_.OpElse();
  // It repeats: aL steps by the signed bits 16-23 of the loop constant.
  const std::uint32_t t = PushSystemTemp();
  a_.OpIBFE(Dest::R(t, 0b0001), Src::LU(8), Src::LU(16),
            LoopConstantSrc(instr.loop_constant_index));
  a_.OpIAdd(Dest::R(system_temp_aL_, 0b0001), Src::R(system_temp_aL_, dxbc::kSwizzleXXXX),
            Src::R(t, dxbc::kSwizzleXXXX));
  PopSystemTemp();
  JumpToLabel(instr.loop_body_address);
  a_.OpEndIf();
}

void DxbcShaderTranslator::ProcessJumpInstruction(const ParsedJumpInstruction& instr) {
  SetDisassembly(emit_source_map_, instruction_disassembly_buffer_, instr);
  UpdateExecConditionalsAndEmitDisassembly(instr.type, instr.bool_constant_index,
                                           instr.condition);
  CloseInstructionPredication();
  JumpToLabel(instr.target_address);
}

void DxbcShaderTranslator::ProcessAllocInstruction(
    const ParsedAllocInstruction& instr, std::uint8_t memexport_eM_potentially_written_before) {
  const Shader& shader = current_shader();
  const bool memexport = shader.is_valid_memexport_used();
  const bool export_alloc = memexport && instr.type == ucode::AllocType::kMemory;
  const std::uint8_t pending =
      memexport ? std::uint8_t(memexport_eM_potentially_written_before &
                               shader.memexport_eM_written())
                : std::uint8_t(0);
  if (pending || export_alloc) {
    CloseExecConditionals();
  }
  SetDisassembly(emit_source_map_, instruction_disassembly_buffer_, instr);
  EmitInstructionDisassembly();
  if (pending) {
    // What was collected so far goes out before a new export begins.
    ExportToMemory(pending);
    a_.OpMov(Dest::R(system_temp_memexport_enabled_and_eM_written_, 0b0010), Src::LU(0));
    for (std::uint32_t i = 0; i < 5; ++i) {
      if (pending & (1u << i)) {
        a_.OpMov(Dest::R(system_temps_memexport_data_[i]), Src::LU(0));
      }
    }
  }
  if (export_alloc) {
    a_.OpMov(Dest::R(system_temp_memexport_address_), Src::LU(0));
  }
}

void DxbcShaderTranslator::EmitInstructionDisassembly() {
  if (!emit_source_map_) {
    return;
  }
  std::string_view text = instruction_disassembly_buffer_.to_string_view();
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return;
  }
  // customdata of the comment class: its length, the text, a zero, 0xAB to
  // the end of the last word. Counted in no statistic.
  const std::uint32_t length = 2 + std::uint32_t((text.size() + 1 + 3) / 4);
  const std::size_t start = shader_code_.size();
  shader_code_.resize(start + length, 0xABABABABu);
  shader_code_[start] = 0x00000035;
  shader_code_[start + 1] = length;
  auto* bytes = reinterpret_cast<std::uint8_t*>(shader_code_.data() + start + 2);
  std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = 0;
}

}  // namespace qel::graphics

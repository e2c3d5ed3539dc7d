#pragma once

// Which operands of an instruction are ids (as opposed to literals): the
// one place that knows each opcode's operand shapes, for the module's use
// lists and the register allocator's liveness.

#include <cstdint>
#include <functional>

#include "spirv_to_dxbc/module.h"

namespace qel::tools::spirv_to_dxbc {

// Calls `visit(id, operand index)` for each id operand, in order. Opcodes of
// unknown shape visit every operand: at worst a literal counts as a use.
void ForEachIdOperand(const Instruction& instruction,
                      const std::function<void(uint32_t id, uint32_t operand)>& visit);

// The operand index of an image instruction's image-operands mask, or
// UINT32_MAX for other instructions.
uint32_t ImageOperandsIndex(spv::Op opcode);

}  // namespace qel::tools::spirv_to_dxbc

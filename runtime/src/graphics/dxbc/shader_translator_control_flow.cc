// Guest control flow inside the main loop: exec conditionals on bool
// constants and the predicate, and instruction-level predication.

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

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

void DxbcShaderTranslator::CloseInstructionPredication() {
  if (cf_instruction_predicate_if_open_) {
    a_.OpEndIf();
    cf_instruction_predicate_if_open_ = false;
  }
}

}  // namespace qel::graphics

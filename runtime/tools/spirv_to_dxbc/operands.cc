/*
 * Sorts an instruction's operands by opcode and passes the ids to a callback. Shapes with leading
 * ids and trailing literals only set a length for the shared loop at the end; shapes with literals
 * between ids visit by hand and return. Image instructions first ask ImageOperandsIndex where
 * their mask word sits.
 */
#include "spirv_to_dxbc/operands.h"

namespace qel::tools::spirv_to_dxbc {

using spv::Op;

// The mask follows image and coordinate, hence 2; a depth reference, gather component or texel in
// between moves it to 3.
uint32_t ImageOperandsIndex(spv::Op opcode) {
  switch (opcode) {
    case Op::OpImageSampleImplicitLod:
    case Op::OpImageSampleExplicitLod:
    case Op::OpImageSampleProjImplicitLod:
    case Op::OpImageSampleProjExplicitLod:
    case Op::OpImageFetch:
    case Op::OpImageRead:
      return 2;
    case Op::OpImageSampleDrefImplicitLod:
    case Op::OpImageSampleDrefExplicitLod:
    case Op::OpImageSampleProjDrefImplicitLod:
    case Op::OpImageSampleProjDrefExplicitLod:
    case Op::OpImageGather:
    case Op::OpImageDrefGather:
    case Op::OpImageWrite:
      return 3;
    default:
      return UINT32_MAX;
  }
}

void ForEachIdOperand(const Instruction& in,
                      const std::function<void(uint32_t id, uint32_t operand)>& visit) {
  const uint32_t count = in.operand_count();
  // Operands [0, ids) are ids; the rest are literals.
  uint32_t ids = count;
  switch (in.opcode) {
    case Op::OpLine:
    case Op::OpNoLine:
    case Op::OpLabel:
    case Op::OpFunction:
    case Op::OpFunctionEnd:
      return;
    case Op::OpExtInst:
      // Set, instruction number, then the operands.
      if (count > 0) visit(in.Operand(0), 0);
      for (uint32_t i = 2; i < count; ++i) visit(in.Operand(i), i);
      return;
    case Op::OpSwitch:
      if (count > 0) visit(in.Operand(0), 0);
      if (count > 1) visit(in.Operand(1), 1);
      // From operand 2 on, one-word literals alternate with labels: for selector, default, 7, A,
      // 9, B this visits indices 3 and 5.
      for (uint32_t i = 3; i < count; i += 2) visit(in.Operand(i), i);
      return;
    case Op::OpVariable:
      // Operand 0 is the storage class, a literal; operand 1 is the optional initializer.
      if (count > 1) visit(in.Operand(1), 1);
      return;
    case Op::OpCompositeExtract:
    case Op::OpLoad:
    case Op::OpSelectionMerge:
      ids = 1;
      break;
    case Op::OpCompositeInsert:
    case Op::OpVectorShuffle:
    case Op::OpStore:
    case Op::OpCopyMemory:
    case Op::OpLoopMerge:
      ids = 2;
      break;
    case Op::OpBranchConditional:
      ids = 3;
      break;
    default: {
      uint32_t mask_index = ImageOperandsIndex(in.opcode);
      if (mask_index != UINT32_MAX && mask_index < count) {
        for (uint32_t i = 0; i < count; ++i) {
          // Only the mask is a literal; the values it announces after it, such as a bias or lod,
          // are ids.
          if (i != mask_index) visit(in.Operand(i), i);
        }
        return;
      }
      break;
    }
  }
  for (uint32_t i = 0; i < ids && i < count; ++i) visit(in.Operand(i), i);
}

}  // namespace qel::tools::spirv_to_dxbc

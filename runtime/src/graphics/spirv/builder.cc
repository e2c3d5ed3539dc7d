// Built with -fno-rtti: Debian's glslang carries no type information for
// spv::Builder, which SpirvBuilder's own would refer to.

#include "graphics/spirv/builder.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <unordered_set>

namespace qel::graphics {

// Adds id caches, hand-built instructions and structured control flow on top of spv::Builder.
// Ordinary constants and pointer types are looked up in maps first, and the base builder is asked
// only on a miss. IfBuilder and SwitchBuilder remember the header block, let the caller fill the
// segment blocks, then return to the header to write its merge and branch, so their end call must
// come before the code that follows the construct. The predecessor links they record feed the
// reachability walk that decides which decorations are kept.
SpirvBuilder::~SpirvBuilder() = default;

// The result depends on the order of the members. Multiplication carries bits only upwards, so the
// high half is folded into the low half at the end to let it affect the low bits too.
std::size_t SpirvBuilder::CompositeKeyHash::operator()(const CompositeKey& key) const {
  std::uint64_t hash = 0xCBF29CE484222325ull ^ key.type;
  for (spv::Id member : key.members) {
    hash = (hash ^ member) * 0x100000001B3ull;
  }
  return std::size_t(hash ^ (hash >> 32));
}

spv::Id SpirvBuilder::makeUintConstant(unsigned value, bool spec_constant) {
  // Specialization constants bypass the map, so a request for one never receives the id of an
  // ordinary constant of equal value, nor the reverse.
  if (spec_constant) {
    return spv::Builder::makeUintConstant(value, true);
  }
  // A miss inserts 0, which is no valid SPIR-V id, and the reference then stores the new id in
  // place. The kind in the key keeps uint 1, int 1 and the float with bit pattern 1 apart.
  spv::Id& id = scalar_constants_[ScalarKey(ScalarKind::kUint, value)];
  if (!id) {
    id = spv::Builder::makeUintConstant(value, false);
  }
  return id;
}

spv::Id SpirvBuilder::makeIntConstant(int value, bool spec_constant) {
  if (spec_constant) {
    return spv::Builder::makeIntConstant(value, true);
  }
  spv::Id& id = scalar_constants_[ScalarKey(ScalarKind::kInt, std::uint32_t(value))];
  if (!id) {
    id = spv::Builder::makeIntConstant(value, false);
  }
  return id;
}

spv::Id SpirvBuilder::makeFloatConstant(float value, bool spec_constant) {
  if (spec_constant) {
    return spv::Builder::makeFloatConstant(value, true);
  }
  // Keyed by bits, not by float comparison: 0.0f (0x00000000) and -0.0f (0x80000000) compare equal
  // but need separate constants, and a NaN still finds its own entry.
  spv::Id& id =
      scalar_constants_[ScalarKey(ScalarKind::kFloat, std::bit_cast<std::uint32_t>(value))];
  if (!id) {
    id = spv::Builder::makeFloatConstant(value, false);
  }
  return id;
}

spv::Id SpirvBuilder::makeCompositeConstant(spv::Id type, const std::vector<spv::Id>& members,
                                            bool spec_constant) {
  if (spec_constant) {
    return spv::Builder::makeCompositeConstant(type, members, true);
  }
  // One lookup serves both the hit and the miss; the 0 is a placeholder overwritten at once.
  // Members are compared as ids, so equal composites are shared only if their members already
  // share ids.
  auto [it, inserted] = composite_constants_.try_emplace(CompositeKey{type, members}, 0);
  if (inserted) {
    it->second = spv::Builder::makeCompositeConstant(type, members, false);
  }
  return it->second;
}

spv::Id SpirvBuilder::makePointer(spv::StorageClass storage_class, spv::Id pointee) {
  // The storage class takes the high 32 bits and the pointee id the low 32: class 2 with pointee 5
  // gives 0x200000005. Widening before the shift keeps the class from being shifted out.
  spv::Id& id = pointer_types_[std::uint64_t(std::uint32_t(storage_class)) << 32 | pointee];
  if (!id) {
    id = spv::Builder::makePointer(storage_class, pointee);
  }
  return id;
}

// Worklist walk from the entry block over successors and the targets named by merge instructions.
// A block is queued only when first inserted, so loops end.
std::unordered_set<const spv::Block*> SpirvBuilder::EmittedBlocks(
    const spv::Function& function) const {
  std::unordered_set<const spv::Block*> emitted;
  if (function.getBlocks().empty()) {
    return emitted;
  }
  emitted.reserve(function.getBlocks().size());
  std::vector<const spv::Block*> pending{function.getEntryBlock()};
  emitted.insert(pending.back());
  auto reach = [&emitted, &pending](const spv::Block* block) {
    if (emitted.insert(block).second) {
      pending.push_back(block);
    }
  };
  while (!pending.empty()) {
    const spv::Block* block = pending.back();
    pending.pop_back();
    for (const spv::Block* successor : block->getSuccessors()) {
      reach(successor);
    }
    // A merge block counts as reached even when no branch leads to it, for example when both sides
    // of an if return, because the header's merge instruction still names it.
    if (const spv::Instruction* merge = block->getMergeInstruction()) {
      reach(module.getInstruction(merge->getIdOperand(0))->getBlock());
      // Only a loop merge has a second block id, the continue target. Operand 1 of a selection
      // merge is a literal control mask and must not be looked up as an id.
      if (merge->getOpCode() == spv::OpLoopMerge) {
        reach(module.getInstruction(merge->getIdOperand(1))->getBlock());
      }
    }
  }
  return emitted;
}

// A decoration whose target is never defined makes the module invalid, so those aimed at results
// in unreached blocks are dropped. Run it once the control flow is complete: a block linked in
// later would already have lost its decorations.
void SpirvBuilder::RemoveDecorationsOfUnemittedResults() {
  std::unordered_set<spv::Id> unemitted;
  for (spv::Function* function : module.getFunctions()) {
    if (function->getBlocks().empty()) {
      continue;
    }
    std::unordered_set<const spv::Block*> emitted = EmittedBlocks(*function);
    for (spv::Block* block : function->getBlocks()) {
      if (emitted.count(block)) {
        continue;
      }
      for (const std::unique_ptr<spv::Instruction>& instruction : block->getInstructions()) {
        if (instruction->getResultId() != spv::NoResult) {
          unemitted.insert(instruction->getResultId());
        }
      }
    }
  }
  if (unemitted.empty()) {
    return;
  }
  decorations.erase(
      std::remove_if(decorations.begin(), decorations.end(),
                     [&unemitted](const std::unique_ptr<spv::Instruction>& decoration) {
                       // Operand 0 of a decoration is the id it applies to.
                       return unemitted.count(decoration->getIdOperand(0)) != 0;
                     }),
      decorations.end());
}

bool SpirvBuilder::IsBlockTerminated(const spv::Block& block) {
  const auto& instructions = block.getInstructions();
  if (instructions.empty()) {
    return false;
  }
  spv::Op op = instructions.back()->getOpCode();
  // Relies on the SPIR-V numbering, where the branches, switch, kill, returns and unreachable have
  // consecutive opcodes.
  return op >= spv::OpBranch && op <= spv::OpUnreachable;
}

spv::Id SpirvBuilder::makeArrayType(spv::Id element, spv::Id size_id, int stride) {
  spv::Id type = spv::Builder::makeArrayType(element, size_id, stride);
  // The base builder uses the stride only to keep strided types distinct and leaves the decoration
  // to its caller. It makes a new type for each nonzero stride call, so no type is decorated
  // twice.
  if (stride) {
    addDecoration(type, spv::DecorationArrayStride, stride);
  }
  return type;
}

spv::Id SpirvBuilder::createAccessChain(spv::StorageClass storage_class, spv::Id base,
                                        const std::vector<spv::Id>& offsets) {
  spv::Id type_id = getContainedTypeId(getTypeId(base));
  for (spv::Id offset : offsets) {
    // Struct members differ in type, so the offset must be a constant whose literal selects the
    // member. Elsewhere all elements share one type and the offset may be dynamic. For a struct
    // whose member 1 is an array of vec4, offsets {1, i, 2} step to the array, the vec4 and then
    // the float.
    if (getTypeClass(type_id) == spv::OpTypeStruct) {
      type_id = getContainedTypeId(type_id,
                                   int(module.getInstruction(offset)->getImmediateOperand(0)));
    } else {
      type_id = getContainedTypeId(type_id);
    }
  }
  auto chain = std::make_unique<spv::Instruction>(getUniqueId(),
                                                  makePointer(storage_class, type_id),
                                                  spv::OpAccessChain);
  chain->addIdOperand(base);
  for (spv::Id offset : offsets) {
    chain->addIdOperand(offset);
  }
  spv::Id result = chain->getResultId();
  getBuildPoint()->addInstruction(std::move(chain));
  return result;
}

spv::Id SpirvBuilder::createQuadOp(spv::Op op_code, spv::Id type_id, spv::Id operand1,
                                   spv::Id operand2, spv::Id operand3, spv::Id operand4) {
  // In this mode the operation has to become a specialization constant expression instead of an
  // instruction in the current block.
  if (isInSpecConstCodeGenMode()) {
    return createSpecConstantOp(op_code, type_id, {operand1, operand2, operand3, operand4}, {});
  }
  auto op = std::make_unique<spv::Instruction>(getUniqueId(), type_id, op_code);
  op->addIdOperand(operand1);
  op->addIdOperand(operand2);
  op->addIdOperand(operand3);
  op->addIdOperand(operand4);
  // The id is read before the move, which leaves the pointer null.
  spv::Id result = op->getResultId();
  getBuildPoint()->addInstruction(std::move(op));
  return result;
}

// The decoration forbids merging this operation with another, such as a multiply and an add into
// one fused step that rounds once. It covers this result only, not the operations that produced
// the operand.
spv::Id SpirvBuilder::createNoContractionUnaryOp(spv::Op op_code, spv::Id type_id,
                                                 spv::Id operand) {
  spv::Id result = createUnaryOp(op_code, type_id, operand);
  addDecoration(result, spv::DecorationNoContraction);
  return result;
}

spv::Id SpirvBuilder::createNoContractionBinOp(spv::Op op_code, spv::Id type_id,
                                               spv::Id operand1, spv::Id operand2) {
  spv::Id result = createBinOp(op_code, type_id, operand1, operand2);
  addDecoration(result, spv::DecorationNoContraction);
  return result;
}

// builtins is the id of an imported extended instruction set, and entry_point is the instruction's
// number within it.
spv::Id SpirvBuilder::createUnaryBuiltinCall(spv::Id result_type, spv::Id builtins,
                                             int entry_point, spv::Id argument) {
  return createBuiltinCall(result_type, builtins, entry_point, {argument});
}

spv::Id SpirvBuilder::createBinBuiltinCall(spv::Id result_type, spv::Id builtins,
                                           int entry_point, spv::Id argument1,
                                           spv::Id argument2) {
  return createBuiltinCall(result_type, builtins, entry_point, {argument1, argument2});
}

spv::Id SpirvBuilder::createTriBuiltinCall(spv::Id result_type, spv::Id builtins,
                                           int entry_point, spv::Id argument1, spv::Id argument2,
                                           spv::Id argument3) {
  return createBuiltinCall(result_type, builtins, entry_point, {argument1, argument2, argument3});
}

SpirvBuilder::IfBuilder::IfBuilder(spv::Id condition, std::uint32_t selection_control,
                                   SpirvBuilder& builder, std::uint32_t then_weight,
                                   std::uint32_t else_weight)
    : builder_(builder),
      condition_(condition),
      selection_control_(selection_control),
      then_weight_(then_weight),
      else_weight_(else_weight),
      function_(builder.getBuildPoint()->getParent()),
      header_block_(builder.getBuildPoint()) {
  then_block_ = new spv::Block(builder_.getUniqueId(), function_);
  // Created now so that the segments can branch to it, but added to the function only in
  // makeEndIf, after whatever blocks the segments create.
  merge_block_ = new spv::Block(builder_.getUniqueId(), function_);
  // Both phi parents start as the header. Without an else, the false edge runs straight from the
  // header to the merge block, so that value stays right for the else side.
  then_phi_parent_ = header_block_->getId();
  else_phi_parent_ = then_phi_parent_;
  function_.addBlock(then_block_);
  builder_.setBuildPoint(then_block_);
}

void SpirvBuilder::IfBuilder::makeBeginElse(bool branch_to_merge) {
  if (branch_to_merge) {
    // Nested control flow may have moved the build point, so the block that really branches to the
    // merge is recorded, not then_block_. With branch_to_merge false the caller must have
    // terminated the segment itself.
    then_phi_parent_ = builder_.getBuildPoint()->getId();
    builder_.createBranch(merge_block_);
  }
  else_block_ = new spv::Block(builder_.getUniqueId(), function_);
  function_.addBlock(else_block_);
  builder_.setBuildPoint(else_block_);
}

void SpirvBuilder::IfBuilder::makeEndIf(bool branch_to_merge) {
  if (branch_to_merge) {
    (else_block_ ? else_phi_parent_ : then_phi_parent_) = builder_.getBuildPoint()->getId();
    builder_.createBranch(merge_block_);
  }
  // The selection merge must stand directly before the conditional branch at the end of the
  // header, so both are written here. Nothing else may terminate the header in the meantime.
  builder_.setBuildPoint(header_block_);
  builder_.createSelectionMerge(merge_block_, selection_control_);
  spv::Block* false_block = else_block_ ? else_block_ : merge_block_;
  auto branch = std::make_unique<spv::Instruction>(spv::OpBranchConditional);
  branch->addIdOperand(condition_);
  branch->addIdOperand(then_block_->getId());
  branch->addIdOperand(false_block->getId());
  // Branch weights come as a pair or not at all: weights 3 and 0 write both literals, 0 and 0
  // write none.
  if (then_weight_ || else_weight_) {
    branch->addImmediateOperand(then_weight_);
    branch->addImmediateOperand(else_weight_);
  }
  header_block_->addInstruction(std::move(branch));
  // This branch is built by hand, so its edges are recorded by hand too; createBranch does that
  // itself.
  then_block_->addPredecessor(header_block_);
  false_block->addPredecessor(header_block_);
  function_.addBlock(merge_block_);
  builder_.setBuildPoint(merge_block_);
}

// Call it right after makeEndIf, since phis must come first in their block, and only when both
// paths reach the merge. Without an else, else_variable must be defined before the if.
spv::Id SpirvBuilder::IfBuilder::createMergePhi(spv::Id then_variable,
                                                spv::Id else_variable) const {
  return builder_.createQuadOp(spv::OpPhi, builder_.getTypeId(then_variable), then_variable,
                               then_phi_parent_, else_variable, else_phi_parent_);
}

SpirvBuilder::SwitchBuilder::SwitchBuilder(spv::Id selector, std::uint32_t selection_control,
                                           SpirvBuilder& builder)
    : builder_(builder),
      selector_(selector),
      selection_control_(selection_control),
      function_(builder.getBuildPoint()->getParent()),
      header_block_(builder.getBuildPoint()),
      merge_block_(std::make_unique<spv::Block>(builder.getUniqueId(), function_)),
      default_phi_parent_(header_block_->getId()) {}

SpirvBuilder::SwitchBuilder::~SwitchBuilder() = default;

void SpirvBuilder::SwitchBuilder::endSegment() {
  if (segment_ == Segment::kNone || segment_ == Segment::kEnded) {
    return;
  }
  // A segment that already ended in a return or a branch of its own gets no second terminator, and
  // then adds no edge to the merge block.
  if (!builder_.IsBuildPointTerminated()) {
    builder_.createBranch(merge_block_.get());
    if (segment_ == Segment::kDefault) {
      default_phi_parent_ = builder_.getBuildPoint()->getId();
    }
  }
  segment_ = Segment::kNone;
}

void SpirvBuilder::SwitchBuilder::makeBeginDefault() {
  // Must come first: it writes the closing branch at the old build point, before that moves to the
  // new block. Segments therefore never fall through into each other.
  endSegment();
  default_block_ = new spv::Block(builder_.getUniqueId(), function_);
  function_.addBlock(default_block_);
  default_block_->addPredecessor(header_block_);
  builder_.setBuildPoint(default_block_);
  segment_ = Segment::kDefault;
}

void SpirvBuilder::SwitchBuilder::makeBeginCase(std::uint32_t literal) {
  endSegment();
  auto* case_block = new spv::Block(builder_.getUniqueId(), function_);
  function_.addBlock(case_block);
  cases_.emplace_back(literal, case_block->getId());
  case_block->addPredecessor(header_block_);
  builder_.setBuildPoint(case_block);
  segment_ = Segment::kCase;
}

// The literal shares the block of the last case added: beginning case 3 and then adding 4 stores
// both literals with one block id. No further predecessor is needed, and before any case the call
// does nothing.
void SpirvBuilder::SwitchBuilder::addCurrentCaseLiteral(std::uint32_t literal) {
  if (cases_.empty()) {
    return;
  }
  cases_.emplace_back(literal, cases_.back().second);
}

void SpirvBuilder::SwitchBuilder::makeEndSwitch() {
  endSegment();
  builder_.setBuildPoint(header_block_);
  builder_.createSelectionMerge(merge_block_.get(), selection_control_);
  auto switch_op = std::make_unique<spv::Instruction>(spv::OpSwitch);
  switch_op->addIdOperand(selector_);
  if (default_block_) {
    switch_op->addIdOperand(default_block_->getId());
  } else {
    // Without a default, unmatched selectors go straight to the merge block. The header is then
    // its predecessor, which agrees with the initial default_phi_parent_.
    switch_op->addIdOperand(merge_block_->getId());
    merge_block_->addPredecessor(header_block_);
  }
  for (const auto& [literal, target] : cases_) {
    // Each literal is written as one 32-bit word, so the selector must not be wider than 32 bits.
    switch_op->addImmediateOperand(literal);
    switch_op->addIdOperand(target);
  }
  header_block_->addInstruction(std::move(switch_op));
  // Ownership passes to the function here; until then the unique_ptr frees the merge block if the
  // switch is never ended. The raw pointer stays usable afterwards.
  merge_block_in_function_ = merge_block_.release();
  function_.addBlock(merge_block_in_function_);
  builder_.setBuildPoint(merge_block_in_function_);
  segment_ = Segment::kEnded;
}

}  // namespace qel::graphics

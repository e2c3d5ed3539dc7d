// Guest control flow: one structured loop in "main" with a program counter,
// a switch over the labels, exec and predicate selections kept open while
// the condition stays the same, loops driven by the loop constants.

#include <cstdint>
#include <memory>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

// Translates guest jumps, loops and conditional execs into control flow that SPIR-V accepts. A
// jump stores its target as the next program counter and branches to the continue block, whose phi
// feeds the switch at the top of the next iteration; each label is a case of that switch.
// StartMainLoop has to run first, since the other methods add to the blocks and the switch it
// creates, and CompleteTranslation places what stays pending here. Exec conditions and instruction
// predicates are selections kept open in members, so code that needs to leave them closes them
// first. Loop counts and aL live in four-component vectors used as stacks, with the current loop
// in component 0.
void SpirvShaderTranslator::StartMainLoop() {
  SpirvBuilder& b = *builder_;
  bool rectangle = is_vertex_shader() &&
                   GetSpirvShaderModification().host_vertex_shader_type() ==
                       Shader::HostVertexShaderType::kRectangleListAsTriangleStrip;
  // A rectangle's end of shader lies inside the loop: without the switch an
  // exec that ends the shader inside a selection would branch to a block of
  // the loop body that is not that selection's merge, which structured
  // control flow refuses; the switch merge is a valid break target.
  bool has_labels = rectangle || !current_shader().label_addresses().empty();
  spv::Block* entry_block = b.getBuildPoint();

  main_loop_header_ = &b.makeNewBlock();
  spv::Block& body = b.makeNewBlock();
  // Blocks made with plain new have an ID to branch to but no place in the function until
  // addBlock, while makeNewBlock places its block at once. These have to follow the loop body in
  // the module, so they stay pending until the body is complete.
  main_loop_continue_ = new spv::Block(b.getUniqueId(), *function_main_);
  main_end_of_shader_ = new spv::Block(b.getUniqueId(), *function_main_);
  // A rectangle's shader runs once per guest vertex inside the loop, so the
  // end of the guest program is not the end of the loop.
  if (rectangle) {
    main_loop_merge_ = new spv::Block(b.getUniqueId(), *function_main_);
  } else {
    main_loop_merge_ = main_end_of_shader_;
  }

  b.createBranch(main_loop_header_);
  b.setBuildPoint(main_loop_header_);
  spv::Id program_counter = 0;
  if (has_labels) {
    // The ID is reserved ahead of its definition, since the continue block that defines it is
    // filled last. The phi yields 0 on entry from outside the loop, so the first iteration starts
    // at case 0, and the stored target on later ones.
    main_loop_pc_next_ = b.getUniqueId();
    program_counter = b.createQuadOp(spv::OpPhi, type_int_, const_int_0_, entry_block->getId(),
                                     main_loop_pc_next_, main_loop_continue_->getId());
  }
  b.createLoopMerge(main_loop_merge_, main_loop_continue_, spv::LoopControlDontUnrollMask, {});
  b.createBranch(&body);
  b.setBuildPoint(&body);

  if (has_labels) {
    main_switch_header_ = &body;
    main_switch_merge_ = new spv::Block(b.getUniqueId(), *function_main_);
    // The header now ends in a selection merge with no branch behind it. Nothing else may be added
    // to this block before CompleteTranslation appends the switch.
    b.createSelectionMerge(main_switch_merge_, spv::SelectionControlDontFlattenMask);
    main_switch_op_ = std::make_unique<spv::Instruction>(spv::OpSwitch);
    main_switch_op_->addIdOperand(program_counter);
    // The first target is the default: a program counter without a case goes to the switch merge
    // and so ends the guest program.
    main_switch_op_->addIdOperand(main_switch_merge_->getId());
    spv::Block* case_0 = new spv::Block(b.getUniqueId(), *function_main_);
    main_switch_op_->addImmediateOperand(0);
    main_switch_op_->addIdOperand(case_0->getId());
    case_0->addPredecessor(main_switch_header_);
    function_main_->addBlock(case_0);
    b.setBuildPoint(case_0);
  }
}

// Gives code that follows a branch a block to go into, since a terminated block can't take more
// instructions. The new block has no predecessor and is marked unreachable, which lets the builder
// drop it later.
void SpirvShaderTranslator::EnsureBuildPointAvailable() {
  SpirvBuilder& b = *builder_;
  if (!b.IsBuildPointTerminated()) {
    return;
  }
  spv::Function& function = b.getBuildPoint()->getParent();
  spv::Block* block = new spv::Block(b.getUniqueId(), function);
  block->setUnreachable();
  function.addBlock(block);
  b.setBuildPoint(block);
}

// Collects one operand pair for the phi in the continue block. The predecessor has to be the very
// block that then branches to main_loop_continue_, because a phi names its direct parents.
void SpirvShaderTranslator::AddNextPcPair(std::uint32_t target, spv::Block* predecessor) {
  main_switch_next_pc_phi_operands_.emplace_back(builder_->makeIntConstant(int(target)),
                                                 predecessor);
}

// Opens a new switch case for a label. Address 0 is skipped because StartMainLoop already made
// case 0. The case literal is the control flow index itself, so a jump to address 6 reaches the
// block added here with cf_index 6.
void SpirvShaderTranslator::ProcessLabel(std::uint32_t cf_index) {
  if (cf_index == 0) {
    return;
  }
  SpirvBuilder& b = *builder_;
  // A case block can't begin inside a selection of the previous case, so open ones are merged
  // first.
  CloseExecConditionals();
  spv::Block* block = new spv::Block(b.getUniqueId(), *function_main_);
  main_switch_op_->addImmediateOperand(cf_index);
  main_switch_op_->addIdOperand(block->getId());
  block->addPredecessor(main_switch_header_);
  // Code before the label falls through into it.
  if (!b.IsBuildPointTerminated()) {
    b.createBranch(block);
  }
  function_main_->addBlock(block);
  b.setBuildPoint(block);
}

// Tests one bit of the constants packed into four-component vectors of 32-bit words. The index
// splits into vector, component and bit: 170 selects vector 1, component 1, bit 10, as 128 + 32 +
// 10 = 170.
spv::Id SpirvShaderTranslator::LoadBoolConstant(std::uint32_t index) {
  SpirvBuilder& b = *builder_;
  id_vector_temp_ = {const_int_0_, b.makeIntConstant(int(index >> 7)),
                     b.makeIntConstant(int((index >> 5) & 3))};
  spv::Id word = b.createLoad(
      b.createAccessChain(spv::StorageClassUniform, uniform_bool_loop_constants_, id_vector_temp_),
      spv::NoPrecision);
  return b.createBinOp(
      spv::OpINotEqual, type_bool_,
      b.createBinOp(spv::OpBitwiseAnd, type_uint_, word, b.makeUintConstant(1u << (index & 31))),
      const_uint_0_);
}

// Loop constants take a whole word each in the second member of the same buffer: index 13 is
// vector 3, component 1.
spv::Id SpirvShaderTranslator::LoadLoopConstant(std::uint32_t index) {
  SpirvBuilder& b = *builder_;
  id_vector_temp_ = {b.makeIntConstant(1), b.makeIntConstant(int(index >> 2)),
                     b.makeIntConstant(int(index & 3))};
  return b.createLoad(
      b.createAccessChain(spv::StorageClassUniform, uniform_bool_loop_constants_, id_vector_temp_),
      spv::NoPrecision);
}

// Keeps one selection open over consecutive execs with the same condition instead of opening one
// for each. A changed condition closes it and opens another; an unconditional exec just closes it.
void SpirvShaderTranslator::UpdateExecConditionals(ParsedExecInstruction::Type type,
                                                   std::uint32_t bool_constant_index,
                                                   bool condition) {
  SpirvBuilder& b = *builder_;
  if (type == ParsedExecInstruction::Type::kConditional) {
    if (cf_exec_conditional_merge_ && cf_exec_bool_constant_or_predicate_ == bool_constant_index &&
        cf_exec_condition_ == condition) {
      return;
    }
  } else if (type == ParsedExecInstruction::Type::kPredicated) {
    // UINT32_MAX in place of a constant index marks a selection on the predicate. It can be reused
    // only while the predicate has not been written since, as the branch tested the old value.
    if (cf_exec_conditional_merge_ && cf_exec_bool_constant_or_predicate_ == UINT32_MAX &&
        cf_exec_condition_ == condition && !cf_exec_predicate_written_) {
      return;
    }
  } else {
    CloseExecConditionals();
    return;
  }
  CloseExecConditionals();
  EnsureBuildPointAvailable();
  spv::Id condition_id;
  if (type == ParsedExecInstruction::Type::kConditional) {
    condition_id = LoadBoolConstant(bool_constant_index);
    cf_exec_bool_constant_or_predicate_ = bool_constant_index;
  } else {
    condition_id = b.createLoad(var_main_predicate_, spv::NoPrecision);
    cf_exec_bool_constant_or_predicate_ = UINT32_MAX;
  }
  cf_exec_condition_ = condition;
  // The merge block stays out of the function until CloseExecConditionals, so that the blocks of
  // the body are placed before it.
  cf_exec_conditional_merge_ = new spv::Block(b.getUniqueId(), *function_main_);
  b.createSelectionMerge(cf_exec_conditional_merge_, spv::SelectionControlDontFlattenMask);
  spv::Block& body = b.makeNewBlock();
  // A condition of false swaps the two targets instead of negating the value: the body then sits
  // on the false edge.
  b.createConditionalBranch(condition_id, condition ? &body : cf_exec_conditional_merge_,
                            condition ? cf_exec_conditional_merge_ : &body);
  b.setBuildPoint(&body);
}

// Ends the selection around predicated instructions, if there is one; a null merge block means
// none is open. Afterwards the build point is the merge block, so a block pointer taken earlier is
// no longer the current one.
void SpirvShaderTranslator::CloseInstructionPredication() {
  if (!cf_instruction_predicate_merge_) {
    return;
  }
  SpirvBuilder& b = *builder_;
  if (!b.IsBuildPointTerminated()) {
    b.createBranch(cf_instruction_predicate_merge_);
  }
  function_main_->addBlock(cf_instruction_predicate_merge_);
  b.setBuildPoint(cf_instruction_predicate_merge_);
  cf_instruction_predicate_merge_ = nullptr;
}

void SpirvShaderTranslator::CloseExecConditionals() {
  // The instruction predicate's selection is nested in the exec's, so it has to be merged first.
  CloseInstructionPredication();
  if (cf_exec_conditional_merge_) {
    SpirvBuilder& b = *builder_;
    if (!b.IsBuildPointTerminated()) {
      b.createBranch(cf_exec_conditional_merge_);
    }
    function_main_->addBlock(cf_exec_conditional_merge_);
    b.setBuildPoint(cf_exec_conditional_merge_);
    cf_exec_conditional_merge_ = nullptr;
  }
  // With no selection left open, nothing depends on the old predicate any more.
  cf_exec_predicate_written_ = false;
}

void SpirvShaderTranslator::ProcessExecInstructionBegin(const ParsedExecInstruction& instr) {
  UpdateExecConditionals(instr.type, instr.bool_constant_index, instr.condition);
}

void SpirvShaderTranslator::ProcessExecInstructionEnd(const ParsedExecInstruction& instr) {
  SpirvBuilder& b = *builder_;
  if (instr.is_end) {
    // The end of the shader applies to the whole exec, not just to its last predicated
    // instruction, but stays under the exec's own condition.
    CloseInstructionPredication();
    if (!b.IsBuildPointTerminated()) {
      b.createBranch(main_switch_merge_ ? main_switch_merge_ : main_end_of_shader_);
    }
  }
  // Re-evaluates a predicate rewritten inside the exec for what follows.
  UpdateExecConditionals(instr.type, instr.bool_constant_index, instr.condition);
}

// Pushes the count and aL of a new loop and skips the body if the count is 0. The loop constant
// holds the count in bits 0 to 7, the start of aL in bits 8 to 15 and a signed step in bits 16 to
// 23. For example, 0x00020504 runs the body 4 times with aL at 5, 7, 9 and 11.
void SpirvShaderTranslator::ProcessLoopStartInstruction(const ParsedLoopStartInstruction& instr) {
  SpirvBuilder& b = *builder_;
  CloseExecConditionals();
  EnsureBuildPointAvailable();

  spv::Id loop_constant = LoadLoopConstant(instr.loop_constant_index);
  spv::Id count = b.createBinOp(spv::OpBitwiseAnd, type_uint_, loop_constant,
                                b.makeUintConstant(0xFF));

  spv::Id old_counts = b.createLoad(var_main_loop_count_, spv::NoPrecision);
  // The swizzle moves each level one component up before the new count goes into component 0: (3,
  // 7, 0, 0) with a count of 4 becomes (4, 3, 7, 0). There is room for four levels; a fifth push
  // drops the outermost.
  b.createStore(b.createCompositeInsert(count,
                                        b.createRvalueSwizzle(spv::NoPrecision, type_uint4_,
                                                              old_counts, {0, 0, 1, 2}),
                                        type_uint4_, 0),
                var_main_loop_count_);

  spv::Id old_addresses = b.createLoad(var_main_loop_address_, spv::NoPrecision);
  spv::Id start;
  // A repeat keeps the enclosing aL, but still pushes a copy, so that the pop at the loop end fits
  // both kinds of loop.
  if (instr.is_repeat) {
    start = b.createCompositeExtract(old_addresses, type_int_, 0);
  } else {
    start = b.createUnaryOp(
        spv::OpBitcast, type_int_,
        b.createTriOp(spv::OpBitFieldUExtract, type_uint_, loop_constant, b.makeUintConstant(8),
                      b.makeUintConstant(8)));
  }
  b.createStore(b.createCompositeInsert(start,
                                        b.createRvalueSwizzle(spv::NoPrecision, type_int4_,
                                                              old_addresses, {0, 0, 1, 2}),
                                        type_int4_, 0),
                var_main_loop_address_);

  // A count of 0 skips the body to the target behind the loop end, so that
  // loop end's pop never runs: the skip restores the enclosing loop's count
  // and aL itself.
  spv::Id skip_condition = b.createBinOp(spv::OpIEqual, type_bool_, count, const_uint_0_);
  spv::Block& skip = b.makeNewBlock();
  spv::Block& body = *new spv::Block(b.getUniqueId(), *function_main_);
  b.createSelectionMerge(&body, spv::SelectionControlMaskNone);
  {
    // Built by hand to attach branch weights, here 1 to 2 in favor of running the body. The
    // predecessors therefore have to be recorded by hand as well.
    auto branch = std::make_unique<spv::Instruction>(spv::OpBranchConditional);
    branch->addIdOperand(skip_condition);
    branch->addIdOperand(skip.getId());
    branch->addIdOperand(body.getId());
    branch->addImmediateOperand(1);
    branch->addImmediateOperand(2);
    b.getBuildPoint()->addInstruction(std::move(branch));
    skip.addPredecessor(b.getBuildPoint());
    body.addPredecessor(b.getBuildPoint());
  }
  b.setBuildPoint(&skip);
  b.createStore(old_counts, var_main_loop_count_);
  b.createStore(old_addresses, var_main_loop_address_);
  // The skip goes through the switch like any jump, since its target lies in another case.
  AddNextPcPair(instr.loop_skip_address, &skip);
  b.createBranch(main_loop_continue_);
  function_main_->addBlock(&body);
  b.setBuildPoint(&body);
}

// Either goes back to the start of the body with a lower count and a stepped aL, or pops both
// stacks and falls through. The count is tested after the decrement: a loop entered with 1 gets 0
// here and leaves after a single pass.
void SpirvShaderTranslator::ProcessLoopEndInstruction(const ParsedLoopEndInstruction& instr) {
  SpirvBuilder& b = *builder_;
  CloseExecConditionals();
  EnsureBuildPointAvailable();

  spv::Id old_counts = b.createLoad(var_main_loop_count_, spv::NoPrecision);
  spv::Id old_addresses = b.createLoad(var_main_loop_address_, spv::NoPrecision);
  spv::Id count_minus_1 =
      b.createBinOp(spv::OpISub, type_uint_, b.createCompositeExtract(old_counts, type_uint_, 0),
                    b.makeUintConstant(1));
  spv::Id repeat =
      b.createBinOp(spv::OpINotEqual, type_bool_, count_minus_1, const_uint_0_);
  if (instr.is_predicated_break) {
    spv::Id predicate = b.createLoad(var_main_predicate_, spv::NoPrecision);
    if (instr.predicate_condition) {
      // Leaves when the count runs out or the predicate is true.
      repeat = b.createBinOp(spv::OpLogicalAnd, type_bool_, repeat,
                             b.createUnaryOp(spv::OpLogicalNot, type_bool_, predicate));
    } else {
      // Leaves when the count runs out or the predicate is false.
      repeat = b.createBinOp(spv::OpLogicalAnd, type_bool_, repeat, predicate);
    }
  }

  spv::Block& repeat_block = b.makeNewBlock();
  spv::Block& exit_block = *new spv::Block(b.getUniqueId(), *function_main_);
  b.createSelectionMerge(&exit_block, spv::SelectionControlMaskNone);
  {
    auto branch = std::make_unique<spv::Instruction>(spv::OpBranchConditional);
    branch->addIdOperand(repeat);
    branch->addIdOperand(repeat_block.getId());
    branch->addIdOperand(exit_block.getId());
    branch->addImmediateOperand(2);
    branch->addImmediateOperand(1);
    b.getBuildPoint()->addInstruction(std::move(branch));
    repeat_block.addPredecessor(b.getBuildPoint());
    exit_block.addPredecessor(b.getBuildPoint());
  }

  b.setBuildPoint(&repeat_block);
  // Only component 0 is replaced, so the enclosing loops' levels stay as they are while this loop
  // repeats.
  b.createStore(b.createCompositeInsert(count_minus_1, old_counts, type_uint4_, 0),
                var_main_loop_count_);
  spv::Id loop_constant = LoadLoopConstant(instr.loop_constant_index);
  // Sign extension lets aL count down: a step byte of 0xFF is -1 and takes aL from 5 to 4.
  spv::Id step = b.createTriOp(spv::OpBitFieldSExtract, type_int_,
                               b.createUnaryOp(spv::OpBitcast, type_int_, loop_constant),
                               b.makeUintConstant(16), b.makeUintConstant(8));
  b.createStore(
      b.createCompositeInsert(
          b.createBinOp(spv::OpIAdd, type_int_,
                        b.createCompositeExtract(old_addresses, type_int_, 0), step),
          old_addresses, type_int4_, 0),
      var_main_loop_address_);
  AddNextPcPair(instr.loop_body_address, &repeat_block);
  b.createBranch(main_loop_continue_);

  function_main_->addBlock(&exit_block);
  b.setBuildPoint(&exit_block);
  // Pop both stacks: the enclosing loop's count and aL become current.
  b.createStore(b.createOp(spv::OpVectorShuffle, type_uint4_,
                           std::vector<spv::IdImmediate>{{true, old_counts},
                                                         {true, const_uint4_0_},
                                                         {false, 1},
                                                         {false, 2},
                                                         {false, 3},
                                                         {false, 4}}),
                var_main_loop_count_);
  // Shuffle indices 1 to 3 pick the upper components of the old vector and 4 the first of the zero
  // vector, so (9, 5, 0, 0) becomes (5, 0, 0, 0).
  b.createStore(b.createOp(spv::OpVectorShuffle, type_int4_,
                           std::vector<spv::IdImmediate>{{true, old_addresses},
                                                         {true, const_int4_0_},
                                                         {false, 1},
                                                         {false, 2},
                                                         {false, 3},
                                                         {false, 4}}),
                var_main_loop_address_);
}

// A conditional jump sits in the same kind of selection as an exec, so it can share one that is
// already open. Code after the jump goes on in the merge block once that selection is closed.
void SpirvShaderTranslator::ProcessJumpInstruction(const ParsedJumpInstruction& instr) {
  SpirvBuilder& b = *builder_;
  UpdateExecConditionals(instr.type, instr.bool_constant_index, instr.condition);
  CloseInstructionPredication();
  // Code that already left the block can't reach the jump, and a phi pair for a branch that is not
  // made would name a false parent.
  if (b.IsBuildPointTerminated()) {
    return;
  }
  // The build point is read only after the predication is closed, as closing moves it to another
  // block.
  AddNextPcPair(instr.target_address, b.getBuildPoint());
  b.createBranch(main_loop_continue_);
}

// Writes out export data that may be pending before a new allocation starts, then resets the state
// for the next export.
void SpirvShaderTranslator::ProcessAllocInstruction(
    const ParsedAllocInstruction& instr, std::uint8_t memexport_eM_potentially_written_before) {
  SpirvBuilder& b = *builder_;
  bool new_export =
      instr.type == ucode::AllocType::kMemory && current_shader().is_valid_memexport_used();
  if (new_export || memexport_eM_potentially_written_before) {
    // The export code and the resets have to run whatever the last exec's condition was, so they
    // are moved out of its selection.
    CloseExecConditionals();
  }
  if (memexport_eM_potentially_written_before) {
    ExportToMemory(memexport_eM_potentially_written_before);
    if (var_main_memexport_data_written_) {
      EnsureBuildPointAvailable();
      // Clears the record of written elements, so that the data just exported doesn't count as
      // written for the next export.
      b.createStore(const_uint_0_, var_main_memexport_data_written_);
      for (std::uint32_t n = 0; n < 5; ++n) {
        // Bit n of the mask stands for data element n: a mask of 5 resets elements 0 and 2.
        // Elements without a variable are passed over.
        if ((memexport_eM_potentially_written_before & (1u << n)) &&
            var_main_memexport_data_[n]) {
          b.createStore(const_float4_0_, var_main_memexport_data_[n]);
        }
      }
    }
  }
  // Each new export begins with a zero address instead of the one left by the previous export.
  if (new_export && var_main_memexport_address_) {
    EnsureBuildPointAvailable();
    b.createStore(const_float4_0_, var_main_memexport_address_);
  }
}

}  // namespace qel::graphics

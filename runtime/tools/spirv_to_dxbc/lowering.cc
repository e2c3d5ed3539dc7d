// The driver: planning, layout, register allocation, the steps' code and
// the declarations in front of it.

#include "spirv_to_dxbc/lowering.h"

#include <algorithm>

#include "spirv_to_dxbc/operands.h"

namespace qel::tools::spirv_to_dxbc {

namespace {

using dxbc::Dest;
using dxbc::Src;
using spv::Op;

// Types whose values can live in registers. Anything else, such as a pointer or an image, falls to
// the default: an instruction with such a result gets no entry in valued_, and a phi of such a
// type is refused.
bool HoldsValue(const Type& type) {
  switch (type.kind) {
    case TypeKind::kBool:
    case TypeKind::kInt:
    case TypeKind::kFloat:
    case TypeKind::kVector:
    case TypeKind::kMatrix:
    case TypeKind::kArray:
    case TypeKind::kStruct:
      return true;
    default:
      return false;
  }
}

}  // namespace

// a_ writes into body_, not parts_.code, but shares parts_.stat with the declaration assembler in
// Run, so the statistics cover both streams.
Lowering::Lowering(const Module& module, const EntryPoint& entry)
    : module_(module),
      entry_(entry),
      function_(module.GetFunction(entry.function)),
      a_(body_, parts_.stat) {
  parts_.creator = "qel spirv-to-dxbc";
}

// The body is emitted first and the declarations second, because the flags, the immediate
// constants and the temporary counts read below are only final once all steps have been lowered.
// The two are joined at the end.
std::vector<uint32_t> Lowering::Run() {
  // Calls left after legalisation (recursion, or a module never inlined)
  // are named before anything else can fail on what they pass.
  for (const Block& block : function_.blocks) {
    for (const Instruction* in : block.body) {
      if (in->opcode == Op::OpFunctionCall) Unsupported(OpcodeName(in->opcode));
    }
  }
  PlanInterface();
  PlanResources();
  PlanLocals();
  steps_ = Structurize(module_, function_);
  ComputeStepValues();
  allocation_ = AllocateRegisters(steps_, step_values_, [this](uint32_t id) { return Slots(id); });
  // Scratch registers start right after the allocated ones: with 5 allocated, r0 to r4 hold values
  // and scratch begins at r5. scratch_max_ starts at the same number, so a shader that needs no
  // scratch still declares its allocated registers.
  scratch_base_ = allocation_.count;
  scratch_max_ = scratch_base_;

  scratch_next_ = scratch_base_;
  // Initialisers are stored ahead of the first step, so every path through the function sees them.
  for (const auto& [variable, initializer] : initialized_locals_) {
    const Local& local = locals_.at(variable);
    uint32_t type = module_.TypeOf(initializer);
    // With scalar_entries each component has an element of its own, and entry runs on across the
    // slots: two three-component slots fill elements 0-2 and 3-5. Otherwise a slot is one element,
    // written under its type's mask.
    uint32_t entry = 0;
    for (uint32_t slot = 0; slot < module_.SlotCount(type); ++slot) {
      if (!local.scalar_entries) {
        a_.OpMov(Dest::X(local.index, slot, Mask(SlotType(type, slot))), Value(initializer, slot));
        continue;
      }
      for (uint32_t c = 0; c < module_.ComponentCount(SlotType(type, slot)); ++c) {
        a_.OpMov(Dest::X(local.index, entry++, 0b0001), Component(initializer, slot, c));
      }
    }
  }
  for (size_t i = 0; i < steps_.size(); ++i) {
    // Scratch is handed out afresh for each step, so nothing kept there survives into the next
    // one. A value needed later must have allocated registers.
    scratch_next_ = scratch_base_;
    EmitStep(i);
  }

  // The declarations, now that the temporaries are counted.
  dxbc::Assembler d(parts_.code, parts_.stat);
  uint32_t flags = dxbc::kGlobalFlagRefactoringAllowed;
  if (uses_buffers_) flags |= dxbc::kGlobalFlagEnableRawAndStructuredBuffers;
  if (entry_.early_fragment_tests) flags |= dxbc::kGlobalFlagForceEarlyDepthStencil;
  d.OpDclGlobalFlags(flags);
  if (!immediate_constants_.empty()) {
    d.OpDclImmediateConstantBuffer(immediate_constants_.data(),
                                   uint32_t(immediate_constants_.size()));
  }
  tools::d3d12::DeclareResources(d, parts_);
  DeclareInterface(d);
  if (scratch_max_) d.OpDclTemps(scratch_max_);
  for (uint32_t i = 0; i < indexable_sizes_.size(); ++i) {
    d.OpDclIndexableTemp(i, indexable_sizes_[i], 4);
  }
  parts_.code.insert(parts_.code.end(), body_.begin(), body_.end());
  return tools::d3d12::BuildContainer(parts_);
}

// Works in two passes: the ids that hold values are gathered from all blocks into valued_, then
// each step gets its defs and uses, with step_values_ parallel to steps_. The register allocation
// in Run depends on both lists.
void Lowering::ComputeStepValues() {
  for (const Block& block : function_.blocks) {
    for (const Instruction* phi : block.phis) {
      if (!HoldsValue(module_.GetType(phi->result_type))) Unsupported("OpPhi of that type");
      valued_.insert(phi->result);
    }
    for (const Instruction* in : block.body) {
      if (!in->result || !in->result_type || module_.FindConstant(in->result)) continue;
      switch (in->opcode) {
        case Op::OpVariable:
        case Op::OpAccessChain:
        case Op::OpInBoundsAccessChain:
          continue;
        default:
          break;
      }
      if (HoldsValue(module_.GetType(in->result_type))) valued_.insert(in->result);
    }
  }
  step_values_.resize(steps_.size());
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    StepValues& values = step_values_[i];
    switch (step.kind) {
      case StepKind::kInstruction:
        if (HasRegisters(step.instruction->result)) values.defs.push_back(step.instruction->result);
        // Operands go through PointerUses instead of being added directly, since variables and
        // access chains were left out of valued_ above.
        ForEachIdOperand(*step.instruction,
                         [&](uint32_t id, uint32_t) { PointerUses(id, values.uses); });
        break;
      case StepKind::kCopies:
        for (const auto& [phi, value] : step.copies) {
          // Each phi is a def without a test, as the first pass put them all in valued_. A source
          // may be a constant, which has no registers to keep alive.
          values.defs.push_back(phi);
          if (HasRegisters(value)) values.uses.push_back(value);
        }
        break;
      default:
        if (step.value && HasRegisters(step.value)) values.uses.push_back(step.value);
        break;
    }
  }
}

void Lowering::EmitStep(size_t index) {
  const Step& step = steps_[index];
  // The all-ones operand of the conditional forms the flow helpers use.
  const Src always = Src::LU(UINT32_MAX);
  // Evaluated only by the cases that call it, so a step whose value is 0 never looks up an
  // operand.
  auto condition = [&]() { return Value(step.value).Select(0); };
  switch (step.kind) {
    case StepKind::kInstruction:
      EmitInstruction(*step.instruction);
      return;
    case StepKind::kCopies:
      // The copies go over as one list because the phis of a block all read the old values: with a
      // = b and b = a, copying one after the other would lose a.
      EmitCopies(step.copies);
      return;
    case StepKind::kIf:
      // test_nonzero picks the sense of the test, so a branch on the inverse condition needs no
      // extra instruction.
      a_.OpIf(step.test_nonzero, condition());
      return;
    case StepKind::kElse:
      a_.OpElse();
      return;
    case StepKind::kEndIf:
      a_.OpEndIf();
      return;
    case StepKind::kLoop:
      a_.OpLoop();
      return;
    case StepKind::kEndLoop:
      a_.OpEndLoop();
      return;
    case StepKind::kBreak:
      if (step.value) {
        a_.OpBreakC(step.test_nonzero, condition());
      } else {
        a_.OpBreak();
      }
      return;
    case StepKind::kContinue:
      if (step.value) {
        a_.OpContinueC(step.test_nonzero, condition());
      } else {
        a_.OpContinue();
      }
      return;
    case StepKind::kSwitch:
      a_.OpSwitch(condition());
      return;
    case StepKind::kCase:
      a_.OpCase(Src::LU(step.literal));
      return;
    case StepKind::kDefault:
      a_.OpDefault();
      return;
    case StepKind::kEndCase:
      a_.OpEndCase();
      return;
    case StepKind::kEndSwitch:
      a_.OpEndSwitch();
      return;
    case StepKind::kReturn:
      // Only a return in the very last step becomes a plain ret. One with steps after it, such as
      // a return inside an if, takes the conditional form with an operand that always passes.
      if (index + 1 == steps_.size()) {
        a_.OpRet();
      } else {
        a_.OpRetC(true, always);
      }
      return;
    case StepKind::kKill:
      if (parts_.type != dxbc::ProgramType::kPixel) Malformed("OpKill outside a pixel shader");
      a_.OpDiscard(true, always);
      // A discard alone does not end the invocation in DXBC, while OpKill does, so the return
      // keeps later writes from running.
      a_.OpRetC(true, always);
      return;
  }
}

void Lowering::EmitInstruction(const Instruction& in) {
  switch (in.opcode) {
    case Op::OpNop:
    case Op::OpLine:
    case Op::OpNoLine:
    // An undefined result may be anything, so no code is needed to produce it.
    case Op::OpUndef:
      return;
    case Op::OpCompositeConstruct:
    case Op::OpCompositeExtract:
    case Op::OpCompositeInsert:
    case Op::OpVectorShuffle:
    case Op::OpVectorExtractDynamic:
    case Op::OpVectorInsertDynamic:
    case Op::OpCopyObject:
    case Op::OpCopyLogical:
    case Op::OpSelect:
      EmitComposite(in);
      return;
    case Op::OpControlBarrier:
    case Op::OpMemoryBarrier: {
      if (parts_.type != dxbc::ProgramType::kCompute) Unsupported("barrier outside compute");
      uint32_t flags = dxbc::kSyncUnorderedAccessViewMemoryGroup;
      // Both barriers order memory; the control barrier also makes the threads of the group wait
      // for each other.
      if (in.opcode == Op::OpControlBarrier) flags |= dxbc::kSyncThreadsInGroup;
      a_.OpSync(flags);
      return;
    }
    default:
      break;
  }
  // Each emitter returns false for an opcode it does not handle, and the first to return true ends
  // the search. An opcode that none of them takes is refused by name, not dropped.
  if (EmitMemory(in) || EmitTexture(in) || EmitAlu(in)) return;
  Unsupported(OpcodeName(in.opcode));
}

}  // namespace qel::tools::spirv_to_dxbc

#pragma once

// The lowering of one entry point of a SPIR-V module to a shader-model 5.1
// DXBC container: the signatures from the interface's Locations,
// UserSemantic decorations and built-ins, the declarations of its
// descriptors at the registers glslang gave them, the laid-out program
// (structurizer.h) with its values in temporaries (register_allocator.h),
// local arrays in indexable temporaries and constant ones in the immediate
// constant buffer, each instruction written with the DXBC assembler.
//
// One Lowering per entry point, used once, on one thread. The
// implementation is split by concern: the interface and resources
// (lowering_interface.cc), values and composites (lowering_values.cc),
// arithmetic (lowering_alu.cc), memory (lowering_memory.cc), images
// (lowering_texture.cc), and the driver and flow (lowering.cc).

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "d3d12_shader_container.h"
#include "qel/graphics/dxbc.h"
#include "spirv_to_dxbc/module.h"
#include "spirv_to_dxbc/register_allocator.h"
#include "spirv_to_dxbc/resources.h"
#include "spirv_to_dxbc/structurizer.h"

namespace qel::tools::spirv_to_dxbc {

namespace dxbc = qel::graphics::dxbc;

class Lowering {
 public:
  Lowering(const Module& module, const EntryPoint& entry);
  Lowering(const Lowering&) = delete;
  Lowering& operator=(const Lowering&) = delete;

  // The container; throws LoweringError for what the subset lacks.
  std::vector<uint32_t> Run();

 private:
  // ---- The interface (lowering_interface.cc).

  // Where an Input or Output variable lives in DXBC.
  struct InterfaceVariable {
    enum class Kind {
      kRegister,   // v#/o#, one register per slot from `first_register`
      kFragCoord,  // v#, whose w the lowering turns into 1 / w
      kThreadID,
      kThreadGroupID,
      kThreadIDInGroup,
      kThreadIDInGroupFlattened,
      kDepth,    // oDepth
      kIgnored,  // written and dropped (point size)
    };
    Kind kind = Kind::kRegister;
    uint32_t first_register = 0;
  };
  void PlanInterface();
  void DeclareInterface(dxbc::Assembler& a);
  const InterfaceVariable& InterfacePlace(uint32_t variable) const;

  // ---- Descriptors (lowering_interface.cc).

  struct BoundResource {
    ResourceKind kind = ResourceKind::kTexture;
    Register reg;
    // The operand id (position among the declarations of its class).
    uint32_t id = 0;
    // Buffers: raw (words) or structured of `stride` bytes.
    bool raw = false;
    uint32_t stride = 0;
    bool writable = false;
  };
  void PlanResources();
  // The resource a variable, or an OpLoad / OpSampledImage / OpImage of one,
  // stands for (the image of a sampled image).
  const BoundResource& ResourceOf(uint32_t id) const;
  // The bound_ index of a sampled image's sampler.
  uint32_t SamplerOf(uint32_t sampled_image) const;
  dxbc::Src ResourceSrc(const BoundResource& resource) const;
  dxbc::ResourceDimension ImageDimension(const Type& image) const;
  // Bytes a value of `type` spans in a buffer; `layout` holds the matrix
  // layout of the member it is.
  uint32_t BufferSize(uint32_t type, const Decorations& layout) const;

  // ---- Values (lowering_values.cc).

  bool HasRegisters(uint32_t id) const;
  uint32_t Slots(uint32_t id) const;
  // The scalar or vector type of slot `slot` of a value of type `type`.
  uint32_t SlotType(uint32_t type, uint32_t slot) const;
  // Write mask of a scalar or vector type.
  uint32_t Mask(uint32_t leaf_type) const;
  bool IsIntegerType(uint32_t type) const;
  // Slot `slot` of a value (a temporary, or an immediate for constants):
  // scalars replicate x, vectors read xyzw.
  dxbc::Src Value(uint32_t id, uint32_t slot = 0) const;
  // One component of a slot, replicated.
  dxbc::Src Component(uint32_t id, uint32_t slot, uint32_t component) const;
  const std::vector<uint32_t>& Registers(uint32_t id) const;
  uint32_t Reg(uint32_t id, uint32_t slot = 0) const;
  // The whole of slot `slot` of a value as destination.
  dxbc::Dest Def(uint32_t id, uint32_t slot = 0) const;
  // A temporary for the current step only.
  uint32_t Scratch();
  // The words of slot `slot` of a constant.
  std::array<uint32_t, 4> ConstantSlot(uint32_t id, uint32_t slot) const;
  // Copies every slot of `from` into registers `to`.
  void CopySlots(const std::vector<uint32_t>& to, uint32_t from);
  void EmitCopies(const std::vector<std::pair<uint32_t, uint32_t>>& copies);
  void EmitComposite(const Instruction& in);

  // ---- Arithmetic (lowering_alu.cc).

  // False when `in` is not an arithmetic instruction.
  bool EmitAlu(const Instruction& in);
  void EmitExtInst(const Instruction& in);
  void EmitMatrix(const Instruction& in);

  // ---- Memory (lowering_memory.cc).

  enum class Space { kInput, kOutput, kConstantBuffer, kBuffer, kIndexable, kImmediate };
  struct DynamicIndex {
    uint32_t index = 0;   // value id
    uint32_t stride = 0;  // slots or bytes per step
  };
  struct Pointer {
    Space space = Space::kIndexable;
    uint32_t variable = 0;
    uint32_t type = 0;  // pointee
    // Slots (register spaces) or bytes (buffers) from the variable's start.
    uint32_t offset = 0;
    std::vector<DynamicIndex> dynamic;
    // Register spaces: a single component of a vector slot, or -1.
    int32_t component = -1;
    // Indexable locals of scalar entries: offsets and strides count scalars.
    bool scalar_entries = false;
    // Buffers: the element of the runtime array (0: element 0).
    uint32_t element = 0;
    bool element_dynamic = false;
    // Buffers: bytes between the components of the pointee vector, and the
    // layout of the pointee matrix.
    uint32_t component_stride = 4;
    bool row_major = false;
    uint32_t matrix_stride = 16;
  };
  struct Local {
    bool immediate = false;
    uint32_t index = 0;  // indexable temp number, or ICB base entry
    // An indexable local whose vectors are indexed dynamically keeps one
    // scalar per entry (in x), so that a component is an entry.
    bool scalar_entries = false;
  };
  void PlanLocals();
  Pointer ResolvePointer(uint32_t id, uint32_t depth = 0) const;
  // Adds the value ids a pointer's dynamic indices read.
  void PointerUses(uint32_t id, std::vector<uint32_t>& uses) const;
  bool EmitMemory(const Instruction& in);
  void EmitLoad(const Instruction& in);
  void EmitStore(const Instruction& in);
  // A register-relative index of `pointer`'s dynamic part in units of
  // `unit` (slots, rows), plus `offset` units: an immediate when static.
  dxbc::Index DynamicIndexOf(const Pointer& pointer, uint32_t unit, uint32_t offset);
  // The byte offset of `pointer`'s dynamic part plus `offset` as a source.
  dxbc::Src DynamicByteOffset(const Pointer& pointer, uint32_t offset);
  dxbc::Src ElementIndex(const Pointer& pointer) const;
  void LoadConstantBuffer(const Pointer& pointer, const std::vector<uint32_t>& registers);
  void LoadBuffer(const Pointer& pointer, const std::vector<uint32_t>& registers);
  // Scalars in a value of `type`.
  uint32_t ScalarCount(uint32_t type) const;
  // Moves between slot `slot` of a value and a local of scalar entries.
  void LoadScalarEntries(const Pointer& pointer, const std::vector<uint32_t>& registers);
  void StoreScalarEntries(const Pointer& pointer, uint32_t value);
  void StoreBuffer(const Pointer& pointer, uint32_t value);

  // ---- Images (lowering_texture.cc).

  bool EmitTexture(const Instruction& in);
  uint32_t AddressComponents(const Type& image) const;

  // ---- Driver and flow (lowering.cc).

  void ComputeStepValues();
  void EmitStep(size_t index);
  void EmitInstruction(const Instruction& in);

  const Module& module_;
  const EntryPoint& entry_;
  const Function& function_;
  tools::d3d12::ShaderParts parts_;
  // The program after the declarations, which are written once it is known.
  std::vector<uint32_t> body_;
  dxbc::Assembler a_;
  // Names the container's descriptions point at.
  std::deque<std::string> strings_;

  std::unordered_map<uint32_t, InterfaceVariable> interface_;
  struct InputDeclaration {
    dxbc::Dest operand;
    bool pixel = false;
    dxbc::InterpolationMode interpolation = dxbc::InterpolationMode::kLinear;
    std::optional<dxbc::Name> system_value;
    bool generated = false;  // sgv rather than siv
  };
  std::vector<InputDeclaration> input_declarations_;
  std::vector<std::pair<dxbc::Dest, std::optional<dxbc::Name>>> output_declarations_;
  // Compute inputs, declared as dcl_input of their operand.
  std::vector<InterfaceVariable::Kind> thread_inputs_;

  std::vector<BoundResource> bound_;
  std::unordered_map<uint32_t, uint32_t> resource_of_variable_;  // variable -> bound_ index
  // Samplers used by depth comparisons.
  std::vector<uint32_t> comparison_samplers_;

  std::unordered_map<uint32_t, Local> locals_;
  std::vector<uint32_t> indexable_sizes_;
  std::vector<uint32_t> immediate_constants_;  // 4 words per entry
  std::vector<const Instruction*> ignored_stores_;
  // Indexable locals with an initializer: (variable, constant).
  std::vector<std::pair<uint32_t, uint32_t>> initialized_locals_;
  // Ids whose values live in temporaries.
  std::unordered_set<uint32_t> valued_;

  std::vector<Step> steps_;
  std::vector<StepValues> step_values_;
  RegisterAllocation allocation_;
  uint32_t scratch_base_ = 0;
  uint32_t scratch_next_ = 0;
  uint32_t scratch_max_ = 0;
  bool uses_buffers_ = false;
};

}  // namespace qel::tools::spirv_to_dxbc

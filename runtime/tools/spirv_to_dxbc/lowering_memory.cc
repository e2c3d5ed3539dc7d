// Memory: pointers resolved to a place (interface registers, constant
// buffer rows at the module's Offset, ArrayStride and MatrixStride
// decorations, buffer elements, indexable temporaries, the immediate
// constant buffer) with a static part and dynamic indices, and the loads
// and stores through them.

#include <algorithm>
#include <bit>
#include <functional>

#include "spirv_to_dxbc/lowering.h"

namespace qel::tools::spirv_to_dxbc {

namespace {

using dxbc::Dest;
using dxbc::Index;
using dxbc::Src;
using spv::Op;

// Both opcodes are handled alike: the in-bounds promise of the second is not used for anything.
bool IsAccessChain(Op op) { return op == Op::OpAccessChain || op == Op::OpInBoundsAccessChain; }

// Components `first` .. `first + count - 1` of a source, at destination
// positions 0 ..
uint32_t ConsecutiveSwizzle(uint32_t first, uint32_t count) {
  // Positions past `count` repeat the last component, and nothing goes beyond w. For first 1 and
  // count 2 the positions select y, z, z, z, which is 1 + (2 << 2) + (2 << 4) + (2 << 6) = 0xA9.
  uint32_t swizzle = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    swizzle |= std::min(first + std::min(k, count - 1), 3u) << (2 * k);
  }
  return swizzle;
}

}  // namespace

// Decides where each function and private variable lives: in the immediate constant buffer if it
// is a constant table, otherwise in an indexable temporary. The result goes to `locals_`, which
// ResolvePointer and the loads and stores read, so this has to run before any of them touches a
// local.
void Lowering::PlanLocals() {
  std::vector<const Instruction*> variables = function_.variables;
  for (const Instruction* variable : module_.global_variables()) {
    const Type& pointer = module_.GetType(variable->result_type);
    if (pointer.storage_class == spv::StorageClass::Private) variables.push_back(variable);
    if (pointer.storage_class == spv::StorageClass::Workgroup) {
      Unsupported("groupshared memory");
    }
  }
  for (const Instruction* variable : variables) {
    const uint32_t id = variable->result;
    const uint32_t type = module_.GetType(variable->result_type).element;
    const uint32_t slots = module_.SlotCount(type);
    if (!slots) Unsupported("local variable " + module_.Name(id) + " of that type");
    // Operand 0 of OpVariable is the storage class and operand 1 the optional initializer. 0 can
    // mean "none" because it is not a valid SPIR-V id.
    const uint32_t initializer = variable->operand_count() > 1 ? variable->Operand(1) : 0;
    // A constant table: set once, whole, to a constant (or initialised and
    // never stored), and otherwise only read.
    bool read_only = true;
    std::vector<const Instruction*> stores;
    // Follows the uses of the variable through nested access chains. Loads are harmless, and a
    // store of a constant to the whole variable is collected. Anything else clears `read_only`,
    // including a store to a single element and a use of the pointer as the stored value.
    std::function<void(uint32_t)> visit = [&](uint32_t pointer) {
      for (const Instruction* use : module_.Uses(pointer)) {
        if (use->opcode == Op::OpLoad && use->Operand(0) == pointer) continue;
        if (use->opcode == Op::OpStore && use->Operand(0) == pointer && pointer == id &&
            module_.FindConstant(use->Operand(1))) {
          stores.push_back(use);
          continue;
        }
        if (IsAccessChain(use->opcode) && use->Operand(0) == pointer) {
          visit(use->result);
          continue;
        }
        read_only = false;
      }
    };
    visit(id);
    // Dynamic indices into vectors (and columns' components) take one
    // scalar per entry.
    bool dynamic_component = false;
    // A register index can be dynamic but a component selection cannot, so one dynamic component
    // index anywhere forces the whole variable to one scalar per entry. The walk steps through the
    // types along each chain to see which index meets a vector, then goes on into chains built on
    // top of it.
    std::function<void(uint32_t)> find_dynamic_components = [&](uint32_t pointer) {
      for (const Instruction* use : module_.Uses(pointer)) {
        if (!IsAccessChain(use->opcode) || use->Operand(0) != pointer) continue;
        // Starts from the type the base pointer points to, which for a nested chain is already an
        // inner part of the variable.
        uint32_t walked = module_.GetType(module_.TypeOf(pointer)).element;
        for (uint32_t i = 1; i < use->operand_count(); ++i) {
          const Type& step = module_.GetType(walked);
          uint32_t index = use->Operand(i);
          if (step.kind == TypeKind::kVector && !module_.FindConstant(index)) {
            dynamic_component = true;
          }
          if (step.kind == TypeKind::kStruct) {
            if (!module_.FindConstant(index)) Malformed("dynamic structure member");
            uint32_t k = ConstantSlot(index, 0)[0];
            if (k >= step.members.size()) Malformed("structure member out of range");
            walked = step.members[k];
          } else if (step.kind == TypeKind::kArray || step.kind == TypeKind::kMatrix ||
                     step.kind == TypeKind::kVector) {
            walked = step.element;
          } else {
            Malformed("access chain through a scalar");
          }
        }
        find_dynamic_components(use->result);
      }
    };
    find_dynamic_components(id);
    // Exactly one source of the contents is required. An initializer together with a later store
    // adds up to 2 and a variable that is never set gives 0; both go to an indexable temporary.
    const bool table = read_only && module_.GetType(type).kind == TypeKind::kArray &&
                       (stores.size() + (initializer ? 1 : 0)) == 1;
    Local local;
    if (table) {
      uint32_t value = initializer ? initializer : stores.front()->Operand(1);
      local.immediate = true;
      // Tables lie one after another in rows of four words, so this is the table's first row.
      // EmitLoad adds it to the row index.
      local.index = uint32_t(immediate_constants_.size() / 4);
      for (uint32_t slot = 0; slot < slots; ++slot) {
        std::array<uint32_t, 4> words = ConstantSlot(value, slot);
        immediate_constants_.insert(immediate_constants_.end(), words.begin(), words.end());
      }
      // The contents are now part of the shader's constants, so EmitStore has to drop these
      // stores; there is no writable place left for them.
      ignored_stores_.insert(ignored_stores_.end(), stores.begin(), stores.end());
    } else {
      local.index = uint32_t(indexable_sizes_.size());
      local.scalar_entries = dynamic_component;
      // The size is in entries: three four-component vectors need 3 entries by slot but 12 by
      // scalar. ResolvePointer has to count in the same unit, which is why `scalar_entries` is
      // kept with the local.
      indexable_sizes_.push_back(dynamic_component ? ScalarCount(type) : slots);
      // Planning emits no code, so the pair is only noted for later.
      if (initializer) initialized_locals_.push_back({id, initializer});
    }
    locals_[id] = local;
  }
  // 4096 rows is Direct3D's limit for the immediate constant buffer, and all tables share that one
  // buffer.
  if (immediate_constants_.size() / 4 > 4096) Unsupported("constant tables of that size");
}

// Recurses down to the variable, then applies the indices of each access chain on the way back,
// innermost chain first. Constant indices are folded into `offset` and others are kept as terms of
// index and stride. The offset is in bytes for buffers, in scalars for locals with scalar entries,
// and in slots otherwise. It emits no code, so it can be called again for the same pointer.
Lowering::Pointer Lowering::ResolvePointer(uint32_t id, uint32_t depth) const {
  if (depth > 64) Unsupported("access chains nested that deep");
  const Instruction& in = module_.Definition(id);
  if (in.opcode == Op::OpVariable) {
    Pointer p;
    p.variable = id;
    const Type& pointer = module_.GetType(in.result_type);
    p.type = pointer.element;
    switch (pointer.storage_class) {
      case spv::StorageClass::Input:
        p.space = Space::kInput;
        break;
      case spv::StorageClass::Output:
        p.space = Space::kOutput;
        break;
      case spv::StorageClass::Uniform:
      case spv::StorageClass::StorageBuffer: {
        const BoundResource& resource = ResourceOf(id);
        p.space = resource.kind == ResourceKind::kConstantBuffer ? Space::kConstantBuffer
                                                                 : Space::kBuffer;
        break;
      }
      case spv::StorageClass::Function:
      case spv::StorageClass::Private: {
        auto local = locals_.find(id);
        if (local == locals_.end()) Malformed("variable " + std::to_string(id) + " not planned");
        p.space = local->second.immediate ? Space::kImmediate : Space::kIndexable;
        p.scalar_entries = local->second.scalar_entries;
        break;
      }
      default:
        Unsupported("storage class " + std::to_string(uint32_t(pointer.storage_class)));
    }
    return p;
  }
  if (!IsAccessChain(in.opcode)) Unsupported("pointer from " + OpcodeName(in.opcode));
  Pointer p = ResolvePointer(in.Operand(0), depth + 1);
  const bool buffer = p.space == Space::kConstantBuffer || p.space == Space::kBuffer;
  for (uint32_t i = 1; i < in.operand_count(); ++i) {
    const uint32_t index = in.Operand(i);
    const bool constant = module_.FindConstant(index) != nullptr;
    // `k` is a placeholder 0 for a dynamic index, so it may be used only where `constant` holds.
    const uint32_t k = constant ? ConstantSlot(index, 0)[0] : 0;
    const uint32_t type_id = p.type;
    const Type& type = module_.GetType(type_id);
    if (p.component >= 0) Malformed("access chain through a scalar");
    switch (type.kind) {
      case TypeKind::kStruct: {
        if (!constant || k >= type.members.size()) Malformed("structure member out of range");
        if (buffer) {
          const Decorations& member = module_.GetMemberDecorations(type_id, k);
          if (!member.offset) Malformed("buffer member without Offset");
          p.offset += *member.offset;
          // SPIR-V decorates the structure member and not the matrix type, so the layout is
          // remembered here until an index reaches the matrix, perhaps after some arrays in
          // between.
          if (member.matrix_stride) {
            p.matrix_stride = *member.matrix_stride;
            p.row_major = member.row_major;
          }
        } else {
          // Outside buffers there are no Offset decorations; a member starts after the combined
          // size of those before it.
          for (uint32_t m = 0; m < k; ++m) {
            p.offset += p.scalar_entries ? ScalarCount(type.members[m])
                                         : module_.SlotCount(type.members[m]);
          }
        }
        p.type = type.members[k];
        break;
      }
      case TypeKind::kRuntimeArray:
        if (p.space != Space::kBuffer || p.element || p.element_dynamic) {
          Unsupported("runtime array outside a buffer block");
        }
        // The element is kept apart from the byte offset because structured loads take the two
        // separately. `element` holds a number or the id of a value, and `element_dynamic` tells
        // which.
        p.element = constant ? k : index;
        p.element_dynamic = !constant;
        p.type = type.element;
        break;
      case TypeKind::kArray:
      case TypeKind::kMatrix: {
        uint32_t stride;
        if (!buffer) {
          stride = p.scalar_entries ? ScalarCount(type.element) : module_.SlotCount(type.element);
        } else if (type.kind == TypeKind::kArray) {
          std::optional<uint32_t> array_stride = module_.GetDecorations(type_id).array_stride;
          if (!array_stride) Malformed("buffer array without ArrayStride");
          stride = *array_stride;
        } else {
          // The index selects a column. In a row-major matrix neighbouring columns are one word
          // apart and the components of a column are a whole stride apart. With stride 16, column
          // 2 and component 1 lie at 2 * 4 + 1 * 16 = 24; column-major they lie at 2 * 16 + 1 * 4
          // = 36.
          stride = p.row_major ? 4 : p.matrix_stride;
          p.component_stride = p.row_major ? p.matrix_stride : 4;
        }
        if (constant) {
          if (k >= type.count) Malformed("element index out of range");
          p.offset += k * stride;
        } else {
          // The stride is in the same unit as `offset`, so the helpers below can add the two up.
          p.dynamic.push_back({index, stride});
        }
        p.type = type.element;
        break;
      }
      case TypeKind::kVector:
        if (buffer) {
          // In a buffer a component is just a further byte offset, so `component` stays unset. The
          // spacing is the one a row-major matrix may have set above.
          if (constant) {
            p.offset += k * p.component_stride;
          } else {
            p.dynamic.push_back({index, p.component_stride});
          }
        } else if (p.scalar_entries) {
          // A component is an entry.
          if (constant) {
            if (k >= type.count) Malformed("component index out of range");
            p.offset += k;
          } else {
            p.dynamic.push_back({index, 1});
          }
        } else {
          if (!constant) Unsupported("dynamic vector component of an interface value");
          if (k >= type.count) Malformed("component index out of range");
          // In registers the component is part of the operand and not of the index. Once it is
          // set, a further index would go through a scalar, which the check at the top of the loop
          // refuses.
          p.component = int32_t(k);
        }
        p.type = type.element;
        break;
      default:
        Malformed("access chain through a scalar");
    }
  }
  return p;
}

// Appends the ids whose registers are read when this pointer is used. Access chains emit nothing
// themselves, so their dynamic indices are read at the load or store, and those registers must
// still hold their values there.
void Lowering::PointerUses(uint32_t id, std::vector<uint32_t>& uses) const {
  for (int depth = 0; depth < 64; ++depth) {
    // A pointer id that has registers of its own is a complete answer; the chain behind it does
    // not matter any more.
    if (HasRegisters(id)) {
      uses.push_back(id);
      return;
    }
    const Instruction& in = module_.Definition(id);
    if (!IsAccessChain(in.opcode)) return;
    for (uint32_t i = 1; i < in.operand_count(); ++i) {
      if (HasRegisters(in.Operand(i))) uses.push_back(in.Operand(i));
    }
    id = in.Operand(0);
  }
}

// Builds an index into units of `unit`: 16 for constant buffer rows counted in bytes, 1 for
// locals. `offset` is already in units while the strides of the terms are not. It may emit
// instructions, so it has to be called before the instruction that uses the index.
Index Lowering::DynamicIndexOf(const Pointer& pointer, uint32_t unit, uint32_t offset) {
  if (pointer.dynamic.empty()) return Index(offset);
  for (const DynamicIndex& term : pointer.dynamic) {
    // A term that moves by less than a unit would change the component and not just the row. A
    // dynamic column of a row-major matrix in a constant buffer has stride 4 against a unit of 16
    // and is refused.
    if (term.stride % unit) {
      Unsupported("dynamic index of stride " + std::to_string(term.stride) + " into units of " +
                  std::to_string(unit));
    }
  }
  const DynamicIndex& first = pointer.dynamic.front();
  // A single term that already counts in units needs no arithmetic: the register of the index is
  // used directly, with the constant part as the operand's offset.
  if (pointer.dynamic.size() == 1 && first.stride == unit) {
    return Index::Relative(Reg(first.index), 0, offset);
  }
  uint32_t t = Scratch();
  Dest d = Dest::R(t, 0b0001);
  // The first term sets the scratch register and later ones add to it, so the first must not read
  // it. With strides 64 and 16 and unit 16 this gives t = i << 2, then t = j * 1 + t. A scale that
  // is no power of two, such as 48 / 16 = 3, takes a multiplication.
  for (size_t i = 0; i < pointer.dynamic.size(); ++i) {
    const DynamicIndex& term = pointer.dynamic[i];
    uint32_t scale = term.stride / unit;
    if (i == 0) {
      if (scale == 1) {
        a_.OpMov(d, Value(term.index));
      } else if (std::has_single_bit(scale)) {
        a_.OpIShL(d, Value(term.index), Src::LU(uint32_t(std::countr_zero(scale))));
      } else {
        a_.OpIMul(Dest::Null(), d, Value(term.index), Src::LU(scale));
      }
    } else {
      a_.OpIMAd(d, Value(term.index), Src::LU(scale), Src::R(t, dxbc::kSwizzleXXXX));
    }
  }
  return Index::Relative(t, 0, offset);
}

// The counterpart of DynamicIndexOf for raw and structured buffers. It works in plain bytes, so
// strides need not be a multiple of any unit: the register starts at the constant part and gains
// index * stride for each term.
Src Lowering::DynamicByteOffset(const Pointer& pointer, uint32_t offset) {
  if (pointer.dynamic.empty()) return Src::LU(offset);
  uint32_t t = Scratch();
  Dest d = Dest::R(t, 0b0001);
  a_.OpMov(d, Src::LU(offset));
  for (const DynamicIndex& term : pointer.dynamic) {
    a_.OpIMAd(d, Value(term.index), Src::LU(term.stride), Src::R(t, dxbc::kSwizzleXXXX));
  }
  return Src::R(t, dxbc::kSwizzleXXXX);
}

// For a constant element the number itself becomes a literal; otherwise `element` is an id whose
// value is read.
Src Lowering::ElementIndex(const Pointer& pointer) const {
  return pointer.element_dynamic ? Value(pointer.element) : Src::LU(pointer.element);
}

namespace {

// Calls `leaf(type, byte offset, component stride, slot)` for every scalar
// or vector of a buffer value, in slot order.
void ForEachBufferLeaf(const Module& module, uint32_t type_id, uint32_t offset, bool row_major,
                       uint32_t matrix_stride, uint32_t component_stride, uint32_t slot,
                       const std::function<void(uint32_t, uint32_t, uint32_t, uint32_t)>& leaf) {
  const Type& type = module.GetType(type_id);
  switch (type.kind) {
    case TypeKind::kBool:
    case TypeKind::kInt:
    case TypeKind::kFloat:
    case TypeKind::kVector:
      // Passes on the spacing it was given, because the pointer may lead straight to a column of a
      // row-major matrix, whose components are not adjacent.
      leaf(type_id, offset, component_stride, slot);
      return;
    case TypeKind::kMatrix:
      // Each column is one leaf and one slot, whichever way the matrix is stored; the storage
      // order changes only the offsets and the spacing.
      for (uint32_t c = 0; c < type.count; ++c) {
        leaf(type.element, offset + c * (row_major ? 4 : matrix_stride),
             row_major ? matrix_stride : 4, slot + c);
      }
      return;
    case TypeKind::kArray: {
      std::optional<uint32_t> stride = module.GetDecorations(type_id).array_stride;
      if (!stride) Malformed("buffer array without ArrayStride");
      uint32_t element_slots = module.SlotCount(type.element);
      for (uint32_t k = 0; k < type.count; ++k) {
        ForEachBufferLeaf(module, type.element, offset + k * *stride, row_major, matrix_stride, 4,
                          slot + k * element_slots, leaf);
      }
      return;
    }
    case TypeKind::kStruct:
      for (uint32_t m = 0; m < type.members.size(); ++m) {
        const Decorations& member = module.GetMemberDecorations(type_id, m);
        if (!member.offset) Malformed("buffer member without Offset");
        // The member's own matrix layout replaces the one passed in. For a three-component vector
        // at 0 and a 2x2 matrix with stride 16 at 16, the leaves are offset 0 in slot 0, 16 in
        // slot 1 and 32 in slot 2.
        ForEachBufferLeaf(module, type.members[m], offset + *member.offset, member.row_major,
                          member.matrix_stride.value_or(16), 4, slot, leaf);
        slot += module.SlotCount(type.members[m]);
      }
      return;
    default:
      Unsupported("buffer value of that type");
  }
}

}  // namespace

// Counts without padding: a 3x3 matrix is 9 entries, not 12. PlanLocals sizes arrays with it and
// ResolvePointer takes strides from it, so both agree on where an entry lies.
uint32_t Lowering::ScalarCount(uint32_t type_id) const {
  const Type& type = module_.GetType(type_id);
  switch (type.kind) {
    case TypeKind::kBool:
    case TypeKind::kInt:
    case TypeKind::kFloat:
      return 1;
    case TypeKind::kVector:
      return type.count;
    case TypeKind::kMatrix:
    case TypeKind::kArray: {
      // The product is formed in 64 bits so that a large count cannot wrap around and slip under
      // the limit.
      uint64_t count = uint64_t(type.count) * ScalarCount(type.element);
      if (count > (1u << 16)) Unsupported("local of that size");
      return uint32_t(count);
    }
    case TypeKind::kStruct: {
      uint64_t count = 0;
      for (uint32_t member : type.members) count += ScalarCount(member);
      if (count > (1u << 16)) Unsupported("local of that size");
      return uint32_t(count);
    }
    default:
      Unsupported("local of that type");
  }
}

// Gathers a value that is spread over one entry per scalar, one move per component. `entry` runs
// on across the slots: for an array of two three-component vectors, slot 0 reads entries 0 to 2
// and slot 1 reads 3 to 5.
void Lowering::LoadScalarEntries(const Pointer& pointer, const std::vector<uint32_t>& registers) {
  const Local& local = locals_.at(pointer.variable);
  uint32_t entry = pointer.offset;
  for (uint32_t slot = 0; slot < registers.size(); ++slot) {
    uint32_t count = module_.ComponentCount(SlotType(pointer.type, slot));
    for (uint32_t c = 0; c < count; ++c) {
      a_.OpMov(Dest::R(registers[slot], 1u << c),
               Src::X(local.index, DynamicIndexOf(pointer, 1, entry++), dxbc::kSwizzleXXXX));
    }
  }
}

// Mirrors LoadScalarEntries and must walk the entries in the same order, or a stored value would
// come back with its components mixed up. Only x of an entry is written, since an entry holds a
// single scalar.
void Lowering::StoreScalarEntries(const Pointer& pointer, uint32_t value) {
  const Local& local = locals_.at(pointer.variable);
  uint32_t entry = pointer.offset;
  for (uint32_t slot = 0; slot < module_.SlotCount(pointer.type); ++slot) {
    uint32_t count = module_.ComponentCount(SlotType(pointer.type, slot));
    for (uint32_t c = 0; c < count; ++c) {
      a_.OpMov(Dest::X(local.index, DynamicIndexOf(pointer, 1, entry++), 0b0001),
               Component(value, slot, c));
    }
  }
}

void Lowering::LoadConstantBuffer(const Pointer& pointer, const std::vector<uint32_t>& registers) {
  const BoundResource& resource = ResourceOf(pointer.variable);
  // The flag is set on the declaration that PlanResources made, found by the resource's id.
  if (!pointer.dynamic.empty()) {
    parts_.constant_buffers[resource.id].dynamically_indexed = true;
  }
  ForEachBufferLeaf(module_, pointer.type, pointer.offset, pointer.row_major, pointer.matrix_stride,
                    pointer.component_stride, 0,
                    [&](uint32_t leaf, uint32_t offset, uint32_t component_stride, uint32_t slot) {
                      const uint32_t count = module_.ComponentCount(leaf);
                      if (slot >= registers.size())
                        Malformed("a load of more slots than its value");
                      const uint32_t reg = registers[slot];
                      // Splits the byte offset into a row and a word in it: offset 24 is row 1,
                      // component 2. A two-component vector there is read in one move, with mask
                      // xy and swizzle z, w, w, w.
                      const uint32_t first_component = (offset % 16) / 4;
                      if (offset % 4) Malformed("constant buffer value not on a word");
                      if (component_stride == 4 && first_component + count <= 4) {
                        Index row = DynamicIndexOf(pointer, 16, offset / 16);
                        a_.OpMov(Dest::R(reg, (1u << count) - 1),
                                 Src::CB(resource.id, resource.reg.index, row,
                                         ConsecutiveSwizzle(first_component, count)));
                        return;
                      }
                      // Handles the components of a row-major column and vectors that run over the
                      // end of a row. Column 1 of a row-major matrix with stride 16 has its
                      // components at bytes 4, 20 and 36, so they are y of rows 0, 1 and 2.
                      for (uint32_t k = 0; k < count; ++k) {
                        uint32_t byte = offset + k * component_stride;
                        Index row = DynamicIndexOf(pointer, 16, byte / 16);
                        // Multiplying by 0x55 copies the two-bit component number into all four
                        // swizzle positions: 1 becomes 0x55, which is yyyy.
                        a_.OpMov(Dest::R(reg, 1u << k), Src::CB(resource.id, resource.reg.index,
                                                                row, ((byte % 16) / 4) * 0x55));
                      }
                    });
}

// Reads a value from a raw or structured view, leaf by leaf. Both forms use the same byte offset
// inside the element; they differ in how the element index enters the address.
void Lowering::LoadBuffer(const Pointer& pointer, const std::vector<uint32_t>& registers) {
  const BoundResource& resource = ResourceOf(pointer.variable);
  const Src view = ResourceSrc(resource);
  ForEachBufferLeaf(module_, pointer.type, pointer.offset, pointer.row_major, pointer.matrix_stride,
                    pointer.component_stride, 0,
                    [&](uint32_t leaf, uint32_t offset, uint32_t component_stride, uint32_t slot) {
                      const uint32_t count = module_.ComponentCount(leaf);
                      if (slot >= registers.size())
                        Malformed("a load of more slots than its value");
                      const uint32_t reg = registers[slot];
                      // Consecutive words in one load; strided ones one by one.
                      const uint32_t loads = component_stride == 4 ? 1 : count;
                      const uint32_t words = component_stride == 4 ? count : 1;
                      for (uint32_t k = 0; k < loads; ++k) {
                        // For a strided leaf this is the single bit of component k. For a
                        // consecutive one k is 0 and the mask covers the whole vector.
                        const uint32_t mask = ((1u << words) - 1) << k;
                        Src byte_offset = DynamicByteOffset(pointer, offset + k * component_stride);
                        // In a strided load the wanted word is the first one at the address, so
                        // component k of the target must select x. The swizzle for one word is 0,
                        // and shifting leaves it at 0, which is xxxx; for three consecutive words
                        // it is xyzz.
                        Src resource_words = view.Swizzle(ConsecutiveSwizzle(0, words) << (2 * k));
                        if (resource.raw) {
                          uint32_t t = Scratch();
                          // A raw view takes one byte address, so the element index is multiplied
                          // in: element 5 with stride 4 starts at byte 20.
                          a_.OpIMAd(Dest::R(t, 0b0001), ElementIndex(pointer),
                                    Src::LU(resource.stride), byte_offset);
                          a_.OpLdRaw(Dest::R(reg, mask), Src::R(t, dxbc::kSwizzleXXXX),
                                     resource_words);
                        } else {
                          a_.OpLdStructured(Dest::R(reg, mask), ElementIndex(pointer), byte_offset,
                                            resource_words);
                        }
                      }
                    });
}

void Lowering::StoreBuffer(const Pointer& pointer, uint32_t value) {
  const BoundResource& resource = ResourceOf(pointer.variable);
  if (!resource.writable) Malformed("store to a read-only buffer");
  ForEachBufferLeaf(module_, pointer.type, pointer.offset, pointer.row_major, pointer.matrix_stride,
                    pointer.component_stride, 0,
                    [&](uint32_t leaf, uint32_t offset, uint32_t component_stride, uint32_t slot) {
                      const uint32_t count = module_.ComponentCount(leaf);
                      const uint32_t stores = component_stride == 4 ? 1 : count;
                      const uint32_t words = component_stride == 4 ? count : 1;
                      for (uint32_t k = 0; k < stores; ++k) {
                        Src byte_offset = DynamicByteOffset(pointer, offset + k * component_stride);
                        // The mask counts words from the address on, so it starts at x even when a
                        // later component is stored; the source is moved to match.
                        Dest view = Dest::U(resource.id, resource.reg.index, (1u << words) - 1);
                        // The stored words are the value's components from k on.
                        Src source = Value(value, slot);
                        // Shifting by two bits per component brings component k into the x
                        // position. For k = 2 the swizzle xyzw, 0xE4, becomes 0x0E, whose lowest
                        // two bits select z.
                        source = source.Swizzle(source.swizzle >> (2 * k));
                        if (resource.raw) {
                          uint32_t t = Scratch();
                          a_.OpIMAd(Dest::R(t, 0b0001), ElementIndex(pointer),
                                    Src::LU(resource.stride), byte_offset);
                          a_.OpStoreRaw(view, Src::R(t, dxbc::kSwizzleXXXX), source);
                        } else {
                          a_.OpStoreStructured(view, ElementIndex(pointer), byte_offset, source);
                        }
                      }
                    });
}

// Copies a value from its resolved place into the registers of the result, one register per slot.
// The pointer is resolved here and not at its access chain, so the instructions that compute the
// address come directly before the moves.
void Lowering::EmitLoad(const Instruction& in) {
  if (!HasRegisters(in.result)) return;  // an image or sampler: named where used
  const Pointer p = ResolvePointer(in.Operand(0));
  if (in.result_type != p.type) Malformed("OpLoad of another type than its pointer's");
  const std::vector<uint32_t>& registers = Registers(in.result);
  const uint32_t slots = uint32_t(registers.size());
  auto slot_mask = [&](uint32_t slot) { return Mask(SlotType(in.result_type, slot)); };
  // If the pointer selects one component, the result is a scalar in x, so the chosen component is
  // spread over the source. Otherwise the operand is used as it is.
  auto with_component = [&](Src src) {
    return p.component >= 0 ? src.Select(uint32_t(p.component)) : src;
  };
  switch (p.space) {
    case Space::kInput: {
      const InterfaceVariable& place = InterfacePlace(p.variable);
      using Kind = InterfaceVariable::Kind;
      if (!p.dynamic.empty()) Unsupported("dynamic index into the inputs");
      switch (place.kind) {
        case Kind::kFragCoord: {
          // SPIR-V's FragCoord.w is 1 / w, Direct3D's SV_Position.w is w.
          const uint32_t mask = slot_mask(0);
          Dest d = Dest::R(registers[0], mask);
          Src v = Src::V1D(place.first_register);
          // A single component is copied as it is unless it is w, which needs the reciprocal. For
          // a whole vector, x, y and z are moved together and w is inverted separately.
          if (p.component >= 0) {
            if (p.component == 3) {
              a_.OpRcp(d, v.Select(3));
            } else {
              a_.OpMov(d, v.Select(uint32_t(p.component)));
            }
            return;
          }
          a_.OpMov(Dest::R(registers[0], mask & 0b0111), v);
          if (mask & 0b1000) a_.OpRcp(Dest::R(registers[0], 0b1000), v);
          return;
        }
        case Kind::kThreadID:
          a_.OpMov(Dest::R(registers[0], slot_mask(0)), with_component(Src::VThreadID()));
          return;
        case Kind::kThreadGroupID:
          a_.OpMov(Dest::R(registers[0], slot_mask(0)), with_component(Src::VThreadGroupID()));
          return;
        case Kind::kThreadIDInGroup:
          a_.OpMov(Dest::R(registers[0], slot_mask(0)), with_component(Src::VThreadIDInGroup()));
          return;
        case Kind::kThreadIDInGroupFlattened:
          // The flattened index is a scalar, so there is no component to select and x is written.
          a_.OpMov(Dest::R(registers[0], 0b0001),
                   Src(dxbc::OperandType::kInputThreadIDInGroupFlattened, dxbc::kSwizzleXXXX, 0));
          return;
        case Kind::kRegister:
          for (uint32_t slot = 0; slot < slots; ++slot) {
            // `offset` counts slots here, so it reaches a column or an array element of a variable
            // that spans several registers.
            a_.OpMov(Dest::R(registers[slot], slot_mask(slot)),
                     with_component(Src::V1D(place.first_register + p.offset + slot)));
          }
          return;
        default:
          Malformed("load from an output");
      }
    }
    case Space::kOutput:
      Unsupported("OpLoad from an output");
    case Space::kIndexable:
    case Space::kImmediate: {
      if (p.scalar_entries) {
        LoadScalarEntries(p, registers);
        return;
      }
      const Local& local = locals_.at(p.variable);
      for (uint32_t slot = 0; slot < slots; ++slot) {
        // The two kinds use `local.index` differently. For an indexable temporary it is the number
        // of the array and the index starts at 0; for a table it is the first row in the shared
        // constant buffer and is added to the index.
        Src src = p.space == Space::kIndexable
                      ? Src::X(local.index, DynamicIndexOf(p, 1, p.offset + slot))
                      : Src::ICB(DynamicIndexOf(p, 1, local.index + p.offset + slot));
        a_.OpMov(Dest::R(registers[slot], slot_mask(slot)), with_component(src));
      }
      return;
    }
    case Space::kConstantBuffer:
      // ResolvePointer turns a component of a buffer vector into a byte offset, so a component set
      // here means the pointer was not resolved as expected.
      if (p.component >= 0) Malformed("component pointer into a constant buffer");
      LoadConstantBuffer(p, registers);
      return;
    case Space::kBuffer:
      LoadBuffer(p, registers);
      return;
  }
}

void Lowering::EmitStore(const Instruction& in) {
  // These are the stores that PlanLocals folded into the immediate constants. They are matched by
  // the address of the instruction, so the module's instructions must stay where they are between
  // planning and emission.
  if (std::find(ignored_stores_.begin(), ignored_stores_.end(), &in) != ignored_stores_.end()) {
    return;
  }
  const Pointer p = ResolvePointer(in.Operand(0));
  const uint32_t value = in.Operand(1);
  // The type is checked in two ways: a constant by the type recorded with it, anything else by the
  // type of its id.
  if (module_.TypeOf(value) != p.type && !module_.FindConstant(value)) {
    Malformed("OpStore of another type than its pointer's");
  }
  if (module_.FindConstant(value) && module_.FindConstant(value)->type != p.type) {
    Malformed("OpStore of another type than its pointer's");
  }
  const uint32_t slots = module_.SlotCount(p.type);
  auto slot_mask = [&](uint32_t slot) {
    return p.component >= 0 ? 1u << p.component : Mask(SlotType(p.type, slot));
  };
  // A component store writes the value's x into that component.
  auto source = [&](uint32_t slot) {
    return p.component >= 0 ? Component(value, 0, 0) : Value(value, slot);
  };
  switch (p.space) {
    case Space::kOutput: {
      const InterfaceVariable& place = InterfacePlace(p.variable);
      if (!p.dynamic.empty()) Unsupported("dynamic index into the outputs");
      switch (place.kind) {
        // The variable has no counterpart in Direct3D, so the store disappears without a trace.
        case InterfaceVariable::Kind::kIgnored:
          return;
        case InterfaceVariable::Kind::kDepth:
          a_.OpMov(Dest::ODepth(), source(0).Select(0));
          return;
        case InterfaceVariable::Kind::kRegister:
          for (uint32_t slot = 0; slot < slots; ++slot) {
            // For a component store there is one slot, and the mask limits the write to that
            // component, so the others keep what earlier stores put there.
            a_.OpMov(Dest::O(place.first_register + p.offset + slot, slot_mask(slot)),
                     source(slot));
          }
          return;
        default:
          Malformed("store to an input");
      }
    }
    case Space::kIndexable: {
      if (p.scalar_entries) {
        StoreScalarEntries(p, value);
        return;
      }
      const Local& local = locals_.at(p.variable);
      for (uint32_t slot = 0; slot < slots; ++slot) {
        a_.OpMov(Dest::X(local.index, DynamicIndexOf(p, 1, p.offset + slot), slot_mask(slot)),
                 source(slot));
      }
      return;
    }
    case Space::kBuffer:
      StoreBuffer(p, value);
      return;
    // Covers inputs, constant buffers and constant tables. The single store that fills a table
    // does not get this far, as it has returned at the top.
    default:
      Malformed("store to read-only memory");
  }
}

// Returns whether the opcode belongs to memory, so that a caller can try other handlers after a
// false. True does not mean that code was emitted: variables and access chains yield none.
bool Lowering::EmitMemory(const Instruction& in) {
  switch (in.opcode) {
    case Op::OpLoad:
      EmitLoad(in);
      return true;
    case Op::OpStore:
      EmitStore(in);
      return true;
    case Op::OpAccessChain:
    case Op::OpInBoundsAccessChain:
    case Op::OpVariable:
      // Resolved where loads and stores use them.
      return true;
    case Op::OpArrayLength: {
      const Pointer p = ResolvePointer(in.Operand(0));
      // Operand 1 is a literal member number and not an id. It must be 0 because PlanResources
      // accepts only buffer blocks with a single member.
      if (p.space != Space::kBuffer || in.Operand(1) != 0) {
        Malformed("OpArrayLength of no buffer's runtime array");
      }
      const BoundResource& resource = ResourceOf(p.variable);
      Dest d = Dest::R(Reg(in.result), 0b0001);
      // Raw views count bytes, structured ones elements.
      a_.OpBufInfo(d, ResourceSrc(resource).Select(0));
      // The shift can be fixed at 2 because PlanResources marks a buffer raw only when its stride
      // is 4: a view of 64 bytes has 16 elements.
      if (resource.raw) a_.OpUShR(d, Src::R(Reg(in.result), dxbc::kSwizzleXXXX), Src::LU(2));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qel::tools::spirv_to_dxbc

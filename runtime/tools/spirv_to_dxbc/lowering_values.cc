// Values in temporaries: operands of a value's slots, constants as
// immediates, the phi copies of an edge, and the composite instructions
// (construct, extract, insert, shuffle, dynamic component access, select).

#include <algorithm>

#include "spirv_to_dxbc/lowering.h"

namespace qel::tools::spirv_to_dxbc {

namespace {

using dxbc::Dest;
using dxbc::Src;
using spv::Op;

constexpr uint32_t kUndefinedComponent = UINT32_MAX;

// `src` moved so that destination component position + k reads what `src`
// reads in component k.
Src ShiftComponents(const Src& src, uint32_t position) {
  // Each component selector takes two bits. With a source reading xyzw and position 2, k = 0 puts
  // x at bits 4-5 and k = 1 puts y at bits 6-7, so destination z reads x and w reads y. The
  // source's own swizzle is folded in, so a replicated scalar still reads its x wherever it lands.
  uint32_t swizzle = 0;
  for (uint32_t k = 0; k + position < 4; ++k) {
    swizzle |= ((src.swizzle >> (2 * k)) & 3) << (2 * (k + position));
  }
  // Positions below `position` are outside the destination mask.
  return src.Swizzle(swizzle);
}

}  // namespace

bool Lowering::HasRegisters(uint32_t id) const { return valued_.count(id) != 0; }

uint32_t Lowering::Slots(uint32_t id) const { return module_.SlotCount(module_.TypeOf(id)); }

// Finds the scalar or vector type held in one slot of a type, descending one level per pass. The
// slot number is made relative to the nested type at each step. Callers use the answer to pick
// write masks and swizzles.
uint32_t Lowering::SlotType(uint32_t type_id, uint32_t slot) const {
  for (int depth = 0; depth < 64; ++depth) {
    const Type& type = module_.GetType(type_id);
    switch (type.kind) {
      case TypeKind::kBool:
      case TypeKind::kInt:
      case TypeKind::kFloat:
      case TypeKind::kVector:
        return type_id;
      case TypeKind::kMatrix:
        return type.element;
      case TypeKind::kArray: {
        uint32_t element_slots = module_.SlotCount(type.element);
        // Elements are all alike, so only the position inside one matters: slot 5 of an array of
        // two-slot elements is slot 1 of its element.
        slot %= element_slots;
        type_id = type.element;
        break;
      }
      case TypeKind::kStruct: {
        bool found = false;
        for (uint32_t member : type.members) {
          uint32_t member_slots = module_.SlotCount(member);
          if (slot < member_slots) {
            type_id = member;
            found = true;
            break;
          }
          // Passing over a member makes the slot relative to the next one. With members of 1 and 3
          // slots, slot 2 becomes slot 1 of the second.
          slot -= member_slots;
        }
        if (!found) Malformed("slot outside its structure");
        break;
      }
      default:
        Unsupported("value of that type");
    }
  }
  Unsupported("types nested that deep");
}

// Builds the write mask for a scalar or vector, so three components give 0b0111. A type without
// components is refused, since its mask would be empty.
uint32_t Lowering::Mask(uint32_t leaf_type) const {
  uint32_t components = module_.ComponentCount(leaf_type);
  if (!components) Malformed("a vector operation on a non-vector");
  return (1u << components) - 1;
}

// A vector is judged by its scalar type, and booleans count as integers.
bool Lowering::IsIntegerType(uint32_t type) const {
  TypeKind kind = module_.GetType(module_.ScalarType(type)).kind;
  return kind == TypeKind::kInt || kind == TypeKind::kBool;
}

// Returns the raw bits of one slot of a constant. Null and undefined constants give zeros at any
// nesting level. A scalar is repeated in all four words so that any component can be read from it,
// while a vector leaves the words past its length at 0.
std::array<uint32_t, 4> Lowering::ConstantSlot(uint32_t id, uint32_t slot) const {
  std::array<uint32_t, 4> words = {};
  for (int depth = 0; depth < 64; ++depth) {
    const Constant* constant = module_.FindConstant(id);
    if (!constant) Malformed("id " + std::to_string(id) + " is not a constant");
    if (constant->is_null || constant->is_undef) return words;
    const Type& type = module_.GetType(constant->type);
    if (type.kind == TypeKind::kBool || type.kind == TypeKind::kInt ||
        type.kind == TypeKind::kFloat) {
      words.fill(constant->value);
      return words;
    }
    if (type.kind == TypeKind::kVector) {
      for (uint32_t i = 0; i < constant->constituents.size() && i < 4; ++i) {
        words[i] = ConstantSlot(constant->constituents[i], 0)[0];
      }
      return words;
    }
    // A composite of slots: the constituent holding `slot`.
    bool found = false;
    // Take a structure of a vec4 and a two-column matrix, and slot 2. The vec4 uses one slot,
    // leaving 1; the matrix holds it, so the search goes on inside. There the first column leaves
    // 0 and the second is the answer.
    for (uint32_t constituent : constant->constituents) {
      uint32_t slots = module_.SlotCount(module_.FindConstant(constituent)->type);
      if (slot < slots) {
        id = constituent;
        found = true;
        break;
      }
      slot -= slots;
    }
    if (!found) Malformed("slot outside its constant");
  }
  Unsupported("constants nested that deep");
}

// The registers of a value, one per slot in slot order. An id the allocation does not list is
// reported here, which covers Reg, Def and the register path of Value.
const std::vector<uint32_t>& Lowering::Registers(uint32_t id) const {
  auto it = allocation_.registers.find(id);
  if (it == allocation_.registers.end()) {
    Malformed("id " + std::to_string(id) + " used as a value without being one");
  }
  return it->second;
}

uint32_t Lowering::Reg(uint32_t id, uint32_t slot) const {
  const std::vector<uint32_t>& registers = Registers(id);
  if (slot >= registers.size()) {
    Malformed("id " + std::to_string(id) + " used with more slots than it has");
  }
  return registers[slot];
}

// Gives the operand for one slot, whether the id is a constant or lives in a register. Constants
// become immediates and need no register. A scalar is read as xxxx so that it reaches whichever
// components the destination mask selects.
Src Lowering::Value(uint32_t id, uint32_t slot) const {
  const Constant* constant = module_.FindConstant(id);
  if (constant) {
    std::array<uint32_t, 4> words = ConstantSlot(id, slot);
    return Src::LP(words[0], words[1], words[2], words[3]);
  }
  uint32_t leaf = SlotType(module_.TypeOf(id), slot);
  bool scalar = module_.ComponentCount(leaf) == 1;
  return Src::R(Reg(id, slot), scalar ? dxbc::kSwizzleXXXX : dxbc::kSwizzleXYZW);
}

Src Lowering::Component(uint32_t id, uint32_t slot, uint32_t component) const {
  return Value(id, slot).Select(component);
}

// The mask covers just the components the slot's type has, so a scalar definition leaves yzw of
// its register untouched.
Dest Lowering::Def(uint32_t id, uint32_t slot) const {
  return Dest::R(Reg(id, slot), Mask(SlotType(module_.TypeOf(id), slot)));
}

// Each call hands out a new register and raises the recorded maximum when needed. Nothing is given
// back here, so two calls in one lowering do not collide.
uint32_t Lowering::Scratch() {
  uint32_t reg = scratch_next_++;
  scratch_max_ = std::max(scratch_max_, scratch_next_);
  return reg;
}

// Copies slot by slot in order, with masks from the source's type. The destination list sets the
// count, so the source must have at least that many slots. Overlapping registers are not reordered
// as they are in EmitCopies.
void Lowering::CopySlots(const std::vector<uint32_t>& to, uint32_t from) {
  uint32_t type = module_.TypeOf(from);
  for (uint32_t slot = 0; slot < to.size(); ++slot) {
    a_.OpMov(Dest::R(to[slot], Mask(SlotType(type, slot))), Value(from, slot));
  }
}

// Emits the phi copies of one edge as if they all happened at once. Moves whose destination nobody
// else still reads go first; when none is left, a scratch copy breaks a cycle.
void Lowering::EmitCopies(const std::vector<std::pair<uint32_t, uint32_t>>& copies) {
  // One parallel copy: a move may not overwrite what another still reads.
  struct Move {
    uint32_t dest;
    uint32_t mask;
    Src src;
    // The register `src` reads, or UINT32_MAX for an immediate.
    uint32_t source_register;
  };
  std::vector<Move> moves;
  for (const auto& [phi, value] : copies) {
    uint32_t type = module_.TypeOf(phi);
    for (uint32_t slot = 0; slot < Slots(phi); ++slot) {
      // UINT32_MAX matches no destination, so an immediate never holds up another move. It may
      // still have to wait itself: with r1 = 5 and r2 = r1, r2 must be written first.
      Move move{Reg(phi, slot), Mask(SlotType(type, slot)), Value(value, slot), UINT32_MAX};
      if (move.src.type == dxbc::OperandType::kTemp) {
        move.source_register = move.src.index[0].index;
        // The value already sits in the phi's register, so there is nothing to move.
        if (move.source_register == move.dest) continue;
      }
      moves.push_back(move);
    }
  }
  while (!moves.empty()) {
    auto ready = std::find_if(moves.begin(), moves.end(), [&](const Move& move) {
      // A move does not block itself, hence the address comparison. Only registers are compared,
      // not components, so a reader of any part of the destination delays the move.
      return std::none_of(moves.begin(), moves.end(), [&](const Move& other) {
        return &other != &move && other.source_register == move.dest;
      });
    });
    if (ready != moves.end()) {
      a_.OpMov(Dest::R(ready->dest, ready->mask), ready->src);
      moves.erase(ready);
      continue;
    }
    // A cycle: save one destination and let its readers read the copy.
    uint32_t saved = moves.front().dest;
    // For r1 = r2 and r2 = r1 neither move is ready. Saving r1 in r9 turns the second into r2 =
    // r9, so r1 = r2 can go, then r2 = r9. Each break frees the front move's destination, so the
    // next pass emits at least one move and the loop ends.
    uint32_t copy = Scratch();
    // The whole register is saved, because its readers may use different components.
    a_.OpMov(Dest::R(copy), Src::R(saved));
    for (Move& move : moves) {
      if (move.source_register == saved) {
        move.source_register = copy;
        move.src.index[0] = copy;
      }
    }
  }
}

void Lowering::EmitComposite(const Instruction& in) {
  const uint32_t result_type = in.result_type;
  switch (in.opcode) {
    case Op::OpCopyObject:
    case Op::OpCopyLogical:
      CopySlots(Registers(in.result), in.Operand(0));
      return;
    case Op::OpCompositeConstruct: {
      const Type& type = module_.GetType(result_type);
      // A vector fits in one register, so its parts are packed side by side; other composites get
      // whole slots in the branch after this one.
      if (type.kind == TypeKind::kVector) {
        uint32_t position = 0;
        for (uint32_t i = 0; i < in.operand_count(); ++i) {
          uint32_t part = in.Operand(i);
          uint32_t components = module_.ComponentCount(module_.TypeOf(part));
          if (!components || position + components > type.count) {
            Malformed("OpCompositeConstruct of a wrong shape");
          }
          // For a vec4 built from a vec2 and two scalars the masks are 0b0011, 0b0100 and 0b1000.
          // The result is written part by part, so it must not share a register with a part that
          // is read later.
          uint32_t mask = ((1u << components) - 1) << position;
          a_.OpMov(Dest::R(Reg(in.result), mask), ShiftComponents(Value(part), position));
          position += components;
        }
        return;
      }
      // Matrices, arrays and structures: the constituents' slots in order.
      uint32_t slot = 0;
      for (uint32_t i = 0; i < in.operand_count(); ++i) {
        uint32_t part = in.Operand(i);
        uint32_t part_type = module_.TypeOf(part);
        for (uint32_t s = 0; s < module_.SlotCount(part_type); ++s) {
          a_.OpMov(Dest::R(Reg(in.result, slot++), Mask(SlotType(part_type, s))), Value(part, s));
        }
      }
      return;
    }
    case Op::OpCompositeExtract:
    case Op::OpCompositeInsert: {
      // Insert has the object first, then the composite, then the indices; extract has the
      // composite first. The index walk is otherwise the same for both.
      bool insert = in.opcode == Op::OpCompositeInsert;
      uint32_t composite = in.Operand(insert ? 1 : 0);
      uint32_t type_id = module_.TypeOf(composite);
      uint32_t slot = 0;
      // Stays -1 unless the path ends inside a vector, which tells a single component from whole
      // slots further down.
      int32_t component = -1;
      for (uint32_t i = insert ? 2 : 1; i < in.operand_count(); ++i) {
        uint32_t index = in.Operand(i);
        const Type& type = module_.GetType(type_id);
        switch (type.kind) {
          case TypeKind::kVector:
            if (index >= type.count) Malformed("component index out of range");
            component = int32_t(index);
            type_id = type.element;
            break;
          case TypeKind::kMatrix:
          case TypeKind::kArray:
            if (index >= type.count) Malformed("element index out of range");
            // The slots of the elements in front are skipped. In an array of three-column
            // matrices, indices 2 and 1 give 2 * 3 + 1 = slot 7.
            slot += index * module_.SlotCount(type.element);
            type_id = type.element;
            break;
          case TypeKind::kStruct:
            if (index >= type.members.size()) Malformed("member index out of range");
            for (uint32_t m = 0; m < index; ++m) slot += module_.SlotCount(type.members[m]);
            type_id = type.members[index];
            break;
          default:
            Malformed("OpCompositeExtract through a scalar");
        }
      }
      if (!insert) {
        if (component >= 0) {
          a_.OpMov(Dest::R(Reg(in.result), 0b0001), Component(composite, slot, component));
        } else {
          for (uint32_t s = 0; s < module_.SlotCount(type_id); ++s) {
            a_.OpMov(Def(in.result, s), Value(composite, slot + s));
          }
        }
        return;
      }
      uint32_t object = in.Operand(0);
      // The whole composite is copied before the object goes over its part, so the order matters:
      // the reverse would lose the inserted value.
      CopySlots(Registers(in.result), composite);
      if (component >= 0) {
        // The mask holds just the chosen component, so its neighbours keep what the copy put
        // there.
        a_.OpMov(Dest::R(Reg(in.result, slot), 1u << component), Component(object, 0, 0));
      } else {
        for (uint32_t s = 0; s < module_.SlotCount(type_id); ++s) {
          a_.OpMov(Def(in.result, slot + s), Value(object, s));
        }
      }
      return;
    }
    case Op::OpVectorShuffle: {
      uint32_t first = in.Operand(0), second = in.Operand(1);
      uint32_t first_count = module_.ComponentCount(module_.TypeOf(first));
      uint32_t second_count = module_.ComponentCount(module_.TypeOf(second));
      // One move per source vector: its components at their positions.
      for (uint32_t source = 0; source < 2; ++source) {
        uint32_t mask = 0, swizzle = 0;
        for (uint32_t i = 2; i < in.operand_count() && i < 6; ++i) {
          uint32_t c = in.Operand(i);
          // An undefined component is left out of the mask, so that part of the result is not
          // written.
          if (c == kUndefinedComponent) continue;
          if (c >= first_count + second_count) Malformed("shuffle component out of range");
          if ((c >= first_count) != (source == 1)) continue;
          // Indices count through the first vector and on into the second. With two vec4 operands,
          // index 5 is component 1 of the second, and the position in the list decides where it
          // lands.
          uint32_t k = source ? c - first_count : c;
          // The source's own swizzle is looked up first, because the combined swizzle takes its
          // place in the move.
          uint32_t selected = (Value(source ? second : first).swizzle >> (2 * k)) & 3;
          mask |= 1u << (i - 2);
          swizzle |= selected << (2 * (i - 2));
        }
        if (mask) {
          a_.OpMov(Dest::R(Reg(in.result), mask), Value(source ? second : first).Swizzle(swizzle));
        }
      }
      return;
    }
    case Op::OpVectorExtractDynamic: {
      uint32_t vector = in.Operand(0), index = in.Operand(1);
      uint32_t count = module_.ComponentCount(module_.TypeOf(vector));
      Dest result = Dest::R(Reg(in.result), 0b0001);
      // Starts from component 0 and replaces it when the index equals a later k, so an index
      // beyond the vector yields component 0. The result is written before the index and the other
      // components are read, so it must not share a register with them.
      a_.OpMov(result, Component(vector, 0, 0));
      uint32_t test = Scratch();
      for (uint32_t k = 1; k < count; ++k) {
        a_.OpIEq(Dest::R(test, 0b0001), Value(index), Src::LU(k));
        a_.OpMovC(result, Src::R(test, dxbc::kSwizzleXXXX), Component(vector, 0, k),
                  Src::R(Reg(in.result), dxbc::kSwizzleXXXX));
      }
      return;
    }
    case Op::OpVectorInsertDynamic: {
      uint32_t vector = in.Operand(0), value = in.Operand(1), index = in.Operand(2);
      uint32_t count = module_.ComponentCount(module_.TypeOf(vector));
      CopySlots(Registers(in.result), vector);
      uint32_t test = Scratch();
      for (uint32_t k = 0; k < count; ++k) {
        a_.OpIEq(Dest::R(test, 0b0001), Value(index), Src::LU(k));
        // Where the index equals k the component takes the new value, otherwise it keeps its own.
        // An index that matches no k leaves the vector as copied.
        a_.OpMovC(Dest::R(Reg(in.result), 1u << k), Src::R(test, dxbc::kSwizzleXXXX), Value(value),
                  Src::R(Reg(in.result)));
      }
      return;
    }
    case Op::OpSelect: {
      uint32_t condition = in.Operand(0);
      for (uint32_t slot = 0; slot < Slots(in.result); ++slot) {
        // The condition's first slot serves every slot of the result. A scalar condition is read
        // as xxxx and picks a whole slot; a vector condition picks component by component.
        a_.OpMovC(Def(in.result, slot), Value(condition), Value(in.Operand(1), slot),
                  Value(in.Operand(2), slot));
      }
      return;
    }
    default:
      Unsupported(OpcodeName(in.opcode));
  }
}

}  // namespace qel::tools::spirv_to_dxbc

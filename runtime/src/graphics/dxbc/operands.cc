// Operand tokens of the Direct3D 10/11 tokenized program format.

#include <bit>

#include "qel/graphics/dxbc.h"

namespace qel::graphics::dxbc {

namespace {

// Component-count field (bits 0-1) and selection mode (bits 2-3) values.
constexpr uint32_t kComponents0 = 0;
constexpr uint32_t kComponents1 = 1;
constexpr uint32_t kComponents4 = 2;
constexpr uint32_t kModeMask = 0 << 2;
constexpr uint32_t kModeSwizzle = 1 << 2;
constexpr uint32_t kModeSelect1 = 2 << 2;

// Extended operand token: type 1 (modifier), modifier in bits 6-13.
constexpr uint32_t kExtendedOperandModifier = 1;
constexpr uint32_t kModifierNeg = 1 << 6;
constexpr uint32_t kModifierAbs = 2 << 6;

constexpr uint32_t kExtendedBit = 1u << 31;

// Relative index operand: a temporary, one immediate index, four components,
// select-one mode; the selected component goes to bits 4-5.
constexpr uint32_t kRelativeIndexToken = 0x0010000A;

// Types whose value is a single scalar lane.
bool IsScalarType(OperandType type) {
  switch (type) {
    case OperandType::kInputPrimitiveID:
    case OperandType::kOutputControlPointID:
    case OperandType::kInputForkInstanceID:
    case OperandType::kInputJoinInstanceID:
    case OperandType::kOutputDepth:
    case OperandType::kOutputCoverageMask:
    case OperandType::kOutputDepthLessEqual:
    case OperandType::kOutputStencilRef:
      return true;
    default:
      return false;
  }
}

// Operands without any lanes: Dest::GetMask reports an empty mask for them, and both Write methods
// leave their component count at zero.
bool IsComponentlessType(OperandType type) {
  return type == OperandType::kLabel || type == OperandType::kNull ||
         type == OperandType::kStream;
}

// Lowest set component of a mask, x when it is empty.
uint32_t LowestComponent(uint32_t mask) {
  mask &= 0xF;
  return mask ? uint32_t(std::countr_zero(mask)) : 0;
}

}  // namespace

// Writes either one immediate word or a relative index: an optional immediate base followed by a
// two-word temporary operand. The words pushed must agree with GetLength and GetRepresentation,
// which the operand's length and leading token are built from.
void Index::Write(std::vector<uint32_t>& code) const {
  if (!is_relative()) {
    code.push_back(index);
    return;
  }
  // A zero base is left out, which makes the relative form one word shorter.
  if (index != 0) {
    code.push_back(index);
  }
  // relative_register holds the register number times four plus the component. For 14 the
  // component is 14 & 3 = 2 (z), placed at bits 4-5, and the next word is register 14 >> 2 = 3.
  code.push_back(kRelativeIndexToken | ((relative_register & 3) << 4));
  code.push_back(relative_register >> 2);
}

uint32_t OperandAddress::GetIndexLength() const {
  uint32_t length = 0;
  for (uint32_t i = 0; i < index_dimension && i < 3; ++i) {
    length += index[i].GetLength();
  }
  return length;
}

uint32_t OperandAddress::GetOperandTokenTypeAndIndex() const {
  uint32_t token = (static_cast<uint32_t>(type) << 12) | ((index_dimension & 3) << 20);
  for (uint32_t i = 0; i < index_dimension && i < 3; ++i) {
    // Three bits per index, starting at bits 22, 25 and 28. The third ends at bit 30, just below
    // the extended-token flag in bit 31.
    token |= index[i].GetRepresentation() << (22 + 3 * i);
  }
  return token;
}

void OperandAddress::WriteIndices(std::vector<uint32_t>& code) const {
  for (uint32_t i = 0; i < index_dimension && i < 3; ++i) {
    index[i].Write(code);
  }
}

// The components an instruction really writes, which can differ from write_mask: a scalar type
// counts as x whatever mask was given.
uint32_t Dest::GetMask() const {
  if (IsComponentlessType(type) || type == OperandType::kSampler) {
    return 0;
  }
  if (IsScalarType(type)) {
    return 0b0001;
  }
  return write_mask & 0xF;
}

void Dest::Write(std::vector<uint32_t>& code, bool in_dcl) const {
  uint32_t token = GetOperandTokenTypeAndIndex();
  bool as_default = false;
  if (IsComponentlessType(type)) {
    token |= kComponents0;
  } else if (type == OperandType::kSampler) {
    // A sampler has components in its declaration only; as an instruction operand it is written
    // with a count of zero.
    as_default = in_dcl;
  } else if (IsScalarType(type)) {
    token |= kComponents1;
  } else if (type == OperandType::kInputCoverageMask) {
    if (in_dcl) {
      token |= kComponents1;
    } else {
      as_default = true;
    }
  } else {
    as_default = true;
  }
  // With an empty mask the token keeps a component count of zero instead of becoming a
  // four-component operand that writes nothing.
  if (as_default && (write_mask & 0xF)) {
    token |= kComponents4 | kModeMask | ((write_mask & 0xF) << 4);
  }
  code.push_back(token);
  WriteIndices(code);
}

// Applies `outer` on top of the present swizzle, so outer positions select from the already
// swizzled value. With swizzle 0x39 (yzwx) and outer 0xFF (wwww), each lane looks up position 3,
// which holds x, and the result is xxxx.
Src Src::SwizzleSwizzled(uint32_t outer) const {
  uint32_t result = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t inner_position = (outer >> (i * 2)) & 3;
    result |= ((swizzle >> (inner_position * 2)) & 3) << (i * 2);
  }
  return Swizzle(result);
}

// Folds the modifiers into the literal, because the immediate path of Write emits no modifier
// token. Absolute value is taken before negation, so both together give -|x|.
uint32_t Src::GetModifiedImmediate(uint32_t swizzle_index, bool is_integer) const {
  uint32_t value = immediate[(swizzle >> (swizzle_index * 2)) & 3];
  if (is_integer) {
    if (absolute && int32_t(value) < 0) {
      // Unsigned subtraction wraps, so 0x80000000 stays as it is instead of overflowing a signed
      // integer.
      value = 0u - value;
    }
    if (negate) {
      value = 0u - value;
    }
  } else {
    // Float modifiers touch just the sign bit, which also works for zeros, infinities and NaN.
    if (absolute) {
      value &= ~(1u << 31);
    }
    if (negate) {
      value ^= 1u << 31;
    }
  }
  return value;
}

// Must stay in step with Write: a vector immediate is a token and four values, a scalar one a
// token and one value. For other types both modifiers share a single extra token.
uint32_t Src::GetLength(uint32_t mask, bool force_vector) const {
  bool is_vector = force_vector || std::popcount(mask & 0xF) >= 2;
  if (type == OperandType::kImmediate32) {
    return is_vector ? 5 : 2;
  }
  return 1 + ((absolute || negate) ? 1 : 0) + GetIndexLength();
}

void Src::Write(std::vector<uint32_t>& code, bool is_integer, uint32_t mask, bool force_vector,
                bool in_dcl) const {
  mask &= 0xF;
  bool is_vector = force_vector || std::popcount(mask) >= 2;
  // Without exactly one component the single lane falls back to x.
  uint32_t single_component = std::popcount(mask) == 1 ? uint32_t(std::countr_zero(mask)) : 0;

  if (type == OperandType::kImmediate32) {
    if (is_vector) {
      code.push_back((static_cast<uint32_t>(OperandType::kImmediate32) << 12) | kComponents4 |
                     kModeSwizzle | (kSwizzleXYZW << 4));
      for (uint32_t i = 0; i < 4; ++i) {
        // Lanes outside the mask are written as 0, so unused values of the immediate do not reach
        // the code.
        code.push_back((mask & (1u << i)) ? GetModifiedImmediate(i, is_integer) : 0);
      }
    } else {
      code.push_back((static_cast<uint32_t>(OperandType::kImmediate32) << 12) | kComponents1);
      code.push_back(GetModifiedImmediate(single_component, is_integer));
    }
    return;
  }

  uint32_t token = GetOperandTokenTypeAndIndex();
  // The coverage mask input is one-component in its declaration but takes the ordinary
  // four-component path when an instruction reads it.
  bool scalar_kind = IsScalarType(type) || (type == OperandType::kInputCoverageMask && in_dcl);
  if (IsComponentlessType(type) || (type == OperandType::kSampler && !in_dcl)) {
    token |= kComponents0;
  } else if (scalar_kind) {
    // Replicated x in swizzle mode as a vector, else a one-component operand.
    token |= is_vector ? (kComponents4 | kModeSwizzle) : kComponents1;
  } else if (is_vector) {
    // Positions outside the mask repeat the lowest masked position's selector
    // so they read nothing the instruction does not already read.
    uint32_t fill = (swizzle >> (LowestComponent(mask) * 2)) & 3;
    // With swizzle xyzw and mask 0b1010 the lowest masked position is y, so x and z repeat it and
    // the result is yyyw (0xD5).
    uint32_t written_swizzle = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t selector = (mask & (1u << i)) ? ((swizzle >> (i * 2)) & 3) : fill;
      written_swizzle |= selector << (i * 2);
    }
    token |= kComponents4 | kModeSwizzle | (written_swizzle << 4);
  } else {
    // One component is read: the selector at the single masked position, not the position itself.
    token |= kComponents4 | kModeSelect1 | (((swizzle >> (single_component * 2)) & 3) << 4);
  }

  uint32_t extended = 0;
  if (absolute) {
    extended = kExtendedOperandModifier | kModifierAbs | (negate ? kModifierNeg : 0);
  } else if (negate) {
    extended = kExtendedOperandModifier | kModifierNeg;
  }
  if (extended) {
    // Bit 31 announces the modifier token, which has to follow directly, ahead of the index words.
    code.push_back(token | kExtendedBit);
    code.push_back(extended);
  } else {
    code.push_back(token);
  }
  WriteIndices(code);
}

// `component` names a lane of the register directly. The swizzle and the modifiers of this source
// take no part.
void Src::WriteSelectOne(std::vector<uint32_t>& code, uint32_t component) const {
  code.push_back(GetOperandTokenTypeAndIndex() | kComponents4 | kModeSelect1 |
                 ((component & 3) << 4));
  WriteIndices(code);
}

}  // namespace qel::graphics::dxbc

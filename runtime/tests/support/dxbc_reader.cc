/*
 * Parses DXBC containers and their instruction stream so that tests can inspect shaders. A
 * container leads to a chunk's payload, the payload to a list of instructions, and an instruction
 * to its operands or comment text. The spans and text handed back view the caller's words, which
 * must outlive them. Malformed input gives false, an empty result or a list cut short.
 */
#include "qel_test/dxbc_reader.h"

#include <algorithm>
#include <cstring>

namespace qel::test {

namespace {

constexpr uint32_t kOpcodeCustomData = 53;
constexpr uint32_t kOperandImmediate32 = 4;

// Reads one operand at words[at]; advances `at`.
bool DecodeOperand(std::span<const uint32_t> words, size_t& at, DxbcOperand& out) {
  if (at >= words.size()) {
    return false;
  }
  uint32_t token = words[at++];
  uint32_t components = token & 3;
  // Encodings 0 and 1 stand for themselves, and anything higher counts as four components.
  out.component_count = components == 0 ? 0 : (components == 1 ? 1 : 4);
  out.selection_mode = (token >> 2) & 3;
  out.selection = (token >> 4) & 0xFF;
  out.type = (token >> 12) & 0xFF;
  out.index_dimension = (token >> 20) & 3;
  if (token >> 31) {
    if (at >= words.size()) {
      return false;
    }
    uint32_t extended = words[at++];
    // The modifier sits in bits 6-13: 1 negates, 2 takes the absolute value, 3 does both.
    uint32_t modifier = (extended >> 6) & 0xFF;
    out.negate = modifier & 1;
    out.absolute = (modifier >> 1) & 1;
  }
  if (out.type == kOperandImmediate32) {
    for (uint32_t i = 0; i < out.component_count; ++i) {
      if (at >= words.size()) {
        return false;
      }
      out.immediate[i] = words[at++];
    }
    return true;
  }
  for (uint32_t i = 0; i < out.index_dimension; ++i) {
    // Each index has its own three bits, from bit 22 on, so the second index uses bits 25-27.
    uint32_t representation = (token >> (22 + 3 * i)) & 7;
    DxbcOperand::Index& index = out.indices[i];
    if (representation == 0 || representation == 3) {
      if (at >= words.size()) {
        return false;
      }
      // The immediate word precedes the relative operand in the stream, so it has to be consumed
      // first.
      index.immediate = words[at++];
    } else if (representation != 2) {
      return false;
    }
    if (representation == 2 || representation == 3) {
      DxbcOperand relative;
      if (!DecodeOperand(words, at, relative)) {
        return false;
      }
      index.relative = true;
      index.relative_type = relative.type;
      index.relative_register = relative.indices[0].immediate;
      index.relative_component = relative.selection & 3;
    }
  }
  return true;
}

}  // namespace

std::span<const uint32_t> FindDxbcChunk(std::span<const uint32_t> container, uint32_t fourcc) {
  if (container.size() < 8) {
    return {};
  }
  uint32_t count = container[7];
  for (uint32_t i = 0; i < count && 8 + i < container.size(); ++i) {
    size_t offset = container[8 + i] / 4;
    // Both the FourCC and the size word must lie inside the container before either is read.
    if (offset + 2 > container.size() || container[offset] != fourcc) {
      continue;
    }
    size_t size = container[offset + 1] / 4;
    if (offset + 2 + size > container.size()) {
      return {};
    }
    return container.subspan(offset + 2, size);
  }
  return {};
}

std::vector<uint32_t> DxbcChunkFourCCs(std::span<const uint32_t> container) {
  std::vector<uint32_t> fourccs;
  if (container.size() < 8) {
    return fourccs;
  }
  for (uint32_t i = 0; i < container[7] && 8 + i < container.size(); ++i) {
    size_t offset = container[8 + i] / 4;
    if (offset < container.size()) {
      fourccs.push_back(container[offset]);
    }
  }
  return fourccs;
}

std::vector<DxbcInstruction> ReadDxbcProgram(std::span<const uint32_t> shex) {
  std::vector<DxbcInstruction> program;
  if (shex.size() < 2) {
    return program;
  }
  size_t end = std::min<size_t>(shex[1], shex.size());
  size_t at = 2;
  while (at < end) {
    uint32_t token = shex[at];
    uint32_t opcode = token & 0x7FF;
    size_t length = (token >> 24) & 0x7F;
    if (opcode == kOpcodeCustomData) {
      // Custom data keeps its whole length, these two words included, in its second word.
      length = at + 1 < end ? shex[at + 1] : 0;
    }
    // A zero length would never advance the loop.
    if (length == 0 || at + length > end) {
      break;
    }
    // Positions are counted from the first instruction, past the two header words.
    program.push_back({opcode, shex.subspan(at, length), at - 2});
    at += length;
  }
  return program;
}

uint32_t DxbcOperand::Swizzle() const {
  if (selection_mode == 2) {
    // Multiplying by 0x55 repeats the two-bit component four times: 2 (z) gives 0xAA, which is
    // zzzz.
    return (selection & 3) * 0x55;
  }
  // 0xE4 is the identity swizzle, xyzw.
  return selection_mode == 1 ? selection : 0xE4;
}

bool DecodeDxbcOperands(const DxbcInstruction& instruction, std::vector<DxbcOperand>& operands) {
  operands.clear();
  size_t at = 1;
  // Extended opcode tokens (sample controls and the like).
  uint32_t token = instruction.token();
  // Bit 31 of each token announces another extension before the operands.
  while (token >> 31) {
    if (at >= instruction.words.size()) {
      return false;
    }
    token = instruction.words[at++];
  }
  while (at < instruction.words.size()) {
    DxbcOperand operand;
    if (!DecodeOperand(instruction.words, at, operand)) {
      return false;
    }
    operands.push_back(operand);
  }
  return true;
}

std::string_view DxbcCommentText(const DxbcInstruction& instruction) {
  if (instruction.opcode != kOpcodeCustomData || instruction.words.size() < 2) {
    return {};
  }
  const char* text = reinterpret_cast<const char*>(instruction.words.data() + 2);
  size_t bytes = (instruction.words.size() - 2) * 4;
  // The length is bounded by the instruction, so text without a terminator ends with its last
  // word.
  return std::string_view(text, strnlen(text, bytes));
}

}  // namespace qel::test

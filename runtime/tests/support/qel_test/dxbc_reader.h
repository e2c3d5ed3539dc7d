#pragma once

// Reads Direct3D shader containers back for token checks: chunks by fourcc,
// the instructions of a program chunk and the operands of an instruction.
// Written from the published token format, independent of the assembler,
// so a test that reads what the assembler wrote checks the encoding too.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qel::test {

// A chunk's data (after its 8-byte header); empty when the container has no
// such chunk or is malformed.
std::span<const uint32_t> FindDxbcChunk(std::span<const uint32_t> container, uint32_t fourcc);
// The chunk fourccs in container order.
std::vector<uint32_t> DxbcChunkFourCCs(std::span<const uint32_t> container);

struct DxbcInstruction {
  uint32_t opcode = 0;
  // All words, the opcode token first.
  std::span<const uint32_t> words;
  // Declarations and code after the version and length tokens, so positions
  // are comparable.
  size_t position = 0;

  uint32_t token() const { return words[0]; }
  bool saturated() const { return (words[0] >> 13) & 1; }
  // The test-nonzero control of flow-control instructions.
  bool test_nonzero() const { return (words[0] >> 18) & 1; }
};

// The instructions of a SHEX chunk's data (version and length tokens first).
std::vector<DxbcInstruction> ReadDxbcProgram(std::span<const uint32_t> shex);

struct DxbcOperand {
  uint32_t type = 0;
  // 0, 1 or 4.
  uint32_t component_count = 0;
  // 0 mask, 1 swizzle, 2 select one.
  uint32_t selection_mode = 0;
  // The write mask, the swizzle or the selected component.
  uint32_t selection = 0;
  bool negate = false;
  bool absolute = false;
  uint32_t index_dimension = 0;
  struct Index {
    uint32_t immediate = 0;
    bool relative = false;
    // The relative register and component (temporaries only).
    uint32_t relative_type = 0;
    uint32_t relative_register = 0;
    uint32_t relative_component = 0;
  } indices[3];
  // Immediate32 values (component_count of them).
  uint32_t immediate[4] = {};

  // The components a source reads in positions x-w (swizzle or select).
  uint32_t Swizzle() const;
};

// Decodes every operand of an instruction that is a list of operands after
// its opcode token (ALU, flow control, moves); false when the words do not
// decode.
bool DecodeDxbcOperands(const DxbcInstruction& instruction, std::vector<DxbcOperand>& operands);

// The text of a customdata comment block, empty for other instructions.
std::string_view DxbcCommentText(const DxbcInstruction& instruction);

}  // namespace qel::test

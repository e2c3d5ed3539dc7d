#pragma once

// The PM4 command packets the Xenos command processor reads: header fields
// and the type-3 opcodes, shared by the command processor's execution and
// the packet disassembler.
//
// A packet starts with a header dword (stored big-endian in guest memory;
// the fields are of its host value h):
//   type 0  h >> 30 = 0: (h >> 16) & 0x3FFF + 1 values for the registers from
//           h & 0x7FFF, all to that one register when bit 15 is set;
//   type 1  two values, for registers h & 0x7FF and (h >> 11) & 0x7FF;
//   type 2  a one-dword no-operation;
//   type 3  opcode (h >> 8) & 0x7F with (h >> 16) & 0x3FFF + 1 body dwords,
//           predicated when bit 0 is set.

#include <cstdint>

namespace qel::graphics::pm4 {

constexpr std::uint32_t PacketType(std::uint32_t header) { return header >> 30; }
// Values of a type-0 packet and body dwords of a type-3 one.
constexpr std::uint32_t PacketCount(std::uint32_t header) {
  return ((header >> 16) & 0x3FFF) + 1;
}
constexpr std::uint32_t Type0BaseRegister(std::uint32_t header) { return header & 0x7FFF; }
constexpr bool Type0OneRegister(std::uint32_t header) { return (header & 0x8000) != 0; }
constexpr std::uint32_t Type1RegisterA(std::uint32_t header) { return header & 0x7FF; }
constexpr std::uint32_t Type1RegisterB(std::uint32_t header) { return (header >> 11) & 0x7FF; }
constexpr std::uint32_t Type3Opcode(std::uint32_t header) { return (header >> 8) & 0x7F; }
constexpr bool Type3Predicated(std::uint32_t header) { return (header & 1) != 0; }

enum Type3Opcode : std::uint32_t {
  PM4_NOP = 0x10,
  PM4_REG_RMW = 0x21,
  PM4_DRAW_INDX = 0x22,
  PM4_VIZ_QUERY = 0x23,
  PM4_WAIT_FOR_IDLE = 0x26,
  PM4_IM_LOAD = 0x27,
  PM4_IM_LOAD_IMMEDIATE = 0x2B,
  PM4_SET_CONSTANT = 0x2D,
  PM4_LOAD_ALU_CONSTANT = 0x2F,
  PM4_DRAW_INDX_2 = 0x36,
  PM4_INDIRECT_BUFFER_PFD = 0x37,
  PM4_INVALIDATE_STATE = 0x3B,
  PM4_WAIT_REG_MEM = 0x3C,
  PM4_MEM_WRITE = 0x3D,
  PM4_REG_TO_MEM = 0x3E,
  PM4_INDIRECT_BUFFER = 0x3F,
  PM4_COND_WRITE = 0x45,
  PM4_EVENT_WRITE = 0x46,
  PM4_ME_INIT = 0x48,
  PM4_SET_BIN_MASK = 0x50,
  PM4_SET_BIN_SELECT = 0x51,
  PM4_INTERRUPT = 0x54,
  PM4_SET_CONSTANT2 = 0x55,
  PM4_SET_SHADER_CONSTANTS = 0x56,
  PM4_EVENT_WRITE_SHD = 0x58,
  PM4_EVENT_WRITE_EXT = 0x5A,
  PM4_EVENT_WRITE_ZPD = 0x5B,
  PM4_CONTEXT_UPDATE = 0x5E,
  PM4_SET_BIN_MASK_LO = 0x60,
  PM4_SET_BIN_MASK_HI = 0x61,
  PM4_SET_BIN_SELECT_LO = 0x62,
  PM4_SET_BIN_SELECT_HI = 0x63,
  PM4_PL_SWAP = 0x64,
};

// Constant types of SET_CONSTANT and LOAD_ALU_CONSTANT, (value >> 16) &
// 0xFF, and the register each one's offset counts from.
inline constexpr std::uint32_t kConstantTypeCount = 5;
inline constexpr std::uint32_t kConstantTypeBases[kConstantTypeCount] = {
    0x4000,  // 0 ALU constants
    0x4800,  // 1 fetch constants
    0x4900,  // 2 boolean constants
    0x4908,  // 3 loop constants
    0x2000,  // 4 registers
};

}  // namespace qel::graphics::pm4

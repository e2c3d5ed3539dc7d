/*
 * Decodes PM4 command packets, one at a time, from big-endian memory into a PacketInfo: a name and
 * category, a length in dwords and a list of register writes or bin settings. The header dword
 * picks the path: DisasmPacket switches on its type and passes the header, already read, to one of
 * four type decoders. Type 3 packets are decoded further by opcode, with their names taken from a
 * constant table. The bounded overload checks the whole packet length first, while the unbounded
 * one relies on the caller to have that many dwords readable. Actions are appended to the caller's
 * list, which is not cleared here.
 */
#include "qel/graphics/packet_disassembler.h"

#include "qel/core/byte_order.h"
#include "qel/graphics/pm4.h"

namespace qel::graphics {

namespace {

using namespace pm4;

constexpr PacketTypeInfo kType0Info{PacketCategory::kGeneric, "PM4_TYPE0"};
constexpr PacketTypeInfo kType1Info{PacketCategory::kGeneric, "PM4_TYPE1"};
constexpr PacketTypeInfo kType2Info{PacketCategory::kGeneric, "PM4_TYPE2"};
constexpr PacketTypeInfo kType3UnknownInfo{PacketCategory::kGeneric, "PM4_TYPE3_UNKNOWN"};

// Ties a type 3 opcode to the info that decoded packets point at.
struct OpcodeRecord {
  std::uint32_t opcode;
  PacketTypeInfo info;
};

constexpr PacketCategory kGeneric = PacketCategory::kGeneric;
// PacketInfo keeps plain pointers into this table, so its entries need static storage. The search
// takes the first match, so order is irrelevant while opcodes stay distinct.
constexpr OpcodeRecord kType3Records[] = {
    {PM4_NOP, {kGeneric, "PM4_NOP"}},
    {PM4_REG_RMW, {kGeneric, "PM4_REG_RMW"}},
    {PM4_DRAW_INDX, {PacketCategory::kDraw, "PM4_DRAW_INDX"}},
    {PM4_IM_LOAD, {kGeneric, "PM4_IM_LOAD"}},
    {PM4_IM_LOAD_IMMEDIATE, {kGeneric, "PM4_IM_LOAD_IMMEDIATE"}},
    {PM4_SET_CONSTANT, {kGeneric, "PM4_SET_CONSTANT"}},
    {PM4_LOAD_ALU_CONSTANT, {kGeneric, "PM4_LOAD_ALU_CONSTANT"}},
    {PM4_DRAW_INDX_2, {PacketCategory::kDraw, "PM4_DRAW_INDX_2"}},
    {PM4_INDIRECT_BUFFER_PFD, {kGeneric, "PM4_INDIRECT_BUFFER"}},
    {PM4_INVALIDATE_STATE, {kGeneric, "PM4_INVALIDATE_STATE"}},
    {PM4_WAIT_REG_MEM, {kGeneric, "PM4_WAIT_REG_MEM"}},
    {PM4_INDIRECT_BUFFER, {kGeneric, "PM4_INDIRECT_BUFFER"}},
    {PM4_COND_WRITE, {kGeneric, "PM4_COND_WRITE"}},
    {PM4_EVENT_WRITE, {kGeneric, "PM4_EVENT_WRITE"}},
    {PM4_ME_INIT, {kGeneric, "PM4_ME_INIT"}},
    {PM4_SET_BIN_MASK, {kGeneric, "PM4_TYPE3_0x50"}},
    {PM4_SET_BIN_SELECT, {kGeneric, "PM4_TYPE3_0x51"}},
    {PM4_INTERRUPT, {kGeneric, "PM4_INTERRUPT"}},
    {PM4_SET_CONSTANT2, {kGeneric, "PM4_SET_CONSTANT2"}},
    {PM4_SET_SHADER_CONSTANTS, {kGeneric, "PM4_SET_SHADER_CONSTANTS"}},
    {PM4_EVENT_WRITE_SHD, {kGeneric, "PM4_EVENT_WRITE_SHD"}},
    {PM4_EVENT_WRITE_EXT, {kGeneric, "PM4_EVENT_WRITE_EXT"}},
    {PM4_SET_BIN_MASK_LO, {kGeneric, "PM4_SET_BIN_MASK_LO"}},
    {PM4_SET_BIN_MASK_HI, {kGeneric, "PM4_SET_BIN_MASK_HI"}},
    {PM4_SET_BIN_SELECT_LO, {kGeneric, "PM4_SET_BIN_SELECT_LO"}},
    {PM4_SET_BIN_SELECT_HI, {kGeneric, "PM4_SET_BIN_SELECT_HI"}},
    {PM4_PL_SWAP, {PacketCategory::kSwap, "PM4_PL_SWAP"}},
};

// The record of each opcode that has one; null for the others.
const PacketTypeInfo* Type3Info(std::uint32_t opcode) {
  // A linear scan; the pointer it returns stays valid for the life of the program.
  for (const OpcodeRecord& record : kType3Records) {
    if (record.opcode == opcode) return &record.info;
  }
  return nullptr;
}

// The index counts dwords from the packet header, so index 2 reads bytes 8 to 11.
std::uint32_t Dword(const std::uint8_t* base_ptr, std::uint32_t index) {
  return LoadBigEndian<std::uint32_t>(base_ptr + std::size_t{index} * 4);
}

}  // namespace

// The header is included. Types 0 and 3 encode their body size, so a count of 4 gives 5 dwords;
// type 1 has two fixed values after the header, and type 2 is a header alone.
std::uint32_t PacketDisassembler::PacketLength(std::uint32_t packet) {
  switch (PacketType(packet)) {
    case 0:
    case 3:
      return PacketCount(packet) + 1;
    case 1:
      return 3;
    default:
      return 1;
  }
}

// Needs just the header dword to be readable. The draw and swap opcodes here must match the
// categories in kType3Records, or the two ways of asking will disagree.
PacketCategory PacketDisassembler::GetPacketCategory(const std::uint8_t* base_ptr) {
  const std::uint32_t packet = Dword(base_ptr, 0);
  if (PacketType(packet) != 3) return PacketCategory::kGeneric;
  switch (Type3Opcode(packet)) {
    case PM4_DRAW_INDX:
    case PM4_DRAW_INDX_2:
      return PacketCategory::kDraw;
    case PM4_PL_SWAP:
      return PacketCategory::kSwap;
    default:
      return PacketCategory::kGeneric;
  }
}

// On a false return the name and count are already filled in, so a caller can still step over the
// packet.
bool PacketDisassembler::DisasmPacket(const std::uint8_t* base_ptr, PacketInfo* out_info) {
  const std::uint32_t packet = Dword(base_ptr, 0);
  switch (PacketType(packet)) {
    case 0:
      return DisasmPacketType0(base_ptr, packet, out_info);
    case 1:
      return DisasmPacketType1(base_ptr, packet, out_info);
    case 2:
      return DisasmPacketType2(base_ptr, packet, out_info);
    default:
      return DisasmPacketType3(base_ptr, packet, out_info);
  }
}

bool PacketDisassembler::DisasmPacket(const std::uint8_t* base_ptr,
                                      std::uint32_t available_dwords, PacketInfo* out_info) {
  // The zero test must come first, because working out the length reads the header. A false from
  // this line leaves out_info untouched.
  if (available_dwords == 0 || PacketLength(Dword(base_ptr, 0)) > available_dwords) return false;
  return DisasmPacket(base_ptr, out_info);
}

bool PacketDisassembler::DisasmPacketType0(const std::uint8_t* base_ptr, std::uint32_t packet,
                                           PacketInfo* out_info) {
  out_info->type_info = &kType0Info;
  const std::uint32_t count = PacketCount(packet);
  out_info->count = count + 1;
  const std::uint32_t base = Type0BaseRegister(packet);
  const bool one_register = Type0OneRegister(packet);
  // With base 0x2000 and a count of 3, the one-register form lists three writes to 0x2000;
  // otherwise they go to 0x2000, 0x2001 and 0x2002.
  for (std::uint32_t i = 0; i < count; ++i) {
    out_info->actions.push_back(
        PacketAction::RegisterWrite(one_register ? base : base + i, Dword(base_ptr, 1 + i)));
  }
  return true;
}

bool PacketDisassembler::DisasmPacketType1(const std::uint8_t* base_ptr, std::uint32_t packet,
                                           PacketInfo* out_info) {
  out_info->type_info = &kType1Info;
  out_info->count = 3;
  // Both register indices are packed in the header, so the two body dwords are pure values.
  out_info->actions.push_back(PacketAction::RegisterWrite(Type1RegisterA(packet),
                                                          Dword(base_ptr, 1)));
  out_info->actions.push_back(PacketAction::RegisterWrite(Type1RegisterB(packet),
                                                          Dword(base_ptr, 2)));
  return true;
}

bool PacketDisassembler::DisasmPacketType2(const std::uint8_t* /*base_ptr*/,
                                           std::uint32_t /*packet*/, PacketInfo* out_info) {
  out_info->type_info = &kType2Info;
  out_info->count = 1;
  return true;
}

bool PacketDisassembler::DisasmPacketType3(const std::uint8_t* base_ptr, std::uint32_t packet,
                                           PacketInfo* out_info) {
  // Set before the lookup, so that an opcode without a record still gets a name.
  out_info->type_info = &kType3UnknownInfo;
  const std::uint32_t body = PacketCount(packet);
  out_info->count = body + 1;
  // Set but not cleared here, so a reused record must be reset by the caller.
  if (Type3Predicated(packet)) out_info->predicated = true;
  const std::uint32_t opcode = Type3Opcode(packet);
  const PacketTypeInfo* info = Type3Info(opcode);
  if (info == nullptr) return false;
  out_info->type_info = info;

  // Body dword 1 holds the offset word and the values begin at dword 2, so a body of 5 gives four
  // writes. Testing i + 1 < body, not i < body - 1, keeps an empty body from wrapping to a huge
  // count.
  auto list_writes = [&](std::uint32_t first_register) {
    for (std::uint32_t i = 0; i + 1 < body; ++i) {
      out_info->actions.push_back(
          PacketAction::RegisterWrite(first_register + i, Dword(base_ptr, 2 + i)));
    }
  };
  switch (opcode) {
    case PM4_SET_CONSTANT: {
      const std::uint32_t offset_word = Dword(base_ptr, 1);
      // An offset word of 0x00010004 means constant type 1, offset 4; the type then selects the
      // register base added to the offset.
      const std::uint32_t type = (offset_word >> 16) & 0xFF;
      const std::uint32_t offset = offset_word & 0x7FF;
      if (type >= kConstantTypeCount) {
        // Listed at the bare offset, so a tool still shows the values.
        list_writes(offset);
        return false;
      }
      list_writes(offset + kConstantTypeBases[type]);
      return true;
    }
    case PM4_LOAD_ALU_CONSTANT: {
      // Its fields lie in three body dwords; a shorter packet is not read
      // past its end.
      if (body < 3) return false;
      const std::uint32_t offset_word = Dword(base_ptr, 2);
      const std::uint32_t type = (offset_word >> 16) & 0xFF;
      if (type >= kConstantTypeCount) return true;
      const std::uint32_t first = (offset_word & 0x7FF) + kConstantTypeBases[type];
      // The 12-bit mask bounds the list at 4095 entries.
      const std::uint32_t size = Dword(base_ptr, 3) & 0xFFF;
      // The values lie in guest memory at the address in dword 1.
      for (std::uint32_t i = 0; i < size; ++i) {
        // The packet does not hold the values themselves, so each entry carries the same fixed
        // number and just its register index is meaningful.
        out_info->actions.push_back(PacketAction::RegisterWrite(first + i, 0xDEADBEEF));
      }
      return true;
    }
    case PM4_SET_CONSTANT2:
    case PM4_SET_SHADER_CONSTANTS:
      // The low 16 bits are already a register index, so no type base is added.
      list_writes(Dword(base_ptr, 1) & 0xFFFF);
      return true;
    case PM4_SET_BIN_MASK_LO:
      out_info->actions.push_back(PacketAction::SetBinMask(Dword(base_ptr, 1)));
      return true;
    case PM4_SET_BIN_SELECT_LO:
      out_info->actions.push_back(PacketAction::SetBinSelect(Dword(base_ptr, 1)));
      return true;
    // Other opcodes with a record are named and measured, but list no actions.
    default:
      return true;
  }
}

}  // namespace qel::graphics

#pragma once

// Decodes one PM4 packet, as it lies in guest memory (big-endian dwords),
// into its kind and display name, its length in dwords, whether it is
// predicated, and the register writes and bin mask and select settings it
// performs. For tools that show or step through recorded command streams;
// stateless, any thread. Packet fields are those of qel/graphics/pm4.h.

#include <cstdint>
#include <vector>

namespace qel::graphics {

enum class PacketCategory : std::uint32_t {
  kGeneric = 0,
  kDraw = 1,
  kSwap = 2,
};

struct PacketTypeInfo {
  PacketCategory category;
  const char* name;
};

struct PacketAction {
  enum class Type : std::uint32_t {
    kRegisterWrite = 0,
    kSetBinMask = 1,
    kSetBinSelect = 2,
  };
  Type type = Type::kRegisterWrite;
  // kRegisterWrite: the register and its value (host order).
  std::uint32_t register_index = 0;
  std::uint32_t register_value = 0;
  // kSetBinMask, kSetBinSelect: the first body dword, zero-extended.
  std::uint64_t value = 0;

  static PacketAction RegisterWrite(std::uint32_t index, std::uint32_t value) {
    return {Type::kRegisterWrite, index, value, 0};
  }
  static PacketAction SetBinMask(std::uint64_t value) { return {Type::kSetBinMask, 0, 0, value}; }
  static PacketAction SetBinSelect(std::uint64_t value) {
    return {Type::kSetBinSelect, 0, 0, value};
  }
  bool operator==(const PacketAction&) const = default;
};

struct PacketInfo {
  const PacketTypeInfo* type_info = nullptr;
  // Set for a type-3 packet with bit 0 of its header; never cleared.
  bool predicated = false;
  // The whole packet in dwords, header included.
  std::uint32_t count = 0;
  // Appended to, in the packet's order.
  std::vector<PacketAction> actions;
};

class PacketDisassembler {
 public:
  // kDraw for DRAW_INDX and DRAW_INDX_2, kSwap for the swap, else kGeneric.
  static PacketCategory GetPacketCategory(const std::uint8_t* base_ptr);

  // True when the packet decoded; type 3 is false for an opcode without a
  // record (and for SET_CONSTANT of an unknown constant type, whose writes
  // are still listed). The pointer-only form trusts the packet's length.
  static bool DisasmPacket(const std::uint8_t* base_ptr, PacketInfo* out_info);
  // For recorded streams: false, with no actions, when the packet is longer
  // than the `available_dwords` that lie at base_ptr.
  static bool DisasmPacket(const std::uint8_t* base_ptr, std::uint32_t available_dwords,
                           PacketInfo* out_info);

  static bool DisasmPacketType0(const std::uint8_t* base_ptr, std::uint32_t packet,
                                PacketInfo* out_info);
  static bool DisasmPacketType1(const std::uint8_t* base_ptr, std::uint32_t packet,
                                PacketInfo* out_info);
  static bool DisasmPacketType2(const std::uint8_t* base_ptr, std::uint32_t packet,
                                PacketInfo* out_info);
  static bool DisasmPacketType3(const std::uint8_t* base_ptr, std::uint32_t packet,
                                PacketInfo* out_info);

  // The length in dwords of the packet with this header.
  static std::uint32_t PacketLength(std::uint32_t packet);
};

}  // namespace qel::graphics

#pragma once

// The XMA decoder's 16384 memory-mapped 32-bit registers (guest window
// 0x7FEA0000-0x7FEAFFFF; a guest access at address a touches register
// (a & 0xFFFF) >> 2), kept in host byte order.
//
// Five per-context groups of ten registers each address the 320 contexts by
// bit: context n is bit (n & 31) of register group + (n >> 5).
//
// Threads: the decoder that owns the file serialises writes; reads of single
// registers need no lock.

#include <cstdint>

namespace qel::audio {

inline constexpr std::uint32_t kXmaRegisterWindowBase = 0x7FEA0000;
inline constexpr std::uint32_t kXmaRegisterWindowSize = 0x10000;
inline constexpr std::uint32_t kXmaRegisterCount = kXmaRegisterWindowSize / 4;

namespace XmaRegister {
inline constexpr std::uint32_t ContextArrayAddress = 0x600;
inline constexpr std::uint32_t CurrentContextIndex = 0x606;
inline constexpr std::uint32_t NextContextIndex = 0x607;
inline constexpr std::uint32_t Context0Unknown610 = 0x610;
inline constexpr std::uint32_t Context0Unknown620 = 0x620;
inline constexpr std::uint32_t Context0Kick = 0x650;
inline constexpr std::uint32_t Context0Unknown660 = 0x660;
inline constexpr std::uint32_t Context0Lock = 0x690;
inline constexpr std::uint32_t Context0Clear = 0x6A0;
// Registers per context group.
inline constexpr std::uint32_t kGroupSize = 10;
}  // namespace XmaRegister

struct XmaRegisterInfo {
  const char* name;
};

class XmaRegisterFile {
 public:
  XmaRegisterFile();

  // The register's name, or null for one without a name.
  static const XmaRegisterInfo* GetRegisterInfo(std::uint32_t index);

  std::uint32_t operator[](std::uint32_t index) const { return values_[index % kXmaRegisterCount]; }
  std::uint32_t& operator[](std::uint32_t index) { return values_[index % kXmaRegisterCount]; }

 private:
  std::uint32_t values_[kXmaRegisterCount];
};

// The register of `group` (a Context0... register) and the bit that address
// context `context_index`.
constexpr std::uint32_t XmaContextRegister(std::uint32_t group, std::uint32_t context_index) {
  return group + (context_index >> 5);
}
constexpr std::uint32_t XmaContextBit(std::uint32_t context_index) {
  return 1u << (context_index & 31);
}

}  // namespace qel::audio

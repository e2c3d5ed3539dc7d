#pragma once

// The guest register ranges of the shader constants, which the backends'
// register writes react to (stale constant buffers, texture and vertex
// fetch bookkeeping), and the helpers both backends classify writes with.

#include <cstdint>

namespace qel::graphics::constant_registers {

inline constexpr std::uint32_t kFloatConstantsFirst = 0x4000;
inline constexpr std::uint32_t kPixelFloatConstantsFirst = 0x4400;
inline constexpr std::uint32_t kFloatConstantsLast = 0x47FF;
inline constexpr std::uint32_t kFetchConstantsFirst = 0x4800;
inline constexpr std::uint32_t kFetchConstantsLast = 0x48BF;
inline constexpr std::uint32_t kBoolLoopConstantsFirst = 0x4900;
inline constexpr std::uint32_t kBoolLoopConstantsLast = 0x4927;

enum class RegisterClass { kOther, kFloatConstants, kFetchConstants, kBoolLoopConstants };

constexpr RegisterClass ClassOf(std::uint32_t index) {
  if (index >= kFloatConstantsFirst && index <= kFloatConstantsLast) {
    return RegisterClass::kFloatConstants;
  }
  if (index >= kFetchConstantsFirst && index <= kFetchConstantsLast) {
    return RegisterClass::kFetchConstants;
  }
  if (index >= kBoolLoopConstantsFirst && index <= kBoolLoopConstantsLast) {
    return RegisterClass::kBoolLoopConstants;
  }
  return RegisterClass::kOther;
}

// Whether any of the constants first to last (inclusive, 0-255) is marked in
// the bitmap; whole words at a time.
constexpr bool AnyConstantUsed(const std::uint64_t (&map)[4], std::uint32_t first,
                               std::uint32_t last) {
  for (std::uint32_t word = first >> 6; word <= (last >> 6); ++word) {
    std::uint64_t bits = map[word];
    if (word == (first >> 6)) bits &= ~std::uint64_t(0) << (first & 63);
    if (word == (last >> 6)) bits &= ~std::uint64_t(0) >> (63 - (last & 63));
    if (bits) return true;
  }
  return false;
}

}  // namespace qel::graphics::constant_registers

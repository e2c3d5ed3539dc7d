#pragma once

// Fields of register words: bit `first` is the field's least significant
// bit. Pure and constexpr.

#include <cstdint>

namespace qel::graphics::internal {

constexpr std::uint32_t Bits(std::uint32_t value, unsigned first, unsigned count) {
  return (value >> first) & (count >= 32 ? ~std::uint32_t(0) : (std::uint32_t(1) << count) - 1);
}

// A two's-complement field of `count` bits, sign-extended.
constexpr std::int32_t SignedBits(std::uint32_t value, unsigned first, unsigned count) {
  const std::uint32_t field = Bits(value, first, count);
  const std::uint32_t sign = std::uint32_t(1) << (count - 1);
  return std::int32_t(field ^ sign) - std::int32_t(sign);
}

}  // namespace qel::graphics::internal

#pragma once

// Bit counts and scans over 8-, 16-, 32- and 64-bit values, and rounding to
// multiples, used by the page arithmetic of the guest heaps, slot
// allocation, affinity masks and the graphics code. Signed arguments are
// counted as their unsigned bit pattern.

#include <bit>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace qel {

// `value` rounded up to a multiple of `unit` (not 0; any unit, not only
// powers of two), computed in T: where value + unit - 1 may pass T's range,
// widen first (RoundUp<std::uint64_t>(size, page)).
template <std::unsigned_integral T>
constexpr T RoundUp(T value, std::type_identity_t<T> unit) {
  return (value + unit - 1) / unit * unit;
}

// `value` rounded down to a multiple of `unit` (not 0).
template <std::unsigned_integral T>
constexpr T RoundDown(T value, std::type_identity_t<T> unit) {
  return value - value % unit;
}

// True for 0 and for every power of two; callers that exclude 0 test it.
template <std::integral T>
constexpr bool is_pow2(T value) {
  return (value & (value - 1)) == 0;
}

// Leading zero bits within the value's width; the width for 0.
template <std::integral T>
requires(sizeof(T) <= 8) constexpr std::uint8_t lzcnt(T value) {
  return static_cast<std::uint8_t>(std::countl_zero(static_cast<std::make_unsigned_t<T>>(value)));
}

// Trailing zero bits; the width for 0.
template <std::integral T>
requires(sizeof(T) <= 8) constexpr std::uint8_t tzcnt(T value) {
  return static_cast<std::uint8_t>(std::countr_zero(static_cast<std::make_unsigned_t<T>>(value)));
}

// False for 0, leaving *out_index unchanged; otherwise true with *out_index
// the index of the lowest set bit.
template <std::integral T>
requires(sizeof(T) == 4 ||
         sizeof(T) == 8) constexpr bool bit_scan_forward(T value, std::uint32_t* out_index) {
  if (value == 0) {
    return false;
  }
  *out_index = tzcnt(value);
  return true;
}

}  // namespace qel

#pragma once

// Byte-order helpers. Guest memory is big-endian and the host little-endian:
// guest data is read and written only through these (or the types built on
// them), never by casting a host pointer to a multi-byte type.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qel {

namespace internal {

// Reverses the bytes of an integer.
template <typename T>
constexpr T ByteSwapInteger(T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  if constexpr (sizeof(T) == 1) {
    return value;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(u));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(u));
  } else {
    static_assert(sizeof(T) == 8);
    return static_cast<T>(__builtin_bswap64(u));
  }
}

template <std::size_t N>
struct UnsignedOfSize;
template <>
struct UnsignedOfSize<1> { using type = std::uint8_t; };
template <>
struct UnsignedOfSize<2> { using type = std::uint16_t; };
template <>
struct UnsignedOfSize<4> { using type = std::uint32_t; };
template <>
struct UnsignedOfSize<8> { using type = std::uint64_t; };

}  // namespace internal

// Reverses the byte order of an integer, enumeration or floating-point value.
template <typename T>
constexpr T ByteSwap(T value) {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>,
                "ByteSwap takes integers, enumerations and floating-point values");
  using Bits = typename internal::UnsignedOfSize<sizeof(T)>::type;
  return std::bit_cast<T>(internal::ByteSwapInteger(std::bit_cast<Bits>(value)));
}

// Loads and stores of big-endian values at any alignment (guest stack words,
// unaligned guest fields).
template <typename T>
inline T LoadBigEndian(const void* address) {
  T value;
  std::memcpy(&value, address, sizeof(T));
  return ByteSwap(value);
}
template <typename T>
inline void StoreBigEndian(void* address, T value) {
  value = ByteSwap(value);
  std::memcpy(address, &value, sizeof(T));
}

}  // namespace qel

#pragma once

// A value kept in guest byte order (big-endian) inside guest memory.
//
// Guest records are declared with endian_store fields and reached through a
// qel::MappedPtr, so reading a field swaps it to host order and assigning one
// stores it swapped; nothing else may read guest memory as host-order words.
// The type is trivially copyable and has the size and natural alignment of T,
// so a record declared with it keeps the console's layout.

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qel {

namespace internal {

// Reverses the bytes of an integer. A runtime-wide byte-order helper will
// replace this one; until then the marshalling code keeps its own.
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

template <typename T>
struct endian_store {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>,
                "endian_store holds integers, enumerations and floating-point values");
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

  using value_type = T;

  endian_store() = default;
  constexpr endian_store(T value) : raw(ByteSwap(value)) {}

  constexpr T get() const { return ByteSwap(raw); }
  constexpr void set(T value) { raw = ByteSwap(value); }
  constexpr operator T() const { return get(); }
  constexpr endian_store& operator=(T value) {
    set(value);
    return *this;
  }

  // Read-modify-write forms for integer fields (counters, flag words).
  template <typename U = T>
    requires std::is_integral_v<U>
  constexpr endian_store& operator+=(U value) {
    set(static_cast<T>(get() + value));
    return *this;
  }
  template <typename U = T>
    requires std::is_integral_v<U>
  constexpr endian_store& operator-=(U value) {
    set(static_cast<T>(get() - value));
    return *this;
  }
  template <typename U = T>
    requires std::is_integral_v<U>
  constexpr endian_store& operator|=(U value) {
    set(static_cast<T>(get() | value));
    return *this;
  }
  template <typename U = T>
    requires std::is_integral_v<U>
  constexpr endian_store& operator&=(U value) {
    set(static_cast<T>(get() & value));
    return *this;
  }
  template <typename U = T>
    requires std::is_integral_v<U>
  constexpr endian_store& operator^=(U value) {
    set(static_cast<T>(get() ^ value));
    return *this;
  }

  // The value as it lies in guest memory (big-endian bits).
  T raw;
};

static_assert(sizeof(endian_store<std::uint32_t>) == 4);
static_assert(alignof(endian_store<std::uint32_t>) == 4);
static_assert(sizeof(endian_store<std::uint64_t>) == 8);
static_assert(std::is_trivially_copyable_v<endian_store<std::uint32_t>>);
static_assert(std::is_standard_layout_v<endian_store<std::uint16_t>>);

}  // namespace qel

#pragma once

// A value kept in guest byte order (big-endian) inside guest memory.
//
// Guest records are declared with endian_store fields and reached through a
// qel::MappedPtr, so reading a field swaps it to host order and assigning one
// stores it swapped; nothing else may read guest memory as host-order words.
// The type is trivially copyable and has the size and natural alignment of T,
// so a record declared with it keeps the console's layout.

#include <type_traits>

#include "qel/core/byte_order.h"

namespace qel {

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

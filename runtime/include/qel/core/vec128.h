#pragma once

// A 16-byte vector value, and its two text forms for logs and dumps.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace qel {

// The four 32-bit lanes lie in memory order (lane 0 at the lowest address).
struct alignas(16) vec128_s {
  union {
    float f32[4];
    std::uint32_t u32[4];
    std::uint8_t u8[16];
  };
};
static_assert(sizeof(vec128_s) == 16);

// The lanes as floats in fmt's shortest exact form: "(1, 2.5, -0, inf)".
std::string to_string(const vec128_s& value);
// The lanes as 32-bit integers: "[3F800000 00000000 00000000 00000000]".
std::ostream& operator<<(std::ostream& stream, const vec128_s& value);

}  // namespace qel

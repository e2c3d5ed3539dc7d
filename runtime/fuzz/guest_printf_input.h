#pragma once

// The input layout of the guest printf target, shared with the seed writer:
// a mode byte, then the bytes placed at kPrintfInputAddress (the format
// string up to its terminator, then the 8-byte argument slots).

#include <cstdint>

namespace qel::fuzz {

inline constexpr std::uint32_t kPrintfInputAddress = 0x40000000;

// Mode bits 0-1: the sink.
inline constexpr std::uint8_t kPrintfNarrowText = 0;
inline constexpr std::uint8_t kPrintfWideText = 1;
inline constexpr std::uint8_t kPrintfWideCount = 2;
// Bit 2: registers then the guest stack instead of a guest va_list.
inline constexpr std::uint8_t kPrintfFromStack = 4;
// Bit 3: plain 's' and 'c' are wide.
inline constexpr std::uint8_t kPrintfWideDefault = 8;

}  // namespace qel::fuzz

#pragma once

// Helpers shared by the readers of the console's on-disk volumes (disc
// images, STFS and SVOD packages): little-endian fields, FAT time stamps,
// entry names and the limits that keep damaged trees from running away.
// Reentrant; no shared state.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "qel/core/bit_math.h"

namespace qel::filesystem::internal {

// File time (100 ns units since 1601) of 1 January 1970 00:00:00 UTC.
inline constexpr std::uint64_t kUnixEpochFileTime = 0x019DB1DED53E8000;

// Directory levels below a volume's root that a reader accepts. Real volumes
// stay far below it (the console's paths are short); deeper trees are
// damaged or crafted and would otherwise exhaust the stack of the readers and
// of the entry tree's recursive operations.
inline constexpr int kMaxEntryDepth = 128;

inline std::uint16_t LoadLittleEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t LoadLittleEndian24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
inline std::uint32_t LoadLittleEndian32(const std::uint8_t* p) {
  return LoadLittleEndian24(p) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A FAT date (bits 9-15 years since 1980, 5-8 month, 0-4 day) and time (bits
// 11-15 hour, 5-10 minute, 0-4 seconds / 2), read as UTC, as a file time.
// Out-of-range fields carry over as the C library's UTC conversion does
// (month 0 is December of the year before, day 0 the last day of the month
// before).
std::uint64_t FatDateTimeToFileTime(std::uint32_t date, std::uint32_t time);

// The name of an entry from its 8-bit name bytes. Names that are valid UTF-8
// are kept byte for byte; others are read as Latin-1, so that every name in
// the tree is valid UTF-8 (the path lookups refuse anything else).
std::string EntryNameFromBytes(std::span<const std::uint8_t> bytes);

// Whether a name read from a volume can be one component of an entry's path:
// not empty and without a path separator. The tree derives each entry's name
// from its path, so any other name would give an entry its parent's name or
// a name that its path does not lead back to.
inline bool IsEntryName(std::string_view name) {
  return !name.empty() && name.find_first_of("\\/") == std::string_view::npos;
}

// `size` rounded up to a multiple of `unit`; one unit for an empty file.
inline std::uint64_t AllocationSizeFor(std::uint64_t size, std::uint64_t unit) {
  if (size == 0) return unit;
  return RoundUp(size, unit);
}

}  // namespace qel::filesystem::internal

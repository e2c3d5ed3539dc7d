#pragma once

// Writes the 0x971A-byte XContent header that begins every content package,
// field by field at the offsets the package reader uses (numbers big-endian
// unless noted). Shared by the STFS and SVOD package builders and the header
// tests.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qel_test/sparse_file.h"

namespace qel::test {

inline constexpr std::uint64_t kXContentHeaderSize = 0x971A;

struct XContentHeaderFields {
  std::string magic = "CON ";  // the first four bytes
  std::uint32_t header_size = 0x971A;
  std::uint32_t content_type = 2;
  std::uint32_t metadata_version = 2;
  std::uint32_t title_id = 0x5345A001;
  std::uint32_t data_file_count = 0;
  std::uint32_t volume_type = 0;  // 0 STFS, 1 SVOD
  // The STFS form of the volume descriptor (volume type 0).
  std::uint8_t stfs_flags = 0x01;
  std::uint16_t stfs_file_table_block_count = 0;   // little-endian
  std::uint32_t stfs_file_table_block_number = 0;  // little-endian 24-bit
  std::uint32_t stfs_total_block_count = 0;
  std::uint32_t stfs_free_block_count = 0;
  // The SVOD form (volume type 1).
  std::uint8_t svod_features = 0;
  std::uint32_t svod_start_data_block = 0;  // little-endian 24-bit
  // Display names by language, from language 1 (at most 12, at most 128
  // characters each).
  std::vector<std::u16string> display_names;
  std::array<std::uint8_t, 0x100> license_area{};
};

// Writes the header at offset 0 of `file` (every byte of it, unused ones 0).
void WriteXContentHeader(SparseFile& file, const XContentHeaderFields& fields);

// FAT date and time words, as STFS directory entries and SVOD root data
// carry them.
constexpr std::uint16_t FatDate(int year, int month, int day) {
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr std::uint16_t FatTime(int hour, int minute, int second) {
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

}  // namespace qel::test

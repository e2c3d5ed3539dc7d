/*
 * Checks how a package file's header is read and how block numbers turn into file positions,
 * mostly with tables of worked cases. The header reading tests write a builder's fields to a real
 * file in a temporary folder and read it back through the container device. The layout, time and
 * name tests need no file and call the internal functions directly. Tests share no state: each
 * that needs a folder makes its own, and gives every file in it a separate name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "filesystem/volume_format.h"
#include "filesystem/xcontent_layout.h"
#include "qel/core/byte_order.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/stfs_header.h"
#include "qel_test/sparse_file.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xcontent_header_builder.h"

namespace {

namespace fs = qel::filesystem;
namespace internal = qel::filesystem::internal;
using qel::test::FatDate;
using qel::test::FatTime;
using qel::test::SparseFile;
using qel::test::TempDir;
using qel::test::XContentHeaderFields;

// The size is applied after the header is written, so a smaller one cuts off the tail and a larger
// one lengthens the file. A failed write is recorded but does not stop the test, and the path
// comes back either way.
std::filesystem::path WriteHeader(const TempDir& temp, const char* name,
                                  const XContentHeaderFields& fields,
                                  std::uint64_t size = qel::test::kXContentHeaderSize) {
  SparseFile file;
  qel::test::WriteXContentHeader(file, fields);
  file.Resize(size);
  std::filesystem::path path = temp / name;
  EXPECT_TRUE(file.WriteTo(path));
  return path;
}

// 0x971A bytes is the smallest size accepted here: one byte less is refused even with a good
// magic. The magic counts as four exact bytes, so "CON " needs its space and lower-case "live" is
// refused.
TEST(ReadPackageHeader, AcceptsWholeHeadersWithAPackageMagic) {
  TempDir temp;
  struct Case {
    const char* magic;
    std::uint64_t size;
    bool accepted;
  } cases[] = {
      {"LIVE", 0x971A, true},     {"LIVE", 0x9719, false}, {"CON ", 0x971A, true},
      {"CON\x01", 0x971A, false}, {"PIRS", 0x20000, true}, {"XYZW", 0x971A, false},
      {"live", 0x971A, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(c.size));
    XContentHeaderFields fields;
    fields.magic = c.magic;
    fields.title_id = 0x12345678;
    std::filesystem::path path =
        WriteHeader(temp, ("p" + std::to_string(n++)).c_str(), fields, c.size);
    std::unique_ptr<fs::StfsHeader> header = fs::StfsContainerDevice::ReadPackageHeader(path);
    ASSERT_EQ(header != nullptr, c.accepted);
    if (header) {
      EXPECT_EQ(header->magic(), c.magic);
      EXPECT_EQ(header->title_id(), 0x12345678u);
    }
  }
}

// A folder exists and yet has no header to read, so it must give null just as a missing path does.
TEST(ReadPackageHeader, MissingFilesAndFoldersGiveNothing) {
  TempDir temp;
  std::filesystem::create_directories(temp / "folder");
  EXPECT_EQ(fs::StfsContainerDevice::ReadPackageHeader(temp / "missing"), nullptr);
  EXPECT_EQ(fs::StfsContainerDevice::ReadPackageHeader(temp / "folder"), nullptr);
}

// Values such as 0x11223344 have unequal bytes, so a field read in the wrong byte order gives a
// different number, here 0x44332211.
TEST(StfsHeader, FieldsReadAtTheirOffsetsAndByteOrders) {
  TempDir temp;
  XContentHeaderFields fields;
  fields.magic = "PIRS";
  fields.header_size = 0xB001;
  fields.content_type = 0x00000002;
  fields.metadata_version = 2;
  fields.title_id = 0x5345A0FF;
  fields.data_file_count = 7;
  fields.volume_type = 0;
  fields.stfs_flags = 0x03;
  fields.stfs_file_table_block_count = 0x0102;
  fields.stfs_file_table_block_number = 0x030405;
  fields.stfs_total_block_count = 0x11223344;
  fields.stfs_free_block_count = 0x00000020;
  for (std::size_t i = 0; i < fields.license_area.size(); ++i) {
    // Each byte holds its own index, so an area read from a shifted start shows at the check of
    // [0x7F].
    fields.license_area[i] = static_cast<std::uint8_t>(i);
  }
  auto header = fs::StfsContainerDevice::ReadPackageHeader(WriteHeader(temp, "stfs", fields));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->header_size(), 0xB001u);
  EXPECT_EQ(header->content_type(), 2u);
  EXPECT_EQ(header->metadata_version(), 2u);
  EXPECT_EQ(header->title_id(), 0x5345A0FFu);
  EXPECT_EQ(header->data_file_count(), 7u);
  EXPECT_EQ(header->volume_type(), 0u);
  EXPECT_TRUE(header->stfs_read_only_format());
  EXPECT_TRUE(header->stfs_root_active_index());
  EXPECT_EQ(header->stfs_file_table_block_count(), 0x0102u);
  EXPECT_EQ(header->stfs_file_table_block_number(), 0x030405u);
  EXPECT_EQ(header->stfs_total_block_count(), 0x11223344u);
  EXPECT_EQ(header->stfs_free_block_count(), 0x20u);
  ASSERT_EQ(header->license_area().size(), 0x100u);
  EXPECT_EQ(header->license_area()[0x7F], 0x7F);

  // The SVOD descriptor shares the bytes from 0x395 on.
  XContentHeaderFields svod;
  // The same descriptor bytes now carry other fields, so the volume type decides which set of
  // getters has a meaning.
  svod.volume_type = 1;
  svod.svod_features = 0x40;
  svod.svod_start_data_block = 0xABCDEF;
  header = fs::StfsContainerDevice::ReadPackageHeader(WriteHeader(temp, "svod", svod));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->volume_type(), 1u);
  EXPECT_TRUE(header->svod_enhanced_gdf_layout());
  EXPECT_EQ(header->svod_start_data_block(), 0xABCDEFu);
  // Looks at the raw byte because a builder and a getter that agreed on the wrong order would
  // still pass the round trip above.
  EXPECT_EQ(header->bytes[0x395], 0xEF);  // the low byte first
}

// The size goes up to the next multiple of 4096, with 0xB000 as the floor: 0xB001 gives 0xC000,
// and 0 gives 0xB000. The largest size rounds to 0x100000000, which needs 64-bit arithmetic; in 32
// bits it would wrap to 0.
TEST(StfsHeader, DataOffsetRoundsTheHeaderSizeUpAndNeverStartsBefore0xB000) {
  struct Case {
    std::uint32_t header_size;
    std::uint64_t data_offset;
  } cases[] = {
      {0xA000, 0xB000}, {0xB000, 0xB000}, {0xB001, 0xC000},          {0, 0xB000},
      {0x971A, 0xB000}, {0xC000, 0xC000}, {0xFFFFFFFF, 0x100000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_size);
    fs::StfsHeader header;
    // Only the size field matters here, so it is stored big-endian straight into the header's
    // bytes without a file.
    qel::StoreBigEndian<std::uint32_t>(header.bytes.data() + fs::StfsHeader::kHeaderSizeOffset,
                                       c.header_size);
    EXPECT_EQ(header.data_offset(), c.data_offset);
  }
}

// Languages 1 to 9 are readable with either version, 10 to 12 only from version 2 on. Numbers
// outside 1 to 12 give an empty name instead of reading beside the tables.
TEST(StfsHeader, SecondDisplayNameTableNeedsMetadataVersionTwo) {
  XContentHeaderFields fields;
  for (int language = 1; language <= 12; ++language) {
    // '@' is the character before 'A', so language 1 is "Name A", 9 is "Name I" and 12 is "Name
    // L".
    fields.display_names.push_back(u"Name " + std::u16string(1, char16_t(u'@' + language)));
  }
  // Index 2 is language 3, as languages count from 1. The reader has to stop after 128 units by
  // itself, or it would run on into the name of language 4.
  fields.display_names[2] = std::u16string(128, u'\x00E9');  // fills its slot, no terminator
  TempDir temp;
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    fields.metadata_version = version;
    auto header = fs::StfsContainerDevice::ReadPackageHeader(
        WriteHeader(temp, ("v" + std::to_string(version)).c_str(), fields));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->display_name(1), u"Name A");
    EXPECT_EQ(header->display_name(9), u"Name I");
    EXPECT_EQ(header->display_name(3), std::u16string(128, u'\x00E9'));
    EXPECT_EQ(header->display_name(10), version >= 2 ? u"Name J" : u"");
    EXPECT_EQ(header->display_name(12), version >= 2 ? u"Name L" : u"");
    EXPECT_EQ(header->display_name(0), u"");
    EXPECT_EQ(header->display_name(13), u"");
  }
}

// A block's position is its number plus the hash tables stored up to it. Read-only block 170 has
// two level-0 tables and one level-1 table before it: 170 + 2 + 1 = 173. Block 28900 (170 * 170)
// has 171 level-0, two level-1 and one level-2 table: 29074.
TEST(StfsLayout, BlockOffsetsMatchTheWorkedNumbers) {
  const auto read_only = internal::StfsGeometry::For(0xB000, true);
  const auto writable = internal::StfsGeometry::For(0xB000, false);
  // A step is the distance between tables of one level. Read-only: 170 data blocks and one table
  // make 171, and 170 * 171 + 1 = 29071. Writable volumes keep two blocks per table: 172, and 170
  // * 172 + 2 = 29242.
  EXPECT_EQ(read_only.block_step[0], 171u);
  EXPECT_EQ(read_only.block_step[1], 29071u);
  EXPECT_EQ(writable.block_step[0], 172u);
  EXPECT_EQ(writable.block_step[1], 29242u);
  struct Case {
    bool writable;
    std::uint64_t block;
    std::uint64_t blocks_from_base;
  } cases[] = {
      {false, 0, 1},     {false, 169, 170},     {false, 170, 173},
      {false, 340, 344}, {false, 28899, 29070}, {false, 28900, 29074},
      {true, 0, 2},      {true, 170, 176},      {true, 28900, 29248},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + (c.writable ? " writable" : " read-only"));
    EXPECT_EQ(internal::StfsBlockToOffset(c.writable ? writable : read_only, c.block),
              0xB000 + c.blocks_from_base * 4096);
  }
}

// Where several levels meet, the higher table comes first. Before read-only block 28900 lie level
// 2 at 29071, level 1 at 29072 and level 0 at 29073, with the data at 29074.
TEST(StfsLayout, HashTablesSitJustBeforeTheBlocksTheyCover) {
  const auto read_only = internal::StfsGeometry::For(0xB000, true);
  const auto writable = internal::StfsGeometry::For(0xB000, false);
  struct Case {
    bool writable;
    std::uint32_t block;
    std::uint32_t level;
    std::uint32_t number;
  } cases[] = {
      {false, 0, 0, 0},         {false, 169, 0, 0}, {false, 170, 0, 172},     {false, 340, 0, 343},
      {false, 28900, 0, 29073}, {false, 5, 1, 171}, {false, 28900, 1, 29072}, {false, 5, 2, 29071},
      {true, 170, 0, 174},      {true, 5, 1, 172},  {true, 28900, 1, 29244},  {true, 5, 2, 29242},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block) + " level " + std::to_string(c.level));
    const auto& geometry = c.writable ? writable : read_only;
    EXPECT_EQ(internal::StfsBlockToHashBlockNumber(geometry, c.block, c.level), c.number);
    EXPECT_EQ(internal::StfsBlockToHashBlockOffset(geometry, c.block, c.level),
              0xB000 + std::uint64_t{c.number} * 4096);
  }
  // A level-0 table lies directly before the first block it covers.
  for (std::uint32_t block : {170u, 340u, 28900u}) {
    // These blocks are multiples of 170, each the first that its level-0 table covers; for other
    // blocks the distance is larger.
    SCOPED_TRACE(block);
    EXPECT_EQ(internal::StfsBlockToHashBlockOffset(read_only, block, 0) + 4096,
              internal::StfsBlockToOffset(read_only, block));
    // Two blocks back, since a writable table takes a pair and the offset names the first of them.
    EXPECT_EQ(internal::StfsBlockToHashBlockOffset(writable, block, 0) + 2 * 4096,
              internal::StfsBlockToOffset(writable, block));
  }
}

// Blocks are 2048 bytes, and each run of 408 is preceded by 0x1000 bytes of hashes. Block 82823
// has 202 further hash blocks before it: 0x2000 + 202 * 0x1000 + 82823 * 0x800 = 0xA28F800. In the
// single-file layout the base of 0xB000 pushes it past that file's end at 0xA290000, so it lands
// in file 1 at 0xC800.
TEST(SvodLayout, BlocksMapToDataFilesAndOffsets) {
  struct Case {
    const char* name;
    std::uint64_t block;
    std::uint32_t start_data_block;
    std::uint32_t layout;
    std::uint64_t base_offset;
    std::uint64_t file_index;
    std::uint64_t address;
  } cases[] = {
      {"enhanced GDF, S = 0", 0, 0, internal::kSvodLayoutEnhancedGdf, 0, 0, 0x3000},
      {"single file", 0, 0, internal::kSvodLayoutSingleFile, 0xB000, 0, 0xD000},
      {"after one hash block", 408, 0, internal::kSvodLayoutXsf, 0x10000, 0, 0xCF000},
      {"second data file", 82824, 0, internal::kSvodLayoutUnknown, 0xB000, 1, 0x2000},
      {"last of the first file", 82823, 0, internal::kSvodLayoutUnknown, 0xB000, 0, 0xA28F800},
      {"single file spills over", 82823, 0, internal::kSvodLayoutSingleFile, 0xB000, 1, 0xC800},
      {"start block", 0x1000 + 10, 0x800, internal::kSvodLayoutUnknown, 0, 0, 0x2000 + 10 * 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start block counts in units of two blocks: with 0x800, block 0x1000 + 10 is the tenth
    // after the start and lies at 0x2000 + 10 * 2048.
    const internal::SvodLocation location =
        internal::SvodBlockToOffset(c.block, c.start_data_block, c.layout, c.base_offset);
    EXPECT_EQ(location.file_index, c.file_index);
    EXPECT_EQ(location.address, c.address);
  }
}

// The date word holds the years since 1980 from bit 9, the month from bit 5 and the day below, so
// 30 is 2010. Zero fields step back rather than fail: month 0 of 1980 with day 31 is 31 December
// 1979, and day 0 of June 2010 is 31 May.
TEST(FatTime, ConvertsAsUtcAndCarriesOutOfRangeFields) {
  struct Case {
    const char* name;
    std::uint32_t date;
    std::uint32_t time;
    std::uint64_t file_time;
  } cases[] = {
      {"2010-06-15 12:00:00", (30u << 9) | (6u << 5) | 15u, 12u << 11, 0x01CB0C8247CBA000},
      {"2011-01-02 03:04:06", FatDate(2011, 1, 2), FatTime(3, 4, 6), 0x01CBAA29B78C5700},
      {"month 0 is December before", (0u << 9) | (0u << 5) | 31u, 0, 0x01A8E6D6B76BC000},
      {"day 0 is the last of the month before", (30u << 9) | (6u << 5) | 0u, 0, 0x01CB005436648000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::FatDateTimeToFileTime(c.date, c.time), c.file_time);
  }
  // Only the 16 bits of each word count (SVOD stores them in 32-bit words).
  EXPECT_EQ(internal::FatDateTimeToFileTime(0xFFFF0000u | FatDate(2011, 1, 2),
                                            0xFFFF0000u | FatTime(3, 4, 6)),
            0x01CBAA29B78C5700u);
}

// Bytes that form valid UTF-8 pass unchanged. Otherwise each byte is taken as one Latin-1
// character, so a lone E9 becomes C3 A9 and both spellings of the accented name end up equal.
TEST(EntryNames, KeepUtf8AndReadOtherBytesAsLatin1) {
  struct Case {
    std::string bytes;
    std::string name;
  } cases[] = {
      {"default.xex", "default.xex"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf\xC3\xA9"},
      {"\xFF\x80", "\xC3\xBF\xC2\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::EntryNameFromBytes(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())),
              c.name);
  }
}

}  // namespace

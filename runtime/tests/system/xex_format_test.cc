// The XEX2 format readers: the optional-header directory, the security block
// in both layouts, page runs, version words, resources, import directories
// and the header checks of a module's header intake.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/system/xex2_info.h"
#include "qel_test/host_image_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/xex_builder.h"
#include "system/xex/xex_module.h"

namespace qel::runtime {
namespace {

using test::Bytes;
using test::XexBuilder;
using test::XexFile;

// Builds small XEX files in memory and hands their header bytes to the readers, comparing what
// comes back with the values the builder was given. The readers work on a header span and report a
// bad header by returning nothing and logging to the "core" logger, so most refusal tests pair a
// failed call with one expected error line. The last two tests go through XexModule::ReadHeader,
// which runs the same checks on a whole file and keeps the header in the module. Each test builds
// its own files, so no state passes between them.
constexpr std::uint32_t kXex1 = 0x58455831;

// The span borrows file.bytes, so the XexFile must outlive it and must not be resized while it is
// in use; keep the file in a named variable. header_size must not exceed the number of bytes,
// which span::first requires.
std::span<const std::uint8_t> HeaderOf(const XexFile& file) {
  return std::span<const std::uint8_t>(file.bytes).first(file.header_size);
}

// A miss must leave the caller's slot alone, so a caller may preset a default. The keys end in
// 0x00, 0x01 and 0xFF, one for each way the low byte steers the lookup, plus key zero.
TEST(XexOptHeader, EmptyDirectoryAnswersNoKey) {
  XexFile file = XexBuilder().Build();
  for (std::uint32_t key : {0x00010100u, 0x00010201u, 0x000003FFu, 0x00000000u}) {
    SCOPED_TRACE(key);
    // A marker address that is compared and never dereferenced; a null start value could not tell
    // "untouched" from "cleared".
    void* slot = reinterpret_cast<void*>(std::uintptr_t{0x1234});
    EXPECT_FALSE(
        XexModule::GetOptHeader(HeaderOf(file), static_cast<xex2_header_keys>(key), &slot));
    EXPECT_EQ(slot, reinterpret_cast<void*>(std::uintptr_t{0x1234}));
  }
}

// Duplicate keys are legal input: the scan stops at the first match, so 0x82000100 wins over
// 0x82000200. The stack size entry in front makes the scan pass a key that does not match.
TEST(XexOptHeader, FirstOfTwoEntriesWithTheKeyWins) {
  XexFile file = XexBuilder()
                     .AddValue(xex2_key_stack_size, 0x40000)
                     .AddValue(xex2_key_entry_point, 0x82000100)
                     .AddValue(xex2_key_entry_point, 0x82000200)
                     .Build();
  // The slot starts at zero and a value entry fills four bytes of it, so the narrowing cast below
  // reads exactly those bytes on a little-endian host.
  std::uint64_t slot = 0;
  ASSERT_TRUE(XexModule::GetOptHeader(HeaderOf(file), xex2_key_entry_point,
                                      reinterpret_cast<void**>(&slot)));
  EXPECT_EQ(static_cast<std::uint32_t>(slot), 0x82000100u);
}

// The same out pointer carries three different things depending on the key, so a caller must know
// the key's low byte before reading the slot: a host-order number, a pointer to one big-endian
// word, or a pointer to a record.
TEST(XexOptHeader, LowByteDecidesWhatTheSlotReceives) {
  XexFile file = XexBuilder()
                     .AddValue(xex2_key_entry_point, 0x82001234)  // low byte 0x00
                     .AddValue(xex2_key_image_base, 0x90000000)   // low byte 0x01
                     .AddRecord(xex2_key_execution_record, Bytes(24, 0x5A))
                     .Build();
  std::span<const std::uint8_t> header = HeaderOf(file);

  // A value fills only the slot's first four bytes.
  std::uint64_t slot = 0xAAAAAAAAAAAAAAAAull;
  ASSERT_TRUE(
      XexModule::GetOptHeader(header, xex2_key_entry_point, reinterpret_cast<void**>(&slot)));
  // The low half is the value and the high half keeps its 0xAA filler. A caller that reads the
  // slot as a full pointer without clearing it first would see that leftover half.
  EXPECT_EQ(slot, 0xAAAAAAAA82001234ull);

  // In place: the address of the entry's value word (second entry).
  void* in_place = nullptr;
  ASSERT_TRUE(XexModule::GetOptHeader(header, xex2_key_image_base, &in_place));
  // 24 bytes of main header, 8 for the first entry and 4 for the second entry's key: the value
  // word sits at byte 36.
  EXPECT_EQ(in_place, header.data() + 24 + 8 + 4);
  // The word is still in file order, so whoever receives an in-place pointer has to convert it
  // from big-endian.
  EXPECT_EQ(test::GetBe32({static_cast<const std::uint8_t*>(in_place), 4}, 0), 0x90000000u);

  // Any other low byte: the header's start plus the value.
  void* record = nullptr;
  ASSERT_TRUE(XexModule::GetOptHeader(header, xex2_key_execution_record, &record));
  // Record offsets count from the start of the file header, not from the directory or from the
  // entry.
  EXPECT_EQ(record, header.data() + file.record_offsets.at(xex2_key_execution_record));
}

TEST(XexOptHeader, RecordOffsetsOutsideTheHeaderAreRefused) {
  // The raw entry has no record behind it: its value 0x10000 is taken as an offset and lies far
  // beyond this small header.
  XexFile file = XexBuilder().AddRawEntry(xex2_key_import_directory, 0x10000).Build();
  test::LogCapture log;
  void* slot = nullptr;
  EXPECT_FALSE(XexModule::GetOptHeader(HeaderOf(file), xex2_key_import_directory, &slot));
  // A refused offset counts as a miss for the caller as well: the slot is not written.
  EXPECT_EQ(slot, nullptr);
  // Counted before the next call, because ReadImportDirectory looks up the same entry and may log
  // the line again.
  EXPECT_EQ(log.Count(spdlog::level::err, "outside the", "core"), 1);
  EXPECT_FALSE(ReadImportDirectory(HeaderOf(file)).has_value());
}

// The key is present as the first entry, yet the lookup fails: the directory's extent is checked
// as a whole before any entry is believed.
TEST(XexOptHeader, DirectoryRunningPastTheHeaderIsRefused) {
  XexFile file = XexBuilder().AddValue(xex2_key_entry_point, 1).Build();
  Bytes header(file.bytes.begin(), file.bytes.begin() + file.header_size);
  // Byte 20 of the main header is the entry count. 0x10000000 is 268435456 entries, or 0x80000000
  // bytes at 8 bytes each.
  test::PutBe32(header, 20, 0x10000000);
  test::LogCapture log;
  void* slot = nullptr;
  EXPECT_FALSE(XexModule::GetOptHeader(header, xex2_key_entry_point, &slot));
  EXPECT_EQ(log.Count(spdlog::level::err, "optional-header directory of 268435456 entries", "core"),
            1);
}

// The fields are printed from the low bits upwards: 4 bits, 4 bits, 16 bits, 8 bits. For
// 0x12345678 that is 8, then 7, then 0x3456 = 13398, then 0x12 = 18. The all-ones case gives the
// largest value of each field.
TEST(XexVersion, PrintsItsFourFields) {
  struct Case {
    std::uint32_t value;
    const char* text;
  } cases[] = {
      {0x12345678, "8.7.13398.18"},
      {0x00000000, "0.0.0.0"},
      {0xFFFFFFFF, "15.15.65535.255"},
      {0x20010321, "1.2.259.32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatXexVersion(c.value), c.text);
  }
}

// The XEX1 and XEX2 blocks place their fields differently, so the caller picks the layout by
// number. The same inputs must come back through both, which catches an offset that is right for
// one layout only.
TEST(XexSecurity, BothLayoutsGiveTheirFields) {
  for (std::uint32_t magic : {0x58455832u, kXex1}) {
    SCOPED_TRACE(magic == kXex1 ? "XEX1" : "XEX2");
    XexFile file = XexBuilder()
                       .set_magic(magic)
                       .set_load_address(0x82010000)
                       .set_security_image_size(0x00123000)
                       .set_export_table_address(0x82020000)
                       .add_page_run(3, 1)
                       .add_page_run(0x0FFFFFFF, 2)
                       .Build();
    // The layout argument comes from the magic; ReadSecurityInfo gets no other hint from this call
    // about which one to use.
    std::optional<xex2_security_info> info =
        ReadSecurityInfo(HeaderOf(file), magic == kXex1 ? 1 : 2);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->load_address, 0x82010000u);
    EXPECT_EQ(info->image_size, 0x00123000u);
    EXPECT_EQ(info->export_table_address, 0x82020000u);
    EXPECT_EQ(info->page_run_count, 2u);
    // The identity block starts 8 bytes into the security block in both layouts, and its offset is
    // kept relative to the header, like the other offsets.
    EXPECT_EQ(info->identity_block_offset, file.security_offset + 8);
    // ReadPageRun needs the info from the same header, since the place where the runs start
    // depends on the layout that was read.
    xex2_page_run first = ReadPageRun(HeaderOf(file), *info, 0);
    xex2_page_run second = ReadPageRun(HeaderOf(file), *info, 1);
    EXPECT_EQ(first.page_count, 3u);
    EXPECT_EQ(first.kind, 1u);
    // 0x0FFFFFFF is 28 one bits. A count mask that is too narrow would shorten it, and one that is
    // too wide would mix in the kind, which must still read as 2.
    EXPECT_EQ(second.page_count, 0x0FFFFFFFu);
    EXPECT_EQ(second.kind, 2u);
    // Returns a pointer into the header span itself, so it is valid only as long as the file's
    // bytes are.
    EXPECT_EQ(XexModule::GetSecurityInfo(HeaderOf(file)),
              HeaderOf(file).data() + file.security_offset);
  }
}

TEST(XexSecurity, SecurityOffsetOutsideTheHeaderGivesNoBlock) {
  // Close to 2^32 on purpose: adding 0x100 to 0xFFFFFF00 in 32 bits gives 0, which would pass a
  // plain "end within header" comparison.
  XexFile file = XexBuilder().override_security_offset(0xFFFFFF00).Build();
  EXPECT_EQ(XexModule::GetSecurityInfo(HeaderOf(file)), nullptr);
  // Capture starts after GetSecurityInfo, so the single line counted below belongs to
  // ReadSecurityInfo.
  test::LogCapture log;
  EXPECT_FALSE(ReadSecurityInfo(HeaderOf(file), 2).has_value());
  EXPECT_EQ(log.Count(spdlog::level::err, "security block at 0xffffff00", "core"), 1);
}

// The size counts its own 4-byte word, and an entry takes 16 bytes, so the count is (size - 4) /
// 16 rounded down: 19 gives 0, 20 gives 1, 35 gives 31 / 16 = 1 and 36 gives 2. A partial last
// entry is dropped, not refused.
TEST(XexResources, ListSizeDecidesTheEntryCount) {
  struct Case {
    std::uint32_t size;
    std::size_t entries;
  } cases[] = {{4, 0}, {19, 0}, {20, 1}, {35, 1}, {36, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The buffer is 40 bytes in each case, larger than the biggest list of 36, so the size word
    // alone changes the result.
    Bytes record(40, 0);
    test::PutBe32(record, 0, c.size);
    // Eight characters with no terminating NUL fill the name field completely; the reader has to
    // stop at the field's end instead of running into the address at byte 12.
    std::memcpy(record.data() + 4, "4D5307E6", 8);
    test::PutBe32(record, 12, 0x82800000);
    test::PutBe32(record, 16, 0x2000);
    // A shorter name is padded with NULs and must come back without them.
    std::memcpy(record.data() + 20, "abc\0\0\0\0\0", 8);
    XexFile file = XexBuilder().AddRecord(xex2_key_resources, record).Build();
    std::optional<std::vector<xex2_resource_entry>> list = ReadResources(HeaderOf(file));
    // A list with no entries is still a list: sizes 4 and 19 give an empty vector, while nullopt
    // is kept for a missing or refused record.
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), c.entries);
    if (c.entries >= 1) {
      EXPECT_EQ((*list)[0].name, "4D5307E6");
      EXPECT_EQ((*list)[0].address, 0x82800000u);
      EXPECT_EQ((*list)[0].size, 0x2000u);
    }
    if (c.entries >= 2) {
      EXPECT_EQ((*list)[1].name, "abc");
    }
  }
}

TEST(XexResources, ListRunningPastTheHeaderIsRefused) {
  Bytes record(20, 0);
  // The list claims 0x100000 bytes while the record holds 20. Unlike a partial last entry, a list
  // that leaves the header is an error.
  test::PutBe32(record, 0, 0x100000);
  XexFile file = XexBuilder().AddRecord(xex2_key_resources, record).Build();
  test::LogCapture log;
  EXPECT_FALSE(ReadResources(HeaderOf(file)).has_value());
  EXPECT_EQ(log.Count(spdlog::level::err, "resource list of 0x100000 bytes", "core"), 1);
}

// Each TLS word has a different value, so two swapped fields would show. The execution record is
// zero except for the word at byte 12, so the title ID can come from no other place.
TEST(XexRecords, TlsAndExecutionRecordsAreRead) {
  Bytes tls(16, 0);
  test::PutBe32(tls, 0, 64);
  test::PutBe32(tls, 4, 0x82100000);
  test::PutBe32(tls, 8, 0x200);
  test::PutBe32(tls, 12, 0x180);
  Bytes execution(24, 0);
  test::PutBe32(execution, 12, 0x4D5307E6);
  XexFile file = XexBuilder()
                     .AddRecord(xex2_key_tls_record, tls)
                     .AddRecord(xex2_key_execution_record, execution)
                     .Build();
  std::optional<xex2_tls_record> record = ReadTlsRecord(HeaderOf(file));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->slot_count, 64u);
  EXPECT_EQ(record->raw_data_address, 0x82100000u);
  EXPECT_EQ(record->data_size, 0x200u);
  EXPECT_EQ(record->raw_data_size, 0x180u);
  EXPECT_EQ(ReadExecutionTitleId(HeaderOf(file)), 0x4D5307E6u);
}

TEST(XexImports, DirectoryGivesNamesAndLibraries) {
  test::XexImportDirectory directory;
  // The three lengths cover both padding cases: "xboxkrnl.exe" needs 13 bytes with its NUL and is
  // padded to 16, while "xam.xex" (8) and "abc" (4) end on a boundary and get no padding.
  directory.names = {"xboxkrnl.exe", "xam.xex", "abc"};  // NUL and padding to 4 bytes each
  directory.libraries.push_back({0, 0x11, 0x20000000, 0x10000000, {0x82000000, 0, 0x82000010}});
  // 0x0101 & 0xFF = 1, the second name. Using the full 16-bit value as the index would run past
  // the three names.
  directory.libraries.push_back({0x0101, 0x22, 3, 2, {0x82000020}});  // low byte selects xam.xex
  XexFile file = XexBuilder()
                     .AddRecord(xex2_key_import_directory, test::EncodeImportDirectory(directory))
                     .Build();
  std::optional<xex2_import_directory> read = ReadImportDirectory(HeaderOf(file));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->names, (std::vector<std::string>{"xboxkrnl.exe", "xam.xex", "abc"}));
  ASSERT_EQ(read->libraries.size(), 2u);
  EXPECT_EQ(read->libraries[0].name, "xboxkrnl.exe");
  EXPECT_EQ(read->libraries[0].id, 0x11u);
  EXPECT_EQ(read->libraries[0].version, 0x20000000u);
  EXPECT_EQ(read->libraries[0].min_version, 0x10000000u);
  // The zero in the middle is kept here. Dropping it is left to the module when it binds the
  // imports.
  EXPECT_EQ(read->libraries[0].import_addresses,
            (std::vector<std::uint32_t>{0x82000000, 0, 0x82000010}));
  EXPECT_EQ(read->libraries[1].name, "xam.xex");
  EXPECT_EQ(read->libraries[1].import_addresses, (std::vector<std::uint32_t>{0x82000020}));
}

// A record size of zero is an end marker and not a malformed record, so the read succeeds with the
// libraries found so far.
TEST(XexImports, RecordSizeZeroEndsTheLibraries) {
  test::XexImportDirectory directory;
  directory.names = {"xboxkrnl.exe"};
  directory.libraries.push_back({0, 1, 0, 0, {0x82000000}});
  directory.end_with_zero_record = true;
  Bytes bytes = test::EncodeImportDirectory(directory);
  bytes.resize(bytes.size() + 44, 0xFF);  // never read: after the ending record
  // The directory's own size must take in the added bytes. Otherwise the list would end at the
  // directory's end and the test would pass without the zero record doing anything.
  test::PutBe32(bytes, 0, static_cast<std::uint32_t>(bytes.size()));
  XexFile file = XexBuilder().AddRecord(xex2_key_import_directory, bytes).Build();
  std::optional<xex2_import_directory> read = ReadImportDirectory(HeaderOf(file));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->libraries.size(), 1u);
}

// Too many names is tolerated with a warning, unlike the malformed cases: names from 32 on are
// ignored, and a library that refers to one of them is skipped while the others stay. Index 31 is
// the last that resolves.
TEST(XexImports, AtMostThirtyTwoNamesAreRead) {
  test::XexImportDirectory directory;
  for (int i = 0; i < 40; ++i) {
    directory.names.push_back("lib" + std::to_string(i) + ".xex");
  }
  directory.libraries.push_back({31, 1, 0, 0, {0x82000000}});
  directory.libraries.push_back({35, 2, 0, 0, {0x82000004}});  // beyond the names read
  XexFile file = XexBuilder()
                     .AddRecord(xex2_key_import_directory, test::EncodeImportDirectory(directory))
                     .Build();
  test::LogCapture log;
  std::optional<xex2_import_directory> read = ReadImportDirectory(HeaderOf(file));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->names.size(), 32u);
  ASSERT_EQ(read->libraries.size(), 1u);
  EXPECT_EQ(read->libraries[0].name, "lib31.xex");
  EXPECT_EQ(log.Count(spdlog::level::warn, "only the first 32 are read", "core"), 1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "names library 35 of 32 read; skipped", "core"), 1);
}

TEST(XexImports, MalformedDirectoriesAreRefused) {
  // One name and one library with two imports; each case changes a single field of a fresh copy,
  // so the error line can be tied to that field.
  auto base = [] {
    test::XexImportDirectory directory;
    directory.names = {"xboxkrnl.exe"};
    directory.libraries.push_back({0, 1, 0, 0, {0x82000000, 0x82000004}});
    return directory;
  };
  struct Case {
    const char* name;
    test::XexImportDirectory directory;
    const char* line;
  } cases[] = {
      {"total size past the header",
       [&] {
         auto d = base();
         d.total_size = 0x100000;
         return d;
       }(),
       "import directory of 0x100000 bytes"},
      {"total size below the fixed part",
       [&] {
         auto d = base();
         d.total_size = 8;
         return d;
       }(),
       "import directory of 0x8 bytes"},
      {"name table past the directory",
       [&] {
         auto d = base();
         d.name_table_size = 0x1000;
         return d;
       }(),
       "import name table of 0x1000"},
      {"record size below its fixed part",
       [&] {
         // 12 bytes is nonzero, so it is not the end marker, but it is too short for the record's
         // fixed fields.
         auto d = base();
         d.libraries[0].record_size = 12;
         return d;
       }(),
       "import library record of 0xc bytes"},
      {"record size past the directory",
       [&] {
         auto d = base();
         d.libraries[0].record_size = 0x400;
         return d;
       }(),
       "import library record of 0x400 bytes"},
      {"import count past the record",
       [&] {
         // The record holds two addresses, so a count of 100 would lead the reader beyond its
         // record even if the bytes after it were still inside the header.
         auto d = base();
         d.libraries[0].import_count = 100;
         return d;
       }(),
       "lists 100 imports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = test::EncodeImportDirectory(c.directory);
    XexFile file = XexBuilder().AddRecord(xex2_key_import_directory, bytes).Build();
    test::LogCapture log;
    EXPECT_FALSE(ReadImportDirectory(HeaderOf(file)).has_value());
    // Exactly one line: reading stops at the first fault, and the whole directory is refused
    // instead of returning the part already read.
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "core"), 1);
  }
}

// Ending exactly at the directory's size is a normal end of the list; leftover bytes too few for a
// size word are an error.
TEST(XexImports, TruncatedLibraryRecordIsRefused) {
  test::XexImportDirectory directory;
  directory.names = {"xboxkrnl.exe"};
  Bytes bytes = test::EncodeImportDirectory(directory);
  bytes.resize(bytes.size() + 2, 0x01);  // two stray bytes: no room for a record size
  // Raises the directory's size so that the two bytes count as part of it and are not just ignored
  // trailing data.
  test::PutBe32(bytes, 0, static_cast<std::uint32_t>(bytes.size()));
  XexFile file = XexBuilder().AddRecord(xex2_key_import_directory, bytes).Build();
  test::LogCapture log;
  EXPECT_FALSE(ReadImportDirectory(HeaderOf(file)).has_value());
  EXPECT_EQ(log.Count(spdlog::level::err, "is truncated", "core"), 1);
}

TEST(XexFormatRecord, MalformedRecordsAreRefused) {
  struct Case {
    const char* name;
    Bytes record;
    // Passed on as the second argument of ReadFormatRecord. In the patch case the compression
    // field stays 0, and the first block is still demanded because of this flag alone.
    bool patch;
    const char* line;
  } cases[] = {
      {"record size below 8",
       [] {
         Bytes r(8, 0);
         test::PutBe32(r, 0, 4);
         return r;
       }(),
       false, "file-format record of 0x4 bytes"},
      {"record size past the header",
       [] {
         Bytes r(8, 0);
         test::PutBe32(r, 0, 0x10000);
         return r;
       }(),
       false, "file-format record of 0x10000 bytes"},
      {"LZX record without its first block",
       [] {
         Bytes r(12, 0);
         test::PutBe32(r, 0, 12);
         // The compression field is the 16-bit word at byte 6; 2 selects LZX. The 12 bytes leave
         // only 4 after the 8 fixed ones, too few for the first block.
         test::PutBe16(r, 6, 2);
         return r;
       }(),
       false, "no room for its window size"},
      {"patch record without its first block",
       [] {
         Bytes r(8, 0);
         test::PutBe32(r, 0, 8);
         return r;
       }(),
       true, "no room for its window size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XexFile file = XexBuilder().SetRawBody(c.record, {}).Build();
    test::LogCapture log;
    EXPECT_FALSE(ReadFormatRecord(HeaderOf(file), c.patch).has_value());
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "core"), 1);
  }
}

// The number of blocks follows from how long the record says it is. Either part of a block may be
// empty: the second has no zeros, the third has no data, and both still count as blocks.
TEST(XexFormatRecord, BasicBlocksAreCountedFromTheRecordSize) {
  std::vector<test::XexBasicBlock> blocks = {{Bytes(16, 1), 32}, {Bytes(8, 2), 0}, {Bytes(), 64}};
  XexFile file = XexBuilder().SetBasicBody(blocks).Build();
  std::optional<xex2_format_record> record = ReadFormatRecord(HeaderOf(file), false);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->compression, 1);
  ASSERT_EQ(record->basic_blocks.size(), 3u);
  EXPECT_EQ(record->basic_blocks[0].data_size, 16u);
  EXPECT_EQ(record->basic_blocks[0].zero_size, 32u);
  EXPECT_EQ(record->basic_blocks[2].data_size, 0u);
  EXPECT_EQ(record->basic_blocks[2].zero_size, 64u);
}

TEST(XexHeader, IntakeTakesTheHeaderAndTheBaseAddress) {
  test::HostImageMemory memory(0x80000000, 0x100000, 0x10000);
  struct Case {
    const char* name;
    XexBuilder builder;
    std::uint32_t layout;
    std::uint32_t base;
  } cases[] = {
      {"XEX2 at its load address", XexBuilder().set_load_address(0x80020000), 2, 0x80020000},
      {"XEX1 at its load address", XexBuilder().set_magic(kXex1).set_load_address(0x80020000), 1,
       0x80020000},
      {"image base key overrides",
       XexBuilder().set_load_address(0x82000000).AddValue(xex2_key_image_base, 0x80010000), 2,
       0x80010000},
  };
  // Not const, because the builder calls below add to the case's own builder.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    XexFile file =
        c.builder.add_page_run(2, 1).add_page_run(1, 2).SetPlainBody(Bytes(64, 0)).Build();
    XexModule module(&memory);
    ASSERT_TRUE(module.ReadHeader(file.bytes.data(), file.bytes.size()));
    EXPECT_EQ(module.security_layout(), c.layout);
    EXPECT_EQ(module.base_address(), c.base);
    EXPECT_EQ(module.xex_header().size(), file.header_size);
    EXPECT_TRUE(
        std::equal(module.xex_header().begin(), module.xex_header().end(), file.bytes.begin()));
    EXPECT_EQ(module.page_run_count(), 2u);
    // Runs of 2 and 1 pages at 0x10000 bytes each make 0x30000.
    EXPECT_EQ(module.image_size(), 3u * 0x10000);
    EXPECT_EQ(module.identity_block().size(), 256u);
    // The identity block is a view into the module's stored header, not into the caller's file,
    // and lasts only as long as that header is kept.
    EXPECT_EQ(module.identity_block().data(),
              module.xex_header().data() + file.security_offset + 8);
  }
}

TEST(XexHeader, IntakeRefusesHeadersThatDoNotFit) {
  test::HostImageMemory memory(0x82000000, 0x10000);
  XexFile good = XexBuilder().add_page_run(1, 1).SetPlainBody(Bytes(64, 0)).Build();
  // Some counts are picked so that 32-bit arithmetic would hide them. 0x20000000 entries of 8
  // bytes is 2^32, which wraps to 0, and 0x0AAAAAAB page runs of 24 bytes is 2^32 + 8, which wraps
  // to 8. A header size of 28 is smaller than the 24 + 8 = 32 bytes that one entry needs.
  struct Case {
    const char* name;
    Bytes file;
    const char* line;  // null: refused without a line
  } cases[] = {
      {"unknown magic",
       [&] {
         Bytes f = good.bytes;
         // Turns the magic into "XEX3". Input that is not a XEX at all is turned down quietly,
         // since it is no fault of the file; the three-byte case is handled the same way.
         f[3] = '3';
         return f;
       }(),
       nullptr},
      {"three bytes", Bytes{'X', 'E', 'X'}, nullptr},
      {"shorter than the main header", Bytes(good.bytes.begin(), good.bytes.begin() + 20),
       "shorter than its main header"},
      {"header size past the file", XexBuilder().override_header_size(0x100000).Build().bytes,
       "header size 0x100000 exceeds the file size"},
      {"header size below the directory",
       XexBuilder().AddValue(xex2_key_entry_point, 1).override_header_size(28).Build().bytes,
       "directory of 1 entries runs past"},
      {"directory count past the header",
       XexBuilder().override_directory_count(0x20000000).Build().bytes,
       "directory of 536870912 entries runs past"},
      {"security block past the header",
       XexBuilder().override_security_offset(0x7FFFFFF0).Build().bytes,
       "security block at 0x7ffffff0 runs past"},
      {"page runs past the header",
       XexBuilder().add_page_run(1, 1).override_page_run_count(0x0AAAAAAB).Build().bytes,
       "178956971 page runs run past"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    XexModule module(&memory);
    EXPECT_FALSE(module.ReadHeader(c.file.data(), c.file.size()));
    // A refused header leaves nothing behind, even when the fault is found late, as with the page
    // runs.
    EXPECT_TRUE(module.xex_header().empty());
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(spdlog::level::err, c.line, "core"), 1);
    } else {
      EXPECT_EQ(log.Count(spdlog::level::err, "", "core"), 0);
    }
  }
}

}  // namespace
}  // namespace qel::runtime

/*
 * Builds STFS packages in memory, writes them to a temporary folder and checks what the device
 * makes of them. A builder is filled with files, Build() turns it into a SparseFile, and the
 * fixture's Mount() writes that out and initialises a StfsContainerDevice on it. Good packages are
 * compared with the builder's own tree, block numbers and offsets, so most expectations follow the
 * layout the builder chose. Bad ones come from overwriting fields between Build() and Mount(),
 * after which the logged errors are counted. A LogCapture therefore has to exist before the mount
 * whose messages it counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/devices/stfs_container_entry.h"
#include "stfs_container_fixture.h"
#include "filesystem/volume_format.h"
#include "qel/core/string_buffer.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/log_capture.h"
#include "qel_test/sparse_file.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/temp_dir.h"
#include "volume_test_util.h"

namespace {

using namespace stfs_container_test;

TEST_F(StfsContainerDeviceTest, ReadOnlyPackagesListAndReadBack) {
  // Contiguous files would read back even if a reader just took the following block; interleaving
  // scatters the chains, so the stored links have to be followed.
  for (bool interleave : {false, true}) {
    SCOPED_TRACE(interleave ? "interleaved chains" : "contiguous chains");
    StfsPackageOptions options;
    options.interleave_file_blocks = interleave;
    // Both 0 and 1 mean that the package is one file.
    options.header.data_file_count = interleave ? 1 : 0;
    StfsPackageBuilder builder(options);
    AddStandardFiles(builder);
    LogCapture log;
    auto device = Mount(builder.Build());
    EXPECT_TRUE(device->is_read_only());
    // Exactly one message is expected, so logging it twice fails the test as much as not logging
    // it.
    EXPECT_EQ(log.Count(spdlog::level::info, "STFS container is a single file.", "fs"), 1);
    qel::test::ExpectTreeMatches(*device, builder.tree());
    EXPECT_EQ(ChildNames(device->ResolvePath("")),
              (std::vector<std::string>{"content.bin", "media", "readme.txt"}));
  }
}

TEST_F(StfsContainerDeviceTest, WritableFormatReadsTheCurrentHashTableCopies) {
  // Writable packages hold two copies of a hash table, and the rounds differ in which copy is
  // current. A reader with a fixed choice of copy is wrong in one of the two rounds.
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second copies current" : "first copies current");
    StfsPackageOptions options;
    options.read_only_format = false;
    options.second_copies_current = second;
    // The links between blocks come from the hash tables, so scattered chains make the choice of
    // copy matter for the data read.
    options.interleave_file_blocks = true;
    StfsPackageBuilder builder(options);
    AddStandardFiles(builder);
    auto device = Mount(builder.Build());
    EXPECT_FALSE(device->is_read_only());
    qel::test::ExpectTreeMatches(*device, builder.tree());
  }
}

// Interleaving keeps a file's blocks apart, so here a record covers one block and can be compared
// with the chain position by position.
TEST_F(StfsContainerDeviceTest, BlockRecordsFollowTheChains) {
  StfsPackageOptions options;
  options.interleave_file_blocks = true;
  StfsPackageBuilder builder(options);
  AddStandardFiles(builder);
  auto device = Mount(builder.Build());
  const std::vector<std::uint32_t>& chain = builder.Blocks("content.bin");
  // An ASSERT, because both elements are indexed below.
  ASSERT_EQ(chain.size(), 2u);
  const std::vector<Record>& records = Records(*device, "\\content.bin");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].offset, builder.BlockOffset(chain[0]));
  EXPECT_EQ(records[0].length, 4096u);
  EXPECT_EQ(records[1].offset, builder.BlockOffset(chain[1]));
  // The last record holds what is left of the file and not a whole block: 5000 - 4096 = 904. The
  // allocation size still counts two full blocks, 8192.
  EXPECT_EQ(records[1].length, 904u);
  EXPECT_EQ(device->ResolvePath("\\content.bin")->allocation_size(), 8192u);

  // An empty file has no records to read from, yet it reports one block of allocation.
  fs::Entry* empty = device->ResolvePath("\\media\\empty");
  EXPECT_TRUE(Records(*device, "\\media\\empty").empty());
  EXPECT_EQ(empty->allocation_size(), 4096u);
  // 180 * 4096 + 77 bytes fill 180 blocks and start another, which gives 181 records.
  EXPECT_EQ(Records(*device, "\\media\\big\\stream.bin").size(), 181u);
}

TEST_F(StfsContainerDeviceTest, EntriesCarryAttributesAndFatTimes) {
  StfsPackageBuilder builder;
  AddStandardFiles(builder);
  auto device = Mount(builder.Build());
  fs::Entry* file = device->ResolvePath("\\readme.txt");
  fs::Entry* folder = device->ResolvePath("\\media");
  ASSERT_NE(file, nullptr);
  ASSERT_NE(folder, nullptr);
  // 0x81 is the normal-file bit 0x80 with the read-only bit 0x01. The folder below carries the
  // directory bit 0x10 alone, without read-only.
  EXPECT_EQ(file->attributes(), 0x81u);
  EXPECT_EQ(folder->attributes(), 0x10u);
  EXPECT_EQ(file->size(), 5u);
  EXPECT_EQ(file->allocation_size(), 4096u);
  // 2010-06-15 12:00:00 and 2011-01-02 03:04:06, UTC.
  EXPECT_EQ(file->create_timestamp(), 0x01CB0C8247CBA000u);
  // FAT times count in steps of two seconds, so the even 06 seconds survive the conversion
  // exactly. The value differs from the creation time, which shows if the two stored times are
  // swapped.
  EXPECT_EQ(file->access_timestamp(), 0x01CBAA29B78C5700u);
  EXPECT_EQ(file->write_timestamp(), 0x01CBAA29B78C5700u);
  EXPECT_EQ(folder->create_timestamp(), 0x01CB0C8247CBA000u);
  // The absolute path is the mount path followed by the path inside the package.
  EXPECT_EQ(file->absolute_path(), "\\Device\\Package0\\readme.txt");
  // Lookup ignores case, but path() returns the spelling stored in the package, with no leading
  // separator.
  EXPECT_EQ(device->ResolvePath("\\MEDIA\\Big\\STREAM.BIN")->path(), "media\\big\\stream.bin");
}

TEST_F(StfsContainerDeviceTest, ReadsCrossRecordsAndStopAtTheEnd) {
  StfsPackageOptions options;
  options.interleave_file_blocks = true;
  StfsPackageBuilder builder(options);
  AddStandardFiles(builder);
  auto device = Mount(builder.Build());
  // Must use the same arguments as AddStandardFiles gives content.bin, or the comparison below is
  // against other bytes.
  const std::string data = PatternBytes(5000, 1);
  struct Case {
    std::size_t offset;
    std::size_t length;
    qel::X_STATUS status;
    // Bytes delivered, which may be fewer than asked for: 10000 bytes from offset 0 give 5000, and
    // 10 bytes from 4999 give 1. The read at 4000 takes 96 bytes from the first record and 104
    // from the second.
    std::size_t read;
  } cases[] = {
      {4000, 200, qel::X_STATUS_SUCCESS, 200},  // from the middle of one record into the next
      {0, 10000, qel::X_STATUS_SUCCESS, 5000}, {4999, 10, qel::X_STATUS_SUCCESS, 1},
      {4096, 904, qel::X_STATUS_SUCCESS, 904}, {5000, 1, qel::X_STATUS_END_OF_FILE, 0},
      {0, 0, qel::X_STATUS_SUCCESS, 0},
  };
  fs::File* file = nullptr;
  ASSERT_EQ(device->ResolvePath("\\content.bin")->Open(fs::File::kGenericRead, &file),
            qel::X_STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    // The filler makes bytes that ReadSync did not write stand out from file data.
    std::vector<std::uint8_t> buffer(c.length, 0xEE);
    // A start value that no case expects, so the zero-length read passes only if ReadSync stores
    // the 0 itself.
    std::size_t read = 777;
    EXPECT_EQ(file->ReadSync(buffer, c.offset, &read), c.status);
    // At the end of the file just the status is checked; the count and the buffer are not looked
    // at.
    if (c.status != qel::X_STATUS_SUCCESS) continue;
    // An ASSERT, because the count is used as an iterator offset below and must not exceed the
    // buffer.
    ASSERT_EQ(read, c.read);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(read)),
              data.substr(c.offset, read));
  }
  std::size_t written = 0;
  // Denied even with nothing to write, so the refusal does not depend on the length.
  EXPECT_EQ(file->WriteSync(std::span<const std::uint8_t>(), 0, &written),
            qel::X_STATUS_ACCESS_DENIED);
  EXPECT_EQ(file->SetLength(1), qel::X_STATUS_ACCESS_DENIED);
  // Open() hands back a raw pointer, and the file is given up through Destroy() instead of delete.
  file->Destroy();
}

TEST_F(StfsContainerDeviceTest, VolumeQueries) {
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    StfsPackageOptions options;
    options.read_only_format = read_only;
    StfsPackageBuilder builder(options);
    AddStandardFiles(builder);
    auto device = Mount(builder.Build());
    EXPECT_EQ(device->name(), "STFS");
    EXPECT_EQ(device->attributes(), 0u);
    EXPECT_EQ(device->component_name_max_length(), 40u);
    EXPECT_EQ(device->total_allocation_units(), builder.total_blocks());
    // A read-only package has no room. A writable one reports what its blocks leave of a fixed
    // maximum of 4913000.
    EXPECT_EQ(device->available_allocation_units(),
              read_only ? 0u : 4913000u - builder.total_blocks());
    // 8 sectors of 512 bytes make the 4096-byte block that total_allocation_units() counts in.
    EXPECT_EQ(device->sectors_per_allocation_unit(), 8u);
    EXPECT_EQ(device->bytes_per_sector(), 512u);
    qel::string::StringBuffer dump;
    device->Dump(&dump);
    // The root has an empty name, hence the blank first line. Children are indented by two spaces
    // per level and keep the order in which they were added: empty, block, big is not
    // alphabetical.
    EXPECT_EQ(dump.to_string(),
              "\n  content.bin\n  media\n    empty\n    block\n    big\n      stream.bin\n"
              "  readme.txt\n");
  }
}

TEST_F(StfsContainerDeviceTest, AvailableUnitsOfAWritablePackageCountItsFreeBlocks) {
  StfsPackageOptions options;
  options.read_only_format = false;
  StfsPackageBuilder builder(options);
  builder.AddFile("a", "1");
  // Built once and patched in turn. Both fields are rewritten for each case, so nothing carries
  // over from the one before.
  SparseFile package = builder.Build();
  struct Case {
    std::uint32_t total;
    std::uint32_t free;
    // The maximum less the blocks in use: 4913000 - (100 - 20) = 4912920. When the header claims
    // more free blocks than there are in total, as with 10 and 20, the used count is taken as 0
    // and does not wrap around.
    std::uint32_t available;
  } cases[] = {{100, 20, 4912920}, {100, 100, 4913000}, {10, 20, 4913000}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.free));
    // The header fields only; the volume itself still has its few blocks.
    package.WriteBE32(0x395, c.total);
    package.WriteBE32(0x399, c.free);
    // The cases get file names of their own, p0 to p2.
    auto device = Mount(package, true, ("p" + std::to_string(n++)).c_str());
    EXPECT_EQ(device->available_allocation_units(), c.available);
  }
}

TEST_F(StfsContainerDeviceTest, HeaderSizeMovesTheDataBlocks) {
  StfsPackageOptions options;
  // One byte past a 4096-byte boundary, so the data start is rounded up from 0xB001 to 0xC000.
  options.header.header_size = 0xB001;
  StfsPackageBuilder builder(options);
  AddStandardFiles(builder);
  // The comma runs Build() first and compares only base_offset(). The next line builds again, so
  // the builder has to give the same package twice.
  EXPECT_EQ((builder.Build(), builder.base_offset()), 0xC000u);
  auto device = Mount(builder.Build());
  qel::test::ExpectTreeMatches(*device, builder.tree());
}

TEST_F(StfsContainerDeviceTest, OpensThroughTheVirtualFileSystem) {
  StfsPackageBuilder builder;
  AddStandardFiles(builder);
  fs::VirtualFileSystem vfs;
  // The device is moved into the file system, which owns it from here on. The link target must
  // equal the path the device was mounted with.
  ASSERT_TRUE(vfs.RegisterDevice(Mount(builder.Build())));
  ASSERT_TRUE(vfs.RegisterSymbolicLink("dlc:", kMount));
  fs::File* file = nullptr;
  fs::FileAction action{};
  ASSERT_EQ(vfs.OpenFile(nullptr, "dlc:\\media\\big\\stream.bin", fs::FileDisposition::kOpen,
                         fs::File::kGenericRead, false, true, &file, &action),
            qel::X_STATUS_SUCCESS);
  // EXPECT_TRUE on a comparison, so that a mismatch does not print two strings of 737357 bytes.
  EXPECT_TRUE(ReadWholeFile(file->entry(), 65536) == PatternBytes(180 * 4096 + 77, 3));
  // Closed while vfs, and with it the device and the entry behind the file, still exists.
  file->Destroy();
  // Nothing can be created, even in the writable format's device.
  EXPECT_EQ(vfs.CreatePath("dlc:\\new.txt", 0x80), nullptr);
}

// Damage done to a good package; each must fail to mount with its message.
TEST_F(StfsContainerDeviceTest, DamagedVolumesAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*damage)(const StfsPackageBuilder& builder, SparseFile& package);
    // May be just a part of the logged text, for example where the rest holds an address.
    const char* message;
  } cases[] = {
      {"a chain ends early",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // 0xFFFFFF marks the end of a chain. Set on the first of two blocks, it leaves 4096 of
         // 5000 bytes reachable.
         b.SetNextBlock(p, b.Blocks("content.bin")[0], 0xFFFFFF);
       },
       "STFS file content.bin only found 4096 bytes for file, expected 5000 (904 bytes "
       "missing)"},
      {"the block count differs from the chain",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // The data itself is complete here; two blocks cover 5000 bytes, and only the count
         // stored in the record disagrees.
         p.WriteLE24(
             b.RecordOffset(b.RecordIndex("content.bin")) + StfsPackageBuilder::kRecordBlockCount,
             3);
       },
       "STFS failed to read correct block-chain for entry content.bin, read 2 blocks, expected 3"},
      {"an empty file claims a block",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         p.WriteLE24(
             b.RecordOffset(b.RecordIndex("media\\empty")) + StfsPackageBuilder::kRecordBlockCount,
             1);
       },
       "read 0 blocks, expected 1"},
      {"a parent index names the entry itself",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // media is the second record, hence the index 1 in the message. A parent has to come
         // before its children in the table, so an entry cannot be its own parent.
         const std::size_t index = b.RecordIndex("media");
         p.WriteBE16(b.RecordOffset(index) + StfsPackageBuilder::kRecordParentIndex,
                     static_cast<std::uint16_t>(index));
       },
       "STFS directory entry media has invalid parent index 1"},
      {"a parent index points forward",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // content.bin is record 0, so index 5 names a record that has not been read yet.
         p.WriteBE16(b.RecordOffset(0) + StfsPackageBuilder::kRecordParentIndex, 5);
       },
       "STFS directory entry content.bin has invalid parent index 5"},
      {"a parent is a file",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // content.bin comes before readme.txt, so the index passes the order check and the kind
         // of the parent is what gets refused.
         p.WriteBE16(
             b.RecordOffset(b.RecordIndex("readme.txt")) + StfsPackageBuilder::kRecordParentIndex,
             static_cast<std::uint16_t>(b.RecordIndex("content.bin")));
       },
       "that is not a directory"},
      {"a chain leaves the package",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // The first block is fine and its link is bad. Block 0x8000 would start 128 MiB or more
         // into a package of less than 1 MiB.
         b.SetNextBlock(p, b.Blocks("content.bin")[0], 0x8000);
       },
       "lies outside the package"},
      {"a first block lies past the package",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // Here the bad number is in the directory record and not in a hash table. It is also not
         // the end marker 0xFFFFFF.
         p.WriteLE24(
             b.RecordOffset(b.RecordIndex("readme.txt")) + StfsPackageBuilder::kRecordFirstBlock,
             0xFFFFF0);
       },
       "lies outside the package"},
      {"a chain loops",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // Going round blocks 50 to 100 until 181 blocks are collected would satisfy both the size
         // and the block count, so the repeat itself has to be noticed.
         const auto& chain = b.Blocks("media\\big\\stream.bin");
         b.SetNextBlock(p, chain[100], chain[50]);
       },
       "block chain returns to block"},
      {"the file table has fewer blocks than the header says",
       [](const StfsPackageBuilder&, SparseFile& p) { p.WriteLE16(0x37C, 2); },
       "STFS read 1 file table blocks, but STFS headers expected 2!"},
      {"the file table count is 0",
       [](const StfsPackageBuilder&, SparseFile& p) { p.WriteLE16(0x37C, 0); },
       "STFS read 1 file table blocks, but STFS headers expected 0!"},
      {"the file table chain does not end",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // Block 0 is the file table's single block; its link now leads on into a file's data.
         b.SetNextBlock(p, 0, b.Blocks("content.bin")[0]);
       },
       "STFS read 2 file table blocks, but STFS headers expected 1!"},
      {"the file table chain loops",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // The expected count is raised so that the walk is not stopped for being too long before
         // it comes back to block 0.
         p.WriteLE16(0x37C, 40000);
         b.SetNextBlock(p, 0, 0);
       },
       "STFS file table chain returns to block 0"},
      {"the file table lies past the package",
       [](const StfsPackageBuilder&, SparseFile& p) { p.WriteLE24(0x37E, 0x100000); },
       "ReadSTFS failed to read directory block at 0x"},
      {"the volume type is unknown",
       [](const StfsPackageBuilder&, SparseFile& p) { p.WriteBE32(0x3A9, 7); },
       "Unknown XContent volume type: 7"},
      // The entry would take its parent's path and name.
      {"a name is empty",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         const std::uint64_t flags =
             b.RecordOffset(b.RecordIndex("media\\empty")) + StfsPackageBuilder::kRecordFlags;
         // The low six bits of the flags byte hold the name length. Clearing them makes the name
         // empty and keeps the two flag bits.
         p.WriteU8(flags, p.ReadU8(flags) & 0xC0);
       },
       "is named '': empty or with a path separator"},
      {"a name holds a backslash",
       [](const StfsPackageBuilder& b, SparseFile& p) {
         // The name starts at the record's first byte, so offset 2 is the 'a' of readme.txt.
         p.WriteU8(b.RecordOffset(b.RecordIndex("readme.txt")) + 2, '\\');
       },
       "is named 're\\dme.txt': empty or with a path separator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StfsPackageBuilder builder;
    AddStandardFiles(builder);
    // A new package for each case, so one kind of damage cannot hide another.
    SparseFile package = builder.Build();
    c.damage(builder, package);
    LogCapture log;
    auto device = Mount(package, false);
    EXPECT_EQ(log.Count(spdlog::level::err, c.message, "fs"), 1);
    // A failed mount leaves a device without a root, even if some entries were read before the
    // error.
    EXPECT_EQ(device->ResolvePath(""), nullptr);
  }
}

TEST_F(StfsContainerDeviceTest, HashTablesPastTheEndAreReadErrors) {
  // A writable package consults the upper hash levels once the header counts
  // more than 170 (or 28900) blocks; here those tables lie past the end.
  struct Case {
    const char* name;
    // Chooses which lookup fails first. The entries in a table block are handled before that
    // block's own link is followed, so a file fails before the file table does; with folders alone
    // the file table's lookup is reached.
    bool with_files;
    std::uint32_t total_blocks;
    // Two layers report the same failure: the hash lookup with the address, then its caller with
    // what it was reading.
    const char* messages[2];
  } cases[] = {
      {"level 1 of a file block",
       true,
       200,
       {"GetBlockHash failed to read level1 hash table at 0x",
        "STFS failed to read block hash for entry a block "}},
      {"level 1 of the file table",
       false,
       200,
       {"GetBlockHash failed to read level1 hash table at 0x",
        "STFS failed to read file table block hash for block 0"}},
      {"level 2",
       true,
       30000,
       {"GetBlockHash failed to read level2 hash table at 0x",
        "STFS failed to read block hash for entry a block "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StfsPackageOptions options;
    options.read_only_format = false;
    StfsPackageBuilder builder(options);
    if (c.with_files) {
      builder.AddFile("a", PatternBytes(3 * 4096, 9));
    } else {
      builder.AddDirectory("only\\folders");
    }
    // The count is changed after building, so the builder has laid out no tables for the extra
    // blocks.
    SparseFile package = builder.Build();
    package.WriteBE32(0x395, c.total_blocks);
    LogCapture log;
    // The device is dropped at once; Mount() itself checks that initialising failed.
    Mount(package, false);
    for (const char* message : c.messages) {
      EXPECT_EQ(log.Count(spdlog::level::err, message, "fs"), 1) << message;
    }
  }
}

TEST_F(StfsContainerDeviceTest, HeadersThatCannotBeUsedAreRefused) {
  StfsPackageBuilder builder;
  builder.AddFile("a", "1");
  const SparseFile good = builder.Build();
  // Means "leave the size alone". 0 cannot serve for that, since the empty file is one of the
  // cases.
  constexpr std::uint64_t kWhole = ~std::uint64_t{0};
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* magic;
    const char* message;
  } cases[] = {
      {"smaller than a header", 0x9719, nullptr, "Error reading STFS header: -32"},
      {"wrong magic", kWhole, "CON\t", "Error reading STFS header: -30"},
      {"empty file", 0, nullptr, "Error reading STFS header: -32"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the next case starts again from the intact package.
    SparseFile package = good;
    if (c.size != kWhole) package.Resize(c.size);
    // The length is given explicitly; the magic is four bytes with no terminator. "CON\t" differs
    // from a valid "CON " in the last byte alone.
    if (c.magic) package.Write(0, std::string_view(c.magic, 4));
    LogCapture log;
    Mount(package, false, ("bad" + std::to_string(n++)).c_str());
    EXPECT_EQ(log.Count(spdlog::level::err, c.message, "fs"), 1);
    // The specific message is followed by one general message for the failed open.
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to open STFS container:", "fs"), 1);
  }
  LogCapture log;
  // Nothing was written under this name, so the mount ends before there is a header to read.
  MountPath(temp_ / "nothing", false);
  EXPECT_EQ(log.Count(spdlog::level::err, "Path to STFS container does not exist:", "fs"), 1);
}

TEST_F(StfsContainerDeviceTest, ReadPackageHeaderLeavesThePackageUnmounted) {
  StfsPackageBuilder builder;
  AddStandardFiles(builder);
  SparseFile package = builder.Build();
  ASSERT_TRUE(package.WriteTo(temp_ / "p"));
  // Called on the class with just a path: no device is created and no mount path is needed.
  auto header = fs::StfsContainerDevice::ReadPackageHeader(temp_ / "p");
  ASSERT_NE(header, nullptr);
  // 0 is the STFS volume type.
  EXPECT_EQ(header->volume_type(), 0u);
  EXPECT_EQ(header->stfs_total_block_count(), builder.total_blocks());
  EXPECT_EQ(header->content_type(), 2u);
}

}  // namespace

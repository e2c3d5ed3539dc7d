/*
 * Checks how StfsContainerDevice mounts SVOD volumes, whose data lies either in the package file
 * or in separate data files in a folder beside it. The builder lays out the directory tree and the
 * hash blocks, Write() puts the result into the temporary folder and MountPath() initialises a
 * device on it. Mount() does all of this in one go. Tests that damage a package call the steps
 * themselves, because changes belong after Build() and before Write(). Results are compared with
 * the builder's tree and block locations, failures by counting logged messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/devices/stfs_container_entry.h"
#include "filesystem/volume_format.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel_test/log_capture.h"
#include "qel_test/sparse_file.h"
#include "qel_test/svod_package_builder.h"
#include "qel_test/temp_dir.h"
#include "volume_test_util.h"

namespace {

namespace fs = qel::filesystem;
namespace stdfs = std::filesystem;
using qel::test::ChildNames;
using qel::test::LogCapture;
using qel::test::PatternBytes;
using qel::test::ReadWholeFile;
using qel::test::SparseFile;
using qel::test::SvodLayout;
using qel::test::SvodPackageBuilder;
using qel::test::SvodPackageOptions;
using qel::test::TempDir;
using Record = fs::StfsContainerEntry::BlockRecord;

constexpr const char* kMount = "\\Device\\Package1";
// 2009-11-20 08:30:10 UTC, the builder's root time.
constexpr std::uint64_t kRootTime = 0x01CA69BBAC0FD500;

// The other options keep the builder's defaults.
SvodPackageOptions WithLayout(SvodLayout layout) {
  SvodPackageOptions options;
  options.layout = layout;
  return options;
}

// Gives each test a temporary folder of its own and the steps from a builder to a mounted device.
class SvodVolumeTest : public ::testing::Test {
 protected:
  // Files in the root and in folders; an empty one, one of 5000 bytes and one
  // of 501 blocks, which crosses a hash block.
  static void AddStandardFiles(SvodPackageBuilder& builder) {
    // 5000 bytes need three blocks of 2048, the last of them partly filled.
    builder.AddFile("default.xex", PatternBytes(5000, 1));
    builder.AddFile("media\\empty.bin", "");
    builder.AddFile("media\\movie.bik", PatternBytes(2048 * 500 + 3, 2));
    builder.AddFile("media\\sub\\x.txt", "x");
    // A folder with no entries, which the directory reader has to accept.
    builder.AddDirectory("saves");
  }

  // Writes the builder as it stands and does not build, so changes made since Build() reach the
  // disk. Using a name again writes to the same path.
  stdfs::path Write(SvodPackageBuilder& builder, const char* name = "package") {
    stdfs::path path = temp_ / name;
    EXPECT_TRUE(builder.WriteTo(path));
    return path;
  }

  // Returns the device even if initialising failed, so a test can check that nothing can be
  // resolved in it.
  std::unique_ptr<fs::StfsContainerDevice> MountPath(const stdfs::path& path,
                                                     bool expect_success = true) {
    auto device = std::make_unique<fs::StfsContainerDevice>(kMount, path);
    EXPECT_EQ(device->Initialize(), expect_success);
    return device;
  }

  // Builds, writes and mounts.
  std::unique_ptr<fs::StfsContainerDevice> Mount(SvodPackageBuilder& builder,
                                                 bool expect_success = true) {
    builder.Build();
    return MountPath(Write(builder), expect_success);
  }

  // The path must exist, as the resolved entry is used unchecked. The returned list is a reference
  // to the entry's own, so the device has to outlive it.
  static const std::vector<Record>& Records(fs::Device& device, const char* path) {
    return static_cast<fs::StfsContainerEntry*>(device.ResolvePath(path))->block_list();
  }

  TempDir temp_;
};

TEST_F(SvodVolumeTest, EachLayoutMountsAndReadsBack) {
  struct Case {
    SvodLayout layout;
    // Does not tell every case apart: 0 stands both for XSF data without a header and for the
    // unknown layout, which differ in base offset and message.
    std::uint32_t svod_layout;
    // The magic block lies 0x2000 after this offset: 0xB000 + 0x2000 = 0xD000 for the single file,
    // and 0 + 0x2000 = 0x2000 for enhanced GDF.
    std::uint64_t base_offset;
    // The last layout is reported as an error and still has to mount and read back.
    spdlog::level::level_enum level;
    const char* message;
  } cases[] = {
      {SvodLayout::kEnhancedGdf, 1, 0, spdlog::level::info,
       "SVOD uses an EGDF layout. Magic block present at 0x2000."},
      {SvodLayout::kXsf, 2, 0x10000, spdlog::level::info,
       "Game was likely converted using a third-party tool."},
      {SvodLayout::kXsfWithoutHeader, 0, 0x10000, spdlog::level::info,
       "SVOD appears to use an XSF layout, but no header is present."},
      {SvodLayout::kSingleFile, 4, 0xB000, spdlog::level::info,
       "SVOD is a single file. Magic block present at 0xD000."},
      {SvodLayout::kUnknownAtD000, 0, 0xB000, spdlog::level::err,
       "SVOD is not a single file, but the magic block was found at 0xD000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SvodPackageBuilder builder(WithLayout(c.layout));
    AddStandardFiles(builder);
    LogCapture log;
    auto device = Mount(builder);
    EXPECT_EQ(device->svod_layout(), c.svod_layout);
    EXPECT_EQ(device->svod_base_offset(), c.base_offset);
    EXPECT_EQ(log.Count(c.level, c.message, "fs"), 1);
    EXPECT_TRUE(device->is_read_only());
    qel::test::ExpectTreeMatches(*device, builder.tree());
    EXPECT_EQ(ChildNames(device->ResolvePath("")),
              (std::vector<std::string>{"default.xex", "media", "saves"}));
  }
}

TEST_F(SvodVolumeTest, StartDataBlockShiftsEveryBlock) {
  // One layout with separate data files and one without.
  for (SvodLayout layout : {SvodLayout::kEnhancedGdf, SvodLayout::kSingleFile}) {
    SvodPackageOptions options = WithLayout(layout);
    options.start_data_block = 0x40;
    SvodPackageBuilder builder(options);
    AddStandardFiles(builder);
    auto device = Mount(builder);
    // Shows that the shift took effect in the builder. Without it the tree comparison would say
    // nothing about the start block.
    EXPECT_GT(builder.root_block(), 0x40u);
    qel::test::ExpectTreeMatches(*device, builder.tree());
  }
}

TEST_F(SvodVolumeTest, BlockRecordsJoinContiguousBlocks) {
  SvodPackageBuilder builder;
  AddStandardFiles(builder);
  auto device = Mount(builder);

  const std::vector<Record>& xex = Records(*device, "\\default.xex");
  ASSERT_EQ(xex.size(), 1u);
  // Adjacent blocks are joined into one record of whole blocks, 3 * 2048 = 6144. The entry's size,
  // not the record, ends the reading at 5000 bytes.
  EXPECT_EQ(xex[0].length, 6144u);
  EXPECT_EQ(xex[0].offset, builder.BlockLocation(builder.FirstBlock("default.xex")).address);
  EXPECT_EQ(ReadWholeFile(device->ResolvePath("\\default.xex"), 8192).size(), 5000u);

  fs::Entry* empty = device->ResolvePath("\\media\\empty.bin");
  const std::vector<Record>& empty_records = Records(*device, "\\media\\empty.bin");
  // Unlike in an STFS package, an empty file has a record here, one block long; its size of 0
  // keeps that block from being read.
  ASSERT_EQ(empty_records.size(), 1u);
  EXPECT_EQ(empty_records[0].length, 2048u);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->allocation_size(), 4096u);

  // 501 blocks cross one hash block: two runs.
  const std::vector<Record>& movie = Records(*device, "\\media\\movie.bik");
  ASSERT_EQ(movie.size(), 2u);
  EXPECT_EQ(movie[0].length + movie[1].length, 501u * 2048);
  // The second run starts one 4096-byte hash block after the end of the first. Joining the two
  // would read hashes as file data.
  EXPECT_EQ(movie[1].offset, movie[0].offset + movie[0].length + 4096);
}

TEST_F(SvodVolumeTest, EntriesCarryTheRootTime) {
  SvodPackageBuilder builder;
  AddStandardFiles(builder);
  auto device = Mount(builder);
  struct Case {
    const char* path;
    std::uint32_t attributes;
    std::uint64_t size;
    // Counted in units of 4096 bytes although blocks have 2048: 5000 bytes give 8192, and a single
    // byte gives 4096. Folders have none.
    std::uint64_t allocation_size;
  } cases[] = {
      {"", 0x10, 0, 0},
      {"\\media", 0x11, 0, 0},
      {"\\saves", 0x11, 0, 0},
      {"\\default.xex", 0x81, 5000, 8192},
      {"\\media\\sub\\x.txt", 0x81, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::Entry* entry = device->ResolvePath(c.path);
    ASSERT_NE(entry, nullptr);
    // Folders below the root carry the read-only bit as well, 0x10 + 0x01 = 0x11, while the root
    // has the directory bit alone.
    EXPECT_EQ(entry->attributes(), c.attributes);
    EXPECT_EQ(entry->size(), c.size);
    EXPECT_EQ(entry->allocation_size(), c.allocation_size);
    // All three times of an entry come from the one root time, for files and folders alike.
    EXPECT_EQ(entry->create_timestamp(), kRootTime);
    EXPECT_EQ(entry->access_timestamp(), kRootTime);
    EXPECT_EQ(entry->write_timestamp(), kRootTime);
  }
}

TEST_F(SvodVolumeTest, DataInLaterDataFilesIsRead) {
  // Enhanced GDF with S = 0: block b is t = b + 2; 82824 blocks per data file.
  SvodPackageBuilder builder(WithLayout(SvodLayout::kEnhancedGdf));
  builder.AddFile("small.bin", PatternBytes(100, 3));
  // Placed at t = 82823, the last block of data file 0. The file needs three blocks, so the other
  // two begin data file 1.
  builder.AddFileAt("span.bin", PatternBytes(2 * 2048 + 100, 4), 82823 - 2);
  // t = 82830 is block 82830 - 82824 = 6 of data file 1, behind the two blocks of span.bin.
  builder.AddFileAt("far.bin", PatternBytes(3000, 5), 82830 - 2);
  builder.Build();
  EXPECT_EQ(builder.data_file_count(), 2u);
  auto device = MountPath(Write(builder));
  EXPECT_EQ(device->data_file_count(), 2u);
  qel::test::ExpectTreeMatches(*device, builder.tree());
  const std::vector<Record>& span = Records(*device, "\\span.bin");
  ASSERT_EQ(span.size(), 2u);
  EXPECT_EQ(span[0].file, 0u);
  // The block's own position plus the 204 hash blocks before it: 82823 * 2048 + 204 * 4096 =
  // 0xA28F800.
  EXPECT_EQ(span[0].offset, 0xA28F800u);
  EXPECT_EQ(span[1].file, 1u);
  // Two hash blocks precede the first data block of a data file, 2 * 4096 = 0x2000. Offsets start
  // again in each data file, so a record needs the file number too.
  EXPECT_EQ(span[1].offset, 0x2000u);
  EXPECT_EQ(span[1].length, 4096u);
}

TEST_F(SvodVolumeTest, FragmentsAreTakenInNameOrder) {
  SvodPackageBuilder builder(WithLayout(SvodLayout::kXsf));
  builder.AddFile("zero.bin", PatternBytes(700, 6));
  // One file is put into each of the later fragments, so that taking the fragments in a wrong
  // order gives wrong data.
  builder.AddFileAt("one.bin", PatternBytes(800, 7), 82824 + 3);
  builder.AddFileAt("two.bin", PatternBytes(900, 8), 2 * 82824 + 3);
  builder.Build();
  // The loop below reads exactly three fragments.
  ASSERT_EQ(builder.data_file_count(), 3u);
  const stdfs::path package = Write(builder);
  const stdfs::path folder = SvodPackageBuilder::FragmentFolder(package);
  // Renamed a, b and c, and created in the order c, a, b.
  std::string data[3];
  for (int i = 0; i < 3; ++i) {
    const stdfs::path fragment = folder / ("Data000" + std::to_string(i));
    // Read before the original is removed; afterwards the folder holds nothing but the renamed
    // copies.
    data[i] = TempDir::ReadFile(fragment);
    stdfs::remove(fragment);
  }
  temp_.WriteFile("package.data/c", data[2]);
  temp_.WriteFile("package.data/a", data[0]);
  temp_.WriteFile("package.data/b", data[1]);
  LogCapture log;
  auto device = MountPath(package);
  EXPECT_EQ(log.Count(spdlog::level::info, "SVOD successfully mapped 3 files.", "fs"), 1);
  // The package file with the header counts as well, not just the fragments.
  EXPECT_EQ(device->files_total_size(),
            stdfs::file_size(package) + data[0].size() + data[1].size() + data[2].size());
  qel::test::ExpectTreeMatches(*device, builder.tree());
  // Unmounted first: a host may keep a file that is still open.
  device.reset();

  // The header still says 3, so the count check is what fails.
  stdfs::remove(folder / "c");
  LogCapture missing;
  MountPath(package, false);
  EXPECT_EQ(missing.Count(spdlog::level::err, "SVOD expecting 3 data fragments, but 2 are present.",
                          "fs"),
            1);
  // The general message follows the specific one and carries the error code: -30 here, -10 when a
  // fragment cannot be mapped.
  EXPECT_EQ(missing.Count(spdlog::level::err, "Failed to open STFS container: -30", "fs"), 1);

  // A folder in place of the fragment brings the count back to three, so the mount gets past the
  // count check and fails at mapping.
  stdfs::create_directory(folder / "c");
  LogCapture folder_fragment;
  MountPath(package, false);
  // The mapping failure itself is logged at info level; the error is the general message after it.
  EXPECT_EQ(folder_fragment.Count(spdlog::level::info, "Failed to map SVOD file", "fs"), 1);
  EXPECT_EQ(folder_fragment.Count(spdlog::level::err, "Failed to open STFS container: -10", "fs"),
            1);

  stdfs::remove_all(folder);
  LogCapture no_folder;
  MountPath(package, false);
  EXPECT_EQ(no_folder.Count(spdlog::level::err, "STFS container is multi-file, but path", "fs"), 1);
}

TEST_F(SvodVolumeTest, MagicBlocksThatAreMissingAreRefused) {
  struct Case {
    const char* name;
    SvodLayout layout;
    // 0 means no damage of this kind; a case uses either this field or the next.
    std::uint64_t magic;     // where the damage goes
    std::uint64_t truncate;  // data file 0's new size, 0 to keep it
    const char* message;
  } cases[] = {
      {"enhanced GDF without its magic", SvodLayout::kEnhancedGdf, 0x2000, 0,
       "SVOD uses an EGDF layout, but the magic block was not found."},
      {"enhanced GDF cut before its magic", SvodLayout::kEnhancedGdf, 0, 0x2010,
       "ReadSVOD failed to read SVOD magic at 0x2000"},
      {"no magic anywhere", SvodLayout::kSingleFile, 0xD000, 0,
       "Could not locate SVOD magic block."},
      {"cut before 0xD000", SvodLayout::kSingleFile, 0, 0xC000,
       "ReadSVOD failed to read SVOD magic at 0xD000"},
      {"root data cut off", SvodLayout::kXsf, 0, 0x12020,
       "ReadSVOD failed to read root block data at 0x12014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SvodPackageBuilder builder(WithLayout(c.layout));
    AddStandardFiles(builder);
    builder.Build();
    // Spelled like the real magic, MICROSOFT*XBOX*MEDIA, up to its last letter, so comparing just
    // the beginning would still accept it.
    if (c.magic) builder.data_file(0).Write(c.magic, std::string_view("MICROSOFT*XBOX*MEDIUM"));
    // The cuts fall inside what is read. 0x2010 leaves 16 of the magic's 20 bytes, and 0x12020
    // leaves 12 bytes of the root data that starts at 0x12014, right behind the magic.
    if (c.truncate) builder.data_file(0).Resize(c.truncate);
    LogCapture log;
    MountPath(Write(builder), false);
    EXPECT_EQ(log.Count(spdlog::level::err, c.message, "fs"), 1);
  }
}

TEST_F(SvodVolumeTest, ASmallSingleFilePackageIsFoundAt0xD000) {
  // Too short to hold anything at 0x12000; the probe there must not end the
  // search.
  SvodPackageBuilder builder;
  builder.AddFile("a", "tiny");
  builder.Build();
  // 0x12014 is the end of a 20-byte magic at 0x12000. If the package grew to that size, the test
  // would no longer cover the short read.
  ASSERT_LT(builder.package().size(), 0x12014u);
  auto device = MountPath(Write(builder));
  // 4 is the single-file layout.
  EXPECT_EQ(device->svod_layout(), 4u);
  EXPECT_EQ(ReadWholeFile(device->ResolvePath("\\a")), "tiny");
}

TEST_F(SvodVolumeTest, DamagedTreesAreRefused) {
  struct Case {
    const char* name;
    // Runs between Build() and Write(), on a package no other case has touched.
    void (*damage)(SvodPackageBuilder& builder);
    const char* message;
  } cases[] = {
      {"a node's subtree is the node itself",
       [](SvodPackageBuilder& b) {
         // A node's first field is a 16-bit subtree position, counted in units of 4 bytes from the
         // start of the directory. The distance between the two addresses divided by 4 is thus the
         // node's own position.
         const auto node = b.NodeLocation("media\\sub");
         const auto root = b.BlockLocation(b.FirstBlock("media"));
         b.data_file(node.file_index)
             .WriteLE16(node.address,
                        static_cast<std::uint16_t>((node.address - root.address) / 4));
       },
       "leads back to an entry already read"},
      {"a folder's data is its parent's",
       [](SvodPackageBuilder& b) {
         // Offset 4 holds the block of the folder's listing. With its parent's block there,
         // media\sub would contain itself without end.
         const auto node = b.NodeLocation("media\\sub");
         b.data_file(node.file_index).WriteLE32(node.address + 4, b.FirstBlock("media"));
       },
       "leads back to an entry already read"},
      {"a file's data runs past the data files",
       [](SvodPackageBuilder& b) {
         // Offset 8 holds the data size. The first block stays valid; it is the length of almost 2
         // GiB that leaves the package.
         const auto node = b.NodeLocation("default.xex");
         b.data_file(node.file_index).WriteLE32(node.address + 8, 0x7FFFFFFF);
       },
       "lies outside the data files"},
      {"a folder lies in a data file that is not open",
       [](SvodPackageBuilder& b) {
         // Five whole data files further on, while this layout has a single file open.
         const auto node = b.NodeLocation("media");
         b.data_file(node.file_index).WriteLE32(node.address + 4, 5 * 82824);
       },
       "which is not open"},
      {"a subtree ordinal points past the data file",
       [](SvodPackageBuilder& b) {
         // 0xFFFF is taken as a position and not as an end marker: 0xFFFF * 4 = 262140 bytes into
         // the directory, past the end of this small package.
         const auto node = b.NodeLocation("saves");
         b.data_file(node.file_index).WriteLE16(node.address, 0xFFFF);
       },
       "ReadEntrySVOD failed to read directory entry at 0x"},
      // The entry would take its parent's path and name.
      {"a file's name is empty",
       [](SvodPackageBuilder& b) {
         // Offset 13 holds the length of the name.
         const auto node = b.NodeLocation("media\\sub\\x.txt");
         b.data_file(node.file_index).WriteU8(node.address + 13, 0);
       },
       "SVOD directory 'media\\sub' holds an entry named '': empty or with a path separator"},
      {"a folder's name holds a slash",
       [](SvodPackageBuilder& b) {
         // The name starts at offset 14, so 14 + 2 is the 'd' of media.
         const auto node = b.NodeLocation("media");
         b.data_file(node.file_index).WriteU8(node.address + 14 + 2, '/');
       },
       "holds an entry named 'me/ia': empty or with a path separator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Small: the package ends soon after its directories.
    SvodPackageBuilder builder;
    builder.AddFile("default.xex", PatternBytes(5000, 1));
    builder.AddFile("media\\empty.bin", "");
    builder.AddFile("media\\sub\\x.txt", "x");
    builder.AddDirectory("saves");
    builder.Build();
    c.damage(builder);
    LogCapture log;
    // Damage deep in the tree has to fail the whole mount. Entries read before it must not stay
    // reachable, which the null root below checks.
    auto device = MountPath(Write(builder), false);
    EXPECT_EQ(log.Count(spdlog::level::err, c.message, "fs"), 1);
    EXPECT_EQ(device->ResolvePath(""), nullptr);
  }
}

TEST_F(SvodVolumeTest, NodesCutOffByTheDataFileEndAreRefused) {
  // Without files the package ends with the root directory's last node.
  struct Case {
    // Bytes taken off the end. The node has 14 fixed bytes and a 25-byte name, 39 in all. Cutting
    // 1 or 25 damages just the name; 26 reaches the last fixed byte, and 39 removes the node.
    std::uint64_t cut;
    const char* message;
  } cases[] = {{1, "failed to read directory entry name at 0x"},
               {25, "failed to read directory entry name at 0x"},
               {26, "failed to read directory entry at 0x"},
               {39, "failed to read directory entry at 0x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    SvodPackageBuilder builder;
    builder.AddDirectory("a_folder_with_a_long_name");
    builder.Build();
    // The default layout keeps the directories in the package file itself, so shortening that file
    // cuts the node.
    builder.package().Resize(builder.package().size() - c.cut);
    LogCapture log;
    MountPath(Write(builder), false);
    EXPECT_EQ(log.Count(spdlog::level::err, c.message, "fs"), 1);
  }
}

TEST_F(SvodVolumeTest, TotalUnitsCountTheDataAfterTheHeader) {
  SvodPackageBuilder single;
  AddStandardFiles(single);
  auto device = Mount(single);
  // 0xB000 is the base offset of a single file, so the header area is not counted. The division
  // drops a unit that is not full.
  EXPECT_EQ(device->total_allocation_units(), (single.package().size() - 0xB000) / 4096);
  EXPECT_EQ(device->available_allocation_units(), 0u);

  SvodPackageBuilder fragments(WithLayout(SvodLayout::kEnhancedGdf));
  AddStandardFiles(fragments);
  fragments.Build();
  // The header size field 0: the data starts right after the header.
  fragments.package().WriteBE32(0x340, 0);
  // A name of its own, because the first device is still mounted on "package".
  auto split = MountPath(Write(fragments, "split"));
  // The package file and the data file are added up first, then 0x971A, the length of the header,
  // is taken off once.
  EXPECT_EQ(split->total_allocation_units(),
            (fragments.package().size() + fragments.data_file(0).size() - 0x971A) / 4096);
}

}  // namespace

/*
 * Builds GDFX disc images in memory, writes them to a temporary folder and mounts them with
 * DiscImageDevice. Good images are compared with the builder's own record of the tree, then read,
 * mapped and queried through their entries. Bad ones are made by building a good image and
 * overwriting single fields or cutting off its end, so each failure has one known cause. Refused
 * mounts are told apart by the captured log, because Initialize only reports true or false.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/volume_format.h"
#include "qel/core/mapped_memory.h"
#include "qel/core/string_buffer.h"
#include "qel/filesystem/devices/disc_image_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/gdfx_builder.h"
#include "qel_test/log_capture.h"
#include "qel_test/sparse_file.h"
#include "qel_test/temp_dir.h"
#include "volume_test_util.h"

namespace {

namespace fs = qel::filesystem;
using qel::test::ChildNames;
using qel::test::GdfxImageBuilder;
using qel::test::LogCapture;
using qel::test::PatternBytes;
using qel::test::ReadWholeFile;
using qel::test::SparseFile;
using qel::test::TempDir;

constexpr const char* kMount = "\\Device\\Cdrom0";

class DiscImageDeviceTest : public ::testing::Test {
 protected:
  // A small disc: files in the root and in nested folders, one empty file,
  // one spanning several sectors, one empty folder.
  static void AddStandardFiles(GdfxImageBuilder& builder) {
    builder.AddFile("default.xex", PatternBytes(3000, 1));
    builder.AddFile("media\\movie.bik", PatternBytes(9000, 2));
    builder.AddFile("media\\empty.txt", "");
    builder.AddFile("media\\sub\\deep.bin", PatternBytes(100, 3));
    builder.AddDirectory("saves");
  }

  // Writes the image to disk, mounts it and checks the outcome against expect_success. The device
  // is returned even when mounting was meant to fail. The checks are non-fatal because a function
  // that returns a value cannot use ASSERT. A test that keeps one device alive while mounting
  // another image should pass a different name, or the first image's file is overwritten under it.
  std::unique_ptr<fs::DiscImageDevice> Mount(const SparseFile& image, bool expect_success = true,
                                             const char* name = "disc.iso") {
    std::filesystem::path path = temp_ / name;
    EXPECT_TRUE(image.WriteTo(path));
    auto device = std::make_unique<fs::DiscImageDevice>(kMount, path);
    EXPECT_EQ(device->Initialize(), expect_success);
    return device;
  }

  TempDir temp_;
};

// Places the same volume at each offset the device knows and expects it to be found there, with
// the whole tree readable relative to that offset.
TEST_F(DiscImageDeviceTest, MountsAtEachGamePartitionOffset) {
  for (std::uint64_t offset : fs::DiscImageDevice::kGamePartitionOffsets) {
    SCOPED_TRACE(offset);
    GdfxImageBuilder builder(offset);
    AddStandardFiles(builder);
    auto device = Mount(builder.Build());
    EXPECT_EQ(device->game_partition_offset(), offset);
    qel::test::ExpectTreeMatches(*device, builder.tree());
  }
}

// Each image ends before a complete descriptor could be read. The root directory size is a 4-byte
// field at offset 24, so a descriptor needs 28 bytes; with 27 the last byte of that field is
// missing even though the magic is in place.
TEST_F(DiscImageDeviceTest, ProbesStopAtTheImageEnd) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool magic;  // at 0x10000
    fs::DiscImageDevice::Error error;
  } cases[] = {
      {"exactly 0x10000 bytes", 0x10000, false, fs::DiscImageDevice::Error::kNoVolumeDescriptor},
      {"descriptor one byte short", 0x10000 + 27, true,
       fs::DiscImageDevice::Error::kNoVolumeDescriptor},
      {"no magic anywhere", 0x10000000, false, fs::DiscImageDevice::Error::kNoVolumeDescriptor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile image;
    if (c.magic) image.Write(0x10000, std::string_view(qel::test::kGdfxMagic));
    // Set after the write so that the case's size decides where the image ends, whether that
    // extends it or cuts it.
    image.Resize(c.size);
    LogCapture log;
    Mount(image, false);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "Failed to verify disc image header: " +
                            std::to_string(static_cast<int>(c.error)),
                        "fs"),
              1);
  }
}

// Both limits are inclusive: 13 and 0x2000000 (32 MiB) mount, while 12 and 0x2000001 do not. Only
// the size field changes and the tree stays intact. Names start 14 bytes into a node, so 13 bytes
// is less than any node of this tree takes, yet the image mounts: the field is checked for range
// but does not limit how far nodes are read.
TEST_F(DiscImageDeviceTest, RootDirectorySizeMustLieBetween13And32MiB) {
  struct Case {
    std::uint32_t size;
    bool accepted;
  } cases[] = {{12, false}, {13, true}, {0x2000000, true}, {0x2000001, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    GdfxImageBuilder builder;
    AddStandardFiles(builder);
    SparseFile image = builder.Build();
    // The root directory size sits 24 bytes into the descriptor.
    image.WriteLE32(builder.descriptor_offset() + 24, c.size);
    LogCapture log;
    Mount(image, c.accepted);
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to verify disc image header: -31", "fs"),
              c.accepted ? 0 : 1);
  }
}

// Nodes form a binary tree, and children must be listed as left subtree, node, right subtree.
// Listing them in the order they are stored would put b first, since it is the root node.
TEST_F(DiscImageDeviceTest, ChildrenComeInTreeOrder) {
  GdfxImageBuilder builder;
  builder.AddFile("c", "3");
  builder.AddFile("a", "1");
  builder.AddFile("b", "2");
  auto device = Mount(builder.Build());
  // The builder made b the root node (ordinal 0) with a on its left and c on
  // its right.
  EXPECT_EQ(builder.NodeOffset("b"), builder.DataOffset(""));
  EXPECT_EQ(ChildNames(device->ResolvePath("")), (std::vector<std::string>{"a", "b", "c"}));

  GdfxImageBuilder many;
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    // Alternating "File" and "file" tells the orders apart: a case-sensitive sort would put all
    // the upper-case names first. The zero-padded number makes the text order equal the order of
    // creation.
    char name[16];
    std::snprintf(name, sizeof(name), i % 2 ? "File%03d" : "file%03d", i);
    names.push_back(name);
    many.AddFile(name, std::to_string(i));
  }
  // Needs its own file name because the first device still has disc.iso open.
  auto big = Mount(many.Build(), true, "many.iso");
  EXPECT_EQ(ChildNames(big->ResolvePath("")), names);  // case-insensitive name order
  qel::test::ExpectTreeMatches(*big, many.tree());
}

// Allocation sizes round up to 512 bytes with one unit as the minimum: 513 bytes take 1024, 512
// take 512, and an empty file still takes 512. Files report 0x81 and folders 0x11. All three
// timestamps are the same fixed value for every entry.
TEST_F(DiscImageDeviceTest, EntriesAreReadOnlyWithSectorRoundedSizes) {
  GdfxImageBuilder builder;
  builder.AddFile("empty", "");
  builder.AddFile("one", "x");
  builder.AddFile("sector", PatternBytes(512, 4));
  builder.AddFile("more", PatternBytes(513, 5));
  builder.AddDirectory("folder\\inner");
  auto device = Mount(builder.Build());
  struct Case {
    const char* path;
    std::uint32_t attributes;
    std::uint64_t size;
    std::uint64_t allocation_size;
  } cases[] = {
      {"\\empty", 0x81, 0, 512},   {"\\one", 0x81, 1, 512},           {"\\sector", 0x81, 512, 512},
      {"\\more", 0x81, 513, 1024}, {"\\folder\\inner", 0x11, 0, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::Entry* entry = device->ResolvePath(c.path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->attributes(), c.attributes);
    EXPECT_EQ(entry->size(), c.size);
    EXPECT_EQ(entry->allocation_size(), c.allocation_size);
    EXPECT_EQ(entry->create_timestamp(), 0x019DB1DED53E8000u);
    EXPECT_EQ(entry->access_timestamp(), 0x019DB1DED53E8000u);
    EXPECT_EQ(entry->write_timestamp(), 0x019DB1DED53E8000u);
  }
  fs::Entry* folder = device->ResolvePath("\\folder");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->attributes(), 0x11u);
  EXPECT_GT(folder->size(), 13u);  // its node data
  EXPECT_TRUE(device->is_read_only());
  // Creating an entry on a read-only device yields null, not an error status.
  EXPECT_EQ(folder->CreateEntry("new", 0x80), nullptr);
}

// A read that starts inside the file is shortened to what is left: 100 bytes asked at offset 90 of
// 100 give 10. One that starts at or past the end reports end of file, which for an empty file
// already happens at offset 0. A folder instead succeeds with nothing read.
TEST_F(DiscImageDeviceTest, ReadsStopAtTheEndOfTheFile) {
  GdfxImageBuilder builder;
  const std::string data = PatternBytes(100, 6);
  builder.AddFile("hundred", data);
  builder.AddFile("zero", "");
  builder.AddDirectory("folder");
  builder.AddFile("folder\\x", "x");
  auto device = Mount(builder.Build());
  struct Case {
    const char* path;
    std::size_t offset;
    std::size_t length;
    qel::X_STATUS status;
    std::size_t read;
  } cases[] = {
      {"\\hundred", 90, 100, qel::X_STATUS_SUCCESS, 10},
      {"\\hundred", 0, 100, qel::X_STATUS_SUCCESS, 100},
      {"\\hundred", 99, 1, qel::X_STATUS_SUCCESS, 1},
      {"\\hundred", 100, 10, qel::X_STATUS_END_OF_FILE, 0},
      {"\\hundred", 5000, 10, qel::X_STATUS_END_OF_FILE, 0},
      {"\\zero", 0, 10, qel::X_STATUS_END_OF_FILE, 0},
      // A folder has a size (its node data) but reads as empty.
      {"\\folder", 4, 10, qel::X_STATUS_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
    fs::Entry* entry = device->ResolvePath(c.path);
    ASSERT_NE(entry, nullptr);
    fs::File* file = nullptr;
    ASSERT_EQ(entry->Open(fs::File::kGenericRead, &file), qel::X_STATUS_SUCCESS);
    std::vector<std::uint8_t> buffer(c.length, 0xEE);
    // An unlikely starting value, so that a successful read that forgets to store its count fails
    // the comparison. The 0xEE fill does the same for bytes that are counted but never copied.
    std::size_t read = 12345;
    EXPECT_EQ(file->ReadSync(buffer, c.offset, &read), c.status);
    if (c.status == qel::X_STATUS_SUCCESS) {
      EXPECT_EQ(read, c.read);
      // The expected bytes come from the 100-byte file in every case; the folder row fits because
      // it compares zero bytes. The min keeps substr from throwing if an offset lies past the end
      // of the data.
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(read)),
                data.substr(std::min(c.offset, data.size()), read));
    }
    file->Destroy();
  }

  fs::File* file = nullptr;
  // Opening for writing is allowed; the refusal comes later, from the write and the length change.
  ASSERT_EQ(device->ResolvePath("\\hundred")->Open(fs::File::kGenericWrite, &file),
            qel::X_STATUS_SUCCESS);
  std::size_t written = 0;
  const std::uint8_t byte = 1;
  EXPECT_EQ(file->WriteSync({&byte, 1}, 0, &written), qel::X_STATUS_ACCESS_DENIED);
  EXPECT_EQ(file->SetLength(0), qel::X_STATUS_ACCESS_DENIED);
  file->Destroy();
}

// A length of 0 means up to the end of the file, so offset 100 gives 4900 of the 5000 bytes. A
// length that runs too far is shortened, as 4000 plus 2000 gives 1000. Offset 5000 is still valid
// and gives an empty view, while 5001 gives null. Asking for write access gives null as well.
TEST_F(DiscImageDeviceTest, MappedViewsCoverTheFileData) {
  GdfxImageBuilder builder;
  const std::string data = PatternBytes(5000, 7);
  builder.AddFile("data.bin", data);
  auto device = Mount(builder.Build());
  fs::Entry* entry = device->ResolvePath("\\data.bin");
  ASSERT_TRUE(entry->can_map());
  using Mode = qel::memory::MappedMemory::Mode;
  struct Case {
    Mode mode;
    std::size_t offset;
    std::size_t length;
    bool mapped;
    std::size_t size;
  } cases[] = {
      {Mode::kRead, 0, 0, true, 5000},    {Mode::kRead, 100, 50, true, 50},
      {Mode::kRead, 100, 0, true, 4900},  {Mode::kRead, 4000, 2000, true, 1000},
      {Mode::kRead, 5000, 0, true, 0},    {Mode::kRead, 5001, 0, false, 0},
      {Mode::kReadWrite, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto view = entry->OpenMapped(c.mode, c.offset, c.length);
    ASSERT_EQ(view != nullptr, c.mapped);
    // Rows that expect no view are finished here, as the null was already checked above.
    if (!view) continue;
    ASSERT_EQ(view->size(), c.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->data()), view->size()),
              data.substr(c.offset, c.size));
  }
}

TEST_F(DiscImageDeviceTest, VolumeQueriesAndDump) {
  GdfxImageBuilder builder;
  builder.AddFile("a\\b", "1");
  builder.AddFile("c", "2");
  SparseFile image = builder.Build();
  auto device = Mount(image);
  EXPECT_EQ(device->name(), "GDFX");
  EXPECT_EQ(device->attributes(), 0u);
  EXPECT_EQ(device->component_name_max_length(), 255u);
  // Units are counted over the whole image file, including everything outside the game's own data.
  EXPECT_EQ(device->total_allocation_units(), image.size() / 512);
  EXPECT_EQ(device->available_allocation_units(), 0u);
  EXPECT_EQ(device->sectors_per_allocation_unit(), 1u);
  EXPECT_EQ(device->bytes_per_sector(), 512u);
  qel::string::StringBuffer dump;
  device->Dump(&dump);
  // The dump starts with a blank line because the root has an empty name; each level below is
  // indented by two more spaces.
  EXPECT_EQ(dump.to_string(), "\n  a\n    b\n  c\n");
  // Lookup ignores case, but the path that comes back keeps the spelling stored in the image.
  EXPECT_EQ(device->ResolvePath("\\A\\B")->absolute_path(), "\\Device\\Cdrom0\\a\\b");
}

// Follows the route a guest path takes: the link "dvd:" leads to the mount path, the device
// resolves the rest without regard to case, and the opened file leads back to an entry with the
// right data.
TEST_F(DiscImageDeviceTest, OpensThroughTheVirtualFileSystem) {
  GdfxImageBuilder builder;
  const std::string data = PatternBytes(7000, 8);
  builder.AddFile("media\\intro.wmv", data);
  fs::VirtualFileSystem vfs;
  // The file system takes over the device here, so the test keeps no pointer to it.
  ASSERT_TRUE(vfs.RegisterDevice(Mount(builder.Build())));
  ASSERT_TRUE(vfs.RegisterSymbolicLink("dvd:", kMount));
  fs::File* file = nullptr;
  fs::FileAction action{};
  ASSERT_EQ(vfs.OpenFile(nullptr, "dvd:\\media\\INTRO.wmv", fs::FileDisposition::kOpen,
                         fs::File::kGenericRead, false, true, &file, &action),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(ReadWholeFile(file->entry()), data);
  file->Destroy();
}

// An empty file exists and can be opened, but a mapping of zero bytes cannot be made, so it fails
// with the same message as a missing one. The device is built by hand because Mount would first
// write an image to the path.
TEST_F(DiscImageDeviceTest, MissingOrEmptyImagesCannotBeMapped) {
  std::filesystem::path empty = temp_.WriteFile("empty.iso", "");
  for (const std::filesystem::path& path : {temp_ / "missing.iso", empty}) {
    SCOPED_TRACE(path.native());
    LogCapture log;
    fs::DiscImageDevice device(kMount, path);
    EXPECT_FALSE(device.Initialize());
    EXPECT_EQ(log.Count(spdlog::level::err, "Disc image could not be mapped", "fs"), 1);
  }
}

// Damage done to a good image; each must fail to mount with its reason.
TEST_F(DiscImageDeviceTest, DamagedTreesAreRefused) {
  // Each damage function overwrites one field of an otherwise good image and may use nothing but
  // its arguments, as a lambda with captures would not convert to this pointer type. The offsets
  // they use within a node are 0 for a subtree ordinal, 4 for the first sector, 8 for the length,
  // 13 for the name length and 14 for the name.
  struct Case {
    const char* name;
    void (*damage)(const GdfxImageBuilder& builder, SparseFile& image);
    const char* reason;
  } cases[] = {
      {"a node's subtree is the node itself",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         // Ordinals count 4-byte steps from the start of the folder's data, so a node 40 bytes in
         // has ordinal 10. Pointing a node at its own ordinal makes a loop that would never end if
         // visited nodes were not remembered.
         const std::uint64_t node = b.NodeOffset("default.xex");
         image.WriteLE16(node, static_cast<std::uint16_t>((node - b.DataOffset("")) / 4));
       },
       "leads back to an entry already read"},
      {"a folder's data is its parent's",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         // The folder now lists the root's nodes, itself among them, so following it would nest
         // without end.
         image.WriteLE32(b.NodeOffset("media") + 4, b.FirstSector(""));
       },
       "leads back to an entry already read"},
      {"a file's data runs past the image",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         // The start is still valid here; only start plus length leaves the image. The next case
         // moves the start instead.
         image.WriteLE32(b.NodeOffset("default.xex") + 8, 0x7FFFFFFF);
       },
       "lies outside the image"},
      {"a file's data starts past the image",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         image.WriteLE32(b.NodeOffset("default.xex") + 4, 0x00FFFFFF);
       },
       "lies outside the image"},
      {"a folder's data starts past the image",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         image.WriteLE32(b.NodeOffset("media") + 4, 0x00FFFFFF);
       },
       "beyond the image"},
      {"a subtree ordinal points past the image",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         // 0xFFFF times 4 is 262140 bytes past the start of the root's data, farther than this
         // small image reaches.
         image.WriteLE16(b.NodeOffset("saves"), 0xFFFF);
       },
       "lies outside the image"},
      // The entry would take its parent's path and name.
      {"a folder's name is empty",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         image.WriteU8(b.NodeOffset("media\\sub") + 13, 0);
       },
       "GDFX directory 'media' holds an entry named '': empty or with a path separator"},
      {"a file's name holds a backslash",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         image.WriteU8(b.NodeOffset("default.xex") + 14 + 3, '\\');
       },
       "holds an entry named 'def\\ult.xex': empty or with a path separator"},
      {"a folder's name holds a slash",
       [](const GdfxImageBuilder& b, SparseFile& image) {
         image.WriteU8(b.NodeOffset("saves") + 14, '/');
       },
       "holds an entry named '/aves': empty or with a path separator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GdfxImageBuilder builder;
    AddStandardFiles(builder);
    SparseFile image = builder.Build();
    c.damage(builder, image);
    LogCapture log;
    Mount(image, false);
    // Two messages are expected for each refusal: the specific reason, then the general failure
    // below with its code.
    EXPECT_EQ(log.Count(spdlog::level::err, c.reason, "fs"), 1);
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to read all GDFX entries: -1", "fs"), 1);
  }
}

TEST_F(DiscImageDeviceTest, NodesCutOffByTheImageEndAreRefused) {
  // Without files the image ends with the root directory's last node.
  GdfxImageBuilder builder;
  // The name has 25 characters and is the last thing in the image. Cutting 1 to 25 bytes therefore
  // damages only the name, while from 26 on the cut reaches the node's fixed 14-byte part, and a
  // different message is due.
  builder.AddDirectory("a_folder_with_a_long_name");
  SparseFile whole = builder.Build();
  struct Case {
    std::uint64_t cut;
    const char* reason;
  } cases[] = {{1, "name at"}, {25, "name at"}, {26, "entry at"}, {30, "entry at"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    // A fresh copy for each case, so that every cut is measured from the whole image.
    SparseFile image = whole;
    image.Resize(whole.size() - c.cut);
    LogCapture log;
    Mount(image, false);
    EXPECT_EQ(log.Count(spdlog::level::err, c.reason, "fs"), 1);
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to read all GDFX entries: -1", "fs"), 1);
  }
}

}  // namespace

// The disc-image reader, the copy of an image's files into the game folder
// and the game-file check.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qel_test/gdfx_builder.h"
#include "qel_test/log_capture.h"
#include "qel_test/sparse_file.h"
#include "qel_test/temp_dir.h"
#include "install/iso_installer.h"

namespace {

namespace fs = std::filesystem;
using qel::test::SparseFile;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A directory node as the image stores it; ordinals in 4-byte units.
struct RawNode {
  std::string name;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::uint32_t sector = 0;
  std::uint32_t size = 0;
  std::uint8_t attributes = 0;
};

// An image written node by node, so that a test decides the tree's shape
// and can spoil any field.
class RawImage {
 public:
  explicit RawImage(std::uint64_t partition, std::uint32_t root_sector = 33,
                    std::uint32_t root_size = 2048)
      : partition_(partition) {
    file.Write(partition + 0x10000, qel::test::kGdfxMagic);
    file.WriteLE32(partition + 0x10014, root_sector);
    file.WriteLE32(partition + 0x10018, root_size);
  }
  std::uint64_t SectorOffset(std::uint32_t sector) const { return partition_ + sector * 2048ull; }
  // Writes the node at `node_offset` bytes into the folder at `sector`.
  void Node(std::uint32_t sector, std::uint32_t node_offset, const RawNode& node) {
    const std::uint64_t at = SectorOffset(sector) + node_offset;
    file.WriteLE16(at, node.left);
    file.WriteLE16(at + 2, node.right);
    file.WriteLE32(at + 4, node.sector);
    file.WriteLE32(at + 8, node.size);
    file.WriteU8(at + 12, node.attributes);
    file.WriteU8(at + 13, static_cast<std::uint8_t>(node.name.size()));
    file.Write(at + 14, node.name);
  }
  void Data(std::uint32_t sector, const std::string& bytes) { file.Write(SectorOffset(sector), bytes); }

  SparseFile file;

 private:
  std::uint64_t partition_;
};

class IsoTest : public ::testing::Test {
 protected:
  fs::path Write(const SparseFile& file, const char* name = "game.iso") {
    const fs::path path = dir_ / name;
    EXPECT_TRUE(file.WriteTo(path));
    return path;
  }
  // The reader's result, its message and its entries.
  bool Read(const SparseFile& file, std::string& error, std::vector<sorvane::IsoFileEntry>* entries = nullptr) {
    sorvane::IsoReader reader;
    const bool ok = sorvane::ReadIsoDirectoryTree(reader, Write(file), error);
    if (entries) *entries = reader.entries;
    return ok;
  }

  qel::test::TempDir dir_;
  const fs::path game_ = dir_ / "game";
};

// The image's files in visiting order, by a recursive walk of the image's
// own bytes: a node, its folder's contents, its right subtree, its left.
void VisitRecursively(const SparseFile& image, std::uint64_t partition,
                      std::uint64_t directory, std::uint32_t node, const std::string& prefix,
                      std::vector<sorvane::IsoFileEntry>& out) {
  auto le = [&](std::uint64_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | image.ReadU8(at + i);
    return v;
  };
  const std::uint64_t at = directory + node;
  std::string name(image.ReadU8(at + 13), '\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>(image.ReadU8(at + 14 + i));
  const std::uint64_t start = partition + le(at + 4, 4) * 2048ull;
  const std::uint32_t size = le(at + 8, 4);
  if (image.ReadU8(at + 12) & 0x10) {
    if (size) VisitRecursively(image, partition, start, 0, prefix + name + "/", out);
  } else {
    out.push_back({prefix + name, start, size});
  }
  if (std::uint32_t right = le(at + 2, 2)) VisitRecursively(image, partition, directory, right * 4, prefix, out);
  if (std::uint32_t left = le(at, 2)) VisitRecursively(image, partition, directory, left * 4, prefix, out);
}

void ExpectEntries(const std::vector<sorvane::IsoFileEntry>& actual,
                   const std::vector<sorvane::IsoFileEntry>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(actual[i].path, expected[i].path);
    EXPECT_EQ(actual[i].offset, expected[i].offset);
    EXPECT_EQ(actual[i].size, expected[i].size);
  }
}

TEST_F(IsoTest, FilesAreListedInVisitingOrderAtEveryPartitionOffset) {
  for (std::uint64_t partition : sorvane::kIsoPartitionOffsets) {
    SCOPED_TRACE(partition);
    // Root folder (sector 33): m.txt, its left a.txt (whose left is
    // default.xex), its right the folder dir (sector 40, whose left is
    // n.txt); dir holds inner.bin with x.bin to its right.
    RawImage image(partition);
    image.Node(33, 0, {"m.txt", 32 / 4, 64 / 4, 50, 5, 0x80});
    image.Node(33, 32, {"a.txt", 96 / 4, 0, 51, 1, 0});
    image.Node(33, 64, {"dir", 128 / 4, 0, 40, 2048, 0x10});
    image.Node(33, 96, {"default.xex", 0, 0, 52, 4, 0});
    image.Node(33, 128, {"n.txt", 0, 0, 53, 0, 0});
    image.Node(40, 0, {"inner.bin", 0, 32 / 4, 54, 3, 0});
    image.Node(40, 32, {"x.bin", 0, 0, 55, 7000, 0});
    image.Data(55, std::string(7000, 'x'));
    std::string error;
    std::vector<sorvane::IsoFileEntry> entries;
    ASSERT_TRUE(Read(image.file, error, &entries)) << error;
    auto at = [&](std::uint32_t sector) { return partition + sector * 2048ull; };
    ExpectEntries(entries, {{"m.txt", at(50), 5},
                            {"dir/inner.bin", at(54), 3},
                            {"dir/x.bin", at(55), 7000},
                            {"n.txt", at(53), 0},
                            {"a.txt", at(51), 1},
                            {"default.xex", at(52), 4}});

    // A built image: every file, at its data's absolute offset.
    qel::test::GdfxImageBuilder builder(partition);
    builder.AddFile("DEFAULT.XEX", "XEX2");
    builder.AddFile("media/movie.bik", std::string(5000, 'm'));
    builder.AddFile("media/sub/deep.bin", "deep");
    builder.AddFile("zeta.txt", "z");
    builder.AddFile("alpha.txt", "");
    builder.AddDirectory("empty");
    const SparseFile built = builder.Build();
    ASSERT_TRUE(Read(built, error, &entries)) << error;
    std::vector<sorvane::IsoFileEntry> expected;
    VisitRecursively(built, partition, builder.DataOffset(""), 0, "", expected);
    ExpectEntries(entries, expected);
    ASSERT_EQ(entries.size(), 5u);
    for (const sorvane::IsoFileEntry& entry : entries) {
      SCOPED_TRACE(entry.path);
      EXPECT_EQ(entry.offset, builder.DataOffset(entry.path));
    }
  }
}

// Nodes that visit one another `visits` times in all: node k leads to node
// k + 1 once or twice, the last is default.xex.
RawImage VisitChain(std::uint64_t visits) {
  std::vector<int> fan_out;
  for (std::uint64_t t = visits; t > 1;) {
    const bool twice = (t - 1) % 2 == 0 && (t - 1) / 2 >= 1 && t - 1 != 1;
    fan_out.push_back(twice ? 2 : 1);
    t = twice ? (t - 1) / 2 : t - 1;
  }
  RawImage image(0);
  for (std::size_t k = 0; k < fan_out.size(); ++k) {
    const auto next = static_cast<std::uint16_t>((k + 1) * 16 / 4);
    image.Node(33, static_cast<std::uint32_t>(k * 16), {"n", next, fan_out[k] == 2 ? next : std::uint16_t{0}, 60, 1, 0});
  }
  image.Node(33, static_cast<std::uint32_t>(fan_out.size() * 16), {"default.xex", 0, 0, 61, 1, 0});
  image.Data(61, "x");
  return image;
}

TEST_F(IsoTest, EachReaderFaultHasItsMessage) {
  auto valid = [](std::uint64_t partition = 0, std::uint32_t root_size = 2048) {
    RawImage image(partition, 33, root_size);
    image.Node(33, 0, {"default.xex", 0, 0, 40, 4, 0});
    image.Data(40, "XEX2");
    return image;
  };
  struct Case {
    const char* name;
    std::function<SparseFile()> make;
    std::string message;  // empty: read
  } cases[] = {
      {"a valid image", [&] { return valid().file; }, ""},
      {"65,555 bytes", [] { SparseFile f; f.Resize(65555); return f; },
       "The selected file is not a recognized Xbox 360 game ISO."},
      {"65,556 bytes without the magic", [] { SparseFile f; f.Resize(65556); return f; },
       "The selected file is not a recognized Xbox 360 game ISO."},
      {"partition 0xFD90000 in 265,945,107 bytes",
       [] { RawImage i(0xFD90000); i.file.Resize(265945107); return i.file; },
       "The selected file is not a recognized Xbox 360 game ISO."},
      {"partition 0xFD90000 in 265,945,108 bytes",
       [] { RawImage i(0xFD90000); i.file.Resize(265945108); return i.file; },
       "The ISO root directory could not be read."},
      {"the root record cut", [] { RawImage i(0); i.file.Resize(0x1001B); return i.file; },
       "The ISO root directory could not be read."},
      {"root size 12", [&] { return valid(0, 12).file; }, "The ISO root directory is invalid."},
      {"root size 13", [&] { return valid(0, 13).file; }, ""},
      {"root size 33,554,432", [&] { return valid(0, 33554432).file; }, ""},
      {"root size 33,554,433", [&] { return valid(0, 33554433).file; },
       "The ISO root directory is invalid."},
      {"two nodes naming each other",
       [] {
         RawImage i(0);
         i.Node(33, 0, {"default.xex", 32 / 4, 0, 40, 1, 0});
         i.Node(33, 32, {"a", 48 / 4, 0, 40, 1, 0});
         i.Node(33, 48, {"b", 32 / 4, 0, 40, 1, 0});
         return i.file;
       },
       "The ISO directory tree is unexpectedly large."},
      {"a folder that holds itself",
       [] {
         RawImage i(0);
         i.Node(33, 0, {"default.xex", 0, 32 / 4, 40, 1, 0});
         i.Node(33, 32, {"loop", 0, 0, 33, 2048, 0x10});
         return i.file;
       },
       "The ISO directory tree is unexpectedly large."},
      {"500,000 visits", [] { return VisitChain(500000).file; }, ""},
      {"500,001 visits", [] { return VisitChain(500001).file; },
       "The ISO directory tree is unexpectedly large."},
      {"a root folder past the end",
       [] { RawImage i(0, 4000); i.Node(33, 0, {"default.xex", 0, 0, 40, 4, 0}); return i.file; },
       "Failed to read an ISO directory entry."},
      {"a node header cut", [&] { RawImage i = valid(); i.file.Resize(i.SectorOffset(33) + 13); return i.file; },
       "Failed to read an ISO directory entry."},
      {"a name of length 0",
       [&] { RawImage i = valid(); i.file.WriteU8(i.SectorOffset(33) + 13, 0); return i.file; },
       "The ISO contains an invalid directory entry name."},
      {"a name of 240 bytes",
       [&] { RawImage i = valid(); i.Node(33, 0, {"default.xex", 0, 32 / 4, 40, 4, 0}); i.Node(33, 32, {std::string(240, 'n'), 0, 0, 41, 0, 0}); return i.file; },
       ""},
      {"a name of 241 bytes",
       [&] { RawImage i = valid(); i.Node(33, 0, {"default.xex", 0, 32 / 4, 40, 4, 0}); i.Node(33, 32, {std::string(241, 'n'), 0, 0, 41, 0, 0}); return i.file; },
       "The ISO contains an invalid directory entry name."},
      {"a name cut",
       [] { RawImage i(0); i.Node(33, 0, {"default.xex", 0, 0, 40, 4, 0}); i.file.Resize(i.SectorOffset(33) + 14 + 10); return i.file; },
       "Failed to read an ISO directory entry name."},
      {"default.xex only in a folder",
       [] {
         qel::test::GdfxImageBuilder b;
         b.AddFile("media/default.xex", "XEX2");
         return b.Build();
       },
       "The ISO does not contain default.xex."},
      {"DEFAULT.XEX at the root",
       [] {
         qel::test::GdfxImageBuilder b;
         b.AddFile("DEFAULT.XEX", "XEX2");
         return b.Build();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = "untouched";
    EXPECT_EQ(Read(c.make(), error), c.message.empty());
    EXPECT_EQ(error, c.message.empty() ? "untouched" : c.message);
  }
  std::string error;
  std::vector<sorvane::IsoFileEntry> entries;
  ASSERT_TRUE(Read(VisitChain(500000).file, error, &entries));
  EXPECT_EQ(entries.size(), 500000u);  // every visit was a file

  sorvane::IsoReader reader;
  for (const fs::path& path : {dir_ / "missing.iso", dir_.path()}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(sorvane::ReadIsoDirectoryTree(reader, path, error));
    EXPECT_EQ(error, "Unable to open the selected ISO.");
  }
}

TEST_F(IsoTest, EmptyFoldersGiveNothingAndEmptyFilesAnEmptyFile) {
  qel::test::GdfxImageBuilder builder;
  builder.AddFile("default.xex", "XEX2");
  builder.AddDirectory("nothing");
  builder.AddFile("empty.bin", "");
  std::string error;
  std::atomic<std::uint64_t> done{0}, total{99};
  ASSERT_TRUE(sorvane::InstallGameFromIso(Write(builder.Build()), game_, done, total, error)) << error;
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(done, 4u);
  EXPECT_FALSE(fs::exists(game_ / "nothing"));
  EXPECT_TRUE(fs::is_regular_file(game_ / "empty.bin"));
  EXPECT_EQ(fs::file_size(game_ / "empty.bin"), 0u);
  EXPECT_EQ(qel::test::TempDir::ReadFile(game_ / "default.xex"), "XEX2");
}

TEST_F(IsoTest, FilesAreCopiedIn4MiBChunks) {
  const std::string big(10 * kMiB, 'b');
  std::string patterned = big;
  for (std::size_t i = 0; i < patterned.size(); i += 4093) patterned[i] = static_cast<char>(i / 4093);
  qel::test::GdfxImageBuilder builder;
  builder.AddFile("default.xex", "XEX2");
  builder.AddFile("data/big.bin", patterned);
  SparseFile image = builder.Build();
  const std::uint64_t big_offset = builder.DataOffset("data/big.bin");
  ASSERT_EQ(image.size(), big_offset + big.size());  // the big file ends the image

  struct Case {
    const char* name;
    std::uint64_t cut;  // bytes cut off the image's end
    bool succeeds;
    std::uint64_t copied;  // bytes of big.bin on disk afterwards
  } cases[] = {{"whole", 0, true, 10 * kMiB},
               {"the third chunk cut", 1, false, 8 * kMiB},
               {"the second chunk cut", 2 * kMiB + 1, false, 4 * kMiB},
               {"the first chunk cut", 6 * kMiB + 1, false, 0},
               {"all but one byte cut", 10 * kMiB - 1, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    SparseFile cut = image;
    cut.Resize(image.size() - c.cut);
    sorvane::IsoReader reader;
    std::string error;
    ASSERT_TRUE(sorvane::ReadIsoDirectoryTree(reader, Write(cut), error)) << error;
    std::atomic<std::uint64_t> done{0};
    EXPECT_EQ(sorvane::ExtractIsoFiles(reader, game_, done, error), c.succeeds);
    // Whatever was copied around big.bin, it went in whole chunks.
    std::uint64_t before_big = 0, after_big = 0;
    bool seen = false;
    for (const sorvane::IsoFileEntry& e : reader.entries) {
      if (e.path == "data/big.bin") {
        seen = true;
      } else {
        (seen ? after_big : before_big) += e.size;
      }
    }
    EXPECT_EQ(done, before_big + c.copied + (c.succeeds ? after_big : 0));
    EXPECT_EQ(fs::file_size(game_ / "data/big.bin"), c.copied);
    EXPECT_TRUE(qel::test::TempDir::ReadFile(game_ / "data/big.bin") == patterned.substr(0, c.copied));
    if (!c.succeeds) {
      EXPECT_EQ(error, "Failed to read data/big.bin from the ISO.");
    }
  }
}

TEST_F(IsoTest, UnsafePathsFailBeforeTheirFileGetsAByte) {
  const std::vector<std::string> names = {
      "..", "a//b", "a\\..\\b", "C:x", "/abc", "\\abc", ".", "a/./b", "a/../b", "a/",
      std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(game_);
    // default.xex is visited first, the unsafe file second.
    RawImage image(0);
    image.Node(33, 0, {"default.xex", 0, 32 / 4, 40, 4, 0});
    image.Node(33, 32, {name, 0, 0, 41, 6, 0});
    image.Data(40, "XEX2");
    image.Data(41, "escape");
    std::string error;
    std::atomic<std::uint64_t> done{0}, total{0};
    EXPECT_FALSE(sorvane::InstallGameFromIso(Write(image.file), game_, done, total, error));
    EXPECT_EQ(error, "The ISO contains an unsafe file path.");
    EXPECT_EQ(total, 10u);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(qel::test::TempDir::ReadFile(game_ / "default.xex"), "XEX2");
    // Nothing else anywhere under the temporary folder.
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    EXPECT_EQ(files.size(), 2u);  // the image and default.xex
  }

  // A backslash separates folders on the way in.
  RawImage image(0);
  image.Node(33, 0, {"default.xex", 0, 32 / 4, 40, 4, 0});
  image.Node(33, 32, {"media\\intro.bik", 0, 0, 41, 6, 0});
  image.Data(40, "XEX2");
  image.Data(41, "intro!");
  std::string error;
  std::atomic<std::uint64_t> done{0}, total{0};
  fs::remove_all(game_);
  ASSERT_TRUE(sorvane::InstallGameFromIso(Write(image.file), game_, done, total, error)) << error;
  EXPECT_EQ(qel::test::TempDir::ReadFile(game_ / "media" / "intro.bik"), "intro!");
}

TEST_F(IsoTest, CopyFailuresHaveTheirMessages) {
  qel::test::GdfxImageBuilder builder;
  builder.AddFile("DEFAULT.XEX", "XEX2");
  builder.AddFile("media/a.bin", "aaaa");
  const fs::path image = Write(builder.Build());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path game;
    std::string message;
  } cases[] = {
      {"the game folder is a file", [&] { dir_.WriteFile("blocked", "x"); }, dir_ / "blocked",
       "Unable to create the game directory."},
      {"a subfolder is a file", [&] { dir_.WriteFile("g1/media", "x"); }, dir_ / "g1",
       "Unable to create an install subdirectory."},
      {"a destination is a folder", [&] { fs::create_directories(dir_ / "g2/media/a.bin"); },
       dir_ / "g2", "Unable to create media/a.bin."},
      {"default.xex a folder of the game folder",
       [&] { fs::create_directories(dir_ / "g3/default.xex"); }, dir_ / "g3",
       "Installation completed, but default.xex was not found in the install directory."},
      {"a good copy", [] {}, dir_ / "g4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::string error;
    std::atomic<std::uint64_t> done{0}, total{0};
    const bool ok = sorvane::InstallGameFromIso(image, c.game, done, total, error);
    EXPECT_EQ(ok, c.message.empty());
    EXPECT_EQ(error, c.message);
  }
}

TEST_F(IsoTest, TheGameFileCheckFindsDefaultXexInAnyCase) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool present;
    int warnings;
  } cases[] = {
      {"default.xex", [](const fs::path& g) { fs::create_directories(g); std::ofstream(g / "default.xex") << "x"; }, true, 0},
      {"DEFAULT.XEX", [](const fs::path& g) { fs::create_directories(g); std::ofstream(g / "DEFAULT.XEX") << "x"; }, true, 0},
      {"a link to a file", [](const fs::path& g) { fs::create_directories(g); std::ofstream(g / "real") << "x"; fs::create_symlink("real", g / "Default.xex"); }, true, 0},
      {"a folder", [](const fs::path& g) { fs::create_directories(g / "default.xex"); }, false, 0},
      {"no folder", [](const fs::path&) {}, false, 0},
      {"a file in the folder's place", [](const fs::path& g) { std::ofstream(g) << "x"; }, false, 0},
      {"a link to itself", [](const fs::path& g) { fs::create_directories(g); fs::create_symlink("default.xex", g / "default.xex"); }, false, 0},
      {"a dangling link", [](const fs::path& g) { fs::create_directories(g); fs::create_symlink("gone", g / "default.xex"); }, false, 0},
      {"a name too long", nullptr, false, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir_ / ("g" + std::to_string(index++));
    if (c.make) {
      c.make(folder);
    } else {
      folder = dir_ / std::string(300, 'n');
    }
    qel::test::LogCapture log;
    EXPECT_EQ(sorvane::HasDefaultXex(folder), c.present);
    EXPECT_EQ(log.Count(spdlog::level::warn, "Cannot check"), c.warnings);
  }
}

}  // namespace

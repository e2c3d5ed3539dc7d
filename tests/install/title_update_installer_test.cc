// The title update's payload check, the reader of packages and loose
// payloads, and the staging of payloads into the game data folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "install/install_state.h"
#include "qel/core/sha256.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/sparse_file.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/temp_dir.h"
#include "install/title_update_installer.h"

namespace {

namespace fs = std::filesystem;
using qel::test::SparseFile;
using qel::test::StfsPackageBuilder;

constexpr const char kDefaultName[] = "default.xexp";
constexpr const char kWebkitName[] = "data/webkit/ZKWebkit.xexp";

// The state wraps modulo 2^32, so a size and a seed give the same bytes in each run, and an
// expected payload can be rebuilt instead of stored. Seed 1 moves the state to 1,015,568,748,
// whose top byte is 60, so its first byte is '<'.
std::string PseudoRandomBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Expected text for a payload that was found under its name but has the wrong size or digest. The
// tests compare whole messages, so this has to match the installer's wording exactly.
std::string DifferentVersion(const std::string& name) {
  return "The package contains a different version of " + name +
         "; this build requires Title Update 3 (3.0.3.0).";
}

// Expected for a loose file that lacks the package magic and matches neither payload.
const char kNeither[] =
    "The selected file is neither the Sorvane title update package nor one of its xexp payloads.";

class TitleUpdateTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: the payloads come
  // before the digests computed from them, and the digests before the settings that hand them to
  // the installer.
  TitleUpdateTest()
      : default_xexp_(PseudoRandomBytes(sorvane::kTitleUpdateDefaultXexpSize, 1)),
        webkit_xexp_(PseudoRandomBytes(sorvane::kTitleUpdateWebkitXexpSize, 2)),
        default_digest_(qel::crypto::sha256(default_xexp_)),
        webkit_digest_(qel::crypto::sha256(webkit_xexp_)) {
    // Runs after both settings members are in place, so each test starts from reset state with
    // valid digests configured.
    sorvane::ResetInstallStateForTesting();
  }

  // A package with both payloads (as the names give them) in the given
  // format; the header size makes the block area start at 0xB000.
  StfsPackageBuilder MakeBuilder(bool read_only, bool interleave = false) const {
    qel::test::StfsPackageOptions options;
    options.header.header_size = 0xB000;
    // True lays the package out with one hash table per level, false with two. That shifts where
    // data blocks lie, so the reader has to work out offsets differently for each.
    options.read_only_format = read_only;
    options.interleave_file_blocks = interleave;
    return StfsPackageBuilder(options);
  }

  // The check is EXPECT and not ASSERT because a fatal assertion cannot be used in a function that
  // returns a value. The path comes back even if writing failed. Repeated calls with the default
  // name overwrite the same file.
  fs::path Write(const SparseFile& file, const std::string& name = "tu.pkg") const {
    const fs::path path = dir_ / name;
    EXPECT_TRUE(file.WriteTo(path));
    return path;
  }

  // Reads by the exact spelling given, so on a case-sensitive file system it also checks the case
  // of the staged name.
  std::string Staged(const std::string& relative) const {
    return qel::test::TempDir::ReadFile(game_ / relative);
  }

  qel::test::TempDir dir_;
  // Only the path is formed here; the folder does not exist until a test or the installer creates
  // it.
  const fs::path game_ = dir_ / "game";
  // The payloads have to stay declared above the digests, and the digests above the settings,
  // since each group is initialised from the one before it.
  const std::string default_xexp_;
  const std::string webkit_xexp_;
  const std::string default_digest_;
  const std::string webkit_digest_;
  // Digests in upper case: they are compared lower-cased.
  qel::test::ScopedSetting default_setting_{"sorvane_title_update_sha256_default_xexp",
                                            [this] {
                                              // Works on a copy because the digest member is
                                              // const. Only the letters a to f change, so "3a9f"
                                              // would become "3A9F".
                                              std::string upper = default_digest_;
                                              for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                              return upper;
                                            }()};
  qel::test::ScopedSetting webkit_setting_{"sorvane_title_update_sha256_zkwebkit_xexp",
                                           webkit_digest_};
};

// The four cases cover each pairing of table format and block interleaving.
TEST_F(TitleUpdateTest, PackagesOfBothFormatsStageBothPayloads) {
  struct Case {
    const char* name;
    bool read_only;
    bool interleave;
    // The spelling used inside the package. Staged files are looked up under the fixed names
    // instead, so a package holding "DEFAULT.XEXP" must still yield "default.xexp".
    const char* default_path;
    const char* webkit_path;
  } cases[] = {
      {"one table per level", true, false, "default.xexp", "data/webkit/ZKWebkit.xexp"},
      {"two tables per level", false, false, "default.xexp", "data/webkit/ZKWebkit.xexp"},
      {"interleaved chains, names in other case", true, true, "DEFAULT.XEXP",
       "Data/WEBKIT/zkwebkit.XEXP"},
      {"two tables, interleaved", false, true, "Default.Xexp", "data/webkit/ZKWebkit.xexp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case staged; otherwise the check below that nothing is installed
    // yet would fail from the second case on.
    fs::remove_all(game_);
    StfsPackageBuilder builder = MakeBuilder(c.read_only, c.interleave);
    // An ordinary file ahead of the payloads, which the search has to pass over.
    builder.AddFile("readme.txt", "not a payload");
    builder.AddDirectory("default.XEXP");  // a folder of the name is skipped
    builder.AddFile(c.default_path, default_xexp_);
    builder.AddFile(c.webkit_path, webkit_xexp_);
    SparseFile package = builder.Build();
    // The default payload's chain crosses block 170 and its level-0 table.
    const std::vector<std::uint32_t>& blocks = builder.Blocks(c.default_path);
    // Guards the test's own premise. A level-0 table covers 170 blocks, so a chain with blocks on
    // both sides of number 170 makes the reader allow for the tables lying between data blocks. A
    // smaller payload would silently lose that coverage.
    ASSERT_LT(blocks.front(), 170u);
    ASSERT_GT(blocks.back(), 170u);

    EXPECT_FALSE(sorvane::IsTitleUpdateInstalled(game_));
    qel::test::LogCapture log;
    // A marker value, to show that success leaves the caller's string alone. Callers therefore
    // cannot rely on it being emptied.
    std::string error = "untouched";
    EXPECT_TRUE(sorvane::VerifyTitleUpdatePackage(Write(package), game_, error));
    EXPECT_EQ(error, "untouched");
    // Compared inside EXPECT_TRUE so that a mismatch does not print a whole binary payload.
    EXPECT_TRUE(Staged(kDefaultName) == default_xexp_);
    EXPECT_TRUE(Staged(kWebkitName) == webkit_xexp_);
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "Staged Sorvane title update payload " + (game_ / kDefaultName).string(),
                        "core"),
              1);
    // Matches only the common start of the message, so it counts one line for each payload.
    EXPECT_EQ(log.Count("Staged Sorvane title update payload"), 2);
    EXPECT_TRUE(sorvane::IsTitleUpdateInstalled(game_));
    // The temporary name used while staging must be gone once the payload is in place.
    EXPECT_FALSE(fs::exists(game_ / "default.xexp.partial"));
  }
}

// Each case builds a valid package, damages one thing in the finished image and expects one exact
// message, so a fault reported at the wrong stage fails too.
TEST_F(TitleUpdateTest, EachPackageFaultHasItsMessage) {
  struct Case {
    const char* name;
    // Gets the builder as well as the image, because the builder knows where records and blocks
    // ended up.
    std::function<void(StfsPackageBuilder&, SparseFile&)> spoil;
    std::string message;
  } cases[] = {
      {"a short file with the package magic",
       [](StfsPackageBuilder&, SparseFile& p) { p.Resize(1000); },
       "The file is not an Xbox 360 content package."},
      {"descriptor type 1", [](StfsPackageBuilder&, SparseFile& p) { p.WriteBE32(0x3A9, 1); },
       "The content package is not an STFS volume."},
      {"a table entry past the end",
       [](StfsPackageBuilder& b, SparseFile& p) { p.Resize(b.RecordOffset(1) + 63); },
       "The content package file table is truncated."},
      {"a name of length 0",
       [](StfsPackageBuilder& b, SparseFile& p) {
         // The low bits of this byte hold the name's length. Zero and 41 lie just outside the
         // valid range of 1 to 40, the size of the name field.
         p.WriteU8(b.RecordOffset(0) + StfsPackageBuilder::kRecordFlags, 0);
       },
       "The content package contains an invalid file name."},
      {"a name of length 41",
       [](StfsPackageBuilder& b, SparseFile& p) {
         p.WriteU8(b.RecordOffset(0) + StfsPackageBuilder::kRecordFlags, 41);
       },
       "The content package contains an invalid file name."},
      {"a parent index not yet kept",
       [](StfsPackageBuilder& b, SparseFile& p) {
         // Record 0 names index 0, itself, as its parent. No entry has been kept at that point, so
         // the index refers to nothing.
         p.WriteBE16(b.RecordOffset(0) + StfsPackageBuilder::kRecordParentIndex, 0);
       },
       "The content package directory tree is invalid."},
      {"no file-table blocks", [](StfsPackageBuilder&, SparseFile& p) { p.WriteLE16(0x37C, 0); },
       "The package does not contain default.xexp; it is not the Sorvane title update."},
      {"a payload's chain ends early",
       [](StfsPackageBuilder& b, SparseFile& p) {
         // 0xFFFFFF marks the end of a chain. The recorded size still calls for more blocks, so
         // the reader must fail and not accept a shortened payload.
         b.SetNextBlock(p, b.Blocks("default.xexp")[200], 0xFFFFFF);
       },
       "The content package block chain ended unexpectedly."},
      {"a payload that starts at the end of a chain",
       [](StfsPackageBuilder& b, SparseFile& p) {
         // The first-block field is a 24-bit little-endian number, unlike the big-endian size
         // field patched further down.
         p.WriteLE24(b.RecordOffset(b.RecordIndex("default.xexp")) +
                         StfsPackageBuilder::kRecordFirstBlock,
                     0xFFFFFF);
       },
       "The content package block chain ended unexpectedly."},
      {"a payload's chain past the end of the file",
       [](StfsPackageBuilder& b, SparseFile& p) {
         // Block 20000 would lie at least 20000 * 4096 = 81,920,000 bytes into the block area,
         // beyond the end of this package.
         b.SetNextBlock(p, b.Blocks("default.xexp")[10], 20000);
       },
       "The content package data is truncated."},
      {"a payload cut short",
       [](StfsPackageBuilder& b, SparseFile& p) {
         // Leaves 4,095 of the 4,096 bytes of the payload's last block, so a block that is only
         // partly there counts as truncated.
         p.Resize(b.BlockOffset(b.Blocks("data/webkit/ZKWebkit.xexp").back()) + 4095);
       },
       "The content package data is truncated."},
      {"a payload of size 0",
       [](StfsPackageBuilder& b, SparseFile& p) {
         p.WriteBE32(b.RecordOffset(b.RecordIndex("default.xexp")) +
                         StfsPackageBuilder::kRecordSize,
                     0);
       },
       DifferentVersion("default.xexp")},
      {"a payload one byte short",
       [](StfsPackageBuilder& b, SparseFile& p) {
         // The chain and the data stay intact; only the recorded size is off by one, the nearest
         // miss for the size comparison.
         p.WriteBE32(b.RecordOffset(b.RecordIndex("default.xexp")) +
                         StfsPackageBuilder::kRecordSize,
                     sorvane::kTitleUpdateDefaultXexpSize - 1);
       },
       DifferentVersion("default.xexp")},
      {"a payload of another digest",
       [](StfsPackageBuilder& b, SparseFile& p) {
         // Index 300 in the chain and offset 7 give payload byte 300 * 4096 + 7 = 1,228,807.
         const std::uint64_t at = b.BlockOffset(b.Blocks("default.xexp")[300]) + 7;
         // Flipping one bit is certain to change the byte and keeps the size right, so only the
         // digest can tell the difference.
         p.WriteU8(at, p.ReadU8(at) ^ 1);
       },
       DifferentVersion("default.xexp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage cannot reach the next.
    StfsPackageBuilder builder = MakeBuilder(true);
    builder.AddFile("default.xexp", default_xexp_);
    builder.AddFile("data/webkit/ZKWebkit.xexp", webkit_xexp_);
    SparseFile package = builder.Build();
    c.spoil(builder, package);
    std::string error;
    EXPECT_FALSE(sorvane::VerifyTitleUpdatePackage(Write(package), game_, error));
    EXPECT_EQ(error, c.message);
  }

  // Files that are not packages at all; nothing is staged from them.
  fs::remove_all(game_);
  // The magic is the four bytes "CON ", with the space. The 1,000-byte file has it and is judged
  // as a package, while the 3-byte "CON" falls one byte short and is judged as a loose payload.
  struct Loose {
    const char* name;
    std::string bytes;
    std::string message;
  } loose[] = {
      {"1,000 bytes beginning with CON", "CON " + std::string(996, 'x'),
       "The file is not an Xbox 360 content package."},
      {"3 bytes", "CON", kNeither},
      {"4,096 bytes of another digest", PseudoRandomBytes(4096, 9), kNeither},
      {"the default payload's size, another digest",
       PseudoRandomBytes(sorvane::kTitleUpdateDefaultXexpSize, 9), kNeither},
  };
  for (const Loose& c : loose) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(
        sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("loose.bin", c.bytes), game_, error));
    EXPECT_EQ(error, c.message);
  }
  EXPECT_FALSE(fs::exists(game_ / kDefaultName));
}

TEST_F(TitleUpdateTest, TheFileTableWalkFollowsItsChainAndEndsQuietly) {
  // 70 records: the payloads' records are in the second file-table block.
  auto build = [&](StfsPackageBuilder& builder) {
    // Added first so that the folder records come before record 5, where the first case cuts off
    // the first block. The web-engine payload in the second block needs its parent folders to have
    // been read by then.
    builder.AddDirectory("data/webkit");
    // Two folder records and 66 fillers take indexes 0 to 67, which puts the payloads at 68 and
    // 69. A block holds 4096 / 64 = 64 records, so both fall in the second one.
    for (int i = 0; i < 66; ++i) builder.AddFile("filler" + std::to_string(i), "x");
    builder.AddFile("default.xexp", default_xexp_);
    builder.AddFile("data/webkit/ZKWebkit.xexp", webkit_xexp_);
    return builder.Build();
  };
  struct Case {
    const char* name;
    // The block count at 0x37C is only an upper limit: with 40 the walk stops where the two-block
    // chain ends, with 1 it never reaches the second block. An early end is no error for the file
    // table, though it is one for a payload's chain.
    std::function<void(StfsPackageBuilder&, SparseFile&)> change;
    bool succeeds;
    std::string message;
  } cases[] = {
      {"a zero first name byte ends only its block",
       [](StfsPackageBuilder& b, SparseFile& p) { p.WriteU8(b.RecordOffset(5), 0); }, true, ""},
      {"a block count above the chain's length",
       [](StfsPackageBuilder&, SparseFile& p) { p.WriteLE16(0x37C, 40); }, true, ""},
      {"a block count of one leaves the second block unread",
       [](StfsPackageBuilder&, SparseFile& p) { p.WriteLE16(0x37C, 1); }, false,
       "The package does not contain default.xexp; it is not the Sorvane title update."},
      {"the chain ending after the first block",
       [](StfsPackageBuilder& b, SparseFile& p) { b.SetNextBlock(p, 0, 0xFFFFFF); }, false,
       "The package does not contain default.xexp; it is not the Sorvane title update."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the payloads staged by the successful cases would make the failing ones look
    // installed.
    fs::remove_all(game_);
    StfsPackageBuilder builder = MakeBuilder(true);
    SparseFile package = build(builder);
    // These two checks confirm the layout the cases rely on, and stop the test if the builder or
    // the filler count changes it.
    ASSERT_EQ(builder.file_table_blocks(), 2u);
    ASSERT_GE(builder.RecordIndex("default.xexp"), 64u);
    c.change(builder, package);
    std::string error;
    EXPECT_EQ(sorvane::VerifyTitleUpdatePackage(Write(package), game_, error), c.succeeds);
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(sorvane::IsTitleUpdateInstalled(game_), c.succeeds);
  }
}

TEST_F(TitleUpdateTest, PartialInstallationsKeepWhatWasStaged) {
  {
    SCOPED_TRACE("a package without the web-engine payload");
    StfsPackageBuilder builder = MakeBuilder(true);
    builder.AddFile("default.xexp", default_xexp_);
    std::string error;
    // False here means the update is incomplete, not that nothing was written: the default payload
    // found in the package is staged all the same.
    EXPECT_FALSE(sorvane::VerifyTitleUpdatePackage(Write(builder.Build()), game_, error));
    EXPECT_EQ(error,
              "The package does not contain data/webkit/ZKWebkit.xexp; it is not the Sorvane "
              "title update.");
    EXPECT_TRUE(Staged(kDefaultName) == default_xexp_);
    EXPECT_FALSE(sorvane::IsTitleUpdateInstalled(game_));
  }
  // Removes the copy staged above, so that the file found next can only have come from the loose
  // payload.
  fs::remove_all(game_);
  {
    SCOPED_TRACE("a loose default.xexp alone, then the loose web-engine payload");
    std::string error;
    EXPECT_FALSE(sorvane::VerifyTitleUpdatePackage(
        dir_.WriteFile("default.xexp", default_xexp_), game_, error));
    EXPECT_EQ(error,
              "default.xexp was installed, but the other title update file is still missing. "
              "Provide the full title update package.");
    EXPECT_TRUE(Staged(kDefaultName) == default_xexp_);
    // Success does not write to the string, so the earlier message would otherwise still be there
    // for the comparison below.
    error.clear();
    // The name "webkit.bin" says nothing to the installer; a loose payload is recognised by its
    // contents.
    EXPECT_TRUE(sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("webkit.bin", webkit_xexp_),
                                                  game_, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(Staged(kWebkitName) == webkit_xexp_);
    EXPECT_TRUE(sorvane::IsTitleUpdateInstalled(game_));
  }
}

TEST_F(TitleUpdateTest, ReadingIsBoundedAt256MiB) {
  struct Case {
    // 256 * 1024 * 1024 = 268,435,456 is the largest size still read; one byte more is refused.
    std::uint64_t size;
    bool read;
  } cases[] = {{268435456, true}, {268435457, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SparseFile file;
    // Sets only the length, so the test needs no quarter-gigabyte buffer of its own to make the
    // file.
    file.Resize(c.size);
    const fs::path path = Write(file, "big.bin");
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_EQ(sorvane::ReadWholeFile(path, bytes, error), c.read);
    // A refused file must leave the output empty, not partly filled.
    EXPECT_EQ(bytes.size(), c.read ? c.size : 0u);
    EXPECT_EQ(error, c.read ? "" : "The selected file is too large to be a Sorvane title update.");
    error.clear();
    // Fails for both sizes but for different reasons: the file at the limit is read and matches no
    // payload, the larger one is turned away for its size.
    EXPECT_FALSE(sorvane::VerifyTitleUpdatePackage(path, game_, error));
    EXPECT_EQ(error,
              c.read ? kNeither : "The selected file is too large to be a Sorvane title update.");
    fs::remove(path);
  }

  // A missing file, a missing parent folder and a folder given as the file share one message that
  // names the path.
  const fs::path unreadable[] = {dir_ / "missing.pkg", dir_ / "missing" / "deeper.pkg",
                                 dir_.path()};
  for (const fs::path& path : unreadable) {
    SCOPED_TRACE(path.string());
    std::string error;
    EXPECT_FALSE(sorvane::VerifyTitleUpdatePackage(path, game_, error));
    EXPECT_EQ(error, "Unable to read " + path.string() + ".");
  }
}

TEST_F(TitleUpdateTest, TheInstalledCheckNeedsBothPayloadsExactly) {
  struct Case {
    const char* name;
    // Applied to a complete, valid installation, so the expected answer depends on this change
    // alone.
    std::function<void(const fs::path& game)> change;
    bool installed;
  } cases[] = {
      {"both in place", [](const fs::path&) {}, true},
      {"names in another case",
       [](const fs::path& g) {
         fs::rename(g / "default.xexp", g / "DEFAULT.XEXP");
         // Has to come before the next rename, which already goes through the new spelling "Data".
         fs::rename(g / "data", g / "Data");
         fs::rename(g / "Data/webkit", g / "Data/WebKit");
       },
       true},
      {"a link to the payload",
       [](const fs::path& g) {
         fs::rename(g / "default.xexp", g / "real.bin");
         // The relative target is resolved from the link's own folder, where the renamed payload
         // lies.
         fs::create_symlink("real.bin", g / "default.xexp");
       },
       true},
      {"the web-engine payload missing",
       [](const fs::path& g) { fs::remove(g / kWebkitName); }, false},
      {"a folder in the default payload's place",
       [](const fs::path& g) {
         fs::remove(g / "default.xexp");
         fs::create_directory(g / "default.xexp");
       },
       false},
      {"a byte more",
       [](const fs::path& g) { std::ofstream(g / kWebkitName, std::ios::app) << 'x'; }, false},
      {"one byte changed",
       [](const fs::path& g) {
         // Opening for both input and output keeps the existing contents; output alone would empty
         // the file and turn this into a test of the size.
         std::fstream f(g / "default.xexp", std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites one byte in place, so the size stays right and only the digest can reveal
         // the change. This needs the generated byte at offset 1000 to differ from 0x5A.
         f.seekp(1000);
         f.put('\x5A');
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    std::string error;
    // The first payload reports failure because the other is still missing, and the second
    // completes the pair. Swapping the two files would still give false, then true.
    ASSERT_FALSE(sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("d", default_xexp_), game_, error));
    ASSERT_TRUE(sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("w", webkit_xexp_), game_, error));
    c.change(game_);
    // No state is reset between the cases, so the answer has to follow the files as they are now.
    EXPECT_EQ(sorvane::IsTitleUpdateInstalled(game_), c.installed);
  }
}

TEST_F(TitleUpdateTest, StagingReplacesAtomicallyAndReusesFoldersOfAnyCase) {
  // The disc's folder in its own case is used, not doubled.
  fs::create_directories(game_ / "Data" / "WebKit");
  std::string error;
  ASSERT_FALSE(
      sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("w", webkit_xexp_), game_, error));
  EXPECT_TRUE(qel::test::TempDir::ReadFile(game_ / "Data/WebKit/ZKWebkit.xexp") == webkit_xexp_);
  // Means something only on a case-sensitive file system, where "data" and "Data" are different
  // folders.
  EXPECT_FALSE(fs::exists(game_ / "data"));

  // Staging over a wrong payload replaces it.
  dir_.WriteFile("game/default.xexp", "an older payload");
  // Succeeds because the web-engine payload staged above already counts, although it lies in
  // folders of another case.
  EXPECT_TRUE(
      sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("d", default_xexp_), game_, error));
  EXPECT_TRUE(Staged(kDefaultName) == default_xexp_);
  ASSERT_TRUE(sorvane::IsTitleUpdateInstalled(game_));

  // A staging that cannot write leaves the good payload as it was.
  const fs::path webkit = game_ / "Data/WebKit/ZKWebkit.xexp";
  // A folder at the temporary name keeps the file from being created, even for a user whom
  // permissions would not stop. The path is copied first because concat changes the object it is
  // called on.
  fs::create_directory(fs::path(webkit).concat(".partial"));
  error.clear();
  EXPECT_FALSE(
      sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("w", webkit_xexp_), game_, error));
  // The message names the final payload, not the temporary file that could not be opened.
  EXPECT_EQ(error, "Unable to create " + webkit.string() + ".");
  EXPECT_TRUE(qel::test::TempDir::ReadFile(webkit) == webkit_xexp_);
  EXPECT_TRUE(sorvane::IsTitleUpdateInstalled(game_));

  // A parent that is a file cannot be created.
  fs::remove_all(game_);
  // With "data" a plain file, the folder below it cannot be made, and the message names that
  // folder instead of the payload.
  dir_.WriteFile("game/data", "a file");
  EXPECT_FALSE(
      sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("w", webkit_xexp_), game_, error));
  EXPECT_EQ(error, "Unable to create " + (game_ / "data/webkit").string() + ".");
}

TEST_F(TitleUpdateTest, WithoutDigestsNothingCounts) {
  // Stage both payloads while configured.
  std::string error;
  // Staged while the digests are valid, so the refusals below can only come from the settings and
  // not from missing files.
  ASSERT_FALSE(sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("d", default_xexp_), game_, error));
  ASSERT_TRUE(sorvane::VerifyTitleUpdatePackage(dir_.WriteFile("w", webkit_xexp_), game_, error));
  StfsPackageBuilder builder = MakeBuilder(true);
  builder.AddFile("default.xexp", default_xexp_);
  builder.AddFile("data/webkit/ZKWebkit.xexp", webkit_xexp_);
  const fs::path package = Write(builder.Build());

  struct Case {
    const char* name;
    // The bad digests are near misses: dropping one character gives 63, adding one gives 65, and
    // "g" in place of the first keeps 64, so that only a check of the characters can reject it.
    std::string default_digest;
    std::string webkit_digest;
  } cases[] = {
      {"both empty", "", ""},
      {"one empty", default_digest_, ""},
      {"63 characters", default_digest_, webkit_digest_.substr(1)},
      {"65 characters", default_digest_ + "0", webkit_digest_},
      {"not hexadecimal", "g" + default_digest_.substr(1), webkit_digest_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets each case expect its own warning, whatever the cases before it logged.
    sorvane::ResetInstallStateForTesting();
    qel::test::ScopedSetting d("sorvane_title_update_sha256_default_xexp", c.default_digest);
    qel::test::ScopedSetting w("sorvane_title_update_sha256_zkwebkit_xexp", c.webkit_digest);
    qel::test::LogCapture log;
    EXPECT_FALSE(sorvane::IsTitleUpdateConfigured());
    EXPECT_FALSE(sorvane::IsTitleUpdateInstalled(game_));
    EXPECT_FALSE(sorvane::IsTitleUpdateInstalled(game_));
    // Several checks were made above, yet the warning may appear only once.
    EXPECT_EQ(log.Count(spdlog::level::warn, sorvane::kTitleUpdateNotConfiguredMessage), 1);
    // A valid package, a valid loose payload and a missing file get the same message, so the
    // settings must be judged before the file is read.
    for (const fs::path& file : {package, game_ / kWebkitName, dir_ / "missing"}) {
      error.clear();
      EXPECT_FALSE(sorvane::VerifyTitleUpdatePackage(file, game_, error));
      EXPECT_EQ(error, sorvane::kTitleUpdateNotConfiguredMessage);
    }
  }
  // The settings above were reset to their defaults: still not configured.
  qel::test::ScopedSetting d("sorvane_title_update_sha256_default_xexp", default_digest_);
  qel::test::ScopedSetting w("sorvane_title_update_sha256_zkwebkit_xexp", webkit_digest_);
  // True again without another reset: having been unconfigured must not stick once valid digests
  // are back.
  EXPECT_TRUE(sorvane::IsTitleUpdateInstalled(game_));
}

}  // namespace

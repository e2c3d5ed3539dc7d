// Truncated and randomly damaged disc images and packages: every one either
// mounts with every file readable in full, or is refused with an error line.
// Nothing may crash, hang or read outside the image (run under the asan
// preset).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qel/filesystem/device.h"
#include "qel/filesystem/devices/disc_image_device.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/entry.h"
#include "qel_test/gdfx_builder.h"
#include "qel_test/log_capture.h"
#include "qel_test/sparse_file.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/svod_package_builder.h"
#include "qel_test/temp_dir.h"
#include "volume_test_util.h"

namespace {

namespace fs = qel::filesystem;
namespace stdfs = std::filesystem;
using qel::test::LogCapture;
using qel::test::PatternBytes;
using qel::test::SparseFile;
using qel::test::TempDir;

// A volume of one format: how to build a good one and how to mount a file.
struct Format {
  // Shown in the trace of a failure, to tell which format it came from.
  const char* name;
  std::function<SparseFile()> build;
  // Only constructs the device; calling Initialize is left to the test, since its result is what
  // is being judged.
  std::function<std::unique_ptr<fs::Device>(const stdfs::path&)> make_device;
  // Where random damage goes: byte ranges of the structures the reader
  // interprets (the rest is file data or unused header space).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> structure;
};

// Gives each format the same tree. The sizes cover the edges: 5000 bytes fill no whole number of
// 2048 or 4096 byte blocks, 4096 fills them exactly, and there is an empty file and an empty
// folder.
template <typename Builder>
void AddFiles(Builder& builder) {
  builder.AddFile("default.xex", PatternBytes(5000, 1));
  builder.AddFile("media\\a.bin", PatternBytes(300, 2));
  builder.AddFile("media\\empty", "");
  builder.AddFile("media\\deep\\b.bin", PatternBytes(4096, 3));
  builder.AddDirectory("saves");
}

std::vector<Format> Formats() {
  std::vector<Format> formats;
  formats.push_back(
      {"disc image",
       [] {
         // The damage ranges below start from this same offset and must move with it. 0x10000 is
         // 32 times 2048, so they cover the first 28 bytes of block 32 and then blocks 33 to 36 in
         // full.
         qel::test::GdfxImageBuilder builder(0xFB20);
         AddFiles(builder);
         return builder.Build();
       },
       [](const stdfs::path& path) -> std::unique_ptr<fs::Device> {
         return std::make_unique<fs::DiscImageDevice>("\\Device\\Cdrom0", path);
       },
       {{0xFB20 + 0x10000, 0xFB20 + 0x10000 + 28}, {0xFB20 + 33 * 2048, 0xFB20 + 37 * 2048}}});
  for (bool read_only : {true, false}) {
    // Both variants share the same damage ranges. The flag is captured by value because the stored
    // function is called after the loop variable is gone.
    formats.push_back({read_only ? "STFS read-only" : "STFS writable",
                       [read_only] {
                         qel::test::StfsPackageOptions options;
                         options.read_only_format = read_only;
                         options.interleave_file_blocks = true;
                         qel::test::StfsPackageBuilder builder(options);
                         AddFiles(builder);
                         return builder.Build();
                       },
                       [](const stdfs::path& path) -> std::unique_ptr<fs::Device> {
                         return std::make_unique<fs::StfsContainerDevice>("\\Device\\P", path);
                       },
                       {{0x340, 0x3B0}, {0xB000, 0xB000 + 3 * 4096}}});
  }
  formats.push_back({"SVOD single file",
                     [] {
                       qel::test::SvodPackageBuilder builder;
                       AddFiles(builder);
                       builder.Build();
                       // The lambda returns by value, so the image is copied out before the local
                       // builder is destroyed.
                       return builder.package();
                     },
                     [](const stdfs::path& path) -> std::unique_ptr<fs::Device> {
                       return std::make_unique<fs::StfsContainerDevice>("\\Device\\P", path);
                     },
                     {{0x340, 0x3B0}, {0xD000, 0xD000 + 5 * 2048}}});
  return formats;
}

// Mounts `file`; a mounted volume must read every file in full, a refused
// one must say why. True when it mounted.
bool CheckMountIsSound(const Format& format, const SparseFile& file, const stdfs::path& path,
                       bool expect_refusal) {
  EXPECT_TRUE(file.WriteTo(path));
  // Created before Initialize so that the reason for a refusal is caught.
  LogCapture log;
  std::unique_ptr<fs::Device> device = format.make_device(path);
  const bool mounted = device->Initialize();
  if (expect_refusal) {
    EXPECT_FALSE(mounted);
  }
  if (!mounted) {
    // The empty text matches any message, so one error line of any wording is enough.
    EXPECT_GE(log.Count(spdlog::level::err, "", "fs"), 1);
    return false;
  }
  // A std::function rather than a plain lambda, because the walk has to call itself by name.
  std::function<void(fs::Entry*)> walk = [&](fs::Entry* entry) {
    if (!entry->is_directory()) {
      SCOPED_TRACE(entry->path());
      // Only the length is compared: damage may change the contents or the recorded size, but a
      // mounted file must deliver as many bytes as it claims.
      EXPECT_EQ(qel::test::ReadWholeFile(entry, 4096).size(), entry->size());
    }
    for (const auto& child : entry->children()) walk(child.get());
  };
  fs::Entry* root = device->ResolvePath("");
  EXPECT_NE(root, nullptr);
  if (root) walk(root);
  return true;
}

TEST(VolumeRobustness, EveryTruncationIsRefused) {
  TempDir temp;
  for (const Format& format : Formats()) {
    SCOPED_TRACE(format.name);
    const SparseFile whole = format.build();
    // Fixed sizes for tiny files and for the loss of just the last byte; the loop adds the range
    // between.
    std::vector<std::uint64_t> sizes = {0, 1, 4, 0x9719, 0x971A, whole.size() - 1};
    // 509 is odd, so successive cuts fall at shifting offsets within the 2048 and 4096 byte blocks
    // instead of always on a border.
    for (std::uint64_t size = 0x8000; size < whole.size(); size += 509) sizes.push_back(size);
    for (std::uint64_t size : sizes) {
      // A fixed size may be no shorter than a small volume, and would then not be a truncation.
      if (size >= whole.size()) continue;
      SCOPED_TRACE(size);
      SparseFile cut = whole;
      cut.Resize(size);
      CheckMountIsSound(format, cut, temp / "volume", true);
    }
    // The whole file mounts.
    LogCapture log;
    // The control case: without it, a builder that made unreadable images would pass every check
    // above.
    ASSERT_TRUE(whole.WriteTo(temp / "volume"));
    EXPECT_TRUE(format.make_device(temp / "volume")->Initialize());
  }
}

TEST(VolumeRobustness, RandomDamageIsRefusedOrReadSafely) {
  TempDir temp;
  // The seed is fixed and the raw output is reduced with %, since the standard defines the mt19937
  // sequence but not the results of its distributions. A failing round therefore repeats on any
  // platform.
  std::mt19937 random(0x5EED);
  for (const Format& format : Formats()) {
    SCOPED_TRACE(format.name);
    const SparseFile whole = format.build();
    int mounted = 0;
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      SparseFile damaged = whole;
      const int flips = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < flips; ++i) {
        const auto& range = format.structure[random() % format.structure.size()];
        // The end of a range is exclusive: {0x340, 0x3B0} gives offsets 0x340 to 0x3AF.
        const std::uint64_t position = range.first + random() % (range.second - range.first);
        // Mostly single bits, sometimes whole bytes of all ones or zero.
        std::uint8_t value = damaged.ReadU8(position);
        // A quarter of the edits write 0xFF, a quarter write zero and half flip one bit. The value
        // is read from the damaged copy, so edits to the same byte build on each other.
        switch (random() % 4) {
          case 0:
            value = 0xFF;
            break;
          case 1:
            value = 0;
            break;
          default:
            value ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
        }
        damaged.WriteU8(position, value);
      }
      if (CheckMountIsSound(format, damaged, temp / "volume", false)) ++mounted;
      // HasFailure also sees EXPECT failures, so the test ends at the first bad round instead of
      // repeating the report up to 300 times.
      if (::testing::Test::HasFailure()) return;
    }
    // The damage reaches both outcomes: harmless bytes and fatal ones.
    EXPECT_GT(mounted, 0);
    EXPECT_LT(mounted, kRounds);
  }
}

TEST(VolumeRobustness, DamagedFragmentedSvodIsRefusedOrReadSafely) {
  TempDir temp;
  std::mt19937 random(0xF4A6);
  qel::test::SvodPackageOptions options;
  options.layout = qel::test::SvodLayout::kXsf;
  qel::test::SvodPackageBuilder builder(options);
  AddFiles(builder);
  builder.Build();
  // A copy, because the loop overwrites the builder's own data file through a reference.
  const SparseFile good = builder.data_file(0);
  int mounted = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    SparseFile& data = builder.data_file(0);
    // Restored each round so that damage does not pile up.
    data = good;
    if (round % 4 == 0) {
      // Every fourth round cuts the file instead; the remainder is below the full size, so at
      // least one byte is lost.
      data.Resize(random() % good.size());
    } else {
      for (int i = 0; i < 4; ++i) {
        // Damage starts at 0x12000 and may land anywhere up to the end, file data included, so
        // some rounds still mount.
        const std::uint64_t position = 0x12000 + random() % (good.size() - 0x12000);
        data.WriteU8(position, static_cast<std::uint8_t>(random()));
      }
    }
    ASSERT_TRUE(builder.WriteTo(temp / "package"));
    LogCapture log;
    fs::StfsContainerDevice device("\\Device\\P", temp / "package");
    if (!device.Initialize()) {
      EXPECT_GE(log.Count(spdlog::level::err, "", "fs"), 1);
      continue;
    }
    std::function<void(fs::Entry*)> walk = [&](fs::Entry* entry) {
      if (!entry->is_directory()) {
        EXPECT_EQ(qel::test::ReadWholeFile(entry, 4096).size(), entry->size());
      }
      for (const auto& child : entry->children()) walk(child.get());
    };
    walk(device.ResolvePath(""));
    ++mounted;
  }
  // Both outcomes must occur, otherwise the rounds would have exercised only the refusal or only
  // the reading.
  EXPECT_GT(mounted, 0);
  EXPECT_LT(mounted, kRounds);
}

}  // namespace

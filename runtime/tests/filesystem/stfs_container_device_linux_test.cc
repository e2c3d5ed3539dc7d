// STFS packages on Linux: the package search in a folder with a symbolic
// link back up (Windows needs a privilege to make one).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filesystem/devices/stfs_container_entry.h"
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

namespace fs = qel::filesystem;
namespace stdfs = std::filesystem;
using qel::test::ChildNames;
using qel::test::LogCapture;
using qel::test::PatternBytes;
using qel::test::ReadWholeFile;
using qel::test::SparseFile;
using qel::test::StfsPackageBuilder;
using qel::test::StfsPackageOptions;
using qel::test::TempDir;
using Record = fs::StfsContainerEntry::BlockRecord;

constexpr const char* kMount = "\\Device\\Package0";

class StfsContainerDeviceTest : public ::testing::Test {
 protected:
  // Files in the root and in folders: an empty one, one of exactly one
  // block, one of 5000 bytes, one that needs more than 170 blocks (so that
  // the level-1 hash table is consulted in the writable format).
  static void AddStandardFiles(StfsPackageBuilder& builder) {
    builder.AddFile("content.bin", PatternBytes(5000, 1));
    builder.AddDirectory("media");
    builder.AddFile("media\\empty", "");
    builder.AddFile("media\\block", PatternBytes(4096, 2));
    builder.AddFile("media\\big\\stream.bin", PatternBytes(180 * 4096 + 77, 3));
    builder.AddFile("readme.txt", "hello");
  }

  std::unique_ptr<fs::StfsContainerDevice> Mount(const SparseFile& package,
                                                 bool expect_success = true,
                                                 const char* name = "package") {
    stdfs::path path = temp_ / name;
    EXPECT_TRUE(package.WriteTo(path));
    return MountPath(path, expect_success);
  }

  std::unique_ptr<fs::StfsContainerDevice> MountPath(const stdfs::path& path,
                                                     bool expect_success = true) {
    auto device = std::make_unique<fs::StfsContainerDevice>(kMount, path);
    EXPECT_EQ(device->Initialize(), expect_success);
    return device;
  }

  static const std::vector<Record>& Records(fs::Device& device, const char* path) {
    return static_cast<fs::StfsContainerEntry*>(device.ResolvePath(path))->block_list();
  }

  TempDir temp_;
};

// A suite of its own: a fixture of the same name is in another file.
class StfsContainerDeviceLinuxTest : public StfsContainerDeviceTest {};

TEST_F(StfsContainerDeviceLinuxTest, AFolderMountsThePackageFoundInIt) {
  StfsPackageOptions options;
  options.header.magic = "PIRS";
  StfsPackageBuilder builder(options);
  AddStandardFiles(builder);
  temp_.WriteFile("dlc\\notes.txt", "not a package");
  temp_.WriteFile("dlc\\tiny", "PI");
  temp_.WriteFile("dlc\\deeper\\other.bin", "LIV");
  ASSERT_TRUE(builder.Build().WriteTo(temp_ / "dlc" / "deeper" / "more" / "0000000000000001"));
  // A link back up must not trap the search.
  std::error_code error;
  stdfs::create_directory_symlink(temp_ / "dlc", temp_ / "dlc" / "deeper" / "loop", error);
  ASSERT_FALSE(error) << error.message();
  LogCapture log;
  auto device = MountPath(temp_ / "dlc");
  EXPECT_EQ(device->host_path(), temp_ / "dlc" / "deeper" / "more" / "0000000000000001");
  EXPECT_EQ(log.Count(spdlog::level::info, "STFS Package found: ", "fs"), 1);
  qel::test::ExpectTreeMatches(*device, builder.tree());

  LogCapture none;
  stdfs::remove_all(temp_ / "dlc" / "deeper" / "more");
  MountPath(temp_ / "dlc", false);
  EXPECT_EQ(none.Count(spdlog::level::err, "Could not resolve an STFS container given path", "fs"),
            1);
}

}  // namespace

#pragma once

// What the STFS package tests share: the standard file set and mounting a
// built package from a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "filesystem/devices/stfs_container_entry.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/entry.h"
#include "qel_test/log_capture.h"
#include "qel_test/sparse_file.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/temp_dir.h"
#include "volume_test_util.h"

namespace stfs_container_test {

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

}  // namespace stfs_container_test

// STFS packages on Linux: the package search in a folder with a symbolic
// link back up (Windows needs a privilege to make one).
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

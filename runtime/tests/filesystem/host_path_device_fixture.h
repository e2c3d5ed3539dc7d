#pragma once

// What the host folder tests share: a device mounted on "game" inside a
// temporary folder, and the containment fixture with a folder beside it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace host_path_device_test {

namespace fs = qel::filesystem;
namespace stdfs = std::filesystem;
using fs::FileAction;
using fs::FileDisposition;
using qel::test::LogCapture;
using qel::test::TempDir;

constexpr const char* kMount = "\\Device\\Harddisk0\\Partition1";
constexpr std::uint32_t kReadWrite = fs::File::kGenericRead | fs::File::kGenericWrite;

// The mounted folder is "game" inside a temporary folder, so that the
// temporary folder itself is outside the device.
class HostPathDeviceTest : public ::testing::Test {
 protected:
  fs::HostPathDevice* Mount(bool read_only) {
    stdfs::create_directories(temp_ / "game");
    auto device = std::make_unique<fs::HostPathDevice>(kMount, game(), read_only);
    EXPECT_TRUE(device->Initialize());
    fs::HostPathDevice* raw = device.get();
    vfs_.RegisterDevice(std::move(device));
    vfs_.RegisterSymbolicLink("game:", kMount);
    return raw;
  }
  stdfs::path game() const { return temp_ / "game"; }

  fs::File* OpenOrNull(std::string_view path, FileDisposition disposition, std::uint32_t access,
                       qel::X_STATUS* out_status = nullptr) {
    fs::File* file = nullptr;
    FileAction action{};
    qel::X_STATUS status =
        vfs_.OpenFile(nullptr, path, disposition, access, false, false, &file, &action);
    if (out_status) *out_status = status;
    return status == qel::X_STATUS_SUCCESS ? file : nullptr;
  }

  TempDir temp_;
  fs::VirtualFileSystem vfs_;
};

class HostPathContainmentTest : public HostPathDeviceTest {
 protected:
  void SetUp() override {
    temp_.WriteFile("outside/secret.txt", "secret");
    temp_.WriteFile("game/inside.txt", "inside");
    stdfs::create_directories(temp_ / "outside" / "folder");
  }
};

}  // namespace host_path_device_test

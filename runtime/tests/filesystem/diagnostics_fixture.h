/*
 * Builds a small game folder on disk, mounts it through a host path device and lets tests open
 * files by their "game:" paths. SetUp writes the files before the device is initialized, then
 * hands the device to the virtual file system and links "game:" to its mount path. The settings
 * and the trace state are global, so TearDown puts them back for the next test.
 */
#pragma once

// What the file diagnostics tests share: their settings' names and a host
// folder mounted as "game:" holding the files the budgets and the trace
// look for.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "filesystem/diagnostics.h"
#include "qel/core/cvar.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace diagnostics_test {

namespace fs = qel::filesystem;
using fs::FileAction;
using fs::FileDisposition;
using qel::test::LogCapture;
using qel::test::ScopedEnv;
using qel::test::TempDir;

constexpr const char* kMount = "\\Device\\Harddisk0\\Partition1";
constexpr const char* kFeBudget = "filesystem_debug_log_fe_asset_ops_remaining";
constexpr const char* kBgBudget = "filesystem_debug_log_team_profile_background_remaining";
constexpr const char* kTraceSwitch = "filesystem_debug_log_vosk_center_stream_files";

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.WriteFile("game/data/fe/menu.big", "0123456789");
    temp_.WriteFile("game/data/fe/team_profile_background_0.rx2", "bg");
    temp_.WriteFile("game/world/DIST_University/cTex_500_-300_high,a.str", "chunk");
    auto device = std::make_unique<fs::HostPathDevice>(kMount, temp_ / "game", false);
    // A fatal failure in SetUp keeps the test body from running, so tests can use device_ without
    // a null check.
    ASSERT_TRUE(device->Initialize());
    // Taken before the move below empties the unique_ptr; the file system owns the device from
    // then on.
    device_ = device.get();
    vfs_.RegisterDevice(std::move(device));
    vfs_.RegisterSymbolicLink("game:", kMount);
  }
  void TearDown() override {
    qel::cvar::ResetToDefault(kFeBudget);
    qel::cvar::ResetToDefault(kBgBudget);
    qel::cvar::ResetToDefault(kTraceSwitch);
    fs::internal::ResetDiagnosticsTraceForTesting();
  }

  // Returns the open's status and closes whatever was opened, so a failed open needs no cleanup by
  // the caller. Callers that do not care about the action may leave it null.
  qel::X_STATUS OpenAndClose(std::string_view path, FileAction* action = nullptr) {
    fs::File* file = nullptr;
    FileAction local{};
    qel::X_STATUS status =
        vfs_.OpenFile(nullptr, path, FileDisposition::kOpen, fs::File::kGenericRead, false, true,
                      &file, action ? action : &local);
    if (file) file->Destroy();
    return status;
  }

  // Declared first so that it is destroyed last, after the file system and the device that refers
  // to the folder.
  TempDir temp_;
  fs::VirtualFileSystem vfs_;
  fs::HostPathDevice* device_ = nullptr;
};

}  // namespace diagnostics_test

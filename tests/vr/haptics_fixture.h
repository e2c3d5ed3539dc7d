#pragma once

// What the haptic vest's tests share: a loopback Player, a temporary
// "program folder" the stand-in SDK library can be put in, and a log capture.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loopback_player.h"
#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "vr/bhaptics.h"
#include "vr/vr_state.h"

namespace sorvane::vr::bhaptics {

namespace fs = std::filesystem;
using sorvane::test::LoopbackPlayer;
using sorvane::test::PlayerScript;

inline constexpr char kConnectedVest[] =
    R"([{"deviceName":"TactSuitX40","position":3,"connected":true,"vsm":40}])";

class HapticsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetVrStateForTesting();
    SetProgramFolderForTesting(folder_.path());
    ASSERT_TRUE(player_.Start());
  }
  void TearDown() override {
    ResetVrStateForTesting();
    SetProgramFolderForTesting({});
    std::vector<std::string> names;
    for (const qel::cvar::FlagEntry& entry : qel::cvar::GetRegistry()) {
      if (entry.name.rfind("sorvane_vr_bhaptics", 0) == 0) names.push_back(entry.name);
    }
    for (const std::string& name : names) qel::cvar::ResetToDefault(name);
  }

  // The stand-in (or its variant without playDot) beside the "program".
  void InstallLibrary(bool with_play_dot = true) {
    const fs::path from = fs::path(with_play_dot ? BHAPTICS_STAND_IN_DIR
                                                 : BHAPTICS_STAND_IN_NO_DOT_DIR) /
                          kLibraryName;
    fs::copy_file(from, folder_ / kLibraryName, fs::copy_options::overwrite_existing);
  }
  void Script(const PlayerScript& script) { player_.SetScript(script); }
  int CountCalls(const char* name) { return static_cast<int>(player_.CallsNamed(name).size()); }

  qel::test::TempDir folder_;
  LoopbackPlayer player_;
  qel::test::LogCapture log_;
};

}  // namespace sorvane::vr::bhaptics

/*
 * Checks the file diagnostics from their settings through path classification to the log lines
 * they produce. Two integer settings act as budgets: each logged open or read of a matching path
 * takes one unit, and at zero the logging stops while the file operations go on. The tests
 * therefore set a budget, run operations, then check both the captured lines and what is left in
 * the setting. Opens are counted when they go through the virtual file system, and reads when they
 * go through the file object.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "diagnostics_fixture.h"
#include "filesystem/diagnostics.h"
#include "qel/core/cvar.h"
#include "qel/core/logger.h"
#include "qel/core/logging.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

using namespace diagnostics_test;

// The budgets are the ranged settings and accept 0 to 10000; the two switches are plain booleans
// without limits. All of them can be changed while running, which the tests below depend on.
TEST(FilesystemSettings, AreRegisteredWithTheirRules) {
  struct Case {
    const char* name;
    qel::cvar::FlagType type;
    const char* default_value;
    bool debug_only;
    bool ranged;
  } cases[] = {
      {"allow_game_relative_writes", qel::cvar::FlagType::kBool, "false", false, false},
      {kFeBudget, qel::cvar::FlagType::kInt32, "0", true, true},
      {kBgBudget, qel::cvar::FlagType::kInt32, "0", true, true},
      {kTraceSwitch, qel::cvar::FlagType::kBool, "false", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(c.name);
    // Fatal because the checks below read through the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->category, "Filesystem");
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->default_value, c.default_value);
    EXPECT_EQ(entry->debug_only, c.debug_only);
    EXPECT_EQ(entry->lifecycle, qel::cvar::Lifecycle::kHotReload);
    EXPECT_EQ(entry->constraints.min.has_value(), c.ranged);
    if (c.ranged) {
      EXPECT_EQ(*entry->constraints.min, 0.0);
      EXPECT_EQ(*entry->constraints.max, 10000.0);
    }
  }
  EXPECT_EQ(qel::cvar::GetFlagInfo(kBgBudget)->description,
            "Log team_profile_background_0.rx2 file opens and reads for this many operations");
  // One above the maximum is refused outright, not clamped to 10000.
  EXPECT_FALSE(qel::cvar::SetFlagByName(kFeBudget, "10001"));
}

// Front-end and team background paths are matched without regard to case, and forward slashes
// count as separators, so "data/fe" equals "Data\\FE". World chunks are matched with case:
// "dist_university" or "ctex" is enough to miss. A chunk needs the "_high" part but no extension.
TEST(FilesystemDiagnostics, PathClassification) {
  struct Case {
    const char* path;
    bool front_end;
    bool team_background;
    bool focused_chunk;
  } cases[] = {
      {"game:\\Data\\FE\\menu.big", true, false, false},
      {"game:\\data/fe/menu.big", true, false, false},
      {"game:\\ui\\FeData\\x", true, false, false},
      {"game:\\ui\\fedat\\x", false, false, false},
      {"game:\\DB.BIG", true, false, false},
      {"game:\\Skaters\\a", true, false, false},
      {"game:\\teams\\TEAM_PROFILE_BACKGROUND_0.rx2", false, true, false},
      {"game:\\w\\DIST_University\\cTex_500_-300_high.str", false, false, true},
      {"game:\\w\\DIST_University\\cSim_150_-350_high", false, false, true},
      {"game:\\w\\dist_university\\cTex_500_-300_high.str", false, false, false},
      {"game:\\w\\DIST_University\\ctex_500_-300_high.str", false, false, false},
      {"game:\\w\\DIST_University\\cTex_500_-300_low.str", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::internal::IsFrontEndAssetPath(c.path), c.front_end);
    EXPECT_EQ(fs::internal::IsTeamProfileBackgroundPath(c.path), c.team_background);
    EXPECT_EQ(fs::internal::IsFocusedWorldChunkPath(c.path), c.focused_chunk);
  }
}

// With a budget of 2, three opens succeed but only two are logged, and the setting ends at 0
// without going below it.
TEST_F(DiagnosticsTest, OpenBudgetLogsOneLinePerUnit) {
  ASSERT_TRUE(qel::cvar::SetFlagByName(kFeBudget, "2"));
  LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OpenAndClose("game:\\data\\fe\\menu.big"), 0u);
  EXPECT_EQ(log.Count(spdlog::level::warn, "FE asset diagnostic: op=open", "fs"), 2);
  // Counts the same two lines again by their full text: the path is given as requested, the entry
  // as its path on the device.
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "FE asset diagnostic: op=open, path='game:\\data\\fe\\menu.big', "
                      "access=0x80000001, disposition=1, action=1, status=0x0, "
                      "entry='\\Device\\Harddisk0\\Partition1\\data\\fe\\menu.big'",
                      "fs"),
            2);
  EXPECT_EQ(qel::cvar::GetFlagByName(kFeBudget), "0");

  // A new value starts a new budget; a failed open is reported with its
  // status.
  ASSERT_TRUE(qel::cvar::SetFlagByName(kFeBudget, "1"));
  EXPECT_EQ(OpenAndClose("game:\\data\\fe\\absent.big"), qel::X_STATUS_NO_SUCH_FILE);
  // The lookup failed before anything was opened, so the unit is still there.
  EXPECT_EQ(qel::cvar::GetFlagByName(kFeBudget), "1");  // missing entries trace, but never open
  ASSERT_TRUE(qel::cvar::SetFlagByName(kFeBudget, "1"));
  // Opening the folder itself takes the unit: a path that ends in "\\fe", with nothing after it,
  // still counts as front-end.
  fs::Entry* folder = vfs_.ResolvePath("game:\\data\\fe");
  ASSERT_NE(folder, nullptr);
  fs::File* file = nullptr;
  FileAction action{};
  // The second flag is false here, whereas OpenAndClose passes true, since this target is a
  // folder.
  EXPECT_EQ(vfs_.OpenFile(nullptr, "game:\\data\\fe", FileDisposition::kOpen,
                          fs::File::kGenericRead, false, false, &file, &action),
            0u);
  file->Destroy();
  EXPECT_EQ(qel::cvar::GetFlagByName(kFeBudget), "0");
}

// The file holds 10 bytes, so a 4-byte read at offset 8 returns 2, and the line must show both the
// requested and the actual count. The last of the three reads finds the budget spent and still
// succeeds.
TEST_F(DiagnosticsTest, ReadBudgetLogsOneLinePerUnit) {
  fs::Entry* entry = device_->ResolvePath("\\data\\fe\\menu.big");
  ASSERT_NE(entry, nullptr);
  fs::File* file = nullptr;
  // Opened on the entry and before the budget is set, so that the units go to the reads alone.
  ASSERT_EQ(entry->Open(fs::File::kReadData, &file), 0u);
  ASSERT_TRUE(qel::cvar::SetFlagByName(kFeBudget, "2"));
  LogCapture log;
  std::uint8_t buffer[4];
  std::size_t read = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(file->ReadSync(buffer, 8, &read), 0u);
  file->Destroy();
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "FE asset diagnostic: op=read, "
                      "path='\\Device\\Harddisk0\\Partition1\\data\\fe\\menu.big', offset=8, "
                      "requested=4, read=2",
                      "fs"),
            2);
  EXPECT_EQ(qel::cvar::GetFlagByName(kFeBudget), "0");
}

// The file lies in the front-end folder and carries the team background name, so each operation is
// charged to both budgets. The read brings each from 5 to 4 and the open through the file system
// to 3. Opening directly on the entry costs nothing.
TEST_F(DiagnosticsTest, PathMatchingBothBudgetsIsLoggedOncePerBudget) {
  ASSERT_TRUE(qel::cvar::SetFlagByName(kFeBudget, "5"));
  ASSERT_TRUE(qel::cvar::SetFlagByName(kBgBudget, "5"));
  LogCapture log;
  fs::Entry* entry = device_->ResolvePath("\\data\\fe\\team_profile_background_0.rx2");
  fs::File* file = nullptr;
  ASSERT_EQ(entry->Open(fs::File::kReadData, &file), 0u);
  std::uint8_t buffer[8];
  std::size_t read = 0;
  EXPECT_EQ(file->ReadSync(buffer, 0, &read), 0u);
  file->Destroy();
  EXPECT_EQ(OpenAndClose("game:\\data\\fe\\team_profile_background_0.rx2"), 0u);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Team profile BG diagnostic: op=read", "fs"), 1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "FE asset diagnostic: op=read", "fs"), 1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Team profile BG diagnostic: op=open", "fs"), 1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "FE asset diagnostic: op=open", "fs"), 1);
  EXPECT_EQ(qel::cvar::GetFlagByName(kFeBudget), "3");
  EXPECT_EQ(qel::cvar::GetFlagByName(kBgBudget), "3");
}

// The unit is taken before the log level has its say: one open with logging off lowers the budget
// from 2 to 1 and leaves no line.
TEST_F(DiagnosticsTest, BudgetIsSpentWhileTheLevelIsOff) {
  ASSERT_TRUE(qel::cvar::SetFlagByName(kFeBudget, "2"));
  LogCapture log;
  qel::SetCategoryLevel(qel::log::fs(), spdlog::level::off);
  EXPECT_EQ(OpenAndClose("game:\\data\\fe\\menu.big"), 0u);
  qel::SetCategoryLevel(qel::log::fs(), spdlog::level::trace);
  EXPECT_EQ(log.Count("FE asset diagnostic"), 0);
  EXPECT_EQ(qel::cvar::GetFlagByName(kFeBudget), "1");
}

}  // namespace

// File diagnostics on Linux: the trace file in the XDG cache folder.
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

// A suite of its own: a fixture of the same name is in another file.
class DiagnosticsLinuxTest : public DiagnosticsTest {};

// Runs the same missing path with the switch off and then on, followed by a present chunk and an
// unrelated file. Only the two chunk opens may leave lines, numbered 0 and 1 under a single
// header.
TEST_F(DiagnosticsLinuxTest, TraceWritesOneCsvLinePerFocusedOpen) {
  TempDir cache;
  ScopedEnv cache_env("XDG_CACHE_HOME", cache.path().c_str());
  // Comes after the variable is set, so that the trace starts afresh with this test's cache
  // folder.
  fs::internal::ResetDiagnosticsTraceForTesting();
  const std::filesystem::path trace_file =
      cache / "sorvane" / "sorvane_vosk_center_file_trace.log";
  // The comma in the name is deliberate, as it would split a CSV field. The trace file shows it as
  // a semicolon, while the log message keeps it.
  const std::string missing = "game:\\absent\\DIST_University\\cTex_500_-300_high,a.str";
  const std::string present = "game:\\world\\DIST_University\\cTex_500_-300_high,a.str";

  // Off: nothing is written.
  EXPECT_EQ(OpenAndClose(missing), qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_FALSE(std::filesystem::exists(trace_file));

  ASSERT_TRUE(qel::cvar::SetFlagByName(kTraceSwitch, "true"));
  LogCapture log;
  EXPECT_EQ(OpenAndClose(missing), qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(OpenAndClose(present), 0u);
  EXPECT_EQ(OpenAndClose("game:\\data\\fe\\menu.big"), 0u);  // not a focused chunk
  // The first line has an empty last field because the lookup failed at the absent folder and
  // there is no entry to name. The second ends with the entry's path on the device. The menu.big
  // open leaves no line and uses no sequence number.
  EXPECT_EQ(TempDir::ReadFile(trace_file),
            "seq,stage,result,action,access,disposition,path,absolute\n"
            "0,missing-parent,0xc000000f,0x5,0x80000001,0x1,"
            "game:\\absent\\DIST_University\\cTex_500_-300_high;a.str,\n"
            "1,open,0x0,0x1,0x80000001,0x1,"
            "game:\\world\\DIST_University\\cTex_500_-300_high;a.str,"
            "\\Device\\Harddisk0\\Partition1\\world\\DIST_University\\cTex_500_-300_high;a.str\n");
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "Sorvane Vosk stream file: stage=missing-parent result=0xc000000f "
                      "action=0x5 path='" + missing + "' absolute=''",
                      "fs"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Sorvane Vosk stream file: stage=open", "fs"), 1);
}

// Points the cache home at a regular file, so no folder can be created below it. The open itself
// must still succeed, and the log message is dropped together with the trace line.
TEST_F(DiagnosticsLinuxTest, UnwritableTraceFolderDisablesTheLineQuietly) {
  TempDir cache;
  cache.WriteFile("blocker", "a file where the folder should be");
  ScopedEnv cache_env("XDG_CACHE_HOME", (cache / "blocker").c_str());
  fs::internal::ResetDiagnosticsTraceForTesting();
  ASSERT_TRUE(qel::cvar::SetFlagByName(kTraceSwitch, "true"));
  LogCapture log;
  EXPECT_EQ(OpenAndClose("game:\\world\\DIST_University\\cTex_500_-300_high,a.str"), 0u);
  EXPECT_EQ(log.Count("Sorvane Vosk stream file"), 0);
  // The file in the way must be left as it was, neither replaced by a folder nor written to.
  EXPECT_EQ(TempDir::ReadFile(cache / "blocker"), "a file where the folder should be");
}

}  // namespace

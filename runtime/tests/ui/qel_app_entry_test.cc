// The process entry, through a small program on the application library
// (qel_app_probe.cc) run as a child process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/ui/qel_app/windowed_app.h"
#include "qel_test/host_process.h"
#include "qel_test/temp_dir.h"

namespace qel::ui_test {
namespace {

using test::ScopedEnv;

// The probe's own lines, in order.
std::vector<std::string> ProbeLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // The marker is matched anywhere in the output, so text that other code prints between the
  // probe's lines is skipped. A last line without a newline sets `at` to npos, and the next find
  // from there ends the loop.
  while ((at = output.find("probe: ", at)) != std::string::npos) {
    const std::size_t end = output.find('\n', at);
    // 7 is the length of "probe: ". For "probe: created\n" at 0 the newline is at 14, and 14 - 0 -
    // 7 = 7 characters give "created".
    lines.push_back(output.substr(at + 7, end == std::string::npos ? end : end - at - 7));
    at = end;
  }
  return lines;
}

// Each Run starts a new child, and the tests steer it through its arguments and environment
// variables. A ScopedEnv therefore has to be alive when Run is called.
class EntryTest : public ::testing::Test {
 protected:
  test::ProcessResult Run(const std::vector<std::string>& args) {
    return test::RunProcess(QEL_APP_PROBE_PATH, args);
  }

  // Declared before the two variables that read its path, because members are initialised in
  // declaration order.
  test::TempDir root_;
  // A screenless driver, asked for by name, so that the entry starts
  // without a display; the folder keeps the probe's logs and files here.
  ScopedEnv video_driver_{"SDL_VIDEODRIVER", "dummy"};
  ScopedEnv app_root_{"PROBE_APP_ROOT", root_.path().c_str()};
  ScopedEnv documents_{"XDG_DOCUMENTS_DIR", root_.path().c_str()};
};

// The last case splits its literals after \x9F because a hexadecimal escape would otherwise take
// the following "e" as another digit.
TEST_F(EntryTest, PositionalArgumentsArePairedWithTheApplicationsNames) {
  struct Case {
    const char* name;
    const char* names;
    std::vector<std::string> args;
    const char* values;
  } cases[] = {
      {"one name", "x", {"a", "b", "c"}, "values {x=a}"},
      {"no names", "", {"a", "b"}, "values {}"},
      {"a repeated name keeps the later argument", "x,y,x", {"a", "b", "c"}, "values {x=c,y=b}"},
      {"more names than arguments", "x,y", {"a"}, "values {x=a}"},
      {"settings are not positional", "x", {"--log_level", "warn", "a"}, "values {x=a}"},
      {"UTF-8 arrives unchanged",
       "x",
       {"gr\xC3\xBC\xC3\x9F"
        "e"},
       "values {x=gr\xC3\xBC\xC3\x9F"
       "e}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv names("PROBE_NAMES", c.names);
    const test::ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // The entry line echoes every argument, settings included: "--log_level warn a" gives "entry
    // --log_level warn a", while the values line pairs only "a".
    std::string entry = "entry";
    for (const std::string& arg : c.args) entry += " " + arg;
    // The whole list is compared, so a missing, extra or reordered step fails. After a loop that
    // ran, the probe reports at teardown that its queued work was not done.
    EXPECT_EQ(ProbeLines(result.output),
              (std::vector<std::string>{"created", entry, c.values, "loop ran",
                                        "destroy, queued work not done"}))
        << result.output;
  }
}

TEST_F(EntryTest, AFailedStartUpExitsOneAfterTheQueuedWorkAndTheTeardown) {
  ScopedEnv mode("PROBE_MODE", "fail");
  const test::ProcessResult result = Run({});
  // Had the loop run, nothing would have ended it.
  EXPECT_EQ(result.exit_code, 1) << result.output;
  // There is no "loop ran" line, yet the queued work still runs, and it does so before the
  // teardown.
  EXPECT_EQ(ProbeLines(result.output),
            (std::vector<std::string>{"created", "entry", "values {}", "queued work",
                                      "destroy, queued work done"}))
      << result.output;
}

TEST_F(EntryTest, WithoutADisplayTheEntryExitsOneBeforeMakingTheApplication) {
  struct Case {
    const char* name;
    const char* display;
  } cases[] = {
      {"DISPLAY unset", nullptr},
      {"DISPLAY naming no server", ":9876"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    // Hides the fixture's "dummy" driver, with which the entry would start even without a display.
    ScopedEnv driver("SDL_VIDEODRIVER", nullptr);
    const test::ProcessResult result = Run({});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find(std::string(ui::kNoDisplayMessage) + "\n"), std::string::npos)
        << result.output;
    // Not even "created" is printed, so the display test comes before the application is made.
    EXPECT_TRUE(ProbeLines(result.output).empty()) << result.output;
  }
}

TEST_F(EntryTest, TheCommandLineBeatsTheConfigurationFile) {
  // The file lies in the folder that PROBE_APP_ROOT names. It sets two keys, and the command line
  // case overrides one of them.
  root_.WriteFile("probe.toml",
                  "game_data_root = \"/from/file\"\nupdate_data_root = \"/file/update\"\n");
  ScopedEnv mode("PROBE_MODE", "environment");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* game;
  } cases[] = {
      {"file only", {}, "game=/from/file"},
      {"command line", {"--game_data_root=/from/cli"}, "game=/from/cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const std::vector<std::string> lines = ProbeLines(result.output);
    // An assertion rather than an expectation, because the lines below index into the list.
    ASSERT_EQ(lines.size(), 6u) << result.output;
    EXPECT_EQ(lines[3], c.game);
    // The same in both cases: a command line value replaces its own key and leaves the file's
    // other keys in force.
    EXPECT_EQ(lines[4], "update=/file/update");
  }
}

}  // namespace
}  // namespace qel::ui_test

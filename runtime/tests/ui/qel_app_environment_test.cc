// The first start-up step: the configuration file's folder keys against the
// settings, the default folders, the log level, the start-up lines and the
// log capture.

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/logger.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"
#include "qel_app_test_app.h"

namespace qel::ui_test {
namespace {

namespace fs = std::filesystem;

// Works on the start-up step alone: a test prepares the file, the settings or the title's hook,
// calls SetupEnvironment, then reads the settled paths and the captured lines. The log capture is
// to be read only after that call, since the step's logging set-up makes it.
class EnvironmentTest : public QelAppTest {
 protected:
  // The captured lines of the application's own log capture.
  std::vector<std::string> CapturedLines() const {
    std::vector<LogEntry> entries;
    app_.log_capture()->CopyEntries(entries);
    std::vector<std::string> lines;
    for (const LogEntry& entry : entries) lines.push_back(entry.message);
    return lines;
  }
  // Searches for a part of the line, because a captured message also carries the time, category
  // and level in front of its text.
  bool Captured(const std::string& text) const {
    for (const std::string& line : CapturedLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(EnvironmentTest, WithoutFileOrSettingsTheFoldersHaveTheirDefaults) {
  ASSERT_TRUE(app_.SetupEnvironment());
  const PathConfig& paths = app_.paths();
  // The game and update folders have no default and stay empty, whereas the user and cache folders
  // are derived from the documents folder and the application's name.
  EXPECT_EQ(paths.game_data_root, fs::path());
  EXPECT_EQ(paths.update_data_root, fs::path());
  EXPECT_EQ(paths.user_data_root, documents_ / "recorder");
  EXPECT_EQ(paths.cache_path, documents_ / "recorder" / "cache");
  EXPECT_EQ(paths.config_path, root_ / "recorder.toml");
  EXPECT_EQ(app_.config_path(), root_ / "recorder.toml");
  // The step also hands the graphics layer its shader cache folder, a subfolder of the settled
  // cache path.
  EXPECT_EQ(std::string(graphics::nrhi::GetShaderBytecodeCacheDirectory()),
            (documents_ / "recorder" / "cache" / "nrhi_shaders").string());
  EXPECT_TRUE(Captured("recorder starting [qelglue-v"));
  EXPECT_TRUE(Captured("  User data:      " + (documents_ / "recorder").string()));
  EXPECT_TRUE(Captured("  Cache root:     " + (documents_ / "recorder" / "cache").string()));
  // A folder that is empty gets no start-up line, and without a file there is no "Loaded config"
  // line.
  EXPECT_FALSE(Captured("Game directory"));
  EXPECT_FALSE(Captured("Update data"));
  EXPECT_FALSE(Captured("Loaded config"));
}

// The unusable files (a number for a folder, a key under a table, a syntax error) still let the
// step succeed. They leave the game folder empty, as if the key had not been given.
TEST_F(EnvironmentTest, FolderKeysOfTheFileAgainstTheSettings) {
  struct Case {
    const char* name;
    const char* file;     // null: no file
    const char* setting;  // given to game_data_root before the step; null: none
    const char* game;     // the settled game folder
  } cases[] = {
      {"a text key", "game_data_root = \"/file/games\"\n", nullptr, "/file/games"},
      {"a numeric key is ignored", "game_data_root = 5\n", nullptr, ""},
      {"a key inside a table is not a top-level key", "[paths]\ngame_data_root = \"/x\"\n", nullptr,
       ""},
      {"a malformed file has no keys", "game_data_root = [\n", nullptr, ""},
      {"the setting without a file", nullptr, "/setting/games", "/setting/games"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that the last case, which has no file, does not find the one
    // written by the case before it.
    test::TempDir root;
    if (c.file) root.WriteFile("recorder.toml", c.file);
    // Settings belong to the process, not to the application object, so a value from an earlier
    // case would otherwise carry over into this one.
    cvar::ResetToDefault("game_data_root");
    if (c.setting) {
      ASSERT_TRUE(cvar::SetFlagByName("game_data_root", c.setting));
    }
    // Declared before the application, which is built on a reference to it and so has to be
    // destroyed first.
    test::HeadlessAppContext context;
    RecordingApp app(context, image_config_);
    app.set_app_root_for_testing(root.path());
    ASSERT_TRUE(app.SetupEnvironment());
    EXPECT_EQ(app.paths().game_data_root, fs::path(c.game));
  }
}

TEST_F(EnvironmentTest, TheTitleMayChangeTheFoldersBeforeTheyAreStored) {
  root_.WriteFile("recorder.toml", "update_data_root = \"/file/update\"\ncache_path = \"/c\"\n");
  // The title's value wins over the file's "/file/update", while the cache path, which the title
  // leaves alone, keeps the file's "/c".
  app_.configured_update_root = "/title/update";
  ASSERT_TRUE(app_.SetupEnvironment());
  EXPECT_EQ(app_.paths().update_data_root, "/title/update");
  EXPECT_EQ(app_.paths().cache_path, "/c");
  // The shader folder follows the configured cache path instead of the default: "/c" gives
  // "/c/nrhi_shaders".
  EXPECT_EQ(std::string(graphics::nrhi::GetShaderBytecodeCacheDirectory()), "/c/nrhi_shaders");
  EXPECT_TRUE(Captured("Loaded config: recorder.toml"));
  EXPECT_TRUE(Captured("  Update data:    /title/update"));
}

// The verbose setting changes only the "info" level. A level chosen above it, such as "warn",
// stays as it is, so verbose logging does not bring back lines that were turned off.
TEST_F(EnvironmentTest, VerboseLoggingTurnsInfoIntoTrace) {
  struct Case {
    const char* level;
    bool verbose;
    spdlog::level::level_enum expected;
  } cases[] = {
      {"info", true, spdlog::level::trace},
      {"warn", true, spdlog::level::warn},
      {"info", false, spdlog::level::info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.verbose ? " verbose" : ""));
    // Both settings are given for every case, so none depends on what the case before it left
    // behind.
    ASSERT_TRUE(cvar::SetFlagByName("log_level", c.level));
    ASSERT_TRUE(cvar::SetFlagByName("log_verbose", c.verbose ? "true" : "false"));
    test::HeadlessAppContext context;
    RecordingApp app(context, image_config_);
    app.set_app_root_for_testing(root_.path());
    ASSERT_TRUE(app.SetupEnvironment());
    spdlog::logger* core = GetLoggerRaw(log::core());
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->level(), c.expected);
  }
}

// A row with a null function ends a mapping table, so this one holds nothing but its end mark.
PPCFuncMapping kNoRows[] = {{0, nullptr}};
// Gives the one-row table a function address that is not null; the body is empty because the test
// needs only the address.
void TranslatedFunction(PPCContext& /*context*/, std::uint8_t* /*base*/) {}
PPCFuncMapping kOneRow[] = {{0x82000000, &TranslatedFunction}, {0, nullptr}};

// A null table and a table that holds only its end mark both count as no translated code. The step
// succeeds in every case, so the missing code is reported here as a log line and not as a failure.
TEST_F(EnvironmentTest, StartUpLinesEndWithAWarningWhenNoTranslatedCodeIsLinked) {
  const std::string warning =
      "No translated game code is linked into this build; the game cannot start.";
  struct Case {
    const char* name;
    const PPCFuncMapping* rows;
    bool warns;
  } cases[] = {
      {"no table", nullptr, true},
      {"an empty table", kNoRows, true},
      {"a row", kOneRow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QelAppImageConfig image;
    image.image_info.func_mappings = c.rows;
    test::HeadlessAppContext context;
    RecordingApp app(context, image);
    app.set_app_root_for_testing(root_.path());
    ASSERT_TRUE(app.SetupEnvironment());
    std::vector<LogEntry> entries;
    app.log_capture()->CopyEntries(entries);
    // Guards the calls to back() below, which are undefined on an empty vector.
    ASSERT_FALSE(entries.empty());
    // Only the last entry is examined, so the warning has to close the start-up lines. With a
    // translated row the last entry is some other line.
    EXPECT_EQ(entries.back().message.find(warning) != std::string::npos, c.warns)
        << entries.back().message;
    if (c.warns) {
      EXPECT_EQ(entries.back().category, "core");
    }
  }
}

// spdlog's default line: time, category, level, the source location of the
// call when it has one, and the text.
TEST_F(EnvironmentTest, LaterLinesAreCapturedWithTheDefaultPattern) {
  ASSERT_TRUE(app_.SetupEnvironment());
  QEL_LOG_WARN(log::core(), "a later line");
  std::vector<LogEntry> entries;
  app_.log_capture()->CopyEntries(entries);
  ASSERT_FALSE(entries.empty());
  // regex_match has to cover the whole message, so a stray line ending or suffix would fail. The
  // source location is optional in the pattern because it appears only when the logging call
  // passes one.
  EXPECT_TRUE(std::regex_match(
      entries.back().message,
      std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[core\] \[warning\] )"
                 R"((\[qel_app_environment_test\.cc:\d+\] )?a later line)")))
      << entries.back().message;
}

// Whether the configuration file exists cannot be told (a link that loops):
// the step says so and goes on as without a file.
TEST_F(EnvironmentTest, AnUnanswerableFileTestCountsAsNoFile) {
  // The link's target is its own name in the same folder, so following it never ends. The file
  // test then returns an error, which differs from the plain "not found" of a missing file.
  fs::create_symlink("recorder.toml", root_ / "recorder.toml");
  ASSERT_TRUE(app_.SetupEnvironment());
  EXPECT_TRUE(Captured("Cannot tell whether the configuration file " +
                       (root_ / "recorder.toml").string() + " exists"));
  EXPECT_FALSE(Captured("Loaded config"));
  // The default folder shows that the step carried on to settle the paths after the message.
  EXPECT_EQ(app_.paths().user_data_root, documents_ / "recorder");
}

}  // namespace
}  // namespace qel::ui_test

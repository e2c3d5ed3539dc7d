// The program at start with settings files it cannot use: it still starts
// and opens its window, and says why where the user sees it (the console
// and the log file), although the files are read before logging starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "qel_test/host_process.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xvfb.h"

namespace {

namespace fs = std::filesystem;

// The program's folders in a temporary folder: its own copy of the
// executable (the configuration file sits beside it), the user data and
// cache homes, and game files without the title update, whose unattended
// installer then declines and ends the run normally once the window is up.
struct ProgramFolders {
  ProgramFolders() {
    fs::create_directories(bin());
    std::error_code error;
    fs::create_hard_link(SORVANE_EXECUTABLE_PATH, program(), error);
    if (error) fs::copy_file(SORVANE_EXECUTABLE_PATH, program());
    dir.WriteFile("game/default.xex", "XEX2");
    fs::create_directories(settings().parent_path());
  }

  fs::path bin() const { return dir / "bin"; }
  fs::path program() const { return bin() / "SorvaneVR"; }
  fs::path app_config() const { return bin() / "sorvane.toml"; }
  fs::path settings() const { return dir / "data" / "sorvane" / "settings.toml"; }
  fs::path log() const { return dir / "run.log"; }

  qel::test::ProcessResult Run() const {
    qel::test::ScopedEnv home("HOME", (dir / "home").c_str());
    qel::test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").c_str());
    qel::test::ScopedEnv cache_home("XDG_CACHE_HOME", (dir / "cache").c_str());
    qel::test::ScopedEnv iso("SORVANE_INSTALL_ISO", nullptr);
    qel::test::ScopedEnv tu("SORVANE_INSTALL_TU", (dir / "missing.pkg").c_str());
    return qel::test::RunProcess(
        program(), {"--game_data_root", (dir / "game").string(), "--log_file", log().string()});
  }

  qel::test::TempDir dir;
};

TEST(SorvaneSettingsFiles, UnusableFilesAreReportedAndTheProgramStillStarts) {
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  struct Case {
    const char* name;
    void (*make)(const ProgramFolders& test);
    // Text the console and the log file must hold: the first part followed
    // by the file's path and the second part.
    const char* before_path;
    fs::path (ProgramFolders::*path)() const;
    const char* after_path;
    bool app_config_loaded;
  } cases[] = {
      {"sorvane.toml is a folder",
       [](const ProgramFolders& t) { fs::create_directories(t.app_config() / "x"); },
       "Failed to parse config ", &ProgramFolders::app_config,
       ": the path is a folder, not a file", false},
      {"settings.toml is a folder",
       [](const ProgramFolders& t) { fs::create_directories(t.settings() / "x"); },
       "Failed to parse config ", &ProgramFolders::settings,
       ": the path is a folder, not a file", false},
      {"sorvane.toml is malformed",
       [](const ProgramFolders& t) {
         t.dir.WriteFile("bin/sorvane.toml", "sorvane_field_of_view = = 70\n");
       },
       "Failed to parse config ", &ProgramFolders::app_config, ": ", false},
      {"settings.toml is malformed",
       [](const ProgramFolders& t) {
         t.dir.WriteFile("data/sorvane/settings.toml", "sorvane_field_of_view = = 70\n");
       },
       "Failed to parse config ", &ProgramFolders::settings, ": ", false},
      {"settings.toml links to itself",
       [](const ProgramFolders& t) { fs::create_symlink("settings.toml", t.settings()); },
       "Cannot tell whether the settings file ", &ProgramFolders::settings,
       " exists: Too many levels of symbolic links", false},
      // A file that loads: its refused value is reported, and only then is
      // the file said to be loaded.
      {"sorvane.toml holds a field of view of NaN",
       [](const ProgramFolders& t) {
         t.dir.WriteFile("bin/sorvane.toml", "sorvane_field_of_view = nan\n");
       },
       "Flag 'sorvane_field_of_view': value nan below min (40)", nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramFolders folders;
    c.make(folders);
    const std::string settings_before = qel::test::TempDir::ReadFile(folders.settings());

    const qel::test::ProcessResult result = folders.Run();
    const std::string file = qel::test::TempDir::ReadFile(folders.log());
    // Only the unattended title update, which finds no package, fails the
    // start.
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find("Automated title update installation failed: "),
              std::string::npos)
        << result.output;
    // The window was up: the title update's installer runs in it.
    EXPECT_NE(result.output.find("Sorvane Title Update 3 not staged at"), std::string::npos)
        << result.output;
    const std::string expected =
        std::string(c.before_path) + (c.path ? (folders.*c.path)().string() : "") + c.after_path;
    EXPECT_NE(file.find(expected), std::string::npos) << expected << " in\n" << file;
    EXPECT_NE(result.output.find(expected), std::string::npos) << expected;
    // Reported once, before the start-up lines logged after it.
    EXPECT_EQ(file.find(expected, file.find(expected) + 1), std::string::npos) << file;
    EXPECT_LT(file.find(expected), file.find("sorvane starting")) << file;
    EXPECT_EQ(file.find("Loaded config: sorvane.toml") != std::string::npos, c.app_config_loaded)
        << file;
    // A settings file the program could not read is never replaced.
    if (!settings_before.empty()) {
      EXPECT_EQ(qel::test::TempDir::ReadFile(folders.settings()), settings_before);
    }
  }
}

}  // namespace

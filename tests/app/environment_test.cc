// The game's environment step and path finalisation: the player's folders,
// the settings file and its first-start migration, the ultrawide aspect,
// the overlay fonts, the game folder and the installers.

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/monitors.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/toml_python.h"
#include "qel_test/ui_fakes.h"
#include "qel_test/xvfb.h"
#include "app/game_app.h"

namespace {

namespace fs = std::filesystem;

// Checks how the app settles its folders and settings at start, by running ConfigureEnvironment,
// ConfigureFonts and OnFinalizePaths directly on an app whose roots are temporary folders. A
// derived class makes those methods callable, and a shared fixture builds the folders, points the
// XDG variables at them and supplies the starting PathConfig. ConfigureEnvironment edits that
// PathConfig in place; other results are read back from settings, files, the font atlas or the
// log. Settings and the wide output aspect are process-wide, so the fixture resets them around its
// tests and two of the tables reset them again between cases.
class EnvironmentApp : public sorvane::SorvaneBaseApp {
 public:
  explicit EnvironmentApp(qel::ui::WindowedAppContext& context)
      : SorvaneBaseApp(context, sorvane::MakeSorvaneImageConfig()) {}
  using SorvaneBaseApp::ConfigureEnvironment;
  using SorvaneBaseApp::ConfigureFonts;
  using SorvaneBaseApp::OnFinalizePaths;
};

// Settings are process-wide, so one that a step or a test changes has to be listed here, or its
// value is carried into the next test.
constexpr const char* kSettings[] = {
    "resolution_scale", "draw_resolution_scale_x", "draw_resolution_scale_y",
    "sorvane_ultrawide", "sorvane_ultrawide_target_aspect", "fullscreen", "monitor",
    "window_width", "window_height", "resolution", "present_letterbox", "trace_gpu_stream",
    "vulkan_debug_log_frame_summaries_remaining",
    "filesystem_debug_log_team_profile_background_remaining", "selected_user_profile",
    "user_profile_name", "user_profile_xuid", "user_profile_signed_in", "user_live_signed_in",
    "sorvane_field_of_view"};

// Creates the parent folders first, since opening a stream does not, and replaces an existing
// file. The unnamed stream closes at the end of its statement, so the text can be read as soon as
// this returns.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The order of the members matters: the folders come before the variables that hold their paths,
// and the context before the app built on it. Destruction runs backwards, so the folders outlive
// everything that refers to them.
class SorvaneEnvironmentTest : public ::testing::Test {
 protected:
  SorvaneEnvironmentTest() {
    for (const char* name : kSettings) qel::cvar::ResetToDefault(name);
    app_.set_app_root_for_testing(app_root_.path());
  }
  ~SorvaneEnvironmentTest() override {
    for (const char* name : kSettings) qel::cvar::ResetToDefault(name);
    // The aspect is not a setting, so the loop above does not cover it; 0 stands for no wide
    // output.
    qel::graphics::SetNativeGuestOutputWideAspect(0);
  }

  // The folders as the base settles them without settings or a file.
  qel::PathConfig BasePaths() const {
    // Tests that set environment variables of their own do so before calling this, so that the
    // default root is asked for under them.
    qel::PathConfig paths;
    paths.user_data_root = sorvane::GetDefaultUserDataRoot();
    paths.cache_path = paths.user_data_root / "cache";
    paths.config_path = app_root_.path() / "sorvane.toml";
    return paths;
  }

  qel::test::TempDir app_root_;
  qel::test::TempDir documents_;
  qel::test::TempDir data_home_;
  qel::test::ScopedEnv documents_env_{"XDG_DOCUMENTS_DIR", documents_.path().c_str()};
  qel::test::ScopedEnv data_home_env_{"XDG_DATA_HOME", data_home_.path().c_str()};
  qel::test::HeadlessAppContext context_;
  EnvironmentApp app_{context_};
};

TEST_F(SorvaneEnvironmentTest, TheUserDataRootFollowsPortableExplicitAndTheDataHome) {
  struct Case {
    const char* name;
    bool portable;
    const char* explicit_root;  // under the data home's temporary folder
    const char* explicit_cache;
    fs::path user_root;  // empty: the explicit one
    fs::path cache;      // empty: <user root>/cache
  };
  const fs::path data_home = data_home_.path();
  // A null entry leaves what BasePaths gave. With the root "mine" and no cache, the result is
  // <data home>/mine/cache although the incoming cache path lay below the default root: the cache
  // moves with the root unless one was chosen.
  const Case cases[] = {
      {"portable", true, nullptr, nullptr, app_root_.path(), {}},
      {"data home", false, nullptr, nullptr, data_home / "sorvane", {}},
      {"explicit root", false, "mine", nullptr, {}, {}},
      {"explicit root and cache", false, "mine", "cache_elsewhere", {}, data_home / "cache_elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own app root, so the portable.txt of the first case is not found by the
    // later ones.
    qel::test::TempDir app_root;
    qel::test::HeadlessAppContext context;
    EnvironmentApp app(context);
    app.set_app_root_for_testing(app_root.path());
    if (c.portable) WriteFile(app_root.path() / "portable.txt", "");
    qel::PathConfig paths = BasePaths();
    if (c.explicit_root) paths.user_data_root = data_home / c.explicit_root;
    if (c.explicit_cache) paths.cache_path = data_home / c.explicit_cache;
    // The portable root is made inside the loop, so the table's entry for that case is not used.
    // An explicit root is read before the step runs, because the step may change the paths.
    const fs::path expected_root =
        c.portable ? app_root.path() : (c.user_root.empty() ? paths.user_data_root : c.user_root);
    app.ConfigureEnvironment(paths);
    EXPECT_EQ(paths.user_data_root, expected_root);
    EXPECT_EQ(paths.cache_path, c.cache.empty() ? expected_root / "cache" : c.cache);
    EXPECT_EQ(app.settings_path(), expected_root / "settings.toml");
    EXPECT_EQ(app.profiles_path(), expected_root / "profiles" / "profiles.toml");
    // The legacy path follows the incoming config_path and not the app root: BasePaths placed it
    // in the fixture's folder, while this app has another one.
    EXPECT_EQ(app.legacy_config_path(), app_root_.path() / "sorvane.toml");
    // A first start writes the settings file. The last case shares the folder "mine" with the one
    // before it and finds the file already there.
    EXPECT_TRUE(fs::exists(expected_root / "settings.toml"));
  }
}

TEST_F(SorvaneEnvironmentTest, WithoutTheDataHomeTheHomesShareFolderIsUsed) {
  qel::test::TempDir home;
  // Hides the fixture's data home for this test. HOME is redirected too, so that the fallback does
  // not write into the real home folder.
  qel::test::ScopedEnv no_data_home{"XDG_DATA_HOME", nullptr};
  qel::test::ScopedEnv home_env{"HOME", home.path().c_str()};
  qel::PathConfig paths = BasePaths();
  app_.ConfigureEnvironment(paths);
  EXPECT_EQ(paths.user_data_root, home.path() / ".local" / "share" / "sorvane");
}

TEST_F(SorvaneEnvironmentTest, AFirstStartMigratesTheResolutionScaleUnlessALegacyFileChoseOne) {
  // The order counts, since the recorded calls are compared as a list. The migration is all or
  // nothing: a choice for one scale keeps the other two from being set as well.
  constexpr const char* kScales[] = {"resolution_scale", "draw_resolution_scale_x",
                                     "draw_resolution_scale_y"};
  // Naming a key is enough to count as a choice: draw_resolution_scale_y = 2 equals the default
  // and still stops the migration. A legacy file that does not parse names nothing, so it acts
  // like a missing one.
  struct Case {
    const char* name;
    const char* legacy;    // null: no legacy file
    const char* settings;  // null: no settings.toml
    const char* preset;    // a scale set before, as on the command line
    bool migrated;
  } cases[] = {
      {"first start", nullptr, nullptr, nullptr, true},
      {"legacy file without the keys", "fullscreen = false\n", nullptr, nullptr, true},
      {"legacy file naming one at its default", "draw_resolution_scale_y = 2\n", nullptr,
       nullptr, false},
      {"unparsable legacy file", "resolution_scale = [\n", nullptr, nullptr, true},
      {"a scale set already", nullptr, nullptr, "3", false},
      {"settings file", nullptr, "resolution_scale = 3\n", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kSettings) qel::cvar::ResetToDefault(name);
    qel::test::TempDir app_root;
    qel::test::TempDir data_home;
    qel::test::ScopedEnv data_home_env{"XDG_DATA_HOME", data_home.path().c_str()};
    qel::test::HeadlessAppContext context;
    EnvironmentApp app(context);
    app.set_app_root_for_testing(app_root.path());
    qel::PathConfig paths = BasePaths();
    // Moves the legacy file into this case's own folder, so that one case's file is not there for
    // the next.
    paths.config_path = app_root.path() / "sorvane.toml";
    if (c.legacy) WriteFile(paths.config_path, c.legacy);
    if (c.settings) WriteFile(data_home.path() / "sorvane" / "settings.toml", c.settings);
    if (c.preset) {
      ASSERT_TRUE(qel::cvar::SetFlagByName("draw_resolution_scale_x", c.preset));
    }
    // Both diagnostics are switched on first, so that the values checked at the end show the step
    // turning them off.
    qel::cvar::SetFlagByName("trace_gpu_stream", "true");
    qel::cvar::SetFlagByName("vulkan_debug_log_frame_summaries_remaining", "5");
    // The migration sets the scales (to the value their defaults also have).
    std::vector<std::string> sets;
    for (const char* name : kScales) {
      // Reading a scale afterwards cannot tell a migration from an untouched default, as both give
      // 2, so the calls are recorded as they happen. Other values, such as the 3 loaded from a
      // settings file, are left out.
      qel::cvar::RegisterChangeCallback(name, [&sets](std::string_view n, std::string_view v) {
        if (v == "2") sets.push_back(std::string(n));
      });
    }
    app.ConfigureEnvironment(paths);
    // The callbacks hold a reference to the local list, so they have to go before it leaves scope.
    for (const char* name : kScales) qel::cvar::UnregisterChangeCallbacks(name);
    EXPECT_EQ(sets, c.migrated ? std::vector<std::string>(std::begin(kScales), std::end(kScales))
                               : std::vector<std::string>{});
    // A file written by the step holds 2 whether or not the migration ran, since the preset case
    // changes draw_resolution_scale_x and not resolution_scale.
    if (!c.settings) {
      const std::string file = qel::test::ReadTomlWithPython(app.settings_path());
      EXPECT_NE(file.find("resolution_scale=2\n"), std::string::npos) << file;
    } else {
      EXPECT_EQ(qel::cvar::GetFlagByName("resolution_scale"), "3");
    }
    // The diagnostics end up off on every path.
    EXPECT_EQ(qel::cvar::GetFlagByName("trace_gpu_stream"), "false");
    EXPECT_EQ(qel::cvar::GetFlagByName("vulkan_debug_log_frame_summaries_remaining"), "0");
  }
}

TEST_F(SorvaneEnvironmentTest, UltrawideTakesTheMonitorsOrTheWindowsAspect) {
  // The primary gives 3440 / 1440 = 2.388889 and the second 1920 / 1080 = 1.777778, which is not
  // wide enough. The monitor setting counts from 1, so "3" is past the end of this list.
  const std::vector<qel::ui::MonitorRect> monitors = {{0, 0, 3440, 1440}, {3440, 0, 1920, 1080}};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    // The step writes the aspect it settled on back into the setting with six decimals; 0.000000
    // means that there is no wide output.
    const char* target;  // the target aspect setting afterwards
    double output_aspect;
    const char* letterbox;  // null: left at its default
  } cases[] = {
      {"fullscreen on the primary", {{"fullscreen", "true"}}, "2.388889", 3440.0 / 1440, "true"},
      {"a monitor past the count takes the primary",
       {{"fullscreen", "true"}, {"monitor", "3"}}, "2.388889", 3440.0 / 1440, "true"},
      {"the second monitor is not wide",
       {{"fullscreen", "true"}, {"monitor", "2"}}, "0.000000", 0, nullptr},
      {"a target of 1.78 is ignored",
       {{"fullscreen", "true"}, {"sorvane_ultrawide_target_aspect", "1.78"}}, "2.388889",
       3440.0 / 1440, "true"},
      {"a wide target is taken", {{"sorvane_ultrawide_target_aspect", "3.5"}}, "3.500000", 3.5,
       "true"},
      {"the letterbox the player set stays",
       {{"fullscreen", "true"}, {"present_letterbox", "false"}}, "2.388889", 3440.0 / 1440,
       "false"},
      {"a window of 2560 by 1080",
       {{"fullscreen", "false"}, {"window_width", "2560"}, {"window_height", "1080"}},
       "2.370370", 2560.0 / 1080, "true"},
      {"a window with one size only", {{"fullscreen", "false"}, {"window_width", "2560"}},
       "0.000000", 0, nullptr},
      {"a chosen resolution", {{"fullscreen", "true"}, {"resolution", "1080p"}}, "0.000000", 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kSettings) qel::cvar::ResetToDefault(name);
    // Without this, a case expecting 0 could read the 2.388889 that the case before it left.
    qel::graphics::SetNativeGuestOutputWideAspect(0);
    // A settings file of its own: the step loads the one it finds.
    qel::test::TempDir data_home;
    qel::test::ScopedEnv data_home_env{"XDG_DATA_HOME", data_home.path().c_str()};
    qel::test::HeadlessAppContext context;
    EnvironmentApp app(context);
    app.set_app_root_for_testing(app_root_.path());
    // Takes the place of the real monitor query, so the result does not depend on the machine. The
    // list is held by reference and outlives the app.
    app.set_monitors_for_testing([&] { return monitors; });
    ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_ultrawide", "true"));
    for (const auto& [name, value] : c.settings) ASSERT_TRUE(qel::cvar::SetFlagByName(name, value));
    qel::PathConfig paths = BasePaths();
    app.ConfigureEnvironment(paths);
    EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_ultrawide_target_aspect"), c.target);
    // The tolerance admits the value rounded for the setting: 2.388889 is about 1.1e-7 away from
    // 3440 / 1440.
    EXPECT_NEAR(qel::graphics::GetNativeGuestOutputWideAspect(), c.output_aspect, 1e-6);
    // Wide output turns the letterbox on unless the player has set it, in which case "false"
    // stays.
    EXPECT_EQ(qel::cvar::GetFlagByName("present_letterbox"),
              c.letterbox ? c.letterbox : qel::cvar::GetFlagInfo("present_letterbox")->default_value);
  }
}

TEST(Monitors, XvfbsScreenIsTheOneMonitor) {
  qel::test::XvfbDisplay::Options options;
  options.width = 3440;
  options.height = 1440;
  qel::test::XvfbDisplay xvfb(options);
  // A machine without Xvfb skips the test, but an Xvfb that is there and does not start is a
  // failure.
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  const std::vector<qel::ui::MonitorRect> monitors = qel::ui::EnumerateMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].width, 3440);
  EXPECT_EQ(monitors[0].height, 1440);
}

TEST_F(SorvaneEnvironmentTest, AFileThatCannotBeCheckedCountsAsAbsent) {
  // A link that points at itself: the check fails with an error other than
  // "not found", which is logged and means no portable file.
  fs::create_symlink("portable.txt", app_root_.path() / "portable.txt");
  qel::test::LogCapture log;
  qel::PathConfig paths = BasePaths();
  app_.ConfigureEnvironment(paths);
  EXPECT_EQ(paths.user_data_root, data_home_.path() / "sorvane");
  // Exactly one warning is expected, so the failed check may not be logged a second time within
  // the same step.
  EXPECT_EQ(log.Count(spdlog::level::warn, "portable.txt"), 1);
}

TEST_F(SorvaneEnvironmentTest, TheOverlaysGetTheTextFontAt16Pixels) {
  // The two fonts added first show that ConfigureFonts empties the atlas: if they stayed, there
  // would be at least three entries instead of one or two.
  ImFontAtlas atlas;
  atlas.AddFontDefault();
  atlas.AddFontDefault();
  app_.ConfigureFonts(atlas);
  // IPA Gothic (installed by the setup script) merges its Japanese glyphs
  // into the text font.
  const bool japanese = fs::exists("/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf");
  // Stops the test on a wrong count, because the entries are indexed below. ImGui merges a font
  // into the one added before it, so the text font is entry 0 and the Japanese one entry 1.
  ASSERT_EQ(atlas.ConfigData.Size, japanese ? 2 : 1);
  if (japanese) {
    const ImFontConfig& merged = atlas.ConfigData[1];
    EXPECT_TRUE(merged.MergeMode);
    EXPECT_EQ(merged.SizePixels, 16.0f);
    EXPECT_NE(std::string(merged.Name).find("ipag.ttf"), std::string::npos) << merged.Name;
  }
  const ImFontConfig& config = atlas.ConfigData[0];
  EXPECT_EQ(config.SizePixels, 16.0f);
  EXPECT_EQ(config.OversampleH, 2);
  EXPECT_EQ(config.OversampleV, 2);
  EXPECT_FALSE(config.PixelSnapH);
  const std::string name = config.Name;
  // Which of the two fonts is found depends on what the machine has installed.
  EXPECT_TRUE(name.find("LiberationSans-Regular.ttf") != std::string::npos ||
              name.find("DejaVuSans.ttf") != std::string::npos)
      << name;
}

// Fills the paths by hand, so ConfigureEnvironment need not run first. The game folder is named
// but not created, which lets each test decide how far the checks get.
class FinalizePathsTest : public SorvaneEnvironmentTest {
 protected:
  FinalizePathsTest() {
    paths_.user_data_root = data_home_.path() / "sorvane";
    paths_.config_path = app_root_.path() / "sorvane.toml";
    paths_.game_data_root = app_root_.path() / "game";
  }
  qel::PathConfig paths_;
};

TEST_F(FinalizePathsTest, MissingGameFilesRunTheInstallerAndItsFailureQuits) {
  qel::test::LogCapture log;
  // The installer does not succeed here, so no paths come back and the app asks the platform to
  // quit once.
  EXPECT_FALSE(app_.OnFinalizePaths(paths_, nullptr).has_value());
  EXPECT_EQ(log.Count(spdlog::level::info, "Game files not found at " + paths_.game_data_root.string() +
                                               "; launching qelglue ISO installer"),
            1);
  EXPECT_EQ(context_.platform_quit_count(), 1);
}

TEST_F(FinalizePathsTest, AMissingTitleUpdateRunsItsInstaller) {
  // These four bytes are enough to pass the check for game files, so the missing title update is
  // the next thing reported.
  WriteFile(paths_.game_data_root / "default.xex", "XEX2");
  qel::test::LogCapture log;
  EXPECT_FALSE(app_.OnFinalizePaths(paths_, nullptr).has_value());
  EXPECT_EQ(log.Count("Game files not found"), 0);
  EXPECT_EQ(log.Count(spdlog::level::info, "Sorvane Title Update 3 not staged at " +
                                               paths_.game_data_root.string() +
                                               "; launching title update installer"),
            1);
}

TEST_F(FinalizePathsTest, AnEmptyGameRootIsTheCurrentFoldersGameOrTheConfigurationFolders) {
  qel::test::TempDir current;
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the temporary
  // folder is deleted. The checks in between are EXPECTs, which do not return early and skip that.
  fs::current_path(current.path());
  struct Case {
    const char* name;
    bool in_current;
    fs::path expected;
  } cases[] = {{"current folder", true, current.path() / "game"},
               {"configuration folder", false, app_root_.path() / "game"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves its game folder here, and the second would find it.
    fs::remove_all(current.path() / "game");
    if (c.in_current) WriteFile(current.path() / "game" / "default.xex", "XEX2");
    qel::test::LogCapture log;
    qel::PathConfig paths = paths_;
    paths.game_data_root.clear();
    app_.OnFinalizePaths(paths, nullptr);
    // The message shows how far the checks got: the current folder has a default.xex and lacks
    // only the title update, while the configuration folder's game is missing altogether.
    const std::string line = c.in_current ? "Sorvane Title Update 3 not staged at "
                                          : "Game files not found at ";
    EXPECT_EQ(log.Count(line + c.expected.string()), 1);
  }
  fs::current_path(previous);
}

TEST_F(FinalizePathsTest, TheSelectedProfileIsAppliedAndAFirstStoreWritten) {
  fs::create_directories(paths_.game_data_root);
  // The file may be empty; that it exists is what allows the profile store to be written, as the
  // second half of the test shows.
  WriteFile(paths_.config_path, "");
  app_.OnFinalizePaths(paths_, nullptr);
  EXPECT_EQ(qel::cvar::GetFlagByName("selected_user_profile"), "player");
  EXPECT_EQ(qel::cvar::GetFlagByName("user_profile_name"), "Player");
  EXPECT_EQ(app_.profiles_path(), paths_.user_data_root / "profiles" / "profiles.toml");
  EXPECT_TRUE(fs::exists(app_.profiles_path()));

  // Without the configuration file nothing is written.
  qel::test::TempDir other;
  qel::PathConfig paths = paths_;
  // A fresh user folder, so that the store written by the first call cannot be mistaken for one
  // written by this call.
  paths.user_data_root = other.path();
  paths.config_path = other.path() / "missing.toml";
  app_.OnFinalizePaths(paths, nullptr);
  EXPECT_FALSE(fs::exists(other.path() / "profiles" / "profiles.toml"));
}

}  // namespace

// The game's post-setup, settings menu and key binds: the overlay and its
// callbacks over the profile store, the binds and their markers, the input
// predicate, the restart, and the steps that reach the runtime (identity,
// saved games beside the program, the second module's functions).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scene/debug/native_debug_dialog.h"
#include "qel/core/cvar.h"
#include "qel/core/log_capture_sink.h"
#include "qel/graphics/null/null_graphics_system.h"
#include "qel/kernel/xam_ui.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "qel/ui/keybinds.h"
#include "qel/ui/simple_settings_dialog.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/virtual_key.h"
#include "qel/ui/window.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "qel_test/running_title.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ui_fakes.h"
#include "app/game_app.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/guest_hooks.h"
#include "app/user_profiles.h"

namespace {

namespace fs = std::filesystem;
using Cursor = qel::ui::Window::CursorVisibility;

// The game's app cut down to its window side: a null graphics backend, the paths passed on as they
// come and no runtime. The using lines make OnPostSetup and UnregisterBinds callable from the test
// bodies.
class GameApp : public sorvane::SorvaneBaseApp {
 public:
  explicit GameApp(qel::ui::WindowedAppContext& context)
      : SorvaneBaseApp(context, sorvane::MakeSorvaneImageConfig()) {
    set_graphics_backends_for_testing({{"null", "Null", [] {
                                          return std::make_unique<qel::graphics::null::NullGraphicsSystem>();
                                        }}});
  }
  using SorvaneBaseApp::OnPostSetup;
  using SorvaneBaseApp::UnregisterBinds;

 protected:
  // The folders as they are and no runtime: the window, the drawers and the
  // game's dialogs and binds are what these tests drive.
  std::optional<qel::PathConfig> OnFinalizePaths(const qel::PathConfig& paths,
                                                 ResumeCallback) override {
    return paths;
  }
  bool ConstructRuntime(const qel::PathConfig&) override { return true; }
  void LaunchModule() override {}
};

// The settings are process-wide, so a value left behind would reach the next test. Both fixtures
// reset this list; a test that changes another setting must add it here.
constexpr const char* kSettings[] = {
    "sorvane_native_render_capture_hotkeys", "sorvane_native_render_scene_showcase",
    "sorvane_native_render_scene_freecam", "sorvane_native_render_scene_freecam_capture_input",
    "trace_gpu_stream", "fullscreen", "selected_user_profile", "user_profile_name",
    "user_profile_xuid", "user_profile_signed_in", "user_live_signed_in"};

// Sends one key press through the binds and returns whether one took it. Press takes ctrl before
// shift, while the KeyEvent is given shift before ctrl: Press("F8", true) is Ctrl+F8.
bool Press(const char* key, bool ctrl = false, bool shift = false) {
  qel::ui::KeyEvent event(nullptr, qel::ui::ParseVirtualKey(key), 1, false, shift, ctrl, false,
                          false);
  return qel::ui::ProcessKeyEvent(event);
}

class SorvanePostSetupTest : public ::testing::Test {
 protected:
  SorvanePostSetupTest() {
    for (const char* name : kSettings) qel::cvar::ResetToDefault(name);
    qel::cvar::SetFlagByName("fullscreen", "false");
    app_.set_app_root_for_testing(app_root_.path());
    EXPECT_TRUE(app_.OnInitialize());
  }
  ~SorvanePostSetupTest() override {
    app_.OnDestroy();
    for (const char* name : kSettings) qel::cvar::ResetToDefault(name);
  }

  // Counts log entries that contain the text, not occurrences: an entry holding it twice counts
  // once. The entries are copied from the capture sink first, so the scan works on a snapshot.
  int CountLines(std::string_view text) const {
    std::vector<qel::LogEntry> entries;
    app_.log_capture()->CopyEntries(entries);
    int count = 0;
    for (const qel::LogEntry& entry : entries) {
      if (entry.message.find(text) != std::string::npos) ++count;
    }
    return count;
  }
  Cursor cursor() const { return app_.window()->cursor_visibility(); }

  // Declaration order matters: the folders, then the variables pointing into them, then the UI
  // context and the app that takes it. The app thus sees the temporary folders from its
  // construction on, and it is destroyed before the things it uses.
  qel::test::TempDir app_root_;
  qel::test::TempDir documents_;
  qel::test::TempDir data_home_;
  qel::test::ScopedEnv documents_env_{"XDG_DOCUMENTS_DIR", documents_.path().c_str()};
  qel::test::ScopedEnv data_home_env_{"XDG_DATA_HOME", data_home_.path().c_str()};
  qel::test::HeadlessAppContext context_;
  GameApp app_{context_};
};

TEST_F(SorvanePostSetupTest, TheMenuTogglesWithItsCursorBlurAndInputGate) {
  ASSERT_NE(app_.imgui_drawer(), nullptr);
  ASSERT_NE(app_.render_mode_indicator(), nullptr);
  EXPECT_EQ(app_.simple_settings_dialog(), nullptr);
  app_.ToggleSimpleSettings();
  qel::ui::SimpleSettingsDialog* overlay = app_.simple_settings_dialog();
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->visible());
  EXPECT_TRUE(sorvane::native_scene::IsSettingsMenuBlurArmed());
  EXPECT_EQ(cursor(), Cursor::kVisible);
  EXPECT_FALSE(app_.IsInputActive());

  app_.ToggleSimpleSettings();
  // Hiding keeps the dialog: the pointer taken above is still used here, and the third toggle
  // shows the same object again.
  EXPECT_FALSE(overlay->visible());
  EXPECT_FALSE(sorvane::native_scene::IsSettingsMenuBlurArmed());
  EXPECT_EQ(cursor(), Cursor::kAutoHidden);
  EXPECT_TRUE(app_.IsInputActive());

  // Shown again, the same overlay.
  app_.ToggleSimpleSettings();
  EXPECT_EQ(app_.simple_settings_dialog(), overlay);
  EXPECT_TRUE(overlay->visible());
}

TEST_F(SorvanePostSetupTest, EscapeGoesBackInAVisibleOverlayAndF1AlwaysToggles) {
  ASSERT_TRUE(Press("Escape"));
  ASSERT_NE(app_.simple_settings_dialog(), nullptr);
  EXPECT_TRUE(app_.simple_settings_dialog()->visible());
  // At the overlay's top level going back closes it.
  ASSERT_TRUE(Press("Escape"));
  EXPECT_FALSE(app_.simple_settings_dialog()->visible());
  EXPECT_FALSE(sorvane::native_scene::IsSettingsMenuBlurArmed());
  ASSERT_TRUE(Press("F1"));
  EXPECT_TRUE(app_.simple_settings_dialog()->visible());
  ASSERT_TRUE(Press("F1"));
  EXPECT_FALSE(app_.simple_settings_dialog()->visible());
}

TEST_F(SorvanePostSetupTest, TheMenuChordFromAnotherThreadTogglesOnTheUIThread) {
  // The join ends the other thread before the next check, so the dialog is null because the toggle
  // was queued, not because the thread was slow.
  std::thread([&] { app_.OnMenuChord(); }).join();
  EXPECT_EQ(app_.simple_settings_dialog(), nullptr);
  context_.ExecutePendingFunctionsFromUIThread();
  ASSERT_NE(app_.simple_settings_dialog(), nullptr);
  EXPECT_TRUE(app_.simple_settings_dialog()->visible());
}

TEST_F(SorvanePostSetupTest, WithoutAProfilesFileTheMenuListsTheDefaultProfile) {
  // The default profile is made up in memory; asking for the state must not create the profiles
  // file.
  const qel::ui::SimpleProfileState state = app_.ProfileState();
  ASSERT_EQ(state.profiles.size(), 1u);
  EXPECT_EQ(state.profiles[0].id, "player");
  EXPECT_EQ(state.profiles[0].gamertag, "Player");
  EXPECT_TRUE(state.profiles[0].signed_in);
  EXPECT_EQ(state.selected_index, 0);
  // Nothing was written for it.
  EXPECT_FALSE(fs::exists(app_.profiles_path()));
  // No controller answers: not connected, all zero.
  const qel::ui::SimpleSettingsGamepad pad = app_.GamepadState();
  EXPECT_FALSE(pad.connected);
  EXPECT_EQ(pad.buttons, 0);
  EXPECT_EQ(pad.left_stick_x, 0);
  EXPECT_EQ(pad.left_stick_y, 0);
}

TEST_F(SorvanePostSetupTest, ApplyingAProfileEditsTheClampedEntryAndSelectsIt) {
  sorvane::UserProfileStore store;
  // On an empty store this adds "player" and selects it, so "rider" becomes entry 1 and the call
  // below has to move the selection.
  store.EnsureDefaultProfile("Player");
  sorvane::UserProfileEntry second = sorvane::MakeDefaultUserProfile("Rider");
  second.live_signed_in = true;
  store.entries.push_back(second);
  ASSERT_TRUE(sorvane::SaveUserProfiles(app_.profiles_path(), store));

  // Two entries allow indexes 0 and 1, so 7 is clamped to 1, the rider. The empty gamertag means
  // no rename, and signing out clears the online sign-in as well. The file, the settings and the
  // menu's state must all show the result.
  app_.ApplyProfile(7, "", false);
  sorvane::UserProfileStore read = sorvane::LoadUserProfiles(app_.profiles_path());
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.selected_id, "rider");
  EXPECT_EQ(read.entries[1].gamertag, "Rider");
  EXPECT_EQ(read.entries[1].xuid, second.xuid);
  EXPECT_FALSE(read.entries[1].signed_in);
  EXPECT_FALSE(read.entries[1].live_signed_in);
  EXPECT_EQ(qel::cvar::GetFlagByName("selected_user_profile"), "rider");
  EXPECT_EQ(qel::cvar::GetFlagByName("user_profile_signed_in"), "false");
  EXPECT_EQ(app_.ProfileState().selected_index, 1);

  // Signed in again: the online sign-in stays off; a gamertag replaces the
  // old one; an index below 1 is the first profile.
  app_.ApplyProfile(1, "Rider Two", true);
  read = sorvane::LoadUserProfiles(app_.profiles_path());
  EXPECT_EQ(read.entries[1].gamertag, "Rider Two");
  EXPECT_TRUE(read.entries[1].signed_in);
  EXPECT_FALSE(read.entries[1].live_signed_in);
  EXPECT_EQ(qel::cvar::GetFlagByName("user_live_signed_in"), "false");
  app_.ApplyProfile(-3, "", true);
  EXPECT_EQ(sorvane::LoadUserProfiles(app_.profiles_path()).selected_id, "player");
}

// One counter serves both keys: F10 takes 1, F9 takes 2 and F10 then takes 3.
TEST_F(SorvanePostSetupTest, MarkersAreNumberedAcrossF9AndF10) {
  ASSERT_TRUE(qel::cvar::SetFlagByName("trace_gpu_stream", "true"));
  ASSERT_TRUE(Press("F10"));
  ASSERT_TRUE(Press("F9"));
  ASSERT_TRUE(Press("F10"));
  EXPECT_EQ(CountLines("USER LOG MARKER #1: F10 pressed"), 1);
  EXPECT_EQ(CountLines("USER DEBUG MARKER #2: F9 pressed; active diagnostics disabled"), 1);
  EXPECT_EQ(CountLines("USER LOG MARKER #3: F10 pressed"), 1);
  EXPECT_EQ(qel::cvar::GetFlagByName("trace_gpu_stream"), "false");
  ASSERT_TRUE(Press("F8"));
  EXPECT_EQ(CountLines("Perf capture is unavailable because perf counters are disabled in this build"),
            1);
}

TEST_F(SorvanePostSetupTest, F12ShowsAndHidesTheDebugWindow) {
  ASSERT_TRUE(Press("F12"));
  ASSERT_NE(app_.native_debug_dialog(), nullptr);
  EXPECT_TRUE(app_.native_debug_dialog()->visible());
  EXPECT_EQ(cursor(), Cursor::kVisible);
  ASSERT_TRUE(Press("F12"));
  EXPECT_FALSE(app_.native_debug_dialog()->visible());
  EXPECT_EQ(cursor(), Cursor::kAutoHidden);
}

TEST_F(SorvanePostSetupTest, TheSceneSwitchesFlipTheirSettings) {
  // The bind takes the chord even while the capture hotkeys are off, so Press gives true, but the
  // showcase setting stays. With the hotkeys on, the same chord flips it.
  ASSERT_TRUE(Press("B", true, true));
  EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_native_render_scene_showcase"), "false");
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_native_render_capture_hotkeys", "true"));
  ASSERT_TRUE(Press("B", true, true));
  EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_native_render_scene_showcase"), "true");
  ASSERT_TRUE(Press("End"));
  EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_native_render_scene_freecam"), "true");
}

TEST_F(SorvanePostSetupTest, TheInputGateFollowsTheOverlayGuestDialogsAndTheFreeCamera) {
  EXPECT_TRUE(app_.IsInputActive());
  // The raised count stands for a guest dialog on screen. It is process-wide and no part of
  // kSettings, so the test takes it back itself; otherwise input would stay blocked in later
  // tests.
  qel::kernel::xam::xam_dialogs_shown_.fetch_add(1);
  EXPECT_FALSE(app_.IsInputActive());
  qel::kernel::xam::xam_dialogs_shown_.fetch_sub(1);
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_native_render_scene_freecam", "true"));
  EXPECT_FALSE(app_.IsInputActive());
  // The free camera blocks the game's input only while its capture setting is on, as it is after
  // the reset. With that turned off, input returns although the camera is still on.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_native_render_scene_freecam_capture_input", "false"));
  EXPECT_TRUE(app_.IsInputActive());
}

TEST_F(SorvanePostSetupTest, AfterUnregisterBindsNoGameBindNorAVrChordRuns) {
  app_.OnPostSetup();  // without a runtime: the VR bridge registers its bind
  EXPECT_EQ(app_.window()->cursor_visibility(), Cursor::kAutoHidden);
  // These presses show the chords being taken while registered; without them, the refusals in the
  // loop could come from binds that never existed.
  ASSERT_TRUE(Press("F8", true));
  ASSERT_TRUE(Press("F7"));
  ASSERT_TRUE(Press("F7"));
  // Opened so that UnregisterBinds meets a live overlay and an armed blur and has to clear both.
  app_.ToggleSimpleSettings();
  app_.UnregisterBinds();
  EXPECT_EQ(app_.simple_settings_dialog(), nullptr);
  EXPECT_EQ(app_.render_mode_indicator(), nullptr);
  EXPECT_FALSE(sorvane::native_scene::IsSettingsMenuBlurArmed());
  struct Chord {
    const char* key;
    bool ctrl, shift;
  } chords[] = {{"Escape", false, false}, {"F1", false, false}, {"F6", false, false},
                {"F5", false, false},     {"F8", false, false}, {"F9", false, false},
                {"F10", false, false},    {"F12", false, false}, {"B", true, true},
                {"End", false, false},    {"F8", true, false}, {"F7", false, false}};
  for (const Chord& c : chords) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(Press(c.key, c.ctrl, c.shift));
  }
}

TEST_F(SorvanePostSetupTest, PostSetupInstallsTheGuardedGuestReadsFaultHandler) {
  // Cleared first, so that the handler found afterwards is the one this OnPostSetup call
  // installed.
  sorvane::native_scene::UninstallGuardedReadHandler();
  app_.OnPostSetup();
  EXPECT_TRUE(sorvane::native_scene::IsGuardedReadHandlerInstalled());
  qel::test::GuestAddressSpace space;  // reserved, nothing committed
  std::uint32_t word = 0;
  // Nothing is committed at this guest address, so the read faults. The handler turns the fault
  // into a false return; unhandled, it would end the test process.
  EXPECT_FALSE(sorvane::native_scene::GuardedGuestRead(&word, space.at(0x40000000), 4));
  sorvane::native_scene::UninstallGuardedReadHandler();
}

class RestartTest : public SorvanePostSetupTest,
                    public ::testing::WithParamInterface<bool> {};

TEST_P(RestartTest, TheProgramStartsAgainAndOnlyThenThisInstanceCloses) {
  const bool starts = GetParam();
  std::vector<std::pair<fs::path, std::vector<std::string>>> launches;
  // Starts nothing: it records the request and gives the answer under test. It refers to locals of
  // this body, so it must not be called after the body ends.
  app_.set_launcher_for_testing([&](const fs::path& program, const std::vector<std::string>& args) {
    launches.emplace_back(program, args);
    return starts;
  });
  auto& window = *static_cast<qel::test::FakeWindow*>(app_.window());
  app_.RestartGame();
  EXPECT_TRUE(launches.empty()) << "the restart runs from the UI thread's queue";
  context_.ExecutePendingFunctionsFromUIThread();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].first, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(launches[0].second, qel::ui::GetEntryArguments());
  // A started program gives one close request and no error line; a failed launch gives no close
  // request and one error line, so the running game stays open.
  EXPECT_EQ(window.calls().request_close, starts ? 1 : 0);
  EXPECT_EQ(CountLines("Restart requested, but launching a new process failed"), starts ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(StartsOrFails, RestartTest, ::testing::Bool());

TEST(SorvaneRestart, TheStartedProgramGetsTheArgumentsUnchanged) {
  qel::test::TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  // sh -c takes the argument after the script as $0 and the rest as "$@", so the output path is $0
  // and printf writes the other four arguments one to a line. The rename from ".part" makes
  // args.txt appear complete, so the polling below cannot read half of it.
  const std::vector<std::string> arguments = {
      "sh", "-c", "printf '%s\\n' \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0\"", out.string(),
      "--game_data_root", "/a folder/with spaces", "", "--flag"};
  ASSERT_TRUE(sorvane::SpawnProcess("/bin/sh", arguments));
  // The file may appear after SpawnProcess has returned. 1000 rounds of 10 ms give it about 10
  // seconds.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "--game_data_root\n/a folder/with spaces\n\n--flag\n");
  EXPECT_FALSE(sorvane::SpawnProcess(dir.path() / "missing", {"missing"}));
}

// A synthetic title on a real runtime, for the steps that need a kernel, which GameApp does not
// build. The tests call those functions directly.
class RuntimeStepsTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kTitleId = 0x4D5307E6;
  void SetUp() override {
    // Before the title's threads start, which log meanwhile.
    log_ = std::make_unique<qel::test::LogCapture>();
    // The runtime takes the synthetic title and the user folder, and the running title takes the
    // runtime; ASSERT stops at the first that fails.
    guest_ = std::make_unique<qel::test::TitleRuntime>(synthetic_, user_root_.path());
    ASSERT_TRUE(guest_->ok());
    title_ = std::make_unique<qel::test::RunningTitle>(*guest_, kTitleId);
    ASSERT_TRUE(title_->ok());
  }
  // Taken down in reverse, since the title runs on the runtime. googletest calls TearDown even
  // after a failed SetUp; resetting an empty pointer does nothing.
  void TearDown() override {
    title_.reset();
    guest_.reset();
    log_.reset();
    for (const char* name : kSettings) qel::cvar::ResetToDefault(name);
  }
  qel::system::KernelState* kernel() { return guest_->kernel_state(); }

  qel::test::TempDir user_root_;
  qel::test::TempDir app_root_;
  qel::test::SyntheticTitle synthetic_;
  std::unique_ptr<qel::test::LogCapture> log_;
  std::unique_ptr<qel::test::TitleRuntime> guest_;
  std::unique_ptr<qel::test::RunningTitle> title_;
};

TEST_F(RuntimeStepsTest, TheSelectedProfileReachesTheKernelsUser) {
  const fs::path path = app_root_.path() / "profiles.toml";
  sorvane::UserProfileStore store;
  store.EnsureDefaultProfile("Player");
  store.entries.push_back(sorvane::MakeDefaultUserProfile("Rider"));
  store.selected_id = "rider";
  ASSERT_TRUE(sorvane::SaveUserProfiles(path, store));
  sorvane::ApplyProfileIdentity(path, kernel());
  EXPECT_EQ(kernel()->user_profile()->xuid(), store.entries[1].xuid);
  EXPECT_EQ(kernel()->user_profile()->name(), "Rider");
  EXPECT_EQ(qel::cvar::GetFlagByName("selected_user_profile"), "rider");
  // No profiles file: nothing is made or changed.
  sorvane::ApplyProfileIdentity(app_root_.path() / "missing.toml", kernel());
  EXPECT_FALSE(fs::exists(app_root_.path() / "missing.toml"));
  EXPECT_EQ(kernel()->user_profile()->name(), "Rider");
}

TEST_F(RuntimeStepsTest, ASavesFolderBesideTheProgramHoldsTheSavedGames) {
  qel::system::xam::ContentManager* content = kernel()->content_manager();
  // Later calls pass the same three arguments, so a different path can only come from a changed
  // root folder.
  const fs::path before = content->ResolvePackageRoot(0xE000000000000001ull, 1, kTitleId);
  // A link named "saves" is not taken.
  qel::test::TempDir elsewhere;
  // The link leads to an existing folder, so it is refused for being a link, not for leading
  // nowhere.
  fs::create_directory_symlink(elsewhere.path(), app_root_.path() / "saves");
  sorvane::UsePortableSavesFolder(app_root_.path(), content);
  EXPECT_EQ(content->ResolvePackageRoot(0xE000000000000001ull, 1, kTitleId), before);
  fs::remove(app_root_.path() / "saves");
  fs::create_directory(app_root_.path() / "saves");
  sorvane::UsePortableSavesFolder(app_root_.path(), content);
  const fs::path after = content->ResolvePackageRoot(0xE000000000000001ull, 1, kTitleId);
  EXPECT_NE(after, before);
  // One line in all, although the function ran twice: the refused link logs no such message.
  EXPECT_EQ(log_->Count(spdlog::level::info, "Sorvane saves: using portable folder " +
                                                 (app_root_.path() / "saves").string()),
            1);
  // rfind from position 0 can match at the start alone, so this means that the path begins with
  // the saves folder.
  EXPECT_EQ(after.string().rfind((app_root_.path() / "saves").string(), 0), 0u) << after;
}

void FirstFunction(PPCContext&, std::uint8_t*) {}
void SecondFunction(PPCContext&, std::uint8_t*) {}

TEST_F(RuntimeStepsTest, TheSecondModulesRowsAreBoundUpToTheZeroRow) {
  qel::runtime::FunctionDispatcher& dispatcher = *guest_->runtime().function_dispatcher();
  constexpr std::uint32_t kCode = 0x880B0000;
  // Address 0 ends the table, a null function does not: reading goes on past the second row to
  // bind kCode + 8, and stops at the fourth. The row at kCode + 12 lies behind it and must stay
  // unbound.
  const qel::PPCFuncMapping rows[] = {{kCode, &FirstFunction},
                                      {kCode + 4, nullptr},
                                      {kCode + 8, &SecondFunction},
                                      {0, nullptr},
                                      {kCode + 12, &FirstFunction}};
  ASSERT_TRUE(sorvane::RegisterModuleFunctions(dispatcher, kCode, 0x3ECAD0, 0x88000000, 0x4C0000,
                                               rows));
  EXPECT_EQ(dispatcher.GetFunction(kCode), &FirstFunction);
  EXPECT_EQ(dispatcher.GetFunction(kCode + 4), nullptr);
  EXPECT_EQ(dispatcher.GetFunction(kCode + 8), &SecondFunction);
  EXPECT_EQ(dispatcher.GetFunction(kCode + 12), nullptr);
  // The same range again overlaps: refused, nothing bound.
  const qel::PPCFuncMapping more[] = {{kCode + 16, &SecondFunction}, {0, nullptr}};
  // kCode + 16 was not bound earlier, so the null below shows that a refusal leaves the dispatcher
  // as it was.
  EXPECT_FALSE(sorvane::RegisterModuleFunctions(dispatcher, kCode, 0x3ECAD0, 0x88000000, 0x4C0000,
                                                more));
  EXPECT_EQ(dispatcher.GetFunction(kCode + 16), nullptr);
}

}  // namespace

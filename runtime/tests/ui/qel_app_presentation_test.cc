// The presentation step of the application base: the backend order and
// fallback, the main window, the drawers over the presenter, and the
// framework's overlay binds with the settings they keep.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/log_capture_sink.h"
#include "qel/core/status.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/graphics_system.h"
#include "qel/ui/console_dialog.h"
#include "qel/ui/fps_overlay_dialog.h"
#include "qel/ui/graphics_provider.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/keybinds.h"
#include "qel/ui/qel_app/qel_app.h"
#include "qel/ui/settings_dialog.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/virtual_key.h"
#include "qel/ui/window.h"
#include "qel_test/fake_immediate_drawer.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/toml_python.h"
#include "qel_test/ui_fakes.h"

namespace qel::ui_test {
namespace {

// A provider whose presenter and immediate drawer are the test fakes; either
// may be left out.
class ScriptedProvider : public ui::GraphicsProvider {
 public:
  ScriptedProvider(bool with_presenter, bool with_immediate_drawer)
      : with_presenter_(with_presenter), with_immediate_drawer_(with_immediate_drawer) {}
  // A null result stands for a provider that cannot present. The host GPU loss callback is
  // dropped, so these tests never report a lost GPU.
  std::unique_ptr<ui::Presenter> CreatePresenter(ui::Presenter::HostGpuLossCallback) override {
    if (!with_presenter_) return nullptr;
    return std::make_unique<test::FakePresenter>();
  }
  std::unique_ptr<ui::ImmediateDrawer> CreateImmediateDrawer() override {
    // Without this drawer the window still gets its presenter, but no ImGui drawer or dialogs are
    // made over it.
    if (!with_immediate_drawer_) return nullptr;
    return std::make_unique<test::FakeImmediateDrawer>();
  }

 private:
  bool with_presenter_;
  bool with_immediate_drawer_;
};

// An aggregate, so the cases can name only what differs: {} works fully, {0xC0000001} fails the
// set-up, and {0, true, false} sets up a presenter without an immediate drawer.
struct Script {
  // The presentation set-up's status; 0 sets up the provider's presenter.
  std::uint32_t status = 0;
  bool presenter = true;
  bool immediate_drawer = true;
};

// A backend-neutral graphics system whose presentation set-up follows a
// script; it records its creations and destructions by name.
class ScriptedGraphicsSystem : public graphics::GraphicsSystem {
 public:
  // The creation is recorded in the constructor and the destruction in the destructor, so the
  // event list shows the real lifetimes and their order, including systems that the application
  // drops by itself.
  ScriptedGraphicsSystem(std::string name, Script script,
                         std::shared_ptr<std::vector<std::string>> events)
      : name_(std::move(name)), script_(script), events_(events) {
    events_->push_back("create " + name_);
  }
  ~ScriptedGraphicsSystem() override { events_->push_back("destroy " + name_); }

  std::string name() const override { return name_; }
  std::uint32_t SetupPresentation(ui::WindowedAppContext* app_context) override {
    // Recorded before the status is looked at, so a failed attempt leaves its "setup" event too.
    events_->push_back("setup " + name_);
    // Any status other than 0 returns before the base's set-up, so no presenter is made. With
    // 0x3FFFFFFF, which the application takes as a success, this yields a running system without a
    // presenter.
    if (script_.status) return script_.status;
    return GraphicsSystem::SetupPresentation(app_context);
  }

 protected:
  void CreateProvider(bool) override {
    provider_ = std::make_unique<ScriptedProvider>(script_.presenter, script_.immediate_drawer);
  }
  // No command processor is made; the tests stop at presentation and run no guest graphics
  // commands.
  std::unique_ptr<graphics::CommandProcessor> CreateCommandProcessor() override { return nullptr; }

 private:
  std::string name_;
  Script script_;
  // Shared: the application's base destroys the system after the
  // application's own members.
  std::shared_ptr<std::vector<std::string>> events_;
};

// Cuts the start-up down to its presentation step: the runtime hook reports success without
// building anything and the launch hook does nothing. The other hooks record what the application
// asked for, so the tests can count dialogs and read error texts without showing any.
class PresentingApp : public QelApp {
 public:
  PresentingApp(ui::WindowedAppContext& context, const QelAppImageConfig& image_config)
      : QelApp(context, "presenter", image_config) {}

  using QelApp::GetBuildString;
  using QelApp::GetVersionString;

  std::shared_ptr<std::vector<std::string>> events =
      std::make_shared<std::vector<std::string>>();
  std::vector<std::string> error_boxes;
  int dialogs_created = 0;
  // Replaces the chosen graphics system in OnCreateGraphicsSystem.
  std::optional<Script> replacement;

  // To be called before OnInitialize, which reads the table. The systems are made only when an
  // entry's function is called, so a backend that was never tried leaves no event. The scripts are
  // copied into the functions, while `this` is captured to reach the shared event list.
  void UseBackends(Script d3d12, Script vulkan) {
    set_graphics_backends_for_testing({
        {"d3d12", "Direct3D 12",
         [this, d3d12] {
           return std::make_unique<ScriptedGraphicsSystem>("d3d12", d3d12, events);
         }},
        {"vulkan", "Vulkan",
         [this, vulkan] {
           return std::make_unique<ScriptedGraphicsSystem>("vulkan", vulkan, events);
         }},
    });
  }

  // The application exposes its graphics system through an interface without a presenter, hence
  // the cast. A missing system gives null here as well, since a dynamic_cast of a null pointer is
  // null.
  ui::Presenter* presenter() const {
    auto* graphics = dynamic_cast<graphics::GraphicsSystem*>(graphics_system());
    return graphics ? graphics->presenter() : nullptr;
  }

 protected:
  void OnCreateGraphicsSystem(std::unique_ptr<system::IGraphicsSystem>& graphics) override {
    if (replacement) {
      // The new system is built before the assignment destroys the old one, so the events read
      // "create title" and then "destroy d3d12".
      graphics = std::make_unique<ScriptedGraphicsSystem>("title", *replacement, events);
    }
  }
  void OnCreateDialogs(ui::ImGuiDrawer&) override { ++dialogs_created; }
  void ShowErrorBox(std::string_view text) override { error_boxes.emplace_back(text); }
  bool ConstructRuntime(const PathConfig&) override { return true; }
  void LaunchModule() override {}
};

// Lines of the application's own log capture (which logging set-up makes) at
// `level` (spdlog's numbering) in "core" that contain `text`.
int CountLines(const QelApp& app, int level, std::string_view text) {
  std::vector<LogEntry> entries;
  app.log_capture()->CopyEntries(entries);
  int count = 0;
  for (const LogEntry& entry : entries) {
    if (entry.level == level && entry.category == "core" &&
        entry.message.find(text) != std::string::npos) {
      ++count;
    }
  }
  return count;
}
constexpr int kInfo = 2, kWarn = 3, kError = 4;

// The settings that these tests or the key binds change. They are shared by the whole process, so
// the fixture resets them before and after each test.
constexpr const char* kSettings[] = {"gpu_backend", "show_fps_counter",
                                     "advanced_settings_overlay_enabled", "fullscreen"};

// Gives each test an application with its own root and documents folders, a headless context and
// known settings. A test chooses its backends with UseBackends, then calls OnInitialize, and only
// then looks at the window, presenter and overlays. Tests that loop over cases build a separate
// application for each case and leave app_ without a start-up.
class QelAppPresentationTest : public ::testing::Test {
 protected:
  QelAppPresentationTest() {
    for (const char* name : kSettings) cvar::ResetToDefault(name);
    // Set outright, so that the tests which count fullscreen calls do not depend on the setting's
    // default.
    cvar::SetFlagByName("fullscreen", "false");
    app_.set_app_root_for_testing(root_.path());
  }
  ~QelAppPresentationTest() override {
    // Runs for every test, including those where OnInitialize failed or was never called, so the
    // teardown has to cope with a start-up that is only partly done. It comes before the resets,
    // so the application is torn down with the settings as the test left them.
    app_.OnDestroy();
    for (const char* name : kSettings) cvar::ResetToDefault(name);
  }

  // Sends the key straight to the bind table, past the window. The result tells whether a bind
  // took the key, not whether an overlay opened.
  static bool Press(ui::VirtualKey key) {
    ui::KeyEvent event(nullptr, key, 1, false, false, false, false, false);
    return ui::ProcessKeyEvent(event);
  }
  // Valid only after a successful OnInitialize: the window pointer is null before that, and the
  // cast relies on the headless context making fake windows.
  test::FakeWindow& window() { return *static_cast<test::FakeWindow*>(app_.window()); }

  test::TempDir root_;
  test::TempDir documents_;
  // Has to follow documents_, whose path it reads, and precede app_, so that the variable is in
  // place for the application's whole life.
  test::ScopedEnv documents_env_{"XDG_DOCUMENTS_DIR", documents_.path().c_str()};
  test::HeadlessAppContext context_;
  QelAppImageConfig image_config_;
  // Declared last and so destroyed first, while the context and the image configuration it was
  // built with still exist.
  PresentingApp app_{context_, image_config_};
};

// The chosen entry moves to the front and the others keep their relative order: "third" turns
// d3d12, vulkan, third into third, d3d12, vulkan. "auto" keeps the table's order silently, and an
// unknown value keeps it with a warning.
TEST(GraphicsBackendOrder, TheSettingPutsItsEntryFirst) {
  // Makes a new table for each case. The creation functions are null because ordering never calls
  // them.
  auto table = [] {
    std::vector<GraphicsBackend> backends;
    for (const char* id : {"d3d12", "vulkan", "third"}) backends.push_back({id, id, nullptr});
    return backends;
  };
  struct Case {
    const char* value;
    std::vector<std::string> order;
    bool warns;
  } cases[] = {
      {"auto", {"d3d12", "vulkan", "third"}, false},
      {"vulkan", {"vulkan", "d3d12", "third"}, false},
      {"third", {"third", "d3d12", "vulkan"}, false},
      {"d3d12", {"d3d12", "vulkan", "third"}, false},
      // Only exact identifiers count.
      {"Vulkan", {"d3d12", "vulkan", "third"}, true},
      {"metal", {"d3d12", "vulkan", "third"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new capture for each case, so a warning from the case before is not counted again.
    test::LogCapture log;
    std::vector<std::string> order;
    for (const GraphicsBackend& b : OrderGraphicsBackends(table(), c.value)) {
      order.push_back(b.identifier);
    }
    EXPECT_EQ(order, c.order);
    // The warning names the entry that will be tried first instead, which is the table's first
    // one, d3d12.
    const std::string warning =
        std::string("gpu_backend=") + c.value + " is not available in this build; using d3d12";
    EXPECT_EQ(log.Count(spdlog::level::warn, warning, "core"), c.warns ? 1 : 0);
  }
}

TEST(GraphicsBackendOrder, TheDefaultTableIsDirect3D12ThenVulkan) {
  std::vector<std::string> names;
  for (const GraphicsBackend& b : DefaultGraphicsBackends()) {
    names.push_back(b.identifier + "=" + b.display_name);
    EXPECT_TRUE(b.create);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"d3d12=Direct3D 12", "vulkan=Vulkan"}));
}

// A status from 0x40000000 upwards is a failure and anything below it a success: 0x40000000 moves
// on to the next backend, while 0x3FFFFFFF keeps the first. The fallback goes through the order
// set by gpu_backend, so with "vulkan" it leads to Direct3D 12.
TEST_F(QelAppPresentationTest, FailedSetUpsFallBackInTheAttemptOrder) {
  struct Case {
    const char* name;
    const char* setting;
    Script d3d12, vulkan;
    std::vector<std::string> events;
    // Empty: no backend line.
    std::string backend_line;
    int fallbacks;
  } cases[] = {
      {"auto, Direct3D 12 fails",
       "auto",
       {qel::X_STATUS_UNSUCCESSFUL},
       {},
       {"create d3d12", "setup d3d12", "destroy d3d12", "create vulkan", "setup vulkan"},
       "Graphics backend: Vulkan (gpu_backend=auto)",
       1},
      {"vulkan first",
       "vulkan",
       {},
       {},
       {"create vulkan", "setup vulkan"},
       "Graphics backend: Vulkan (gpu_backend=vulkan)",
       0},
      {"vulkan fails at the first failing status",
       "vulkan",
       {},
       {0x40000000},
       {"create vulkan", "setup vulkan", "destroy vulkan", "create d3d12", "setup d3d12"},
       "Graphics backend: Direct3D 12 (gpu_backend=vulkan)",
       1},
      {"a status below 0x40000000 is a success",
       "auto",
       {0x3FFFFFFF},
       {},
       {"create d3d12", "setup d3d12"},
       "Graphics backend: Direct3D 12 (gpu_backend=auto)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeadlessAppContext context;
    PresentingApp app(context, image_config_);
    app.set_app_root_for_testing(root_.path());
    app.UseBackends(c.d3d12, c.vulkan);
    // Has to come before OnInitialize, where the attempt order is worked out.
    ASSERT_TRUE(cvar::SetFlagByName("gpu_backend", c.setting));
    EXPECT_TRUE(app.OnInitialize());
    // A failed system is destroyed before the next one is created, so two backends never exist
    // side by side. The list is compared before OnDestroy, so the surviving system has no
    // "destroy" event yet.
    EXPECT_EQ(*app.events, c.events);
    EXPECT_EQ(CountLines(app, kError, "Graphics presentation setup failed: "), c.fallbacks);
    // The status is logged as eight hexadecimal digits without a prefix. The failing cases use
    // just these two codes, so the two counts together have to match the number of fallbacks, and
    // a line with another code would fall short.
    EXPECT_EQ(CountLines(app, kError, "Graphics presentation setup failed: C0000001") +
                  CountLines(app, kError, "Graphics presentation setup failed: 40000000"),
              c.fallbacks);
    EXPECT_EQ(CountLines(app, kWarn, "graphics backend instead"), c.fallbacks);
    // The line names the backend that was finally used next to the setting as given, so after a
    // fallback the two may differ, as in "Vulkan (gpu_backend=auto)".
    EXPECT_EQ(CountLines(app, kInfo, c.backend_line), 1);
    EXPECT_TRUE(app.error_boxes.empty());
    // The fixture tears down only app_, so an application made inside a loop is ended here, before
    // its context goes out of scope.
    app.OnDestroy();
  }
}

TEST_F(QelAppPresentationTest, WithNoBackendLeftOneErrorBoxEndsTheStartUp) {
  app_.UseBackends({0xC0000001}, {0xC0000001});
  EXPECT_FALSE(app_.OnInitialize());
  // The backends are listed by display name in the order they were tried. The same text goes to
  // the error box and to the log, once each.
  const std::string message =
      "Unable to initialize a graphics subsystem (tried: Direct3D 12, Vulkan).\n\nEnsure that you "
      "have the latest drivers for your GPU and that it supports Vulkan or Direct3D 12 with the "
      "feature level of at least 11_0.";
  EXPECT_EQ(app_.error_boxes, std::vector<std::string>{message});
  EXPECT_EQ(CountLines(app_, kError, message), 1);
  // The retry warning appears only when another backend follows: two failures give one such line,
  // since nothing comes after Vulkan.
  EXPECT_EQ(CountLines(app_, kWarn, "Trying the Vulkan graphics backend instead"), 1);
  // The graphics system comes before the window in the start-up, so a failure leaves neither
  // behind.
  EXPECT_EQ(app_.window(), nullptr);
  EXPECT_EQ(app_.graphics_system(), nullptr);
}

// The table's first backend is still created, and the title then swaps it in the hook before any
// set-up runs. From there the application treats the system as the title's own choice: when it
// fails, Vulkan is not tried although its script would work.
TEST_F(QelAppPresentationTest, ASystemTheTitleReplacedGetsNoFallbackAndNoBackendLine) {
  struct Case {
    const char* name;
    Script replacement;
    bool result;
  } cases[] = {{"works", {}, true}, {"fails", {0xC0000001}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeadlessAppContext context;
    PresentingApp app(context, image_config_);
    app.set_app_root_for_testing(root_.path());
    app.UseBackends({}, {});
    app.replacement = c.replacement;
    EXPECT_EQ(app.OnInitialize(), c.result);
    std::vector<std::string> events{"create d3d12", "create title", "destroy d3d12",
                                    "setup title"};
    // A failed system is not kept.
    if (!c.result) events.push_back("destroy title");
    // "setup d3d12" is absent, so the replaced system was destroyed without ever being set up.
    EXPECT_EQ(*app.events, events);
    EXPECT_EQ(CountLines(app, kInfo, "Graphics backend: "), 0);
    EXPECT_EQ(CountLines(app, kWarn, "graphics backend instead"), 0);
    // Without a fallback, the failure of the title's system ends the start-up at once, with a
    // single error box.
    EXPECT_EQ(app.error_boxes.size(), c.result ? 0u : 1u);
    app.OnDestroy();
  }
}

TEST_F(QelAppPresentationTest, TheWindowGetsBothDrawersTheBindsAndTheDialogsOnce) {
  app_.UseBackends({}, {});
  ASSERT_TRUE(app_.OnInitialize());
  ASSERT_NE(app_.window(), nullptr);
  EXPECT_EQ(window().title(), "presenter " + std::string(app_.GetVersionString()));
  EXPECT_EQ(window().calls().open, 1);
  // With the setting off, fullscreen is not requested at all, not even with a false value.
  EXPECT_EQ(window().calls().fullscreen, 0);
  ASSERT_NE(app_.presenter(), nullptr);
  // The window has to draw through the graphics system's own presenter and not a second one.
  EXPECT_EQ(window().presenter(), app_.presenter());
  EXPECT_NE(app_.immediate_drawer(), nullptr);
  EXPECT_NE(app_.imgui_drawer(), nullptr);
  EXPECT_EQ(app_.dialogs_created, 1);
  // The four binds exist: each key toggles its overlay (F4 only when the
  // developer browser is enabled).
  EXPECT_TRUE(Press(ui::ParseVirtualKey("F3")));
  EXPECT_NE(app_.debug_overlay(), nullptr);
  EXPECT_TRUE(Press(ui::ParseVirtualKey("Backtick")));
  EXPECT_NE(app_.console(), nullptr);
  EXPECT_TRUE(Press(ui::ParseVirtualKey("F2")));
  EXPECT_NE(app_.fps_overlay(), nullptr);
  // The bind takes the key even while the browser is disabled, so a true result does not mean that
  // the dialog opened.
  EXPECT_TRUE(Press(ui::ParseVirtualKey("F4")));
  EXPECT_EQ(app_.settings_dialog(), nullptr);
}

TEST_F(QelAppPresentationTest, FullscreenIsAskedForByTheSetting) {
  // Overrides the false value from the fixture's constructor; the window takes its state from the
  // setting during OnInitialize.
  cvar::SetFlagByName("fullscreen", "true");
  app_.UseBackends({}, {});
  ASSERT_TRUE(app_.OnInitialize());
  EXPECT_TRUE(window().IsFullscreen());
  // The windowed size of 1280 by 720 is kept as the desired size even when the window starts in
  // fullscreen.
  EXPECT_EQ(window().GetDesiredLogicalWidth(), 1280u);
  EXPECT_EQ(window().GetDesiredLogicalHeight(), 720u);
}

// The start-up succeeds in both cases: without an overlay the window is still usable, so a missing
// drawer or presenter is no reason to stop. Vulkan is never tried, because the first backend's
// set-up counts as a success.
TEST_F(QelAppPresentationTest, WithoutPresenterOrDrawerTheWindowOpensBare) {
  struct Case {
    const char* name;
    Script script;
    bool has_presenter;
  } cases[] = {
      {"no immediate drawer", {0, true, false}, true},
      {"a system without a presenter", {0x3FFFFFFF}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeadlessAppContext context;
    PresentingApp app(context, image_config_);
    app.set_app_root_for_testing(root_.path());
    app.UseBackends(c.script, {});
    ASSERT_TRUE(app.OnInitialize());
    ASSERT_NE(app.window(), nullptr);
    EXPECT_EQ(app.window()->presenter() != nullptr, c.has_presenter);
    // The dialogs are drawn by the ImGui drawer, so without it the dialog hook is not called
    // either.
    EXPECT_EQ(app.imgui_drawer(), nullptr);
    EXPECT_EQ(app.dialogs_created, 0);
    if (!c.has_presenter) {
      // No binds were registered.
      EXPECT_FALSE(Press(ui::ParseVirtualKey("F2")));
      EXPECT_FALSE(Press(ui::ParseVirtualKey("F3")));
    }
    app.OnDestroy();
  }
}

TEST_F(QelAppPresentationTest, F2TwiceLeavesTheCounterOffInTheFile) {
  app_.UseBackends({}, {});
  ASSERT_TRUE(app_.OnInitialize());
  ui::Presenter* presenter = app_.presenter();
  ASSERT_NE(presenter, nullptr);
  // Frame statistics start off and are switched on only while an overlay shows them, which the
  // steps below follow.
  EXPECT_FALSE(presenter->AreGuestFrameStatsEnabled());

  ASSERT_TRUE(Press(ui::ParseVirtualKey("F2")));
  EXPECT_NE(app_.fps_overlay(), nullptr);
  EXPECT_EQ(cvar::GetFlagByName("show_fps_counter"), "true");
  EXPECT_TRUE(presenter->AreGuestFrameStatsEnabled());
  // The key press saves the setting at once. The file is compared whole, so settings that still
  // have their defaults must not be written with it.
  EXPECT_EQ(test::ReadTomlWithPython(app_.config_path()), "show_fps_counter=True\n");

  ASSERT_TRUE(Press(ui::ParseVirtualKey("F2")));
  EXPECT_EQ(app_.fps_overlay(), nullptr);
  EXPECT_EQ(cvar::GetFlagByName("show_fps_counter"), "false");
  EXPECT_FALSE(presenter->AreGuestFrameStatsEnabled());
  // Turning the counter off writes an explicit false instead of removing the key, so the file
  // records the last choice.
  EXPECT_EQ(test::ReadTomlWithPython(app_.config_path()), "show_fps_counter=False\n");
}

// The other way to the same overlay: changing the setting directly. The application follows the
// change within the SetFlagByName call, since the overlay is checked straight afterwards with no
// events processed in between.
TEST_F(QelAppPresentationTest, TheCounterSettingAddsAndRemovesTheOverlayWithoutSaving) {
  app_.UseBackends({}, {});
  ASSERT_TRUE(app_.OnInitialize());
  ui::Presenter* presenter = app_.presenter();
  ASSERT_TRUE(cvar::SetFlagByName("show_fps_counter", "true"));
  EXPECT_NE(app_.fps_overlay(), nullptr);
  EXPECT_TRUE(presenter->AreGuestFrameStatsEnabled());
  ASSERT_TRUE(cvar::SetFlagByName("show_fps_counter", "false"));
  EXPECT_EQ(app_.fps_overlay(), nullptr);
  EXPECT_FALSE(presenter->AreGuestFrameStatsEnabled());
  // Only the F2 bind writes the file. A change of the setting from elsewhere must not create one.
  EXPECT_FALSE(std::filesystem::exists(app_.config_path()));
}

TEST_F(QelAppPresentationTest, TheCounterSetAtStartCreatesTheOverlay) {
  // Set before the application starts, so there is no change to react to; the start-up itself has
  // to read the value and create the overlay.
  cvar::SetFlagByName("show_fps_counter", "true");
  app_.UseBackends({}, {});
  ASSERT_TRUE(app_.OnInitialize());
  EXPECT_NE(app_.fps_overlay(), nullptr);
  EXPECT_TRUE(app_.presenter()->AreGuestFrameStatsEnabled());
}

TEST_F(QelAppPresentationTest, F3ShowsTheBuildAndTurnsFrameStatisticsOn) {
  app_.UseBackends({}, {});
  ASSERT_TRUE(app_.OnInitialize());
  ui::Presenter* presenter = app_.presenter();
  ASSERT_TRUE(Press(ui::ParseVirtualKey("F3")));
  ASSERT_NE(app_.debug_overlay(), nullptr);
  EXPECT_EQ(app_.debug_overlay()->watermark(), app_.GetBuildString());
  // The debug overlay is separate from the counter, so F3 leaves the F2 overlay alone. Both need
  // the frame statistics, and either one turns them on.
  EXPECT_EQ(app_.fps_overlay(), nullptr);
  EXPECT_TRUE(presenter->AreGuestFrameStatsEnabled());
  ASSERT_TRUE(Press(ui::ParseVirtualKey("F3")));
  EXPECT_EQ(app_.debug_overlay(), nullptr);
  // The statistics go off again because no other overlay is using them at this point.
  EXPECT_FALSE(presenter->AreGuestFrameStatsEnabled());
}

// The second press destroys the dialog instead of hiding it, so console() is null again.
TEST_F(QelAppPresentationTest, BacktickTogglesTheConsole) {
  app_.UseBackends({}, {});
  ASSERT_TRUE(app_.OnInitialize());
  ASSERT_TRUE(Press(ui::ParseVirtualKey("Backtick")));
  EXPECT_NE(app_.console(), nullptr);
  ASSERT_TRUE(Press(ui::ParseVirtualKey("Backtick")));
  EXPECT_EQ(app_.console(), nullptr);
}

TEST_F(QelAppPresentationTest, F4OpensTheSettingBrowserOnlyWhenEnabled) {
  app_.UseBackends({}, {});
  ASSERT_TRUE(app_.OnInitialize());
  ASSERT_TRUE(Press(ui::ParseVirtualKey("F4")));
  EXPECT_EQ(app_.settings_dialog(), nullptr);
  // The setting is read at each key press, so enabling it after the start-up takes effect on the
  // next F4 without a restart.
  ASSERT_TRUE(cvar::SetFlagByName("advanced_settings_overlay_enabled", "true"));
  ASSERT_TRUE(Press(ui::ParseVirtualKey("F4")));
  ASSERT_NE(app_.settings_dialog(), nullptr);
  ASSERT_TRUE(Press(ui::ParseVirtualKey("F4")));
  EXPECT_EQ(app_.settings_dialog(), nullptr);
}

}  // namespace
}  // namespace qel::ui_test

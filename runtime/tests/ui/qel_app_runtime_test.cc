// The application base's runtime construction over a game folder, the
// launch of the main guest thread from the UI loop, the thread that waits for
// the game to end, the window's close and the shutdown watchdog, over a
// synthetic title, a headless UI thread, a fake window and the null graphics
// backend with records.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/input/input_system.h"
#include "qel/kernel/kernel_init.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/system_interfaces.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"
#include "qel/ui/imgui_dialog.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/qel_app/qel_app.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/window.h"
#include "qel_test/log_capture.h"
#include "qel_test/recording_command_processor.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/scripted_input_driver.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ui_fakes.h"
#include "qel_test/xex_builder.h"
#include "ui/qel_app/shutdown_watchdog.h"

namespace qel::ui_test {
namespace {

using test::LogCapture;
using Calls = std::vector<std::string>;

constexpr std::uint32_t kTitleId = 0x4D5307E6;
constexpr std::uint32_t kTitleExitCode = 0x2A;
// A status of the informational range: a failure to the application.
constexpr std::uint32_t kInformationalStatusCode = 0x40000000;

// What the title's entry function does: end at once, or keep running until
// the title is terminated.
enum class EntryMode { kReturn, kRunUntilTerminated };
std::atomic<EntryMode> entry_mode{EntryMode::kReturn};
std::atomic<int> entry_calls{0};
std::atomic<bool> entry_running{false};

void TitleEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  ++entry_calls;
  if (entry_mode.load() == EntryMode::kRunUntilTerminated) {
    entry_running.store(true);
    for (;;) thread::Sleep(std::chrono::milliseconds(1));
  }
  ctx.r3 = kTitleExitCode;
}

// The image configuration's hook is a plain function: it reports to the
// application under test.
class RuntimeApp;
RuntimeApp* hooked_app = nullptr;
void KernelReadyHook(system::KernelState* kernel_state);

// Cleared when the graphics system that set it goes.
using AliveFlag = std::shared_ptr<bool>;

// The recording system, telling when it goes; its guest GPU answers a
// failure when `guest_gpu_fails`.
class TrackedGraphicsSystem : public test::RecordingGraphicsSystem {
 public:
  TrackedGraphicsSystem(AliveFlag alive, bool guest_gpu_fails)
      : alive_(std::move(alive)), guest_gpu_fails_(guest_gpu_fails) {
    *alive_ = true;
  }
  ~TrackedGraphicsSystem() override { *alive_ = false; }
  std::uint32_t SetupGuestGpu(runtime::FunctionDispatcher* function_dispatcher,
                              system::KernelState* kernel_state) override {
    if (guest_gpu_fails_) return X_STATUS_UNSUCCESSFUL;
    return RecordingGraphicsSystem::SetupGuestGpu(function_dispatcher, kernel_state);
  }

 private:
  AliveFlag alive_;
  bool guest_gpu_fails_;
};

// A graphics system whose guest GPU answers a scripted status.
class StatusGraphicsSystem : public system::IGraphicsSystem {
 public:
  StatusGraphicsSystem(std::uint32_t status, AliveFlag alive)
      : status_(status), alive_(std::move(alive)) {
    *alive_ = true;
  }
  ~StatusGraphicsSystem() override { *alive_ = false; }
  std::uint32_t SetupPresentation(ui::WindowedAppContext* /*app_context*/) override { return 0; }
  std::uint32_t SetupGuestGpu(runtime::FunctionDispatcher* /*dispatcher*/,
                              system::KernelState* /*kernel_state*/) override {
    return status_;
  }
  bool has_presentation() const override { return true; }
  void Shutdown() override {}

 private:
  std::uint32_t status_;
  AliveFlag alive_;
};

// A dialog that only shows itself.
class ShownDialog : public ui::ImGuiDialog {
 public:
  explicit ShownDialog(ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) {}
};

// An application whose presentation puts a scripted graphics system, the
// kernel initialisation and an input system with one scripted driver into
// the runtime configuration, over a fake window and, when asked, an ImGui
// drawer. Its hooks and message boxes record themselves.
class RuntimeApp : public QelApp {
 public:
  enum class Graphics { kRecording, kGuestGpuFails, kInformationalStatus };

  RuntimeApp(ui::WindowedAppContext& context, const QelAppImageConfig& image_config)
      : QelApp(context, "runtime", image_config) {
    hooked_app = this;
    // A stalled test must fail, not end the process with code 0.
    set_shutdown_watchdog_delay_for_testing(std::chrono::hours(1));
  }
  ~RuntimeApp() override { hooked_app = nullptr; }

  using QelApp::ConstructRuntime;
  using QelApp::LaunchModule;
  using QelApp::runtime_config;

  // Script.
  Graphics graphics = Graphics::kRecording;
  bool with_imgui_drawer = false;
  // The drawer draws through the recording system's presenter and the
  // title holds a dialog in it until its binds go.
  bool presented = false;
  std::optional<std::string> entry_path;
  // OnFinalizePaths keeps the resume callback and gives no paths.
  bool finalize_later = false;
  PathConfig final_paths;
  // OnExecutionComplete does not return (a stalled shutdown).
  bool stall_execution_complete = false;
  const LogCapture* log = nullptr;
  // Runs as the first step of the teardown.
  std::function<void()> on_unregister_binds;

  // Records.
  Calls calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> boxes;
  ResumeCallback resume;
  test::RecordingGraphicsSystem* recording_graphics = nullptr;
  AliveFlag graphics_alive = std::make_shared<bool>(false);
  std::unique_ptr<ShownDialog> title_dialog;
  // Whether the graphics system still lived when the title's dialog went.
  std::optional<bool> graphics_alive_at_dialog_release;
  input::InputSystem* input_system = nullptr;
  test::ScriptedInputDriver* input_driver = nullptr;
  // "Execution complete" lines logged when OnExecutionComplete ran.
  std::atomic<int> completion_lines_before_hook{-1};
  std::atomic<std::uint32_t> completed_exit_status{0};

 public:
  bool SetupPresentation() override {
    Record("SetupPresentation");
    RuntimeConfig& config = runtime_config();
    switch (graphics) {
      case Graphics::kRecording:
      case Graphics::kGuestGpuFails: {
        auto system = std::make_unique<TrackedGraphicsSystem>(
            graphics_alive, graphics == Graphics::kGuestGpuFails);
        recording_graphics = system.get();
        if (presented) {
          EXPECT_LT(system->SetupPresentation(&app_context()), 0x40000000u);
        }
        config.graphics_system = std::move(system);
        break;
      }
      case Graphics::kInformationalStatus:
        config.graphics_system =
            std::make_unique<StatusGraphicsSystem>(kInformationalStatusCode, graphics_alive);
        break;
    }
    config.kernel_init = &kernel::InitializeKernel;
    config.input_factory = [this](bool /*tool_mode*/) {
      auto system = std::make_unique<input::InputSystem>(nullptr);
      auto driver = std::make_unique<test::ScriptedInputDriver>("scripted");
      input_driver = driver.get();
      system->AddDriver(std::move(driver));
      input_system = system.get();
      return system;
    };
    std::unique_ptr<ui::Window> window = ui::Window::Create(app_context(), "runtime", 1280, 720);
    window->AddListener(this);
    EXPECT_TRUE(window->Open());
    set_window(std::move(window));
    if (with_imgui_drawer) set_imgui_drawer(std::make_unique<ui::ImGuiDrawer>(this->window(), 64));
    if (presented && imgui_drawer()) {
      if (recording_graphics) imgui_drawer()->SetPresenter(recording_graphics->presenter());
      title_dialog = std::make_unique<ShownDialog>(imgui_drawer());
    }
    return true;
  }

 protected:
  std::optional<PathConfig> OnFinalizePaths(const PathConfig& /*paths*/,
                                            ResumeCallback resume_callback) override {
    if (finalize_later) {
      resume = std::move(resume_callback);
      return std::nullopt;
    }
    return final_paths;
  }
  void ShowErrorBox(std::string_view text) override { boxes.emplace_back(text); }
  void OnResolveEntryPath(std::string& guest_path) override {
    Record("OnResolveEntryPath " + guest_path);
    if (entry_path) guest_path = *entry_path;
  }
  void OnModuleLoaded() override { Record("OnModuleLoaded"); }
  void UnregisterBinds() override {
    if (title_dialog) {
      graphics_alive_at_dialog_release = *graphics_alive;
      title_dialog.reset();
    }
    if (on_unregister_binds) on_unregister_binds();
  }
  void OnPostSetup() override { Record("OnPostSetup"); }
  void OnPreLaunch() override { Record("OnPreLaunch"); }
  void OnMainThreadCreated(system::XThread& main_thread) override {
    // Still suspended: the title's entry has not run.
    Record("OnMainThreadCreated " + std::to_string(entry_calls.load()));
    EXPECT_NE(main_thread.name().find("Main XThread"), std::string::npos) << main_thread.name();
  }
  void OnExecutionComplete(system::XThread& main_thread) override {
    Record("OnExecutionComplete");
    completed_exit_status = main_thread.guest_thread_record()->exit_status;
    if (log) completion_lines_before_hook = log->Count("Execution complete");
    if (stall_execution_complete) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }

  friend void KernelReadyHook(system::KernelState* kernel_state);

 private:
  mutable std::mutex mutex_;
  Calls calls_;  // guarded by mutex_
};

void KernelReadyHook(system::KernelState* kernel_state) {
  ASSERT_NE(hooked_app, nullptr);
  ASSERT_NE(hooked_app->runtime(), nullptr);
  EXPECT_EQ(kernel_state, hooked_app->runtime()->kernel_state());
  hooked_app->Record("kernel_ready_hook");
}

void WriteBytes(const std::filesystem::path& path, const test::Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The title's executable, naming `title_id` in its execution information
// when it is not 0.
test::Bytes TitleImage(std::uint32_t title_id) {
  test::XexBuilder image = test::Executable();
  if (title_id != 0) {
    test::Bytes info(24, 0);
    test::PutBe32(info, 12, title_id);
    image.AddRecord(system::UserModule::kExecutionInfoKey, info);
  }
  return image.Build().bytes;
}

class QelAppRuntimeTest : public ::testing::Test {
 protected:
  QelAppRuntimeTest() {
    entry_mode = EntryMode::kReturn;
    entry_calls = 0;
    entry_running = false;
    title_.AddFunction(test::kTitleEntryPoint, &TitleEntry);
    image_config_.image_info = title_.image_info();
    image_config_.kernel_ready_hook = &KernelReadyHook;
    paths_.game_data_root = game_.path();
    paths_.user_data_root = user_.path();
    paths_.cache_path = user_ / "cache";
  }
  ~QelAppRuntimeTest() override {
    for (const char* name : {"game_data_root", "user_data_root", "update_data_root", "cache_path",
                             "log_level", "log_verbose"}) {
      cvar::ResetToDefault(name);
    }
  }

  // A new application for one case; the previous one is torn down first.
  RuntimeApp& NewApp() {
    DestroyApp();
    context_ = std::make_unique<test::HeadlessAppContext>();
    app_ = std::make_unique<RuntimeApp>(*context_, image_config_);
    app_->set_app_root_for_testing(app_root_.path());
    app_->final_paths = paths_;
    return *app_;
  }
  void DestroyApp() {
    if (app_) app_->OnDestroy();
    app_.reset();
    context_.reset();
  }
  // Presentation and construction as the template runs them.
  bool Construct(RuntimeApp& app) {
    return app.SetupPresentation() && app.ConstructRuntime(paths_);
  }
  void WriteTitle(std::uint32_t title_id = 0) {
    WriteBytes(game_ / "default.xex", TitleImage(title_id));
  }
  void RunQueuedWork() { context_->ExecutePendingFunctionsFromUIThread(); }
  LogCapture& FreshLog() {
    log_.Clear();
    return log_;
  }

  // The runtime's threads log from their start: the capture is in place
  // before any of them runs and goes after all of them.
  LogCapture log_;
  test::TempDir app_root_;
  test::TempDir documents_;
  test::ScopedEnv documents_env_{"XDG_DOCUMENTS_DIR", documents_.path().c_str()};
  test::TempDir game_;
  test::TempDir user_;
  test::SyntheticTitle title_;
  QelAppImageConfig image_config_;
  PathConfig paths_;
  std::unique_ptr<test::HeadlessAppContext> context_;
  std::unique_ptr<RuntimeApp> app_;

 public:
  void TearDown() override { DestroyApp(); }
};

// A line of `log` at error level in "core" matching `pattern`; its first
// group, when the pattern has one.
struct ErrorLines {
  int count = 0;
  std::string group;
};
ErrorLines FindErrorLines(const LogCapture& log, const std::string& pattern) {
  ErrorLines found;
  const std::regex regex(pattern);
  for (const test::CapturedLine& line : log.lines()) {
    std::smatch match;
    if (line.level == spdlog::level::err && line.category == "core" &&
        std::regex_match(line.message, match, regex)) {
      ++found.count;
      if (match.size() > 1) found.group = match[1].str();
    }
  }
  return found;
}

std::string Escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST_F(QelAppRuntimeTest, EveryRefusalIsLoggedShownWhereTheUserCanMendItAndFailsTheStartUp) {
  const std::filesystem::path root_file = app_root_.WriteFile("not_a_folder", "x");
  enum class Root { kGameFolder, kEmpty, kFile };
  enum class Entry { kTitle, kFolder, kNotAnImage };
  struct Case {
    const char* name;
    Root root;
    Entry entry;
    RuntimeApp::Graphics graphics;
    bool heap;
    // The message as a pattern; a group stands for a status.
    std::string message;
    bool shown;
  } cases[] = {
      {"empty game folder", Root::kEmpty, Entry::kTitle, RuntimeApp::Graphics::kRecording, false,
       Escaped("--game_data_root was not provided."), true},
      {"a file as game folder", Root::kFile, Entry::kTitle, RuntimeApp::Graphics::kRecording, false,
       Escaped("--game_data_root does not exist: " + root_file.string()), true},
      {"a folder named default.xex", Root::kGameFolder, Entry::kFolder,
       RuntimeApp::Graphics::kRecording, false,
       Escaped("Entrypoint XEX not found: " + (game_ / "default.xex").string()), true},
      {"an executable that does not load", Root::kGameFolder, Entry::kNotAnImage,
       RuntimeApp::Graphics::kRecording, false,
       Escaped("Failed to load XEX (game:\\default.xex): ") + "([0-9A-F]{8})", true},
      {"an informational set-up status", Root::kGameFolder, Entry::kTitle,
       RuntimeApp::Graphics::kInformationalStatus, false, "Runtime setup failed: 40000000", false},
      {"a heap that does not fit", Root::kGameFolder, Entry::kTitle,
       RuntimeApp::Graphics::kRecording, true, "Failed to initialize qelcrt heap", false},
  };
  // Larger than any guest heap range.
  test::ScopedSetting heap_size("qelcrt_heap_size_mb", "2048");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool through_resume : {false, true}) {
      SCOPED_TRACE(through_resume ? "through the resume callback" : "with immediate paths");
      std::filesystem::remove_all(game_ / "default.xex");
      switch (c.entry) {
        case Entry::kTitle:
          WriteTitle();
          break;
        case Entry::kFolder:
          std::filesystem::create_directories(game_ / "default.xex");
          break;
        case Entry::kNotAnImage:
          WriteBytes(game_ / "default.xex", test::Bytes{'X', 'E', 'X', '2', 0, 0, 0, 0});
          break;
      }
      PathConfig paths = paths_;
      if (c.root == Root::kEmpty) paths.game_data_root.clear();
      if (c.root == Root::kFile) paths.game_data_root = root_file;
      image_config_.init_qelcrt_heap = c.heap;
      RuntimeApp& app = NewApp();
      app.graphics = c.graphics;
      app.final_paths = paths;
      app.finalize_later = through_resume;
      // Set before the capture: the environment step starts logging anew.
      std::optional<LogCapture> log;
      if (through_resume) {
        ASSERT_TRUE(app.OnInitialize());
        ASSERT_TRUE(app.resume);
        log.emplace();
        app.resume(paths);
        EXPECT_EQ(context_->platform_quit_count(), 1);
      } else {
        log.emplace();
        ASSERT_TRUE(app.SetupPresentation());
        EXPECT_FALSE(app.ConstructRuntime(paths));
      }
      const ErrorLines lines = FindErrorLines(*log, c.message);
      EXPECT_EQ(lines.count, 1);
      if (!lines.group.empty()) {
        EXPECT_GE(std::stoul(lines.group, nullptr, 16), kInformationalStatusCode) << lines.group;
      }
      ASSERT_EQ(app.boxes.size(), c.shown ? 1u : 0u);
      if (c.shown) {
        EXPECT_TRUE(std::regex_match(app.boxes[0], std::regex(c.message))) << app.boxes[0];
      }
      // Start-up failed: no runtime is left and no guest code ran.
      EXPECT_EQ(app.runtime(), nullptr);
      EXPECT_EQ(Runtime::instance(), nullptr);
      EXPECT_EQ(entry_calls.load(), 0);
    }
  }
}

// A refused construction with a title dialog drawn through the graphics
// system's presenter: the dialog, the drawer and the input system's window
// go before the runtime that holds the presenter, and the teardown after it
// releases nothing twice.
TEST_F(QelAppRuntimeTest, ARefusedConstructionReleasesWhatDrawsThroughTheRuntimeBeforeIt) {
  const std::filesystem::path root_file = app_root_.WriteFile("not_a_folder", "x");
  enum class Root { kGameFolder, kEmpty, kFile };
  enum class Entry { kTitle, kMissing, kNotAnImage };
  struct Case {
    const char* name;
    Root root;
    Entry entry;
    RuntimeApp::Graphics graphics;
    bool heap;
  } cases[] = {
      {"empty game folder", Root::kEmpty, Entry::kTitle, RuntimeApp::Graphics::kRecording, false},
      {"a file as game folder", Root::kFile, Entry::kTitle, RuntimeApp::Graphics::kRecording,
       false},
      {"no entry executable", Root::kGameFolder, Entry::kMissing,
       RuntimeApp::Graphics::kRecording, false},
      {"an executable that does not load", Root::kGameFolder, Entry::kNotAnImage,
       RuntimeApp::Graphics::kRecording, false},
      {"a guest GPU that does not start", Root::kGameFolder, Entry::kTitle,
       RuntimeApp::Graphics::kGuestGpuFails, false},
      {"a heap that does not fit", Root::kGameFolder, Entry::kTitle,
       RuntimeApp::Graphics::kRecording, true},
  };
  test::ScopedSetting heap_size("qelcrt_heap_size_mb", "2048");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(game_ / "default.xex");
    if (c.entry == Entry::kTitle) WriteTitle();
    if (c.entry == Entry::kNotAnImage) {
      WriteBytes(game_ / "default.xex", test::Bytes(4096, 0xA5));
    }
    PathConfig paths = paths_;
    if (c.root == Root::kEmpty) paths.game_data_root.clear();
    if (c.root == Root::kFile) paths.game_data_root = root_file;
    image_config_.init_qelcrt_heap = c.heap;
    RuntimeApp& app = NewApp();
    app.graphics = c.graphics;
    app.with_imgui_drawer = true;
    app.presented = true;
    ASSERT_TRUE(app.SetupPresentation());
    ASSERT_NE(app.title_dialog, nullptr);
    const AliveFlag graphics_alive = app.graphics_alive;
    EXPECT_FALSE(app.ConstructRuntime(paths));
    EXPECT_EQ(app.runtime(), nullptr);
    app.OnDestroy();
    // The dialog went once, while the system that draws it still lived.
    EXPECT_EQ(app.graphics_alive_at_dialog_release, std::optional<bool>(true));
    EXPECT_EQ(app.title_dialog, nullptr);
    app_.reset();
    context_.reset();
    EXPECT_FALSE(*graphics_alive);
  }
}

TEST_F(QelAppRuntimeTest, TheEntryExecutableIsLookedForBelowTheGameFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> guest_path;  // none: the default
    std::vector<std::string> files;         // written below the game folder
    // Where the host file is looked for (and named when it is missing).
    std::string looked_for;
    bool found;
  } cases[] = {
      {"the default path", std::nullopt, {"default.xex"}, "default.xex", true},
      {"the default path, missing", std::nullopt, {"other.xex"}, "default.xex", false},
      // An image installed with another case, as the game folder's device
      // finds it.
      {"the default path in upper case on disk",
       std::nullopt,
       {"DEFAULT.XEX"},
       "default.xex",
       true},
      {"the lower-case d: prefix", "d:\\sub\\x.xex", {"sub/x.xex"}, "sub/x.xex", true},
      // Only the lower-case prefixes are removed.
      {"an upper-case D: keeps its prefix", "D:\\x.xex", {"x.xex"}, "D:/x.xex", false},
      {"an upper-case D: at the prefixed place",
       "D:\\x.xex",
       {"D:/x.xex", "x.xex"},
       "D:/x.xex",
       true},
      {"GAME: keeps its prefix", "GAME:\\x.xex", {"x.xex"}, "GAME:/x.xex", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(game_.path());
    std::filesystem::create_directories(game_.path());
    for (const std::string& file : c.files) WriteBytes(game_ / file, TitleImage(0));
    RuntimeApp& app = NewApp();
    app.entry_path = c.guest_path;
    LogCapture& log = FreshLog();
    EXPECT_EQ(Construct(app), c.found);
    const std::string missing = "Entrypoint XEX not found: " + (game_ / c.looked_for).string();
    EXPECT_EQ(log.Count(spdlog::level::err, missing, "core"), c.found ? 0 : 1);
    if (c.found) {
      ASSERT_NE(app.runtime(), nullptr);
      EXPECT_TRUE(app.runtime()->kernel_state()->GetExecutableModule());
    } else {
      EXPECT_EQ(app.boxes, std::vector<std::string>{missing});
    }
  }
}

TEST_F(QelAppRuntimeTest, ConstructionSetsTheClockHandsTheWindowOverAndRunsTheHooksInOrder) {
  WriteTitle();
  paths_.config_path = user_.WriteFile("runtime.toml", "");
  for (const bool init_heap : {false, true}) {
    SCOPED_TRACE(init_heap ? "with the guest C-runtime heap" : "without the heap");
    image_config_.init_qelcrt_heap = init_heap;
    RuntimeApp& app = NewApp();
    app.with_imgui_drawer = true;
    LogCapture& log = FreshLog();
    ASSERT_TRUE(Construct(app));

    EXPECT_EQ(log.Count(spdlog::level::info,
                        "Host guest clock initialized: frequency=50000000 ratio=5/1", "core"),
              1);
    EXPECT_EQ(chrono::Clock::guest_tick_frequency(), 50'000'000u);
    // The file named by the final paths is applied by the runtime.
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "Runtime applying config: " + paths_.config_path.string(), "sys"),
              1);

    Runtime* runtime = app.runtime();
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->app_context(), context_.get());
    EXPECT_EQ(runtime->window(), app.window());
    EXPECT_EQ(runtime->imgui_drawer(), app.imgui_drawer());
    EXPECT_EQ(runtime->game_data_root(), paths_.game_data_root);
    EXPECT_EQ(runtime->user_data_root(), paths_.user_data_root);
    EXPECT_EQ(runtime->cache_root(), paths_.cache_path);
    // The runtime owns the graphics system now.
    EXPECT_EQ(app.runtime_config().graphics_system, nullptr);
    EXPECT_EQ(runtime->graphics_system(), app.recording_graphics);
    ASSERT_NE(app.input_system, nullptr);
    EXPECT_EQ(app.input_system->window(), app.window());
    EXPECT_EQ(app.input_driver->windows(), std::vector<ui::Window*>{app.window()});

    EXPECT_EQ(app.calls(),
              (Calls{"SetupPresentation", "kernel_ready_hook",
                     "OnResolveEntryPath game:\\default.xex", "OnModuleLoaded", "OnPostSetup"}));
    EXPECT_EQ(log.Count(spdlog::level::info, "qelcrt_heap: initialized", "krnl"),
              init_heap ? 1 : 0);
    // Loaded, not launched.
    EXPECT_TRUE(runtime->kernel_state()->GetExecutableModule());
    EXPECT_EQ(entry_calls.load(), 0);
    EXPECT_TRUE(app.boxes.empty());
  }
}

TEST_F(QelAppRuntimeTest, GuestInputIsActiveUnlessADialogShowsThatImGuiWantsInputFor) {
  WriteTitle();
  RuntimeApp& app = NewApp();
  app.with_imgui_drawer = true;
  ASSERT_TRUE(Construct(app));
  ui::ImGuiDrawer* drawer = app.imgui_drawer();
  test::ScriptedInputDriver* driver = app.input_driver;
  ASSERT_NE(driver, nullptr);

  struct Case {
    const char* name;
    bool dialog;
    bool wants_mouse;
    bool wants_keyboard;
    bool active;
  } cases[] = {
      {"no dialog, even with ImGui wanting all input", false, true, true, true},
      {"a dialog ImGui wants nothing for", true, false, false, true},
      {"a dialog that wants the mouse", true, true, false, false},
      {"a dialog that wants the keyboard", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ShownDialog> dialog;
    if (c.dialog) dialog.emplace(drawer);
    drawer->GetIO().WantCaptureMouse = c.wants_mouse;
    drawer->GetIO().WantCaptureKeyboard = c.wants_keyboard;
    // On the UI thread the answer is current.
    EXPECT_EQ(driver->active(), c.active);
    // An input thread gets what the UI thread stored, and a fresh look once
    // the UI thread has run.
    drawer->GetIO().WantCaptureMouse = !c.wants_mouse;
    drawer->GetIO().WantCaptureKeyboard = false;
    bool polled = false;
    std::thread([&] { polled = driver->active(); }).join();
    EXPECT_EQ(polled, c.active);
    RunQueuedWork();
    std::thread([&] { polled = driver->active(); }).join();
    EXPECT_EQ(polled, !c.dialog || c.wants_mouse);
    RunQueuedWork();
  }

  // Teardown takes the callback away from the drawer before the title's
  // first teardown step, which may already delete dialogs.
  std::optional<ShownDialog> dialog(drawer);
  drawer->GetIO().WantCaptureMouse = true;
  EXPECT_FALSE(driver->active());
  bool active_during_teardown = false;
  app.on_unregister_binds = [&] {
    active_during_teardown = driver->active();
    dialog.reset();
  };
  app.OnDestroy();
  EXPECT_TRUE(active_during_teardown);
  app_.reset();
}

TEST_F(QelAppRuntimeTest, TheLaunchRunsFromTheLoopAndOpensTheTitlesShaderStorage) {
  struct Case {
    const char* name;
    std::uint32_t title_id;
    bool storage;
  } cases[] = {
      {"no title id", 0, false},
      {"a title id", kTitleId, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry_calls = 0;
    WriteTitle(c.title_id);
    RuntimeApp& app = NewApp();
    LogCapture& log = FreshLog();
    ASSERT_TRUE(Construct(app));
    const Calls constructed = app.calls();
    // Called on the UI thread, it still waits for the loop.
    app.LaunchModule();
    EXPECT_EQ(app.calls(), constructed);
    EXPECT_EQ(context_->RunMainMessageLoop(), 0);

    const Calls all = app.calls();
    const Calls launched(all.begin() + static_cast<std::ptrdiff_t>(constructed.size()), all.end());
    EXPECT_EQ(launched, (Calls{"OnPreLaunch", "OnMainThreadCreated 0", "OnExecutionComplete"}));
    EXPECT_EQ(entry_calls.load(), 1);
    test::RecordingCommandProcessor* processor =
        app.recording_graphics->recording_command_processor();
    ASSERT_NE(processor, nullptr);
    const auto storage = processor->shader_storage_calls();
    const std::string storage_line =
        fmt::format("Initializing shader storage for title {:08X}...", c.title_id);
    EXPECT_EQ(log.Count(spdlog::level::info, storage_line, "core"), c.storage ? 1 : 0);
    ASSERT_EQ(storage.size(), c.storage ? 1u : 0u);
    if (c.storage) {
      EXPECT_EQ(storage[0].title_id, c.title_id);
      EXPECT_TRUE(storage[0].blocking);
      EXPECT_TRUE(storage[0].on_worker);
    }
    EXPECT_TRUE(app.boxes.empty());
  }
}

TEST_F(QelAppRuntimeTest, ATitleThatEndsByItselfQuitsTheLoopAfterItsHook) {
  WriteTitle();
  RuntimeApp& app = NewApp();
  LogCapture& log = FreshLog();
  app.log = &log;
  ASSERT_TRUE(Construct(app));
  app.LaunchModule();
  // The loop ends only through the wait thread's quit request.
  EXPECT_EQ(context_->platform_quit_count(), 0);
  EXPECT_EQ(context_->RunMainMessageLoop(), 0);
  EXPECT_EQ(context_->platform_quit_count(), 1);
  EXPECT_EQ(app.completed_exit_status.load(), kTitleExitCode);
  EXPECT_EQ(app.completion_lines_before_hook.load(), 0);
  EXPECT_EQ(log.Count(spdlog::level::info, "Execution complete", "core"), 1);
  EXPECT_FALSE(app.shutting_down());
}

TEST_F(QelAppRuntimeTest, WithoutAThreadToStartTheLaunchQuitsTheLoop) {
  test::SyntheticTitle untranslated;
  struct Case {
    const char* name;
    // The image description has these mapping rows.
    enum class Rows { kTitle, kNone, kOnlyTheEndRow } rows;
    bool library;
    const char* line;
  } cases[] = {
      {"no mapping rows", Case::Rows::kNone, false,
       "No translated game code is linked; not starting the game's main thread"},
      {"only the end row", Case::Rows::kOnlyTheEndRow, false,
       "No translated game code is linked; not starting the game's main thread"},
      // A library has no main thread to prepare.
      {"a library as the title", Case::Rows::kTitle, true, "Failed to launch module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.library) {
      WriteBytes(game_ / "default.xex", test::Library(test::kLibraryCodeBase).Build().bytes);
    } else {
      WriteTitle();
    }
    image_config_.image_info = title_.image_info();
    if (c.rows == Case::Rows::kNone) image_config_.image_info.func_mappings = nullptr;
    if (c.rows == Case::Rows::kOnlyTheEndRow) image_config_.image_info = untranslated.image_info();
    RuntimeApp& app = NewApp();
    LogCapture& log = FreshLog();
    ASSERT_TRUE(Construct(app));
    app.LaunchModule();
    EXPECT_EQ(context_->RunMainMessageLoop(), 0);
    EXPECT_EQ(context_->platform_quit_count(), 1);
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "core"), 1);
    EXPECT_EQ(app.calls().back(), "OnPreLaunch");
    EXPECT_EQ(entry_calls.load(), 0);
    EXPECT_TRUE(app.boxes.empty());
  }
}

TEST_F(QelAppRuntimeTest, ClosingTheWindowTerminatesTheTitleAndTeardownJoinsTheWaitThread) {
  entry_mode = EntryMode::kRunUntilTerminated;
  WriteTitle();
  RuntimeApp& app = NewApp();
  LogCapture& log = FreshLog();
  ASSERT_TRUE(Construct(app));
  app.LaunchModule();
  RunQueuedWork();
  while (!entry_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  static_cast<test::FakeWindow*>(app.window())->PlatformClose();
  EXPECT_EQ(log.Count(spdlog::level::info, "Window closing, shutting down...", "core"), 1);
  EXPECT_TRUE(app.shutting_down());
  EXPECT_EQ(context_->platform_quit_count(), 1);
  // The loop has ended: a launch still queued does not start the title.
  EXPECT_EQ(context_->RunMainMessageLoop(), 0);

  app.OnDestroy();
  const Calls calls = app.calls();
  EXPECT_EQ(calls.back(), "OnExecutionComplete");
  EXPECT_EQ(log.Count(spdlog::level::info, "Execution complete", "core"), 1);
  EXPECT_EQ(context_->platform_quit_count(), 1);
  EXPECT_EQ(app.runtime(), nullptr);
  app_.reset();
}

TEST_F(QelAppRuntimeTest, ALaunchQueuedBeforeTheCloseDoesNotStartTheTitle) {
  WriteTitle();
  RuntimeApp& app = NewApp();
  ASSERT_TRUE(Construct(app));
  app.LaunchModule();
  ui::UIEvent closing(app.window());
  // The close's quit runs the queued launch in its final pass.
  app.OnClosing(closing);
  EXPECT_EQ(entry_calls.load(), 0);
  const Calls calls = app.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnPreLaunch"), 0);
}

TEST_F(QelAppRuntimeTest, AStalledShutdownIsEndedByTheWatchdogWithExitCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        entry_mode = EntryMode::kRunUntilTerminated;
        WriteTitle();
        RuntimeApp& app = NewApp();
        app.set_shutdown_watchdog_delay_for_testing(std::chrono::milliseconds(200));
        // The wait thread never finishes, so teardown cannot join it.
        app.stall_execution_complete = true;
        if (!Construct(app)) std::_Exit(2);
        app.LaunchModule();
        RunQueuedWork();
        while (!entry_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ui::UIEvent closing(app.window());
        app.OnClosing(closing);
        app.OnDestroy();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0),
      "Window close watchdog terminating process after shutdown timeout\n");
}

TEST(ShutdownWatchdog, ATimelyTeardownDisarmsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        internal::ShutdownWatchdog::Start("Early", std::chrono::milliseconds(50)).reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::fputs("still running\n", stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "^still running\n$");
}

TEST(ShutdownWatchdog, TheLineIsCutToItsBuffer) {
  const std::string suffix = " watchdog terminating process after shutdown timeout\n";
  const std::string long_label(200, 'L');
  struct Case {
    const char* name;
    std::string label;
    std::string line;
  } cases[] = {
      {"a short label", "Window close", "Window close" + suffix},
      {"an empty label", "", suffix},
      // 159 characters and the terminator fill the buffer.
      {"a label that fills the buffer", long_label, long_label.substr(0, 159)},
      {"a label that cuts the line break", std::string(159 - suffix.size() + 1, 'x'),
       std::string(159 - suffix.size() + 1, 'x') + suffix.substr(0, suffix.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::FormatShutdownWatchdogLine(c.label), c.line);
  }
}

}  // namespace
}  // namespace qel::ui_test

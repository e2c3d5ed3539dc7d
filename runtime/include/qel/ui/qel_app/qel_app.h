#pragma once

// The application base every translated title derives from: a fixed
// start-up template of steps (environment, presentation, the title's path
// finalisation, runtime construction, module launch) and a fixed teardown.
// A title changes the behaviour only through the virtual hooks, which do
// nothing (or the stated default) unless overridden.
//
// OnInitialize: SetupEnvironment, SetupPresentation, then OnFinalizePaths.
// When that gives paths, ConstructRuntime with them and LaunchModule; when
// it gives none, start-up waits for the title to call the resume callback
// (at most once, on the UI thread), which does the same, or quits the UI
// loop when the construction fails. Once the window began closing
// (OnClosing), or after its first call, the callback does nothing.
//
// Ownership: the application owns the runtime, the window, the drawers, the
// framework's overlay dialogs, the log capture (shared with the console)
// and the thread that waits for the game to end; OnDestroy releases them in
// a fixed order, only those that exist. A failed runtime construction
// releases the presentation and the runtime in the same order, so that
// nothing drawing through the runtime's presenter outlives it.
//
// Threads: everything runs on the UI thread except OnExecutionComplete,
// which runs on the module wait thread. A shutdown that has not finished 10
// seconds after the window began closing is ended by the watchdog thread
// (exit code 0).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/core/log_capture_sink.h"
#include "qel/system/ppc_image_info.h"
#include "qel/system/runtime_config.h"
#include "qel/ui/debug_overlay_dialog.h"
#include "qel/ui/qel_app/graphics_backends.h"
#include "qel/ui/qel_app/path_config.h"
#include "qel/ui/qel_app/windowed_app.h"
#include "qel/ui/window_listener.h"

struct ImFontAtlas;

namespace qel::system {
class IGraphicsSystem;
class KernelState;
class XThread;
}  // namespace qel::system

namespace qel::ui {
class GraphicsProvider;
class ConsoleDialog;
class Presenter;
class DebugOverlayDialog;
class FpsOverlayDialog;
class ImGuiDrawer;
class ImmediateDrawer;
class SettingsDialog;
class Window;
}  // namespace qel::ui

namespace qel {

class Runtime;

namespace internal {
class InputActivity;
class ShutdownWatchdog;
}  // namespace internal

// The description of the translated title.
struct QelAppImageConfig {
  PPCImageInfo image_info{};
  // Set up the native guest C-runtime heap once the entry executable loaded.
  bool init_qelcrt_heap = false;
  // Called once with the kernel state right after the runtime's set-up.
  void (*kernel_ready_hook)(system::KernelState* kernel_state) = nullptr;
};

class QelApp : public ui::WindowedApp, public ui::WindowListener, public ui::WindowInputListener {
 public:
  using ResumeCallback = std::function<void(PathConfig paths)>;
  using FrameStatsProvider = std::function<ui::FrameStats()>;

  ~QelApp() override;

  bool OnInitialize() override;
  void OnDestroy() override;

  // Replaces the frame-statistics source of new debug overlays, and of the
  // open one.
  void SetFrameStatsProvider(FrameStatsProvider provider);

  // The window begins to close: the shutdown watchdog is armed, start-up
  // stops waiting for the title, the title is terminated and the UI loop
  // asked to quit.
  void OnClosing(ui::UIEvent& e) override;
  // Runs a matching key bind.
  void OnKeyDown(ui::KeyEvent& e) override;

  // Tests only: the folder that stands for the program's own, where the
  // configuration file and the log folder are looked for.
  void set_app_root_for_testing(std::filesystem::path folder) {
    app_root_for_testing_ = std::move(folder);
  }
  // Tests only: how long the shutdown watchdog waits before it ends the
  // process (10 seconds otherwise).
  void set_shutdown_watchdog_delay_for_testing(std::chrono::milliseconds delay) {
    shutdown_watchdog_delay_ = delay;
  }
  // Tests only: the backend table SetupPresentation chooses from.
  void set_graphics_backends_for_testing(std::vector<GraphicsBackend> backends) {
    graphics_backends_for_testing_ = std::move(backends);
  }

  const QelAppImageConfig& image_config() const { return image_config_; }
  const PathConfig& paths() const { return paths_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::shared_ptr<LogCaptureSink>& log_capture() const { return log_capture_; }
  Runtime* runtime() const { return runtime_.get(); }
  ui::Window* window() const { return window_.get(); }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_.get(); }
  ui::ImmediateDrawer* immediate_drawer() const { return immediate_drawer_.get(); }
  // The graphics system until the runtime's construction takes it.
  system::IGraphicsSystem* graphics_system() const {
    return runtime_config_.graphics_system.get();
  }
  // The framework's overlays, while they exist.
  ui::FpsOverlayDialog* fps_overlay() const { return fps_overlay_.get(); }
  ui::DebugOverlayDialog* debug_overlay() const { return debug_overlay_.get(); }
  ui::ConsoleDialog* console() const { return console_.get(); }
  ui::SettingsDialog* settings_dialog() const { return settings_dialog_.get(); }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

 protected:
  QelApp(ui::WindowedAppContext& app_context, std::string_view name,
         const QelAppImageConfig& image_config, std::string_view positional_options_usage = {});

  // Hooks, in the order the template reaches them.
  // The title may replace the chosen graphics system (which turns the
  // backend fallback off).
  virtual void OnCreateGraphicsSystem(std::unique_ptr<system::IGraphicsSystem>& /*graphics*/) {}
  // The entry executable's guest path, "game:\default.xex" by default.
  virtual void OnResolveEntryPath(std::string& /*guest_path*/) {}
  virtual void OnPostSetup() {}
  virtual void OnCreateDialogs(ui::ImGuiDrawer& /*imgui_drawer*/) {}
  // First step of the teardown (OnDestroy, or a failed runtime
  // construction, which also releases the presentation): the title removes
  // its own key binds and the dialogs it holds. May run twice.
  virtual void UnregisterBinds() {}
  // The settled folders, before they are stored; any may change.
  virtual void ConfigureEnvironment(PathConfig& /*paths*/) {}
  // The title's path checks and installers. Paths now: start-up goes on with
  // them. Nothing: start-up waits for `resume`. By default the paths as
  // they are.
  virtual std::optional<PathConfig> OnFinalizePaths(const PathConfig& paths, ResumeCallback resume);
  virtual void ConfigureFonts(ImFontAtlas& /*atlas*/) {}
  // Right after the log capture was added to the loggers.
  virtual void OnLoggingInitialized() {}
  // "[qelglue-v<version>-dev.g<revision>-<configuration>]".
  virtual std::string_view GetVersionString() const;
  // "build: qelglue-v<version>-dev.g<revision>-<platform>-<configuration>@<yyyymmdd_hhmm>".
  virtual std::string_view GetBuildString() const;
  // The name, a blank and the version text.
  virtual std::string GetWindowTitle() const;
  virtual void OnModuleLoaded() {}
  virtual void OnPreLaunch() {}
  virtual void OnMainThreadCreated(system::XThread& /*main_thread*/) {}
  // On the module wait thread, after the main guest thread ended.
  virtual void OnExecutionComplete(system::XThread& /*main_thread*/) {}

  // The template's steps.
  // The configuration file, the folders, logging and the log capture;
  // always true.
  virtual bool SetupEnvironment();
  // Chooses and sets up the graphics system (with the backend fallback),
  // stores the runtime's factories, opens the main window and attaches the
  // drawers and the framework's overlay binds; false when no graphics
  // system or no window could be made.
  virtual bool SetupPresentation();
  // The runtime over the final folders, set up with the image description,
  // and the entry executable loaded; false (logged, and shown for the
  // problems the player can mend) when any step fails.
  virtual bool ConstructRuntime(const PathConfig& paths);
  // Queues the launch of the main guest thread for the UI loop.
  virtual void LaunchModule();

  // Shows a fatal start-up problem to the player in an error message box;
  // logs nothing itself.
  virtual void ShowErrorBox(std::string_view text);

  // What the presentation set-up fills in before the runtime exists: the
  // runtime configuration (moved into the runtime's set-up), the window and
  // the ImGui drawer (kept by the application).
  RuntimeConfig& runtime_config() { return runtime_config_; }
  void set_window(std::unique_ptr<ui::Window> window);
  void set_imgui_drawer(std::unique_ptr<ui::ImGuiDrawer> imgui_drawer);

  // The folder of the program's file (or the tests' stand-in).
  std::filesystem::path GetAppRootFolder() const;

 private:
  ResumeCallback MakeResumeCallback();
  // The launch step, from the UI loop.
  void RunLaunchStep();
  // The activity callback of the input system reads only what the UI thread
  // last stored; this stops it from reaching the drawer.
  void DisconnectInputActivity();
  // The first part of the teardown: binds, dialogs and drawers, and the
  // presenter taken off the window. Only what exists; may run twice.
  void ReleasePresentation();
  // After a failed construction step: the presentation, the wait thread and
  // the input system's window, then the runtime, in the teardown's order.
  void ReleaseRuntime();
  // The drawers, the default frame statistics, the overlay binds and the
  // title's dialogs over the presenter.
  void CreateDrawersAndBinds(ui::GraphicsProvider& provider, ui::Presenter& presenter);
  void ToggleFpsOverlay(ui::Presenter& presenter);
  void UpdateGuestFrameStats(ui::Presenter& presenter);

  QelAppImageConfig image_config_;
  PathConfig paths_;
  RuntimeConfig runtime_config_;
  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path cache_path_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<ui::Window> window_;
  std::thread module_wait_thread_;
  // Written on the UI thread, read on the module wait thread; only ever
  // goes from false to true.
  std::atomic<bool> shutting_down_{false};
  std::unique_ptr<ui::ImmediateDrawer> immediate_drawer_;
  std::unique_ptr<ui::ImGuiDrawer> imgui_drawer_;
  std::shared_ptr<LogCaptureSink> log_capture_;
  std::unique_ptr<ui::DebugOverlayDialog> debug_overlay_;
  std::unique_ptr<ui::ConsoleDialog> console_;
  std::unique_ptr<ui::SettingsDialog> settings_dialog_;
  std::unique_ptr<ui::FpsOverlayDialog> fps_overlay_;
  FrameStatsProvider frame_stats_provider_;
  std::filesystem::path config_path_;
  // The log file the logging configuration points at, which must outlive it.
  std::string log_file_;
  std::filesystem::path app_root_for_testing_;
  // Shared with the input system's activity callback, which outlives the
  // ImGui drawer (the input drivers' threads call it).
  std::shared_ptr<internal::InputActivity> input_activity_;
  // Armed when the window begins to close; disarmed when the application
  // is destroyed.
  std::shared_ptr<internal::ShutdownWatchdog> shutdown_watchdog_;
  std::chrono::milliseconds shutdown_watchdog_delay_{std::chrono::seconds(10)};
  std::vector<GraphicsBackend> graphics_backends_for_testing_;
};

}  // namespace qel

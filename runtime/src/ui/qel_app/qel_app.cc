#include "qel/ui/qel_app/qel_app.h"

#include <memory>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/system/runtime.h"
#include "qel/ui/console_dialog.h"
#include "qel/ui/fps_overlay_dialog.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/immediate_drawer.h"
#include "qel/ui/keybinds.h"
#include "qel/ui/settings_dialog.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"

namespace qel {

namespace {

// The framework's overlay binds, registered with the presentation.
constexpr const char* kFrameworkBinds[] = {"bind_fps_counter", "bind_debug_overlay", "bind_console",
                                           "bind_settings"};

}  // namespace

QelApp::QelApp(ui::WindowedAppContext& app_context, std::string_view name,
               const QelAppImageConfig& image_config, std::string_view positional_options_usage)
    : WindowedApp(app_context, name, positional_options_usage), image_config_(image_config) {}

QelApp::~QelApp() = default;

std::filesystem::path QelApp::GetAppRootFolder() const {
  return app_root_for_testing_.empty() ? filesystem::GetAppRootFolder() : app_root_for_testing_;
}

bool QelApp::OnInitialize() {
  if (!SetupEnvironment()) return false;
  if (!SetupPresentation()) return false;
  std::optional<PathConfig> paths = OnFinalizePaths(paths_, MakeResumeCallback());
  // Start-up waits for the resume callback.
  if (!paths) return true;
  if (!ConstructRuntime(*paths)) return false;
  LaunchModule();
  return true;
}

std::optional<PathConfig> QelApp::OnFinalizePaths(const PathConfig& paths,
                                                  ResumeCallback /*resume*/) {
  return paths;
}

QelApp::ResumeCallback QelApp::MakeResumeCallback() {
  // A title calls it once; a second call must not construct a second
  // runtime over the first.
  auto used = std::make_shared<bool>(false);
  return [this, used](PathConfig paths) {
    if (*used || shutting_down()) return;
    *used = true;
    if (ConstructRuntime(paths)) {
      LaunchModule();
    } else {
      app_context().QuitFromUIThread();
    }
  };
}

void QelApp::OnDestroy() {
  ReleasePresentation();
  if (module_wait_thread_.joinable()) module_wait_thread_.join();
  if (runtime_ && runtime_->input_system()) runtime_->input_system()->Shutdown();
  if (window_) {
    window_->RemoveInputListener(this);
    window_->RemoveListener(this);
    window_.reset();
  }
  runtime_.reset();
}

void QelApp::ReleasePresentation() {
  // The input drivers' threads must not reach the dialogs and drawers
  // released below.
  DisconnectInputActivity();
  UnregisterBinds();
  for (const char* bind : kFrameworkBinds) ui::UnregisterBind(bind);
  cvar::UnregisterChangeCallbacks("show_fps_counter");

  fps_overlay_.reset();
  settings_dialog_.reset();
  console_.reset();
  debug_overlay_.reset();

  if (imgui_drawer_) {
    imgui_drawer_->SetPresenter(nullptr);
    imgui_drawer_->SetImmediateDrawer(nullptr);
    imgui_drawer_.reset();
  }
  if (immediate_drawer_) {
    immediate_drawer_->SetPresenter(nullptr);
    immediate_drawer_.reset();
  }
  if (runtime_) {
    runtime_->set_window(nullptr);
    runtime_->set_imgui_drawer(nullptr);
  }
  if (window_) window_->SetPresenter(nullptr);
}

void QelApp::ReleaseRuntime() {
  if (!runtime_) return;
  // The presenter, the immediate drawer's device and the input drivers live
  // in the runtime: whatever draws through them or listens to the window
  // goes first, as at teardown.
  ReleasePresentation();
  if (module_wait_thread_.joinable()) module_wait_thread_.join();
  if (runtime_->input_system()) runtime_->input_system()->Shutdown();
  runtime_.reset();
}

void QelApp::SetFrameStatsProvider(FrameStatsProvider provider) {
  frame_stats_provider_ = std::move(provider);
  if (debug_overlay_) debug_overlay_->set_frame_stats_source(frame_stats_provider_);
}

void QelApp::OnKeyDown(ui::KeyEvent& e) { ui::ProcessKeyEvent(e); }

std::string QelApp::GetWindowTitle() const {
  return name() + " " + std::string(GetVersionString());
}

}  // namespace qel

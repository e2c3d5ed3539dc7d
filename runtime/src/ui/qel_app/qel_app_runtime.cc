// The last steps of the start-up template and the end of a run: the runtime
// over the settled folders, the entry executable, the launch of the main
// guest thread on the UI loop, the thread that waits for the game to end,
// and the window's close with its watchdog.

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/message_box.h"
#include "qel/core/status.h"
#include "qel/core/string.h"
#include "qel/graphics/graphics_system.h"
#include "qel/input/input_system.h"
#include "qel/kernel/crt_heap.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/xthread.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/qel_app/qel_app.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"
#include "ui/qel_app/shutdown_watchdog.h"

namespace qel {

namespace internal {

// Whether guest input is active, for the input drivers' threads. They must
// not touch the ImGui drawer, which lives on the UI thread and goes before
// the input system does: a poll answers from flags the UI thread stored and
// asks the UI thread to look again, so an answer trails the UI only until
// the UI loop has run that look (on the UI thread it happens at once).
class InputActivity : public std::enable_shared_from_this<InputActivity> {
 public:
  InputActivity(ui::WindowedAppContext& app_context, ui::ImGuiDrawer* imgui_drawer)
      : app_context_(&app_context), imgui_drawer_(imgui_drawer) {}

  // Any thread.
  bool IsGuestInputActive() {
    RequestRefresh();
    if (!dialog_shown_.load(std::memory_order_acquire)) return true;
    return !wants_mouse_.load(std::memory_order_acquire) &&
           !wants_keyboard_.load(std::memory_order_acquire);
  }

  // UI thread. Nothing of the application is reached afterwards; guest
  // input counts as active from here on.
  void Disconnect() {
    {
      std::lock_guard lock(mutex_);
      app_context_ = nullptr;
    }
    imgui_drawer_ = nullptr;
    dialog_shown_.store(false, std::memory_order_release);
  }

 private:
  void RequestRefresh() {
    if (refresh_queued_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mutex_);
    // Once disconnected the flag stays set: nothing is queued again.
    if (!app_context_) return;
    app_context_->CallInUIThread([self = shared_from_this()] {
      self->refresh_queued_.store(false, std::memory_order_release);
      self->Refresh();
    });
  }

  // UI thread.
  void Refresh() {
    if (!imgui_drawer_) return;
    const bool dialog_shown = !imgui_drawer_->dialogs().empty();
    const ImGuiIO& io = imgui_drawer_->GetIO();
    wants_mouse_.store(io.WantCaptureMouse, std::memory_order_release);
    wants_keyboard_.store(io.WantCaptureKeyboard, std::memory_order_release);
    dialog_shown_.store(dialog_shown, std::memory_order_release);
  }

  std::mutex mutex_;
  // Guarded by mutex_: the posting side may run on any thread while the UI
  // thread disconnects.
  ui::WindowedAppContext* app_context_;
  ui::ImGuiDrawer* imgui_drawer_;  // UI thread only
  std::atomic<bool> refresh_queued_{false};
  std::atomic<bool> dialog_shown_{false};
  std::atomic<bool> wants_mouse_{false};
  std::atomic<bool> wants_keyboard_{false};
};

}  // namespace internal

namespace {

// The guest path of the title's executable unless the title names another.
constexpr std::string_view kDefaultEntryPath = "game:\\default.xex";
// The console's time base.
constexpr std::uint64_t kGuestTickFrequency = 50'000'000;

bool IsFailure(std::uint32_t status) { return status >= 0x40000000u; }

// A build without translated code has an image description without mapping
// rows: its guest code must never run.
bool HasTranslatedCode(const PPCImageInfo& image_info) {
  return image_info.func_mappings && image_info.func_mappings[0].guest != 0;
}

bool IsDirectory(const std::filesystem::path& path) {
  // Any error while looking counts as missing.
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The components of the host file below the game folder: without the
// leading "game:\" (or, failing that, "d:\"), split at the backslashes and
// slashes. Empty components go, so that the path cannot turn absolute.
std::vector<std::string> EntryPathComponents(std::string_view guest_path) {
  if (guest_path.rfind("game:\\", 0) == 0) {
    guest_path.remove_prefix(6);
  } else if (guest_path.rfind("d:\\", 0) == 0) {
    guest_path.remove_prefix(3);
  }
  std::vector<std::string> components;
  std::string component;
  for (char c : guest_path) {
    if (c == '\\' || c == '/') {
      if (!component.empty()) components.push_back(std::move(component));
      component.clear();
    } else {
      component.push_back(c);
    }
  }
  if (!component.empty()) components.push_back(std::move(component));
  return components;
}

// The entry executable on the host: each component as named or, as the
// game folder's device finds it, in any ASCII case. Null when a component
// is missing, the result is a directory, or looking fails.
std::optional<std::filesystem::path> FindEntryFile(const std::filesystem::path& root,
                                                   const std::vector<std::string>& components) {
  std::filesystem::path current = root;
  for (const std::string& component : components) {
    std::error_code error;
    const std::filesystem::path exact = current / component;
    if (std::filesystem::exists(exact, error) && !error) {
      current = exact;
      continue;
    }
    std::filesystem::directory_iterator it(current, error);
    if (error) return std::nullopt;
    bool found = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) return std::nullopt;
      const std::string name = it->path().filename().string();
      if (string::compare_case(name.c_str(), component.c_str()) == 0) {
        current = it->path();
        found = true;
        break;
      }
    }
    if (error || !found) return std::nullopt;
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(current, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return std::nullopt;
  }
  return current;
}

}  // namespace

void QelApp::ShowErrorBox(std::string_view text) {
  ShowSimpleMessageBox(SimpleMessageBoxType::kError, text);
}

void QelApp::set_window(std::unique_ptr<ui::Window> window) { window_ = std::move(window); }

void QelApp::set_imgui_drawer(std::unique_ptr<ui::ImGuiDrawer> imgui_drawer) {
  imgui_drawer_ = std::move(imgui_drawer);
}

bool QelApp::ConstructRuntime(const PathConfig& paths) {
  // Problems the player can mend are shown as well as logged.
  auto refuse = [this](const std::string& text) {
    QEL_LOG_ERROR(log::core(), "{}", text);
    ShowErrorBox(text);
    return false;
  };
  // After a failed step the application is left without a runtime, and
  // without the presentation that drew through it.
  auto drop_runtime = [this] { ReleaseRuntime(); };

  if (paths.game_data_root.empty()) return refuse("--game_data_root was not provided.");
  if (!IsDirectory(paths.game_data_root)) {
    return refuse(
        fmt::format("--game_data_root does not exist: {}", path_to_utf8(paths.game_data_root)));
  }

  DisconnectInputActivity();
  runtime_.reset();
  runtime_ = std::make_unique<Runtime>(paths.game_data_root, paths.user_data_root,
                                       paths.update_data_root, paths.cache_path);
  runtime_->set_app_context(&app_context());
  runtime_config_.config_path = paths.config_path;

  chrono::Clock::set_guest_tick_frequency(kGuestTickFrequency);
  chrono::Clock::set_guest_system_time_base(chrono::Clock::QueryHostSystemTime());
  chrono::Clock::set_guest_time_scalar(1.0);
  const auto [ratio_guest, ratio_host] = chrono::Clock::guest_tick_ratio();
  QEL_LOG_INFO(log::core(), "Host guest clock initialized: frequency={} ratio={}/{}",
               chrono::Clock::guest_tick_frequency(), ratio_guest, ratio_host);

  if (window_) runtime_->set_window(window_.get());
  if (imgui_drawer_) runtime_->set_imgui_drawer(imgui_drawer_.get());

  X_STATUS status = X_STATUS_UNSUCCESSFUL;
  try {
    status = runtime_->Setup(image_config_.image_info, std::move(runtime_config_));
  } catch (const std::exception& e) {
    // A file-system error while the runtime looks at its folders.
    QEL_LOG_ERROR(log::core(), "Runtime setup raised: {}", e.what());
  }
  if (IsFailure(status)) {
    QEL_LOG_ERROR(log::core(), "{}", fmt::format("Runtime setup failed: {:08X}", status));
    drop_runtime();
    return false;
  }

  auto* input_system = dynamic_cast<input::InputSystem*>(runtime_->input_system());
  if (window_ && input_system) input_system->AttachWindow(window_.get());

  if (image_config_.kernel_ready_hook) image_config_.kernel_ready_hook(runtime_->kernel_state());

  if (imgui_drawer_ && input_system) {
    input_activity_ = std::make_shared<internal::InputActivity>(app_context(), imgui_drawer_.get());
    input_system->SetActiveCallback(
        [activity = input_activity_] { return activity->IsGuestInputActive(); });
  }

  std::string guest_path(kDefaultEntryPath);
  OnResolveEntryPath(guest_path);

  const std::vector<std::string> components = EntryPathComponents(guest_path);
  std::filesystem::path host_path = paths.game_data_root;
  for (const std::string& component : components) host_path /= component;
  if (!FindEntryFile(paths.game_data_root, components)) {
    drop_runtime();
    return refuse(fmt::format("Entrypoint XEX not found: {}", path_to_utf8(host_path)));
  }
  status = runtime_->LoadXexImage(guest_path);
  if (IsFailure(status)) {
    drop_runtime();
    return refuse(fmt::format("Failed to load XEX ({}): {:08X}", guest_path, status));
  }

  OnModuleLoaded();

  if (image_config_.init_qelcrt_heap &&
      !kernel::crt::InitHeap(QEL_FLAG(qelcrt_heap_size_mb).load(), runtime_->memory())) {
    QEL_LOG_ERROR(log::core(), "{}", "Failed to initialize qelcrt heap");
    drop_runtime();
    return false;
  }

  OnPostSetup();
  return true;
}

void QelApp::LaunchModule() {
  // From the loop even on the UI thread: the caller's start-up finishes
  // first.
  app_context().CallInUIThreadDeferred([this] { RunLaunchStep(); });
}

void QelApp::RunLaunchStep() {
  // A launch still queued when the window began closing would start the
  // title after its termination.
  if (shutting_down()) return;
  OnPreLaunch();

  if (!HasTranslatedCode(image_config_.image_info)) {
    QEL_LOG_ERROR(log::core(), "{}",
                  "No translated game code is linked; not starting the game's main thread");
    app_context().QuitFromUIThread();
    return;
  }

  system::object_ref<system::XThread> thread =
      runtime_ ? runtime_->PrepareModuleLaunch() : system::object_ref<system::XThread>();
  if (!thread) {
    QEL_LOG_ERROR(log::core(), "{}", "Failed to launch module");
    app_context().QuitFromUIThread();
    return;
  }

  auto* graphics = dynamic_cast<graphics::GraphicsSystem*>(runtime_->graphics_system());
  if (graphics && !runtime_->cache_root().empty()) {
    const std::uint32_t title_id = runtime_->kernel_state()->title_id();
    if (title_id != 0) {
      QEL_LOG_INFO(log::core(), "Initializing shader storage for title {:08X}...", title_id);
      graphics->InitializeShaderStorage(runtime_->cache_root(), title_id, true);
    }
  }

  OnMainThreadCreated(*thread);
  thread->Resume();

  // One wait thread per launch; an earlier one has seen its title end.
  if (module_wait_thread_.joinable()) module_wait_thread_.join();
  module_wait_thread_ = std::thread([this, thread = std::move(thread)]() mutable {
    thread->Wait(0, 0, 0, nullptr);
    OnExecutionComplete(*thread);
    QEL_LOG_INFO(log::core(), "Execution complete");
    if (!shutting_down()) {
      ui::WindowedAppContext& context = app_context();
      context.CallInUIThread([&context] { context.QuitFromUIThread(); });
    }
    thread.reset();
  });
}

void QelApp::OnClosing(ui::UIEvent& /*e*/) {
  QEL_LOG_INFO(log::core(), "Window closing, shutting down...");
  // A second close leaves the first deadline in place.
  if (!shutdown_watchdog_) {
    shutdown_watchdog_ =
        internal::ShutdownWatchdog::Start("Window close", shutdown_watchdog_delay_);
  }
  shutting_down_.store(true, std::memory_order_release);
  if (runtime_ && runtime_->kernel_state()) runtime_->kernel_state()->TerminateTitle();
  app_context().QuitFromUIThread();
}

void QelApp::DisconnectInputActivity() {
  if (!input_activity_) return;
  input_activity_->Disconnect();
  input_activity_.reset();
}

}  // namespace qel

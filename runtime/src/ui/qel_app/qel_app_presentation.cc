// The presentation step of the start-up template: the graphics backend with
// its fallback, the runtime's factories, the main window, the drawers over
// the graphics system's presenter and the framework's overlay binds.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel/audio/sdl/sdl_audio_system.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel/graphics/graphics_system.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel/input/input_system.h"
#include "qel/kernel/kernel_init.h"
#include "qel/ui/console_dialog.h"
#include "qel/ui/fps_overlay_dialog.h"
#include "qel/ui/graphics_provider.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/immediate_drawer.h"
#include "qel/ui/keybinds.h"
#include "qel/ui/presenter.h"
#include "qel/ui/qel_app/qel_app.h"
#include "qel/ui/settings_dialog.h"
#include "qel/ui/window.h"
#include "qel/ui/window_settings.h"

// Settles which graphics system the runtime gets, opens the main window and hangs the overlays on
// that system's presenter. SetupPresentation drives it: the backend table is ordered by
// gpu_backend, tried entry by entry, and the survivor stays in runtime_config_ for the runtime
// built afterwards. CreateDrawersAndBinds then needs both the window and the presenter, and
// registers callbacks that hold `this` and raw presenter pointers, so ReleasePresentation must
// unregister them before those objects go. Dialogs exist only while shown: a null pointer means
// hidden.
QEL_DEFINE_STRING(gpu_backend, "auto", "GPU",
                  "Graphics API used for rendering (auto, d3d12, vulkan). Auto prefers Direct3D 12 "
                  "when available. Applied at startup; when the selected API fails to initialize, "
                  "any other compiled-in backend is tried.")
    .allowed({"auto", "d3d12", "vulkan"})
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_BOOL(advanced_settings_overlay_enabled, false, "UI/Advanced",
                "Enable the developer cvar browser on F4")
    .debug_only();
QEL_DEFINE_BOOL(show_fps_counter, false, "UI", "Show the guest FPS counter overlay");

namespace qel {

namespace {

// Statuses at or above this are failures.
constexpr std::uint32_t kFirstFailureStatus = 0x40000000;

constexpr std::uint32_t kWindowWidth = 1280;
constexpr std::uint32_t kWindowHeight = 720;
// The ImGui drawer sees input before the application (order 0).
constexpr std::uint64_t kImGuiDrawerInputOrder = 64;

}  // namespace

// Table order is the preference that "auto" follows. Each entry holds a factory, so no graphics
// system is constructed until its create() is called.
std::vector<GraphicsBackend> DefaultGraphicsBackends() {
  return {
      {"d3d12", "Direct3D 12",
       [] { return std::make_unique<graphics::d3d12::D3D12GraphicsSystem>(); }},
      {"vulkan", "Vulkan",
       [] { return std::make_unique<graphics::vulkan::VulkanGraphicsSystem>(); }},
  };
}

// Moves the named backend to the front and keeps the others in their order as fallbacks. With
// {d3d12, vulkan} and "vulkan", the match is at i = 1 and the result is {vulkan, d3d12}.
std::vector<GraphicsBackend> OrderGraphicsBackends(std::vector<GraphicsBackend> table,
                                                   std::string_view value) {
  // The empty case must leave here, because the warning below reads table.front().
  if (value == "auto" || table.empty()) return table;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].identifier != value) continue;
    std::vector<GraphicsBackend> ordered;
    ordered.reserve(table.size());
    ordered.push_back(std::move(table[i]));
    // Entries are moved out of the table, which is then half empty; returning straight after this
    // loop keeps the outer loop from reading them again.
    for (std::size_t j = 0; j < table.size(); ++j) {
      if (j != i) ordered.push_back(std::move(table[j]));
    }
    return ordered;
  }
  QEL_LOG_WARN(log::core(), "gpu_backend={} is not available in this build; using {}", value,
               table.front().identifier);
  return table;
}

bool QelApp::SetupPresentation() {
  const std::string backend_setting = QEL_FLAG(gpu_backend).get();
  std::vector<GraphicsBackend> attempts = OrderGraphicsBackends(
      graphics_backends_for_testing_.empty() ? DefaultGraphicsBackends()
                                             : graphics_backends_for_testing_,
      backend_setting);

  std::size_t attempt = 0;
  std::vector<std::string> tried;
  if (!attempts.empty()) {
    runtime_config_.graphics_system = attempts[0].create();
    tried.push_back(attempts[0].display_name);
  }

  runtime_config_.audio_factory = [](runtime::FunctionDispatcher* function_dispatcher)
      -> std::unique_ptr<system::IAudioSystem> {
    return audio::sdl::SDLAudioSystem::Create(function_dispatcher);
  };
  runtime_config_.input_factory = [](bool tool_mode) -> std::unique_ptr<system::IInputSystem> {
    return input::CreateDefaultInputSystem(tool_mode);
  };
  runtime_config_.kernel_init = kernel::InitializeKernel;

  // Kept only to compare identity after the hook, which may replace or clear the system; it is not
  // dereferenced, since the object may be gone by then.
  const system::IGraphicsSystem* created = runtime_config_.graphics_system.get();
  OnCreateGraphicsSystem(runtime_config_.graphics_system);
  const bool hook_kept_it = runtime_config_.graphics_system.get() == created;

  // With no system at all, the whole attempt loop is skipped and start-up goes on to a window
  // without a presenter.
  if (runtime_config_.graphics_system) {
    for (;;) {
      const std::uint32_t status =
          runtime_config_.graphics_system->SetupPresentation(&app_context());
      // The comparison is unsigned, so status 0 leaves the loop while 0xC0000001 counts as a
      // failure.
      if (status < kFirstFailureStatus) break;
      QEL_LOG_ERROR(log::core(), "Graphics presentation setup failed: {:08X}", status);
      // Fallback applies only to systems from the table; one supplied by the title's hook is not
      // swapped for another. With two entries, the test passes at attempt 0 (1 < 2) and fails at
      // attempt 1 (2 < 2 is false), which ends in the error box.
      if (hook_kept_it && attempt + 1 < attempts.size()) {
        ++attempt;
        QEL_LOG_WARN(log::core(), "Trying the {} graphics backend instead",
                     attempts[attempt].display_name);
        // The failed system goes before the next one is made.
        runtime_config_.graphics_system.reset();
        runtime_config_.graphics_system = attempts[attempt].create();
        tried.push_back(attempts[attempt].display_name);
        if (runtime_config_.graphics_system) continue;
      }
      runtime_config_.graphics_system.reset();
      const std::string message = fmt::format(
          "Unable to initialize a graphics subsystem (tried: {}).\n\nEnsure that you have the "
          "latest drivers for your GPU and that it supports Vulkan or Direct3D 12 with the "
          "feature level of at least 11_0.",
          fmt::join(tried, ", "));
      QEL_LOG_ERROR(log::core(), "{}", message);
      ShowErrorBox(message);
      // A false return makes OnInitialize fail, so the message loop is not entered and the process
      // exits with 1 after OnDestroy.
      return false;
    }
    // An unchanged, non-null system came from the table, so attempts[attempt] is a valid entry
    // here.
    if (hook_kept_it) {
      QEL_LOG_INFO(log::core(), "Graphics backend: {} (gpu_backend={})",
                   attempts[attempt].display_name, backend_setting);
    }
  }

  window_ = ui::Window::Create(app_context(), name(), kWindowWidth, kWindowHeight);
  if (!window_) {
    QEL_LOG_ERROR(log::core(), "Failed to create window");
    return false;
  }
  window_->SetTitle(GetWindowTitle());
  // Both registrations precede Open, so the application is already listening when the window
  // opens. OnDestroy removes them before it releases the window.
  window_->AddListener(this);
  window_->AddInputListener(this, 0);
  if (QEL_FLAG(fullscreen)) window_->SetFullscreen(true);
  window_->Open();

  // Only the backend-neutral graphics system has a presenter and a provider;
  // a title's own system may have neither.
  auto* graphics = dynamic_cast<graphics::GraphicsSystem*>(runtime_config_.graphics_system.get());
  ui::Presenter* presenter = graphics ? graphics->presenter() : nullptr;
  ui::GraphicsProvider* provider = graphics ? graphics->provider() : nullptr;
  if (presenter && provider) CreateDrawersAndBinds(*provider, *presenter);
  if (presenter) window_->SetPresenter(presenter);
  return true;
}

// Expects window_ to exist, since the ImGui drawer is built on it.
void QelApp::CreateDrawersAndBinds(ui::GraphicsProvider& provider, ui::Presenter& presenter) {
  immediate_drawer_ = provider.CreateImmediateDrawer();
  // Without an immediate drawer, imgui_drawer_ stays null too. The binds are still registered,
  // which is why each place that creates a dialog tests imgui_drawer_ first.
  if (immediate_drawer_) {
    immediate_drawer_->SetPresenter(&presenter);
    imgui_drawer_ = std::make_unique<ui::ImGuiDrawer>(
        window_.get(), kImGuiDrawerInputOrder, [this](ImFontAtlas& atlas) { ConfigureFonts(atlas); });
    imgui_drawer_->SetPresenter(&presenter);
    imgui_drawer_->SetImmediateDrawer(immediate_drawer_.get());
  }
  // A provider given earlier through SetFrameStatsProvider wins; otherwise the presenter's own
  // figures are used.
  if (!frame_stats_provider_) {
    frame_stats_provider_ = [presenter = &presenter] {
      const ui::Presenter::GuestFrameStats stats = presenter->GetGuestFrameStats();
      ui::FrameStats result;
      result.fps = stats.fps;
      result.frame_time_ms = stats.frame_time_ms;
      result.sample_count = stats.sample_count;
      return result;
    };
  }

  ui::RegisterBind("bind_fps_counter", "F2", "Toggle FPS counter",
                   [this, presenter = &presenter] { ToggleFpsOverlay(*presenter); });
  // Applies the setting's starting value directly, as the change callback is registered only
  // afterwards.
  if (QEL_FLAG(show_fps_counter) && imgui_drawer_) {
    fps_overlay_ = std::make_unique<ui::FpsOverlayDialog>(imgui_drawer_.get(), &presenter);
  }
  cvar::RegisterChangeCallback(
      "show_fps_counter", [this, presenter = &presenter](std::string_view, std::string_view) {
        const bool wanted = QEL_FLAG(show_fps_counter);
        // Stops when the overlay already matches the setting, as it does when ToggleFpsOverlay
        // changed the overlay first and then wrote the setting.
        if (wanted == (fps_overlay_ != nullptr)) return;
        if (wanted && imgui_drawer_) {
          fps_overlay_ = std::make_unique<ui::FpsOverlayDialog>(imgui_drawer_.get(), presenter);
        } else {
          fps_overlay_.reset();
        }
        UpdateGuestFrameStats(*presenter);
      });

  ui::RegisterBind("bind_debug_overlay", "F3", "Toggle debug overlay",
                   [this, presenter = &presenter] {
                     if (debug_overlay_) {
                       debug_overlay_.reset();
                     } else if (imgui_drawer_) {
                       debug_overlay_ = std::make_unique<ui::DebugOverlayDialog>(
                           imgui_drawer_.get(), frame_stats_provider_,
                           std::string(GetBuildString()));
                     }
                     UpdateGuestFrameStats(*presenter);
                   });
  // Brings the presenter in line with the overlay that may have been created above.
  UpdateGuestFrameStats(presenter);

  ui::RegisterBind("bind_console", "Backtick", "Toggle console overlay", [this] {
    if (console_) {
      console_.reset();
    } else if (imgui_drawer_) {
      console_ = std::make_unique<ui::ConsoleDialog>(imgui_drawer_.get(), log_capture_);
    }
  });
  ui::RegisterBind("bind_settings", "F4", "Toggle settings overlay", [this] {
    // Checked at each key press, so the bind stays registered while the setting is off.
    if (!QEL_FLAG(advanced_settings_overlay_enabled)) return;
    if (settings_dialog_) {
      settings_dialog_.reset();
    } else if (imgui_drawer_) {
      settings_dialog_ = std::make_unique<ui::SettingsDialog>(imgui_drawer_.get(), config_path_);
    }
  });

  if (imgui_drawer_) OnCreateDialogs(*imgui_drawer_);
}

// The overlay's presence decides the direction, and the setting follows it. Without an ImGui
// drawer nothing is created, and "false" is written.
void QelApp::ToggleFpsOverlay(ui::Presenter& presenter) {
  if (fps_overlay_) {
    fps_overlay_.reset();
  } else if (imgui_drawer_) {
    fps_overlay_ = std::make_unique<ui::FpsOverlayDialog>(imgui_drawer_.get(), &presenter);
  }
  // The change callback sees the overlay already matching.
  cvar::SetFlagByName("show_fps_counter", fps_overlay_ ? "true" : "false");
  UpdateGuestFrameStats(presenter);
  // Stores the choice for the next start, naming just this one key; skipped when there is no
  // configuration path.
  if (!config_path_.empty()) cvar::SaveConfigValues(config_path_.string(), {"show_fps_counter"});
}

// Must run after every change to either overlay. Both share one switch: closing the FPS counter
// while the debug overlay is open leaves the statistics on.
void QelApp::UpdateGuestFrameStats(ui::Presenter& presenter) {
  presenter.SetGuestFrameStatsEnabled(fps_overlay_ != nullptr || debug_overlay_ != nullptr);
}

}  // namespace qel

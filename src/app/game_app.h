#pragma once

// The game's application: SorvaneBaseApp holds the game's behaviour over the
// application base's start-up template; SorvanePureApp, the class the
// program instantiates, adds the game's own version, build and window-title
// texts. UI thread, as the base.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/system/ppc_image_info.h"
#include "qel/ui/monitors.h"
#include "qel/ui/qel_app/qel_app.h"

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::system::xam {
class ContentManager;
}  // namespace qel::system::xam

namespace qel::ui {
class SimpleSettingsDialog;
struct SimpleProfileState;
struct SimpleSettingsGamepad;
}  // namespace qel::ui

namespace sorvane {
class NativeDebugDialog;
class RenderModeIndicator;
}  // namespace sorvane

namespace sorvane {

// The translated image: code 0x82380000 + 0xC1E16C, image 0x82000000 +
// 0x11B0000, the mapping rows with the game's native override, no guest
// C-runtime heap, no kernel hook.
qel::QelAppImageConfig MakeSorvaneImageConfig();

// The user folder joined with "sorvane".
std::filesystem::path GetDefaultUserDataRoot();

// Switches the heavy diagnostics (GPU trace streaming, the counted debug
// logs of the GPU caches and the file system) off.
void DisableActiveDiagnostics();

class SorvaneBaseApp : public qel::QelApp {
 public:
  ~SorvaneBaseApp() override;

  const std::filesystem::path& legacy_config_path() const { return legacy_config_path_; }
  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::filesystem::path& profiles_path() const { return profiles_path_; }

  // The settings overlay (Escape, F1 and the controller menu chord): hides
  // it when visible, else shows it (made on first use) with the cursor and
  // the backdrop blur. UI thread.
  void ToggleSimpleSettings();
  // Starts the program again with this instance's command line, then closes
  // this one; a failed start is logged and this instance runs on. Posted to
  // the UI thread.
  void RestartGame();
  // The selected profile (read afresh) to the settings and to the kernel's
  // signed-in user.
  void ApplySelectedProfileIdentity();
  // Whether game input may be delivered: no settings overlay shown, no guest
  // dialog, and no free camera that keeps the input. Any thread.
  bool IsInputActive() const;
  // The controller menu chord, on any thread: the overlay is toggled on the
  // UI thread.
  void OnMenuChord();

  // The settings overlay's callbacks. UI thread.
  // The profiles as the file lists them (the default one when there is
  // none), and the selected one's index (0 when none matches).
  qel::ui::SimpleProfileState ProfileState() const;
  // Edits the profile at the clamped index (an empty gamertag keeps the old;
  // signed out also clears the online sign-in), selects it, writes the store
  // and applies it.
  void ApplyProfile(std::int32_t index, const std::string& gamertag, bool signed_in);
  void OnSettingsClosed();
  void QuitGame();
  // The merged controllers (not connected, all zero, when none answers).
  qel::ui::SimpleSettingsGamepad GamepadState() const;

  // F12: the native-render debug window, made on first use.
  void ToggleNativeDebugDialog();
  void SaveDrawFingerprintLog();
  // F9 (the diagnostics go off) and F10: numbered markers in the log.
  void LogDebugMarker();
  void LogUserMarker();

  qel::ui::SimpleSettingsDialog* simple_settings_dialog() const { return settings_dialog_.get(); }
  NativeDebugDialog* native_debug_dialog() const { return native_debug_dialog_.get(); }
  RenderModeIndicator* render_mode_indicator() const { return render_mode_indicator_.get(); }

  // Starts `program` with `arguments` (the first is the program's own path)
  // in this environment and folder; false when it could not start.
  using Launcher =
      std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;
  // Tests only: what the restart starts processes with.
  void set_launcher_for_testing(Launcher launcher) { launcher_ = std::move(launcher); }

  // Tests only: the monitors the ultrawide detection sees.
  void set_monitors_for_testing(std::function<std::vector<qel::ui::MonitorRect>()> monitors) {
    monitors_for_testing_ = std::move(monitors);
  }

 protected:
  SorvaneBaseApp(qel::ui::WindowedAppContext& app_context,
                 const qel::QelAppImageConfig& image_config);

  // Where the player's data and the cache live, the settings file and its
  // first-start migration, the field of view, the ultrawide aspect; the
  // heavy diagnostics end up off on every path.
  void ConfigureEnvironment(qel::PathConfig& paths) override;
  // The overlays' text font and the Japanese glyphs merged into it.
  void ConfigureFonts(ImFontAtlas& atlas) override;
  // The local profile, the game folder and the installers, then the icon.
  // Never defers: the folders, or none after asking the loop to quit.
  std::optional<qel::PathConfig> OnFinalizePaths(const qel::PathConfig& paths,
                                                 ResumeCallback resume) override;

  // Post-setup steps over the runtime's file system and content store, in
  // this order (each does nothing without a runtime): the archive aliases
  // (unless SORVANE_DISABLE_BIG_ALIASES is in the environment) and the
  // archive-directory overlay at most once; the DLC packages.
  void RegisterArchiveAliases();
  void InstallDlcPackages();
  void InstallRecipeOverlay();

  // The game's part of the runtime's construction: identity, input
  // callbacks, aliases, saved games beside the program, DLC, overlays, VR,
  // the native renderer's hooks and the second module's functions.
  void OnPostSetup() override;
  // The render-mode indicator and the game's ten binds.
  void OnCreateDialogs(qel::ui::ImGuiDrawer& imgui_drawer) override;
  // Every game bind and the VR recentre bind lose their callbacks, the input
  // callbacks go, then the game's dialogs.
  void UnregisterBinds() override;

  // Kept for the settings migration, the settings overlay and the profile
  // store of the game's environment step.
  std::filesystem::path legacy_config_path_;
  std::filesystem::path settings_path_;
  std::filesystem::path profiles_path_;
  // The settings overlay, made on first use.
  std::unique_ptr<qel::ui::SimpleSettingsDialog> settings_dialog_;
  std::unique_ptr<NativeDebugDialog> native_debug_dialog_;
  std::unique_ptr<RenderModeIndicator> render_mode_indicator_;
  bool recipe_overlay_installed_ = false;
  bool archive_aliases_registered_ = false;
  // Log markers written by the marker binds; changed atomically.
  std::atomic<std::int32_t> marker_counter_{0};

 private:
  // The ultrawide aspect: the configured target or the monitor's (or the
  // window's) shape, given to the native output with the letterbox on.
  void ConfigureUltrawide();

  std::function<std::vector<qel::ui::MonitorRect>()> monitors_for_testing_;
  Launcher launcher_;
  // Whether the settings overlay is shown: written on the UI thread, read by
  // the input drivers' threads (never the overlay itself, which the UI
  // thread may delete meanwhile).
  std::atomic<bool> settings_overlay_visible_{false};
};

// The selected profile of the store at `profiles_path` to the settings and
// to the kernel's signed-in user (nothing without a kernel or a profile).
void ApplyProfileIdentity(const std::filesystem::path& profiles_path,
                          qel::system::KernelState* kernel_state);
// A "saves" folder in `app_root` (a real folder, not a link) becomes the
// saved games' root.
void UsePortableSavesFolder(const std::filesystem::path& app_root,
                            qel::system::xam::ContentManager* content_manager);
// Registers a translated module's range and binds its rows (null functions
// skipped, up to the zero row); false, binding nothing, when the dispatcher
// refuses the range.
bool RegisterModuleFunctions(qel::runtime::FunctionDispatcher& dispatcher, std::uint32_t code_base,
                             std::uint32_t code_size, std::uint32_t image_base,
                             std::uint32_t image_size, const qel::PPCFuncMapping* rows);

// Starts a process with posix_spawn (the default launcher).
bool SpawnProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

class SorvanePureApp final : public SorvaneBaseApp {
 public:
  SorvanePureApp(qel::ui::WindowedAppContext& app_context,
                 const qel::QelAppImageConfig& image_config);

  // "[v<version>-dev.unknown-<configuration>]".
  std::string_view GetVersionString() const override;
  // "build: sorvane-v<version>-dev.unknown-<platform>-<configuration>@<yyyymmdd_hhmm>".
  std::string_view GetBuildString() const override;
  // "Sorvane VR".
  std::string GetWindowTitle() const override;
};

// The program's application, as the process entry asks for it.
std::unique_ptr<qel::ui::WindowedApp> CreateSorvanePureApp(
    qel::ui::WindowedAppContext& app_context);

}  // namespace sorvane

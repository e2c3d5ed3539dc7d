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

#include "qel/ui/monitors.h"
#include "qel/ui/qel_app/qel_app.h"

namespace qel::ui {
class SimpleSettingsDialog;
}  // namespace qel::ui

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

  // Kept for the settings migration, the settings overlay and the profile
  // store of the game's environment step.
  std::filesystem::path legacy_config_path_;
  std::filesystem::path settings_path_;
  std::filesystem::path profiles_path_;
  // The settings overlay, made on first use.
  std::unique_ptr<qel::ui::SimpleSettingsDialog> settings_dialog_;
  bool recipe_overlay_installed_ = false;
  bool archive_aliases_registered_ = false;
  // Log markers written by the marker binds; changed atomically.
  std::atomic<std::int32_t> marker_counter_{0};

 private:
  // The ultrawide aspect: the configured target or the monitor's (or the
  // window's) shape, given to the native output with the letterbox on.
  void ConfigureUltrawide();

  std::function<std::vector<qel::ui::MonitorRect>()> monitors_for_testing_;
};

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

#pragma once

// The game's application: SorvaneBaseApp holds the game's behaviour over the
// application base's start-up template; SorvanePureApp, the class the
// program instantiates, adds the game's own version, build and window-title
// texts. UI thread, as the base.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qel/ui/qel_app/qel_app.h"

namespace qel::ui {
class SimpleSettingsDialog;
}  // namespace qel::ui

namespace sorvane {

// The translated image: code 0x82380000 + 0xC1E16C, image 0x82000000 +
// 0x11B0000, the mapping rows with the game's native override, no guest
// C-runtime heap, no kernel hook.
qel::QelAppImageConfig MakeSorvaneImageConfig();

class SorvaneBaseApp : public qel::QelApp {
 public:
  ~SorvaneBaseApp() override;

 protected:
  SorvaneBaseApp(qel::ui::WindowedAppContext& app_context,
                 const qel::QelAppImageConfig& image_config);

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

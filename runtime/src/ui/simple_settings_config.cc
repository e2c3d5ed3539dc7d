// The overlay's list of settings and the first writing of its settings file.

#include <string_view>
#include <system_error>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/simple_settings_dialog.h"
#include "ui/simple_settings_list.h"

namespace qel::ui {

namespace internal {

// The array is static, so the span and the names in it stay valid for the whole run. Its order is
// the order of the overlay's rows.
std::span<const SimpleSetting> SimpleSettingsList() {
  static constexpr SimpleSetting kSettings[] = {
      {"fullscreen", "Fullscreen"},
      {"gpu_backend", "Graphics API"},
      {"resolution_scale", "Resolution scale"},
      {"draw_resolution_scale_x", "Draw resolution scale X"},
      {"draw_resolution_scale_y", "Draw resolution scale Y"},
      {"show_fps_counter", "Show FPS counter"},
      {"sorvane_field_of_view", "Field of view"},
      {"sorvane_ultrawide", "Ultrawide"},
  };
  return kSettings;
}

}  // namespace internal

void EnsureSimpleSettingsConfig(const std::filesystem::path& path) {
  // With this overload a missing file gives false and leaves the error clear, so a set error means
  // the check itself failed.
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) {
    // Whatever is there may be the player's: leave it alone.
    QEL_LOG_ERROR(log::core(), "Cannot tell whether the settings file {} exists: {}", path.string(),
                  error.message());
    return;
  }
  // An existing file is never rewritten, whatever it holds.
  if (exists) return;
  std::vector<std::string_view> names;
  for (const internal::SimpleSetting& setting : internal::SimpleSettingsList()) {
    // Names the program has not registered are skipped; the rest are saved with the values in
    // force now.
    if (cvar::GetFlagInfo(setting.name)) names.push_back(setting.name);
  }
  cvar::SaveConfigValues(path.string(), names);
}

}  // namespace qel::ui

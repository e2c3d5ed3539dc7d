#include "qel/graphics/video_mode.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/cvar.h"
#include "qel/system/video_mode.h"
#include "qel/ui/window_settings.h"

namespace qel::graphics {

namespace {

constexpr std::int32_t kMinDisplayWidth = 640;
constexpr std::int32_t kMinDisplayHeight = 480;
constexpr std::int32_t kMaxDisplayExtent = 4095;
constexpr double kMinRefreshRate = 24.0;
constexpr double kMaxRefreshRate = 240.0;
// Wider than 16:9 by more than this counts as ultrawide.
constexpr double kUltrawideAspectThreshold = 16.0 / 9.0 + 0.01;

// The program's ultrawide mode renders wider than the guest believes, so the
// guest keeps the configured video-mode size whatever the window is. The
// registry's typed read goes through the setting's text, six decimals, so the
// threshold is compared in the same rounding: an aspect of exactly the
// threshold must not count.
bool UltrawidePinsVideoMode() {
  if (!cvar::Query<bool>("sorvane_ultrawide")) return false;
  static const double threshold = [] {
    double rounded = kUltrawideAspectThreshold;
    cvar::ParseDouble(cvar::FormatDouble(kUltrawideAspectThreshold), rounded);
    return rounded;
  }();
  return cvar::Query<double>("sorvane_ultrawide_target_aspect") > threshold;
}

struct Preset {
  std::int32_t width;
  std::int32_t height;
};

std::optional<Preset> ChangedResolutionPreset() {
  if (!cvar::HasNonDefaultValue("resolution")) return std::nullopt;
  const std::string text = QEL_FLAG(resolution).get();
  Preset preset{};
  if (text.empty() ||
      !video_mode_util::TryParseResolutionPreset(text, preset.width, preset.height)) {
    return std::nullopt;
  }
  return preset;
}

// One axis; `pinned` is the ultrawide test, evaluated once for both.
std::int32_t ChooseExtent(std::string_view video_mode_setting, std::int32_t video_mode_value,
                          bool pinned, std::string_view window_setting,
                          std::int32_t window_value, std::optional<std::int32_t> preset_value) {
  if (cvar::HasNonDefaultValue(video_mode_setting) || pinned) return video_mode_value;
  if (window_value > 0 && cvar::HasNonDefaultValue(window_setting)) return window_value;
  if (preset_value) return *preset_value;
  return video_mode_value;
}

}  // namespace

void QueryGuestVideoMode(system::X_VIDEO_MODE& mode) {
  const bool pinned = UltrawidePinsVideoMode();
  const std::optional<Preset> preset = ChangedResolutionPreset();
  const std::int32_t width = ChooseExtent(
      "video_mode_width", QEL_FLAG(video_mode_width), pinned, "window_width",
      QEL_FLAG(window_width), preset ? std::optional(preset->width) : std::nullopt);
  const std::int32_t height = ChooseExtent(
      "video_mode_height", QEL_FLAG(video_mode_height), pinned, "window_height",
      QEL_FLAG(window_height), preset ? std::optional(preset->height) : std::nullopt);

  const auto display_width =
      static_cast<std::uint32_t>(std::clamp(width, kMinDisplayWidth, kMaxDisplayExtent));
  const auto display_height =
      static_cast<std::uint32_t>(std::clamp(height, kMinDisplayHeight, kMaxDisplayExtent));
  const double refresh_rate =
      std::clamp(QEL_FLAG(video_mode_refresh_rate).load(), kMinRefreshRate, kMaxRefreshRate);

  mode.display_width = display_width;
  mode.display_height = display_height;
  mode.is_interlaced = 0;
  mode.is_widescreen = 3 * display_width >= 4 * display_height ? 1 : 0;
  // From the requested size: a mode clamped down still counts as what the
  // settings asked for.
  mode.is_hi_def = width >= 1280 || height >= 720 ? 1 : 0;
  mode.refresh_rate = static_cast<float>(refresh_rate);
  mode.video_standard = 1;
  mode.unknown_0x1c = 0x4A;
  mode.unknown_0x20 = 1;
  for (auto& word : mode.reserved) word = 0;
}

}  // namespace qel::graphics

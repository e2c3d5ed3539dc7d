// The window and guest video-mode settings, the resolution-preset parser and
// the window factory that applies them.

#include "qel/ui/window_settings.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>

#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"

// Settings for the window and guest video mode, and the step that turns them into the size a new
// window is created with. Window::Create parses the resolution text into an optional width and
// height, lets ChooseStartupExtent pick each axis separately, and passes the result to the
// context's CreatePlatformWindow. The parser takes either a WIDTHxHEIGHT pair or a name from a
// fixed table. Settings are also looked up by name as strings, so a renamed definition needs its
// strings in Create changed too.
QEL_DEFINE_INT32(window_width, 0, "UI/Window",
                 "Startup window width in logical pixels (0 = use app default)")
    .range(0, 8192)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(window_height, 0, "UI/Window",
                 "Startup window height in logical pixels (0 = use app default)")
    .range(0, 8192)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_BOOL(fullscreen, true, "UI/Window", "Start the window in fullscreen mode")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(monitor, 0, "UI/Window",
                 "Monitor index to display on (0 = default, 1 = primary, 2 = second monitor, etc.)")
    .range(0, 16)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(video_mode_width, 1280, "GPU", "Guest video mode width in pixels")
    .range(640, 4095)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(video_mode_height, 720, "GPU", "Guest video mode height in pixels")
    .range(480, 4095)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
// The definition puts no limit on the text. Window::Create parses it, and text that doesn't parse
// counts as no preset.
QEL_DEFINE_STRING(resolution, "", "GPU",
                  "Common resolution preset for both guest video mode and startup window (for "
                  "example: 720p, 1080p, 1440p, 4k, 1280x720)")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_DOUBLE(video_mode_refresh_rate, 60.0, "GPU", "Guest video mode refresh rate in Hz")
    .range(24, 240)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);

namespace qel::graphics::video_mode_util {
namespace {

struct Preset {
  std::string_view name;
  std::int32_t width;
  std::int32_t height;
};

// Names are compared with normalized text, so an entry must be lower case and free of spaces,
// hyphens and underscores, or it can never match.
constexpr Preset kPresets[] = {
    {"480p", 640, 480},    {"540p", 960, 540},    {"720p", 1280, 720},
    {"900p", 1600, 900},   {"1080p", 1920, 1080}, {"1440p", 2560, 1440},
    {"1800p", 3200, 1800}, {"2160p", 3840, 2160}, {"4k", 3840, 2160},
};

// The whole text as a decimal number that fits a signed 32-bit value.
std::optional<std::int32_t> ParseWholeDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    // Signs are rejected along with other non-digits, so a result is never negative. Zero does
    // pass, and the caller has to refuse it.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after every digit keeps the value below 2^31 before the next multiplication, so the
    // 64-bit sum can't overflow however long the text is.
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

// Returns false with both outputs untouched when the text is neither a pair nor a known name.
// Sizes in a pair are bounded only by the 32-bit range, so callers apply their own limits.
bool TryParseResolutionPreset(std::string_view text, std::int32_t& width_out,
                              std::int32_t& height_out) {
  std::string normalized;
  normalized.reserve(text.size());
  for (char c : text) {
    // std::isspace and std::tolower are undefined for negative values other than EOF, which a
    // plain char can hold for non-ASCII bytes.
    unsigned char u = static_cast<unsigned char>(c);
    // Separators vanish wherever they stand: "1280 x 720" becomes "1280x720" and "1080-P" becomes
    // "1080p".
    if (std::isspace(u) || c == '-' || c == '_') continue;
    normalized.push_back(static_cast<char>(std::tolower(u)));
  }
  if (normalized.empty()) return false;

  std::size_t x = normalized.find('x');
  // An x with text on both sides commits to the pair form, so a bad number fails without trying
  // the table. "1x2x3" splits at the first x and fails on "2x3".
  if (x != std::string::npos && x != 0 && x != normalized.size() - 1) {
    std::string_view pair = normalized;
    std::optional<std::int32_t> width = ParseWholeDecimal(pair.substr(0, x));
    std::optional<std::int32_t> height = ParseWholeDecimal(pair.substr(x + 1));
    if (!width || !height || *width <= 0 || *height <= 0) return false;
    width_out = *width;
    height_out = *height;
    return true;
  }

  for (const Preset& preset : kPresets) {
    if (normalized == preset.name) {
      width_out = preset.width;
      height_out = preset.height;
      return true;
    }
  }
  return false;
}

}  // namespace qel::graphics::video_mode_util

namespace qel::ui {
namespace {

constexpr std::int32_t kMaxStartupExtent = 8192;

// One axis of the startup size; the other axis is chosen the same way, on
// its own.
std::uint32_t ChooseStartupExtent(std::string_view window_setting, std::int32_t window_value,
                                  std::string_view video_mode_setting,
                                  std::int32_t video_mode_value,
                                  std::optional<std::int32_t> preset_value,
                                  std::uint32_t application_value) {
  // The first source that applies wins: window setting, video mode, preset, application. With
  // window_width 1600, resolution "720p" and the rest at defaults, the width is 1600 and the
  // height 720.
  if (window_value > 0) return static_cast<std::uint32_t>(window_value);
  // Reached only without a positive window value; a setting still reported as non-default selects
  // the application's size ahead of the video mode and preset.
  if (cvar::HasNonDefaultValue(window_setting)) return application_value;
  if (cvar::HasNonDefaultValue(video_mode_setting) && video_mode_value > 0) {
    return static_cast<std::uint32_t>(std::clamp(video_mode_value, 1, kMaxStartupExtent));
  }
  if (preset_value) {
    // A preset pair can be far larger than a window setting allows: "10000x720" gives a width of
    // 8192, and the height stays 720.
    return static_cast<std::uint32_t>(std::clamp(*preset_value, 1, kMaxStartupExtent));
  }
  return application_value;
}

}  // namespace

std::unique_ptr<Window> Window::Create(WindowedAppContext& app_context, std::string_view title,
                                       std::uint32_t desired_logical_width,
                                       std::uint32_t desired_logical_height) {
  std::optional<std::int32_t> preset_width;
  std::optional<std::int32_t> preset_height;
  if (cvar::HasNonDefaultValue("resolution")) {
    std::string preset = QEL_FLAG(resolution).get();
    std::int32_t width = 0;
    std::int32_t height = 0;
    if (!preset.empty() &&
        graphics::video_mode_util::TryParseResolutionPreset(preset, width, height)) {
      // Both axes are set together and only after a successful parse, so the zero placeholders
      // never reach ChooseStartupExtent.
      preset_width = width;
      preset_height = height;
    }
  }
  std::uint32_t width =
      ChooseStartupExtent("window_width", QEL_FLAG(window_width), "video_mode_width",
                          QEL_FLAG(video_mode_width), preset_width, desired_logical_width);
  std::uint32_t height =
      ChooseStartupExtent("window_height", QEL_FLAG(window_height), "video_mode_height",
                          QEL_FLAG(video_mode_height), preset_height, desired_logical_height);
  return app_context.CreatePlatformWindow(title, width, height);
}

}  // namespace qel::ui

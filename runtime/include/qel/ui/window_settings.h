#pragma once

// The window and guest video-mode settings, and the resolution-preset parser
// shared by Window::Create and the kernel's video-mode query.
//
// Settings (global scope, all applied at the next start):
//   window_width, window_height   "UI/Window"  startup client size in logical
//                                              pixels, 0 = the application's
//   fullscreen                    "UI/Window"  start in fullscreen
//   monitor                       "UI/Window"  1-based monitor, 0 = the system's choice
//   video_mode_width, _height     "GPU"        guest video mode size
//   resolution                    "GPU"        preset for both ("720p", "4k", "1280x720")
//   video_mode_refresh_rate       "GPU"        guest refresh rate in Hz
//
// Window::Create picks each startup extent independently: window_width (or
// _height) when above 0; otherwise, while that setting is at its default, the
// video-mode setting when changed and above 0, else the preset when changed
// and valid (both clamped to 1..8192); otherwise the application's value.

#include <cstdint>
#include <string_view>

#include "qel/core/cvar.h"

QEL_DECLARE_INT32(window_width);
QEL_DECLARE_INT32(window_height);
QEL_DECLARE_BOOL(fullscreen);
QEL_DECLARE_INT32(monitor);
QEL_DECLARE_INT32(video_mode_width);
QEL_DECLARE_INT32(video_mode_height);
QEL_DECLARE_STRING(resolution);
QEL_DECLARE_DOUBLE(video_mode_refresh_rate);

namespace qel::graphics::video_mode_util {

// True when the text names a size: "<width>x<height>" with positive decimal
// numbers, or one of the presets 480p, 540p, 720p, 900p, 1080p, 1440p,
// 1800p, 2160p and 4k. Blanks, '-' and '_' are ignored and case is folded.
// The outputs are written only on success.
bool TryParseResolutionPreset(std::string_view text, std::int32_t& width_out,
                              std::int32_t& height_out);

}  // namespace qel::graphics::video_mode_util

#pragma once

// The guest's video mode record, X_VIDEO_MODE: what the console reports about
// the display it drives. The kernel's VdQueryVideoMode fills it for the
// guest; the graphics system reads its size and refresh rate for the display
// registers and the vertical-blank pacing, and the system library's video
// exports hand it on.
//
// Lies in guest memory or on the host stack in guest byte order (big-endian);
// the fields convert on access. A plain record: no threads, no ownership.

#include <cstddef>
#include <cstdint>

#include "qel/core/endian_store.h"

namespace qel::system {

struct X_VIDEO_MODE {
  endian_store<std::uint32_t> display_width;   // 640 to 4095
  endian_store<std::uint32_t> display_height;  // 480 to 4095
  endian_store<std::uint32_t> is_interlaced;
  // 3 x width >= 4 x height, so an exact 4:3 mode counts as wide.
  endian_store<std::uint32_t> is_widescreen;
  endian_store<std::uint32_t> is_hi_def;
  endian_store<float> refresh_rate;  // Hz
  endian_store<std::uint32_t> video_standard;
  endian_store<std::uint32_t> unknown_0x1c;
  endian_store<std::uint32_t> unknown_0x20;
  endian_store<std::uint32_t> reserved[3];
};
static_assert(sizeof(X_VIDEO_MODE) == 48);
static_assert(offsetof(X_VIDEO_MODE, refresh_rate) == 20);
static_assert(offsetof(X_VIDEO_MODE, video_standard) == 24);
static_assert(offsetof(X_VIDEO_MODE, reserved) == 36);

}  // namespace qel::system

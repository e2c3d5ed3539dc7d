#pragma once

// The guest video mode as the settings choose it: the one computation behind
// the kernel's VdQueryVideoMode, the system library's video-mode export and
// the graphics system's display registers and vertical-blank pacing.
//
// The size comes from video_mode_width and video_mode_height when they were
// changed; otherwise, unless the program's ultrawide mode pins the guest mode
// to them (sorvane_ultrawide on with sorvane_ultrawide_target_aspect above
// 16/9 + 0.01, both read by name, absent names reading false and 0.0), from
// a changed window size above 0, else from a changed and valid resolution
// preset, each axis on its own. The display size is clamped to 640..4095 by
// 480..4095 and the refresh rate (video_mode_refresh_rate) to 24..240 Hz.
//
// Threads: any; every call reads the settings afresh.

namespace qel::system {
struct X_VIDEO_MODE;
}  // namespace qel::system

namespace qel::graphics {

// Writes the whole 48-byte record.
void QueryGuestVideoMode(system::X_VIDEO_MODE& mode);

}  // namespace qel::graphics

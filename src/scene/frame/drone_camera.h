#pragma once

// The drone camera: while `sorvane_native_render_scene_freecam` is on, the
// player flies a free camera with keyboard and mouse and the game keeps
// simulating. The flown view reaches the native scene through UpdateFreecam
// and the game itself through the override of the game's
// ViewCamera::SetViewMatrix, which writes it into the tracked camera, so the
// game culls and submits the world around the flown pose. With the drone
// camera off the same override hands the game camera to the VR bridge.
// Two small queries serve the capture's hooks: the drone's position as the
// streaming focus, and whether the game is loading or in the front end.
//
// Threads: UpdateFreecam and FreecamState belong to the guest render thread.
// The override runs on whichever guest thread sets the view, the focus query
// on its hook's thread; they share only FreecamOverride (view and position
// under its mutex, the flag and the counter atomic).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "capture/hooks/override_table.h"
#include "qel/system/ppc_context.h"
#include "qel/ui/window.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// The game's ViewCamera::SetViewMatrix: r3 the camera object, r4 the guest
// address of the new view matrix (16 big-endian floats, row-major).
inline constexpr std::uint32_t kSetViewMatrix = 0x82802A00;

inline constexpr double kFreecamMaxPitch = 1.5533430342749535;  // 89 degrees

// The flight, on the guest render thread.
struct FreecamState {
  bool engaged = false;
  double yaw = 0.0;    // radians
  double pitch = 0.0;  // radians, within +-kFreecamMaxPitch
  double position[3] = {};
  double velocity[3] = {};          // world units a second
  double look_rate[2] = {};         // yaw and pitch, radians a second, smoothed
  double zoom = 1.0;                // 1 to 4
  float saved_projection[16] = {};  // the frame's `proj` at engage time
  float sx = 1.0f;                  // the game view's handedness: right axis
  float sy = 1.0f;                  // and up axis against the up rebuilt from forward
  double yaw_sign = 1.0;
  double pitch_sign = 1.0;
  double last_time = 0.0;  // host seconds
  bool dragging = false;   // a right-button drag under way
  std::int32_t last_cursor[2] = {};
};
FreecamState& GetFreecamState();

// What the SetViewMatrix override and the focus query read.
struct FreecamOverride {
  std::mutex mutex;
  float view[4][4] = {};                   // guarded by mutex: the flown view, host order
  float position[3] = {};                  // guarded by mutex
  std::atomic<std::uint32_t> active{0};    // set while the drone drives the game camera
  std::atomic<std::uint64_t> rewrites{0};  // guest views rewritten since engaging
};
FreecamOverride& GetFreecamOverride();

// Once per scene build, after the camera is settled: engages, flies or
// disengages by the setting, and while engaged overwrites the scene's
// `view_proj`, `cam` and `proj`. `view` is this frame's guest view. Returns
// the setting.
bool UpdateFreecam(FrameScene& scene, const float (&view)[16], double now);

// The override of kSetViewMatrix; ends by running the translated function
// with the same registers on every path.
void sub_82802A00(PPCContext& ctx, std::uint8_t* base);
// Its row of the image description's override table.
std::span<const OverrideRow> ViewCameraOverrideRows();

// The drone's position while it drives the game camera (true); otherwise
// false with `position` untouched.
bool GetFreecamFocus(float position[3]);
// False in gameplay (a non-zero presence context); otherwise true before the
// first published scene and once more than 299,999,999 ns have passed since
// the last publication.
bool IsLoadingOrFrontEnd();

// The keyboard and pointer the flight reads: the program window's own.
struct FreecamInput {
  bool (*key_down)(qel::ui::VirtualKey key) = &qel::ui::IsHostKeyDown;
  bool (*pointer)(qel::ui::HostPointer& out) = &qel::ui::GetHostPointer;
};
void SetFreecamInputForTesting(const FreecamInput& input);

}  // namespace sorvane::native_scene

/*
 * Flies a free camera in place of the game's and feeds the replacement view back to the guest.
 * UpdateFreecam takes the starting pose from the guest view once, then moves it with keys and
 * mouse on each call, writes the result into the scene and publishes it in the FreecamOverride.
 * The guest's SetViewMatrix override picks it up from there, under the mutex, for the tracked
 * camera only; with no flight active it offers that camera to the VR link instead.
 * IsLoadingOrFrontEnd stands apart and judges from the gameplay context and the last scene
 * publish.
 */
#include "scene/frame/drone_camera.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/kernel/guest_presence.h"
#include "scene/frame/camera_sampler.h"
#include "scene/frame/frame_scene_build.h"
#include "scene/scene_clock.h"
#include "scene/scene_state_owner.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxStep = 0.1;            // seconds
constexpr double kLookSmoothing = 0.08;     // seconds
constexpr double kVelocitySmoothing = 4.0;  // a second
constexpr double kMouseRadiansPerPixel = 0.0022;
constexpr double kMinZoom = 1.0;
constexpr double kMaxZoom = 4.0;
constexpr double kFastMultiplier = 4.0;
constexpr double kSlowMultiplier = 0.2;
// While VR drives the camera the game culls with a view five times wider.
constexpr float kVrCullWidening = 0.2f;
constexpr std::uint32_t kProjection00 = kCameraObjectProjection;
constexpr std::uint32_t kProjection11 = kCameraObjectProjection + 20;
// Compared with a strict greater-than, so a silence of exactly 300 ms already counts.
constexpr std::int64_t kFrontEndSilenceNs = 299'999'999;

// Windows virtual-key codes.
enum Key : qel::ui::VirtualKey {
  kKeyShift = 0x10,
  kKeyControl = 0x11,
  kKeySpace = 0x20,
  kKeyLeft = 0x25,
  kKeyUp = 0x26,
  kKeyRight = 0x27,
  kKeyDown = 0x28,
  kKeyA = 0x41,
  kKeyC = 0x43,
  kKeyD = 0x44,
  kKeyE = 0x45,
  kKeyQ = 0x51,
  kKeyS = 0x53,
  kKeyW = 0x57,
  kKeyX = 0x58,
  kKeyZ = 0x5A,
};

struct FreecamRecords {
  FreecamState freecam;
  FreecamOverride freecam_override;
  FreecamInput input;  // replaced only by tests, while no flight runs
};
FreecamRecords& records() { return SceneState::Record<FreecamRecords>(); }
std::atomic<PPCFunc*> set_view_matrix_body{nullptr};

const std::array<OverrideRow, 1> kRows = {{
    {kSetViewMatrix, &sub_82802A00, &set_view_matrix_body, "gameplay camera view matrix"},
}};

// Guest address to host pointer as translated code does.
std::uint8_t* HostAddress(std::uint8_t* base, std::uint32_t address) {
  // Addresses from 0xE0000000 up sit one 0x1000 page further in host memory: 0xE0000010 maps to
  // base + 0xE0001010.
  return base + address + (address >= 0xE0000000u ? 0x1000u : 0u);
}

void LoadMatrix(std::uint8_t* base, std::uint32_t address, float (&out)[16]) {
  const std::uint8_t* p = HostAddress(base, address);
  for (int i = 0; i < 16; ++i) {
    out[i] = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(p + 4 * i));
  }
}

void StoreFloat(std::uint8_t* base, std::uint32_t address, float value) {
  qel::StoreBigEndian<std::uint32_t>(HostAddress(base, address),
                                     std::bit_cast<std::uint32_t>(value));
}

void StoreMatrix(std::uint8_t* base, std::uint32_t address, const float* m) {
  for (int i = 0; i < 16; ++i) StoreFloat(base, address + 4 * i, m[i]);
}

void CallBody(PPCContext& ctx, std::uint8_t* base) {
  // Does nothing while no guest body has been stored in the pointer.
  if (PPCFunc* body = set_view_matrix_body.load(std::memory_order_acquire)) body(ctx, base);
}

double Held(qel::ui::VirtualKey key) { return records().input.key_down(key) ? 1.0 : 0.0; }

void Engage(FreecamState& f, const FrameScene& scene, const float (&v)[16], double now) {
  // The view is row-major with right, up and forward in its first three columns and the
  // translation in its last row. Yaw and pitch come from the forward column; the clamp keeps asin
  // defined when rounding pushes v[6] past 1.
  f.yaw = std::atan2(double(v[2]), double(v[10]));
  f.pitch = std::asin(std::clamp(double(v[6]), -1.0, 1.0));
  for (int i = 0; i < 3; ++i) {
    // Undoes the translation by multiplying it with the rotation and negating, which holds for an
    // orthonormal rotation. With no rotation, a translation of (-5, 0, 0) means a camera at (5, 0,
    // 0).
    f.position[i] =
        -(double(v[4 * i]) * v[12] + double(v[4 * i + 1]) * v[13] + double(v[4 * i + 2]) * v[14]);
  }
  // Yaw and pitch cannot express a mirrored basis, so two signs record it. `sx` tells whether the
  // right column agrees with the one built from yaw, and sx * sy does the same for up; Fly
  // multiplies them back in.
  f.sx = v[0] * v[10] - v[8] * v[2] >= 0.0f ? 1.0f : -1.0f;
  const float up_check = v[5] * (v[2] * v[2] + v[10] * v[10]) - v[6] * (v[1] * v[2] + v[9] * v[10]);
  f.sy = f.sx * up_check >= 0.0f ? 1.0f : -1.0f;
  // Mirrored projections flip the input.
  std::memcpy(f.saved_projection, scene.proj, sizeof(f.saved_projection));
  f.yaw_sign = f.saved_projection[0] >= 0.0f ? f.sx : -f.sx;
  f.pitch_sign = f.saved_projection[5] >= 0.0f ? f.sy : -f.sy;
  std::fill(std::begin(f.velocity), std::end(f.velocity), 0.0);
  std::fill(std::begin(f.look_rate), std::end(f.look_rate), 0.0);
  f.zoom = 1.0;
  f.last_time = now;
  f.dragging = false;
  f.engaged = true;
  // Counts anew for each flight, as the line logged at its end reports the total.
  records().freecam_override.rewrites.store(0);
  QEL_LOG_INFO(qel::log::core(),
               "native-scene freecam: ENGAGED at ({:.1f}, {:.1f}, {:.1f}); WASD fly, E/Space up, "
               "Q/C down, arrows/right-drag look, Z/X zoom, Shift fast, Ctrl slow",
               f.position[0], f.position[1], f.position[2]);
}

void Fly(FreecamState& f, FrameScene& scene, double now) {
  // Also stops time from running backwards: a `now` before the last call gives a step of zero.
  const double dt = std::clamp(now - f.last_time, 0.0, kMaxStep);
  f.last_time = now;

  const double forward = Held(kKeyW) - Held(kKeyS);
  const double strafe = Held(kKeyD) - Held(kKeyA);
  const double vertical =
      std::max(Held(kKeyE), Held(kKeySpace)) - std::max(Held(kKeyQ), Held(kKeyC));
  const double look[2] = {Held(kKeyRight) - Held(kKeyLeft), Held(kKeyUp) - Held(kKeyDown)};
  const double zoom_direction = Held(kKeyZ) - Held(kKeyX);
  const double multiplier = Held(kKeyShift) != 0.0     ? kFastMultiplier
                            : Held(kKeyControl) != 0.0 ? kSlowMultiplier
                                                       : 1.0;

  // Mouse look by a right-button drag; without a pointer the drag is kept.
  double dx = 0.0, dy = 0.0;
  qel::ui::HostPointer pointer;
  if (records().input.pointer(pointer)) {
    if (pointer.right) {
      // The first call of a drag only records the cursor; a difference taken then would use the
      // position of an earlier drag and jerk the view.
      if (f.dragging) {
        dx = (pointer.x - f.last_cursor[0]) * kMouseRadiansPerPixel;
        dy = (f.last_cursor[1] - pointer.y) * kMouseRadiansPerPixel;
      }
      f.last_cursor[0] = pointer.x;
      f.last_cursor[1] = pointer.y;
      f.dragging = true;
    } else {
      f.dragging = false;
    }
  }

  // Exponential approach, so the smoothing depends on elapsed time and not on the frame rate. A
  // step of 0.08 s closes 1 - 1/e, about 63 %, of the gap.
  const double a = dt > 0.0 ? 1.0 - std::exp(-dt / kLookSmoothing) : 0.0;
  const double look_speed = QEL_FLAG(sorvane_native_render_scene_freecam_look_speed) * kPi / 180.0;
  for (int i = 0; i < 2; ++i) f.look_rate[i] += a * (look[i] * look_speed - f.look_rate[i]);
  // Key look is a rate and is scaled by `dt`; the mouse offset is already an angle for this call
  // and is added unsmoothed.
  f.yaw += (f.look_rate[0] * dt + dx) * f.yaw_sign;
  f.pitch = std::clamp(f.pitch + (f.look_rate[1] * dt + dy) * f.pitch_sign, -kFreecamMaxPitch,
                       kFreecamMaxPitch);
  if (zoom_direction != 0.0) {
    // Zoom grows by a factor, so it feels even at any level: holding Z from 1.0 reaches the limit
    // of 4 after ln 4, about 1.4 s.
    f.zoom = std::clamp(f.zoom * std::exp(zoom_direction * dt), kMinZoom, kMaxZoom);
  }

  const double sy = std::sin(f.yaw), cy = std::cos(f.yaw);
  const double sp = std::sin(f.pitch), cp = std::cos(f.pitch);
  const double fwd[3] = {sy * cp, sp, cy * cp};
  const double right[3] = {f.sx * cy, 0.0, -f.sx * sy};
  const double up_sign = double(f.sx) * f.sy;
  const double up[3] = {-up_sign * sy * sp, up_sign * cp, -up_sign * cy * sp};

  double speed = multiplier * QEL_FLAG(sorvane_native_render_scene_freecam_speed);
  const double length = std::sqrt(strafe * strafe + forward * forward + vertical * vertical);
  // Keeps diagonal flight from being faster: W and E together have length 1.41, and the speed is
  // divided by it. A single direction is left alone.
  if (length > 1.0) speed /= length;
  const double b = dt > 0.0 ? 1.0 - std::exp(-kVelocitySmoothing * dt) : 0.0;
  for (int i = 0; i < 3; ++i) {
    const double target =
        speed * (forward * fwd[i] + strafe * f.yaw_sign * right[i] + (i == 1 ? vertical : 0.0));
    // Velocity eases towards its target, so the camera glides to a stop after the keys are
    // released. `vertical` acts on world Y, however the camera is pitched.
    f.velocity[i] += b * (target - f.velocity[i]);
    f.position[i] += f.velocity[i] * dt;
  }

  const float p[3] = {float(f.position[0]), float(f.position[1]), float(f.position[2])};
  float view[16] = {};
  for (int i = 0; i < 3; ++i) {
    view[4 * i] = float(right[i]);
    view[4 * i + 1] = float(up[i]);
    view[4 * i + 2] = float(fwd[i]);
  }
  for (int j = 0; j < 3; ++j) {
    // The translation is the negated position measured along each camera axis, the inverse of what
    // Engage computes.
    view[12 + j] = -(view[j] * p[0] + view[4 + j] * p[1] + view[8 + j] * p[2]);
  }
  view[15] = 1.0f;
  {
    std::lock_guard lock(records().freecam_override.mutex);
    std::memcpy(records().freecam_override.view, view, sizeof(view));
    std::memcpy(records().freecam_override.position, p, sizeof(p));
  }
  // Set only after the view is stored, so a guest call that sees the flag finds a flown view there
  // and not an unfilled matrix.
  records().freecam_override.active.store(1);

  // Starts from the projection saved at engagement on each call; scaling last frame's result would
  // compound the zoom.
  std::memcpy(scene.proj, f.saved_projection, sizeof(scene.proj));
  scene.proj[0] = float(scene.proj[0] * f.zoom);
  scene.proj[5] = float(scene.proj[5] * f.zoom);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += view[4 * i + k] * scene.proj[4 * k + j];
      scene.view_proj[4 * i + j] = sum;
    }
  }
  std::memcpy(scene.cam, p, sizeof(p));
}

}  // namespace

FreecamState& GetFreecamState() { return records().freecam; }

FreecamOverride& GetFreecamOverride() { return records().freecam_override; }

bool UpdateFreecam(FrameScene& scene, const float (&view)[16], double now) {
  FreecamState& f = records().freecam;
  if (!QEL_FLAG(sorvane_native_render_scene_freecam)) {
    if (f.engaged) {
      f.engaged = false;
      records().freecam_override.active.store(0);
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene freecam: off (guest camera restored; {} guest SetViewMatrix "
                   "rewrites while engaged)",
                   records().freecam_override.rewrites.exchange(0));
    }
    return false;
  }
  // The guest view matters only on this call; while the flight lasts, later guest views are
  // ignored.
  if (!f.engaged) Engage(f, scene, view, now);
  Fly(f, scene, now);
  return true;
}

void sub_82802A00(PPCContext& ctx, std::uint8_t* base) {
  const auto camera = static_cast<std::uint32_t>(ctx.r3);
  const auto matrix = static_cast<std::uint32_t>(ctx.r4);
  const bool tracked = camera != 0 && camera == TrackedCamera();
  // A flight takes precedence over VR. Calls for other cameras go through with their matrix
  // unchanged.
  if (records().freecam_override.active.load() && matrix != 0) {
    // The game stores the flown view into its camera and culls with it.
    if (tracked) {
      float view[16];
      {
        std::lock_guard lock(records().freecam_override.mutex);
        std::memcpy(view, records().freecam_override.view, sizeof(view));
      }
      StoreMatrix(base, matrix, view);
      records().freecam_override.rewrites.fetch_add(1);
    }
    CallBody(ctx, base);
    return;
  }
  if (matrix == 0 || !tracked) {
    CallBody(ctx, base);
    return;
  }
  float view[16], projection[16];
  LoadMatrix(base, matrix, view);
  LoadMatrix(base, camera + kCameraObjectProjection, projection);
  // A refusal leaves guest memory as the game wrote it, because only the local copies were handed
  // over.
  if (!CurrentVrCameraLink().override_camera(camera, view, projection)) {
    CallBody(ctx, base);
    return;
  }
  StoreMatrix(base, matrix, view);
  // Must be in place while the body runs, as the culling is derived there: a scale of 1.0 becomes
  // 0.2, which covers five times the extent.
  StoreFloat(base, camera + kProjection00, projection[0] * kVrCullWidening);
  StoreFloat(base, camera + kProjection11, projection[5] * kVrCullWidening);
  CallBody(ctx, base);
  // Puts back the unwidened scales from the link's projection; otherwise the widened ones would
  // stay in the camera object after the call.
  StoreFloat(base, camera + kProjection00, projection[0]);
  StoreFloat(base, camera + kProjection11, projection[5]);
}

std::span<const OverrideRow> ViewCameraOverrideRows() { return kRows; }

bool GetFreecamFocus(float position[3]) {
  // `position` is left untouched when no flight is active.
  if (!records().freecam_override.active.load()) return false;
  std::lock_guard lock(records().freecam_override.mutex);
  std::memcpy(position, records().freecam_override.position, 3 * sizeof(float));
  return true;
}

bool IsLoadingOrFrontEnd() {
  if (qel::kernel::guest_presence::GameplayContextValue() != 0) return false;
  // A negative time means no scene has been published yet. Outside gameplay, a scene published 200
  // ms ago still gives false, one from 300 ms ago gives true.
  const std::int64_t published = scene_build_stats().last_publish_ns.load();
  return published < 0 || SceneClockNs() - published > kFrontEndSilenceNs;
}

void SetFreecamInputForTesting(const FreecamInput& replacement) { records().input = replacement; }

}  // namespace sorvane::native_scene

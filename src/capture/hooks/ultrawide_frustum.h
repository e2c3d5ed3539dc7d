#pragma once

// Widening of the game's main-world cull frustum for ultrawide output.
//
// While the native renderer draws frames wider than 16:9, the game still
// culls its main world against a 16:9 view, so objects at the image's left
// and right edges would be missing. The translated culling function builds
// an UltrawideFrustumGuard for its camera (capture/hooks/hook_sites.h), which turns
// the camera's two side planes apart in guest memory: their normals' half
// difference is scaled by k = (16/9) / aspect, which opens the angle between
// them by the ratio of the target aspect to 16:9. The guard's end does
// nothing; the planes stay widened until the game writes new ones.
//
// Each guest thread keeps its last widening of up to 16 cameras, so that
// planes still as it left them are not widened a second time.
//
// Threads: any guest thread; nothing is shared between threads but the
// settings, read at every build.

#include <cstddef>
#include <cstdint>

#include "qel/system/ppc_context.h"

namespace sorvane {

// One camera's widening, as last written on this thread.
struct UltrawideFrustumSlot {
  std::uint32_t camera;
  std::uint8_t first_plane[16];   // big-endian, as written
  std::uint8_t second_plane[16];
  float factor;  // k used for them
  bool valid;
};

class UltrawideFrustumGuard {
 public:
  // The camera object's side planes: x, y, z, d, big-endian floats.
  static constexpr std::uint32_t kFirstPlaneOffset = 0x1420;
  static constexpr std::uint32_t kSecondPlaneOffset = 0x1430;
  // Cameras remembered per thread.
  static constexpr std::size_t kSlotCount = 16;
  // Aspects up to this leave the frustum alone (16:9 and a little beyond).
  static constexpr double kMinimumAspect = 1.7877777777777777;

  // Widens the planes of the camera object at guest address `camera` when
  // `sorvane_ultrawide` and `sorvane_ultrawide_widen_game_frustum` are on,
  // the native renderer drew the latest frame and
  // `sorvane_ultrawide_target_aspect` lies above kMinimumAspect. Nothing for
  // camera 0, for planes that cannot be read, still hold this thread's last
  // widening with the same factor, or would give a zero-length or
  // non-finite plane.
  UltrawideFrustumGuard(PPCContext& ctx, std::uint8_t* base, std::uint32_t camera);
  // The widened planes stay.
  ~UltrawideFrustumGuard() = default;
  UltrawideFrustumGuard(const UltrawideFrustumGuard&) = delete;
  UltrawideFrustumGuard& operator=(const UltrawideFrustumGuard&) = delete;

  PPCContext& context() const { return ctx_; }
  std::uint8_t* base() const { return base_; }
  std::uint32_t camera() const { return camera_; }
  // k of this build; 1 when the settings asked for no widening.
  float factor() const { return factor_; }

  // k for a target aspect, in single precision: 0.2222222 above 8, else
  // (16/9) / max(16/9, aspect).
  static float WideningFactor(double aspect);

  // The calling thread's slot for `camera`: its own when it has one (slot 0
  // is looked at first), else the first slot not in use, else slot
  // camera & 15; a slot taken for the camera is reset (planes zero, factor
  // 1, not valid).
  static UltrawideFrustumSlot& FindSlot(std::uint32_t camera);

 private:
  void Widen();

  PPCContext& ctx_;
  std::uint8_t* base_;
  std::uint32_t camera_;
  float factor_ = 1.0f;
};

}  // namespace sorvane

// The hand position late latch: on frames where the render-owned upper body
// was not finalized, a body draw's palette carries the upper body as the
// guest side left it, a frame or more behind the controllers. The hand
// chains are shifted toward the newest controller positions, each slot by
// its chain weight, so the hands do not trail the player's.

#include "vr/body/render/render_hand_late_latch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_settings.h"
#include "vr/body/bone_remap.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

namespace {

using native_scene::MulMatrix4x4;

constexpr float kNearPaletteHand = 0.8f;  // per unit of world scale, at least this
constexpr float kSmoothedDrift = 0.35f;   // per unit of world scale, at least this

float Length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The late-latch offset of one side; false when the side has none.
bool SideOffset(const TrackingSnapshot& snapshot, const SmoothedHandRecord& smoothed,
                int controller, std::uint16_t hand_slot, std::uint32_t slots,
                const float* palette_rows, const Matrix& frame_anchor, float near, float drift,
                float offset[3]) {
  const bool valid = controller == 0 ? snapshot.leftHandValid : snapshot.rightHandValid;
  if (!valid) return false;
  const Matrix& pose = controller == 0 ? snapshot.leftHandPose : snapshot.rightHandPose;
  if (hand_slot < slots) {
    // Against the hand the palette draws: the controller in world space.
    const Matrix world = MulMatrix4x4(pose, frame_anchor);
    const float* hand = palette_rows + 12 * std::size_t{hand_slot};
    const float d[3] = {world.m[12] - hand[3], world.m[13] - hand[7], world.m[14] - hand[11]};
    const float length = Length3(d);
    if (std::isfinite(length) && length <= near) {
      std::copy(d, d + 3, offset);
      return true;
    }
  }
  // A palette hand far from the controller is not the hand the player
  // sees; the smoothed hand, in tracking space, tells how far the
  // controller ran ahead of it.
  if (!smoothed.hand_valid[controller]) return false;
  const Matrix& hand = smoothed.hand[controller];
  const float d[3] = {pose.m[12] - hand.m[12], pose.m[13] - hand.m[13], pose.m[14] - hand.m[14]};
  const float length = Length3(d);
  if (!std::isfinite(length) || length > drift) return false;
  float world[3];
  for (int c = 0; c < 3; ++c) {
    world[c] =
        d[0] * frame_anchor.m[c] + d[1] * frame_anchor.m[4 + c] + d[2] * frame_anchor.m[8 + c];
  }
  if (!std::isfinite(world[0]) || !std::isfinite(world[1]) || !std::isfinite(world[2])) {
    return false;
  }
  std::copy(world, world + 3, offset);
  return true;
}

}  // namespace

bool ApplyRenderHandPositionLateLatch(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                      std::uint32_t bone_count, const Matrix& frame_anchor) {
  if (!FLAGS_sorvane_vr_render_hand_position_late_latch_storage_().load() || !palette_rows ||
      bone_count == 0) {
    return false;
  }
  BoneRemap remap;
  if (!LookupBoneRemap(ctx, mesh, &remap)) return false;
  const SmoothedHandRecord smoothed = ReadSmoothedHands();
  if (!smoothed.any_hand) return false;
  TrackingSnapshot snapshot;
  const HostCalls& host = Host();
  if (!host.read_tracking_snapshot || !host.read_tracking_snapshot(&snapshot) ||
      !snapshot.headValid) {
    return false;
  }
  const float near = std::max(kNearPaletteHand, kNearPaletteHand * snapshot.worldScale);
  const float drift = std::max(kSmoothedDrift, kSmoothedDrift * snapshot.worldScale);
  const std::uint32_t slots = std::min(bone_count, kMaxDrawSlots);

  const bool swap = FLAGS_sorvane_vr_swap_hands_storage_().load();
  float offset[2][3] = {};
  bool has_offset[2];
  has_offset[0] = SideOffset(snapshot, smoothed, swap ? 1 : 0, remap.left_hand_slot, slots,
                             palette_rows, frame_anchor, near, drift, offset[0]);
  has_offset[1] = SideOffset(snapshot, smoothed, swap ? 0 : 1, remap.right_hand_slot, slots,
                             palette_rows, frame_anchor, near, drift, offset[1]);

  bool moved = false;
  for (std::uint32_t i = 0; i < slots; ++i) {
    const std::uint8_t lw = remap.left_weight[i];
    const std::uint8_t rw = remap.right_weight[i];
    if (lw == 0 && rw == 0) continue;
    const int side = rw > lw ? 1 : 0;
    if (!has_offset[side]) continue;
    const float share = static_cast<float>(std::max(lw, rw)) / 255.0f;
    float* rows = palette_rows + 12 * std::size_t{i};
    rows[3] += share * offset[side][0];
    rows[7] += share * offset[side][1];
    rows[11] += share * offset[side][2];
    moved = true;
  }
  return moved;
}

}  // namespace sorvane::vr::body_ik

// The torso and head follow of the render-owned upper body and the
// render-side helpers it shares ("GPU Commands" thread, from Finalize).

#include "vr/body/render/torso_head_follow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "qel/core/logging.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/host_calls.h"
#include "vr/body/quaternion.h"

namespace sorvane::vr::body_ik {

namespace {

using V3 = std::array<float, 3>;

constexpr std::int64_t kPelvisLockLogNs = 750'000'000;
// The full turn, reached when the shoulder line stands at a right angle to the headset's right
// axis. RidingTwist scales it by the sine of the angle between them, so 30 degrees gives 27.5.
constexpr float kTwistMaxDeg = 55.0f;

V3 Add(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 Sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 Mul(const V3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
float Dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 Cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// std::max returns its first argument when the comparison fails, so a NaN component comes out as
// NaN and not as 0. The isfinite and !(x > y) tests of the callers depend on that.
float Length(const V3& v) { return std::sqrt(std::max(Dot(v, v), 0.0f)); }
bool AllFinite(const V3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The body's guarded normalisation: usable when the length is finite and
// above 1e-6, else the fallback.
V3 Normalized(const V3& v, const V3& fallback) {
  const float length = Length(v);
  if (!(length > 1e-6f) || !std::isfinite(length)) return fallback;
  return Mul(v, 1.0f / length);
}

// Matrices hold row vectors: rows 0 to 2 are the axes and row 3 is the translation. A product a·b
// therefore applies a first, and multiplying by a world-space delta on the right moves a finished
// pose.
V3 Row(const Matrix& m, int r) { return {m.m[4 * r], m.m[4 * r + 1], m.m[4 * r + 2]}; }
V3 Translation(const Matrix& m) { return Row(m, 3); }
V3 Load(const float p[3]) { return {p[0], p[1], p[2]}; }
void StorePoint(float out[3], const V3& v) { std::copy(v.begin(), v.end(), out); }

V3 MapPoint(const V3& p, const Matrix& m) {
  V3 out;
  TransformPoint(p.data(), m, out.data());
  return out;
}

Matrix TranslationMatrix(const V3& t) {
  Matrix m = kIdentityMatrix;
  m.m[12] = t[0];
  m.m[13] = t[1];
  m.m[14] = t[2];
  return m;
}

// Constants given in metres are multiplied by this scale; the floor keeps a zero or negative
// setting from collapsing or flipping them.
float WorldScale(const BodyFrameState& f) { return std::max(f.tracking.worldScale, 0.0001f); }

// The headset in the world.
Matrix HeadsetMatrix(const BodyFrameState& f) {
  // The anchor is applied last, so adding a vector to its translation row moves the headset by
  // exactly that vector. PlaceRidingHeadAboveShoulders relies on this.
  return MulMatrix4x4(f.tracking.headPose, f.anchor);
}

float Clamped(double value, float lo, float hi) {
  return std::clamp(static_cast<float>(value), lo, hi);
}

bool IsSeated() {
  const HostCalls& host = Host();
  // The hook is optional; without it the posture counts as standing.
  return host.is_seated_posture_enabled && host.is_seated_posture_enabled();
}

// Keeps a taken or restored chest offset within the posture's limits.
void ClampChestOffset(TorsoFollowCalibration& calibration) {
  const bool seated = IsSeated();
  const float down = Clamped(seated ? FLAGS_sorvane_vr_seated_chest_down_storage_().load()
                                    : FLAGS_sorvane_vr_torso_hmd_chest_down_storage_().load(),
                             0.1f, 0.6f);
  float& up = calibration.chest_offset[1];
  float& back = calibration.chest_offset[2];
  if (seated) {
    // Seated, both offsets come from the settings and whatever was captured is overwritten.
    up = -down;
    back = Clamped(FLAGS_sorvane_vr_seated_chest_back_storage_().load(), 0.02f, 0.24f);
  } else {
    // Standing, the captured offset survives as long as it is at least this far below and behind
    // the headset. With down at 0.3, a captured -0.2 becomes -0.3 while -0.45 stays.
    up = std::min(up, -down);
    back = std::max(back,
                    Clamped(FLAGS_sorvane_vr_torso_hmd_chest_back_storage_().load(), 0.0f, 0.4f));
  }
}

// The live chest calibration for this frame: kept while the entity and the
// on-foot state hold, restored from the last ride when riding resumes, else
// taken from the chest's place relative to the headset.
void CalibrateChest(const BodyFrameState& f, const Matrix& headset, const V3& back_axis,
                    const V3& chest) {
  RenderCalibrations& c = Calibrations();
  TorsoFollowCalibration& live = c.torso;
  // A calibration that is kept skips the clamp below, so changed chest settings take effect at the
  // next capture or restore.
  if (live.valid && live.entity == f.local_entity && live.on_foot == f.on_foot) return;
  if (!f.on_foot && c.saved_torso.valid && c.saved_torso.entity == f.local_entity) {
    live = c.saved_torso;
  } else {
    live = TorsoFollowCalibration{};
    live.valid = true;
    live.entity = f.local_entity;
    live.on_foot = f.on_foot;
    // The height is taken along world up and the distance behind along the level back axis. The
    // sideways part is dropped, which puts the target straight behind the headset's centre line.
    const V3 d = Sub(chest, Translation(headset));
    live.chest_offset[0] = 0.0f;
    live.chest_offset[1] = d[1];
    live.chest_offset[2] = Dot(d, back_axis);
  }
  // A restored calibration is clamped too, because the posture may have changed since it was
  // saved.
  ClampChestOffset(live);
}

// On foot the whole rendered skater moves with the chest, so that the
// solved bones, the carried points and the frames built on them stay one
// rigid body.
void ShiftWholeBody(BodyFrameState& f, const V3& shift) {
  // Compares squared lengths: a shift of 1e-5 units or less is skipped.
  if (Dot(shift, shift) <= 1e-10f) return;
  const Matrix tr = TranslationMatrix(shift);
  f.carrier_frame = MulMatrix4x4(f.carrier_frame, tr);
  for (std::uint32_t i = 1; i < kMaxSourceBones; ++i) {
    if (f.solved_bone_valid[i]) {
      const Matrix moved = MulMatrix4x4(f.solved_bone[i], tr);
      // A product that is not affine is dropped and the bone keeps its earlier pose.
      if (IsAffineMatrix(moved)) f.solved_bone[i] = moved;
    }
    if (f.carried_point_valid[i])
      StorePoint(f.carried_point[i], Add(Load(f.carried_point[i]), shift));
  }
  if (f.root_delta_valid) f.root_delta = MulMatrix4x4(f.root_delta, tr);
}

// Riding: the chest stays where the carrier put it; only how far the
// headset pulls it beyond the head tether is reported.
void ReportHeadTether(BodyThreadState& state, const V3& chest_target, const V3& chest) {
  const BodyFrameState& f = state.frame;
  const float s = WorldScale(f);
  // Height is left out, since the tether concerns the horizontal pull alone.
  const V3 d = {chest_target[0] - chest[0], 0.0f, chest_target[2] - chest[2]};
  const float strength =
      Clamped(FLAGS_sorvane_vr_quest_upper_body_head_tether_strength_storage_().load(), 0.0f, 1.0f);
  const float max_step =
      Clamped(FLAGS_sorvane_vr_quest_upper_body_head_tether_max_m_storage_().load(), 0.0f, 0.15f) *
      s;
  // t is the part of the pull the tether allows and e the part beyond it. With full strength, a
  // 0.15 limit and scale 1, a pull of 0.30 leaves 0.15 and is reported, while 0.18 leaves 0.03,
  // which is under the 0.05 threshold.
  V3 t = Mul(d, strength);
  const float t_length = Length(t);
  if (max_step > 0.0f && std::isfinite(t_length) && t_length > max_step) {
    t = Mul(t, max_step / t_length);
  }
  if (!AllFinite(t)) t = {};
  const float e = Length(Sub(d, t));
  if (!std::isfinite(e) || !(e > 0.05f * s)) return;
  if (!state.pelvis_lock_log.Allow(BodyNowNs(), kPelvisLockLogNs)) return;
  QEL_LOG_INFO(qel::log::core(),
               "VRBODY_PELVIS_LOCK rejected chest-root horizontal shift={:.3f} entity={:08X}", e,
               f.local_entity);
}

// The turn of the riding upper body about the spine axis: the shoulder line
// toward the headset's right axis, at most 55 degrees.
TorsoTwist RidingTwist(const BodyFrameState& f, const V3& headset_right, float strength) {
  TorsoTwist twist;
  // Pivot and axis are filled before the early returns, which leave the angle at 0, so the caller
  // can apply the result without checking it.
  twist.pivot = MapPoint(Load(f.handoff_point), f.carrier_frame);
  twist.axis = GetCarrierSpineUp();
  if (!f.carried_point_valid[13] || !f.carried_point_valid[9]) return twist;
  const V3& axis = twist.axis;
  // Runs from shoulder 13 on the left to shoulder 9 on the right, the same sense as the headset's
  // right axis.
  V3 g = Sub(Load(f.carried_point[9]), Load(f.carried_point[13]));
  V3 r = headset_right;
  // Removing the part along the spine leaves the turn about that axis alone; nodding or leaning
  // does not count as twist. If either line runs almost along the spine, no direction remains and
  // the angle stays 0.
  g = Sub(g, Mul(axis, Dot(g, axis)));
  r = Sub(r, Mul(axis, Dot(r, axis)));
  if (!(Length(g) > 1e-4f) || !(Length(r) > 1e-4f)) return twist;
  g = Normalized(g, {1.0f, 0.0f, 0.0f});
  r = Normalized(r, {1.0f, 0.0f, 0.0f});
  // The signed sine of the angle from g to r. It peaks at 90 degrees and shrinks again beyond
  // that, so facing fully backwards gives almost no twist.
  const float c = Dot(axis, Cross(g, r));
  const float share = c > 1.0f ? kTwistMaxDeg : std::max(c, -1.0f) * kTwistMaxDeg;
  // The strength setting reaches 1.5 for the on-foot shift, but here anything above 1 counts as 1.
  twist.angle_deg = std::min(strength, 1.0f) * share;
  return twist;
}

// Bones are turned one by one in world space and nothing is inherited from a parent, so a bone
// missing from these lists stays behind. The weights rise up the spine to spread the bend: a 40
// degree twist turns bones 2, 3 and 4 by 2.4, 10 and 23.2 degrees, and the upper spine, head set
// and arms by the full 40.
void TwistRidingUpperBody(const TorsoTwist& twist) {
  ApplyTorsoTwistToBone(twist, 2, 0.06f);
  ApplyTorsoTwistToBone(twist, 3, 0.25f);
  ApplyTorsoTwistToBone(twist, 4, 0.58f);
  for (std::uint32_t i : {5u, 6u, 7u, 8u}) ApplyTorsoTwistToBone(twist, i, 1.0f);
  // The head set without the head bone itself; bone 7 turns a second time.
  for (std::uint32_t i : {7u, 84u, 86u, 104u, 105u, 106u}) ApplyTorsoTwistToBone(twist, i, 1.0f);
  for (std::uint32_t i = 108; i <= 119; ++i) ApplyTorsoTwistToBone(twist, i, 1.0f);
  for (std::uint32_t i = 121; i <= 130; ++i) ApplyTorsoTwistToBone(twist, i, 1.0f);
  for (std::uint32_t i : {13u, 75u, 14u, 76u, 77u, 15u, 16u}) ApplyTorsoTwistToBone(twist, i, 1.0f);
  for (std::uint32_t i = 32; i <= 48; ++i) ApplyTorsoTwistToBone(twist, i, 1.0f);
  for (std::uint32_t i : {9u, 71u, 10u, 72u, 73u, 11u, 12u}) ApplyTorsoTwistToBone(twist, i, 1.0f);
  for (std::uint32_t i = 49; i <= 65; ++i) ApplyTorsoTwistToBone(twist, i, 1.0f);
}

// Half the shoulders' drop below their resting height during a push, at
// most 0.08 world metres, scaled by the kick pulse: the head stays up while
// the rider crouches into the push.
float PushCompensation(const BodyFrameState& f, RidingHeadReference& ref, float shoulder_y,
                       float pulse, float s) {
  const RidingBoardFrame& board = ThreadBodyState().board_frame;
  if (!board.valid || board.entity != f.local_entity) {
    // The baseline was measured against a board that is gone or belongs to another skater, so it
    // has to be captured afresh.
    ref.baseline_valid = false;
    return 0.0f;
  }
  // Measured from the board's position, so that riding up or down a slope does not look like a
  // crouch.
  const float dh = shoulder_y - board.matrix.m[13];
  if (!std::isfinite(dh)) return 0.0f;
  // A degenerate up row becomes the zero vector, which fails the level test below.
  const V3 board_up = Normalized(Row(board.matrix, 1), {0.0f, 0.0f, 0.0f});
  const bool level_board = board_up[1] >= 0.8f;
  if (pulse > 0.0f && ref.baseline_valid && level_board) {
    // The baseline is not updated here and keeps the height from before the push. With scale 1, a
    // baseline of 1.40 and a current 1.30, half the drop is 0.05; a pulse of 0.5 makes it 0.025.
    return std::min(0.08f * s, std::max(ref.baseline - dh, 0.0f) * 0.5f) * pulse;
  }
  // Outside a push, or on a board tilted beyond about 37 degrees, the baseline follows the
  // shoulders every frame.
  ref.baseline = dh;
  ref.baseline_valid = true;
  return 0.0f;
}

// These bones are carried rigidly with head bone 8. AlignRenderHeadToHeadset scans 6 to 130, so an
// index added outside that range also needs a wider loop.
bool InHeadAlignSet(std::uint32_t i) {
  return i == 6 || i == 7 || i == 8 || i == 84 || i == 86 || (i >= 104 && i <= 106) ||
         (i >= 108 && i <= 119) || (i >= 121 && i <= 130);
}

}  // namespace

// PlaceRidingHeadAboveShoulders moves the anchor while riding, so a copy taken before that step is
// out of date after it.
Matrix GetRenderAnchorMatrix() { return ThreadBodyState().frame.anchor; }

void StoreSolvedBoneMatrix(std::uint32_t index, const Matrix& m) {
  // A rejected matrix leaves the bone's earlier pose and valid flag as they were.
  if (index >= kMaxSourceBones || !IsAffineMatrix(m)) return;
  BodyFrameState& f = ThreadBodyState().frame;
  f.solved_bone[index] = m;
  f.solved_bone_valid[index] = true;
}

// The (0, 0, 0) result cannot be told from a real position, so the follow steps check the point
// flags of a bone before they ask for it.
std::array<float, 3> GetRenderBonePosition(std::uint32_t index) {
  const BodyFrameState& f = ThreadBodyState().frame;
  if (index >= kMaxSourceBones) return {};
  if (f.carried_point_valid[index]) return Load(f.carried_point[index]);
  if (f.handoff_bone_point_valid[index]) {
    return MapPoint(Load(f.handoff_bone_point[index]), f.carrier_frame);
  }
  return {};
}

std::array<float, 3> GetCarrierSpineUp() {
  const BodyFrameState& f = ThreadBodyState().frame;
  const V3 up = {0.0f, 1.0f, 0.0f};
  if (!f.handoff_valid || !f.carried_point_valid[13] || !f.carried_point_valid[9]) return up;
  // The handoff point still has to be mapped by the carrier frame, whereas the carried points are
  // already in render space; mixing the two would tilt the axis.
  const V3 root = MapPoint(Load(f.handoff_point), f.carrier_frame);
  const V3 mid = Mul(Add(Load(f.carried_point[9]), Load(f.carried_point[13])), 0.5f);
  const V3 u = Sub(mid, root);
  const float length = Length(u);
  if (!std::isfinite(length) || !(length > 1e-6f)) return up;
  return Mul(u, 1.0f / length);
}

Matrix BuildTorsoTwistRotation(const std::array<float, 3>& axis, float degrees) {
  const float theta = degrees * 0.017453292f;
  const V3 a = Normalized(axis, {1.0f, 0.0f, 0.0f});
  const float half_sin = std::sin(theta * 0.5f);
  // A unit quaternion uses half the angle: 90 degrees about y gives (0, 0.707, 0, 0.707).
  Quaternion q{a[0] * half_sin, a[1] * half_sin, a[2] * half_sin, std::cos(theta * 0.5f)};
  const float norm2 = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
  if (std::isfinite(norm2) && norm2 > 1e-12f) {
    const float inv = 1.0f / std::sqrt(norm2);
    q = {q.x * inv, q.y * inv, q.z * inv, q.w * inv};
  } else {
    // A non-finite angle or axis ends up here and gives the default quaternion instead of
    // spreading NaN into the bones.
    q = Quaternion{};
  }
  Matrix out = kIdentityMatrix;
  MatrixFromQuaternion(&out, &q);
  return out;
}

void ApplyTorsoTwistToBone(const TorsoTwist& twist, std::uint32_t index, float weight) {
  BodyFrameState& f = ThreadBodyState().frame;
  if (index >= kMaxSourceBones || !(weight > 0.0f) || !f.solved_bone_valid[index]) return;
  Matrix x = BuildTorsoTwistRotation(twist.axis, twist.angle_deg * std::min(weight, 1.0f));
  // About the pivot: pivot·X = pivot.
  const V3 turned_pivot = MapPoint(twist.pivot, x);
  // The rotation alone turns about the origin, so the translation puts the pivot back. A pivot of
  // (1, 0, 0) turned by 180 degrees about y lands on (-1, 0, 0), and t = (2, 0, 0) returns it.
  const V3 t = Sub(twist.pivot, turned_pivot);
  x.m[12] = t[0];
  x.m[13] = t[1];
  x.m[14] = t[2];
  const Matrix moved = MulMatrix4x4(f.solved_bone[index], x);
  if (IsAffineMatrix(moved)) f.solved_bone[index] = moved;
  // The carried point turns with the matrix, because GetRenderBonePosition prefers it over the
  // other sources.
  if (f.carried_point_valid[index]) {
    StorePoint(f.carried_point[index], MapPoint(Load(f.carried_point[index]), x));
  }
}

void ApplyRenderOwnedTorsoHeadFollow() {
  BodyThreadState& state = ThreadBodyState();
  BodyFrameState& f = state.frame;
  if (!f.active || !FLAGS_sorvane_vr_torso_head_follow_storage_().load()) return;
  if (!f.solved_bone_valid[5] || !f.carried_point_valid[5]) return;
  const Matrix headset = HeadsetMatrix(f);
  if (!IsAffineMatrix(headset)) return;
  // Only yaw is kept, so looking up or down does not swing the chest target around the headset.
  const Matrix level = YawOnlyFrame(headset);
  const V3 right = Row(level, 0);
  const V3 back = Row(level, 2);
  const V3 chest = GetRenderBonePosition(5);

  // Runs before the strength test, so a calibration exists even while the follow is turned down to
  // zero.
  CalibrateChest(f, headset, back, chest);
  const float strength =
      Clamped(FLAGS_sorvane_vr_torso_head_follow_strength_storage_().load(), 0.0f, 1.5f);
  if (strength <= 0.0001f) return;

  RenderCalibrations& c = Calibrations();
  // Stores the first riding calibration of this skater and does not replace it on later frames;
  // CalibrateChest restores it when riding resumes.
  if (!f.on_foot && !(c.saved_torso.valid && c.saved_torso.entity == c.torso.entity)) {
    c.saved_torso = c.torso;
  }
  const V3 target = Add(Add(Translation(headset), {0.0f, c.torso.chest_offset[1], 0.0f}),
                        Mul(back, c.torso.chest_offset[2]));
  if (f.on_foot) {
    // Strength 1 closes the whole gap between chest and target, and 1.5 overshoots it by half.
    ShiftWholeBody(f, Mul(Sub(target, chest), strength));
    return;
  }
  ReportHeadTether(state, target, chest);
  TwistRidingUpperBody(RidingTwist(f, right, strength));
}

void PlaceRidingHeadAboveShoulders() {
  BodyFrameState& f = ThreadBodyState().frame;
  RidingHeadReference& ref = Calibrations().carrier.head;
  if (f.on_foot) {
    // Forgetting the reference on foot makes the next ride take its own starting head position.
    ref.valid = false;
    return;
  }
  if (!f.active || !f.carried_point_valid[13] || !f.carried_point_valid[9]) return;
  const float s = WorldScale(f);

  // The neck from the guest's own skeleton; only the distance matters, so
  // the handoff points serve unmapped.
  float neck = 0.23f * s;
  if (f.handoff_bone_point_valid[8] && f.handoff_bone_point_valid[13] &&
      f.handoff_bone_point_valid[9]) {
    const V3 shoulders =
        Mul(Add(Load(f.handoff_bone_point[9]), Load(f.handoff_bone_point[13])), 0.5f);
    // The extra 0.04 goes in before the limits. With scale 1, a measured 0.25 gives 0.29, 0.15
    // gives the minimum 0.23 and 0.40 the maximum 0.36.
    neck = std::clamp(Length(Sub(Load(f.handoff_bone_point[8]), shoulders)) + 0.04f * s, 0.23f * s,
                      0.36f * s);
  }

  // A headset without a finite place would fix the ride's reference on it
  // for the whole ride.
  const V3 head = Translation(f.tracking.headPose);
  if (!AllFinite(head)) return;
  if (!ref.valid) {
    // Also clears the push baseline left from an earlier ride.
    ref = RidingHeadReference{};
    StorePoint(ref.head_position, head);
    ref.valid = true;
  }
  // Head movement since the ride began, in tracking space; it is zero on the first riding frame.
  const V3 moved = Sub(head, Load(ref.head_position));

  const HostCalls& host = Host();
  const float pulse = host.sample_riding_kick_pulse ? host.sample_riding_kick_pulse() : 0.0f;

  V3 shoulders = Mul(Add(Load(f.carried_point[9]), Load(f.carried_point[13])), 0.5f);
  shoulders[1] += PushCompensation(f, ref, shoulders[1], pulse, s);

  // Leaning with the spine once it tips past 0.75; upright above that.
  const Matrix level = YawOnlyFrame(f.anchor);
  const V3 r = Row(level, 0);
  const V3 b = Row(level, 2);
  const V3 world_up = {0.0f, 1.0f, 0.0f};
  const V3 spine = GetCarrierSpineUp();
  // The share of lean: a spine y of 0.75 or more gives 0, 0.55 gives 0.5, and 0.35 or less gives
  // 1.
  const float w = std::clamp((0.75f - spine[1]) / 0.4f, 0.0f, 1.0f);
  const V3 neck_axis = Normalized(Add(world_up, Mul(Sub(spine, world_up), w)), spine);
  const V3 side = Normalized(Cross(r, neck_axis), {0.0f, 0.0f, -1.0f});
  const V3 g = Mul(b, -1.0f);
  // The level forward direction with its part along the neck removed, so that the forward offset
  // stays square to a leaning neck.
  const V3 g_lean = Normalized(Sub(g, Mul(neck_axis, Dot(g, neck_axis))), side);
  const V3 forward = Add(g, Mul(Sub(g_lean, g), w));

  V3 p = Add(shoulders, Mul(neck_axis, neck));
  p = Add(p, Mul(forward, 0.04f * s));
  // The player's own movement is laid along the anchor's level axes, so a tilted anchor does not
  // turn a step sideways into a rise.
  p = Add(p, Add(Add(Mul(r, moved[0]), Mul(world_up, moved[1])), Mul(b, moved[2])));

  const V3 offset = Sub(p, Translation(HeadsetMatrix(f)));
  // Nothing has been written to the anchor yet, so a broken frame leaves it as it was.
  if (!AllFinite(offset)) return;
  f.anchor.m[12] += offset[0];
  f.anchor.m[13] += offset[1];
  f.anchor.m[14] += offset[2];
  StorePoint(f.riding_anchor_shift, offset);
  f.riding_anchor_shift_valid = Dot(offset, offset) > 1e-10f;
}

void AlignRenderHeadToHeadset() {
  BodyFrameState& f = ThreadBodyState().frame;
  // Requiring the handoff point of bone 8 guarantees that GetRenderBonePosition below has a real
  // position to return.
  if (!f.active || !f.solved_bone_valid[6] || !f.solved_bone_valid[7] || !f.solved_bone_valid[8] ||
      !f.handoff_bone_point_valid[8]) {
    return;
  }
  // A calibration taken from a broken headset pose would hold the head
  // wrong until the next recalibration.
  const Matrix headset = HeadsetMatrix(f);
  if (!IsAffineMatrix(headset)) return;
  // Scale and shear are removed so that the transposes below are true inverses.
  const Matrix ho = OrthonormalizeRotation(headset);
  const Matrix b = OrthonormalizeRotation(f.solved_bone[8]);
  const V3 c = GetRenderBonePosition(8);
  const V3 th = Translation(headset);
  const V3 ho_row[3] = {Row(ho, 0), Row(ho, 1), Row(ho, 2)};

  RenderCalibrations& cal = Calibrations();
  HeadAlignCalibration& live = cal.head;
  if (!(live.valid && live.entity == f.local_entity && live.on_foot == f.on_foot)) {
    if (!f.on_foot && cal.saved_head.valid && cal.saved_head.entity == f.local_entity) {
      live = cal.saved_head;
    } else {
      live = HeadAlignCalibration{};
      live.valid = true;
      live.entity = f.local_entity;
      live.on_foot = f.on_foot;
      // Chosen so that relative·ho gives back b: on the frame of capture the target equals the
      // current pose and the head does not jump.
      live.relative_rotation = MulMatrix4x4(b, TransposeRotation(ho));
      const V3 d = Sub(c, th);
      // Kept along the headset's own axes, so the offset turns with the head.
      for (int k = 0; k < 3; ++k) live.offset[k] = Dot(d, ho_row[k]);
      if (!f.on_foot && f.carried_point_valid[5]) {
        const float height = c[1] - f.carried_point[5][1];
        if (std::isfinite(height) && height > 0.0f) {
          // Head height above chest bone 5, captured for riding alone.
          live.height = height;
          live.height_valid = true;
        }
      }
      if (!f.on_foot) cal.saved_head = live;
    }
  }

  const Matrix target_rotation = OrthonormalizeRotation(MulMatrix4x4(live.relative_rotation, ho));
  V3 q = th;
  for (int k = 0; k < 3; ++k) q = Add(q, Mul(ho_row[k], live.offset[k]));
  if (!f.on_foot && live.height_valid && f.carried_point_valid[5]) {
    // While riding, the height comes from the body instead of the headset: a chest at 1.10 with a
    // stored height of 0.35 puts the head at 1.45.
    const float y = f.carried_point[5][1] + live.height;
    if (std::isfinite(y)) q[1] = y;
  }

  // The delta that carries the head bone's current pose onto the target.
  Matrix x = MulMatrix4x4(TransposeRotation(b), target_rotation);
  const V3 turned = MapPoint(c, x);  // x has no translation yet
  // The rotation about the origin has moved the head bone to `turned`; this translation takes it
  // on to the target q.
  const V3 t = Sub(q, turned);
  x.m[12] = t[0];
  x.m[13] = t[1];
  x.m[14] = t[2];
  for (std::uint32_t i = 6; i <= 130; ++i) {
    if (!InHeadAlignSet(i) || !f.solved_bone_valid[i]) continue;
    // One common delta keeps the neck, head and face bones in their shape relative to each other.
    // The carried points are not moved here, so GetRenderBonePosition still gives the place from
    // before the alignment.
    const Matrix moved = MulMatrix4x4(f.solved_bone[i], x);
    if (IsAffineMatrix(moved)) f.solved_bone[i] = moved;
  }
}

}  // namespace sorvane::vr::body_ik

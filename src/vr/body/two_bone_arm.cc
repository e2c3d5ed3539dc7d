/*
 * Poses an arm chain so that its wrist reaches for a target, then turns the hand to follow the
 * controller. SolveTwoBoneArm reduces the chain to shoulder, elbow and wrist, bends or stretches
 * it and gives a model-space delta for each bone from index 1 on. OrientSolvedHand takes that
 * solve, finds the rotation still missing, from the hand's own axes or a calibration, and has
 * DistributeWristTwist split off the roll about the forearm. Points are row vectors, so the left
 * matrix of a product acts first. What carries over between calls is the caller's WristTwistState.
 */
#include "vr/body/two_bone_arm.h"

#include <algorithm>
#include <cmath>

#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/host_calls.h"
#include "vr/body/quaternion.h"

namespace sorvane::vr::body_ik {

namespace {

using native_scene::MulMatrix4x4;

constexpr float kDegToRad = 0.017453292f;
constexpr float kPi = 3.14159265358979f;
// A twist record older than this starts over.
constexpr std::int64_t kTwistContinueNs = 249'999'999;

struct Vec3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

Vec3 Load(const float v[3]) { return {v[0], v[1], v[2]}; }
void Store(const Vec3& v, float out[3]) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}
Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(const Vec3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
Vec3 operator-(const Vec3& a) { return {-a.x, -a.y, -a.z}; }
float Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Length(const Vec3& v) { return std::sqrt(std::max(Dot(v, v), 0.0f)); }

// Guarded normalisation: v / |v| when |v| is finite and above 1e-6, else
// the fallback.
Vec3 Normalized(const Vec3& v, const Vec3& fallback) {
  // The comparison is negated so that a NaN length also ends in the fallback.
  const float length = Length(v);
  if (!(length > 1e-6f) || !std::isfinite(length)) return fallback;
  return v * (1.0f / length);
}
// The same, false (v kept) on failure.
bool NormalizeInPlace(Vec3& v) {
  const float length = Length(v);
  if (!(length > 1e-6f) || !std::isfinite(length)) return false;
  v = v * (1.0f / length);
  return true;
}

Vec3 Row(const Matrix& m, int r) { return {m.m[4 * r], m.m[4 * r + 1], m.m[4 * r + 2]}; }

// p·M.
Vec3 Apply(const Vec3& p, const Matrix& m) {
  const float in[3] = {p.x, p.y, p.z};
  float out[3];
  TransformPoint(in, m, out);
  return Load(out);
}
// p·M without the translation.
Vec3 Rotate(const Vec3& p, const Matrix& m) {
  return Row(m, 0) * p.x + Row(m, 1) * p.y + Row(m, 2) * p.z;
}

Matrix Translation(const Vec3& t) {
  Matrix m = kIdentityMatrix;
  m.m[12] = t.x;
  m.m[13] = t.y;
  m.m[14] = t.z;
  return m;
}

Matrix FromRows(const Vec3& r0, const Vec3& r1, const Vec3& r2) {
  return {{r0.x, r0.y, r0.z, 0.0f, r1.x, r1.y, r1.z, 0.0f, r2.x, r2.y, r2.z, 0.0f, 0.0f, 0.0f, 0.0f,
           1.0f}};
}

// The rotation block of r turning about `pivot`: translation pivot − pivot·r.
Matrix PivotAbout(const Matrix& r, const Vec3& pivot) {
  // Only the 3x3 block of r counts; its translation is overwritten. The pivot maps to itself:
  // pivot·r + (pivot − pivot·r) = pivot.
  Matrix m = r;
  const Vec3 moved = Rotate(pivot, r);
  m.m[12] = pivot.x - moved.x;
  m.m[13] = pivot.y - moved.y;
  m.m[14] = pivot.z - moved.z;
  m.m[3] = m.m[7] = m.m[11] = 0.0f;
  m.m[15] = 1.0f;
  return m;
}

// The rotation by `angle` about the unit `axis`, through a quaternion.
Matrix AxisRotation(const Vec3& axis, float angle) {
  Quaternion q;
  q.w = std::cos(0.5f * angle);
  const float s = std::sin(0.5f * angle);
  q.x = axis.x * s;
  q.y = axis.y * s;
  q.z = axis.z * s;
  Matrix m = kIdentityMatrix;
  MatrixFromQuaternion(&m, &q);
  return m;
}

// Without a host clock the time stays 0, so a twist record never grows old.
std::int64_t SteadyNowNs() {
  const HostCalls& host = Host();
  return host.steady_clock_ns ? host.steady_clock_ns() : 0;
}

// The soft limit: angles up to 82 % of `limit` pass, beyond it they
// approach the limit without reaching it.
float LimitTwist(float twist, float limit) {
  // Also catches a NaN limit. With a limit of 90° the knee is 73.8°: a twist of 70° passes
  // unchanged, and 100° comes out at about 86.8°. The sign is put back at the end.
  if (!(limit > 0.0001f)) return 0.0f;
  const float knee = std::min(limit, 0.82f * limit);
  float m = std::fabs(twist);
  if (m > knee && knee + 1e-5f < limit) {
    m = knee + (limit - knee) * (1.0f - std::exp(-(m - knee) / (limit - knee)));
  }
  return std::copysign(std::min(limit, m), twist);
}

}  // namespace

// The shortest rotation that takes dir_from to dir_to, placed so that pivot_from lands on
// pivot_to. The directions need not be unit length. The turn adds no roll of its own about the
// limb.
Matrix MakeSwingTransform(const float pivot_from[3], const float pivot_to[3],
                          const float dir_from[3], const float dir_to[3]) {
  const Vec3 a = Normalized(Load(dir_from), {1.0f, 0.0f, 0.0f});
  // An unusable target direction gives no rotation.
  const Vec3 b = Normalized(Load(dir_to), a);
  const float c0 = std::clamp(Dot(a, b), -1.0f, 1.0f);
  const Vec3 k0 = Cross(a, b);
  const float s0 = Length(k0);
  Vec3 k;
  float c = c0;
  float s = s0;
  Matrix m = kIdentityMatrix;
  // Below this the cross product is too short to give a usable axis, so parallel and opposite
  // directions are told apart by the sign of the cosine.
  if (s0 >= 1e-5f) {
    k = k0 * (1.0f / s0);
  } else if (c0 > 0.0f) {
    c = 1.0f;
    s = 0.0f;
    k = {1.0f, 0.0f, 0.0f};
  } else {
    // Opposite directions: a half turn about an axis across a.
    k = std::fabs(a.y) < 0.8f ? Cross(a, {0.0f, 1.0f, 0.0f}) : Cross(a, {1.0f, 0.0f, 0.0f});
    k = Normalized(k, {1.0f, 0.0f, 0.0f});
    c = -1.0f;
    s = 0.0f;
  }
  if (!(s0 < 1e-5f && c0 > 0.0f)) {
    const float kv[3] = {k.x, k.y, k.z};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // Rodrigues' formula, laid out for row vectors. For a = x and b = y the axis is z with c =
        // 0 and s = 1, so m[0][1] = 1 and x·M = (0, 1, 0) = b.
        float e = (1.0f - c) * kv[i] * kv[j];
        if (i == j) e += c;
        // s·ε(i, j, m)·k[m]: the one m that is neither i nor j.
        if (i != j) {
          const int third = 3 - i - j;
          const bool even = (j - i + 3) % 3 == 1;
          e += (even ? s : -s) * kv[third];
        }
        m.m[4 * i + j] = e;
      }
    }
  }
  const Vec3 moved = Rotate(Load(pivot_from), m);
  const Vec3 q = Load(pivot_to);
  m.m[12] = q.x - moved.x;
  m.m[13] = q.y - moved.y;
  m.m[14] = q.z - moved.z;
  return m;
}

TwoBoneArmSolve SolveTwoBoneArm(const TwoBoneArmChoices& choices,
                                const float points[kArmChainBones][3], const float target[3]) {
  TwoBoneArmSolve r;
  // The shoulder and elbow are midpoints between neighbouring chain points, so l1 and l2 are the
  // lengths of this reduced arm and not of single bones.
  const Vec3 s = (Load(points[0]) + Load(points[1])) * 0.5f;
  const Vec3 e = (Load(points[1]) + Load(points[3])) * 0.5f;
  const Vec3 w = Load(points[6]);
  const float l1 = Length(e - s);
  const float l2 = Length(w - e);
  Store(s, r.shoulder);
  Store(e, r.elbow);
  Store(w, r.wrist);
  r.upper_length = l1;
  r.lower_length = l2;
  // The reach stops at 99.5 % so that the elbow keeps a slight bend and its plane stays defined.
  // With l1 = l2 = 0.3, natural is 0.597 and max_extra 0.27.
  r.natural = 0.995f * (l1 + l2);
  r.max_extra = 0.45f * (l1 + l2);
  // An early return leaves the measurements filled in but does not set `solved`, which
  // OrientSolvedHand tests first. The negated comparisons reject NaN as well.
  if (!(l1 > choices.min_segment) || !(l2 > choices.min_segment)) return r;

  const Vec3 d = Load(target) - s;
  r.requested = Length(d);
  if (!(r.requested >= 1e-5f) || !std::isfinite(r.requested)) return r;

  // What the bent arm cannot reach is made up by stretching. In the example above, a target at 0.8
  // needs 0.203 extra and is reached; one at 1.0 gets the full 0.27, and the wrist ends at 0.867.
  r.extra = std::min(r.max_extra, std::max(0.0f, r.requested - r.natural));
  // Two unequal segments cannot fold closer than the difference of their lengths, so a nearer
  // target leaves the wrist at this distance. If one segment is very short this bound can exceed
  // natural, hence the max below.
  const float min_reach = std::fabs(l1 - l2) + 0.0001f;
  const float max_reach = std::max(r.natural, min_reach);
  r.dist = max_reach < r.requested ? max_reach : std::max(min_reach, r.requested);
  const Vec3 dir = Normalized(d, {1.0f, 0.0f, 0.0f});
  Store(dir, r.dir);

  // Law of cosines: a is how far along the reach line the elbow's foot lies, h how far the elbow
  // stands off it. For l1 = l2 = 0.3 and dist = 0.4, a = 0.2 and h is about 0.224.
  const float a = (r.dist * r.dist + l1 * l1 - l2 * l2) / (2.0f * r.dist);
  const float h = std::sqrt(std::max(0.0f, l1 * l1 - a * a));

  // The bend plane: the current elbow's offset from the reach line.
  Vec3 p = (e - s) - dir * Dot(e - s, dir);
  // A nearly straight arm has no usable plane of its own, so one is taken from the up axis, then
  // from z when the reach runs along the up axis, and last from the caller's fallback.
  if (Length(p) < choices.pole_threshold) {
    p = Cross(dir, Load(choices.up_axis));
    if (Length(p) < 0.0001f) p = Cross(dir, {0.0f, 0.0f, 1.0f});
  }
  const Vec3 n = Normalized(p, Load(choices.last_fallback));

  const Vec3 e1 = s + dir * a + n * h;
  const Vec3 w1 = s + dir * r.dist;
  Store(e1, r.solved_elbow);
  Store(w1, r.solved_wrist);

  float sv[3], ev[3], e1v[3], up_from[3], up_to[3];
  Store(s, sv);
  Store(e, ev);
  Store(e1, e1v);
  Store(e - s, up_from);
  Store(e1 - s, up_to);
  r.upper_swing = MakeSwingTransform(sv, sv, up_from, up_to);
  const Vec3 e_moved = Apply(e, r.upper_swing);
  const Vec3 w_moved = Apply(w, r.upper_swing);
  float em[3], low_from[3], low_to[3];
  Store(e_moved, em);
  Store(w_moved - e_moved, low_from);
  Store(w1 - e1, low_to);
  // The upper swing has already carried the elbow and wrist, so the lower swing starts from the
  // moved points and only turns the forearm about the solved elbow.
  const Matrix lower_swing = MakeSwingTransform(em, e1v, low_from, low_to);
  r.forearm = MulMatrix4x4(r.upper_swing, lower_swing);

  r.delta[1] = r.upper_swing;
  // delta[0] is not written here. The stretch is multiplied on the right, after the rotation, so
  // it moves along the reach line in model space and is not turned with the bone.
  for (int k = 2; k < kArmChainBones; ++k) {
    const Matrix& rotation = k == 2 ? r.upper_swing : r.forearm;
    r.delta[k] = MulMatrix4x4(rotation, Translation(dir * (kArmStretchFraction[k] * r.extra)));
  }

  const Vec3 w2 = w1 + dir * r.extra;
  // The elbow takes half the extra and the wrist all of it, so the stretch is shared between both
  // segments. The forearm axis has to come from these stretched points.
  const Vec3 e2 = e1 + dir * (0.5f * r.extra);
  Store(w2, r.stretched_wrist);
  Store(e2, r.stretched_elbow);
  Store(Normalized(w2 - e2, {0.0f, 0.0f, 1.0f}), r.forearm_axis);
  r.solved = true;
  return r;
}

// Finds the hand's forward and side axes in its own frame from the points around it. Entry 0 is
// skipped as the root. Two usable forward points are required, so a count below 7 always returns
// false.
bool EstimateHandAxes(const Matrix& hand_basis, const float root[3], const float (*points)[3],
                      const std::uint8_t* flags, std::uint32_t count, float forward[3],
                      float side[3]) {
  if (count < 5 || !forward || !side || !root || !points || !flags) return false;
  const Vec3 r = Load(root);
  Vec3 sum_a, sum_b;
  int ja = 0, jb = 0;
  for (std::uint32_t i = 1; i < count; ++i) {
    if (!flags[i]) continue;
    const Vec3 d = Load(points[i]) - r;
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z)) continue;
    const float length = Length(d);
    if (length < 1e-5f) continue;
    // The fingers point forward, weighted by their reach; the last four
    // entries lie across the hand.
    if (i + 4 < count) {
      // Together with the length already in d this weights by the square: a point twice as far
      // away counts four times. With count = 16, entries 1 to 11 go here and 12 to 15 into the
      // side sum.
      sum_a = sum_a + d * std::max(length, 0.001f);
      ++ja;
    } else {
      sum_b = sum_b + d;
      ++jb;
    }
  }
  if (ja < 2 || jb < 1 || Length(sum_a) < 0.0001f || Length(sum_b) < 0.0001f) return false;
  const Matrix basis = OrthonormalizeRotation(hand_basis);
  // Dot products with the rows of an orthonormal basis undo its rotation, which brings the sums
  // from model space into the hand's frame.
  const Vec3 a_local = {Dot(Row(basis, 0), sum_a), Dot(Row(basis, 1), sum_a),
                        Dot(Row(basis, 2), sum_a)};
  const Vec3 b_local = {Dot(Row(basis, 0), sum_b), Dot(Row(basis, 1), sum_b),
                        Dot(Row(basis, 2), sum_b)};
  const Vec3 f = Normalized(a_local, {0.0f, -1.0f, 0.0f});
  const Vec3 s = b_local - f * Dot(b_local, f);
  if (Length(s) < 0.0001f) return false;
  Store(f, forward);
  Store(Normalized(s, {1.0f, 0.0f, 0.0f}), side);
  return true;
}

// Builds the rotation that takes the hand's forward axis to the controller's negative row 2 and
// its side axis to the negative row 1. `forward` and `side` are rewritten as perpendicular axes,
// even when a later step returns false.
bool BuildHandTargetRotation(const Matrix& controller, float forward[3], float side[3],
                             Matrix* out) {
  if (!out || !forward || !side) return false;
  const Vec3 a = Normalized(Load(forward), {0.0f, -1.0f, 0.0f});
  Store(a, forward);
  Vec3 b = Load(side);
  b = b - a * Dot(b, a);
  Store(b, side);
  if (Length(b) < 0.0001f) return false;
  b = Normalized(b, {1.0f, 0.0f, 0.0f});
  const Vec3 g = Normalized(Cross(a, b), {0.0f, 0.0f, 1.0f});
  Vec3 b2 = Cross(g, a);
  if (NormalizeInPlace(b2)) b = b2;
  Store(b, side);

  const Matrix rc = OrthonormalizeRotation(controller);
  const Vec3 r1 = Row(rc, 1);
  const Vec3 r2 = Row(rc, 2);
  Vec3 f = {0.0f, 0.0f, -1.0f};
  Vec3 back = r2;
  if (NormalizeInPlace(back)) f = -back;

  // The pitch trim, at most 15° either way; NaN fails every comparison and
  // leaves the forward axis as it is.
  const float trim = static_cast<float>(FLAGS_sorvane_vr_hand_forward_down_deg_storage_().load());
  if (trim > 15.0f || trim < -15.0f || std::fabs(trim) > 0.0001f) {
    const float angle = trim > 15.0f ? 0.2617994f : trim < -15.0f ? -0.2617994f : kDegToRad * trim;
    const Vec3 u = Normalized(r1, {0.0f, 1.0f, 0.0f});
    // A positive trim tips forward away from row 1: with an identity controller, 10° turns (0, 0,
    // -1) into about (0, -0.174, -0.985).
    Vec3 trimmed = f * std::cos(angle) - u * std::sin(angle);
    if (NormalizeInPlace(trimmed)) f = trimmed;
  }

  // Taken after the trim, so that the side axis is perpendicular to the final forward axis. A row
  // 1 parallel to it leaves no side, and the call fails.
  Vec3 v = -(r1 - f * Dot(r1, f));
  if (Length(v) < 0.0001f) return false;
  v = Normalized(v, {0.0f, 1.0f, 0.0f});
  const Vec3 z = Normalized(Cross(f, v), {1.0f, 0.0f, 0.0f});
  Vec3 v2 = Cross(z, f);
  if (NormalizeInPlace(v2)) v = v2;

  // For an orthonormal frame the transpose is the inverse: a·from is (1, 0, 0), which picks row f
  // of the second factor; b and g reach v and z in the same way.
  const Matrix from = TransposeRotation(FromRows(a, b, g));
  *out = OrthonormalizeRotation(MulMatrix4x4(from, FromRows(f, v, z)));
  return IsFiniteMatrix(*out);
}

bool DistributeWristTwist(const Matrix& correction, float axis[3], std::int32_t key_a,
                          std::int32_t key_b, std::uint8_t key_c, WristTwistState* state,
                          Matrix out[2]) {
  if (!state || !out || !axis) return false;
  const Vec3 ax = Normalized(Load(axis), {0.0f, 0.0f, 1.0f});
  Store(ax, axis);

  Quaternion q;
  QuaternionFromMatrix(&q, correction);
  // Swing-twist split: the vector part along the axis, together with w, is the twist. A pure 60°
  // turn has w = 0.866 and along = 0.5, so theta is 2·30° = 60°.
  const float along = q.x * ax.x + q.y * ax.y + q.z * ax.z;
  float tw = q.w;
  float tv = along;  // the twist's vector part along the axis
  const float len2 = tw * tw + tv * tv;
  // Both parts vanish for a half turn about an axis across the forearm; the twist is then
  // undefined and taken as none.
  if (!std::isfinite(len2) || len2 <= 1e-12f) {
    tw = 1.0f;
    tv = 0.0f;
  } else {
    const float inv = 1.0f / std::sqrt(len2);
    tw *= inv;
    tv *= inv;
    if (tw * tw + tv * tv < 1e-8f) {
      tw = 1.0f;
      tv = 0.0f;
    }
  }
  float theta = 2.0f * std::atan2(tv, tw);

  const std::int64_t now = SteadyNowNs();
  const bool continuing = state->valid == 1 && state->key_a == key_a && state->key_b == key_b &&
                          state->key_c == key_c && now - state->last_ns <= kTwistContinueNs;
  // If the last raw twist was 170° and the new one reads -170°, it becomes 190°, so smoothing
  // moves on by 20° instead of swinging back by 340°.
  if (continuing) {
    // Keeps counting past ±π instead of jumping a whole turn.
    while (theta - state->raw_twist > kPi) theta -= 2.0f * kPi;
    while (theta - state->raw_twist < -kPi) theta += 2.0f * kPi;
  }
  const double tau_ms = std::max(FLAGS_sorvane_vr_wrist_smoothing_ms_storage_().load(), 0.0);
  if (continuing && tau_ms > 0.0) {
    const float tau_s = static_cast<float>(tau_ms * 0.001);
    const float dt = static_cast<float>(static_cast<double>(now - state->last_ns) / 1e9);
    // Exponential smoothing that depends on elapsed time and not on the call rate: 10 ms at a time
    // constant of 50 ms closes about 18 % of the gap. A pause counts as 0.1 s at most.
    const float alpha =
        tau_s <= 1e-6f ? 1.0f : 1.0f - std::exp(-std::clamp(dt, 0.0f, 0.1f) / tau_s);
    state->raw_twist = theta;
    state->smooth_twist += (theta - state->smooth_twist) * alpha;
  } else {
    // Reached for a new, changed or expired record and also with smoothing off. In that last case
    // theta has been unwrapped above, so the count of whole turns carries on.
    state->valid = 1;
    state->key_a = key_a;
    state->key_b = key_b;
    state->key_c = key_c;
    state->raw_twist = theta;
    state->smooth_twist = theta;
  }
  state->last_ns = now;

  const float limit =
      kDegToRad * static_cast<float>(FLAGS_sorvane_vr_wrist_twist_limit_deg_storage_().load());
  // The limit applies to the result only; the record keeps the unlimited twist. A limited twist of
  // 60° gives rotations of 20.4° and 40.8°.
  const float limited = LimitTwist(state->smooth_twist, limit);
  out[0] = AxisRotation(ax, 0.34f * limited);
  out[1] = AxisRotation(ax, 0.68f * limited);
  return true;
}

HandOrientation OrientSolvedHand(const TwoBoneArmSolve& solve, const HandOrientationInput& input,
                                 WristTwistState* state) {
  HandOrientation result;
  if (!solve.solved) return result;
  const Matrix& hand_base = solve.delta[kArmChainBones - 1];  // R12·X(1)

  Matrix target = kIdentityMatrix;
  float forward[3], side[3];
  // The order of the && chain matters: `forward` and `side` have no value until EstimateHandAxes
  // succeeds.
  result.from_hand_axes = input.hand_points && input.hand_count > 0 &&
                          EstimateHandAxes(input.hand, input.hand_points[0], input.hand_points,
                                           input.hand_flags, input.hand_count, forward, side) &&
                          BuildHandTargetRotation(input.controller, forward, side, &target);
  // Replaces whatever a failed build may have left in `target`.
  if (!result.from_hand_axes) {
    target = OrthonormalizeRotation(
        MulMatrix4x4(input.calibration, OrthonormalizeRotation(input.controller)));
  }
  const Matrix current = OrthonormalizeRotation(MulMatrix4x4(input.hand, hand_base));
  // current·Q = target.
  const Matrix q = OrthonormalizeRotation(MulMatrix4x4(TransposeRotation(current), target));
  const Vec3 wrist = Load(solve.stretched_wrist);
  // Turning about the stretched wrist changes the hand's direction without moving the wrist off
  // its solved place.
  result.hand_delta = MulMatrix4x4(hand_base, PivotAbout(q, wrist));

  // A copy, because DistributeWristTwist normalises the axis in place and the solve is const.
  float axis[3] = {solve.forearm_axis[0], solve.forearm_axis[1], solve.forearm_axis[2]};
  Matrix twist[2];
  // A null state makes this false; hand_delta is still filled in, and only the twists are left
  // out. The twists are bare turns about the wrist that do not contain the arm's own deltas.
  if (DistributeWristTwist(q, axis, input.key_a, input.key_b, input.key_c, state, twist)) {
    result.twist[0] = PivotAbout(twist[0], wrist);
    result.twist[1] = PivotAbout(twist[1], wrist);
    result.twisted = true;
  }
  return result;
}

}  // namespace sorvane::vr::body_ik

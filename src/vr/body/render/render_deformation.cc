// Carrying the solved skeleton into geometry the renderer deforms on the
// processor (captured cloth pieces): the anchor bone a draw hangs from, the
// rebase of a stored vertex array, and per-vertex skinning and seam
// deformation from the drawn pose to the solved one.
//
// These run once per vertex each frame, so the per-draw remap, each
// influence set's blend and each bone's native-to-solved delta are worked
// out once per frame and kept in the render palette cache.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/render/render_deformation.h"

namespace sorvane::vr::body_ik {

namespace {

using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;

constexpr float kMaxBlendCondition = 12.0f;
// A delta that moves a vertex farther than this is a broken solve, not a
// pose: the influence is dropped.
constexpr float kMaxVertexMove = 0.8f;
enum BoneDeltaState : std::uint8_t { kDeltaUnknown = 0, kDeltaUsable = 1, kDeltaUnusable = 2 };

// p·M for an affine M. Inlined: it runs for every influence of every
// deformed vertex.
[[gnu::always_inline]] inline void MapPoint(const float p[3], const Matrix& m, float out[3]) {
  const float x = p[0], y = p[1], z = p[2];
  out[0] = x * m.m[0] + y * m.m[4] + z * m.m[8] + m.m[12];
  out[1] = x * m.m[1] + y * m.m[5] + z * m.m[9] + m.m[13];
  out[2] = x * m.m[2] + y * m.m[6] + z * m.m[10] + m.m[14];
}

bool Finite3(const float v[3]) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The solved matrix of `m`, or the drawn one for a native-group bone; null
// when the bone cannot be used (its drawn pose is required either way).
const Matrix* ChosenMatrix(const BodyFrameState& frame, std::uint32_t m) {
  if (m >= kMaxSourceBones || !frame.native_bone_valid[m]) return nullptr;
  if (frame.solved_bone_valid[m]) return &frame.solved_bone[m];
  return InNativeGroup(m) ? &frame.native_bone[m] : nullptr;
}

// Binds the cache to the draw: a new draw key empties the entries and
// copies that draw's remap. False when the draw has none.
bool BindDraw(RenderPaletteCache& cache, std::uint32_t entity, std::uint32_t model) {
  const std::uint64_t key = RemapKey(entity, model);
  if (cache.key_valid && cache.key == key) return true;
  cache.entries.Clear();
  cache.key_valid = false;
  if (!LookupBoneRemap(entity, model, &cache.remap)) return false;
  cache.key = key;
  cache.key_valid = true;
  return true;
}

// inverse(native_bone[m]) · chosen[m], worked out once per frame.
const Matrix* BoneDelta(const BodyFrameState& frame, RenderPaletteCache& cache, std::uint32_t m) {
  if (m >= kMaxSourceBones) return nullptr;
  std::uint8_t& state = cache.bone_delta_state[m];
  if (state == kDeltaUnknown) {
    state = kDeltaUnusable;
    Matrix inverse;
    if (const Matrix* chosen = ChosenMatrix(frame, m);
        chosen && InvertMatrix4x4(frame.native_bone[m], inverse)) {
      cache.bone_delta[m] = MulMatrix4x4(inverse, *chosen);
      state = kDeltaUsable;
    }
  }
  return state == kDeltaUsable ? &cache.bone_delta[m] : nullptr;
}

// The bones a vertex may be skinned to the solved pose by: root, pelvis,
// spine and legs, whose solved pose is rigid enough to blend.
bool Skinnable(std::uint32_t source) {
  return source <= 5 || (source >= 17 && source <= 31) || (source >= 78 && source <= 83);
}

std::uint64_t InfluenceKey(const std::uint8_t weights[4], const std::uint8_t slots[4]) {
  std::uint64_t key = 0;
  for (int i = 0; i < 4; ++i) {
    key |= std::uint64_t{weights[i]} << (8 * i);
    key |= std::uint64_t{slots[i]} << (32 + 8 * i);
  }
  return key;
}

// Fills a new entry from the influences (all checked skinnable).
void FillEntry(const BodyFrameState& frame, const BoneRemap& remap, const std::uint8_t weights[4],
               const std::uint8_t slots[4], float total, RenderPaletteCacheEntry& entry) {
  Matrix captured{};
  Matrix solved{};
  for (int i = 0; i < 4; ++i) {
    if (weights[i] == 0) continue;
    const std::uint32_t m = remap.source[slots[i]];
    const Matrix* chosen = ChosenMatrix(frame, m);
    if (!chosen) return;
    const float share = static_cast<float>(weights[i]) / total;
    for (int k = 0; k < 16; ++k) {
      captured.m[k] += share * frame.native_bone[m].m[k];
      solved.m[k] += share * chosen->m[k];
    }
  }
  Matrix captured_inverse;
  Matrix solved_inverse;
  if (!IsFiniteMatrix(captured) || !IsFiniteMatrix(solved) ||
      !InvertMatrix4x4(captured, captured_inverse) || !InvertMatrix4x4(solved, solved_inverse)) {
    return;
  }
  // A blend of opposing bones can collapse toward a singular matrix whose
  // inverse would fling the vertex away.
  if (MaxAbsRowSum3(captured) * MaxAbsRowSum3(captured_inverse) > kMaxBlendCondition ||
      MaxAbsRowSum3(solved) * MaxAbsRowSum3(solved_inverse) > kMaxBlendCondition) {
    return;
  }
  entry.solved_blend = solved;
  entry.solved_inverse = solved_inverse;
  entry.delta = MulMatrix4x4(captured_inverse, solved);
  entry.valid = IsFiniteMatrix(entry.delta);
}

bool InTorsoGroup(std::uint32_t e) { return (e >= 1 && e <= 9) || e == 13; }
bool InLeftArm(std::uint32_t e) {
  return e == 14 || e == 15 || e == 16 || e == 75 || e == 76 || e == 77 || (e >= 32 && e <= 48);
}
bool InRightArm(std::uint32_t e) {
  return e == 10 || e == 11 || e == 12 || e == 71 || e == 72 || e == 73 || (e >= 49 && e <= 65);
}

enum class Seam { kNone, kLeft, kRight };

// The bone an influence of source `h` moves with. Across a seam between
// torso and arm the arm's skin follows the arm's root (the shoulder, when
// the torso holds the larger share) or its first twist bone, so the seam
// does not tear where the hand chain was solved away from the torso.
std::uint32_t SeamBone(std::uint32_t h, Seam seam, bool torso_leads) {
  switch (seam) {
    case Seam::kLeft:
      if (torso_leads) return InLeftArm(h) ? 13 : h;
      return (h >= 32 && h <= 48) || h == 15 || h == 16 || h == 76 || h == 77 ? 75 : h;
    case Seam::kRight:
      if (torso_leads) return InRightArm(h) ? 9 : h;
      return (h >= 49 && h <= 65) || h == 11 || h == 12 || h == 72 || h == 73 ? 71 : h;
    case Seam::kNone:
      break;
  }
  return h;
}

// A multiplicative mix: influence keys are small packed bytes, whose low
// bits alone would crowd a few slots.
std::size_t MixKey(std::uint64_t key) {
  const std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace

RenderPaletteCacheEntry& InfluenceCacheMap::FindOrAdd(std::uint64_t key, bool* added) {
  if (slots_.empty()) Grow();
  for (;;) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = MixKey(key) & mask;
    while (slots_[i].index != 0 && slots_[i].key != key) i = (i + 1) & mask;
    Slot& slot = slots_[i];
    if (slot.index != 0) {
      *added = false;
      return entries_[slot.index - 1];
    }
    // At most half full, so probes stay short.
    if (2 * (entries_.size() + 1) > slots_.size()) {
      Grow();
      continue;
    }
    entries_.emplace_back();
    slot.key = key;
    slot.index = static_cast<std::uint32_t>(entries_.size());
    *added = true;
    return entries_.back();
  }
}

void InfluenceCacheMap::Clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  entries_.clear();
}

void InfluenceCacheMap::Grow() {
  if (slots_.empty()) {
    // After a frame's reset: the storage it kept is reused.
    slots_.assign(64, Slot{});
    return;
  }
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(2 * old.size(), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.index == 0) continue;
    std::size_t i = MixKey(s.key) & mask;
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool GetSolvedAnchorBoneMatrix(std::uint32_t ctx, std::uint32_t mesh, Matrix* out) {
  if (!out) return false;
  const BodyFrameState& frame = ThreadBodyState().frame;
  if (!frame.active || !frame.finalized) return false;
  BoneRemap remap;
  if (!LookupBoneRemap(ctx, mesh, &remap)) return false;
  // A draw that reaches the chest or a shoulder hangs from the chest; one of
  // the lower body from the pelvis.
  std::uint32_t anchor = 1;
  for (std::uint16_t source : remap.source) {
    if (source == 5 || source == 9 || source == 13) {
      anchor = 5;
      break;
    }
  }
  if (!frame.solved_bone_valid[anchor] || !IsAffineMatrix(frame.solved_bone[anchor])) {
    return false;
  }
  *out = frame.solved_bone[anchor];
  return true;
}

bool RebaseVertexArray(const Matrix& target, const Matrix& captured_anchor,
                       const Matrix& draw_world, const Matrix& solved_anchor, const float* vertices,
                       std::uint32_t count, float* out_vertices) {
  constexpr std::uint32_t kFloats = 14;
  if (count == 0 || !vertices || !out_vertices) return false;
  Matrix captured_inverse;
  Matrix world_inverse;
  if (!InvertMatrix4x4(captured_anchor, captured_inverse) ||
      !InvertMatrix4x4(draw_world, world_inverse)) {
    return false;
  }
  const Matrix t = MulMatrix4x4(MulMatrix4x4(MulMatrix4x4(target, captured_inverse), solved_anchor),
                                world_inverse);
  Matrix t_inverse;
  if (!IsAffineMatrix(t) || !InvertMatrix4x4(t, t_inverse)) return false;

  // All or nothing: a piece is never drawn half moved.
  for (std::uint32_t v = 0; v < count; ++v) {
    float p[3];
    MapPoint(vertices + kFloats * v, t, p);
    if (!Finite3(p)) return false;
  }
  for (std::uint32_t v = 0; v < count; ++v) {
    float record[kFloats];
    std::copy(vertices + kFloats * v, vertices + kFloats * (v + 1), record);
    float* out = out_vertices + kFloats * v;
    std::copy(record, record + kFloats, out);
    MapPoint(record, t, out);
    // Normals by the inverse transpose, so a scaled piece keeps them
    // perpendicular to its surface.
    const float* n = record + 9;
    float normal[3];
    for (int j = 0; j < 3; ++j) {
      normal[j] =
          t_inverse.m[4 * j] * n[0] + t_inverse.m[4 * j + 1] * n[1] + t_inverse.m[4 * j + 2] * n[2];
    }
    const float length = std::sqrt(
        std::max(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2], 0.0f));
    if (std::isfinite(length) && length > 1e-6f) {
      for (int j = 0; j < 3; ++j) out[9 + j] = normal[j] / length;
    } else {
      out[9] = 0.0f;
      out[10] = 1.0f;
      out[11] = 0.0f;
    }
  }
  return true;
}

bool SkinVertexToSolvedPose(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t weights[4],
                            const std::uint8_t slots[4], const float position[3], std::int32_t mode,
                            float out[3]) {
  if (!position || !out || !weights || !slots) return false;
  if (mode != 0 && mode != 1) return false;
  BodyFrameState& frame = ThreadBodyState().frame;
  if (!frame.active || !frame.finalized) return false;
  RenderPaletteCache& cache = frame.palette_cache;
  if (!BindDraw(cache, ctx, mesh)) return false;

  unsigned total = 0;
  for (int i = 0; i < 4; ++i) {
    if (weights[i] == 0) continue;
    if (slots[i] >= kMaxDrawSlots || !Skinnable(cache.remap.source[slots[i]])) return false;
    total += weights[i];
  }
  if (total == 0) return false;

  // A failed entry stays, so later vertices of the same set fail at once.
  bool added = false;
  RenderPaletteCacheEntry& entry = cache.entries.FindOrAdd(InfluenceKey(weights, slots), &added);
  if (added) FillEntry(frame, cache.remap, weights, slots, static_cast<float>(total), entry);
  if (!entry.valid) return false;

  float result[3];
  MapPoint(position, mode == 0 ? entry.solved_blend : entry.solved_inverse, result);
  if (!Finite3(result)) return false;
  std::copy(result, result + 3, out);
  return true;
}

bool DeformVertexToSolvedPose(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t weights[4],
                              const std::int8_t slots[4], const float position[3], float out[3],
                              float* moved_share) {
  if (moved_share) *moved_share = 0.0f;
  if (!position || !slots || !weights || !out) return false;
  BodyFrameState& frame = ThreadBodyState().frame;
  if (!frame.active || !frame.finalized) return false;
  RenderPaletteCache& cache = frame.palette_cache;
  if (!BindDraw(cache, ctx, mesh)) return false;
  const BoneRemap& remap = cache.remap;

  // Negative slots read as 128 or more: no slot of the draw.
  std::uint32_t source[4];
  for (int i = 0; i < 4; ++i) {
    const auto slot = static_cast<std::uint8_t>(slots[i]);
    source[i] = slot < kMaxDrawSlots ? remap.source[slot] : kNoSlot;
  }
  float torso = 0.0f, left = 0.0f, right = 0.0f;
  for (int i = 0; i < 4; ++i) {
    if (weights[i] == 0 || source[i] == kNoSlot) continue;
    const auto g = static_cast<float>(weights[i]);
    if (InTorsoGroup(source[i])) torso += g;
    if (InLeftArm(source[i])) left += g;
    if (InRightArm(source[i])) right += g;
  }
  Seam seam = Seam::kNone;
  bool torso_leads = false;
  if (left > 0.0f && torso > 0.0f && right == 0.0f) {
    seam = Seam::kLeft;
    torso_leads = torso >= left;
  } else if (right > 0.0f && torso > 0.0f && left == 0.0f) {
    seam = Seam::kRight;
    torso_leads = torso >= right;
  }

  float all = 0.0f, accepted = 0.0f, moved = 0.0f;
  float sum[3] = {};
  for (int i = 0; i < 4; ++i) {
    if (weights[i] == 0) continue;
    const auto g = static_cast<float>(weights[i]);
    all += g;
    if (static_cast<std::uint8_t>(slots[i]) >= kMaxDrawSlots) continue;
    std::uint32_t h = source[i];
    if (h == 74) h = 13;
    if (h == 70) h = 9;
    const std::uint32_t m = SeamBone(h, seam, torso_leads);
    const Matrix* delta = BoneDelta(frame, cache, m);
    if (!delta) continue;
    float q[3];
    MapPoint(position, *delta, q);
    // One test for both: a q that is not finite gives a distance that is
    // not finite either, and fails the comparison.
    const float dx = q[0] - position[0], dy = q[1] - position[1], dz = q[2] - position[2];
    if (!(dx * dx + dy * dy + dz * dz <= kMaxVertexMove * kMaxVertexMove)) continue;
    accepted += g;
    if (!InNativeGroup(source[i])) moved += g;
    for (int k = 0; k < 3; ++k) sum[k] += g * q[k];
  }
  // The vertex keeps its drawn place unless nine tenths of its weight moved.
  if (all == 0.0f || accepted * 10.0f < all * 9.0f) return false;
  float result[3];
  for (int k = 0; k < 3; ++k) result[k] = sum[k] / accepted;
  if (!Finite3(result)) return false;
  std::copy(result, result + 3, out);
  if (moved_share) *moved_share = std::min(1.0f, moved / accepted);
  return true;
}

}  // namespace sorvane::vr::body_ik

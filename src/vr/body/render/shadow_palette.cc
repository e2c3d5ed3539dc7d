// The shadow palette of the local skater: the shadow pass casts the draws as
// captured, so without this the shadow's arms would stay where the guest
// drew them while the visible arms follow the controllers. The arm slots
// take the solved arm's motion relative to the shoulder; everything else
// keeps its captured pose, which the solved torso follows closely enough
// for a shadow.

#include "vr/body/render/shadow_palette.h"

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

constexpr float kMaxArmShift = 1.25f;  // per unit of world scale, at least this

// Finite with column 3 within 0.001 of (0, 0, 0, 1).
bool NearlyAffine(const Matrix& m) {
  return IsFiniteMatrix(m) && std::fabs(m.m[3]) <= 0.001f && std::fabs(m.m[7]) <= 0.001f &&
         std::fabs(m.m[11]) <= 0.001f && std::fabs(m.m[15] - 1.0f) <= 0.001f;
}

float TranslationLength(const Matrix& m) {
  return std::sqrt(m.m[12] * m.m[12] + m.m[13] * m.m[13] + m.m[14] * m.m[14]);
}

bool RowsFinite(const float* rows) {
  return std::all_of(rows, rows + 12, [](float v) { return std::isfinite(v); });
}

}  // namespace

bool GetSolvedDeltaForSourceBone(std::int32_t source_bone, Matrix* out) {
  if (!out || source_bone < 0 || source_bone >= static_cast<std::int32_t>(kMaxSourceBones)) {
    return false;
  }
  const BodyFrameState& frame = ThreadBodyState().frame;
  const auto k = static_cast<std::uint32_t>(source_bone);
  Matrix inverse;
  if (!frame.native_bone_valid[k] || !frame.solved_bone_valid[k] ||
      !InvertMatrix4x4(frame.native_bone[k], inverse)) {
    return false;
  }
  const Matrix delta = MulMatrix4x4(inverse, frame.solved_bone[k]);
  if (!NearlyAffine(delta)) return false;
  *out = delta;
  return true;
}

ShadowArmDeltas BuildShadowArmDeltas(std::int32_t side) {
  static constexpr std::int32_t kBones[2][3] = {{13, 75, 76}, {9, 71, 72}};
  ShadowArmDeltas result;
  if (side != 0 && side != 1) return result;
  Matrix shoulder, first_twist, second_twist, shoulder_inverse;
  if (!GetSolvedDeltaForSourceBone(kBones[side][0], &shoulder) ||
      !GetSolvedDeltaForSourceBone(kBones[side][1], &first_twist) ||
      !GetSolvedDeltaForSourceBone(kBones[side][2], &second_twist) ||
      !InvertMatrix4x4(shoulder, shoulder_inverse)) {
    return result;
  }
  const Matrix upper = MulMatrix4x4(shoulder_inverse, first_twist);
  const Matrix lower = MulMatrix4x4(shoulder_inverse, second_twist);
  if (!NearlyAffine(upper) || !NearlyAffine(lower)) return result;
  // An arm solved a long way from its drawn pose would throw the shadow's
  // arm off the body.
  const float scale = ThreadBodyState().frame.tracking.worldScale;
  const float limit = std::max(kMaxArmShift, kMaxArmShift * scale);
  const float upper_shift = TranslationLength(upper);
  const float lower_shift = TranslationLength(lower);
  if (!std::isfinite(upper_shift) || !std::isfinite(lower_shift) || upper_shift > limit ||
      lower_shift > limit) {
    return result;
  }
  result.valid = true;
  result.upper = upper;
  result.lower = lower;
  return result;
}

bool PrepareShadowPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                          std::uint32_t bone_count) {
  const BodyFrameState& frame = ThreadBodyState().frame;
  if (!frame.active || !palette_rows || bone_count == 0 || !frame.finalized) return false;
  BoneRemap remap;
  if (!LookupBoneRemap(ctx, mesh, &remap)) return false;
  const ShadowArmDeltas arm[2] = {BuildShadowArmDeltas(0), BuildShadowArmDeltas(1)};

  bool written = false;
  const std::uint32_t slots = std::min(bone_count, kMaxDrawSlots);
  for (std::uint32_t i = 0; i < slots; ++i) {
    const std::uint32_t m = remap.source[i];
    float* rows = palette_rows + 12 * std::size_t{i};
    if (m >= kMaxSourceBones || !RowsFinite(rows)) continue;
    const Matrix* delta = nullptr;
    if (m == 14 || m == 75) {
      delta = arm[0].valid ? &arm[0].upper : nullptr;
    } else if (m == 15 || m == 16 || m == 76 || m == 77 || (m >= 32 && m <= 48)) {
      delta = arm[0].valid ? &arm[0].lower : nullptr;
    } else if (m == 10 || m == 71) {
      delta = arm[1].valid ? &arm[1].upper : nullptr;
    } else if (m == 11 || m == 12 || m == 72 || m == 73 || (m >= 49 && m <= 65)) {
      delta = arm[1].valid ? &arm[1].lower : nullptr;
    }
    if (!delta) continue;
    const Matrix moved = MulMatrix4x4(PaletteRowsToMatrix(rows), *delta);
    if (!NearlyAffine(moved) || !IsAffineMatrix(moved)) continue;
    float moved_rows[12];
    MatrixToPaletteRows(moved, moved_rows);
    if (std::equal(moved_rows, moved_rows + 12, rows)) continue;
    std::copy(moved_rows, moved_rows + 12, rows);
    written = true;
  }
  return written;
}

}  // namespace sorvane::vr::body_ik

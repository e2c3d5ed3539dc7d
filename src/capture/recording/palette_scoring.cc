#include "capture/recording/palette_scoring.h"

#include <cmath>

#include "capture/published_camera.h"
#include "qel/core/byte_order.h"

namespace sorvane::native_scene {

namespace {

// c4 within this distance of the camera (squared) is the eye position.
constexpr float kEyeDistance2 = 25.0f;
constexpr float kWideWindow = 6.0f;
constexpr float kTightWindow = 1.5f;

// What may sit in the register before a palette: a row of length at most
// 0.05, the marker row (1, 0, 0, w) with |w| <= 1.5, or (1, 0, huge, 0).
constexpr float kHuge = 1e7f;
constexpr float kEntryNearZero2 = 0.0025f;
constexpr float kEntryTolerance = 0.001f;
constexpr float kMarkerMaxW = 1.5f;

// Below 1e7 in magnitude; false for NaN.
bool Bounded(float value) { return std::fabs(value) < kHuge; }

bool ReadRegister(const std::uint8_t* base, std::uint32_t vs, std::uint32_t reg, float (&out)[4]) {
  const std::uint64_t address = std::uint64_t{vs} + 16u * std::uint64_t{reg};
  if (address > 0xFFFFFFFFu) return false;
  std::uint8_t raw[16];
  if (!ReadGuestBytes(base, static_cast<std::uint32_t>(address), raw, sizeof(raw))) return false;
  for (int i = 0; i < 4; ++i) out[i] = qel::LoadBigEndian<float>(raw + 4 * i);
  return true;
}

// Whether c4 is the eye position; false while the camera is unknown or c4
// cannot be read. `near` is meaningful only when the result is true.
bool EyeDistanceKnown(const std::uint8_t* base, std::uint32_t vs, bool& near) {
  const CameraPosition camera = PublishedCameraPosition();
  if (!camera.known()) return false;
  float c4[4];
  if (!ReadRegister(base, vs, 4, c4)) return false;
  const float dx = c4[0] - camera.x;
  const float dy = c4[1] - camera.y;
  const float dz = c4[2] - camera.z;
  const float distance2 = dx * dx + dy * dy + dz * dz;
  // Both tests false for a NaN: such a c4 is neither the eye nor clear of it.
  if (distance2 < kEyeDistance2) {
    near = true;
    return true;
  }
  if (distance2 >= kEyeDistance2) {
    near = false;
    return true;
  }
  return false;
}

}  // namespace

int ScorePaletteBase(const PaletteScorer& scorer, std::uint32_t first, float& spread,
                     bool* all_in) {
  const float* m = scorer.view_projection;
  float minimum[3] = {1e9f, 1e9f, 1e9f};
  float maximum[3] = {-1e9f, -1e9f, -1e9f};
  int skinned = 0;
  int wide = 0;
  int tight = 0;
  bool usable = true;
  for (const VertexSample& sample : scorer.samples) {
    float p[3];
    if (SkinPositionGuest(scorer.base, scorer.vs, first, sample, p, usable) == 0) continue;
    ++skinned;
    for (int axis = 0; axis < 3; ++axis) {
      minimum[axis] = std::fmin(minimum[axis], p[axis]);
      maximum[axis] = std::fmax(maximum[axis], p[axis]);
    }
    const float w = m[12] * p[0] + m[13] * p[1] + m[14] * p[2] + m[15];
    if (!(w > 0.0f)) continue;
    const float s = std::fmax(w, 1.0f);
    const float x = std::fabs(m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3]);
    const float y = std::fabs(m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7]);
    if (x <= kWideWindow * s && y <= kWideWindow * s) ++wide;
    if (x <= kTightWindow * s && y <= kTightWindow * s) ++tight;
  }
  // Neither failure reports a spread or is all in, so that no relaxed accept
  // takes a palette whose bones collapse.
  if (skinned == 0 || !usable) {
    spread = 0.0f;
    if (all_in) *all_in = false;
    return skinned == 0 ? -1 : -2;
  }
  float sum = 0.0f;
  for (int axis = 0; axis < 3; ++axis) {
    const float d = maximum[axis] - minimum[axis];
    sum += d * d;
  }
  spread = std::sqrt(sum);
  if (all_in) *all_in = skinned >= 2 && wide == skinned;
  return tight * 16 / skinned;
}

bool PaletteBaseScoreInRange(const PaletteScorer& scorer, std::uint32_t first, int* score) {
  float spread = 0.0f;
  const int result = ScorePaletteBase(scorer, first, spread);
  if (score) *score = result;
  return result > 7 && scorer.spread_min <= spread && spread <= scorer.spread_max;
}

bool ClassifyPaletteProbe(const std::uint8_t* base, std::uint32_t vs, std::uint32_t first) {
  bool near = false;
  switch (first) {
    case 4:
      if (!PublishedCameraPosition().known()) return true;
      return EyeDistanceKnown(base, vs, near) && !near;
    case 5:
      return PaletteEntryPlausible(base, vs, 4);
    case 7:
      return EyeDistanceKnown(base, vs, near) && near;
    case 8:
      return EyeDistanceKnown(base, vs, near) && near && PaletteEntryPlausible(base, vs, 7);
    default:
      return false;
  }
}

bool PaletteEntryNearReference(const std::uint8_t* base, std::uint32_t vs) {
  bool near = false;
  return EyeDistanceKnown(base, vs, near) && near;
}

bool PaletteEntryPlausible(const std::uint8_t* base, std::uint32_t vs, std::uint32_t reg) {
  float c[4];
  if (!ReadRegister(base, vs, reg, c)) return false;
  const bool near_one =
      std::fabs(c[0] - 1.0f) <= kEntryTolerance && std::fabs(c[1]) <= kEntryTolerance;
  if (Bounded(c[0]) && Bounded(c[1]) && Bounded(c[2]) && Bounded(c[3])) {
    if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] <= kEntryNearZero2) return true;
    // The marker row some shaders put before the palette.
    return near_one && std::fabs(c[2]) <= kEntryTolerance && std::fabs(c[3]) <= kMarkerMaxW;
  }
  // A huge (or NaN) component: only the (1, 0, huge, 0) filler passes.
  return near_one && std::fabs(c[3]) <= kEntryTolerance && std::fabs(c[2]) >= kHuge;
}

}  // namespace sorvane::native_scene

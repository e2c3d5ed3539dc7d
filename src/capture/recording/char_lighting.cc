/*
 * Turns the pixel constants of a character draw into an 18-register lighting block.
 * CaptureCharLighting reads the registers once, probes them under the item's family and then under
 * fallback layouts, fills a local block by the rules of the layout that matched, and copies it to
 * the item as its last step. The same block is kept by mesh for LastCharLighting, and a family-2
 * draw may also refresh the scale triple. EffectiveItemFade later reads opacity back out of the
 * block, so the register meanings chosen in the capture and the fade must stay in step.
 */
#include "capture/recording/char_lighting.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "capture/capture_state_owner.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/render_state_notes.h"
#include "capture/scene_frame.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"

namespace sorvane::native_scene {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The registers any family reads: up to c33 (family 2, variant 1: rows
// c26..c33).
constexpr std::uint32_t kLightingRegisters = 34;

struct PixelConstants {
  float c[kLightingRegisters][4];
};

// Has the layout of the item's `char_lighting`, so the two are copied with one memcpy. Registers
// that a family does not fill keep the zeros of the initialiser.
struct Block {
  float r[18][4];
};

// The light, key and exposure registers of each family's probe; families
// other than 1..5 use the last row.
struct ProbeRegisters {
  std::uint32_t light;
  std::uint32_t key;
  std::uint32_t exposure;
};
// Indexed by family number, so the row order must follow the enum. The variant is added to all
// three registers: family 4 with variant 1 reads its light from c5, its key from c17 and its
// exposure from c9.z.
constexpr ProbeRegisters kProbeRegisters[] = {
    {9, 15, 13},  // any other family
    {0, 6, 4},    // kCharacterDefault
    {9, 15, 13},  // kCharacterOther
    {9, 15, 13},  // kCharacterVorozeRerev
    {4, 16, 8},   // kCharacterHair
    {4, 15, 8},   // kCharacterDefaultHair
};

// The map is emptied when it has grown past this at a store.
constexpr std::size_t kMaxLastLighting = 4096;

// The rejection log: the first 16, then every 2048th.
constexpr std::uint64_t kLoggedFirstRejections = 16;
constexpr std::uint64_t kRejectionLogInterval = 2048;

// Render thread only (see the header).
struct LightingRecords {
  std::unordered_map<std::uint32_t, Block> last_lighting;
  CharScaleTriple scale_triple;
};
LightingRecords& records() { return CaptureState::Record<LightingRecords>(); }

// One guarded read covers all 544 bytes (34 registers of 16), so a block whose tail is unreadable
// fails even for a family that needs just the low registers. `out` is written only after the read
// succeeded.
bool ReadPixelConstants(const std::uint8_t* base, std::uint32_t ps, PixelConstants& out) {
  std::uint8_t raw[16 * kLightingRegisters];
  if (!ReadGuestBytes(base, ps, raw, sizeof(raw))) return false;
  for (std::uint32_t r = 0; r < kLightingRegisters; ++r) {
    for (int i = 0; i < 4; ++i) out.c[r][i] = qel::LoadBigEndian<float>(raw + 16 * r + 4 * i);
  }
  return true;
}

// In [low, high); false for a NaN.
bool InRange(float value, float low, float high) { return value >= low && value < high; }

// To [low, high]: a NaN becomes `low`.
float Clamp(float value, float low, float high) {
  // The negated test is what sends a NaN to `low`; written as `value < low`, a NaN would pass
  // through both tests.
  if (!(value >= low)) return low;
  if (value > high) return high;
  return value;
}

// Zero unless below 64 in magnitude.
float Bounded64(float value) { return std::fabs(value) < 64.0f ? value : 0.0f; }

// The outputs are filled as the tests proceed, so after a failure they show the values that were
// refused.
bool Probe(const PixelConstants& pc, std::uint32_t family, std::uint32_t variant,
           float (&light)[3], float& exposure, float (&key)[3]) {
  const ProbeRegisters& regs = kProbeRegisters[family <= kCharacterDefaultHair ? family : 0];
  const float* l = pc.c[regs.light + variant];
  for (int i = 0; i < 3; ++i) light[i] = l[i];
  for (int i = 0; i < 3; ++i) {
    // Written as a negation so that a NaN fails too.
    if (!(std::fabs(light[i]) < 4.0f)) return false;
  }
  if (!(std::fabs(l[3]) < 1.0f)) return false;
  exposure = pc.c[regs.exposure + variant][2];
  const float* k = pc.c[regs.key + variant];
  for (int i = 0; i < 3; ++i) {
    key[i] = k[i];
    if (!InRange(key[i], 0.0f, 64.0f)) return false;
  }
  // A squared length in (0.25, 2.25) means a length between 0.5 and 1.5, so the light direction
  // need not be normalised.
  const float length2 = light[0] * light[0] + light[1] * light[1] + light[2] * light[2];
  return length2 > 0.25f && length2 < 2.25f && exposure > 0.25f && exposure < 16.0f;
}

// kCharacterDefault and kCharacterOther: false when the capture stops.
bool CaptureShRows(const PixelConstants& pc, std::uint32_t family, std::uint32_t variant,
                   const CapturedItem& item, Block& block) {
  // `b` is the base of the scalar registers and `r` the first of nine coefficient rows. Family 2
  // with variant 1 gives b = 10 and r = 25, so its rows end at c33, the last register read.
  const std::uint32_t b = family == kCharacterDefault ? variant : 9 + variant;
  const std::uint32_t r = family == kCharacterDefault ? 14 : 24 + variant;
  const auto c = [&](std::uint32_t n) -> const float* { return pc.c[n]; };
  const float l = c(b + 10)[3];
  const float m = c(b + 12)[1];
  // These two scalars decide the whole capture; the tests further down merely leave their own part
  // of the block at zero.
  if (!InRange(l, 0.0f, 16.0f) || !(std::fabs(m) < 8.0f)) return false;
  block.r[2][3] = l;
  float t[3];
  for (int i = 0; i < 3; ++i) t[i] = Bounded64(c(r)[i]);
  for (std::uint32_t n = 1; n <= 8; ++n) {
    // Rows 1 to 3 are weighted by m, rows 4 to 8 by m squared, and row 7 by a further 3. With m =
    // 0.5 the weights are 0.5, 0.25 and 0.75.
    const float w = n <= 3 ? m : n == 7 ? 3.0f * m * m : m * m;
    for (int i = 0; i < 3; ++i) block.r[3 + n][i] = Bounded64(c(r + n)[i] * w);
  }
  // Subtracts row 7 without its weight. With the factor 3 above, this splits a term c * (3 * m² *
  // x - 1) into a coefficient and a constant.
  for (int i = 0; i < 3; ++i) block.r[3][i] = t[i] - c(r + 7)[i];
  if (family == kCharacterOther) {
    const float* a = c(23 + variant);
    if (InRange(a[0], 0.0f, 16.0f) && InRange(a[1], 0.0f, 16.0f) && InRange(a[2], 0.0f, 16.0f)) {
      block.r[12][0] = a[0];
      block.r[12][1] = a[1];
      block.r[12][2] = a[2];
      block.r[12][3] = 1.0f;
    }
  }
  const float scalar = c(b + 5)[1];
  if (scalar > 0.25f && scalar < 4.0f) block.r[13][3] = scalar;
  const auto rgb_in = [](const float* v, float high) {
    return InRange(v[0], 0.0f, high) && InRange(v[1], 0.0f, high) && InRange(v[2], 0.0f, high);
  };
  // The extended registers are taken together or not at all, so r15 to r17 cannot hold a mix of
  // accepted and refused values.
  if (InRange(c(b + 5)[2], 0.0f, 512.0f) && InRange(c(b + 6)[3], 0.0f, 512.0f) &&
      rgb_in(c(b + 7), 64.0f) && rgb_in(c(b + 8), 64.0f) && rgb_in(c(b + 11), 64.0f) &&
      InRange(c(b + 7)[3], 0.5f, 512.0f) && InRange(c(b + 8)[3], 0.5f, 512.0f)) {
    block.r[14][3] = c(b + 5)[2];
    std::memcpy(block.r[15], c(b + 7), sizeof(block.r[15]));
    std::memcpy(block.r[16], c(b + 8), sizeof(block.r[16]));
    std::memcpy(block.r[17], c(b + 11), sizeof(block.r[17]));
    // Must follow the memcpy, which also copied the w of c(b + 11) into this place.
    block.r[17][3] = c(b + 6)[3];
  }
  block.r[14][0] = Clamp(c(b + 13)[0], 0.0f, 1.0f);
  if (item.alpha_layer == 1 && item.alpha_tex != 0) block.r[14][2] = 1.0f;
  return true;
}

// The ambient terms of families 3, 6 and 7 from c19.w; false when it is out
// of range.
bool CaptureAmbient(const PixelConstants& pc, Block& block) {
  const float h = pc.c[19][3];
  if (!InRange(h, 0.0f, 16.0f)) return false;
  // The three terms are fixed fractions of one scalar: c19.w = 2 gives 0.2, 0.35 and 0.6.
  block.r[2][0] = 0.1f * h;
  block.r[2][1] = 0.175f * h;
  block.r[2][2] = 0.3f * h;
  return true;
}

// With a count of 3 the w of the target register is left for the caller to set.
void ClampInto(float* out, const float* in, int count, float low, float high) {
  for (int i = 0; i < count; ++i) out[i] = Clamp(in[i], low, high);
}

void StoreLastLighting(std::uint32_t mesh, const Block& block) {
  // Tested before the insertion, so the map can reach 4097 entries; the next store then empties
  // it, even for a mesh already present. The in-place clear below needs more than 32768 buckets at
  // that size.
  if (records().last_lighting.size() > kMaxLastLighting) {
    // A sparse table is cleared in place; a dense one is dropped with its
    // buckets.
    if (records().last_lighting.size() < records().last_lighting.bucket_count() / 8) {
      records().last_lighting.clear();
    } else {
      std::unordered_map<std::uint32_t, Block>().swap(records().last_lighting);
    }
  }
  records().last_lighting[mesh] = block;
}

}  // namespace

CharLightingStats& char_lighting_stats() {
  return CaptureState::Record<CharLightingStats>();
}

bool ProbeCharLightRows(const std::uint8_t* base, std::uint32_t ps, std::uint32_t family,
                        std::uint32_t variant, float (&light)[3], float& exposure,
                        float (&key)[3]) {
  // Refused before any read, with the outputs untouched; a larger variant would shift the probe
  // onto unrelated registers.
  if (variant > 1) return false;
  PixelConstants pc;
  if (!ReadPixelConstants(base, ps, pc)) return false;
  return Probe(pc, family, variant, light, exposure, key);
}

void CaptureCharLighting(const std::uint8_t* base, CapturedItem& item) {
  const std::uint32_t ps = CurrentPixelConstantBlock();
  if (item.fam == kNotCharacter || ps == 0) return;
  CharLightingStats& stats = char_lighting_stats();
  // Counted before the read, so attempts exceed captures plus rejections by the draws with an
  // unreadable block or a failed family test.
  stats.attempts.fetch_add(1, kRelaxed);
  PixelConstants pc;
  if (!ReadPixelConstants(base, ps, pc)) return;

  float light[3] = {};
  float exposure = 0.0f;
  float key[3] = {};
  const auto probe = [&](std::uint32_t family, std::uint32_t variant) {
    // Cleared before each probe so that values from an earlier layout do not linger. A rejection
    // line therefore shows the values of the last layout tried, family 2 with variant 1, beside
    // the item's own family.
    light[0] = light[1] = light[2] = 0.0f;
    key[0] = key[1] = key[2] = 0.0f;
    exposure = 0.0f;
    return Probe(pc, family, variant, light, exposure, key);
  };
  std::uint32_t family = item.fam;
  std::uint32_t variant = 0;
  bool found = probe(family, 0);
  // A kCharacterOther draw may carry kCharacterDefault constants, or the editor's layout
  // shifted by one register.
  if (!found && item.fam == kCharacterOther && probe(kCharacterDefault, 0)) {
    found = true;
    family = kCharacterDefault;
  }
  if (!found && probe(kCharacterOther, 1)) {
    found = true;
    family = kCharacterOther;
    variant = 1;
  }
  if (!found) {
    const std::uint64_t n = stats.rejections.fetch_add(1, kRelaxed);
    if (n < kLoggedFirstRejections || n % kRejectionLogInterval == 0) {
      QEL_LOG_DEBUG(qel::log::core(),
                    "native-scene: char capture REJECTED fam={} light=({:.3f},{:.3f},{:.3f}) "
                    "expo={:.3f} key=({:.3f},{:.3f},{:.3f})",
                    item.fam, light[0], light[1], light[2], exposure, key[0], key[1], key[2]);
    }
    return;
  }

  Block block = {};
  for (int i = 0; i < 3; ++i) {
    block.r[0][i] = light[i];
    block.r[1][i] = key[i];
  }
  block.r[1][3] = exposure;
  const auto& c = pc.c;
  // Selects by the layout that matched, which can differ from `item.fam` after a fallback.
  switch (family) {
    case kCharacterDefault:
    case kCharacterOther:
      if (!CaptureShRows(pc, family, variant, item, block)) return;
      break;
    case kCharacterVorozeRerev:
      if (!CaptureAmbient(pc, block)) return;
      ClampInto(block.r[12], c[22], 3, 0.0f, 4.0f);
      block.r[12][3] = 1.0f;
      ClampInto(block.r[13], c[23], 3, 0.0f, 4.0f);
      block.r[14][0] = Clamp(c[21][0], 0.0f, 1.0f);
      break;
    case kCharacterVehicle:
    case kCharacterVehicleGlass: {
      if (!CaptureAmbient(pc, block)) return;
      block.r[0][3] = Clamp(c[15][3], 1.0f, 64.0f);
      ClampInto(block.r[3], c[16], 4, 0.0f, 64.0f);
      float s = 0.0f;
      if (family == kCharacterVehicle) {
        ClampInto(block.r[12], c[21], 3, 0.0f, 4.0f);
        ClampInto(block.r[13], c[22], 3, 0.0f, 4.0f);
        s = c[20][0];
      } else {
        ClampInto(block.r[12], c[18], 3, 0.0f, 4.0f);
        // Glass multiplies two scalars: c18.w = 0.5 and c20.x = 0.8 give a blend of 0.4.
        s = c[18][3] * c[20][0];
      }
      block.r[12][3] = 1.0f;
      block.r[14][0] = Clamp(s, 0.0f, 1.0f);
      break;
    }
    case kCharacterHair:
    case kCharacterDefaultHair:
      block.r[2][3] = Clamp(c[14][3] / 4.0f, 0.0f, 4.0f);
      block.r[0][3] = Clamp(family == kCharacterHair ? c[11][3] : c[9][2], 1.0f, 64.0f);
      ClampInto(block.r[13], family == kCharacterHair ? c[17] : c[10], 3, 0.0f, 8.0f);
      // For the two hair families the opacity goes into r13.w, and r14.x is fixed at 1. In
      // families 1 and 2, r13.w holds a different scalar.
      block.r[13][3] = Clamp(family == kCharacterHair ? c[15][0] : c[16][0], 0.0f, 4.0f);
      block.r[14][0] = 1.0f;
      break;
    default:
      break;
  }
  // A value above zero is what EffectiveItemFade takes as the sign of a captured block.
  block.r[14][1] = static_cast<float>(family);
  if (family == kCharacterOther) {
    const float* s = c[8 + variant];
    // Accepts only three positive, non-decreasing values below 0.1, such as 0.01, 0.02, 0.05;
    // otherwise the earlier triple stays.
    if (0.0f < s[0] && s[0] <= s[1] && s[1] <= s[2] && s[2] < 0.1f) {
      records().scale_triple.scale[0] = s[0];
      records().scale_triple.scale[1] = s[1];
      records().scale_triple.scale[2] = s[2];
      records().scale_triple.scene_frame = SceneFrameNumber();
      records().scale_triple.valid = true;
    }
  }
  std::memcpy(item.char_lighting, block.r, sizeof(block.r));
  stats.captures.fetch_add(1, kRelaxed);
  StoreLastLighting(item.mesh, block);
}

void CaptureHairTint(const std::uint8_t* base, CapturedItem& item) {
  const std::uint32_t ps = CurrentPixelConstantBlock();
  if (ps == 0) return;
  std::uint8_t raw[16];
  if (!ReadGuestBytes(base, ps + 16u * 17u, raw, sizeof(raw))) return;
  float c17[3];
  for (int i = 0; i < 3; ++i) {
    c17[i] = qel::LoadBigEndian<float>(raw + 4 * i);
    // Checked on a local copy, so a bad component leaves the whole anchor unchanged.
    if (!(c17[i] >= 0.0f && c17[i] <= 4.0f)) return;
  }
  item.palette_anchor[0] = c17[0];
  item.palette_anchor[1] = c17[1];
  item.palette_anchor[2] = c17[2];
  item.palette_anchor[3] = 1.0f;
}

float EffectiveItemFade(const CapturedItem& item) {
  const float(&r)[18][4] = item.char_lighting;
  const bool captured = r[14][1] > 0.0f;
  const float alpha_row_13 = Clamp(r[13][3], 0.0f, 1.0f);
  const float alpha_row_14 = Clamp(r[14][0], 0.0f, 1.0f);
  const std::uint8_t fam = item.fam;
  // A negative `fade` means none was served, and the captured row alone decides below. With a fade
  // of 0.8 and a captured hair alpha of 0.5, the result is 0.5.
  if (item.fade >= 0.0f && fam != kNotCharacter && fam <= kCharacterVehicleGlass) {
    const float q = std::fmin(item.fade, 1.0f);
    if ((fam == kCharacterHair || fam == kCharacterDefaultHair) && captured)
      return std::fmin(alpha_row_13, q);
    if (fam == kCharacterVehicleGlass && captured) return std::fmin(alpha_row_14, q);
    return q;
  }
  if (!captured) return 1.0f;
  switch (fam) {
    case kCharacterDefault:
    case kCharacterOther:
    case kCharacterVorozeRerev:
    case kCharacterVehicle:
    case kCharacterVehicleGlass:
      return alpha_row_14;
    case kCharacterHair:
    case kCharacterDefaultHair:
      return alpha_row_13;
    default:
      return 1.0f;
  }
}

bool LastCharLighting(std::uint32_t mesh, float (&block)[18][4]) {
  const auto found = records().last_lighting.find(mesh);
  if (found == records().last_lighting.end()) return false;
  // `block` is a reference to an array, so sizeof is the full 288 bytes and not the size of a
  // pointer.
  std::memcpy(block, found->second.r, sizeof(block));
  return true;
}

CharScaleTriple LastCharScaleTriple() { return records().scale_triple; }

}  // namespace sorvane::native_scene

/*
 * Decides whether a draw is captured with a bone palette, as a rigid mesh with one world matrix,
 * or not at all. CaptureSkinnedState is the entry: it turns down auxiliary perspective passes,
 * then finds a palette base with RefinePaletteBase and copies from it, or sends an unskinned
 * garment to CaptureRigidGarment. The choice of a base or bank rests largely on projecting a few
 * mesh vertices through c0..c3 and counting those that land near the view. Results go into the
 * CapturedItem and outcomes into shared relaxed counters. SkinnedExtentPlausible is a separate
 * test for an item that already has its bones.
 */
#include "capture/recording/skinned_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/capture_state_owner.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/vertex_constants.h"
#include "capture/recording/char_lighting.h"
#include "capture/recording/palette_scoring.h"
#include "capture/stores/entity_identity.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"

QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_ropa_world_primary);

namespace sorvane::native_scene {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The constant block holds 256 registers; a palette keeps 252 of them.
constexpr std::uint32_t kConstantRegisters = 256;
constexpr std::uint32_t kPaletteRegisters = kPaletteFloats / 4;
constexpr float kMaxPaletteValue = 1e7f;

// The garment banks: rows c188..c190 with c191 = (0, 0, 0, 1), or c191..c193
// with c194; c4 (or c7) flags a skinned garment.
constexpr std::uint32_t kLowBank = 188;
constexpr std::uint32_t kHighBank = 191;
constexpr std::uint32_t kHighLayout = 7;

// c0..c3 values at or above this make a draw untestable.
constexpr float kMaxViewProjection = 1e9f;

// Samples of the extent test.
constexpr std::uint32_t kExtentSamples = 32;

// The address of register `reg` of the block, or false past 4 GiB.
bool RegisterAddress(std::uint32_t vs, std::uint32_t reg, std::uint32_t& address) {
  // Summed in 64 bits so that a wrap shows: vs 0xFFFFFFF0 with register 1 gives 0x100000000 and is
  // refused, where 32 bits would give address 0.
  const std::uint64_t at = std::uint64_t{vs} + 16u * std::uint64_t{reg};
  if (at > 0xFFFFFFFFu) return false;
  address = static_cast<std::uint32_t>(at);
  return true;
}

// `count` registers from c(first), in host order (at most 16).
bool ReadRegisters(const std::uint8_t* base, std::uint32_t vs, std::uint32_t first,
                   std::uint32_t count, float (*out)[4]) {
  std::uint8_t raw[16 * 16];
  std::uint32_t address = 0;
  // 16 registers fill `raw` exactly. `out` needs room for `count` rows and is written only after
  // the whole read succeeds.
  if (count > 16 || !RegisterAddress(vs, first, address)) return false;
  if (!ReadGuestBytes(base, address, raw, 16u * count)) return false;
  for (std::uint32_t r = 0; r < count; ++r) {
    for (int i = 0; i < 4; ++i) out[r][i] = qel::LoadBigEndian<float>(raw + 16 * r + 4 * i);
  }
  return true;
}

// (0, 0, 0, 1) within 1e-4.
bool IsLastMatrixRow(const float (&c)[4]) {
  return std::fabs(c[0]) <= 1e-4f && std::fabs(c[1]) <= 1e-4f && std::fabs(c[2]) <= 1e-4f &&
         std::fabs(c[3] - 1.0f) <= 1e-4f;
}

// Transforms a point with an implied w of 1, so row[3] is added as the translation.
float Dot4(const float* row, const float (&p)[3]) {
  return row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3];
}

// The view-projection and the six reference samples of a testable item.
bool PrepareScorer(const std::uint8_t* base, std::uint32_t vs, const CapturedItem& item,
                   PaletteScorer& scorer) {
  // The stride test comes first to keep the division from dividing by zero. A buffer of 100 bytes
  // with stride 64 holds one whole vertex and is turned down.
  if (item.stride == 0 || item.vb_bytes / item.stride < 2) return false;
  float c[4][4];
  if (!ReadRegisters(base, vs, 0, 4, c)) return false;
  std::memcpy(scorer.view_projection, c, sizeof(scorer.view_projection));
  for (float value : scorer.view_projection) {
    // Written as a negated "less than" so that NaN is refused along with infinities and huge
    // values.
    if (!(std::fabs(value) < kMaxViewProjection)) return false;
  }
  scorer.base = base;
  scorer.vs = vs;
  return SampleVertexPositions(base, item, kPaletteReferenceSamples, scorer.samples);
}

// World row i = (q0[i], q1[i], q2[i], 0), row 3 = (q0.w, q1.w, q2.w, 1).
void SetWorldFromRows(const float (&q)[12], float (&world)[16]) {
  for (int i = 0; i < 3; ++i) {
    world[4 * i] = q[i];
    world[4 * i + 1] = q[4 + i];
    world[4 * i + 2] = q[8 + i];
    world[4 * i + 3] = 0.0f;
  }
  // The translation moves from the fourth column to the last row: q rows (1,0,0,5), (0,1,0,6),
  // (0,0,1,7) give world[12..14] = 5, 6, 7.
  world[12] = q[3];
  world[13] = q[7];
  world[14] = q[11];
  world[15] = 1.0f;
}

// Clears the skinned mark and the bones together with setting the world, so the item never
// describes both kinds of mesh at once.
void MakeRigid(const float (&q)[12], CapturedItem& item) {
  SetWorldFromRows(q, item.world);
  item.skinned = 0;
  item.bones.clear();
}

// Counts a refusal; false.
bool Refuse() {
  skinned_capture_stats().refused.fetch_add(1, kRelaxed);
  return false;
}

// A garment drawn rigid: its world from the bank R, or from its owner.
bool CaptureRigidGarment(const std::uint8_t* base, std::uint32_t vs, std::uint32_t b,
                         std::uint32_t bank_register, CapturedItem& item) {
  namespace entity = native_entity;
  if (entity::IsNotEntityTarget(base, item.ctx, item.vb_obj)) return Refuse();
  std::uint32_t r = bank_register;
  float bank[12];
  float last[1][4];
  // The three rows must look like a matrix and the register after them must be its last row; a
  // bank that is only partly written tends to fail one of the two.
  bool accepted = ReadPlausibleRows(base, vs, r, bank) &&
                  ReadRegisters(base, vs, r + 3, 1, last) && IsLastMatrixRow(last[0]);
  // The high bank torn, the low one whole: its last row is c191.
  if (!accepted && b >= kHighLayout && ReadRegisters(base, vs, kHighBank, 1, last) &&
      IsLastMatrixRow(last[0]) && ReadPlausibleRows(base, vs, kLowBank, bank)) {
    // `r` has to follow the switch, because ScoreBankRows reads the rows again from the constants
    // and must score the ones now in `bank`.
    r = kLowBank;
    accepted = true;
  }
  if (accepted) {
    bool all_in = false;
    // A score of 8 or more, three of the six samples, passes outright. Two samples give 2 * 16 / 6
    // = 5 and pass only if all six meet the wide limits. An untestable item scores -1 with all_in
    // still false, so it falls through to the owner's world.
    if (ScoreBankRows(base, vs, r, item, &all_in) <= 7) {
      if (all_in) {
        skinned_capture_stats().garments_relaxed.fetch_add(1, kRelaxed);
      } else {
        accepted = false;
      }
    }
  }
  float served[12];
  if (accepted) {
    // `served` is filled only if the switch is on and the owner has a world to give; otherwise the
    // bank is used and `served` must not be read.
    const bool primary = QEL_FLAG(sorvane_native_render_scene_entity_ropa_world_primary).load() &&
                         entity::ServeRopaWorld(base, item.ctx, item.vb_obj, served);
    if (primary) entity::NoteAcceptedWorldCompare(bank, served);
    MakeRigid(primary ? served : bank, item);
    skinned_capture_stats().garments_rigid.fetch_add(1, kRelaxed);
    // Passes the world read from the constants, even when the item itself took the served one.
    entity::ObserveRopaWorld(base, item.ctx, bank);
    if (item.hair == 1) CaptureHairTint(base, item);
    CaptureCharLighting(base, item);
    return true;
  }
  // Reached when no bank was accepted. garments_rigid counts only garments with an accepted bank,
  // so this path leaves it alone.
  if (entity::ServeRopaWorld(base, item.ctx, item.vb_obj, served)) {
    MakeRigid(served, item);
    return true;
  }
  return Refuse();
}

// Copies the palette from c(first): up to c255 through the guarded read
// (the block ends there), zero beyond; values of 1e7 or more become 0.
bool CopyPalette(const std::uint8_t* base, std::uint32_t vs, std::uint32_t first,
                 CapturedItem& item) {
  // From c8 only 256 - 8 = 248 registers remain, so the last four of the 252 stay zero; from c4
  // all 252 are read.
  const std::uint32_t registers =
      first < kConstantRegisters ? std::min(kPaletteRegisters, kConstantRegisters - first) : 0;
  std::uint8_t raw[16 * kPaletteRegisters];
  std::uint32_t address = 0;
  if (registers != 0 && (!RegisterAddress(vs, first, address) ||
                         !ReadGuestBytes(base, address, raw, 16u * registers))) {
    return Refuse();
  }
  item.bones.assign(kPaletteFloats, 0.0f);
  for (std::uint32_t i = 0; i < 4 * registers; ++i) {
    const float value = qel::LoadBigEndian<float>(raw + 4 * i);
    // NaN fails the comparison too and becomes 0.
    item.bones[i] = std::fabs(value) < kMaxPaletteValue ? value : 0.0f;
  }
  if (item.hair != 0) CaptureHairTint(base, item);
  CaptureCharLighting(base, item);
  return true;
}

void LogGarment(const std::uint8_t* base, std::uint32_t vs, std::uint32_t b, std::uint32_t r,
                const float (&flag)[4], const CapturedItem& item) {
  const std::uint64_t n = skinned_capture_stats().garment_diagnostics.fetch_add(1, kRelaxed);
  // Logs the first eight garments and then one in 1024. The count goes up before the level test,
  // so it advances even with logging off.
  if (n >= 8 && n % 1024 != 0) return;
  // Keeps the guest reads and the scoring below from running when the message would be dropped.
  if (!qel::ShouldLog(qel::log::core(), qel::LogLevel::info)) return;
  float m[3][4] = {};
  ReadRegisters(base, vs, r, 3, m);
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: ropa mesh={:08X} vb={:08X} base={} score={} "
               "flag=({:.3f},{:.3f},{:.3f},{:.3f}) "
               "m[c{}]=({:.3f},{:.3f},{:.3f},{:.2f})({:.3f},{:.3f},{:.3f},{:.2f})"
               "({:.3f},{:.3f},{:.3f},{:.2f})",
               item.mesh, item.vb_obj, b, ScoreBankRows(base, vs, r, item), flag[0], flag[1],
               flag[2], flag[3], r, m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1],
               m[1][2], m[1][3], m[2][0], m[2][1], m[2][2], m[2][3]);
}

}  // namespace

SkinnedCaptureStats& skinned_capture_stats() {
  return CaptureState::Record<SkinnedCaptureStats>();
}

// Tells a perspective pass with a nearly square view from the wide main view by the x and y scales
// in c0 and c1. Constants that cannot be read or judged give false, so the capture goes on.
bool IsAuxPerspectivePass(const std::uint8_t* base, std::uint32_t vs) {
  float c[4][4];
  if (!ReadRegisters(base, vs, 0, 4, c)) return false;
  // A last row of (0, 0, 0, 1) makes w equal 1 for every point, which is no perspective.
  if (std::fabs(c[3][0]) < 1e-6f && std::fabs(c[3][1]) < 1e-6f && std::fabs(c[3][2]) < 1e-6f &&
      std::fabs(c[3][3] - 1.0f) < 0.001f) {
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    if (!(std::fabs(c[0][k]) < 1e6f && std::fabs(c[1][k]) < 1e6f)) return false;
  }
  const float s0 = c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[0][2] * c[0][2];
  const float s1 = c[1][0] * c[1][0] + c[1][1] * c[1][1] + c[1][2] * c[1][2];
  if (!(s0 > 1e-12f && s1 > 1e-12f)) return false;
  // Compares squared lengths, 1.44 being 1.2 squared: true while the y scale is under 1.2 times
  // the x scale. A square view has equal scales and gives true; at 16:9 the squared ratio is about
  // 3.16 and the answer is false.
  return 1.44f * s0 > s1;
}

bool ReadPlausibleRows(const std::uint8_t* base, std::uint32_t vs, std::uint32_t r,
                       float (&rows)[12]) {
  float c[3][4];
  if (!ReadRegisters(base, vs, r, 3, c)) return false;
  // Copied before the test, so `rows` also changes when the answer is false; only the return value
  // says whether to use it.
  std::memcpy(rows, c, sizeof(rows));
  return IsPlausibleMatrixRow(c[0]) && IsPlausibleMatrixRow(c[1]) && IsPlausibleMatrixRow(c[2]);
}

// Scores a bank from 0 to 16 by how many reference samples it puts near the view, or -1 when it
// cannot be tested. `all_in` is not written in the -1 case, so the caller must initialise it.
int ScoreBankRows(const std::uint8_t* base, std::uint32_t vs, std::uint32_t r,
                  const CapturedItem& item, bool* all_in) {
  PaletteScorer scorer;
  float rows[3][4];
  if (!PrepareScorer(base, vs, item, scorer) || !ReadRegisters(base, vs, r, 3, rows)) return -1;
  const float* m = scorer.view_projection;
  int tight = 0;
  int wide = 0;
  for (const VertexSample& sample : scorer.samples) {
    const float p[3] = {sample.x, sample.y, sample.z};
    const float q[3] = {Dot4(rows[0], p), Dot4(rows[1], p), Dot4(rows[2], p)};
    const float x = std::fabs(Dot4(m, q));
    const float y = std::fabs(Dot4(m + 4, q));
    const float w = Dot4(m + 12, q);
    // The floor of 1 keeps the limits from shrinking to nothing for points near the camera plane:
    // w = 0.2 still allows |x| up to 1.5.
    const float s = std::fmax(std::fabs(w), 1.0f);
    // At w = 10 the tight limit is 15 and the wide one 60. Only the wide count demands a point in
    // front of the camera.
    if (x <= 1.5f * s && y <= 1.5f * s) ++tight;
    if (w > 0.0f && x <= 6.0f * s && y <= 6.0f * s) ++wide;
  }
  if (all_in) *all_in = wide == static_cast<int>(kPaletteReferenceSamples);
  return tight * 16 / static_cast<int>(kPaletteReferenceSamples);
}

// Returns the register where the palette starts: `b` if it fits or cannot be tested, another base
// that fits better, or 0 when none is acceptable.
std::uint32_t RefinePaletteBase(const std::uint8_t* base, std::uint32_t vs, std::uint32_t b,
                                const CapturedItem& item, bool strict) {
  PaletteScorer scorer;
  if (item.bw_off == 0 || item.bi_off == 0 || !PrepareScorer(base, vs, item, scorer)) return b;
  const float d = MeshBoundsDiagonal(item);
  // Limits for the spread of the skinned samples, from the bind-pose diagonal: d = 2 allows 0.4 to
  // 6. For d = 0.4 the upper limit is 1.4, as d + 1 exceeds 3d below 0.5, and there is no lower
  // limit up to d = 1.
  const float hi = std::fmax(d + 1.0f, 3.0f * d);
  const float lo = d > 1.0f ? 0.2f * d : 0.0f;
  scorer.spread_min = lo;
  scorer.spread_max = hi;

  float spread = 0.0f;
  const int score = ScorePaletteBase(scorer, b, spread);
  if (score == -1 || (score >= 8 && lo <= spread && spread <= hi)) return b;

  // A candidate has to pass both the probe of its registers and the score with the spread limits
  // set above.
  const auto admitted = [&](std::uint32_t r) {
    return ClassifyPaletteProbe(base, vs, r) && PaletteBaseScoreInRange(scorer, r);
  };
  if (admitted(b + 1)) {
    skinned_capture_stats().bases_corrected.fetch_add(1, kRelaxed);
    return b + 1;
  }
  // The other layouts, each unless b or b + 1 already was it.
  if (b != 3 && b != 4 && admitted(4)) return 4;
  if (b != 6 && b != 7 && admitted(7)) return 7;
  if (b != 4 && b != 5 && admitted(5)) return 5;
  if (b != 7 && b != 8 && admitted(8)) return 8;

  bool all_in = false;
  if (PaletteEntryNearReference(base, vs)) {
    const std::uint32_t f = PaletteEntryPlausible(base, vs, 7) ? 8 : 7;
    const int relaxed = ScorePaletteBase(scorer, f, spread, &all_in);
    // The score may be low here, but every sample must be in and the spread must stay within both
    // limits.
    if (relaxed >= 0 && all_in && lo <= spread && spread <= hi) {
      const std::uint64_t n = skinned_capture_stats().relaxed_accepts.fetch_add(1, kRelaxed);
      if (n < 8 || n % 1024 == 0) {
        QEL_LOG_INFO(qel::log::core(),
                     "native-scene: main-pass palette relaxed-accept mesh={:08X} base={} "
                     "score={} spread={:.2f} bind={:.2f} (n={})",
                     item.mesh, f, relaxed, spread, d, n);
      }
      return f;
    }
  }
  // Last chance for a garment whose flag is exactly 1: it keeps `b` with no lower limit on the
  // spread, so a mesh folded small can still pass.
  if (strict) {
    const int relaxed = ScorePaletteBase(scorer, b, spread, &all_in);
    if (relaxed >= 0 && all_in && spread <= hi) {
      skinned_capture_stats().garments_relaxed.fetch_add(1, kRelaxed);
      return b;
    }
  }
  return 0;
}

bool CaptureSkinnedState(const std::uint8_t* base, std::uint32_t vs, std::uint32_t b,
                         CapturedItem& item) {
  SkinnedCaptureStats& stats = skinned_capture_stats();
  if (IsAuxPerspectivePass(base, vs)) {
    // These refusals have their own counter and do not add to `refused`.
    const std::uint64_t n = stats.aux_pass_refusals.fetch_add(1, kRelaxed);
    if (n < 4 || n % 4096 == 0) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: skinned capture refused - aux perspective pass (portrait RTT) "
                   "mesh={:08X} (n={})",
                   item.mesh, n);
    }
    return false;
  }
  std::uint32_t first = 0;
  // A garment with base 0 is handled like a body, as there is no layout to pick its flag register
  // from.
  if (b == 0 || item.ropa == 0) {
    first = RefinePaletteBase(base, vs, b, item, false);
    if (first == 0) return false;
    return CopyPalette(base, vs, first, item);
  }
  const bool high = b >= kHighLayout;
  const std::uint32_t bank = high ? kHighBank : kLowBank;
  float flag[1][4];
  if (!ReadRegisters(base, vs, high ? 7 : 4, 1, flag)) return Refuse();
  LogGarment(base, vs, b, bank, flag[0], item);
  // Written so that a NaN flag takes the rigid path.
  if (!(flag[0][0] > 0.0f)) return CaptureRigidGarment(base, vs, b, bank, item);
  // The palette starts right after the flag register, c8 after c7 or c5 after c4, so the search
  // starts from there and not from `b`: b = 9 becomes 8.
  first = RefinePaletteBase(base, vs, high ? 8 : 5, item, flag[0][0] == 1.0f);
  if (first == 0) return Refuse();
  return CopyPalette(base, vs, first, item);
}

// Answers true whenever the test cannot be made, with `extent` left at 0; false means that the
// samples were skinned and spread too far.
bool SkinnedExtentPlausible(const std::uint8_t* base, const CapturedItem& item, float& extent) {
  extent = 0.0f;
  if (item.stride == 0 || item.bones.size() < 12 || item.bw_off == 0 || item.bi_off == 0 ||
      item.vb_addr == 0 || item.vb_bytes == 0) {
    return true;
  }
  VertexSample samples[kExtentSamples];
  if (!SampleVertexPositions(base, item, kExtentSamples, samples)) return true;
  float skinned_extent = 0.0f;
  if (SkinnedSampleExtent(samples, kExtentSamples, item.bones.data(), item.bones.size(), 4, false,
                          skinned_extent) != 1) {
    return true;
  }
  extent = skinned_extent;
  const float d = MeshBoundsDiagonal(item);
  // The limit is 2 + d for meshes with d below 0.4 and 6d above: d = 0.2 allows 2.2, d = 1 allows
  // 6. A NaN extent fails the comparison and counts as implausible.
  return extent <= std::fmax(2.0f + d, 6.0f * d);
}

}  // namespace sorvane::native_scene

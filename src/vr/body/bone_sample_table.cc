#include "vr/body/bone_sample_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "vr/body/body_math.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr float kMaxGuestMagnitude = 1e7f;
constexpr float kMinHeight = 0.25f;
constexpr float kBandLow = 0.70f;
constexpr float kBandHigh = 0.93f;

// The entry in `bytes` (64, as the guest holds it); false when a value is
// not finite or beyond 1e7, or the last column is not 0, 0, 0, 1.
bool DecodePaletteEntry(const std::uint8_t* bytes, Matrix* out) {
  for (int i = 0; i < 16; ++i) {
    const float v = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 4 * i));
    if (!std::isfinite(v) || std::fabs(v) > kMaxGuestMagnitude) return false;
    out->m[i] = v;
  }
  const float* m = out->m;
  return std::fabs(m[3]) < 0.001f && std::fabs(m[7]) < 0.001f && std::fabs(m[11]) < 0.001f &&
         std::fabs(m[15] - 1.0f) < 0.001f;
}

bool ReadPaletteEntry(const std::uint8_t* membase, std::uint32_t address, Matrix* out) {
  std::uint8_t bytes[64];
  if (!native_scene::ReadGuestBytes(membase, address, bytes, sizeof(bytes))) return false;
  return DecodePaletteEntry(bytes, out);
}

// Four floats, one a lane, for the posing loop. Each lane takes the
// products and sums TransformPoint and the weighted mean take, in the same
// order and without fused operations, so the results are the same to the
// bit as the one-float-at-a-time forms.
using Lanes = float __attribute__((vector_size(16)));

Lanes Splat(float v) { return Lanes{v, v, v, v}; }
Lanes Load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
void Store(float* p, const Lanes& v) { std::memcpy(p, &v, sizeof(v)); }

// TransformPoint in four lanes, the last unused.
void TransformLanes(const float point[3], const Matrix& m, float out[3]) {
  const float* c = m.m;
  const Lanes p = Splat(point[0]) * Load(c) + Splat(point[1]) * Load(c + 4) +
                  Splat(point[2]) * Load(c + 8) + Load(c + 12);
  for (int a = 0; a < 3; ++a) out[a] = p[a];
}

// A posed sample: x, y, z and 1. Wrapped, as a container of a bare vector
// type drops its attributes.
struct PosedSample {
  Lanes v;
};

// The weighted sums of a bone's samples are one load of four lanes.
static_assert(offsetof(BoneStats, sum_wx) == 0 && offsetof(BoneStats, sum_wy) == 4 &&
              offsetof(BoneStats, sum_wz) == 8 && offsetof(BoneStats, mass) == 12);

// The influences of the sample on a bone the palette can hold, as bits.
// Those of them on a valid entry go to `valid`; true when one of them is
// on a bone marked in `changed` (when given).
bool ScanInfluences(const SkinSample& sample, const BoneSampleTable& table,
                    const std::uint8_t* changed, unsigned* valid) {
  bool stale = false;
  unsigned bits = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    // One unsigned compare for bone < 0 and bone >= kMaxSourceBones.
    const unsigned bone = static_cast<unsigned>(static_cast<int>(sample.bone[i]));
    if (sample.weight[i] == 0 || bone >= kMaxSourceBones) continue;
    if (changed && changed[bone]) stale = true;
    if (table.palette_valid[bone]) bits |= 1u << i;
  }
  *valid = bits;
  return stale;
}

// The sample posed by its `valid` influences, with 1 in the last lane;
// false when their weight is below 1.
bool PoseSample(const SkinSample& sample, const BoneSampleTable& table, unsigned valid,
                Lanes* posed) {
  const Lanes x = Splat(sample.position[0]);
  const Lanes y = Splat(sample.position[1]);
  const Lanes z = Splat(sample.position[2]);
  Lanes sum = Splat(0.0f);  // x, y, z and the weight
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    if (!(valid >> i & 1u)) continue;
    const float* m = table.palette[sample.bone[i]].m;
    Lanes p = x * Load(m) + y * Load(m + 4) + z * Load(m + 8) + Load(m + 12);
    p[3] = 1.0f;
    sum += Splat(static_cast<float>(sample.weight[i])) * p;
  }
  if (sum[3] < 1.0f) return false;
  *posed = sum / Splat(sum[3]);
  return true;
}

struct BandSample {
  float model[3];
  float world[3];
};

// Working buffers of one thread's builds, kept so that the steady path
// allocates nothing: each sample's posed position and whether it has one,
// the chest band and its coordinates; and what a rebuild needs of the
// latest build: its table and the store it posed, the entries it read and
// which of them changed; the buffers of the gathered read.
struct BuildScratch {
  std::vector<PosedSample> posed;
  std::vector<std::uint8_t> posed_valid;
  std::vector<BandSample> band;
  std::vector<float> xs, zs;
  const BoneSampleTable* built = nullptr;  // null unless the latest build succeeded
  const SkinSample* samples = nullptr;
  std::size_t sample_count = 0;
  std::vector<Matrix> entries;
  std::vector<std::uint8_t> entry_valid;
  std::vector<std::uint8_t> changed;
  // The gathered read of the entries.
  std::vector<std::uint8_t> raw;
  std::vector<native_scene::GuestSpan> spans;
};

BuildScratch& Scratch() {
  thread_local BuildScratch scratch;
  return scratch;
}

// The entries of the store's source bones as they are now: each one
// accepted goes to `palette` and is marked in `valid`. One guard covers a
// batch of entries; where a batch faults, each entry is read on its own, so
// that a palette partly unmapped keeps the entries that can be read.
void ReadPaletteEntries(const std::uint8_t* membase, std::uint32_t palette,
                        const SkaterSampleStore& store, BuildScratch& scratch, Matrix* entries,
                        std::uint8_t* valid) {
  const std::uint32_t count = store.source_bone_count;
  scratch.raw.resize(std::size_t{64} * count);
  scratch.spans.resize(count);
  std::uint8_t* const raw = scratch.raw.data();
  native_scene::GuestSpan* const spans = scratch.spans.data();
  for (std::uint32_t i = 0; i < count; ++i) {
    spans[i] = {palette + 64 * store.source_bones[i], raw + 64 * i, 64};
  }
  const bool gathered = native_scene::ReadGuestGather(membase, spans, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t e = store.source_bones[i];
    Matrix entry;
    const bool accepted = gathered ? DecodePaletteEntry(raw + 64 * i, &entry)
                                   : ReadPaletteEntry(membase, spans[i].address, &entry);
    if (accepted) {
      entries[e] = entry;
      valid[e] = 1;
    }
  }
}

float UpperMiddle(std::vector<float>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

const BoneSampleTable& EmptyTable() {
  static const BoneSampleTable kEmpty;
  return kEmpty;
}

// The build after the palette entries are in `table`: the samples posed
// (with `changed`, only those on a changed bone; the others keep the
// positions of the latest build), the bone sums, the height, the chest band
// and the centroids.
bool Summarise(BoneSampleTable& table, const Matrix& world, const SkaterSampleStore& store,
               BuildScratch& scratch, const std::uint8_t* changed) {
  const std::size_t n = store.samples.size();
  if (!changed) {
    scratch.posed.resize(n);
    scratch.posed_valid.assign(n, 0);
  }
  // Through plain pointers: the compiler would otherwise find the
  // thread-local buffers again on every access.
  PosedSample* const posed = scratch.posed.data();
  std::uint8_t* const posed_valid = scratch.posed_valid.data();
  const SkinSample* const samples = store.samples.data();
  float low = INFINITY;
  float high = -INFINITY;
  bool any = false;
  for (std::size_t k = 0; k < n; ++k) {
    const SkinSample& sample = samples[k];
    unsigned valid = 0;
    if (ScanInfluences(sample, table, changed, &valid) || !changed) {
      posed_valid[k] = PoseSample(sample, table, valid, &posed[k].v) ? 1 : 0;
    }
    if (!posed_valid[k]) continue;
    const Lanes p = posed[k].v;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      if (!(valid >> i & 1u)) continue;
      float* sums = &table.bones[sample.bone[i]].sum_wx;
      Store(sums, Load(sums) + Splat(static_cast<float>(sample.weight[i])) * p);
    }
    low = std::min(low, p[1]);
    high = std::max(high, p[1]);
    any = true;
  }
  if (!any || !std::isfinite(low) || !std::isfinite(high) || high - low < kMinHeight) return false;
  table.min_y = low;
  table.height = high - low;
  const float* r1 = world.m + 4;
  const float scale = std::sqrt(r1[0] * r1[0] + r1[1] * r1[1] + r1[2] * r1[2]);
  table.world_height =
      std::isfinite(scale) && scale >= 1e-4f ? table.height * scale : table.height;

  std::vector<BandSample>& band = scratch.band;
  band.clear();
  for (std::size_t k = 0; k < n; ++k) {
    if (!posed_valid[k]) continue;
    BandSample b;
    for (int a = 0; a < 3; ++a) b.model[a] = posed[k].v[a];
    const float h = (b.model[1] - table.min_y) / table.height;
    if (h < kBandLow || h > kBandHigh) continue;
    TransformLanes(b.model, world, b.world);
    band.push_back(b);
  }
  if (!band.empty()) {
    std::vector<float>& xs = scratch.xs;
    std::vector<float>& zs = scratch.zs;
    xs.clear();
    zs.clear();
    for (const BandSample& b : band) {
      xs.push_back(b.model[0]);
      zs.push_back(b.model[2]);
    }
    table.median_x = UpperMiddle(xs);
    table.median_z = UpperMiddle(zs);
    table.median_valid = 1;
    const float reach_x = std::max(0.08f, 0.24f * table.height);
    const float reach_z = std::max(0.10f, 0.30f * table.height);
    float inlier_sum[3] = {};
    float all_sum[3] = {};
    std::size_t inliers = 0;
    for (const BandSample& b : band) {
      for (int a = 0; a < 3; ++a) all_sum[a] += b.world[a];
      if (std::fabs(b.model[0] - table.median_x) <= reach_x &&
          std::fabs(b.model[2] - table.median_z) <= reach_z) {
        for (int a = 0; a < 3; ++a) inlier_sum[a] += b.world[a];
        ++inliers;
      }
    }
    for (int a = 0; a < 3; ++a) {
      table.chest_centre[a] = inliers >= 2 ? inlier_sum[a] / static_cast<float>(inliers)
                                           : all_sum[a] / static_cast<float>(band.size());
    }
    table.chest_valid = 1;
  }

  for (BoneStats& stats : table.bones) {
    if (stats.mass < kMinBoneMass) continue;
    stats.model_centroid[0] = stats.sum_wx / stats.mass;
    stats.model_centroid[1] = stats.sum_wy / stats.mass;
    stats.model_centroid[2] = stats.sum_wz / stats.mass;
    TransformLanes(stats.model_centroid, world, stats.world_centroid);
    stats.valid = 1;
  }
  scratch.built = &table;
  scratch.samples = store.samples.data();
  scratch.sample_count = n;
  return true;
}

}  // namespace

bool BuildBoneSampleTable(const std::uint8_t* membase, std::uint32_t palette, const Matrix& world,
                          BoneSampleTable* out) {
  BuildScratch& scratch = Scratch();
  scratch.built = nullptr;
  if (!membase || !out) return false;
  BoneSampleTable& table = *out;
  table.world = world;
  if (!native_scene::InvertMatrix4x4(world, table.world_inverse)) return false;

  const SkaterSampleStore& store = SampleStore();
  ReadPaletteEntries(membase, palette, store, scratch, table.palette, table.palette_valid);
  return Summarise(table, world, store, scratch, nullptr);
}

const BoneSampleTable* RebuildBoneSampleTable(const std::uint8_t* membase, std::uint32_t palette,
                                              const Matrix& world,
                                              const BoneSampleTable& previous,
                                              BoneSampleTable* out) {
  BuildScratch& scratch = Scratch();
  const SkaterSampleStore& store = SampleStore();
  if (!membase || !out || out == &previous || scratch.built != &previous ||
      scratch.samples != store.samples.data() || scratch.sample_count != store.samples.size()) {
    if (!out || out == &previous) return nullptr;
    *out = EmptyTable();
    return BuildBoneSampleTable(membase, palette, world, out) ? out : nullptr;
  }
  scratch.built = nullptr;

  // The entries as they are now, against those the previous table read.
  scratch.entries.resize(kMaxSourceBones);
  scratch.entry_valid.assign(kMaxSourceBones, 0);
  scratch.changed.assign(kMaxSourceBones, 0);
  ReadPaletteEntries(membase, palette, store, scratch, scratch.entries.data(),
                     scratch.entry_valid.data());
  const Matrix* const entries = scratch.entries.data();
  const std::uint8_t* const entry_valid = scratch.entry_valid.data();
  std::uint8_t* const changed = scratch.changed.data();
  bool any_changed = false;
  for (std::uint32_t i = 0; i < store.source_bone_count; ++i) {
    const std::uint32_t e = store.source_bones[i];
    const bool valid = entry_valid[e] != 0;
    if (valid != (previous.palette_valid[e] != 0) ||
        (valid && std::memcmp(entries[e].m, previous.palette[e].m,
                              sizeof(previous.palette[e].m)) != 0)) {
      changed[e] = 1;
      any_changed = true;
    }
  }
  if (!any_changed && std::memcmp(world.m, previous.world.m, sizeof(world.m)) == 0) {
    scratch.built = &previous;
    return &previous;
  }

  *out = EmptyTable();
  BoneSampleTable& table = *out;
  table.world = world;
  if (!native_scene::InvertMatrix4x4(world, table.world_inverse)) return nullptr;
  for (std::uint32_t i = 0; i < store.source_bone_count; ++i) {
    const std::uint32_t e = store.source_bones[i];
    if (!entry_valid[e]) continue;
    table.palette[e] = entries[e];
    table.palette_valid[e] = 1;
  }
  return Summarise(table, world, store, scratch, changed) ? out : nullptr;
}

}  // namespace sorvane::vr::body_ik

#include "vr/body/bone_sample_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "capture/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr float kMaxGuestMagnitude = 1e7f;
constexpr float kMinHeight = 0.25f;
constexpr float kBandLow = 0.70f;
constexpr float kBandHigh = 0.93f;

bool ReadPaletteEntry(const std::uint8_t* membase, std::uint32_t address, Matrix* out) {
  std::uint8_t bytes[64];
  if (!native_scene::ReadGuestBytes(membase, address, bytes, sizeof(bytes))) return false;
  for (int i = 0; i < 16; ++i) {
    const float v = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 4 * i));
    if (!std::isfinite(v) || std::fabs(v) > kMaxGuestMagnitude) return false;
    out->m[i] = v;
  }
  const float* m = out->m;
  return std::fabs(m[3]) < 0.001f && std::fabs(m[7]) < 0.001f && std::fabs(m[11]) < 0.001f &&
         std::fabs(m[15] - 1.0f) < 0.001f;
}

// TransformPoint, the same sums in the same order, inlined: it runs for
// every influence of every sample of every pass.
inline void Transform(const float point[3], const Matrix& m, float out[3]) {
  const float x = point[0], y = point[1], z = point[2];
  for (int c = 0; c < 3; ++c) out[c] = x * m.m[c] + y * m.m[4 + c] + z * m.m[8 + c] + m.m[12 + c];
}

// The sample posed by its valid influences; false when their weight is
// below 1.
bool PoseSample(const SkinSample& sample, const BoneSampleTable& table, float posed[3],
                float* weight_sum) {
  float w_sum = 0.0f;
  float sum[3] = {};
  for (int i = 0; i < 4; ++i) {
    const int bone = sample.bone[i];
    if (sample.weight[i] == 0 || bone < 0 || bone >= static_cast<int>(kMaxSourceBones) ||
        !table.palette_valid[bone]) {
      continue;
    }
    float p[3];
    Transform(sample.position, table.palette[bone], p);
    const float w = sample.weight[i];
    for (int a = 0; a < 3; ++a) sum[a] += w * p[a];
    w_sum += w;
  }
  if (w_sum < 1.0f) return false;
  for (int a = 0; a < 3; ++a) posed[a] = sum[a] / w_sum;
  *weight_sum = w_sum;
  return true;
}

bool Influences(const SkinSample& sample, const BoneSampleTable& table, int i) {
  const int bone = sample.bone[i];
  return sample.weight[i] != 0 && bone >= 0 && bone < static_cast<int>(kMaxSourceBones) &&
         table.palette_valid[bone];
}

struct BandSample {
  float model[3];
  float world[3];
};

// Working buffers of one thread's builds, kept so that the steady path
// allocates nothing: each sample's posed position and whether it has one,
// the chest band and its coordinates.
struct BuildScratch {
  std::vector<std::array<float, 3>> posed;
  std::vector<std::uint8_t> posed_valid;
  std::vector<BandSample> band;
  std::vector<float> xs, zs;
};

BuildScratch& Scratch() {
  thread_local BuildScratch scratch;
  return scratch;
}

float UpperMiddle(std::vector<float>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

bool BuildBoneSampleTable(const std::uint8_t* membase, std::uint32_t palette, const Matrix& world,
                          BoneSampleTable* out) {
  if (!membase || !out) return false;
  BoneSampleTable& table = *out;
  table.world = world;
  if (!native_scene::InvertMatrix4x4(world, table.world_inverse)) return false;

  const SkaterSampleStore& store = SampleStore();
  for (std::uint32_t i = 0; i < store.source_bone_count; ++i) {
    const std::uint32_t e = store.source_bones[i];
    Matrix entry;
    if (ReadPaletteEntry(membase, palette + 64 * e, &entry)) {
      table.palette[e] = entry;
      table.palette_valid[e] = 1;
    }
  }

  // Each sample is posed once; the chest band below reuses the positions.
  BuildScratch& scratch = Scratch();
  scratch.posed.resize(store.samples.size());
  scratch.posed_valid.assign(store.samples.size(), 0);
  float low = INFINITY;
  float high = -INFINITY;
  bool any = false;
  for (std::size_t k = 0; k < store.samples.size(); ++k) {
    const SkinSample& sample = store.samples[k];
    float* p = scratch.posed[k].data();
    float w_sum = 0.0f;
    if (!PoseSample(sample, table, p, &w_sum)) continue;
    scratch.posed_valid[k] = 1;
    for (int i = 0; i < 4; ++i) {
      if (!Influences(sample, table, i)) continue;
      BoneStats& stats = table.bones[sample.bone[i]];
      const float w = sample.weight[i];
      stats.sum_wx += w * p[0];
      stats.sum_wy += w * p[1];
      stats.sum_wz += w * p[2];
      stats.mass += w;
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
  for (std::size_t k = 0; k < scratch.posed.size(); ++k) {
    if (!scratch.posed_valid[k]) continue;
    BandSample b;
    std::copy(scratch.posed[k].begin(), scratch.posed[k].end(), b.model);
    const float h = (b.model[1] - table.min_y) / table.height;
    if (h < kBandLow || h > kBandHigh) continue;
    TransformPoint(b.model, world, b.world);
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
    TransformPoint(stats.model_centroid, world, stats.world_centroid);
    stats.valid = 1;
  }
  return true;
}

}  // namespace sorvane::vr::body_ik

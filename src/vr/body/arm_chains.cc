/*
 * Finds the source bones of the skater's two arms by scoring candidate chains against the shared
 * skin and the bone sample table. The skin weights of the samples are summed per bone pair into a
 * sorted list in the sample store, which a lookup rebuilds when it is out of date; a mere query
 * can therefore write shared state. A fixed chain pair and the candidates read from the skeleton
 * records pass through the same scoring. A failing side scores minus infinity and rejects the
 * whole map, so a valid map from here has both arms.
 */
#include "vr/body/arm_chains.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "vr/body/bone_sample_table.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::uint32_t kMinNeighbourWeight = 8;
constexpr std::uint32_t kClampWeight = 65535;
// Local bone offsets of the named chains within a skeleton record.
constexpr std::uint32_t kNamedOffsets[] = {0, 4, 5, 7, 8};
constexpr std::uint32_t kSecondSide = 24;
// The distance from the offset to the last local bone needed: the second side starts at 24 and its
// last bone is 23 further on, 24 + 23 = 47.
constexpr std::uint32_t kNamedSpan = 47;
constexpr std::uint32_t kHandFirst = 6;

// The fingers are consecutive indices after the hand: the left side gets hand 16 and fingers 32 to
// 48, the right side hand 12 and fingers 49 to 65.
constexpr ArmChainSide MakeDirectSide(const std::int32_t (&chain)[kArmChainBones],
                                      std::int32_t hand, std::int32_t first_finger) {
  ArmChainSide side;
  for (int k = 0; k < kArmChainBones; ++k) side.chain[k] = chain[k];
  side.hand_chain[0] = hand;
  for (int k = 1; k < kHandChainBones; ++k) side.hand_chain[k] = first_finger + k - 1;
  side.hand_chain_count = kHandChainBones;
  side.valid = true;
  return side;
}

// The standard skater skeleton's arms.
constexpr ArmChainSide kDirectLeft = MakeDirectSide({13, 75, 14, 76, 77, 15, 16}, 16, 32);
constexpr ArmChainSide kDirectRight = MakeDirectSide({9, 71, 10, 72, 73, 11, 12}, 12, 49);

// The smaller index goes in the upper half, so both orders give one key: (14, 13) and (13, 14)
// both become 13 << 16 | 14. Indices must be non-negative and fit in 16 bits, which the lookup
// checks.
std::uint32_t PairKey(std::int32_t a, std::int32_t b) {
  if (a > b) std::swap(a, b);
  return static_cast<std::uint32_t>(a) << 16 | static_cast<std::uint32_t>(b);
}

// Each sample adds, for every two bones it holds, the smaller of their
// largest weights in it.
void BuildPairWeights(SkaterSampleStore& store) {
  std::vector<SkinPairWeight> entries;
  // Four bones form at most six pairs, so the loop below does not outgrow this.
  entries.reserve(store.samples.size() * 6);
  for (const SkinSample& sample : store.samples) {
    std::int32_t bones[4];
    std::uint32_t weights[4];
    int n = 0;
    for (int i = 0; i < 4; ++i) {
      const std::int32_t bone = sample.bone[i];
      if (bone < 0 || sample.weight[i] == 0) continue;
      int at = 0;
      while (at < n && bones[at] != bone) ++at;
      // A bone listed in two slots is merged to its larger weight, so it forms no pair with
      // itself. Slots 13:100, 13:40, 14:60 become 13:100 and 14:60, and the pair adds min(100, 60)
      // = 60.
      if (at == n) {
        bones[n] = bone;
        weights[n++] = sample.weight[i];
      } else {
        weights[at] = std::max<std::uint32_t>(weights[at], sample.weight[i]);
      }
    }
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        entries.push_back({PairKey(bones[i], bones[j]), std::min(weights[i], weights[j])});
      }
    }
  }
  // Sorting puts equal keys side by side, so one pass can sum them, and leaves the result in the
  // order the binary search needs.
  std::sort(entries.begin(), entries.end(),
            [](const SkinPairWeight& x, const SkinPairWeight& y) { return x.key < y.key; });
  store.pair_weights.clear();
  for (const SkinPairWeight& e : entries) {
    if (!store.pair_weights.empty() && store.pair_weights.back().key == e.key) {
      store.pair_weights.back().weight += e.weight;
    } else {
      store.pair_weights.push_back(e);
    }
  }
  // The sample count is the mark of freshness. A refill that ends at the same count is noticed
  // only if pair_weights_ready is cleared.
  store.pair_weight_samples = store.samples.size();
  store.pair_weights_ready = true;
}

bool ValidPalette(const BoneSampleTable& table, std::int32_t bone) {
  return bone >= 0 && bone < static_cast<std::int32_t>(kMaxSourceBones) &&
         table.palette_valid[bone];
}

bool ValidStats(const BoneSampleTable& table, std::int32_t bone) {
  return bone >= 0 && bone < static_cast<std::int32_t>(kMaxSourceBones) && table.bones[bone].valid;
}

float CentroidDistance(const BoneSampleTable& table, std::int32_t a, std::int32_t b) {
  const float* p = table.bones[a].model_centroid;
  const float* q = table.bones[b].model_centroid;
  const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool UsedSource(const SkeletonRecord& record, std::uint32_t local, std::int32_t* source) {
  if (local >= kSkeletonBones || !record.used[local] || record.source[local] < 0 ||
      record.source[local] >= static_cast<std::int32_t>(kMaxSourceBones)) {
    return false;
  }
  *source = record.source[local];
  return true;
}

// The named candidate of `record` at `offset`; false when a chain bone is
// missing.
bool NamedCandidate(const SkeletonRecord& record, std::uint32_t offset, ArmChainMap* out) {
  // On false, `out` may be partly filled and must be discarded. Offset 4 puts the first side at
  // locals 4 to 27 and the second at 28 to 51.
  for (int side = 0; side < 2; ++side) {
    ArmChainSide& s = out->sides[side];
    const std::uint32_t first = offset + (side == 0 ? 0 : kSecondSide);
    for (std::uint32_t k = 0; k < kArmChainBones; ++k) {
      if (!UsedSource(record, first + k, &s.chain[k])) return false;
    }
    s.hand_chain_count = 0;
    // Local 6 is both the last chain bone and the first hand bone. Locals 6 to 23 are 18 bones,
    // just the capacity of the hand chain; unused ones are skipped and the rest packed without
    // gaps.
    for (std::uint32_t local = first + kHandFirst;
         local <= first + kSecondSide - 1 && s.hand_chain_count < kHandChainBones; ++local) {
      std::int32_t source = -1;
      if (UsedSource(record, local, &source)) s.hand_chain[s.hand_chain_count++] = source;
    }
    s.valid = true;
  }
  return true;
}

}  // namespace

std::uint32_t SkinPairWeightUnclamped(std::int32_t a, std::int32_t b) {
  if (a < 0 || b < 0 || a == b || a > 0xFFFF || b > 0xFFFF) return 0;
  SkaterSampleStore& store = SampleStore();
  if (!store.pair_weights_ready || store.pair_weight_samples != store.samples.size()) {
    BuildPairWeights(store);
  }
  const std::uint32_t key = PairKey(a, b);
  const auto it =
      std::lower_bound(store.pair_weights.begin(), store.pair_weights.end(), key,
                       [](const SkinPairWeight& e, std::uint32_t k) { return e.key < k; });
  return it != store.pair_weights.end() && it->key == key ? it->weight : 0;
}

std::uint16_t SharedSkinWeight(std::int32_t a, std::int32_t b) {
  return static_cast<std::uint16_t>(std::min(SkinPairWeightUnclamped(a, b), kClampWeight));
}

// The cheap rejections come first: an unusable or repeated bone ends the scoring before any skin
// lookup.
float ScoreArmChainSide(const BoneSampleTable& table, const ArmChainSide& side) {
  if (!side.valid) return kMinusInfinity;
  for (int k = 0; k < kArmChainBones; ++k) {
    if (!ValidPalette(table, side.chain[k])) return kMinusInfinity;
    for (int l = 0; l < k; ++l) {
      if (side.chain[l] == side.chain[k]) return kMinusInfinity;
    }
  }
  // Only these four bones need statistics, because only their centroids enter the distances below.
  for (int k : {0, 1, 3, 6}) {
    if (!ValidStats(table, side.chain[k])) return kMinusInfinity;
  }
  float s = 0.0f;
  for (int k = 1; k < kArmChainBones; ++k) {
    const std::uint32_t w = SkinPairWeightUnclamped(side.chain[k - 1], side.chain[k]);
    if (w < kMinNeighbourWeight) return kMinusInfinity;
    // The logarithm keeps one heavily shared joint from outweighing the others: a weight of 8 adds
    // about 2.2, the clamp value 65535 about 11.1.
    s += std::log(1.0f + static_cast<float>(std::min(w, kClampWeight)));
  }
  const float h = table.height;
  const float d = CentroidDistance(table, side.chain[0], side.chain[6]);
  // Written as a negated range so that a NaN distance or height fails. With a height of 1.8,
  // shoulder and hand must be 0.216 to 2.16 apart.
  if (!(d >= 0.12f * h && d <= 1.2f * h)) return kMinusInfinity;
  const float a = CentroidDistance(table, side.chain[0], side.chain[1]);
  const float b = CentroidDistance(table, side.chain[3], side.chain[6]);
  if (!(a >= 0.015f * h) || !(b >= 0.015f * h)) return kMinusInfinity;
  // Reach adds at most 2, reached when the shoulder-to-hand distance equals the height; unequal
  // end segments cost a quarter of their difference.
  return s + 2.0f * std::min(1.0f, d / std::max(1e-4f, h)) - 0.25f * std::fabs(a - b);
}

ArmChainMap MakeDirectArmChainMap(const BoneSampleTable& table) {
  ArmChainMap map;
  map.sides[0] = kDirectLeft;
  map.sides[1] = kDirectRight;
  const float left = ScoreArmChainSide(table, map.sides[0]);
  const float right = ScoreArmChainSide(table, map.sides[1]);
  if (!std::isfinite(left) || !std::isfinite(right)) return ArmChainMap{};
  map.score = left + right;
  map.valid = true;
  return map;
}

ArmChainMap FindNamedArmChainMap(const BoneSampleTable& table) {
  ArmChainMap kept;
  for (const SkeletonRecord& record : SampleStore().skeletons) {
    for (std::uint32_t offset : kNamedOffsets) {
      // The last local index must exist: offset 8 reads up to local 55, so the record needs at
      // least 56 bones.
      if (offset + kNamedSpan >= record.bone_count) continue;
      ArmChainMap candidate;
      if (!NamedCandidate(record, offset, &candidate)) continue;
      const float left = ScoreArmChainSide(table, candidate.sides[0]);
      const float right = ScoreArmChainSide(table, candidate.sides[1]);
      if (!std::isfinite(left) || !std::isfinite(right)) continue;
      candidate.score = left + right;
      candidate.valid = true;
      // Strictly better only: among equals the first found stays.
      if (!kept.valid || candidate.score > kept.score) kept = candidate;
    }
  }
  return kept;
}

}  // namespace sorvane::vr::body_ik

/*
 * Stores circular pose histories and compares, samples and prunes them. PushPose writes the newest
 * slot and updates the period; AccumulatePoseAt reads back through FindBracketingPair and adds a
 * weighted blend of two slots. PoseRingDistance measures an item against the newest slot, and for
 * skinned items it uses the weights that EnsureBoneCentroids gathered, so that table should be
 * built first. `count` alone decides whether a ring has poses.
 */
#include "scene/pose_ring.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "capture/guest/guarded_guest_read.h"
#include "qel/core/assert.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

// Bone 2, for example, starts at float 24 and has its translation at 27, 31 and 35.
constexpr std::size_t kBoneFloats = 12;
// Translation of bone b: floats 12 b + 3, + 7, + 11.
constexpr std::size_t kTranslation[3] = {3, 7, 11};

constexpr float kCentroidMinWeight = 0.5f;
constexpr std::uint32_t kMaxCentroidVertices = 200000;

constexpr double kMinPeriodGap = 0.0005;
constexpr double kMaxPeriodGap = 0.1;
constexpr double kMinBracketSpan = 0.0005;

constexpr std::size_t kPruneAbove = 2048;
constexpr std::uint64_t kMaxUnclaimedFrames = 60;

// Adds kSlots - 1 instead of subtracting 1, because -1 % 24 is -1 in C++; slot 0 gives 23.
int Previous(int slot) { return (slot + PoseRing::kSlots - 1) % PoseRing::kSlots; }

// Does no bounds check: both palettes must hold `bone` whole.
float BoneTranslationDistance2(const std::vector<float>& a, const std::vector<float>& b,
                               std::size_t bone) {
  float d2 = 0.0f;
  for (std::size_t t : kTranslation) {
    const float d = a[kBoneFloats * bone + t] - b[kBoneFloats * bone + t];
    d2 += d * d;
  }
  return d2;
}

}  // namespace

namespace {
struct PoseRings {
  PoseRingStore store;
};
}  // namespace

PoseRingStore& GetPoseRingStore() { return SceneState::Record<PoseRings>().store; }

PoseRing& FindOrCreatePoseRing(std::uint64_t key) { return GetPoseRingStore()[key]; }

PoseRing* FindPoseRing(std::uint64_t key) {
  PoseRingStore& store = GetPoseRingStore();
  const auto found = store.find(key);
  return found == store.end() ? nullptr : &found->second;
}

float PoseRingDistance(const PoseRing& ring, const DrawItem& item, double now, double max_age,
                       bool use_bones) {
  if (ring.count == 0) return kNoPoseMatch;
  const PoseSample& newest = ring.newest();
  if (now - newest.time > max_age) return kNoPoseMatch;

  if (!use_bones) {
    float largest = 0.0f;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        largest = std::max(largest, std::fabs(item.world[4 * r + c] - newest.world[4 * r + c]));
      }
    }
    float d2 = 0.0f;
    for (int i = 12; i < 15; ++i) {
      const float d = item.world[i] - newest.world[i];
      d2 += d * d;
    }
    // Puts rotation on the scale of squared distance: an element difference of 0.1 counts as 0.04,
    // like a move of 0.2.
    return std::max(4.0f * largest * largest, d2);
  }

  const std::size_t bone_count = newest.palette.size() / kBoneFloats;
  // Equal sizes make every bone index below valid in both palettes.
  if (bone_count == 0 || newest.palette.size() != item.bones.size()) return kNoPoseMatch;
  // Zero while no centroid table exists, which leads to the bone 0 fallback.
  const std::size_t usable = std::min(bone_count, ring.centroids.size());
  bool any = false;
  float best = 0.0f;
  for (std::size_t bone = 0; bone < usable; ++bone) {
    if (!(ring.centroids[bone].weight > kCentroidMinWeight)) continue;
    const float d2 = BoneTranslationDistance2(item.bones, newest.palette, bone);
    if (!any || d2 < best) best = d2;
    any = true;
  }
  return any ? best : BoneTranslationDistance2(item.bones, newest.palette, 0);
}

void EnsureBoneCentroids(PoseRing& ring, const DrawItem& item, const std::uint8_t* base,
                         std::uint32_t bone_count) {
  if (ring.centroid_vb_addr == item.vb_addr && ring.centroid_vb_bytes == item.vb_bytes) return;
  if (item.stride == 0 || item.bw_off == 0 || item.bi_off == 0) return;
  // Recorded before decoding, so a build that stops early still counts as done for this buffer.
  ring.centroid_vb_addr = item.vb_addr;
  ring.centroid_vb_bytes = item.vb_bytes;
  ring.centroids.assign(bone_count, BoneCentroid{});
  if (item.vb_bytes >= item.stride) {
    const std::uint32_t vertices = std::min(item.vb_bytes / item.stride, kMaxCentroidVertices);
    for (std::uint32_t i = 0; i < vertices; ++i) {
      VertexSample sample;
      if (!DecodeVertexPosition(base, item, i, sample)) break;
      // A position that is not a sane number (game data is not trusted)
      // would make every later sum of its bones NaN or infinite.
      if (!sample.valid) continue;
      for (int k = 0; k < 4; ++k) {
        const std::uint8_t w = sample.weights[k];
        const std::uint8_t bone = sample.indices[k];
        // The index comes from guest data and must be checked before it addresses the table.
        if (w == 0 || bone >= bone_count) continue;
        const float weight = float(w) / 255.0f;
        BoneCentroid& entry = ring.centroids[bone];
        entry.weight += weight;
        entry.centroid[0] += sample.x * weight;
        entry.centroid[1] += sample.y * weight;
        entry.centroid[2] += sample.z * weight;
      }
    }
  }
  for (BoneCentroid& entry : ring.centroids) {
    // Turns the sums into means; the threshold also keeps the divisor away from zero. One vertex
    // of weight byte 128 (0.502) is enough, 127 (0.498) is not.
    if (entry.weight > kCentroidMinWeight) {
      for (float& c : entry.centroid) c /= entry.weight;
    }
  }
}

BracketingPair FindBracketingPair(const PoseRing& ring, double tau) {
  BracketingPair pair;
  pair.newer = ring.head;
  if (ring.count < 2) {
    pair.older = ring.head;
    return pair;
  }
  // With times 1.0, 1.1 and 1.2 and tau 1.05, the walk starts at (1.1, 1.2), steps once to (1.0,
  // 1.1) and gives fraction 0.5.
  pair.older = Previous(ring.head);
  // Both step back together until the older time is at or before tau; the
  // last pair examined is the oldest the ring holds.
  for (int candidate = 0; candidate < ring.count - 2; ++candidate) {
    if (tau >= ring.slots[pair.older].time) break;
    pair.newer = pair.older;
    pair.older = Previous(pair.older);
  }
  const double t_older = ring.slots[pair.older].time;
  const double t_newer = ring.slots[pair.newer].time;
  const double fraction = (tau - t_older) / std::max(t_newer - t_older, kMinBracketSpan);
  // A tau outside the history holds the nearest end pose instead of extrapolating.
  pair.fraction = std::clamp(fraction, 0.0, 1.0);
  return pair;
}

bool AccumulatePoseAt(const PoseRing& ring, const DrawItem& item, bool use_bones, double tau,
                      float weight, std::span<float> palette_acc, float (&world_acc)[16]) {
  if (ring.count == 0) return false;
  const BracketingPair pair = FindBracketingPair(ring, tau);
  const PoseSample& older = ring.slots[pair.older];
  const PoseSample& newer = ring.slots[pair.newer];
  const float f = static_cast<float>(pair.fraction);
  if (use_bones) {
    // Checked before the first write, so a false return leaves the accumulator untouched.
    if (older.palette.size() != item.bones.size() || newer.palette.size() != older.palette.size()) {
      return false;
    }
    QEL_ASSERT(palette_acc.size() >= older.palette.size(), "palette accumulator too short");
    for (std::size_t i = 0; i < older.palette.size(); ++i) {
      // Blends matrix elements linearly and adds to what is there, so the caller clears the
      // accumulator first. Elements 2 and 4 at f 0.25 and weight 0.5 add 1.25.
      palette_acc[i] += (older.palette[i] + (newer.palette[i] - older.palette[i]) * f) * weight;
    }
  } else {
    for (int i = 0; i < 16; ++i) {
      world_acc[i] += (older.world[i] + (newer.world[i] - older.world[i]) * f) * weight;
    }
  }
  return true;
}

void PushPose(PoseRing& ring, const DrawItem& item, double time, bool use_bones,
              std::uint64_t shape_generation) {
  // After a reset the old slot times are stale, so no gap is measured.
  if (ring.count == 0) {
    ring.head = 0;
  } else {
    const double previous = ring.slots[ring.head].time;
    ring.head = (ring.head + 1) % PoseRing::kSlots;
    const double gap = time - previous;
    if (previous > 0.0 && gap > kMinPeriodGap && gap < kMaxPeriodGap) {
      // A period of 0.033 and a gap of 0.041 give 0.035. Longer pauses are filtered out above.
      ring.period = ring.period == 0.0 ? gap : 0.75 * ring.period + 0.25 * gap;
    }
  }
  PoseSample& slot = ring.slots[ring.head];
  slot.time = time;
  if (use_bones) {
    slot.palette.assign(item.bones.begin(), item.bones.end());
  } else {
    slot.palette.clear();
  }
  std::copy(std::begin(item.world), std::end(item.world), slot.world);
  slot.shape_generation = shape_generation;
  // Stops at 24; from then on each push overwrites the oldest slot.
  ring.count = std::min(ring.count + 1, PoseRing::kSlots);
}

void ResetPoseRing(PoseRing& ring) { ring.count = 0; }

void PrunePoseRings(std::uint64_t frame_number) {
  PoseRingStore& store = GetPoseRingStore();
  if (store.size() <= kPruneAbove) return;
  std::erase_if(store, [frame_number](const auto& entry) {
    // Adding instead of subtracting avoids unsigned wrap when a claim is newer than the frame. A
    // claim at 100 survives frame 160 and goes at 161; pointers to an erased ring become invalid.
    return entry.second.last_claim + kMaxUnclaimedFrames < frame_number;
  });
}

}  // namespace sorvane::native_scene

#pragma once

// The pose rings: a short, time-stamped history of the distinct poses of
// each dynamic item (a character's bone palette, or the world matrix of a
// rigid prop, vehicle part or garment), so that the dynamic item
// interpolation can draw every item at the camera's smoothly advancing play
// time although the game hands over one pose per guest frame. This file
// holds the ring, the process-wide store of rings and the primitives the
// interpolation uses on a ring; which ring an item uses, when a pose is
// pushed and how samples combine is the interpolation's.
//
// Times are host seconds (the camera sampler's clock). Palettes are 12
// floats a bone (three rows of four, translation in elements 3, 7 and 11);
// world matrices are row-major with the translation in elements 12..14.
//
// Threads: the store and every ring are used only on the guest render
// thread, inside one interpolation pass at a time; nothing here locks.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// One slot of a ring.
struct PoseSample {
  double time = 0.0;                   // when this pose was first seen
  std::vector<float> palette;          // a copy of the item's bones; empty for rigid items
  float world[16] = {};                // a copy of the item's world matrix
  std::uint64_t shape_generation = 0;  // garment items only
};

// Where a bone sits in bind space, from the vertices it moves.
struct BoneCentroid {
  float weight = 0.0f;     // sum of the blend weights (byte / 255) on this bone
  float centroid[3] = {};  // the weighted mean position once weight > 0.5;
                           // below that the raw sum, which readers ignore
};

struct PoseRing {
  static constexpr int kSlots = 24;

  PoseSample slots[kSlots];      // circular
  std::int32_t count = 0;        // valid slots, 0..24
  std::int32_t head = 0;         // the newest slot, 0..23
  std::uint64_t last_claim = 0;  // interpolation frame of the last claim; 0 for a new ring
  double period = 0.0;           // exponential mean of the gaps between pushed poses; 0 at first
  // The vertex buffer (vb_addr, vb_bytes) the centroid table was built for.
  std::uint32_t centroid_vb_addr = 0;
  std::uint32_t centroid_vb_bytes = 0;
  std::vector<BoneCentroid> centroids;
  // Time of the newest pushed pose of an item that was neither a shadow
  // caster copy nor retained (skinned items; kept by the interpolation).
  double last_authoritative_time = 0.0;

  const PoseSample& newest() const { return slots[head]; }
};

// Ring keys. The two forms never collide: only identity keys have bit 63.
constexpr std::uint64_t IdentityRingKey(std::uint32_t ctx, std::uint32_t mesh) {
  return (std::uint64_t{ctx | 0x80000000u} << 32) | mesh;
}
// `occurrence`: the mesh's occurrence index within the frame, 0..255.
constexpr std::uint64_t OccurrenceRingKey(std::uint32_t mesh, std::uint8_t occurrence) {
  return (std::uint64_t{mesh} << 8) | occurrence;
}

// The process-wide store: node-based, so a ring stays where it is while
// others are inserted. Created on first use.
using PoseRingStore = std::unordered_map<std::uint64_t, PoseRing>;
PoseRingStore& GetPoseRingStore();

// The ring under `key`, inserting an empty one when there is none.
PoseRing& FindOrCreatePoseRing(std::uint64_t key);
// The ring under `key`, or null; never inserts.
PoseRing* FindPoseRing(std::uint64_t key);

// No match: a distance larger than any the interpolation accepts.
inline constexpr float kNoPoseMatch = 1e30f;

// How far the item's pose lies from the ring's newest pose; kNoPoseMatch
// for an empty ring or a newest pose more than `max_age` seconds before
// `now`. Rigid items (`use_bones` false): max(4 a², d²) with a the largest
// difference of the nine rotation elements and d the distance between the
// translations. Skinned items: the smallest squared distance between the
// same bone's translations, over the bones below both counts whose centroid
// weight exceeds 0.5, else bone 0's; kNoPoseMatch when the palettes differ
// in size or hold no whole bone.
float PoseRingDistance(const PoseRing& ring, const DrawItem& item, double now, double max_age,
                       bool use_bones);

// Builds the centroid table, `bone_count` entries, over the item's vertex
// buffer (at most 200,000 vertices, read from guest memory at `base`),
// unless it was built for this buffer already or the item has no stride or
// no blend weights or indices. The build stops at the first vertex that
// does not decode; a vertex whose position is not a sane number (NaN,
// infinite, 1e7 or more) is left out.
void EnsureBoneCentroids(PoseRing& ring, const DrawItem& item, const std::uint8_t* base,
                         std::uint32_t bone_count);

// The two slots whose times bracket `tau`, and the blend fraction between
// them, clamped to [0, 1].
struct BracketingPair {
  int older = 0;
  int newer = 0;
  double fraction = 0.0;
};
// Walks back from (head - 1, head) through at most count - 2 older pairs,
// stopping at the first whose older time is at or before tau; the fraction
// divides by at least 0.0005 s. The interpolation calls it with two poses
// or more; with one, the pair is (head, head) at 0.
BracketingPair FindBracketingPair(const PoseRing& ring, double tau);

// Adds `weight` times the pose interpolated at `tau` to the accumulators:
// the palette into `palette_acc` (which holds at least the item's bones)
// for skinned items, the world matrix into `world_acc` for rigid ones.
// False, nothing added, when the ring is empty or, for skinned items, when
// the bracketing slots' palettes differ in size from each other or from the
// item's bones.
bool AccumulatePoseAt(const PoseRing& ring, const DrawItem& item, bool use_bones, double tau,
                      float weight, std::span<float> palette_acc, float (&world_acc)[16]);

// Appends the item's pose as the newest slot (the oldest goes once the ring
// holds 24), with its bones (none for rigid items), world matrix and shape
// generation; a gap to the previous newest pose strictly between 0.0005 and
// 0.1 s feeds the period.
void PushPose(PoseRing& ring, const DrawItem& item, double time, bool use_bones,
              std::uint64_t shape_generation);

// Starts the history again at slot 0 with the next push; the slots, the
// period, the centroid table and the last claim stay.
void ResetPoseRing(PoseRing& ring);

// Above 2048 rings, erases every ring whose last claim is more than 60
// frames before `frame_number`; does nothing at 2048 or fewer.
void PrunePoseRings(std::uint64_t frame_number);

}  // namespace sorvane::native_scene

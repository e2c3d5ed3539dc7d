/*
 * Snaps a cloth garment back onto its wearer and lists the cloth shapes the renderer blends for
 * it. RepairGarmentDetach compares the interpolated world with the owner's and overwrites it when
 * the two lie too far apart. WriteGarmentShapeWeights then samples the item's pose ring and fills
 * the shape list. The repair has to come first, because the interpolation drops filtered weights
 * for a garment that was snapped back. Owner lookups go through a replaceable table of functions
 * and fall back to the entity identity store.
 */
#include "scene/frame/garment_repair.h"

#include <algorithm>
#include <atomic>

#include "capture/stores/entity_identity.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"

namespace sorvane::native_scene {

namespace {

OwnerQueries owner_queries;
std::atomic<std::uint64_t> detach_events{0};

// The % operator keeps the sign of its left operand, so the second addition and modulo bring a
// negative index back into the ring: -1 becomes kSlots - 1.
int Slot(int index) { return ((index % PoseRing::kSlots) + PoseRing::kSlots) % PoseRing::kSlots; }

// The shape pair: the bracketing pair shifted by whole ring poses.
void ShiftPair(const PoseRing& ring, int older, int newer, int bias, int& first, int& second) {
  first = older;
  second = newer;
  switch (std::clamp(bias, -2, 2)) {
    case 1:
      if (newer != ring.head) first = newer, second = Slot(newer + 1);
      break;
    case 2:
      // A shift of two needs two poses after newer. With newer at the head the pair stays
      // unshifted, and with newer one pose before the head it moves by one only.
      if (newer == ring.head) break;
      if (Slot(newer + 1) == ring.head) {
        first = newer, second = Slot(newer + 1);
      } else {
        first = Slot(newer + 1), second = Slot(newer + 2);
      }
      break;
    case -1:
      first = Slot(older - 1), second = older;
      break;
    case -2:
      first = Slot(older - 2), second = Slot(older - 1);
      break;
    default:
      break;
  }
}

void AddShapeWeight(DrawItem& item, std::uint64_t generation, float weight) {
  if (!(weight > 0.0f)) return;
  for (std::int32_t i = 0; i < item.shape_count; ++i) {
    if (item.shape_gens[i] == generation) {
      item.shape_weights[i] += weight;
      return;
    }
  }
  // Eight taps add at most two generations each, so 16 entries hold a whole boxcar.
  if (item.shape_count >= 16) return;
  item.shape_gens[item.shape_count] = generation;
  item.shape_weights[item.shape_count] = weight;
  ++item.shape_count;
}

}  // namespace

// Copies the whole table, so passing a default OwnerQueries puts the identity store back in use.
void SetOwnerQueriesForTesting(const OwnerQueries& queries) { owner_queries = queries; }

std::uint32_t OwnerEntityOf(std::uint32_t ctx) {
  if (owner_queries.lookup_owner) {
    std::uint32_t owner = 0;
    return owner_queries.lookup_owner(ctx, &owner) ? owner : 0;
  }
  native_entity::EntityIdentity identity;
  return native_entity::LookupOwner(ctx, &identity) ? identity.owner : 0;
}

bool ReadGarmentOwnerWorld(const std::uint8_t* base, std::uint32_t ctx, float (&rows)[12]) {
  if (owner_queries.read_owner_world) return owner_queries.read_owner_world(base, ctx, rows);
  return native_entity::ReadOwnerWorld(base, ctx, rows);
}

bool RepairGarmentDetach(const std::uint8_t* base, DrawItem& item, const PoseRing& ring,
                         const BracketingPair& pair, double blend, CharTrackProbe* probe) {
  float rows[12];
  if (item.ctx == 0 || !ReadGarmentOwnerWorld(base, item.ctx, rows)) return false;
  const float dt[3] = {item.world[12] - rows[3], item.world[13] - rows[7],
                       item.world[14] - rows[11]};
  float rot2 = 0.0f;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The owner rows form a 3x4 matrix with the translation in column 3, while world keeps it in
      // elements 12 to 14, hence the swapped indices. For two pure rotations an angle t apart the
      // sum is 4 - 4 cos t, which passes 1.5 at about 51 degrees.
      const float d = item.world[4 * i + j] - rows[4 * j + i];
      rot2 += d * d;
    }
  }
  const float dt2 = dt[0] * dt[0] + dt[1] * dt[1] + dt[2] * dt[2];
  if (!(rot2 > 1.5f || dt2 > 6.25f)) return false;

  const std::uint64_t n = detach_events.fetch_add(1, std::memory_order_relaxed);
  if (n < 16 || n % 256 == 0) {
    const float* q0 = ring.slots[pair.older].world;
    const float* q1 = ring.slots[pair.newer].world;
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: ropa interp DETACH repaired mesh={:08X} ctx={:08X} "
                 "dt=({:.2f},{:.2f},{:.2f}) rot2={:.2f} ba={:.2f} ring[n={} "
                 "q0t=({:.1f},{:.1f},{:.1f}) q1t=({:.1f},{:.1f},{:.1f})] (n={})",
                 item.mesh, item.ctx, dt[0], dt[1], dt[2], rot2, blend, ring.count, q0[12],
                 q0[13], q0[14], q1[12], q1[13], q1[14], n);
  }
  for (int i = 0; i < 3; ++i) {
    item.world[4 * i + 0] = rows[i];
    item.world[4 * i + 1] = rows[4 + i];
    item.world[4 * i + 2] = rows[8 + i];
    item.world[4 * i + 3] = 0.0f;
  }
  item.world[12] = rows[3];
  item.world[13] = rows[7];
  item.world[14] = rows[11];
  item.world[15] = 1.0f;
  if (probe) probe->detach = 1;
  return true;
}

void WriteGarmentShapeWeights(DrawItem& item, const PoseRing& ring, double play_time,
                              double window, bool filtered, CharTrackProbe* probe) {
  // Cleared first, so an empty ring or poses without a shape generation leave an empty list and
  // not last frame's.
  item.shape_count = 0;
  const int bias = QEL_FLAG(sorvane_native_render_scene_ropa_bias);
  if (ring.count > 0) {
    if (filtered && QEL_FLAG(sorvane_native_render_scene_ropa_boxcar)) {
      const double newest = ring.newest().time;
      for (int j = 0; j < 8; ++j) {
        // Taps sit at the centres of eight equal slices: a window of 0.08 s gives play_time -
        // 0.035 to play_time + 0.035 in steps of 0.01. A tap past the newest pose is pulled back
        // to it.
        const double tau = std::min(play_time - window / 2 + (j + 0.5) * window / 8, newest);
        const BracketingPair pair = FindBracketingPair(ring, tau);
        int first = 0, second = 0;
        ShiftPair(ring, pair.older, pair.newer, bias, first, second);
        const std::uint64_t g0 = ring.slots[first].shape_generation;
        const std::uint64_t g1 = ring.slots[second].shape_generation;
        // Generation 0 means that no shape was recorded for the pose. The tap is skipped and the
        // others are not rescaled, so the weights may sum to less than 1.
        if (g0 == 0 || g1 == 0) continue;
        const float f = float(pair.fraction);
        AddShapeWeight(item, g0, (1.0f - f) / 8.0f);
        AddShapeWeight(item, g1, f / 8.0f);
      }
    } else {
      const BracketingPair pair = FindBracketingPair(ring, play_time);
      int first = 0, second = 0;
      ShiftPair(ring, pair.older, pair.newer, bias, first, second);
      const std::uint64_t g0 = ring.slots[first].shape_generation;
      const std::uint64_t g1 = ring.slots[second].shape_generation;
      const float f = float(pair.fraction);
      if (g0 != 0 && g1 != 0) {
        if (g0 == g1) {
          AddShapeWeight(item, g0, 1.0f);
        } else if (f >= 1.0f) {
          // At or past either end one generation takes the full weight, which keeps a fraction
          // outside 0 to 1 from producing a weight above 1.
          AddShapeWeight(item, g1, 1.0f);
        } else if (f <= 0.0f) {
          AddShapeWeight(item, g0, 1.0f);
        } else {
          AddShapeWeight(item, g0, 1.0f - f);
          AddShapeWeight(item, g1, f);
        }
      }
    }
  }
  if (probe) {
    float sum = 0.0f;
    for (std::int32_t i = 0; i < item.shape_count; ++i) sum += item.shape_weights[i];
    probe->shape_weight = sum;
  }
}

}  // namespace sorvane::native_scene

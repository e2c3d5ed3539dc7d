/*
 * Replaces the captured pose of each dynamic item with one resampled from that item's recent
 * history, so that its motion follows the camera's play time. Each item passes through fixed
 * stages: classify it, claim a pose ring, mend or hold the captured pose, push it if it changed,
 * then play the ring back. A stage may end the item early, leaving the captured pose in place or
 * its draws cleared. Items share one set of per-thread records, and a ring is marked as taken by
 * stamping it with the current frame number, so scene order matters. Garment shape generations
 * have to be recorded before the pass that pushes the matching pose.
 */
#include "scene/frame/item_interpolation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "scene/board_draw_set.h"
#include "scene/body_query_link.h"
#include "scene/diagnostics/signal_recordings.h"
#include "scene/frame/board_heading_probe.h"
#include "scene/frame/camera_sampler.h"
#include "scene/frame/garment_repair.h"
#include "scene/frame/tracking_probes.h"
#include "scene/pose_ring.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

// Ages and windows are in seconds. The age limits serve both to reset a ring after a gap and to
// stop playing back one whose newest pose is too old.
constexpr double kMaxAge = 0.1;
constexpr double kMaxAgeTracked = 0.18;
constexpr double kTooSoon = 0.0035;
constexpr double kIngestLatch = 0.02;
constexpr double kMinWindow = 0.0005;
constexpr float kSamePose = 0.0001f;
// Both thresholds are squared distances, to be compared with squared lengths without a square
// root.
constexpr float kFarThreshold = 2.25f;   // 1.5 m
constexpr float kNearThreshold = 0.09f;  // 0.3 m
constexpr double kShrink = 0.94;
constexpr int kTaps = 8;
constexpr std::uint64_t kPivotEvery = 3000;

// Process-wide state and scratch of the render thread.
struct InterpolationRecords {
  // Incremented at the start of a pass, before any ring is claimed; a ring whose last_claim equals
  // it is taken for this frame.
  std::uint64_t frame_number = 0;
  // Items met so far this frame for each mesh. Cleared on every pass, so the count depends on the
  // order of the scene's items.
  std::unordered_map<std::uint32_t, std::uint32_t> occurrences;
  std::unordered_set<std::uint64_t> board_set;
  std::unordered_map<std::uint32_t, std::uint64_t> shape_generations;
  // Scratch that keeps its capacity between items. It is zeroed before each accumulation, because
  // the taps add into it.
  std::vector<float> palette_acc;
  std::vector<std::uint8_t> shrink_flags;
  std::uint64_t pivot_events = 0;
  std::uint64_t pivot_upgrades = 0;

  std::atomic<std::uint64_t> vehicle_events{0};
  std::atomic<std::uint64_t> stale_caster_events{0};
  std::atomic<std::uint64_t> mispair_events{0};
  std::atomic<std::uint64_t> board_reset_events{0};
};
InterpolationRecords& records() { return SceneState::Record<InterpolationRecords>(); }

// The first `first` events, then every 256th.
bool Written(std::uint64_t n, std::uint64_t first) { return n < first || n % 256 == 0; }

// Exact comparison without tolerance: a matrix that is off by the smallest amount is treated as
// placed.
bool IsIdentity(const float (&m)[16]) {
  static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) {
    if (m[i] != kIdentity[i]) return false;
  }
  return true;
}

// A bone row of a palette is broken when its squared length leaves
// [0.04, 25]; a NaN row is broken too.
bool BadBone(const float* bone) {
  for (int r = 0; r < 3; ++r) {
    const float* row = bone + 4 * r;
    const float l2 = row[0] * row[0] + row[1] * row[1] + row[2] * row[2];
    // The bounds are squared, so a row may be between 0.2 and 5 long.
    if (!(l2 >= 0.04f && l2 <= 25.0f)) return true;
  }
  return false;
}

// The smallest squared distance between the same bone's translations over
// bones below both counts with a centroid weight above 0.5; bone 0's when
// none qualifies. Both palettes hold at least one bone.
float MinBoneDistance(std::span<const float> a, std::span<const float> b,
                      const std::vector<BoneCentroid>& centroids) {
  const auto d2 = [&](std::size_t bone) {
    // A bone takes 12 floats, three rows of four, with its translation at offsets 3, 7 and 11.
    const std::size_t o = 12 * bone;
    const float dx = a[o + 3] - b[o + 3], dy = a[o + 7] - b[o + 7], dz = a[o + 11] - b[o + 11];
    return dx * dx + dy * dy + dz * dz;
  };
  const std::size_t bones = std::min({a.size() / 12, b.size() / 12, centroids.size()});
  float best = kNoPoseMatch;
  bool any = false;
  for (std::size_t bone = 0; bone < bones; ++bone) {
    if (centroids[bone].weight > 0.5f) {
      // Taking the minimum means that one weighted bone staying near is enough for a match, so a
      // fast limb alone does not make the pose look like a different character.
      best = std::min(best, d2(bone));
      any = true;
    }
  }
  return any ? best : d2(0);
}

bool PaletteChanged(const std::vector<float>& bones, const std::vector<float>& newest) {
  if (bones.size() != newest.size()) return true;
  for (std::size_t i = 0; i < bones.size(); ++i) {
    if (!(bones[i] == newest[i])) return true;  // NaN differs
  }
  return false;
}

// The stride of 4 suits both a 3x4 bone and a 4x4 world. An unscaled rotation gives 3, and
// blending differing rotations gives less.
double RotationNorm2(const float* m) {
  double s = 0.0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) s += double(m[4 * r + c]) * double(m[4 * r + c]);
  }
  return s;
}

// A flagged bone of the filtered palette: the plain lerp of the pair, or,
// with a window and a centroid, the newer basis re-orthonormalised with its
// translation moved so that the centroid stays where the filter put it.
// True for such a rebuild (a pivot upgrade).
bool RepairShrunkBone(float* filtered, const float* older, const float* newer, float f,
                      double window, const BoneCentroid* centroid) {
  float m[12];
  for (int i = 0; i < 12; ++i) m[i] = older[i] + (newer[i] - older[i]) * f;
  // Tracked items come with a window of 0 and therefore end here with the plain lerp, as do bones
  // without a usable centroid.
  if (!(window > kMinWindow) || centroid == nullptr || !(centroid->weight > 0.5f)) {
    std::memcpy(filtered, m, sizeof(m));
    return false;
  }
  float dot = 0.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) dot += newer[4 * r + c] * older[4 * r + c];
  }
  // For two pure rotations the sum is 1 + 2 cos t, so 2.28 lies at about 50 degrees. Beyond that
  // the lerped basis is too distorted to rebuild from and the newer pose's is taken; below it the
  // lerp keeps the motion continuous.
  const float* src = dot < 2.28f ? newer : m;
  float r0[3] = {src[0], src[1], src[2]};
  float r1[3] = {src[4], src[5], src[6]};
  const float l0 = std::sqrt(r0[0] * r0[0] + r0[1] * r0[1] + r0[2] * r0[2]);
  // A row too short to normalise would divide by nearly zero, so the lerp is used as it stands.
  if (!(l0 >= 0.0001f)) {
    std::memcpy(filtered, m, sizeof(m));
    return false;
  }
  for (float& v : r0) v /= l0;
  const float along = r1[0] * r0[0] + r1[1] * r0[1] + r1[2] * r0[2];
  // Removes the part of the second row that lies along the first. The cross product below then
  // completes an orthonormal basis with unit rows.
  for (int i = 0; i < 3; ++i) r1[i] -= along * r0[i];
  const float l1 = std::sqrt(r1[0] * r1[0] + r1[1] * r1[1] + r1[2] * r1[2]);
  if (!(l1 >= 0.0001f)) {
    std::memcpy(filtered, m, sizeof(m));
    return false;
  }
  for (float& v : r1) v /= l1;
  const float r2[3] = {r0[1] * r1[2] - r0[2] * r1[1], r0[2] * r1[0] - r0[0] * r1[2],
                       r0[0] * r1[1] - r0[1] * r1[0]};
  const float* rows[3] = {r0, r1, r2};
  const float* c = centroid->centroid;
  float out[12];
  for (int r = 0; r < 3; ++r) {
    const float* old_row = filtered + 4 * r;
    const float old_dot = old_row[0] * c[0] + old_row[1] * c[1] + old_row[2] * c[2];
    const float new_dot = rows[r][0] * c[0] + rows[r][1] * c[1] + rows[r][2] * c[2];
    out[4 * r + 0] = rows[r][0];
    out[4 * r + 1] = rows[r][1];
    out[4 * r + 2] = rows[r][2];
    // Solves new_dot + new translation = old_dot + old translation for each row. With old_dot 0.5,
    // translation 1.0 and new_dot 0.8 the translation becomes 0.7, and the centroid still lands at
    // 1.5.
    out[4 * r + 3] = old_row[3] + old_dot - new_dot;
  }
  std::memcpy(filtered, out, sizeof(out));
  return true;
}

struct VrTests {
  bool sample_source = false;
  bool ik_remapped = false;
  bool board = false;
  // One positive test is enough. A tracked item gets the longer age limit and is played back
  // without filter window or lag.
  bool tracked() const { return sample_source || ik_remapped || board; }
};

VrTests RunVrTests(const FrameScene& scene, const DrawItem& item, const BodyQueryLink& body) {
  VrTests vr;
  // Without a valid VR view or a context every test stays false, so the item takes the ordinary
  // path.
  if (!scene.vr_view_valid || item.ctx == 0) return vr;
  vr.sample_source = body.is_skater_sample_source(item.ctx);
  if (item.mesh != 0) {
    // Any remapped id in either range settles the test, so both loops stop at the first hit.
    for (const auto& [first, last] : {std::pair{17u, 31u}, std::pair{78u, 83u}}) {
      for (std::uint32_t id = first; id <= last && !vr.ik_remapped; ++id) {
        std::uint16_t slot = 0;
        vr.ik_remapped = body.find_remapped_bone_slot(item.ctx, item.mesh, id, &slot);
      }
      if (vr.ik_remapped) break;
    }
  }
  vr.board = records().board_set.contains(BoardDrawKey(item.mesh, item.ctx)) ||
             body.has_board_mapping(item.ctx, item.mesh);
  return vr;
}

// The probes following this item (at most both).
struct ItemProbes {
  CharTrackProbe* body = nullptr;
  CharTrackProbe* shirt = nullptr;
  template <typename F>
  void operator()(F&& f) const {
    if (body) f(*body);
    if (shirt) f(*shirt);
  }
};

// Kind 0 is written for a pose entering a ring, with its sample time; kind 1 for a played-back
// result, with the build time and the play time.
void Record(std::uint8_t kind, std::uint64_t key, double t, double t2, const DrawItem& item,
            bool has_bones) {
  if (has_bones) {
    AppendBoneSignalRecord(kind, key, t, t2, item.bones.data(),
                           std::uint32_t(item.bones.size()));
  } else {
    AppendBoneSignalRecord(kind, key, t, t2, item.world, 16);
  }
}

}  // namespace

void RecordGarmentShapeGeneration(std::uint32_t mesh, std::uint64_t generation) {
  // Overwrites the mesh's earlier value. A pose pushed later takes whatever is stored at that
  // moment, so this has to run before the interpolation of the same frame.
  records().shape_generations[mesh] = generation;
}

std::uint64_t LatestGarmentShapeGeneration(std::uint32_t mesh) {
  const auto it = records().shape_generations.find(mesh);
  return it == records().shape_generations.end() ? 0 : it->second;
}

std::uint64_t InterpolationFrameNumber() { return records().frame_number; }

void InterpolateDynamicItems(const std::uint8_t* base, FrameScene& scene, double now) {
  // The VR board heading probe sees the poses as captured.
  HoldVrKickStartYaw(scene, now);
  CopyBoardDrawSet(records().board_set);
  ++records().frame_number;
  const bool bone_signal = BoneSigTick(now);
  CharTrackProbes& probes = GetCharTrackProbes();
  ResetCharTrackProbes(probes);
  if (QEL_FLAG(sorvane_native_render_scene_char_track)) SelectCharTrackProbes(scene, probes);
  records().occurrences.clear();

  const SmoothCameraState& smoother = GetSmoothCameraState();
  const BodyQueryLink body = CurrentBodyQueryLink();
  const bool lw_identity = QEL_FLAG(sorvane_native_render_scene_lw_identity);
  // The setting is in milliseconds and is limited to 0 to 200 before conversion; 0 turns the
  // boxcar off.
  const double filter_window =
      std::clamp(double(QEL_FLAG(sorvane_native_render_scene_smooth_camera_filter_ms)), 0.0,
                 200.0) /
      1000.0;
  // Poses are stamped with the camera's last ingest time if that is under 20 ms old, which puts
  // both on one timeline. An ingest 8 ms ago is used; one 25 ms ago is not, and now is taken.
  const double sample_time =
      smoother.last_ingested_time > 0.0 && now - smoother.last_ingested_time < kIngestLatch
          ? smoother.last_ingested_time
          : now;

  for (std::size_t index = 0; index < scene.items.size(); ++index) {
    DrawItem& item = scene.items[index];
    const bool has_bones = item.skinned == 1 && !item.bones.empty();
    // An unskinned item with an identity world is left as captured. It claims no ring and does not
    // count as an occurrence of its mesh.
    if (!has_bones && IsIdentity(item.world)) continue;
    const ItemProbes probe{probes.body.item_index == std::int32_t(index) ? &probes.body : nullptr,
                           probes.shirt.item_index == std::int32_t(index) ? &probes.shirt
                                                                          : nullptr};
    const bool garment = item.ropa != 0;
    const std::uint32_t bone_count = std::uint32_t(item.bones.size() / 12);

    // Classification.
    const VrTests vr = RunVrTests(scene, item, body);
    const bool tracked = vr.tracked();
    const double max_age = tracked ? kMaxAgeTracked : kMaxAge;
    // Counted even when an identity ring is used below, so the numbering of a mesh's later items
    // does not depend on that choice.
    const std::uint32_t k = records().occurrences[item.mesh]++;
    const std::uint8_t own = std::uint8_t(k & 0xFF);

    // Ring choice.
    PoseRing* primary = nullptr;
    std::uint64_t key = 0;
    bool from_identity = false;
    // A ring keyed by context and mesh stays with its item when the draw order changes. Skinned
    // items that are not tracked qualify only through their lw_identity mark and setting, or as a
    // character family with a known owner.
    if (item.ctx != 0 && (tracked || !has_bones || (item.lw_identity != 0 && lw_identity) ||
                          (item.fam >= kCharacterDefault && item.fam <= kCharacterDefaultHair &&
                           OwnerEntityOf(item.ctx) != 0))) {
      key = IdentityRingKey(item.ctx, item.mesh);
      PoseRing& ring = FindOrCreatePoseRing(key);
      // A second item with the same context and mesh finds the ring claimed and falls through to
      // an occurrence ring.
      if (ring.last_claim != records().frame_number) {
        primary = &ring;
        from_identity = true;
      }
    }
    if (primary == nullptr) {
      key = OccurrenceRingKey(item.mesh, own);
      primary = &FindOrCreatePoseRing(key);
    }
    const bool primary_claimed = primary->last_claim == records().frame_number;
    // A claimed ring counts as no match at all, which forces the search below.
    const float primary_distance =
        primary_claimed ? kNoPoseMatch
                        : PoseRingDistance(*primary, item, now, max_age, has_bones);
    PoseRing* ring = primary;
    if (!from_identity && primary_distance > kSamePose) {
      // A candidate has to beat both the threshold and the item's own ring. With a primary
      // distance of 0.04, a ring at 0.05 is refused although it is below the limit. Unskinned
      // props get the tighter limit, because clones of one mesh can stand close together.
      float best = std::min((vr.board || garment || has_bones) ? kFarThreshold : kNearThreshold,
                            primary_distance);
      PoseRing* winner = nullptr;
      std::uint64_t winner_key = 0;
      int free_index = 256;
      for (int j = 0; j < 256; ++j) {
        const std::uint64_t candidate_key = OccurrenceRingKey(item.mesh, std::uint8_t(j));
        PoseRing* candidate = FindPoseRing(candidate_key);
        if (candidate == nullptr) {
          // The scan ends at the first index without a ring, and that index is the one a new ring
          // would take.
          free_index = j;
          break;
        }
        if (j == own || candidate->last_claim == records().frame_number) continue;
        const float d = PoseRingDistance(*candidate, item, now, max_age, has_bones);
        if (d < best) {
          best = d;
          winner = candidate;
          winner_key = candidate_key;
        }
      }
      if (winner != nullptr) {
        ring = winner;
        key = winner_key;
        // The else branch creates a ring only if the primary is already claimed. An unclaimed
        // primary that merely lies far away is kept, and the ingest step decides whether its
        // history must be reset.
        probe([](CharTrackProbe& p) { p.claim = 1; });
      } else if (primary_claimed && free_index < 256) {
        key = OccurrenceRingKey(item.mesh, std::uint8_t(free_index));
        ring = &FindOrCreatePoseRing(key);
        probe([](CharTrackProbe& p) { p.claim = 2; });
      }
    }
    // Has to happen before the next item chooses, or two items could mix their poses in one
    // history.
    ring->last_claim = records().frame_number;
    probe([&](CharTrackProbe& p) {
      p.ring_count = ring->count;
      p.period_ms = float(ring->period * 1000.0);
      if (ring->count > 0) p.age_ms = float((now - ring->newest().time) * 1000.0);
    });

    // The vehicle repair and the bone distances below read the weights this provides.
    if (has_bones) EnsureBoneCentroids(*ring, item, base, bone_count);

    // Vehicle bone repair.
    if (has_bones && (item.fam == kCharacterVehicle || item.fam == kCharacterVehicleGlass) &&
        !ring->centroids.empty()) {
      // The repair runs before the ingest, so mended bones and not broken ones enter the history.
      const std::vector<float>& previous = ring->newest().palette;
      const bool previous_usable = ring->count >= 1 && previous.size() == item.bones.size();
      const std::size_t bones = std::min<std::size_t>(bone_count, ring->centroids.size());
      int repaired = 0;
      bool unrepairable = false;
      for (std::size_t b = 0; b < bones; ++b) {
        // Bones without enough centroid weight are ignored, however broken they are.
        if (!(ring->centroids[b].weight > 0.5f) || !BadBone(&item.bones[12 * b])) continue;
        if (!previous_usable || BadBone(&previous[12 * b])) {
          unrepairable = true;
          break;
        }
        std::copy_n(&previous[12 * b], 12, &item.bones[12 * b]);
        ++repaired;
      }
      if (repaired > 0 || unrepairable) {
        const std::uint64_t n = records().vehicle_events.fetch_add(1, std::memory_order_relaxed);
        if (Written(n, 24)) {
          QEL_LOG_INFO(qel::log::core(),
                       "native-scene: vehicle palette {} mesh={:08X} fam={} src={} caster={} "
                       "bones={} (n={})",
                       unrepairable ? "UNREPAIRABLE (hidden)" : "bone-repair", item.mesh,
                       item.fam, item.dbg_src, item.caster, repaired, n);
        }
      }
      if (unrepairable) {
        // No good earlier bone exists to copy, so nothing is drawn this frame. Skipping the rest
        // also keeps the broken palette out of the ring.
        item.draws.clear();
        continue;
      }
    }

    // Held poses.
    if (has_bones && ring->count >= 1 && ring->newest().palette.size() == item.bones.size() &&
        item.dbg_src != 10) {
      const PoseSample& newest = ring->newest();
      const double age = now - newest.time;
      bool stale_caster = false;
      if (item.caster && age <= kMaxAge) {
        const float d = MinBoneDistance(item.bones, newest.palette, ring->centroids);
        // The bounds are squared: a caster copy counts as stale when its nearest weighted bone is
        // between 3 and 30 units from the newest pose.
        stale_caster = d > 9.0f && d < 900.0f;
      }
      // A caster copy is also held for 50 ms after a pose from a non-caster, non-retained item, so
      // that the shadow follows the drawn body.
      const bool held = (item.caster && now - ring->last_authoritative_time <= 0.05) ||
                        stale_caster || item.retained;
      if (held) {
        // The copied palette compares equal in the ingest below, so a held item adds no pose but
        // is still played back from the ring.
        item.bones = newest.palette;
        probe([&](CharTrackProbe& p) { p.hold = stale_caster ? 2 : 1; });
        if (stale_caster) {
          const std::uint64_t n = records().stale_caster_events.fetch_add(1, std::memory_order_relaxed);
          if (Written(n, 16)) {
            QEL_LOG_INFO(qel::log::core(),
                         "native-scene: stale caster pose held mesh={:08X} fam={} "
                         "ring_age_ms={:.0f} (n={})",
                         item.mesh, item.fam, age * 1000.0, n);
          }
        }
      }
    }

    // Ingest.
    bool changed = ring->count == 0;
    // Only a changed pose is pushed, so the age of the newest one measures the time since the item
    // last moved. An item at rest soon passes max_age and is drawn as captured.
    if (!changed) {
      const PoseSample& newest = ring->newest();
      changed = has_bones ? PaletteChanged(item.bones, newest.palette)
                          : std::memcmp(item.world, newest.world, sizeof(item.world)) != 0;
    }
    if (changed) {
      bool push = false, reset = false;
      if (ring->count == 0) {
        push = true;
      } else {
        const PoseSample& newest = ring->newest();
        // Poses closer together than 3.5 ms are not stored. The change is not lost if it persists,
        // since the item will still differ from the newest pose next frame.
        if (sample_time < newest.time + kTooSoon) {
          probe([](CharTrackProbe& p) { p.ingest = 2; });
        } else if (now - newest.time > max_age) {
          reset = true;
        } else {
          float d = 0.0f, threshold = kFarThreshold;
          if (has_bones) {
            // Palettes of different sizes cannot be blended, so the history starts again.
            if (newest.palette.size() != item.bones.size()) {
              reset = true;
            } else {
              d = MinBoneDistance(item.bones, newest.palette, ring->centroids);
            }
          } else {
            const float dx = item.world[12] - newest.world[12];
            const float dy = item.world[13] - newest.world[13];
            const float dz = item.world[14] - newest.world[14];
            d = dx * dx + dy * dy + dz * dz;
            if (!vr.board) {
              float a = 0.0f;
              for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                  a = std::max(a, std::fabs(item.world[4 * r + c] - newest.world[4 * r + c]));
                }
              }
              // Lets a turn count as distance. With the near threshold of 0.09 a matrix element
              // may change by 0.15 (4 * 0.15 * 0.15 = 0.09); with a garment's 2.25 it may change
              // by 0.75.
              d = std::max(4.0f * a * a, d);
              if (!garment) threshold = kNearThreshold;
            }
          }
          if (!reset) {
            if (d <= threshold) {
              push = true;
            } else {
              reset = true;
              // Logs just the rigid jumps that a looser limit would have let through; the reset
              // happens either way.
              if (!has_bones && d < kFarThreshold) {
                const std::uint64_t n = records().mispair_events.fetch_add(1, std::memory_order_relaxed);
                if (Written(n, 24)) {
                  QEL_LOG_INFO(qel::log::core(),
                               "native-scene: rigid close-clone mispair reset mesh={:08X} k={} "
                               "d={:.2f}m (n={})",
                               item.mesh, k, std::sqrt(d), n);
                }
              }
            }
          }
        }
      }
      if (reset) {
        if (vr.board) {
          // Logged before the reset, because the gap is read from the newest pose of the old
          // history.
          const std::uint64_t n = records().board_reset_events.fetch_add(1, std::memory_order_relaxed);
          if (Written(n, 16)) {
            QEL_LOG_INFO(qel::log::core(),
                         "VRBOARD interp reset mesh={:08X} ctx={:08X} gap_ms={:.1f} (n={})",
                         item.mesh, item.ctx, (now - ring->newest().time) * 1000.0, n);
          }
        }
        // A jump must not be interpolated across. The current pose becomes the first of a new
        // history, and the item is drawn as captured until three poses have gathered.
        ResetPoseRing(*ring);
        probe([](CharTrackProbe& p) { p.reset = 1; });
        push = true;
      }
      if (push) {
        PushPose(*ring, item, sample_time, has_bones,
                 garment ? LatestGarmentShapeGeneration(item.mesh) : 0);
        // Caster copies and retained items do not refresh this time, since it is what causes later
        // caster copies to be held.
        if (has_bones && !item.caster && !item.retained) {
          ring->last_authoritative_time = sample_time;
        }
        if (bone_signal) Record(0, key, sample_time, 0.0, item, has_bones);
        probe([](CharTrackProbe& p) { p.ingest = 1; });
      }
    }

    // Playback.
    if (ring->count < 3 || now - ring->newest().time > max_age) {
      // Too few poses or too old a history: the item keeps its captured pose, and a garment's
      // shape list is not rewritten here.
      probe([](CharTrackProbe& p) { p.raw = 1; });
      continue;
    }
    const double window = tracked ? 0.0 : filter_window;
    // A slowly updated item is played later, so that a newer pose is there to blend towards. A
    // period of 50 ms gives 50 - 16.7 = 33.3 ms; periods up to 20 ms give none, and the lag stops
    // at 100 ms.
    const double lag =
        tracked || !(ring->period > 0.02) ? 0.0 : std::min(0.1, ring->period - 1.0 / 60.0);
    const double play = smoother.play_time - lag;
    if (has_bones) {
      records().palette_acc.assign(item.bones.size(), 0.0f);
    }
    float world_acc[16] = {};
    const bool box = window > kMinWindow && ring->count > 3;
    bool sampled = true;
    if (box) {
      const double newest_time = ring->newest().time;
      for (int j = 0; j < kTaps && sampled; ++j) {
        // The same slice centres as in WriteGarmentShapeWeights, so a garment's shape and its
        // matrix are filtered over the same times. The eight weights of 1/8 add up to 1.
        const double tau = std::min(play - window / 2 + (j + 0.5) * window / kTaps, newest_time);
        sampled = AccumulatePoseAt(*ring, item, has_bones, tau, 1.0f / kTaps, records().palette_acc,
                                   world_acc);
      }
    } else {
      sampled = AccumulatePoseAt(*ring, item, has_bones, play, 1.0f, records().palette_acc, world_acc);
    }
    // A failed tap leaves a partial sum in the accumulators. It is discarded, and the captured
    // pose stays.
    if (!sampled) {
      probe([](CharTrackProbe& p) { p.raw = 2; });
      continue;
    }
    // The pair around the window's centre; the shrink repairs and the garment steps below work
    // from it.
    const BracketingPair pair = FindBracketingPair(*ring, play);
    const PoseSample& older = ring->slots[pair.older];
    const PoseSample& newer = ring->slots[pair.newer];
    const float f = float(pair.fraction);
    probe([&](CharTrackProbe& p) {
      p.blend = f;
      p.box = box ? 1 : 0;
    });

    if (has_bones) {
      if (older.palette.size() == item.bones.size() && newer.palette.size() == item.bones.size()) {
        records().shrink_flags.assign(bone_count, 0);
        bool any = false;
        for (std::uint32_t b = 0; b < bone_count; ++b) {
          // Averaging rotations shrinks them. An even blend of two rotations 90 degrees apart has
          // a norm of 2, below 0.94 * 3 = 2.82, so the bone is flagged; at about 35 degrees apart
          // it is just at the limit.
          if (kShrink * RotationNorm2(&newer.palette[12 * b]) >
              RotationNorm2(&records().palette_acc[12 * b])) {
            records().shrink_flags[b] = 1;
            any = true;
          }
        }
        if (any) {
          EnsureBoneCentroids(*ring, item, base, bone_count);
          std::uint64_t upgrades = 0;
          for (std::uint32_t b = 0; b < bone_count; ++b) {
            if (!records().shrink_flags[b]) continue;
            // A bone beyond the centroid list gets null, which makes the repair fall back to the
            // lerp.
            const BoneCentroid* centroid =
                b < ring->centroids.size() ? &ring->centroids[b] : nullptr;
            upgrades += RepairShrunkBone(&records().palette_acc[12 * b], &older.palette[12 * b],
                                         &newer.palette[12 * b], f, window, centroid);
          }
          ++records().pivot_events;
          records().pivot_upgrades += upgrades;
          if (records().pivot_events % kPivotEvery == 0 && records().pivot_upgrades != 0) {
            QEL_LOG_INFO(qel::log::core(), "native-scene pivot: {} bone-upgrades / 3000 frames",
                         records().pivot_upgrades);
            records().pivot_upgrades = 0;
          }
        }
      }
      item.bones.assign(records().palette_acc.begin(), records().palette_acc.end());
    } else {
      bool filtered = box;
      // The same shrink test for a single matrix. The lerp of the pair replaces the filtered
      // result, and filtered is cleared so that a garment's shapes come from one pair too.
      if (RotationNorm2(world_acc) < kShrink * RotationNorm2(newer.world)) {
        for (int i = 0; i < 16; ++i) {
          item.world[i] = older.world[i] + (newer.world[i] - older.world[i]) * f;
        }
        filtered = false;
      } else {
        std::memcpy(item.world, world_acc, sizeof(world_acc));
      }
      if (garment) {
        // Runs before the weights are written: a garment snapped to its owner no longer has a
        // filtered matrix, so its shapes must not be filtered either.
        if (RepairGarmentDetach(base, item, *ring, pair, f, probe.shirt)) filtered = false;
        WriteGarmentShapeWeights(item, *ring, play, window, filtered, probe.shirt);
      }
    }
    // Reached by played-back items only; those drawn as captured have already left the loop.
    if (bone_signal) Record(1, key, now, play, item, has_bones);
  }

  // Both calls wait until the loop has finished, when the probes are filled in and the rings in
  // use carry this frame's claim.
  WriteCharTrackLines(base, scene, probes, records().frame_number, now, smoother.play_time);
  PrunePoseRings(records().frame_number);
}

}  // namespace sorvane::native_scene

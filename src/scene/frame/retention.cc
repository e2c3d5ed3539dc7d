/*
 * Keeps copies of the vehicles and static items a frame draws and appends them to the lists of
 * later frames that lack them. RetainVehicles matches by mesh and anchor distance, RetainStatics
 * by identity hash; both stamp what they see with the frame number, then age, republish or drop
 * the rest. Copies carry the retained mark, so an appended copy does not count as a sighting. Both
 * stores sit in one State record, which RetainStatics empties after a reset, vehicles included.
 * MarkSelection and LogAttach work on the item list and leave the stores alone.
 */
#include "scene/frame/retention.h"

#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "scene/item_identity.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

constexpr std::size_t kMaxVehicleRecords = 64;
constexpr std::uint64_t kVehicleFrames = 10;
constexpr std::uint64_t kStaticFrames = 90;
constexpr std::size_t kMaxStaticEntries = 19999;
constexpr float kGuestMargin = 0.97f;
constexpr float kRenderMargin = 1.05f;
// Static items ahead of the one in hand whose entries are asked for.
constexpr std::size_t kOrderPrefetch = 8;

struct VehicleRecord {
  DrawItem item;
  std::uint64_t stamp = 0;
  float anchor[3] = {};
  float radius = 0.0f;
};
struct Sighting {
  std::uint32_t mesh = 0;
  float anchor[3] = {};
};
// The stamps first, in the map node's first cache line beside its link:
// the sweep reads them for every entry, the item only for the few it
// republishes.
struct StaticEntry {
  std::uint64_t stamp = 0;
  std::uint64_t pass = 0;  // the last RetainStatics pass whose items held it
  DrawItem item;
};

struct State {
  std::vector<VehicleRecord> vehicles;
  // Entries keep their address when std::unordered_map rehashes, which is what lets the order
  // lists hold plain pointers to them.
  std::unordered_map<std::uint64_t, StaticEntry> statics;
  // Raised before use, so the first pass is 1 and the 0 of a fresh entry matches no pass.
  std::uint64_t static_passes = 0;
  // The entries in the order the last pass's static items met them, with
  // their identities. A steady frame meets them in the same order and
  // follows this list instead of the map's bucket chains, whose links cost
  // dependent cache misses per item; a pass erases only entries no item
  // held, never one listed here, and a clear of the map clears it.
  std::vector<std::pair<std::uint64_t, StaticEntry*>> static_order, next_static_order;
  std::uint64_t resets_seen = 0;
  std::size_t previous_selected = 0;
  double last_attach = -1.0;
};
struct RetentionRecords {
  State state;
  RetentionStats stats;
  std::atomic<bool> reset_latch{false};

  // A test reset leaves the capture's resets applied.
  void AfterReset() { state.resets_seen = CaptureResetCount(); }
};
RetentionRecords& retention() { return SceneState::Record<RetentionRecords>(); }

thread_local std::vector<Sighting> sightings;

// Squared distance: callers compare it with squared limits, so 100, 4 and 36 below stand for 10, 2
// and 6 units.
float Distance2(const float (&a)[3], const float (&b)[3]) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

bool Thinned(std::uint64_t n, std::uint64_t below, std::uint64_t every) {
  return n < below || n % every == 0;
}

bool IsVehicle(std::uint8_t fam) {
  return fam == kCharacterVehicle || fam == kCharacterVehicleGlass;
}

}  // namespace

RetentionStats& retention_stats() { return retention().stats; }

void RequestRetentionReset() { retention().reset_latch.store(true, std::memory_order_release); }

bool RetentionActive(bool pan_engaged) {
  return QEL_FLAG(sorvane_native_render_scene_retain_offscreen) && !pan_engaged &&
         !QEL_FLAG(sorvane_native_render_scene_freecam);
}

// Bones are 12 floats each with the translation at offsets 3, 7 and 11; a shorter tail is ignored.
// With bone x values 0, 4 and 50, the third is 2500 away squared, above 100, so the anchor's x is
// 2. When the result is false, anchor stays unwritten.
bool VehicleAnchor(const DrawItem& item, float (&anchor)[3]) {
  if (item.bones.size() < 12) return false;
  const float first[3] = {item.bones[3], item.bones[7], item.bones[11]};
  float sum[3] = {};
  int count = 0;
  for (std::size_t b = 0; b + 12 <= item.bones.size(); b += 12) {
    const float t[3] = {item.bones[b + 3], item.bones[b + 7], item.bones[b + 11]};
    if (!std::isfinite(t[0]) || !std::isfinite(t[1]) || !std::isfinite(t[2])) continue;
    if (Distance2(t, first) > 100.0f) continue;
    for (int k = 0; k < 3; ++k) sum[k] += t[k];
    ++count;
  }
  if (count == 0) return false;
  for (int k = 0; k < 3; ++k) anchor[k] = sum[k] / float(count);
  return true;
}

// The first loop records sightings and refreshes records; the second ages the records left over
// and needs the full sighting list. frame must not run backwards: ages are unsigned, so a smaller
// frame wraps to a huge age and drops the record.
void RetainVehicles(std::uint64_t frame, const float (&guest_view_proj)[16], bool pan_engaged,
                    std::vector<DrawItem>& items) {
  if (!RetentionActive(pan_engaged) || !QEL_FLAG(sorvane_native_render_scene_dynamic_items)) {
    return;
  }
  sightings.clear();
  if (sightings.capacity() < 32) sightings.reserve(32);
  for (const DrawItem& item : items) {
    if (!IsVehicle(item.fam) || !item.skinned || item.bones.empty() || item.pending ||
        item.retained) {
      continue;
    }
    Sighting sighting{item.mesh, {}};
    if (!VehicleAnchor(item, sighting.anchor)) continue;
    sightings.push_back(sighting);
    // A caster's sighting still counts below, so it can keep a record alive, but its item does not
    // replace the stored one.
    if (item.caster) continue;
    VehicleRecord* record = nullptr;
    for (VehicleRecord& r : retention().state.vehicles) {
      // Mesh alone would merge two vehicles of one model, so they must also lie within 2 units. A
      // distance of 1.5 gives 2.25 and matches; exactly 2 gives 4 and does not.
      if (r.item.mesh == item.mesh && Distance2(r.anchor, sighting.anchor) < 4.0f) {
        record = &r;
        break;
      }
    }
    if (record == nullptr) {
      if (retention().state.vehicles.size() >= kMaxVehicleRecords) continue;
      record = &retention().state.vehicles.emplace_back();
    }
    record->item = item;
    // The copy must not bring along an outline from the frame it was taken in: MarkSelection skips
    // items already selected.
    record->item.selected = 0;
    record->item.retained = 1;
    std::memcpy(record->anchor, sighting.anchor, sizeof(record->anchor));
    record->radius = 0.5f * MeshBoundsDiagonal(item);
    record->stamp = frame;
  }
  for (std::size_t i = 0; i < retention().state.vehicles.size();) {
    VehicleRecord& r = retention().state.vehicles[i];
    bool keep = false;
    if (r.stamp == frame) {
      keep = true;
    } else if (frame - r.stamp <= kVehicleFrames) {
      // A vehicle that moved 5 units gives 25: too far for the first loop, which makes a new
      // record, yet under 36 here. The old record then counts as seen and adds no second copy to
      // the frame.
      bool seen = false;
      for (const Sighting& s : sightings) {
        if (s.mesh == r.item.mesh && Distance2(s.anchor, r.anchor) < 36.0f) {
          seen = true;
          break;
        }
      }
      if (seen) {
        r.stamp = frame;
        keep = true;
      } else {
        // Bit k of c picks the side on axis k: c = 5 is +x, -y, +z. The box is a cube with the
        // bounds diagonal as its edge, so it does not depend on the vehicle's rotation.
        float corners[8][3];
        for (int c = 0; c < 8; ++c) {
          for (int k = 0; k < 3; ++k) {
            corners[c][k] = r.anchor[k] + ((c >> k) & 1 ? r.radius : -r.radius);
          }
        }
        if (BoxInFrustum(corners, guest_view_proj, kGuestMargin)) {
          keep = true;
          // The stamp stays, so republishing does not extend the life: last seen at frame 100, a
          // record can be appended up to frame 110 and goes at 111.
          items.push_back(r.item);
          const std::uint64_t n = retention().stats.vehicles_republished.fetch_add(1, std::memory_order_relaxed);
          if (Thinned(n, 8, 1024)) {
            QEL_LOG_INFO(qel::log::core(),
                         "native-scene: vehicle retention re-publish mesh={:08X} fam={} "
                         "age_frames={} (n={})",
                         r.item.mesh, r.item.fam, frame - r.stamp, n);
          }
        }
      }
    }
    if (keep) {
      ++i;
    } else {
      // The last record fills the gap and i stays put, so the moved one is examined next. The test
      // avoids moving a record onto itself.
      if (i + 1 != retention().state.vehicles.size()) retention().state.vehicles[i] = std::move(retention().state.vehicles.back());
      retention().state.vehicles.pop_back();
    }
  }
}

bool IsStaticItem(const DrawItem& item) {
  return !item.skinned && !IsCaptureExcluded(item) && !item.ropa && !item.pending &&
         item.bones.empty();
}

void RetainStatics(std::uint64_t frame, const float (&guest_view_proj)[16],
                   const float (&render_view_proj)[16], float fx, bool pan_engaged,
                   std::vector<DrawItem>& items) {
  if (!RetentionActive(pan_engaged)) return;
  const std::uint64_t resets = CaptureResetCount();
  // The exchange stands first so the latch is taken down even when the counter moved too; the
  // other way round it would stay up and clear the stores again next pass. static_order goes with
  // the map because it points into it.
  if (retention().reset_latch.exchange(false, std::memory_order_acq_rel) || resets != retention().state.resets_seen) {
    retention().state.resets_seen = resets;
    retention().state.statics.clear();
    retention().state.static_order.clear();
    retention().state.vehicles.clear();
  }
  // The entries this frame's items hold are marked with the pass: a set of
  // the frame's identities made and freed a node per static item.
  State& state = retention().state;
  const std::uint64_t pass = ++state.static_passes;
  std::size_t held = 0;  // entries marked with this pass
  const auto& previous = state.static_order;
  auto& order = state.next_static_order;
  order.clear();
  const std::size_t drawn = items.size();
  for (std::size_t i = 0; i < drawn; ++i) {
    const DrawItem& item = items[i];
    if (!IsStaticItem(item) || item.retained) continue;
    const std::uint64_t hash = ItemIdentityHash(item);
    const std::size_t k = order.size();
    if (k + kOrderPrefetch < previous.size()) {
      const StaticEntry* ahead = previous[k + kOrderPrefetch].second;
      __builtin_prefetch(ahead);
      __builtin_prefetch(&ahead->item.fp);
    }
    StaticEntry* entry = nullptr;
    // Position k is compared with last pass's position k. If A, B, C becomes A, C, then C meets B
    // and falls back to the map, as do those after it; the swap below makes the new order the one
    // compared next pass.
    if (k < previous.size() && previous[k].first == hash) {
      entry = previous[k].second;
    } else if (const auto it = state.statics.find(hash); it != state.statics.end()) {
      entry = &it->second;
    } else {
      if (state.statics.size() > kMaxStaticEntries) continue;
      entry = &state.statics.emplace(hash, StaticEntry{}).first->second;
      entry->item.fp = ~item.fp;  // a new entry takes the item below
    }
    order.emplace_back(hash, entry);
    // An identity met twice in one frame finds the pass already set, so held counts distinct
    // entries and can be compared with the map's size.
    if (std::exchange(entry->pass, pass) != pass) ++held;
    entry->stamp = frame;
    // The stamp is already renewed, so an unchanged item can skip the copy.
    if (entry->item.fp == item.fp &&
        std::memcmp(entry->item.world, item.world, sizeof(item.world)) == 0) {
      continue;
    }
    entry->item = item;
    entry->item.selected = 0;
    entry->item.retained = 1;
  }
  std::swap(state.static_order, order);
  // The walk ends once every entry left is held by this frame's items, which
  // it would keep untouched: a steady frame holds them all, and the walk
  // over thousands of map nodes was one dependent load after another.
  std::uint64_t republished = 0;
  // With 500 entries and 498 held, the walk stops early if both others are erased; one that is
  // kept leaves the counts unequal and the walk runs to the end.
  for (auto it = retention().state.statics.begin();
       held != retention().state.statics.size() && it != retention().state.statics.end();) {
    if (it->second.pass == pass) {
      ++it;
      continue;
    }
    if (frame - it->second.stamp <= kStaticFrames &&
        DrawItem::InFrustum(it->second.item, guest_view_proj, kGuestMargin / fx)) {
      // This test decides about this frame's copy alone: the entry stays either way, its stamp not
      // renewed, until its age passes 90 frames or the test above fails.
      if (!DrawItem::InFrustum(it->second.item, render_view_proj, kRenderMargin / fx)) {
        items.push_back(it->second.item);
        ++republished;
      }
      ++it;
    } else {
      it = retention().state.statics.erase(it);
    }
  }
  const std::uint64_t size = retention().state.statics.size();
  retention().stats.static_size_sum.fetch_add(size, std::memory_order_relaxed);
  retention().stats.static_size_count.fetch_add(1, std::memory_order_relaxed);
  NoteMaximum(retention().stats.static_size_max, size);
  retention().stats.statics_republished.fetch_add(republished, std::memory_order_relaxed);
  retention().stats.static_size.store(size, std::memory_order_relaxed);
}

void MarkSelection(const std::vector<SelectionRecord>& records, FrameScene& scene) {
  std::size_t marked = 0;
  for (const SelectionRecord& record : records) {
    if (record.hits <= 1) continue;
    for (DrawItem& item : scene.items) {
      if (item.selected || item.ib_obj != record.index_buffer ||
          item.vb_obj != record.vertex_buffer) {
        continue;
      }
      bool near = true;
      for (int k = 0; k < 3; ++k) {
        // Checked per axis: an offset of 0.04 on all three passes though its length is about 0.07.
        // A NaN fails the comparison.
        near = near && std::fabs(item.world[12 + k] - record.translation[k]) <= 0.05f;
      }
      if (!near) continue;
      item.selected = 1;
      ++marked;
    }
  }
  if (marked != retention().state.previous_selected) {
    QEL_LOG_INFO(qel::log::core(), "native-scene: selection outline {} item(s) (captures={})",
                 marked, records.size());
    retention().state.previous_selected = marked;
  }
}

void LogAttach(double now_s, const std::vector<DrawItem>& items) {
  if (retention().state.last_attach >= 0.0 && now_s - retention().state.last_attach < 2.0) return;
  const DrawItem* vehicle = nullptr;
  for (const DrawItem& item : items) {
    if (IsVehicle(item.fam) && item.skinned && item.bones.size() >= 12) {
      vehicle = &item;
      break;
    }
  }
  if (vehicle == nullptr) return;
  const float v[3] = {vehicle->bones[3], vehicle->bones[7], vehicle->bones[11]};
  for (const DrawItem& item : items) {
    if (&item == vehicle || item.fam < kCharacterDefault || item.fam > kCharacterDefaultHair ||
        !item.skinned || item.bones.size() < 12) {
      continue;
    }
    const float c[3] = {item.bones[3], item.bones[7], item.bones[11]};
    const float d = std::sqrt(Distance2(v, c));
    // Written as a negation so that a NaN distance is skipped too.
    if (!(d < 2.0f)) continue;
    const bool same = std::memcmp(vehicle->bones.data(), item.bones.data(), 12 * sizeof(float)) == 0;
    const float* vr = vehicle->bones.data();
    const float* cr = item.bones.data();
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene ATTACH: vehicle mesh={:08X} fam={} src={} pend={} d={:.2f} char "
                 "mesh={:08X} fam={} src={} same_bone0={} v_r0=({:.3f},{:.3f},{:.3f},{:.2f}) "
                 "c_r0=({:.3f},{:.3f},{:.3f},{:.2f})",
                 vehicle->mesh, vehicle->fam, vehicle->dbg_src, vehicle->pending, d, item.mesh,
                 item.fam, item.dbg_src, same ? 1 : 0, vr[0], vr[1], vr[2], vr[3], cr[0], cr[1],
                 cr[2], cr[3]);
    // Set on a hit alone, so until a pair is found every call searches the items.
    retention().state.last_attach = now_s;
    return;
  }
}

std::size_t RetainedVehiclesForTesting() { return retention().state.vehicles.size(); }
std::size_t RetainedStaticsForTesting() { return retention().state.statics.size(); }

}  // namespace sorvane::native_scene

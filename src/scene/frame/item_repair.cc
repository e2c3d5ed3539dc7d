/*
 * Patches one frame's list of draw items with data kept from earlier frames or read from the
 * capture: bone palettes, world matrices, lighting rows, fades and whole missing items.
 * RepairItems wraps the list in a Frame and runs its passes in a fixed order, in which the checks
 * and refills come before the passes that fill lighting rows. The caches and counters sit in one
 * scene-state record and are keyed by mesh, context or owner entity. StretchGuard and ServeFades
 * are separate entry points that edit the same kind of list and share that record. An item judged
 * unusable loses its draws but stays in the list, so stored positions remain valid.
 */
#include "scene/frame/item_repair.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/hooks/native_lw.h"
#include "capture/hooks/scene_switch.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/char_lighting.h"
#include "capture/recording/skinned_state.h"
#include "capture/stores/entity_identity.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/frame_key_table.h"
#include "scene/scene_state_owner.h"
#include "scene/skinned_samples.h"

QEL_DECLARE_BOOL(sorvane_native_render_scene_lw_palette);
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_ident_log);

namespace sorvane::native_scene {

namespace {

// The ages are inclusive: with 30, an entry stamped at frame 70 still serves at frame 100, and one
// stamped at 69 does not. The subtraction is unsigned, so a stamp ahead of the current frame wraps
// to a huge age and counts as too old.
constexpr std::uint64_t kGarmentRescueFrames = 30;
constexpr std::uint64_t kSkinnedRescueFrames = 10;
constexpr std::uint64_t kUnskinnedPoseFrames = 600;
constexpr std::uint64_t kLwGapFrames = 2;
constexpr std::uint64_t kSkinnedPruneFrames = 60;
// The garment and LW limits are hard and refuse new keys when reached. The other cache limits are
// tested with a greater-than before the insert, so those maps can hold at least one entry more
// than the number given here.
constexpr std::size_t kMaxGarmentEntries = 512;
constexpr std::size_t kMaxSkinnedEntries = 2048;
constexpr std::size_t kMaxLwEntries = 513;
constexpr std::size_t kMaxSightings = 4096;
constexpr std::uint32_t kMaxOwnerBones = 96;
constexpr std::size_t kMaxInstanceRows = 8192;
constexpr std::size_t kMaxOwnerRows = 4096;
constexpr std::size_t kMaxLwRows = 4096;
// A bone takes 12 floats, so this is room for 96 bones.
constexpr std::size_t kMaxLwPaletteFloats = 1152;
constexpr std::size_t kPublishedPrefetch = 8;

// Hashes the key one byte at a time, lowest byte first, so that keys differing in a single byte
// still spread over the buckets.
struct Fnv1a {
  std::size_t operator()(std::uint32_t key) const {
    constexpr std::uint64_t kPrime = 0x100000001B3ull;
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (int i = 0; i < 4; ++i) h = (h ^ ((key >> (8 * i)) & 0xFF)) * kPrime;
    return std::size_t(h);
  }
};
template <typename T> using KeyMap = std::unordered_map<std::uint32_t, T, Fnv1a>;

// Last good pose of a garment mesh. The world matrix is kept whether or not the garment is
// skinned, because ResolvePending restores both.
struct GarmentEntry {
  bool skinned = false;
  float world[16] = {};
  std::vector<float> bones;
  std::uint64_t stamp = 0;
};
struct SkinnedEntry {
  std::vector<float> bones;
  std::uint64_t stamp = 0;
};
// Holds the whole item, not just its palette, because LwGapFill publishes it again when the
// context is absent from the list.
struct LwEntry {
  DrawItem item;
  std::uint64_t stamp = 0;
};
// The build is a value of Caches::build, not a frame number, so gaps count repair runs.
struct Sighting {
  std::uint64_t build = 0;
  DrawItem item;
};

using Rows = float[18][4];
// The identity is the entity that LookupLw reported when the rows were stored, or 0 when it
// reported none. Rows are handed back only under an equal identity, so a context that now belongs
// to another entity doesn't inherit them.
struct InstanceRows {
  Rows rows = {};
  std::uint32_t identity = 0;
};
// The family travels with the rows, since an item served from here may have been listed under a
// different one.
struct OwnerRows {
  Rows rows = {};
  std::uint8_t fam = kNotCharacter;
};
// The factor 31 makes the two halves count differently. With a plain xor, a key whose halves are
// equal would always hash to zero, and swapping context and mesh would collide.
struct U64Hash {
  std::size_t operator()(std::uint64_t key) const {
    return Fnv1a{}(std::uint32_t(key)) ^ (Fnv1a{}(std::uint32_t(key >> 32)) * 31);
  }
};

struct Caches {
  std::unordered_map<std::uint64_t, InstanceRows, U64Hash> rows_by_instance;  // (ctx, mesh)
  KeyMap<OwnerRows> rows_by_owner;                                            // owner entity
  KeyMap<InstanceRows> lw_rows;                                               // by ctx
  KeyMap<GarmentEntry> garments;                                              // by mesh
  KeyMap<SkinnedEntry> skinned;                                               // by ctx
  KeyMap<LwEntry> lw;                                                         // by ctx
  KeyMap<Sighting> sightings;                                                 // by mesh
  // Advanced once by each DynamicSightings run; it starts again from zero together with the
  // sightings when the caches are reset.
  std::uint64_t build = 0;
  std::uint64_t resets_seen = 0;  // capture resets already applied
};
struct RepairRecords {
  Caches caches;
  ItemRepairStats stats;
  RepairServices services;

  // A test reset leaves the capture's resets applied.
  void AfterReset() { caches.resets_seen = CaptureResetCount(); }
};
RepairRecords& records() { return SceneState::Record<RepairRecords>(); }

// This wrapper and the ones below prefer a replacement from the services record and otherwise call
// the native function. Callers pass null for the fade or the entity when they don't need it.
bool LookupLw(std::uint32_t ctx, float* fade, std::uint32_t* entity) {
  return records().services.lookup_lw_entity
             ? records().services.lookup_lw_entity(ctx, fade, entity)
             : native_lw::LookupEntity(ctx, fade, entity);
}
bool IsNotTarget(const std::uint8_t* base, std::uint32_t ctx, std::uint32_t vb) {
  return records().services.is_not_entity_target
             ? records().services.is_not_entity_target(base, ctx, vb)
             : native_entity::IsNotEntityTarget(base, ctx, vb);
}
// Returns a count of bones, each filling 12 floats of the palette; the capacity is counted in
// bones too. In CopyLwPalette the capacity is counted in floats.
std::uint32_t OwnerPalette(const std::uint8_t* base, std::uint32_t ctx, float* palette,
                           std::uint32_t capacity) {
  return records().services.read_owner_palette
             ? records().services.read_owner_palette(base, ctx, palette, capacity)
             : native_entity::ReadOwnerPalette(base, ctx, palette, capacity);
}

std::uint32_t CopyLwPalette(std::uint32_t ctx, float* palette, std::size_t capacity) {
  return records().services.copy_lw_palette
             ? records().services.copy_lw_palette(ctx, palette, capacity)
             : native_lw::CopyPalette(ctx, palette, capacity);
}
bool OwnerFade(const std::uint8_t* base, std::uint32_t ctx, float& fade) {
  return records().services.serve_fade ? records().services.serve_fade(base, ctx, fade)
                                       : native_entity::ServeFade(base, ctx, fade);
}
// On the native path the owner is written only on success. A successful lookup may still give 0,
// so RowsByInstance tests for that as well.
bool Owner(std::uint32_t ctx, std::uint32_t& owner) {
  if (records().services.lookup_owner) return records().services.lookup_owner(ctx, owner);
  native_entity::EntityIdentity identity;
  if (!native_entity::LookupOwner(ctx, &identity)) return false;
  owner = identity.owner;
  return true;
}

// Row 14, column 1 doubles as the marker that the rows are filled: zero, negative and NaN all
// count as missing. Code that writes into the rows must leave this value alone.
bool RowsValid(const DrawItem& item) { return item.char_lighting[14][1] > 0.0f; }
// Vehicle glass is left out, so its rows never receive a fade in ServeFades.
bool LitCharacter(std::uint8_t fam) {
  return fam == kCharacterDefault || fam == kCharacterOther || fam == kCharacterVorozeRerev ||
         fam == kCharacterVehicle;
}
// Taking array references keeps the full 18 by 4 size in the type, so sizeof covers all 288 bytes
// and an array of another shape doesn't compile.
void CopyRows(const Rows& from, Rows& to) { std::memcpy(to, from, sizeof(Rows)); }

// Limits log output by the counter's value before the increment. With 16 and 256 it passes 0 to
// 15, then 256, 512 and so on.
bool Thinned(std::uint64_t n, std::uint64_t below, std::uint64_t every) {
  return n < below || n % every == 0;
}

bool HasBones(const DrawItem& item) { return item.skinned && !item.bones.empty(); }

// A bone is three rows of four floats with the translation last, so rows 0, 1 and 2 read floats 3,
// 7 and 11. A palette shorter than one bone gives 0.
float Bone0(const DrawItem& item, int row) {
  return item.bones.size() >= 12 ? item.bones[std::size_t(3 + 4 * row)] : 0.0f;
}

// The published contexts and character positions of the frame in repair,
// kept allocated across frames: a steady frame publishes thousands of items.
thread_local FrameKeyTable published_contexts;
thread_local std::vector<std::uint32_t> character_positions;

// Whether a repair pass may act on the item: one of a character family, a
// garment or an item with a bone palette. The thousands of static world
// items of a frame are none of these, and a pass over the whole list read
// several cache lines of each.
bool MayRepair(const DrawItem& item) {
  return item.fam != kNotCharacter || item.ropa || HasBones(item);
}

// The frame's item list with its published contexts, the positions of the
// items a repair pass may act on, and the mesh occurrences.
struct Frame {
  std::vector<DrawItem>& items;
  // Positions in `items` of the items MayRepair held for when listed, in
  // list order; each pass tests its own conditions again.
  std::vector<std::uint32_t>& characters = character_positions;
  // Counted by UpdateLastGood and raised by ResolvePending for what it publishes. A garment's last
  // good pose is stored only at a count of 1, and a pending garment is resolved only at 0.
  KeyMap<std::uint32_t> occurrences;  // garment or skinned-with-bones items by mesh

  // The position list and the context table are shared per thread, so only one Frame may be in use
  // on a thread at a time; a second one would clear the first one's positions.
  explicit Frame(std::vector<DrawItem>& list) : items(list) {
    characters.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (MayRepair(items[i])) characters.push_back(std::uint32_t(i));
    }
  }
  // Appending can reallocate the list, so references to items held by the caller are invalid
  // afterwards. The context and position are recorded before the move, while the item is intact
  // and size() is still its future index. Before the first listing the table insert is skipped,
  // because ListPublished will meet the item in the list anyway.
  void Publish(DrawItem item) {
    if (listed_ && item.ctx != 0) published_.Insert(item.ctx, 0);
    if (MayRepair(item)) characters.push_back(std::uint32_t(items.size()));
    items.push_back(std::move(item));
  }
  // The contexts are listed at the first question, which a frame without
  // pending items or gap fills never asks. The passes before the last one
  // change no item's context, so the list then is the list of the frame's
  // start with the repair's publications since.
  bool IsPublished(std::uint32_t ctx) {
    if (!listed_) ListPublished();
    return published_.Contains(ctx);
  }

  // The items at `characters`, for a range-for that publishes nothing.
  class CharacterItems {
   public:
    class Iterator {
     public:
      Iterator(Frame& f, std::size_t i) : f_(f), i_(i) {}
      // Goes through the index on each access, so edits made by one pass are seen by the next
      // without rebuilding the position list.
      DrawItem& operator*() const { return f_.items[f_.characters[i_]]; }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator!=(const Iterator& other) const { return i_ != other.i_; }

     private:
      Frame& f_;
      std::size_t i_;
    };
    explicit CharacterItems(Frame& f) : f_(f) {}
    Iterator begin() const { return {f_, 0}; }
    Iterator end() const { return {f_, f_.characters.size()}; }

   private:
    Frame& f_;
  };
  CharacterItems Characters() { return CharacterItems(*this); }

 private:
  void ListPublished() {
    published_.Clear(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The slots of the contexts some items ahead are asked for: the
      // table is larger than the first-level cache.
      if (i + kPublishedPrefetch < items.size()) {
        published_.Prefetch(items[i + kPublishedPrefetch].ctx);
      }
      // Context 0 stands for no context and is not listed, so items without one don't block each
      // other.
      if (items[i].ctx != 0) published_.Insert(items[i].ctx, 0);
    }
    listed_ = true;
  }

  FrameKeyTable& published_ = published_contexts;  // value unused
  bool listed_ = false;
};

// Tests each ready palette by how far it spreads the mesh and replaces an implausible one with the
// last good palette: by mesh for garments, by context for the rest. Source mark 10 is the palette
// ServeFades takes from LW; items marked 10 or 11 aren't tested.
void CheckCoherence(const std::uint8_t* base, std::uint64_t frame, Frame& f) {
  for (DrawItem& item : f.Characters()) {
    if (!HasBones(item) || item.pending || item.dbg_src == 10 || item.dbg_src == 11) continue;
    float spread = 0.0f;
    if (SkinnedExtentPlausible(base, item, spread)) continue;
    const std::uint64_t n = records().stats.incoherent.fetch_add(1, std::memory_order_relaxed);
    if (Thinned(n, 32, 256)) {
      QEL_LOG_DEBUG(
          qel::log::core(),
          "native-scene: publish INCOHERENT palette mesh={:08X} fam={} ropa={} src={} "
          "spread={:.2f} bind=({:.2f},{:.2f},{:.2f}) bone0_t=({:.1f},{:.1f},{:.1f})",
          item.mesh, item.fam, item.ropa, item.dbg_src, spread,
          item.bounds_max[0] - item.bounds_min[0], item.bounds_max[1] - item.bounds_min[1],
          item.bounds_max[2] - item.bounds_min[2], Bone0(item, 0), Bone0(item, 1), Bone0(item, 2));
    }
    const std::vector<float>* rescue = nullptr;
    if (item.ropa) {
      const auto it = records().caches.garments.find(item.mesh);
      // The lengths must match because the mesh's bone indices refer to this item's layout; a
      // shorter palette would leave some of them without a bone.
      if (it != records().caches.garments.end() && it->second.skinned &&
          it->second.bones.size() == item.bones.size() &&
          frame - it->second.stamp <= kGarmentRescueFrames) {
        rescue = &it->second.bones;
      }
    } else if (item.ctx != 0) {
      const auto it = records().caches.skinned.find(item.ctx);
      if (it != records().caches.skinned.end() && it->second.bones.size() == item.bones.size() &&
          frame - it->second.stamp <= kSkinnedRescueFrames) {
        rescue = &it->second.bones;
      }
    }
    if (rescue != nullptr) {
      item.bones = *rescue;
      item.dbg_src = 6;
      records().stats.coherence_rescued.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Without a rescue the item is emptied but not removed. Its context still counts as
      // published, so neither ResolvePending nor LwGapFill adds a second item for it, and the
      // empty draws keep UpdateLastGood from storing it.
      item.draws.clear();
      item.bones.clear();
      records().stats.coherence_emptied.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Refreshes or inserts a garment entry. An existing entry is always
// refreshed; when the cache is full, the entries too old to rescue anything
// are erased first, so that a long run with many garment meshes keeps
// rescuing.
void StoreGarment(std::uint64_t frame, const DrawItem& item) {
  auto it = records().caches.garments.find(item.mesh);
  if (it == records().caches.garments.end()) {
    if (records().caches.garments.size() >= kMaxGarmentEntries) {
      std::erase_if(records().caches.garments, [frame](const auto& entry) {
        return frame - entry.second.stamp > kGarmentRescueFrames;
      });
      // If every entry is still young enough to rescue, the new garment is skipped rather than
      // pushing one out.
      if (records().caches.garments.size() >= kMaxGarmentEntries) return;
    }
    it = records().caches.garments.emplace(item.mesh, GarmentEntry{}).first;
  }
  GarmentEntry& entry = it->second;
  entry.skinned = HasBones(item);
  std::copy(std::begin(item.world), std::end(item.world), entry.world);
  entry.bones = item.bones;
  entry.stamp = frame;
}

// Here the limit only triggers pruning: if no entry is older than 60 frames, the map grows past
// it. That age is well above the 10 frames a palette may be used for, so pruning never removes one
// that could still rescue an item.
void StoreSkinned(std::uint64_t frame, const DrawItem& item) {
  if (records().caches.skinned.size() > kMaxSkinnedEntries &&
      !records().caches.skinned.count(item.ctx)) {
    std::erase_if(records().caches.skinned, [frame](const auto& entry) {
      return frame - entry.second.stamp > kSkinnedPruneFrames;
    });
  }
  SkinnedEntry& entry = records().caches.skinned[item.ctx];
  entry.bones = item.bones;
  entry.stamp = frame;
}

// Needs two loops, because whether a mesh occurs once is known only after the whole list has been
// counted.
void UpdateLastGood(std::uint64_t frame, Frame& f) {
  for (const DrawItem& item : f.Characters()) {
    if (item.ropa || HasBones(item)) ++f.occurrences[item.mesh];
    if (item.ropa && item.caster)
      records().stats.garment_casters.fetch_add(1, std::memory_order_relaxed);
  }
  for (const DrawItem& item : f.Characters()) {
    // Garment poses are keyed by mesh alone. With two instances in the frame, the second would
    // overwrite the first and a later rescue could put one wearer's pose on the other, so neither
    // is stored.
    if (item.ropa && !item.draws.empty() && f.occurrences[item.mesh] == 1) {
      StoreGarment(frame, item);
    }
    // Palettes of caster items are kept out, so that a rescue hands back a pose from a non-caster
    // capture. The key is the context, so several instances of one mesh don't conflict.
    if (HasBones(item) && !item.draws.empty() && !item.caster && !item.ropa && item.ctx != 0 &&
        item.fam != kNotCharacter) {
      StoreSkinned(frame, item);
    }
  }
}

// Completes items that were captured without a usable pose and publishes those that succeed. Each
// loop asks IsPublished or the mesh count afresh, so an item published by an earlier loop stops a
// later one from adding the same context or garment mesh again.
void ResolvePending(RepairInput& in, Frame& f) {
  const std::uint64_t frame = in.frame;
  for (const auto& [ctx, pending] : in.pending_skinned) {
    if (f.IsPublished(ctx)) continue;
    const auto it = records().caches.skinned.find(ctx);
    if (it == records().caches.skinned.end() || frame - it->second.stamp > kSkinnedRescueFrames)
      continue;
    DrawItem copy = *pending;
    // Only the palette is borrowed; draws, textures and whatever else the pending item holds stay
    // those of the current frame.
    copy.bones = it->second.bones;
    copy.pending = 0;
    copy.dbg_src = 3;
    ++f.occurrences[copy.mesh];
    f.Publish(std::move(copy));
    records().stats.skinned_resolved.fetch_add(1, std::memory_order_relaxed);
  }
  for (const auto& [ctx, pending] : in.pending_rigid) {
    if (f.IsPublished(ctx)) continue;
    WorldCacheEntry cached;
    {
      // The entry is copied out so that the store's lock is held only for the lookup and not while
      // publishing.
      CaptureStore& store = GetCaptureStore();
      std::lock_guard lock(store.mutex);
      const auto it = store.world_by_context.find(ctx);
      if (it == store.world_by_context.end()) continue;
      cached = it->second;
    }
    // The mesh is compared because a context can come to draw another mesh, whose matrix would
    // place this one wrongly.
    if (cached.mesh != pending->mesh || frame - cached.scene_frame > kUnskinnedPoseFrames) {
      continue;
    }
    DrawItem copy = *pending;
    std::copy(std::begin(cached.world), std::end(cached.world), copy.world);
    copy.pending = 0;
    copy.dbg_src = 12;
    ++f.occurrences[copy.mesh];
    f.Publish(std::move(copy));
    records().stats.unskinned_resolved.fetch_add(1, std::memory_order_relaxed);
  }
  for (auto& [ctx, deferred] : in.deferred_world) {
    if (f.IsPublished(ctx)) continue;
    // The matrix is read straight into the deferred item, which is then moved into the list; the
    // caller's input no longer holds a usable item after that. When the read fails, the item is
    // dropped for this frame.
    if (ReadMeshContextWorld(in.base, ctx, deferred->world)) {
      ++f.occurrences[deferred->mesh];
      f.Publish(std::move(*deferred));
      records().stats.deferred_published.fetch_add(1, std::memory_order_relaxed);
    } else {
      records().stats.deferred_dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  for (const auto& [mesh, pending] : in.pending_garments) {
    // Garments are tested by mesh, not by context: any garment or boned item with this mesh
    // already in the frame is enough to skip. Asking count first avoids inserting an empty entry.
    if (f.occurrences.count(mesh) != 0 && f.occurrences[mesh] > 0) continue;
    // For these garments the cached pose isn't consulted at all: the palette comes from the owner
    // now, or the garment stays out of the frame.
    if (IsNotTarget(in.base, pending->ctx, pending->vb_obj)) {
      std::vector<float> palette(std::size_t(kMaxOwnerBones) * 12);
      const std::uint32_t rows =
          OwnerPalette(in.base, pending->ctx, palette.data(), kMaxOwnerBones);
      const std::uint64_t n =
          records().stats.dropped_garment_attempts.fetch_add(1, std::memory_order_relaxed);
      if (Thinned(n, 16, 512)) {
        QEL_LOG_INFO(qel::log::core(),
                     "native-scene: ropa rescue DROPPED-GARMENT {} mesh={:08X} ctx={:08X} "
                     "vb={:08X} rows={} (n={})",
                     rows > 0 ? "resolved SKINNED" : "suppressed", mesh, pending->ctx,
                     pending->vb_obj, rows, n);
      }
      if (rows == 0) continue;
      DrawItem copy = *pending;
      copy.skinned = 1;
      // The buffer was sized for 96 bones and is cut to what was filled, so 40 rows leave 480
      // floats. The min keeps a larger reported count from growing it.
      palette.resize(std::size_t(std::min(rows, kMaxOwnerBones)) * 12);
      copy.bones = std::move(palette);
      copy.pending = 0;
      copy.dbg_src = 4;
      copy.caster = 0;
      ++f.occurrences[mesh];
      f.Publish(std::move(copy));
      records().stats.garment_rescues.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const auto it = records().caches.garments.find(mesh);
    if (it == records().caches.garments.end() ||
        in.frame - it->second.stamp > kGarmentRescueFrames) {
      continue;
    }
    DrawItem copy = *pending;
    copy.skinned = it->second.skinned ? 1 : 0;
    copy.bones = it->second.bones;
    // A garment takes its world matrix from the cache together with the bones, so the two belong
    // to the same stored frame.
    std::copy(std::begin(it->second.world), std::end(it->second.world), copy.world);
    copy.pending = 0;
    copy.dbg_src = 4;
    ++f.occurrences[mesh];
    f.Publish(std::move(copy));
    records().stats.garment_rescues.fetch_add(1, std::memory_order_relaxed);
  }
}

// Bridges short dropouts by publishing the stored item of a context that is missing from the list
// but that LW still knows. The gaps are filled before the cache is refreshed, so the first loop
// sees only items from earlier frames.
void LwGapFill(std::uint64_t frame, Frame& f) {
  if (!QEL_FLAG(sorvane_native_render_scene_lw_gap_fill)) {
    // Dropping the entries keeps old items from reappearing when the flag is turned on again.
    records().caches.lw.clear();
    return;
  }
  for (auto it = records().caches.lw.begin(); it != records().caches.lw.end();) {
    const std::uint32_t ctx = it->first;
    if (f.IsPublished(ctx)) {
      ++it;
      continue;
    }
    // An entry stamped at frame 100 can fill frames 101 and 102 and is erased at 103. A fill
    // doesn't renew the stamp, because the refresh below skips source mark 9.
    const std::uint64_t age = frame - it->second.stamp;
    float fade = 0.0f;
    if (age <= kLwGapFrames && LookupLw(ctx, &fade, nullptr)) {
      DrawItem copy = it->second.item;
      copy.dbg_src = 9;
      const std::uint64_t n = records().stats.lw_gap_fills.fetch_add(1, std::memory_order_relaxed);
      if (Thinned(n, 16, 256)) {
        QEL_LOG_INFO(qel::log::core(),
                     "native-scene: LW gap fill ctx={:08X} mesh={:08X} fam={} age={} "
                     "alpha={:.2f} (n={})",
                     ctx, copy.mesh, copy.fam, age, fade, n);
      }
      f.Publish(std::move(copy));
      ++it;
    } else {
      it = records().caches.lw.erase(it);
    }
  }
  for (const DrawItem& item : f.Characters()) {
    if (item.fam == kNotCharacter || item.ctx == 0 || !HasBones(item) || item.draws.empty() ||
        item.ropa || item.pending || item.caster || item.dbg_src == 9) {
      continue;
    }
    auto it = records().caches.lw.find(item.ctx);
    if (it == records().caches.lw.end()) {
      // Continues rather than breaks, since later items may already have an entry that needs
      // refreshing even when the cache is full.
      if (records().caches.lw.size() >= kMaxLwEntries) continue;
      it = records().caches.lw.emplace(item.ctx, LwEntry{}).first;
    }
    it->second.item = item;
    it->second.stamp = frame;
  }
}

// Fills missing lighting rows, first from the same context and mesh, then, for garments, from rows
// stored under the same owner. Items with valid rows feed both caches, so an earlier item in the
// list can serve a later one within the same frame.
void RowsByInstance(Frame& f) {
  if (!QEL_FLAG(sorvane_native_render_scene_char_rows_inst)) return;
  for (DrawItem& item : f.Characters()) {
    if (item.fam == kNotCharacter || item.ctx == 0) continue;
    std::uint32_t identity = 0;
    // Set back to 0 because a failed lookup may have written something. Rows stored without an
    // entity then match only an item that also has identity 0.
    if (!LookupLw(item.ctx, nullptr, &identity)) identity = 0;
    // Context in the high half, mesh in the low half: context 0x12 with mesh 0x34 gives
    // 0x1200000034.
    const std::uint64_t key = (std::uint64_t{item.ctx} << 32) | item.mesh;
    std::uint32_t owner = 0;
    const bool has_owner = item.ropa && Owner(item.ctx, owner) && owner != 0;
    if (RowsValid(item)) {
      // The clear must come before the reference below is taken, which it would otherwise leave
      // dangling.
      if (records().caches.rows_by_instance.size() > kMaxInstanceRows)
        records().caches.rows_by_instance.clear();
      InstanceRows& stored = records().caches.rows_by_instance[key];
      CopyRows(item.char_lighting, stored.rows);
      stored.identity = identity;
      if (has_owner) {
        if (records().caches.rows_by_owner.size() > kMaxOwnerRows)
          records().caches.rows_by_owner.clear();
        OwnerRows& by_owner = records().caches.rows_by_owner[owner];
        CopyRows(item.char_lighting, by_owner.rows);
        by_owner.fam = item.fam;
      }
      continue;
    }
    const auto it = records().caches.rows_by_instance.find(key);
    if (it != records().caches.rows_by_instance.end() && it->second.identity == identity) {
      CopyRows(it->second.rows, item.char_lighting);
      records().stats.rows_from_instance.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!has_owner) continue;
    const auto by_owner = records().caches.rows_by_owner.find(owner);
    if (by_owner == records().caches.rows_by_owner.end()) continue;
    CopyRows(by_owner->second.rows, item.char_lighting);
    if (by_owner->second.fam != kNotCharacter && by_owner->second.fam != item.fam) {
      const std::uint64_t n =
          records().stats.rows_cross_family.fetch_add(1, std::memory_order_relaxed);
      if (Thinned(n, 8, 1024)) {
        QEL_LOG_DEBUG(qel::log::core(),
                      "native-scene: rows bridge cross-family serve mesh={:08X} fam {}->{} (n={})",
                      item.mesh, item.fam, by_owner->second.fam, n);
      }
      // The item takes the family its borrowed rows were captured under, so that rows and family
      // agree. This comes after the log line, which prints the old family first.
      item.fam = by_owner->second.fam;
    }
    records().stats.rows_from_owner.fetch_add(1, std::memory_order_relaxed);
  }
}

// Last resort for rows that RowsByInstance couldn't fill. The lookup knows only the mesh, so it is
// used when a single character item in the frame has that mesh; with two, one could get the
// other's lighting.
void RowsByMesh(Frame& f) {
  KeyMap<std::uint32_t> family_items;
  for (const DrawItem& item : f.Characters()) {
    if (item.fam != kNotCharacter) ++family_items[item.mesh];
  }
  for (DrawItem& item : f.Characters()) {
    if (item.fam == kNotCharacter || RowsValid(item) || family_items[item.mesh] != 1) continue;
    if (LastCharLighting(item.mesh, item.char_lighting)) {
      records().stats.rows_from_mesh.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Remembers the last item seen for each mesh, swaps caster captures for it, and can publish it
// again over a short gap. With several items of one mesh in a frame, the last one stored wins.
void DynamicSightings(Frame& f) {
  const std::uint64_t build = ++records().caches.build;
  if (records().caches.sightings.size() > kMaxSightings) records().caches.sightings.clear();
  for (DrawItem& item : f.Characters()) {
    if (item.fam == kNotCharacter && !item.ropa && !HasBones(item)) continue;
    // The gap is taken before the sighting is overwritten. Last seen at build 10 and now at 12
    // gives 2, which is one missed frame; a mesh seen for the first time gives 0.
    const auto found = records().caches.sightings.find(item.mesh);
    const std::uint64_t gap =
        found == records().caches.sightings.end() ? 0 : build - found->second.build;
    if (item.fam == kNotCharacter || !item.caster) {
      Sighting& sighting = records().caches.sightings[item.mesh];
      sighting.item = item;
      sighting.build = build;
      if (gap >= 2 && gap <= 4) {
        const std::uint64_t n = records().stats.dyn_gaps.fetch_add(1, std::memory_order_relaxed);
        if (Thinned(n, 16, 256)) {
          QEL_LOG_INFO(qel::log::core(),
                       "native-scene: dyn publish GAP mesh={:08X} missing {} frame(s) ropa={} "
                       "skinned={} fam={} src={}",
                       item.mesh, gap - 1, item.ropa, item.skinned, item.fam, item.dbg_src);
        }
      }
    } else if (found != records().caches.sightings.end() && gap <= 2 &&
               !found->second.item.caster) {
      // Replaces the whole item, not only its pose. Renewing the build keeps the gap at 1 while
      // the mesh keeps arriving only as a caster, so the swap goes on and the mesh isn't
      // gap-filled as missing.
      item = found->second.item;
      found->second.build = build;
      const std::uint64_t n = records().stats.caster_swaps.fetch_add(1, std::memory_order_relaxed);
      if (Thinned(n, 8, 256)) {
        QEL_LOG_INFO(qel::log::core(),
                     "native-scene: caster-bank publish swapped for last main-view capture "
                     "mesh={:08X} fam={} (n={})",
                     item.mesh, item.fam, n);
      }
    }
  }
  // The flag governs only the refill; sightings and caster swaps above are kept up either way.
  if (!QEL_FLAG(sorvane_native_render_scene_dyn_gap_fill)) return;
  for (const auto& [mesh, sighting] : records().caches.sightings) {
    const std::uint64_t age = build - sighting.build;
    // Age 0 means the mesh was seen or swapped in this run. The build isn't renewed by a fill, so
    // a mesh last seen at 10 is filled at 11 and 12 and then left out.
    if (age == 0 || age > 2) continue;
    f.Publish(sighting.item);
    const std::uint64_t n = records().stats.dyn_gap_fills.fetch_add(1, std::memory_order_relaxed);
    if (n <= 7 || n % 1024 == 0) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: dyn gap fill mesh={:08X} age={} ropa={} fam={} (n={})", mesh, age,
                   sighting.item.ropa, sighting.item.fam, n);
    }
  }
}

std::filesystem::path dump_folder;  // empty: the diagnostics' "logs" folder

// Writes one text file with the palette and the sampled vertices of a vetoed item. Both fp values
// are printed so that a reader can tell whether the samples match the item. If the file can't be
// opened, nothing is written and the veto stands.
void DumpStretch(std::uint64_t n, const DrawItem& item, const SkinnedSampleRecord& record,
                 float spread, float bind) {
  const std::filesystem::path folder = dump_folder.empty() ? DiagnosticsPath("logs") : dump_folder;
  char name[64];
  std::snprintf(name, sizeof(name), "stretch_%u_%08X.txt", unsigned(n), item.mesh);
  std::FILE* file = std::fopen((folder / name).string().c_str(), "wb");
  if (file == nullptr) return;
  std::fprintf(file,
               "mesh=%08X fam=%u ropa=%d src=%u caster=%d spread=%f bind=%f fp=%016llX "
               "probe_fp=%016llX vb=%08X\n",
               item.mesh, unsigned(item.fam), int(item.ropa), unsigned(item.dbg_src),
               int(item.caster), double(spread), double(bind),
               static_cast<unsigned long long>(item.fp), static_cast<unsigned long long>(record.fp),
               item.vb_addr);
  const float* b = item.bones.data();
  for (std::size_t bone = 0; bone < item.bones.size() / 12; ++bone, b += 12) {
    std::fprintf(file,
                 "bone %3u | %9.4f %9.4f %9.4f %10.3f | %9.4f %9.4f %9.4f %10.3f | %9.4f %9.4f "
                 "%9.4f %10.3f\n",
                 unsigned(bone), double(b[0]), double(b[1]), double(b[2]), double(b[3]),
                 double(b[4]), double(b[5]), double(b[6]), double(b[7]), double(b[8]), double(b[9]),
                 double(b[10]), double(b[11]));
  }
  // The recorded count may exceed the sample array, so it is clamped before indexing.
  const std::uint32_t count = std::min<std::uint32_t>(record.count, kMaxSkinnedSampleVertices);
  for (std::uint32_t i = 0; i < count; ++i) {
    const SkinnedSampleVertex& v = record.samples[i];
    std::fprintf(file, "vert p=(%f,%f,%f) bw=%08X bi=%08X\n", double(v.x), double(v.y), double(v.z),
                 v.weights, v.indices);
  }
  std::fclose(file);
}

}  // namespace

ItemRepairStats& item_repair_stats() { return records().stats; }

// Poses a few sampled vertices with the item's palette and removes the draws when the result
// spreads far beyond the mesh's bind size. Items without samples, or with fewer than four, pass
// untested.
void StretchGuard(std::vector<DrawItem>& items) {
  if (!QEL_FLAG(sorvane_native_render_scene_stretch_guard)) return;
  for (DrawItem& item : items) {
    if (!item.skinned || item.bones.size() < 12 || item.pending || item.draws.empty()) continue;
    SkinnedSampleRecord record;
    if (!CopySkinnedSamples(item.mesh, record)) continue;
    if (record.count < 4) continue;
    const float bind = MeshBoundsDiagonal(item);
    // The larger bound applies: a bind size of 0.3 allows 2.3 through the fixed margin, and 1.0
    // allows 6.0 through the factor. The two meet at 0.4, so small meshes get room that a plain
    // factor would deny them.
    const float limit = std::max(bind + 2.0f, 6.0f * bind);
    const std::uint32_t count = std::min<std::uint32_t>(record.count, kMaxSkinnedSampleVertices);
    VertexSample samples[kMaxSkinnedSampleVertices];
    for (std::uint32_t i = 0; i < count; ++i) {
      const SkinnedSampleVertex& v = record.samples[i];
      VertexSample& s = samples[i];
      s.x = v.x;
      s.y = v.y;
      s.z = v.z;
      for (int k = 0; k < 4; ++k) {
        // Weights and indices are packed with the first one in the top byte: 0x11223344 unpacks to
        // 0x11, 0x22, 0x33, 0x44.
        s.weights[k] = std::uint8_t(v.weights >> (24 - 8 * k));
        s.indices[k] = std::uint8_t(v.indices >> (24 - 8 * k));
      }
      // NaN fails these comparisons, so it marks the sample invalid just as a huge coordinate
      // does.
      s.valid = std::fabs(v.x) < 1e7f && std::fabs(v.y) < 1e7f && std::fabs(v.z) < 1e7f;
    }
    float spread = 0.0f;
    int skinned = 0;
    // Only a result of 1 counts as a measurement. Writing the test as not greater also lets a NaN
    // spread through without a veto.
    if (SkinnedSampleExtent(samples, count, item.bones.data(), item.bones.size(), 4, false, spread,
                            &skinned) != 1 ||
        !(spread > limit)) {
      continue;
    }
    // The bones are kept, because the log line and the dump below still read them.
    item.draws.clear();
    const std::uint64_t n = records().stats.stretch_vetoes.fetch_add(1, std::memory_order_relaxed);
    if (Thinned(n, 24, 256)) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: STRETCH veto mesh={:08X} fam={} ropa={} src={} caster={} "
                   "spread={:.1f} bind={:.2f} n={} fp_match={} bone0_t=({:.1f},{:.1f},{:.1f})",
                   item.mesh, item.fam, item.ropa, item.dbg_src, item.caster, spread, bind, skinned,
                   record.fp == item.fp ? 1 : 0, Bone0(item, 0), Bone0(item, 1), Bone0(item, 2));
    }
    // The value is the count before this veto, so the dumps cover vetoes 0 to 5, six in all for
    // one run of the counter.
    if (n <= 5 && QEL_FLAG(sorvane_native_render_scene_stretch_guard_dump)) {
      DumpStretch(n, item, record, spread, bind);
    }
  }
}

void SetStretchDumpFolderForTesting(const std::filesystem::path& folder) { dump_folder = folder; }

// The order matters. Bad palettes go before UpdateLastGood stores any, and its mesh counts must
// exist before ResolvePending. Gap filling follows so that resolved contexts aren't filled twice,
// and the row passes come after both so that added items get rows too. DynamicSightings runs last,
// since it stores finished items and may replace one with an item of another context.
void RepairItems(RepairInput& input, std::vector<DrawItem>& items) {
  // Any change in the count drops everything cached, since contexts and meshes from before a
  // capture reset may no longer mean the same things.
  if (const std::uint64_t resets = CaptureResetCount(); resets != records().caches.resets_seen) {
    ResetItemRepairCaches();
    records().caches.resets_seen = resets;
  }
  Frame f(items);
  CheckCoherence(input.base, input.frame, f);
  UpdateLastGood(input.frame, f);
  ResolvePending(input, f);
  LwGapFill(input.frame, f);
  RowsByInstance(f);
  RowsByMesh(f);
  DynamicSightings(f);
}

// Serves fades in two steps: LW first, then the owner entity for items whose fade is still
// negative, which stands for not set. The first loop also attaches identities, restores lighting
// rows and replaces vehicle palettes, so it runs even when only the identity flag is on.
void ServeFades(const std::uint8_t* base, std::vector<DrawItem>& items) {
  const bool lw_fade = QEL_FLAG(sorvane_native_render_scene_lw_fade);
  const bool entity_fade = QEL_FLAG(sorvane_native_render_scene_entity_fade);
  const bool identity_on = QEL_FLAG(sorvane_native_render_scene_lw_identity);
  const bool serve_lw_fade = lw_fade && entity_fade;
  std::vector<float> palette;
  if (lw_fade || identity_on) {
    for (DrawItem& item : items) {
      if (item.fam == kNotCharacter || item.ctx == 0) continue;
      float fade = 0.0f;
      std::uint32_t identity = 0;
      if (!LookupLw(item.ctx, &fade, &identity)) continue;
      records().stats.lw_served.fetch_add(1, std::memory_order_relaxed);
      if (identity_on) item.lw_identity = identity;
      // Same rule as in RowsByInstance, but keyed by context alone: valid rows are stored, missing
      // ones restored only under the same identity.
      if (RowsValid(item)) {
        if (records().caches.lw_rows.size() > kMaxLwRows) records().caches.lw_rows.clear();
        InstanceRows& stored = records().caches.lw_rows[item.ctx];
        CopyRows(item.char_lighting, stored.rows);
        stored.identity = identity;
      } else if (const auto it = records().caches.lw_rows.find(item.ctx);
                 it != records().caches.lw_rows.end() && it->second.identity == identity) {
        CopyRows(it->second.rows, item.char_lighting);
        records().stats.lw_rows_restored.fetch_add(1, std::memory_order_relaxed);
      }
      const bool vehicle = item.fam == kCharacterVehicle || item.fam == kCharacterVehicleGlass;
      // Limited to vehicles whose palette isn't a fresh main-view one: caster or retained items,
      // and those marked 3, 6 or 9, which are a resolved pending item, a coherence rescue and an
      // LW gap fill.
      if (item.skinned && !item.ropa && vehicle && !item.bones.empty() &&
          (item.caster || item.retained || item.dbg_src == 3 || item.dbg_src == 6 ||
           item.dbg_src == 9) &&
          QEL_FLAG(sorvane_native_render_scene_lw_palette)) {
        palette.resize(kMaxLwPaletteFloats);
        const std::uint32_t rows = CopyLwPalette(item.ctx, palette.data(), palette.size());
        // The item's palette must be at least as long as the LW one; 40 rows need 480 floats. Only
        // that leading part is overwritten, so the length stays the same and further bones keep
        // their values.
        if (rows > 0 && item.bones.size() >= std::size_t(rows) * 12) {
          std::copy_n(palette.begin(), std::size_t(rows) * 12, item.bones.begin());
          item.dbg_src = 10;
          item.caster = 0;
          const std::uint64_t n =
              records().stats.lw_palettes.fetch_add(1, std::memory_order_relaxed);
          if (Thinned(n, 16, 512)) {
            QEL_LOG_DEBUG(qel::log::core(),
                          "native-scene: LW palette substituted ctx={:08X} mesh={:08X} fam={} "
                          "rows={} (n={})",
                          item.ctx, item.mesh, item.fam, rows, n);
          }
        }
      }
      if (serve_lw_fade) {
        // The fade is stored unclamped, so a negative one leaves the item open to the owner step
        // below. Only the copy in the lighting rows is clamped to 0 to 1.
        item.fade = fade;
        if (RowsValid(item) && LitCharacter(item.fam)) {
          item.char_lighting[14][0] = std::clamp(fade, 0.0f, 1.0f);
        }
      }
    }
  }
  const bool ident_log = QEL_FLAG(sorvane_native_render_scene_entity_ident_log);
  for (DrawItem& item : items) {
    if (item.fam == kNotCharacter || item.ctx == 0) continue;
    float fade = 0.0f;
    if (entity_fade && item.fade < 0.0f && OwnerFade(base, item.ctx, fade)) {
      item.fade = std::clamp(fade, 0.0f, 1.0f);
      // Lit families carry the fade in row 14, column 0 as well, so both places must be set
      // together. Rows that aren't valid are left untouched.
      if (RowsValid(item) && LitCharacter(item.fam)) item.char_lighting[14][0] = item.fade;
      records().stats.entity_fades.fetch_add(1, std::memory_order_relaxed);
    }
    if (ident_log) {
      native_entity::ObserveCharItem(base, item.ctx, item.fam, item.lw_identity != 0,
                                     EffectiveItemFade(item));
    }
  }
  // Emitted once after the loop, when every item of the list has been observed.
  if (ident_log) native_entity::EmitStats();
}

// Replaces the whole set at once; a member left empty falls back to its native function.
void SetRepairServicesForTesting(const RepairServices& replacement) {
  records().services = replacement;
}

void ResetItemRepairCaches() {
  // The applied reset count survives the reset. If it fell back to 0, the next RepairItems would
  // take the difference for a new capture reset and clear the caches again.
  const std::uint64_t resets = records().caches.resets_seen;
  records().caches = Caches{};
  records().caches.resets_seen = resets;
}

std::size_t LastGoodGarmentEntriesForTesting() { return records().caches.garments.size(); }

}  // namespace sorvane::native_scene

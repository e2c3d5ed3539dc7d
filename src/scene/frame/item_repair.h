#pragma once

// The item repair of the frame scene assembly: after the event walk and the
// palette serving, the items the capture saw badly are mended. A served
// palette that would tear its mesh apart is replaced by a recent good one
// (or the item draws nothing), items the capture left pending are resolved
// from the last-good palettes and poses, a VorozeRerev entity or a dynamic
// mesh that dropped out of the submit records for a frame or two is
// republished from its last copy, and a family item the game captured only
// in a shadow-caster pass takes its last main-view capture.
//
// The caches live for the process and age by the scene frame number (the
// dynamic sightings by repair runs); ResetItemRepairCaches empties them all
// (the capture reset).
//
// Threads: the guest render thread only. The VorozeRerev and entity stores
// lock internally; the statistics are atomics any thread may read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// Counted outcomes of the repair.
struct ItemRepairStats {
  std::atomic<std::uint64_t> incoherent{0};        // palettes that failed the coherence test
  std::atomic<std::uint64_t> coherence_rescued{0};  // replaced by a last-good palette
  std::atomic<std::uint64_t> coherence_emptied{0};  // no rescue: the item draws nothing
  std::atomic<std::uint64_t> garment_casters{0};    // garment items that are also casters
  std::atomic<std::uint64_t> skinned_resolved{0};   // pending skinned items, dbg_src 3
  std::atomic<std::uint64_t> unskinned_resolved{0};  // pending unskinned items, dbg_src 12
  std::atomic<std::uint64_t> deferred_published{0};
  std::atomic<std::uint64_t> deferred_dropped{0};
  std::atomic<std::uint64_t> dropped_garment_attempts{0};
  std::atomic<std::uint64_t> garment_rescues{0};  // dbg_src 4
  std::atomic<std::uint64_t> lw_gap_fills{0};     // dbg_src 9
  std::atomic<std::uint64_t> dyn_gaps{0};         // sightings after a gap of 1 to 3 builds
  std::atomic<std::uint64_t> caster_swaps{0};     // caster captures swapped for main-view ones
  std::atomic<std::uint64_t> dyn_gap_fills{0};
  std::atomic<std::uint64_t> rows_from_instance{0};
  std::atomic<std::uint64_t> rows_from_owner{0};
  std::atomic<std::uint64_t> rows_cross_family{0};
  std::atomic<std::uint64_t> rows_from_mesh{0};
  std::atomic<std::uint64_t> lw_served{0};
  std::atomic<std::uint64_t> lw_rows_restored{0};
  std::atomic<std::uint64_t> lw_palettes{0};  // dbg_src 10
  std::atomic<std::uint64_t> entity_fades{0};
  std::atomic<std::uint64_t> stretch_vetoes{0};
};
ItemRepairStats& item_repair_stats();

// What the assembly hands the repair besides its item list. The pending
// maps point into the frame's captured items; deferred world items are
// moved out when published.
struct RepairInput {
  const std::uint8_t* base = nullptr;
  std::uint64_t frame = 0;  // scene frame number
  std::vector<std::pair<std::uint32_t, const DrawItem*>> pending_garments;  // by mesh
  std::vector<std::pair<std::uint32_t, const DrawItem*>> pending_skinned;   // by ctx
  std::vector<std::pair<std::uint32_t, const DrawItem*>> pending_rigid;     // by ctx
  std::vector<std::pair<std::uint32_t, DrawItem*>> deferred_world;          // by ctx
};

// The repairs run after the palettes are served, in order: palette coherence, the
// last-good caches, the pending and deferred items, the VorozeRerev gap fill,
// the character rows fallbacks, the dynamic sightings and the dynamic gap
// fill.
void RepairItems(RepairInput& input, std::vector<DrawItem>& items);

// After the vertex snapshots: the VorozeRerev identity, rows, palette and
// fade, then the entity fades.
void ServeFades(const std::uint8_t* base, std::vector<DrawItem>& items);

// The stretch veto, run just before the scene is recorded and published: empties the draws of a skinned item whose
// palette moves its sampled vertices further apart than max(bind + 2,
// 6 bind), bind the bounds diagonal (see skinned_samples.h).
void StretchGuard(std::vector<DrawItem>& items);

// The services the repair asks, replaceable by tests: the VorozeRerev
// lookup (fade and entity identity; true when seen within 500 ms), whether a
// garment's vertex buffer is no longer one of its owner's targets, and the
// owner's palette (bones written, 12 floats each).
struct RepairServices {
  bool (*lookup_lw_entity)(std::uint32_t ctx, float* fade, std::uint32_t* entity) = nullptr;
  bool (*is_not_entity_target)(const std::uint8_t* base, std::uint32_t ctx,
                               std::uint32_t vb) = nullptr;
  std::uint32_t (*read_owner_palette)(const std::uint8_t* base, std::uint32_t ctx, float* palette,
                                      std::uint32_t capacity_bones) = nullptr;
  // The VorozeRerev palette (rows copied), the owner's fade and the owner
  // entity of a context.
  std::uint32_t (*copy_lw_palette)(std::uint32_t ctx, float* palette,
                                   std::size_t capacity) = nullptr;
  bool (*serve_fade)(const std::uint8_t* base, std::uint32_t ctx, float& fade) = nullptr;
  bool (*lookup_owner)(std::uint32_t ctx, std::uint32_t& owner) = nullptr;
};
// Null members take the real services.
void SetRepairServicesForTesting(const RepairServices& services);

// Where the stretch dumps go; empty for the diagnostics' "logs" folder
// under the working folder (tests).
void SetStretchDumpFolderForTesting(const std::filesystem::path& folder);

// Empties every cache of the repair (the capture reset).
void ResetItemRepairCaches();
// The number of entries of the last-good garment cache (tests).
std::size_t LastGoodGarmentEntriesForTesting();

}  // namespace sorvane::native_scene

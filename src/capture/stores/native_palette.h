#pragma once

// Authoritative palette serving: the game's own packed bone matrices
// (`cModelInstance.m_matrices`), snapshotted when its pack functions return,
// replace the palettes the capture reconstructed at draw time.
//
// The hooks of the pack functions call the snapshot operations; they append
// to the current generation of snapshots, stamped with the entity that owns
// the pack (the calling thread's current instance). Once a guest frame the
// scene assembly calls ServeAuthoritativePalettesImpl on the frame's items,
// which picks for each skinned item the snapshot that belongs to it and
// overwrites the item's palette with its rows, then MaybeLog, which ends the
// frame: the generations rotate (a snapshot is searched in the frame it was
// taken in and the next one) and the statistics line is printed at its
// interval. Items for which no snapshot qualifies keep their palette.
//
// Snapshot rows: pack-exit snapshots hold packed 3x4 rows (12 floats: three
// lines of rotation-scale and translation); UpdateBoneTransforms snapshots
// hold 16-float rows whose layout, packed 3x4 in the first 12 floats or a
// 4x4 matrix to transpose, is decided once by voting against the items'
// captured palettes.
//
// Guest reads: all through the guarded read, every address read out of game
// data through the pointer rule; a failed read drops the snapshot, counted.
//
// Threads: the palette mutex guards both generations, the mesh row-count
// cache and the hysteresis map; snapshots read guest memory before taking
// it, serving holds it for its whole walk. Counters, votes and the layout are
// atomics. The current instance is thread-local.

#include <atomic>
#include <cstdint>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_palette {

struct PaletteSnapshot {
  std::uint32_t instance = 0;       // cModelInstance header
  std::uint32_t owner = 0;          // entity stamped on it; 0 for none
  std::uint32_t first_context = 0;  // first MeshContext covered
  std::uint32_t extent = 0;         // bytes of MeshContexts covered from it
  std::uint32_t row_offset = 0;     // first float in the generation's row pool
  std::uint32_t row_count = 0;
  bool from_ubt = false;  // UpdateBoneTransforms: 16-float rows
};

// The layout of UpdateBoneTransforms rows.
enum UbtMatrixLayout : std::int32_t {
  kLayoutUndecided = 0,
  kLayoutPacked3x4 = 1,
  kLayout4x4Transposed = 2,
  kLayoutRefused = -1,
};
const char* UbtMatrixLayoutText(std::int32_t layout);

struct ServedPaletteEntry {
  std::uint64_t hash = 0;
  std::uint64_t previous_hash = 0;
  std::uint64_t last_frame = 0;
  float translation[3] = {};
};

struct RowCompareResult {
  float rotation = 0.0f;     // largest rotation-scale difference
  float translation = 0.0f;  // largest translation difference
  bool exact = false;        // every difference at most 0.0025
  bool close = false;        // translation at most 1.0, rotation-scale at most 0.25
};

// --- The hook layer, on the thread that runs the hooked function.

// Sets the thread's current instance (r3 of the innermost pack call),
// returning the value it replaces.
std::uint32_t SetCurrentInstance(std::uint32_t instance);
std::uint32_t GetCurrentInstance();
// After a pack function (r3).
void SnapshotAtPackExit(const std::uint8_t* base, std::uint32_t instance);
// After UpdateBoneTransforms (r3, r4): `count` (1 to 64) instance headers 40
// bytes apart.
void SnapshotInstances(const std::uint8_t* base, std::uint32_t first_instance,
                       std::uint32_t count);
// After the model's pack (r3): one snapshot per piece of each instance.
void SnapshotModel(const std::uint8_t* base, std::uint32_t model);

// --- The scene assembly, once a guest frame, in this order.

// Serves the items' palettes; the number served.
std::uint32_t ServeAuthoritativePalettesImpl(const std::uint8_t* base,
                                             std::vector<native_scene::CapturedItem>& items);
// Ends the frame: rotates the generations, prints the statistics line.
void MaybeLog();

// --- Tests.

// The snapshots and row pool of the current (or previous) generation.
void GenerationForTesting(bool current, std::vector<PaletteSnapshot>& snapshots,
                          std::vector<float>& rows);
bool ServingEnabledForTesting();

namespace internal {

// The statistics line's counters, by their labels in it.
struct PaletteCounters {
  using Counter = std::atomic<std::uint64_t>;
  Counter hit{0}, miss{0}, hyst{0}, ident_skip{0}, bad_rows{0};
  Counter eprim[3] = {};
  Counter unread{0}, snap{0}, arr{0}, rej{0};
  // Not reset by the line.
  std::atomic<std::int32_t> votes[3] = {};  // packed 3x4, 4x4 transposed, other
  std::atomic<std::int32_t> layout{kLayoutUndecided};
  Counter override_lines{0};
  std::atomic<std::int32_t> probe_tickets{0}, probes{0}, probes_failed{0};
  std::atomic<bool> serving_enabled{true};
};
PaletteCounters& palette_counters();

void SnapshotPackedMatrices(const std::uint8_t* base, std::uint32_t instance, bool from_ubt);
// True when a first row passes the layout probe; counts it and, after the
// 16th, disables serving when 5 or more failed.
bool ProbeInstance(const float (&row)[12]);
// Compares `n` 12-float rows with the item's first n rows.
void ComparePaletteRows(const float* rows, std::uint32_t n, const native_scene::CapturedItem& item,
                        RowCompareResult& result);
// Line r of each 3x4 row is column r of the 4x4 (floats r, r+4, r+8, r+12).
void TransposeMatrix44Rows(const float* rows16, std::uint32_t n, float* rows12);
// Adds a layout vote for the pick's rows against the item's and decides the
// layout at the 24th.
void Vote(const float* rows16, std::uint32_t m, const native_scene::CapturedItem& item);

}  // namespace internal

}  // namespace sorvane::native_palette

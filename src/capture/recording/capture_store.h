#pragma once

// The capture store: the items captured from the game's mesh draws in the
// current guest frame, the maps that let a later GPU draw complete them,
// and the caches that outlive the frame; the draw-state notes that the
// device overrides feed; and the captures that fill the store (a mesh draw
// or draw-list entry, a quad-list draw) and read a MeshContext through the
// mesh decode cache.
//
// A capture key is the 1-based position of an item in the frame's item
// list; 0 means nothing was captured. The scene assembly takes the item
// list and the orthographic-context set at the guest frame end and empties
// the pending and family maps; the world cache, the last-direct-draw map,
// the fetch snapshots and the decode cache survive the frame.
//
// Threads: the captures run on the game's render thread. The capture mutex
// guards everything in CaptureStore; the decode cache has its own mutex
// (mesh_decode_cache.h), never held while the capture mutex is taken. The
// draw-state notes are written and read on the render thread; the capture
// generation is an atomic counter.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// The world last captured for a MeshContext.
struct WorldCacheEntry {
  std::uint32_t mesh = 0;
  float world[16] = {};
  std::uint64_t scene_frame = 0;
};

// The fetch constants bound in slots 0 and 1 at the last GPU draw of a key.
struct FetchSnapshot {
  std::uint32_t slot0[6] = {};
  std::uint32_t slot1[6] = {};
};

// Size limits of the store's maps.
inline constexpr std::size_t kMaxFamilyEntries = 256;         // insertions per frame
inline constexpr std::size_t kMaxWorldCacheEntries = 0x8000;  // emptied above it
inline constexpr std::size_t kMaxDirectDrawEntries = 0x4000;  // emptied above it

struct CaptureStore {
  // The capture mutex: a plain mutex that guards every member.
  std::mutex mutex;
  std::vector<CapturedItem> items;                        // this frame's, in order
  std::unordered_multimap<DrawKey, std::size_t> pending;  // key -> 0-based position
  std::unordered_multimap<DrawKey, std::size_t> family;   // key -> 0-based position
  std::unordered_set<std::uint32_t> ortho_contexts;       // drawn directly in c3 = (0,0,0,1)
  std::unordered_map<std::uint32_t, WorldCacheEntry> world_by_context;
  std::unordered_map<std::uint32_t, std::uint64_t> last_direct_draw;  // mesh -> scene frame
  std::unordered_map<DrawKey, FetchSnapshot> fetch_snapshots;
};

// The process's one store; lives until exit.
CaptureStore& GetCaptureStore();

// --- Draw-state notes.

struct StreamBinding {
  std::uint32_t buffer = 0;  // vertex buffer object
  std::uint32_t offset = 0;
  std::uint32_t stride = 0;
};

// The override of the index-buffer bind.
void SetCurrentIndexBuffer(std::uint32_t index_buffer);
std::uint32_t CurrentIndexBuffer();

// The override of the stream bind: streams 0..3 are kept, stream 0 also in
// its separate copy; a stream above 3 is ignored.
void SetStreamBinding(std::uint32_t stream, std::uint32_t buffer, std::uint32_t offset,
                      std::uint32_t stride);
StreamBinding CurrentStreamBinding(std::uint32_t stream);  // {} above 3
StreamBinding CurrentStreamZero();                         // the separate copy

// The key of the last GPU draw (written by every draw completion: its key
// for a plain draw outside special passes, else 0).
void SetLastDrawKey(DrawKey key);
DrawKey LastDrawKey();

// Raised by one at the start of every draw completion; the hook layer
// compares it around a guest mesh draw to learn whether that draw reached
// the GPU.
std::uint64_t CaptureGeneration();
void RaiseCaptureGeneration();

// --- Captures.

// Captures a mesh draw (`from_list` false, after the guest draw returned,
// `changed` whether the capture generation moved) or a draw-list entry
// (`from_list` true, before the guest dispatch, `changed` false) of the
// MeshContext at `ctx`; returns the capture key, 0 when refused.
std::uint32_t CaptureMeshDraw(const std::uint8_t* base, std::uint32_t ctx, bool from_list,
                              bool changed);

// Captures a quad-list draw (r4, vertex count r5, r6, r7) from the buffer
// bound to stream 0, which it stores in `stream0_buffer`; returns the
// capture key, 0 when refused.
std::uint32_t CaptureQuadListDraw(const std::uint8_t* base, std::uint32_t r4, std::uint32_t count,
                                  std::uint32_t r6, std::uint32_t r7,
                                  std::uint32_t& stream0_buffer);

// Fills `item` (a fresh one) from the MeshContext at `ctx`: the decoded
// mesh, through the decode cache, with the game's substituted fetch
// constants and the MeshContext's draw ranges. False, counting its
// statistic, when the pointer chain breaks or faults, the mesh does not
// decode or does not revalidate, or no draw range is usable. Every read of
// the MeshContext is a guarded one: the scene assembly re-reads contexts
// that may have been freed.
bool ReadMeshContext(const std::uint8_t* base, std::uint32_t ctx, CapturedItem& item);
// ReadMeshContext into a new item at the end of `items`, which is removed
// again when the read fails. A cache hit copy-constructs the item from its
// entry, one pass over the record in place of clearing it and assigning.
bool AppendMeshContext(const std::uint8_t* base, std::uint32_t ctx,
                       std::vector<CapturedItem>& items);
// The same, the new item's draw ranges filled into the storage of the last
// of `spare_draws` (taken from it, its old ranges dropped) while any is
// left: a steady frame then allocates no range list for its items.
bool AppendMeshContext(const std::uint8_t* base, std::uint32_t ctx,
                       std::vector<CapturedItem>& items,
                       std::vector<std::vector<DrawRange>>& spare_draws);

// Asks the cache for the MeshContext's own words at `ctx`, which a later
// ReadMeshContext reads first: the scene assembly calls it some events
// ahead, so that the read does not wait on memory. Reads nothing.
void PrefetchMeshContext(const std::uint8_t* base, std::uint32_t ctx);

}  // namespace sorvane::native_scene

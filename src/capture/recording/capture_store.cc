/*
 * Turns guest draws into CapturedItem records in one shared store. The setters note the bound
 * index buffer, the stream bindings and the last draw key. CaptureMeshDraw uses that key to decide
 * whether the vertex constants belong to its draw, and CaptureQuadListDraw takes its vertex buffer
 * from stream 0. Both append under the store mutex and return a 1-based key, with 0 meaning
 * nothing was captured. A mesh item whose world or skinning could not be settled is still stored,
 * and is also indexed by draw key in the pending map.
 */
#include "capture/recording/capture_store.h"

#include <atomic>
#include <cstring>

#include "capture/capture_state_owner.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/guest/vertex_constants.h"
#include "capture/recording/draw_recording.h"
#include "capture/recording/render_state_notes.h"
#include "capture/recording/skinned_state.h"
#include "capture/scene_frame.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"

namespace sorvane::native_scene {

namespace {

// The MeshContext's holder (whose first word is the mesh) and the object
// whose word at +0x44 is the skinning mode.
constexpr std::uint32_t kContextHolder = 0x00;
constexpr std::uint32_t kContextSkinning = 0x04;
constexpr std::uint32_t kSkinningMode = 0x44;

// The mesh's vertex declaration and its elements (see mesh_decoder.cc).
constexpr std::uint32_t kMeshDeclaration = 0x28;
constexpr std::uint32_t kDeclarationCountWord = 0x08;
constexpr std::uint32_t kDeclarationElements = 0x10;
constexpr std::uint32_t kElementBytes = 16;
// Bounds the stack copy of the declaration to 32 * 16 = 512 bytes.
constexpr std::uint32_t kMaxElements = 32;
constexpr std::uint32_t kElementFormatByte = 7;
constexpr std::uint8_t kElementFormatMask = 0x3F;
constexpr std::uint32_t kElementUsage = 9;
constexpr std::uint8_t kUsagePosition = 0;
constexpr std::uint8_t kUsageBlendWeight = 1;
constexpr std::uint8_t kUsageBlendIndices = 2;
constexpr std::uint8_t kFormatBytes = 6;
constexpr std::uint8_t kFormatHalf4 = 32;
constexpr std::uint8_t kFormatShort4Normalized = 26;

// Worlds of the constants and of the MeshContext further apart than this
// (squared) are the constants of another draw.
constexpr float kMaxWorldDistanceSquared = 0.0625f;

// The quad-list draw: the marker in r6, the vertex layout (a float3
// position, a half2 texture coordinate at 16, 24 bytes a vertex) and the
// buffer limits.
constexpr std::uint32_t kQuadListMarker = 0x80000000u;
constexpr std::uint32_t kQuadStride = 24;
constexpr std::uint32_t kQuadMinBytes = 96;
constexpr std::uint32_t kQuadMaxBytes = 1048576;
constexpr std::uint32_t kBufferAddress = 0x18;
constexpr std::uint32_t kBufferSizeWord = 0x20;
// Half the side of the cube given to each quad-list item as its bounds, since its vertices are not
// scanned.
constexpr float kQuadBounds = 20000.0f;
constexpr std::uint32_t kTriangleList = 4;

constexpr std::uint64_t kFnvOffset = 0x14650FB0739D0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

// The store's mutex guards its items and maps, while the atomics beside it are read and written
// without that mutex.
struct StoreRecords {
  CaptureStore store;
  // Plain values on the render thread; relaxed atomics so that a reader on
  // another thread (a test, the statistics) is no data race.
  std::atomic<std::uint32_t> current_index_buffer{0};
  // Buffer, offset and stride for each of streams 0 to 3. The stream_zero copy below is written
  // together with row 0.
  std::atomic<std::uint32_t> stream_table[4][3] = {};
  std::atomic<std::uint32_t> stream_zero[3] = {};
  std::atomic<DrawKey> last_draw_key{0};
  std::atomic<std::uint64_t> capture_generation{0};
};
StoreRecords& records() { return CaptureState::Record<StoreRecords>(); }

bool ReadU32(const std::uint8_t* base, std::uint32_t address, std::uint32_t& out) {
  return ReadGuestU32(base, address, out);
}

// A list entry is captured only when its mesh's stream-0 layout is skinned
// (both blend elements four bytes) or its position half4 or short4.
bool ListEntryCapturable(const std::uint8_t* base, std::uint32_t ctx) {
  // Follows context, holder, mesh and declaration in turn. An unreadable link, or an address below
  // kGuestReadFloor, refuses the entry.
  std::uint32_t holder = 0, mesh = 0, declaration = 0, count_word = 0;
  if (!ReadU32(base, ctx + kContextHolder, holder) || holder < kGuestReadFloor) return false;
  if (!ReadU32(base, holder, mesh) || mesh < kGuestReadFloor) return false;
  if (!ReadU32(base, mesh + kMeshDeclaration, declaration) || declaration < kGuestReadFloor) {
    return false;
  }
  if (!ReadU32(base, declaration + kDeclarationCountWord, count_word)) return false;
  // The element count is the upper half of the word: 0x00040000 gives 4. The range check below
  // must come before the read, because n sets how many bytes go into the fixed array.
  const std::uint32_t n = count_word >> 16;
  if (n < 1 || n > kMaxElements) return false;
  std::uint8_t elements[kMaxElements * kElementBytes];
  if (!ReadGuestBytes(base, declaration + kDeclarationElements, elements, n * kElementBytes)) {
    return false;
  }
  bool weights = false, indices = false, have_position = false;
  std::uint8_t position_format = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = elements + i * kElementBytes;
    // The element's first two bytes, big-endian, are its stream. Elements of other streams do not
    // count towards the layout.
    if (qel::LoadBigEndian<std::uint16_t>(e) != 0) continue;
    const std::uint8_t format = e[kElementFormatByte] & kElementFormatMask;
    const std::uint8_t usage = e[kElementUsage];
    if (usage == kUsageBlendWeight && format == kFormatBytes) weights = true;
    if (usage == kUsageBlendIndices && format == kFormatBytes) indices = true;
    // The first stream-0 position element decides the format; later ones are ignored.
    if (usage == kUsagePosition && !have_position) {
      have_position = true;
      position_format = format;
    }
  }
  return (weights && indices) || (have_position && (position_format == kFormatHalf4 ||
                                                    position_format == kFormatShort4Normalized));
}

void SetIdentity(float (&m)[16]) {
  std::memset(m, 0, sizeof(m));
  m[0] = m[5] = m[10] = m[15] = 1.0f;
}

// Returns the 1-based key of the appended item.
std::uint32_t Append(CapturedItem&& item) {
  // The push and the size read share one lock, so an append from another thread cannot slip
  // between them and change the returned key.
  std::lock_guard lock(records().store.mutex);
  records().store.items.push_back(std::move(item));
  return std::uint32_t(records().store.items.size());
}

}  // namespace

CaptureStore& GetCaptureStore() { return records().store; }

void SetCurrentIndexBuffer(std::uint32_t index_buffer) {
  records().current_index_buffer.store(index_buffer, std::memory_order_relaxed);
}
std::uint32_t CurrentIndexBuffer() { return records().current_index_buffer.load(std::memory_order_relaxed); }

void SetStreamBinding(std::uint32_t stream, std::uint32_t buffer, std::uint32_t offset,
                      std::uint32_t stride) {
  // The table has four rows, so a higher stream number is dropped here and reads back as a default
  // binding.
  if (stream > 3) return;
  const std::uint32_t values[3] = {buffer, offset, stride};
  // The three values are separate relaxed stores. A reader on another thread may therefore see the
  // buffer of one binding with the stride of the next.
  for (int i = 0; i < 3; ++i) {
    if (stream == 0) records().stream_zero[i].store(values[i], std::memory_order_relaxed);
    records().stream_table[stream][i].store(values[i], std::memory_order_relaxed);
  }
}

StreamBinding CurrentStreamBinding(std::uint32_t stream) {
  if (stream > 3) return {};
  return {records().stream_table[stream][0].load(std::memory_order_relaxed),
          records().stream_table[stream][1].load(std::memory_order_relaxed),
          records().stream_table[stream][2].load(std::memory_order_relaxed)};
}

StreamBinding CurrentStreamZero() {
  return {records().stream_zero[0].load(std::memory_order_relaxed),
          records().stream_zero[1].load(std::memory_order_relaxed),
          records().stream_zero[2].load(std::memory_order_relaxed)};
}

void SetLastDrawKey(DrawKey key) { records().last_draw_key.store(key, std::memory_order_relaxed); }
DrawKey LastDrawKey() { return records().last_draw_key.load(std::memory_order_relaxed); }

std::uint64_t CaptureGeneration() { return records().capture_generation.load(std::memory_order_relaxed); }
void RaiseCaptureGeneration() { records().capture_generation.fetch_add(1, std::memory_order_relaxed); }

// Builds one item from a MeshContext in three stages: read the mesh, settle the world or the
// skinned state, then publish under the lock. With from_list the entry must pass
// ListEntryCapturable, and a skinned one stays pending. With changed the vertex constants may be
// used, provided the last draw key matches.
std::uint32_t CaptureMeshDraw(const std::uint8_t* base, std::uint32_t ctx, bool from_list,
                              bool changed) {
  const std::uint32_t vs = CurrentVertexConstantBlock();
  if (!QEL_FLAG(sorvane_native_render_scene) || vs == 0) return 0;
  if (changed && IsAuxPerspectivePass(base, vs)) return 0;
  // The clock starts after the cheap refusals above, and each return from here on must pass start
  // to AddCaptureTime or its time goes uncounted.
  const std::int64_t start = CaptureClockNs();
  CaptureStats& stats = capture_stats();

  if (from_list && !ListEntryCapturable(base, ctx)) {
    AddCaptureTime(start);
    return 0;
  }

  CapturedItem item;
  if (!ReadMeshContext(base, ctx, item)) {
    AddCaptureTime(start);
    return 0;
  }
  item.ctx = ctx;

  // The vertex constants are used only if the last draw key equals this item's key. SetLastDrawKey
  // must therefore have run for this draw first; otherwise a changed draw counts as a mismatch and
  // falls back to the context's world, or to pending if skinned.
  const bool live = changed && LastDrawKey() == ItemDrawKey(item);
  if (changed && !live) stats.key_mismatches.fetch_add(1, std::memory_order_relaxed);
  const bool ortho = IsOrthoPass(base, vs);

  bool record_direct = false;
  bool cache_world = false;
  if (!item.skinned) {
    record_direct = !from_list && ctx != 0;
    float scratch[16];
    // The context's world goes into scratch, so it can be compared with the one from the constants
    // before either is chosen.
    const bool g = ReadMeshContextWorld(base, ctx, scratch);
    // Without usable constants the context's world is the only source, and if it cannot be read
    // the item is stored as pending.
    if (!live || IsAuxPerspectivePass(base, vs)) {
      if (g) {
        std::memcpy(item.world, scratch, sizeof(scratch));
        stats.worlds_from_context.fetch_add(1, std::memory_order_relaxed);
      } else {
        item.pending = 1;
      }
    } else {
      const bool l = WorldFromVertexConstants(base, vs, item.world);
      if (g && l) {
        float d2 = 0.0f;
        // Elements 12 to 14 hold the translation, and only these are compared. An x difference of
        // 0.2 gives 0.04 and keeps the constants' world; 0.3 gives 0.09, above 0.0625, and the
        // context's world replaces it. A difference in rotation or scale alone goes unnoticed.
        for (int i = 12; i < 15; ++i)
          d2 += (item.world[i] - scratch[i]) * (item.world[i] - scratch[i]);
        if (d2 > kMaxWorldDistanceSquared) {
          std::memcpy(item.world, scratch, sizeof(scratch));
          stats.worlds_from_context.fetch_add(1, std::memory_order_relaxed);
        }
      } else if (g) {
        std::memcpy(item.world, scratch, sizeof(scratch));
        stats.worlds_from_context.fetch_add(1, std::memory_order_relaxed);
      } else if (!l) {
        // Reached only when both reads failed. If only the constants gave a world, it is already
        // in item.world and is kept.
        item.pending = 1;
      }
    }
    if (item.pending) stats.pending_items.fetch_add(1, std::memory_order_relaxed);
    // A pending item has no settled world, so it must not overwrite the cached one for its
    // context.
    cache_world = !item.pending && ctx != 0;
  } else {
    // Mode 1 is the default when the skinning word is read but lies below kGuestReadFloor. It is
    // outside the refused range 2 to 15, so such a context can still be captured.
    std::uint32_t mode = 1;
    std::uint32_t skinning = 0;
    bool mode_read = ReadU32(base, ctx + kContextSkinning, skinning);
    if (mode_read && skinning >= kGuestReadFloor) {
      mode_read = ReadU32(base, skinning + kSkinningMode, mode);
    }
    // A result of 0 means no palette register was found, which makes the item pending.
    const std::uint32_t r = FindPaletteRegister(base, vs);
    // A mode that cannot be read is treated as an unsupported one.
    item.pending = from_list || !live || r == 0 || !mode_read || (mode >= 2 && mode <= 15);
    if (!item.pending) {
      if (CaptureSkinnedState(base, vs, r, item)) {
        stats.skinned_captured.fetch_add(1, std::memory_order_relaxed);
        item.dbg_src = 1;
        // Set only on a successful capture in an ortho pass. Together with a zero ropa it still
        // sends the item to the pending map below.
        item.caster = ortho ? 1 : 0;
      } else {
        item.pending = 1;
      }
    }
    stats.skinned_seen.fetch_add(1, std::memory_order_relaxed);
  }

  // Runs before the lock, so the mutex is not held during it, and before the item is moved into
  // the store.
  RecordItemBuffersIfActive(base, item);

  const std::uint64_t frame = SceneFrameNumber();
  std::uint32_t key = 0;
  {
    // One lock covers the caches, the append and the index entries, so another thread that takes
    // the mutex never finds an item without its pending or family entry.
    std::lock_guard lock(records().store.mutex);
    if (record_direct) {
      // The whole map is dropped once it has outgrown its limit, rather than single old entries.
      // The test precedes the insert and uses >, so the map can reach kMaxDirectDrawEntries + 1
      // before the next direct draw clears it. The world cache below works the same way.
      if (records().store.last_direct_draw.size() > kMaxDirectDrawEntries) {
        records().store.last_direct_draw.clear();
      }
      records().store.last_direct_draw[item.mesh] = frame;
    }
    if (cache_world) {
      if (records().store.world_by_context.size() > kMaxWorldCacheEntries) {
        records().store.world_by_context.clear();
      }
      // Creates the context's entry or overwrites the earlier one, so the latest settled world
      // wins. The mesh and frame are stored with it to show what it was taken from.
      WorldCacheEntry& entry = records().store.world_by_context[ctx];
      entry.mesh = item.mesh;
      std::memcpy(entry.world, item.world, sizeof(entry.world));
      entry.scene_frame = frame;
    }
    // A direct draw in an ortho pass records its context, and later draws of that context from
    // other passes or from a list are then marked too. The order matters: a draw captured before
    // the ortho one gets 0.
    if (!from_list && ortho) {
      records().store.ortho_contexts.insert(ctx);
      item.caster_ctx = 1;
    } else {
      item.caster_ctx = records().store.ortho_contexts.count(ctx) != 0 ? 1 : 0;
    }
    item.published = 1;
    // The key and the two flags are computed before the push, because the item is moved from there
    // and must not be read afterwards.
    const DrawKey draw_key = ItemDrawKey(item);
    const bool pend = item.pending || (item.skinned && item.caster && !item.ropa);
    const bool family = !pend && item.fam != kNotCharacter;
    records().store.items.push_back(std::move(item));
    // The maps hold this index rather than a pointer, so growth of items does not invalidate them.
    // Code that removes or reorders items would have to update the maps.
    const std::size_t p = records().store.items.size() - 1;
    if (pend) {
      records().store.pending.emplace(draw_key, p);
    } else if (family && records().store.family.size() < kMaxFamilyEntries) {
      records().store.family.emplace(draw_key, p);
    }
    // The first item has index 0 and key 1, which leaves 0 free for "not captured".
    key = std::uint32_t(p + 1);
  }
  AddCaptureTime(start);
  return key;
}

// Builds a static item straight from the buffer bound to stream 0, with no MeshContext. Each check
// returns 0 before anything is stored, and stream0_buffer is written only on success, so the
// caller's value survives a refusal.
std::uint32_t CaptureQuadListDraw(const std::uint8_t* base, std::uint32_t /*r4*/,
                                  std::uint32_t count, std::uint32_t r6, std::uint32_t /*r7*/,
                                  std::uint32_t& stream0_buffer) {
  const std::uint32_t buffer = CurrentStreamBinding(0).buffer;
  if (r6 != kQuadListMarker || !QEL_FLAG(sorvane_native_render_scene) ||
      !QEL_FLAG(sorvane_native_render_scene_quadlists) || buffer < kGuestReadFloor) {
    return 0;
  }
  std::uint32_t address = 0, size = 0;
  if (!ReadU32(base, buffer + kBufferAddress, address) ||
      !ReadU32(base, buffer + kBufferSizeWord, size)) {
    return 0;
  }
  // Clears the two low bits of the address word, leaving a 4-byte aligned address for the range
  // check and the reads.
  address &= ~3u;
  if (address < kGuestReadFloor || size < kQuadMinBytes || size > kQuadMaxBytes ||
      size % kQuadStride != 0) {
    return 0;
  }
  const std::uint32_t in_buffer = size / kQuadStride;
  // A count below one quad or beyond the buffer falls back to the whole buffer. With 240 bytes the
  // buffer holds 10 vertices: a count of 8 gives v = 8 and 192 bytes, while a count of 40 gives v
  // = 10 and 240 bytes.
  const std::uint32_t v = (count < 4 || count > in_buffer) ? in_buffer : count;
  const std::uint32_t bytes = kQuadStride * v;

  // The fingerprint reads 16 samples of the data; a buffer whose data
  // cannot be read is refused.
  std::uint64_t h = (kFnvOffset ^ address) * kFnvPrime;
  h = (h ^ bytes) * kFnvPrime;
  for (std::uint64_t i = 0; i < 16; ++i) {
    // Spreads the samples from the first to the last 8 bytes, rounded down to multiples of 8. For
    // 96 bytes, i = 0 and 1 give offset 0, i = 2 gives 8 and i = 15 gives 88, so the last read
    // ends exactly at the buffer's end. Changes between samples in a larger buffer go undetected.
    const std::uint32_t o = std::uint32_t(i * (bytes - 8) / 15) & ~7u;
    std::uint8_t sample[8];
    if (!ReadGuestBytes(base, address + o, sample, sizeof(sample))) return 0;
    h = (h ^ qel::LoadBigEndian<std::uint64_t>(sample)) * kFnvPrime;
  }

  CapturedItem item;
  item.ctx = 0;
  item.fade = -1.0f;
  item.mesh = buffer;
  item.vb_obj = buffer;
  item.vb_addr = address;
  item.vb_bytes = bytes;
  // Each quad becomes two triangles, so six indices. The division drops an incomplete quad: 10
  // vertices give 2 quads and 12 indices.
  item.ib_count = 6 * (v / 4);
  item.lightmap = 0;
  item.stride = kQuadStride;
  item.pos_fmt = 57;
  item.pos_off = 0;
  item.tc0_off = 16;
  item.tc0_fmt = 38;
  item.bi_off = 0;
  item.pending = 0;
  item.quadlist = 1;
  item.published = 1;
  // No world is read for this draw, so the vertex positions are used as they stand.
  SetIdentity(item.world);
  for (int axis = 0; axis < 3; ++axis) {
    item.bounds_min[axis] = -kQuadBounds;
    item.bounds_max[axis] = kQuadBounds;
  }
  item.draws.push_back({kTriangleList, 0, 0, item.ib_count});
  item.fp = h;
  stream0_buffer = buffer;
  // Append only adds to items; a quad-list item enters none of the context, pending or family
  // maps.
  return Append(std::move(item));
}

}  // namespace sorvane::native_scene

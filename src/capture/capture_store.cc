/*
 * Records quad-list draws as captured items and keeps the render state that goes with captures:
 * the index buffer, the stream bindings, the last draw key and a generation count. Setters write
 * that state into relaxed atomics and the getters read it back. `CaptureQuadListDraw` takes its
 * vertex buffer from the binding of stream 0, so `SetStreamBinding` has to run before it; it
 * checks the buffer, fingerprints the data and appends an item under the store's mutex. Items are
 * named by their 1-based place in the list, so 0 can mean that nothing was captured.
 */
#include "capture/capture_store.h"

#include <atomic>
#include <cstring>

#include "capture/capture_stats.h"
#include "capture/guarded_guest_read.h"
#include "capture/guest_value_reads.h"
#include "capture/render_state_notes.h"
#include "capture/scene_frame.h"
#include "capture/skinned_state.h"
#include "capture/vertex_constants.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(sorvane_native_render_scene);
QEL_DECLARE_BOOL(sorvane_native_render_scene_quadlists);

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
// One quad: 4 vertices of 24 bytes.
constexpr std::uint32_t kQuadMinBytes = 96;
constexpr std::uint32_t kQuadMaxBytes = 1048576;
constexpr std::uint32_t kBufferAddress = 0x18;
constexpr std::uint32_t kBufferSizeWord = 0x20;
constexpr float kQuadBounds = 20000.0f;
constexpr std::uint32_t kTriangleList = 4;

constexpr std::uint64_t kFnvOffset = 0x14650FB0739D0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

CaptureStore capture_store;

// Plain values on the render thread; relaxed atomics so that a reader on
// another thread (a test, the statistics) is no data race.
std::atomic<std::uint32_t> current_index_buffer{0};
// The first index is the stream, 0 to 3; the second picks the word: buffer, offset, stride.
std::atomic<std::uint32_t> stream_table[4][3];
std::atomic<std::uint32_t> stream_zero[3];
std::atomic<DrawKey> last_draw_key{0};
std::atomic<std::uint64_t> capture_generation{0};

bool ReadU32(const std::uint8_t* base, std::uint32_t address, std::uint32_t& out) {
  return ReadGuestU32(base, address, out);
}

void SetIdentity(float (&m)[16]) {
  std::memset(m, 0, sizeof(m));
  m[0] = m[5] = m[10] = m[15] = 1.0f;
}

// Returns the 1-based key of the appended item.
std::uint32_t Append(CapturedItem&& item) {
  std::lock_guard lock(capture_store.mutex);
  capture_store.items.push_back(std::move(item));
  return std::uint32_t(capture_store.items.size());
}

}  // namespace

CaptureStore& GetCaptureStore() { return capture_store; }

void SetCurrentIndexBuffer(std::uint32_t index_buffer) {
  current_index_buffer.store(index_buffer, std::memory_order_relaxed);
}
std::uint32_t CurrentIndexBuffer() { return current_index_buffer.load(std::memory_order_relaxed); }

void SetStreamBinding(std::uint32_t stream, std::uint32_t buffer, std::uint32_t offset,
                      std::uint32_t stride) {
  // A higher stream would index past `stream_table`, so it is dropped here and reads as an empty
  // binding in `CurrentStreamBinding`.
  if (stream > 3) return;
  const std::uint32_t values[3] = {buffer, offset, stride};
  for (int i = 0; i < 3; ++i) {
    if (stream == 0) stream_zero[i].store(values[i], std::memory_order_relaxed);
    stream_table[stream][i].store(values[i], std::memory_order_relaxed);
  }
}

StreamBinding CurrentStreamBinding(std::uint32_t stream) {
  if (stream > 3) return {};
  return {stream_table[stream][0].load(std::memory_order_relaxed),
          stream_table[stream][1].load(std::memory_order_relaxed),
          stream_table[stream][2].load(std::memory_order_relaxed)};
}

StreamBinding CurrentStreamZero() {
  return {stream_zero[0].load(std::memory_order_relaxed),
          stream_zero[1].load(std::memory_order_relaxed),
          stream_zero[2].load(std::memory_order_relaxed)};
}

void SetLastDrawKey(DrawKey key) { last_draw_key.store(key, std::memory_order_relaxed); }
DrawKey LastDrawKey() { return last_draw_key.load(std::memory_order_relaxed); }

std::uint64_t CaptureGeneration() { return capture_generation.load(std::memory_order_relaxed); }
void RaiseCaptureGeneration() { capture_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint32_t CaptureQuadListDraw(const std::uint8_t* base, std::uint32_t /*r4*/,
                                  std::uint32_t count, std::uint32_t r6, std::uint32_t /*r7*/,
                                  std::uint32_t& stream0_buffer) {
  const std::uint32_t buffer = CurrentStreamBinding(0).buffer;
  // These tests come first, so that a draw without the marker, or with either flag off, reads no
  // guest memory.
  if (r6 != kQuadListMarker || !QEL_FLAG(sorvane_native_render_scene) ||
      !QEL_FLAG(sorvane_native_render_scene_quadlists) || buffer < kGuestReadFloor) {
    return 0;
  }
  std::uint32_t address = 0, size = 0;
  if (!ReadU32(base, buffer + kBufferAddress, address) ||
      !ReadU32(base, buffer + kBufferSizeWord, size)) {
    return 0;
  }
  // The low two bits are dropped first, so that the floor test, the samples and the item share one
  // aligned address.
  address &= ~3u;
  // Bounds the sizes used below: at least 96 bytes keeps `bytes - 8` from wrapping, and a whole
  // number of vertices makes the division exact. The upper limit admits 43690 vertices.
  if (address < kGuestReadFloor || size < kQuadMinBytes || size > kQuadMaxBytes ||
      size % kQuadStride != 0) {
    return 0;
  }
  const std::uint32_t in_buffer = size / kQuadStride;
  // A count under 4 or beyond the buffer means the whole buffer. With a size of 240, which holds
  // 10 vertices, counts 3 and 12 both give 10, while count 8 gives 8 vertices and 192 bytes.
  const std::uint32_t v = (count < 4 || count > in_buffer) ? in_buffer : count;
  const std::uint32_t bytes = kQuadStride * v;

  // The fingerprint reads 16 samples of the data; a buffer whose data
  // cannot be read is refused.
  std::uint64_t h = (kFnvOffset ^ address) * kFnvPrime;
  h = (h ^ bytes) * kFnvPrime;
  for (std::uint64_t i = 0; i < 16; ++i) {
    // Spreads the samples from the first bytes to the last, rounded down to 8. For 96 bytes the
    // offsets run 0, 0, 8, 16 and so on up to 88, and 88 + 8 is exactly the end of the data.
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
  // Six indices, two triangles, for each whole quad: `v` = 10 gives 12, and the two vertices left
  // over are not drawn.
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
  SetIdentity(item.world);
  for (int axis = 0; axis < 3; ++axis) {
    item.bounds_min[axis] = -kQuadBounds;
    item.bounds_max[axis] = kQuadBounds;
  }
  item.draws.push_back({kTriangleList, 0, 0, item.ib_count});
  item.fp = h;
  // Written only on success; each refusal above leaves the caller's value as it was.
  stream0_buffer = buffer;
  return Append(std::move(item));
}

// Keys returned before this no longer name an item, and the next append returns 1 again. The mutex
// covers the containers; the words reset after it are atomics.
void ResetCaptureStoreForTesting() {
  {
    std::lock_guard lock(capture_store.mutex);
    capture_store.items.clear();
    capture_store.pending.clear();
    capture_store.family.clear();
    capture_store.ortho_contexts.clear();
    capture_store.world_by_context.clear();
    capture_store.last_direct_draw.clear();
    capture_store.fetch_snapshots.clear();
  }
  current_index_buffer.store(0, std::memory_order_relaxed);
  for (auto& stream : stream_table) {
    for (auto& word : stream) word.store(0, std::memory_order_relaxed);
  }
  for (auto& word : stream_zero) word.store(0, std::memory_order_relaxed);
  last_draw_key.store(0, std::memory_order_relaxed);
  capture_generation.store(0, std::memory_order_relaxed);
}

}  // namespace sorvane::native_scene

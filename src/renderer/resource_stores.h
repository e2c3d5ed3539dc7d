#pragma once

// The records of the native renderer's decoded-resource stores: a decoded
// guest mesh (`MeshEntry`), a decoded guest or built-in texture
// (`TextureEntry`) and an upload ring. The stores themselves are members of
// `gpu_state`; their lifetime, warming, eviction and flushing live beside
// these records.
//
// Threads: the "GPU Commands" thread, like `gpu_state`; decode workers fill
// entries of their own and hand them over, never touching a store.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

// A decoded guest texture (2D or cube), or a built-in one. A new entry is
// all zero; the entry owns its texture, view and staging buffers, released
// together through the device's deferred destroys.
struct TextureEntry {
  qel::graphics::nrhi::Texture* texture = nullptr;
  // [0] holds the initial upload until its copies are recorded; in-place
  // updates use [0] and [1] alternately.
  qel::graphics::nrhi::Buffer* upload_buffers[2] = {};
  std::uint8_t upload_slot = 0;
  // The texture fetch constant, host byte order, word 0 first.
  std::uint32_t words[6] = {};
  qel::graphics::nrhi::TextureView* view = nullptr;
  // Frame from which a failed (invalid) entry may be requested again.
  std::uint64_t retry_frame = 0;
  // Guest address of mip 0 in the physical-memory mirror (| 0xA0000000).
  std::uint32_t guest_base = 0;
  std::uint32_t payload_bytes = 0;
  // Content fingerprint at decode time; 0 = none.
  std::uint64_t fingerprint = 0;
  std::uint64_t next_poll_frame = 0;
  std::uint8_t decode_failures = 0;  // saturates at 250
  std::uint8_t poll_count = 0;       // counted up to 3
  std::uint32_t sample_addrs[64] = {};
  std::uint8_t sample_count = 0;
  std::uint32_t view_format = 0;  // nrhi::Format of `view`
  std::uint32_t level_count = 0;
  // 1 once the upload has been recorded and the view exists.
  std::uint8_t valid = 0;
  std::uint64_t last_used_frame = 0;
  // Some blocks could not be read and were zero-filled.
  std::uint8_t incomplete = 0;
  std::uint8_t near_black = 0;
  std::uint8_t near_black_commits = 0;  // saturates at 255
  // Bytes the entry keeps on the device (eviction budget) and the frame its
  // upload was recorded in.
  std::uint64_t cached_bytes = 0;
  std::uint64_t upload_frame = 0;
  // The submission each in-place staging buffer's last copy was recorded
  // in: the buffer is rewritten only once that submission has completed.
  std::uint64_t upload_submissions[2] = {};
};

// The arguments of Cmd::SetVertexBuffer and Cmd::SetIndexBuffer.
struct VertexBufferView {
  qel::graphics::nrhi::Buffer* buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t stride = 0;
};
struct IndexBufferView {
  qel::graphics::nrhi::Buffer* buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

// A decoded guest mesh in the native vertex layout (56-byte vertices,
// 16-bit indices); the value of `mesh_store` under the draw's mesh key.
struct MeshEntry {
  // Owned by the entry.
  qel::graphics::nrhi::Buffer* vertex_buffer = nullptr;
  qel::graphics::nrhi::Buffer* index_buffer = nullptr;
  VertexBufferView vertex_view;
  IndexBufferView index_view;
  // The draw's fingerprint at decode time (set by the caller).
  std::uint64_t fingerprint = 0;
  // Stamp of the prewarm work item it was decoded from; 0 for other decodes.
  std::uint64_t source_stamp = 0;
  // Two-sided sheet: drawn with back faces culled.
  bool cull_back = false;
  // CPU-cloth garments only: every decoded vertex, 14 floats each.
  std::vector<float> cpu_vertices;
  std::uint64_t last_used_frame = 0;
};

// One of the three 8 MiB upload rings: made once, mapped once and kept
// mapped. Frame n writes only into its 1 MiB slice n mod 8, so the GPU can
// still read the slices of the seven frames before.
struct UploadRing {
  static constexpr std::uint32_t kSize = 8u << 20;
  static constexpr std::uint32_t kSliceSize = 1u << 20;
  qel::graphics::nrhi::Buffer* buffer = nullptr;
  std::uint8_t* mapped = nullptr;
};

// Recent prewarmed vertex snapshots of one mesh (at most 48 per key).
struct MeshSnapshotRecord {
  std::uint64_t stamp = 0;  // snapshot sequence
  std::uint64_t fingerprint = 0;
  double commit_seconds = 0.0;  // steady clock at its commit
  std::vector<float> vertices;
};

// The stores hash their keys with 64-bit FNV-1a over the key's bytes.
struct StoreKeyHash {
  template <typename Key>
  std::size_t operator()(Key key) const {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < sizeof(Key); ++i) {
      hash ^= static_cast<std::uint8_t>(static_cast<std::uint64_t>(key) >> (8 * i));
      hash *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(hash);
  }
};

using MeshStore = std::unordered_map<std::uint32_t, MeshEntry, StoreKeyHash>;
using TextureStore = std::unordered_map<std::uint64_t, TextureEntry, StoreKeyHash>;
using CubeStore = std::unordered_map<std::uint32_t, TextureEntry, StoreKeyHash>;
using MeshHistory =
    std::unordered_map<std::uint32_t, std::deque<MeshSnapshotRecord>, StoreKeyHash>;

}  // namespace sorvane::native_scene

#pragma once

// Keeping the decoded-resource stores filled ahead of drawing: a pool of
// decode workers takes work from the item, urgent and registration queues
// (PrewarmQueue), decodes meshes and textures without recording a command
// and hands each result back; PrewarmCommit moves a budgeted batch of
// results into the stores on the render thread, uploads the textures,
// drops stale results, heals textures whose guest contents changed and
// spaces the retries of failed textures.
//
// The decoders and the payload fingerprint are reached through
// ResourceDecoders, so that tests and later decoders can stand in.
//
// Threads: the stores and PrewarmCommit on "GPU Commands" only; the queues
// and in-flight sets under the prewarm mutex (PrewarmQueue::mutex, the
// capture lock), which is also the workers' wait mutex; results and
// deferred requests under the results lock. Only PrewarmCommit's first step
// holds both, taken together by backing off; a worker never holds both,
// and neither while decoding. Counters are atomic.

#include <chrono>
#include <cstdint>
#include <vector>

#include "capture/draw_item.h"
#include "capture/stores/prewarm_queue.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/resource_stores.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene {

// The texture store's key of a fetch constant (host-order words); 0 when
// word 1 is 0 (no texture).
std::uint64_t TextureKey(const std::uint32_t words[6]);

// The decoders the workers and the synchronous warm call. A decoder with a
// `upload` records nothing and fills it instead (the worker's case); without
// one it uploads through the context's command list.
struct ResourceDecoders {
  // Fills `mesh` from the item's guest data, or from the given bytes.
  bool (*decode_mesh)(qel::graphics::nrhi::Device* device, const std::uint8_t* base,
                      const DrawItem& item, MeshEntry& mesh, const std::uint8_t* vertex_bytes,
                      const std::uint8_t* index_bytes) = nullptr;
  bool (*decode_texture)(const qel::graphics::NativeGuestOutputRenderContext& context,
                         const std::uint8_t* base, const std::uint32_t words[6],
                         std::uint8_t decode_option, TextureEntry& entry,
                         DeferredUpload* upload) = nullptr;
  bool (*decode_cube)(const qel::graphics::NativeGuestOutputRenderContext& context,
                      const std::uint8_t* base, std::uint32_t object, TextureEntry& entry,
                      DeferredUpload* upload) = nullptr;
  // The content fingerprint of a decoded texture's guest payload.
  std::uint64_t (*fingerprint_payload)(const std::uint8_t* base,
                                       const TextureEntry& entry) = nullptr;
  // Builds the item of a queued mesh from its guest record (fingerprint
  // included); false while the record cannot be read.
  bool (*read_mesh_item)(const std::uint8_t* base, std::uint32_t mesh, DrawItem& item) = nullptr;
  // A guarded copy of guest bytes; false when it faults.
  bool (*read_guest)(const std::uint8_t* base, std::uint32_t address, void* destination,
                     std::size_t size) = nullptr;
};
// The decoders in use (null restores the built-in ones: meshes read by the
// capture's record reader and decoded by DecodeMesh, texture decodes that
// fail until real decoders exist).
void SetResourceDecoders(const ResourceDecoders* decoders);
const ResourceDecoders& GetResourceDecoders();
std::uint64_t FingerprintTexturePayload(const std::uint8_t* base, const TextureEntry& entry);

// The six fetch words of a guest texture object (at +28, big-endian), read
// twice in a row until the two copies agree; after four unequal pairs the
// words are being rewritten (kUnstable) and the caller tries another time.
enum class TextureWordsRead { kOk, kFault, kUnstable };
TextureWordsRead ReadTextureWordsStable(const std::uint8_t* base, std::uint32_t object,
                                        std::uint32_t words[6]);

// The texture objects of an item that are warmed, in order: diffuse,
// lightmap and macro (when their settings are on), normal, second normal,
// detail, decal art (decals on), alpha, specular; zeros skipped.
std::vector<std::uint32_t> ItemTextureObjects(const DrawItem& item);

// One decoded texture of a result.
struct TextureWarm {
  std::uint32_t cube_key = 0;
  std::uint64_t texture_key = 0;
  std::uint8_t is_cube = 0;
  TextureEntry texture;  // staging buffer still attached
  DeferredUpload upload;
  std::uint8_t decoded = 0;
  std::uint8_t verify_failed = 0;  // the guest contents changed before the commit
  std::uint8_t no_recheck = 0;     // the commit does not re-fingerprint it
};
using PrewarmTextureResult = TextureWarm;

// One finished unit of work. The snapshot sequence of a mesh result is its
// mesh's `source_stamp`.
struct PrewarmResult {
  DrawItem item;
  MeshEntry mesh;
  std::uint8_t mesh_decoded = 0;
  std::vector<TextureWarm> textures;
  std::uint8_t urgent = 0;
};

// Results and deferred requests (the results lock). Tests fill them.
void AppendPrewarmResult(PrewarmResult result);
std::size_t PendingPrewarmResults();
std::vector<PrewarmRequest> DeferredPrewarmRequests();

// The draw path's requests: queued only when the key newly enters its
// in-flight set and the urgent queue holds at most 65,535 requests; each
// wakes one worker.
void EnqueueTextureDecode(std::uint64_t key, const std::uint32_t words[6],
                          std::uint8_t decode_option);
void EnqueueMeshDecode(std::uint32_t mesh);
void EnqueueCubeDecode(std::uint32_t cube);
// Retries of a draw-path mesh request whose record cannot be read yet.
inline constexpr std::uint16_t kDrawPathRetries = 8;

// The device the workers decode with (the frame callback keeps it).
void SetPrewarmDevice(qel::graphics::nrhi::Device* device);

// Workers for `hardware_threads`: a third of them, 2 to 8.
std::uint32_t PrewarmWorkerCount(std::uint32_t hardware_threads);
// Starts the worker pool once, after a device is kept.
void EnsurePrewarmWorkers();
// Runs one unit of work, waiting up to `max_wait` for one; false when none
// came. The workers loop on it.
bool PrewarmWorkerStep(std::chrono::milliseconds max_wait);

// Commits finished results: all urgent ones and at most 32 others (256
// while loading), oldest first.
void PrewarmCommit(const qel::graphics::NativeGuestOutputRenderContext& context,
                   std::uint64_t native_frame, bool loading);

// Texture keys whose commits are traced (the draw path records them).
void TraceTextureKey(std::uint64_t key);

struct PrewarmCounters {
  std::uint64_t committed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t commit_ns_sum = 0;
  std::uint64_t commit_ns_max = 0;
  std::uint64_t commit_count = 0;
  std::uint64_t verify_failures = 0;
};
PrewarmCounters ReadPrewarmCounters();

// --- Tests.
// Replaces the hardware thread count and what starts a worker; null
// restores them.
using PrewarmWorkerStarter = void (*)(std::uint32_t index);
void SetPrewarmWorkerStartForTesting(std::uint32_t hardware_threads, PrewarmWorkerStarter starter);
// The guest memory base the workers and the commit use (null: the one the
// capture keeps).
void SetPrewarmMemoryBaseForTesting(const std::uint8_t* base);
// Takes every finished result, oldest first.
std::vector<PrewarmResult> TakePrewarmResultsForTesting();

}  // namespace sorvane::native_scene

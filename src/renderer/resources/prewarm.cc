/*
 * Decodes guest meshes, textures and cubes on background threads and moves the finished entries
 * into the renderer's stores. An Enqueue call puts a request on the queue, PrewarmWorkerStep takes
 * it and decodes it outside the lock, AppendPrewarmResult collects the outcome, and PrewarmCommit
 * passes it to CommitMesh or CommitTexture. A requested key stays in its in-flight set from the
 * enqueue until the commit or the final drop, which keeps duplicates out. Requests that cannot be
 * served yet are parked as deferred and return to the queue at the next PrewarmCommit.
 * SetPrewarmDevice has to come before EnsurePrewarmWorkers, which does nothing without a device.
 */
#include "renderer/resources/prewarm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "capture/guest/guarded_guest_read.h"
#include "capture/stores/instance_registration.h"
#include "capture/stores/mesh_decoder.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/fatal.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/cube_textures.h"
#include "renderer/resources/mesh_decode.h"
#include "renderer/resources/texture_decode.h"
#include "renderer/resources/texture_fingerprint.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::NativeGuestOutputRenderContext;

namespace {

// Both budgets limit non-urgent results only; urgent ones are committed on top of them.
constexpr std::size_t kCommitBudget = 32;
constexpr std::size_t kLoadingCommitBudget = 256;
constexpr std::size_t kFailedTextureLogKeys = 64;
constexpr std::size_t kMeshHistoryDepth = 48;
constexpr std::size_t kMeshHistoryKeys = 64;
// Keeps the failure count within the 8-bit field that stores it.
constexpr std::uint8_t kMaxDecodeFailures = 250;
constexpr std::uint64_t kMaxRetryDelayFrames = 120;
// The local copy of a record has to reach past the last field read from it: the pointer at 68 ends
// at byte 72.
constexpr std::size_t kDrawRecordBytes = 96;
constexpr std::uint32_t kRecordRangeCount = 56;
constexpr std::uint32_t kRecordTypePointer = 68;
constexpr std::uint32_t kMaxRecordRanges = 4095;

// --- Built-in decoders: meshes are read through the capture's record
// reader and decoded by DecodeMesh, textures and cubes by the guest texture
// decoders.

bool ReadMeshItem(const std::uint8_t* base, std::uint32_t mesh, DrawItem& item) {
  // Starts from a blank item, so nothing from an earlier read survives. The fingerprint is
  // computed only once the context has been read, because it works on the filled item.
  item = DrawItem{};
  return DecodeMeshContext(base, mesh, item) && ComputeItemFingerprint(base, item);
}

// Positional initialisation: the order has to follow the member order of ResourceDecoders.
const ResourceDecoders kBuiltInDecoders = {DecodeMesh,      DecodeGuestTexture,
                                           DecodeGuestCube, FingerprintGuestPayload,
                                           ReadMeshItem,    ReadGuestBytes};

// --- Results and deferred requests.
struct Results {
  // Guards both vectors below. Workers append under it while the commit takes results out.
  std::mutex mutex;
  std::vector<PrewarmResult> results;
  std::vector<PrewarmRequest> deferred;
};

// The decoders, results, counters, test seams and the worker prewarm map: a
// renderer store, never destroyed (workers may append while the process
// exits). Its reset also empties the capture side's prewarm queue, whose
// in-flight sets are this store's bookkeeping.
struct PrewarmStore {
  std::atomic<const ResourceDecoders*> decoders{&kBuiltInDecoders};
  Results results;
  // While this is null, EnsurePrewarmWorkers starts nothing and a worker step defers its request
  // instead of decoding.
  std::atomic<nrhi::Device*> prewarm_device{nullptr};
  std::atomic<const std::uint8_t*> memory_base_for_testing{nullptr};

  std::atomic<bool> workers_started{false};
  std::atomic<std::uint32_t> hardware_threads_for_testing{0};
  std::atomic<PrewarmWorkerStarter> worker_starter_for_testing{nullptr};

  std::atomic<std::uint64_t> committed_results{0};
  std::atomic<std::uint64_t> dropped_requests{0};
  std::atomic<std::uint64_t> commit_ns_sum{0};
  std::atomic<std::uint64_t> commit_ns_max{0};
  std::atomic<std::uint64_t> commit_count{0};
  std::atomic<std::uint64_t> verify_failures{0};

  // "GPU Commands" only.
  std::unordered_set<std::uint64_t> failed_texture_log;
  std::unordered_set<std::uint64_t> traced_texture_keys;

  // Heal lines: at most 8 in each window of 5 s.
  std::atomic<std::int64_t> heal_window_start{0};
  std::atomic<std::uint32_t> heal_window_lines{0};

  // Texture object -> the key last prewarmed for it; guarded by the prewarm
  // queue's mutex.
  std::unordered_map<std::uint32_t, std::uint64_t> worker_prewarm_map;

  // The queues and the in-flight sets are emptied under one lock because they belong together. A
  // key left in flight without its request would make later Enqueue calls for it return early, and
  // no commit would arrive to clear it.
  ~PrewarmStore() {
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.item_queue.clear();
    queue.urgent_requests.clear();
    queue.registration_requests.clear();
    queue.meshes_in_flight.clear();
    queue.cubes_in_flight.clear();
    queue.textures_in_flight.clear();
  }
};

PrewarmStore& Store() { return RendererStore<PrewarmStore>(); }
Results& GetResults() { return Store().results; }

// Can return null before a base is kept. Worker steps then put requests off, and CommitTexture
// skips its content check.
const std::uint8_t* MemoryBase() {
  const std::uint8_t* forced = Store().memory_base_for_testing.load(std::memory_order_relaxed);
  return forced ? forced : KeptGuestMemoryBase();
}

// Takes no lock itself; the caller must hold the prewarm queue's mutex for as long as it uses the
// reference.
std::unordered_map<std::uint32_t, std::uint64_t>& WorkerPrewarmMap() {
  return Store().worker_prewarm_map;
}

bool HealLineAllowed() {
  const std::int64_t seconds = StoreNanoseconds() / 1000000000;
  std::int64_t start = Store().heal_window_start.load(std::memory_order_relaxed);
  // Only the caller that wins the exchange resets the line count, so threads arriving together at
  // the end of a window do not each reset it.
  if (seconds - start >= 5 && Store().heal_window_start.compare_exchange_strong(
                                  start, seconds, std::memory_order_relaxed)) {
    Store().heal_window_lines.store(0, std::memory_order_relaxed);
  }
  // fetch_add returns the count before the increment, so the values 0 to 7 pass, which makes eight
  // lines.
  return Store().heal_window_lines.fetch_add(1, std::memory_order_relaxed) <= 7;
}

void RaiseMax(std::atomic<std::uint64_t>& max, std::uint64_t value) {
  std::uint64_t seen = max.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends either when the value is stored or when
  // another thread has already stored one at least as large.
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Destroys what a result's texture still holds and forgets it.
void DropResultTexture(nrhi::Device* device, TextureEntry& texture) {
  // Destruction is immediate because CommitTexture calls this only before the upload is recorded,
  // so no recorded upload refers to the texture yet. With a null device just the pointers are
  // cleared.
  if (device) {
    device->DestroyTexture(texture.texture);
    device->DestroyBuffer(texture.upload_buffers[0]);
  }
  texture.texture = nullptr;
  texture.upload_buffers[0] = nullptr;
}

// Locks the results lock and the prewarm mutex together: lock one, try the
// other, and on failure back off and start from the other.
void LockBoth(std::mutex& results, std::mutex& queue) {
  std::mutex* first = &results;
  std::mutex* second = &queue;
  for (;;) {
    first->lock();
    // Returns with both mutexes held and no guard object, so the caller has to unlock each one
    // itself.
    if (second->try_lock()) return;
    first->unlock();
    std::this_thread::yield();
    std::swap(first, second);
  }
}

std::uint32_t HardwareThreads() {
  const std::uint32_t forced = Store().hardware_threads_for_testing.load(std::memory_order_relaxed);
  if (forced) return forced;
  // The standard library may report 0 here when the count is unknown; PrewarmWorkerCount turns
  // that into its minimum of 2.
  return std::thread::hardware_concurrency();
}

void WorkerLoop() {
  for (;;) {
    // With the setting off the threads stay alive and poll it every 250 ms, so turning it back on
    // needs no restart of the pool. Queued work waits meanwhile.
    if (!QEL_FLAG(sorvane_native_render_scene)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    PrewarmWorkerStep(std::chrono::milliseconds(500));
  }
}

void StartWorker(std::uint32_t index) {
  qel::thread::Thread::CreationParameters params;
  params.initial_priority = qel::thread::kPriorityBelowNormal;
  std::unique_ptr<qel::thread::Thread> thread =
      qel::thread::Thread::Create(params, [] { WorkerLoop(); });
  if (!thread) qel::FatalError("native-scene: cannot start a prewarm decode worker");
  thread->set_name("Prewarm " + std::to_string(index));
  // The threads run for the process's life; their objects are kept with it.
  static auto* const threads = new std::vector<std::unique_ptr<qel::thread::Thread>>;
  // No lock is needed around the vector: EnsurePrewarmWorkers lets a single caller through, and
  // that caller starts the workers one after another.
  threads->push_back(std::move(thread));
}

// --- Worker side.

struct Work {
  // `kind` tells which member is filled: `snapshot` for kItem, `request` for kRequest.
  enum class Kind { kItem, kRequest } kind = Kind::kItem;
  ItemSnapshot snapshot;
  PrewarmRequest request;
};

// The caller holds the queue's mutex. Item snapshots come first, then urgent requests, both oldest
// first, and registration requests only when the other two queues are empty.
bool TakeWork(PrewarmQueue& queue, Work& work) {
  if (!queue.item_queue.empty()) {
    work.kind = Work::Kind::kItem;
    work.snapshot = std::move(queue.item_queue.front());
    queue.item_queue.pop_front();
    return true;
  }
  if (!queue.urgent_requests.empty()) {
    work.kind = Work::Kind::kRequest;
    work.request = queue.urgent_requests.front();
    queue.urgent_requests.pop_front();
    return true;
  }
  if (!queue.registration_requests.empty()) {
    work.kind = Work::Kind::kRequest;
    // Taken from the back, newest first. PrewarmCommit appends deferred requests at this end, so
    // they are retried ahead of older registrations.
    work.request = queue.registration_requests.back();
    queue.registration_requests.pop_back();
    return true;
  }
  return false;
}

NativeGuestOutputRenderContext WorkerContext(nrhi::Device* device) {
  NativeGuestOutputRenderContext context;
  context.device = device;  // no command list: decodes defer their uploads
  return context;
}

void DecodeTextureObject(const ResourceDecoders& decode, const std::uint8_t* base,
                         nrhi::Device* device, std::uint32_t object, PrewarmResult& result) {
  std::uint32_t words[6];
  // Faulting and unstable words are treated alike: the object is left out of this result and the
  // map is not touched, so a later item can try it again.
  if (ReadTextureWordsStable(base, object, words) != TextureWordsRead::kOk) return;
  const std::uint64_t key = TextureKey(words);
  if (!key) return;
  {
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    // The map remembers the key last handled for each object. The same key again means the texture
    // was already taken on, perhaps by another worker, and is skipped; a new key means the object
    // now describes another texture and is decoded. The entry is written before decoding, so two
    // workers do not decode the same object and key at once, and a failed decode is not repeated
    // from here.
    auto [it, inserted] = WorkerPrewarmMap().try_emplace(object, key);
    if (!inserted && it->second == key) return;
    it->second = key;
  }
  TextureWarm warm;
  warm.texture_key = key;
  warm.decoded =
      decode.decode_texture(WorkerContext(device), base, words, 0, warm.texture, &warm.upload) ? 1
                                                                                               : 0;
  // A failed decode still produces a result, and the commit prints these words in its failure
  // line.
  if (!warm.decoded) std::memcpy(warm.texture.words, words, sizeof(words));
  result.textures.push_back(std::move(warm));
}

// A draw record names its primitive type through the pointer at byte 68
// and its range count at byte 56 (big-endian); a count of 1..4095 with a
// readable type adds one sub-draw over the whole index data.
void AppendRecordSubDraw(const ResourceDecoders& decode, const std::uint8_t* base,
                         std::uint32_t record, DrawItem& item) {
  std::uint8_t bytes[kDrawRecordBytes];
  if (!decode.read_guest(base, record, bytes, sizeof(bytes))) return;
  const std::uint32_t count = qel::LoadBigEndian<std::uint32_t>(bytes + kRecordRangeCount);
  // The count serves only as a plausibility check. When it is out of range, or a read faults, the
  // item keeps the draws it has and its mesh is still decoded.
  if (count < 1 || count > kMaxRecordRanges) return;
  const std::uint32_t type_address = qel::LoadBigEndian<std::uint32_t>(bytes + kRecordTypePointer);
  std::uint8_t type[4];
  if (!decode.read_guest(base, type_address, type, sizeof(type))) return;
  item.draws.push_back({qel::LoadBigEndian<std::uint32_t>(type), 0, 0, item.ib_count});
}

// Takes the results lock, so it must not be called with the queue's mutex held. The request's
// in-flight key stays set, which stops the draw path from queuing the same resource again while it
// waits.
void Defer(const PrewarmRequest& request) {
  Results& results = GetResults();
  std::lock_guard<std::mutex> lock(results.mutex);
  results.deferred.push_back(request);
}

void ServeRequest(const ResourceDecoders& decode, const std::uint8_t* base, nrhi::Device* device,
                  const PrewarmRequest& request) {
  PrewarmResult result;
  result.urgent = request.urgent;
  if (request.mesh) {
    DrawItem item;
    if (!decode.read_mesh_item(base, request.mesh, item)) {
      // A request that starts with 8 retries is read up to nine times: the first attempt defers it
      // with 7 left, the eighth with 0, and the ninth failure drops it.
      if (request.retries_left > 0) {
        PrewarmRequest again = request;
        --again.retries_left;
        Defer(again);
      } else {
        Store().dropped_requests.fetch_add(1, std::memory_order_relaxed);
        PrewarmQueue& queue = GetPrewarmQueue();
        std::lock_guard<std::mutex> lock(queue.mutex);
        // A dropped request produces no result, so PrewarmCommit would not release its key.
        // Erasing it here lets the mesh be requested again later.
        queue.meshes_in_flight.erase(request.mesh);
      }
      return;
    }
    // The commit uses this address both as the store key and to release the in-flight entry, so it
    // is set whether or not the decode succeeds.
    item.mesh = request.mesh;
    AppendRecordSubDraw(decode, base, request.mesh, item);
    result.item = std::move(item);
    result.mesh_decoded =
        decode.decode_mesh(device, base, result.item, result.mesh, nullptr, nullptr) ? 1 : 0;
    // CommitMesh compares this fingerprint with the stored mesh to tell a repeat from a change.
    if (result.mesh_decoded) result.mesh.fingerprint = result.item.fp;
    // Textures are warmed even when the mesh decode failed. Each one travels in the same result
    // and is committed in the same pass as the mesh.
    for (std::uint32_t object : ItemTextureObjects(result.item)) {
      DecodeTextureObject(decode, base, device, object, result);
    }
  } else if (request.cube) {
    TextureWarm warm;
    warm.cube_key = request.cube;
    warm.is_cube = 1;
    warm.decoded =
        decode.decode_cube(WorkerContext(device), base, request.cube, warm.texture, &warm.upload)
            ? 1
            : 0;
    result.textures.push_back(std::move(warm));
  } else if (request.texture_key) {
    TextureWarm warm;
    warm.texture_key = request.texture_key;
    warm.decoded = decode.decode_texture(WorkerContext(device), base, request.fetch,
                                         request.decode_option, warm.texture, &warm.upload)
                       ? 1
                       : 0;
    if (!warm.decoded) std::memcpy(warm.texture.words, request.fetch, sizeof(request.fetch));
    result.textures.push_back(std::move(warm));
  } else {
    return;
  }
  // Failed decodes are handed over too, because the commit is where their in-flight keys are
  // released.
  AppendPrewarmResult(std::move(result));
}

void ServeSnapshot(const ResourceDecoders& decode, const std::uint8_t* base, nrhi::Device* device,
                   ItemSnapshot& snapshot) {
  PrewarmResult result;
  // Marked urgent so that the commit budget does not hold snapshots back.
  result.urgent = 1;
  result.item = std::move(snapshot.item);
  // An empty byte vector becomes a null pointer, which makes the decoder read guest memory instead
  // of the captured bytes. The vectors stay in `snapshot`, so the pointers remain valid through
  // the decode.
  const std::uint8_t* vertices =
      snapshot.vertex_bytes.empty() ? nullptr : snapshot.vertex_bytes.data();
  const std::uint8_t* indices =
      snapshot.index_bytes.empty() ? nullptr : snapshot.index_bytes.data();
  result.mesh_decoded =
      decode.decode_mesh(device, base, result.item, result.mesh, vertices, indices) ? 1 : 0;
  if (result.mesh_decoded) {
    result.mesh.fingerprint = result.item.fp;
    // The sequence orders snapshots of one mesh. Workers can finish them out of order, and
    // CommitMesh uses the stamp to recognise an older one.
    result.mesh.source_stamp = snapshot.sequence;
  }
  AppendPrewarmResult(std::move(result));
}

// --- Commit side.

void CommitMesh(nrhi::Device* device, std::uint64_t native_frame, PrewarmResult& result) {
  const std::uint32_t key = result.item.mesh;
  MeshEntry& mesh = result.mesh;
  auto found = GpuState().mesh_store.find(key);
  const bool exists = found != GpuState().mesh_store.end();
  // For example, a result stamped 7 that arrives after 9 was stored is stale: it neither enters
  // the history nor replaces the mesh. Equal stamps do not count as stale.
  const bool stale = exists && mesh.source_stamp < found->second.source_stamp;

  // History is recorded before the repeat check below, so a snapshot with an unchanged fingerprint
  // still adds a record. The CPU vertices are moved out, so the stored mesh entry no longer has
  // them.
  if (result.item.ropa && !stale && mesh.source_stamp != 0 && !mesh.cpu_vertices.empty()) {
    auto& ring = GpuState().mesh_history[key];
    MeshSnapshotRecord record;
    record.stamp = mesh.source_stamp;
    record.fingerprint = mesh.fingerprint;
    record.commit_seconds = static_cast<double>(StoreNanoseconds()) * 1e-9;
    record.vertices = std::move(mesh.cpu_vertices);
    mesh.cpu_vertices.clear();
    ring.push_back(std::move(record));
    while (ring.size() > kMeshHistoryDepth) ring.pop_front();
    // Once a 65th mesh appears the whole history is dropped, including the ring just filled.
    // `ring` dangles after this and must not be used below.
    if (GpuState().mesh_history.size() > kMeshHistoryKeys) GpuState().mesh_history.clear();
  }
  // A repeat or a stale result gives up its own buffers and keeps the stored mesh, but refreshes
  // its last use.
  if (exists && (found->second.fingerprint == mesh.fingerprint || stale)) {
    RetireBuffer(device, mesh.vertex_buffer);
    RetireBuffer(device, mesh.index_buffer);
    found->second.last_used_frame = native_frame;
    return;
  }
  if (exists) {
    RetireBuffer(device, found->second.vertex_buffer);
    RetireBuffer(device, found->second.index_buffer);
    GpuState().mesh_store.erase(found);
  }
  mesh.last_used_frame = native_frame;
  GpuState().mesh_store[key] = std::move(mesh);
}

void LogFailedTexture(std::uint64_t key, const std::uint32_t* words) {
  // Each key is logged once, and after 64 distinct keys logging stops, so a texture that keeps
  // failing cannot flood the log.
  if (Store().failed_texture_log.size() >= kFailedTextureLogKeys) return;
  if (!Store().failed_texture_log.insert(key).second) return;
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: texture decode FAILED key={:016X} fetch=[{:08X} {:08X} {:08X} "
               "{:08X} {:08X} {:08X}]",
               key, words[0], words[1], words[2], words[3], words[4], words[5]);
}

// Returns whether an upload was recorded.
bool CommitTexture(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                   std::uint64_t native_frame, TextureWarm& warm) {
  nrhi::Device* device = context.device;
  TextureEntry& texture = warm.texture;
  // Guest memory may have been rewritten between the worker's decode and this commit. A
  // fingerprint mismatch turns the result into a failed decode: a valid stored texture is then
  // kept, and otherwise the key gets a retry delay.
  if (warm.decoded && !warm.is_cube && !warm.no_recheck && base && texture.guest_base != 0) {
    if (FingerprintTexturePayload(base, texture) != texture.fingerprint) {
      DropResultTexture(device, texture);
      warm.decoded = 0;
      warm.verify_failed = 1;
      Store().verify_failures.fetch_add(1, std::memory_order_relaxed);
    }
  }

  if (warm.is_cube) {
    auto found = GpuState().cube_store.find(warm.cube_key);
    if (found != GpuState().cube_store.end()) {
      // A valid cube is never replaced here, whatever the new result holds. Only an invalid entry
      // makes way.
      if (found->second.valid) {
        DropResultTexture(device, texture);
        return false;
      }
      ReleaseTextureEntry(device, found->second);
      GpuState().cube_store.erase(found);
    }
    bool uploaded = false;
    if (warm.decoded) {
      UploadDecodedTexture(context, texture, warm.upload);
      texture.upload_frame = native_frame;
      uploaded = true;
    }
    if (texture.last_used_frame == 0) texture.last_used_frame = native_frame;
    GpuState().cube_store[warm.cube_key] = std::move(texture);
    return uploaded;
  }

  const std::uint64_t key = warm.texture_key;
  if (key == 0) {
    DropResultTexture(device, texture);
    return false;
  }
  auto found = GpuState().tex_store.find(key);
  const bool exists = found != GpuState().tex_store.end();
  if (Store().traced_texture_keys.count(key)) {
    QEL_LOG_INFO(qel::log::core(),
                 "tex-trace: f{} COMMIT key={:016X} valid={} vfail={} fp={:016X} inc={} nb={} "
                 "cached={}",
                 native_frame, key, warm.decoded, warm.verify_failed, texture.fingerprint,
                 texture.incomplete, texture.near_black,
                 !exists ? "none" : (found->second.valid ? "valid" : "invalid"));
  }
  // Four cases for a stored entry. If it is valid and the new decode failed, it stays. If it is
  // valid with the same fingerprint, it stays unless it was incomplete and the new one is
  // complete. If it is valid with another fingerprint, it is replaced. If it is invalid, it is
  // replaced by whatever arrived.
  if (exists) {
    TextureEntry& entry = found->second;
    if (entry.valid) {
      const bool upgrade = entry.incomplete && !texture.incomplete;
      if (!warm.decoded) {
        DropResultTexture(device, texture);
        return false;
      }
      if (entry.fingerprint == texture.fingerprint && !upgrade) {
        // Counts how often the same near-black contents were decoded again, stopping at 255 so the
        // counter does not wrap.
        if (texture.near_black && entry.near_black && entry.near_black_commits < 255) {
          ++entry.near_black_commits;
        }
        DropResultTexture(device, texture);
        return false;
      }
      if (HealLineAllowed()) {
        QEL_LOG_DEBUG(qel::log::core(),
                      "native-scene: texture heal commit key={:016X} fp {:016X} -> {:016X}", key,
                      entry.fingerprint, texture.fingerprint);
      }
    }
    // Replace.
    if (!warm.decoded) texture.decode_failures = entry.decode_failures;
    // Carried over because replacing the contents is not a use. All values needed from `entry` are
    // read before it is released and erased.
    texture.last_used_frame = entry.last_used_frame;
    ReleaseTextureEntry(device, entry);
    GpuState().tex_store.erase(found);
  }
  bool uploaded = false;
  if (warm.decoded) {
    UploadDecodedTexture(context, texture, warm.upload);
    texture.upload_frame = native_frame;
    uploaded = true;
  } else {
    // The count includes failures carried over from the replaced entry, so the delay grows from
    // one failed attempt to the next.
    const std::uint32_t count =
        std::min<std::uint32_t>(texture.decode_failures + 1u, kMaxDecodeFailures);
    texture.decode_failures = static_cast<std::uint8_t>(count);
    // Delays in frames for failures one to five are 8, 16, 32, 64 and 120. The shift stops at 4,
    // where 128 is cut to the cap, and later failures stay at 120.
    const std::uint64_t delay = std::min<std::uint64_t>(
        8ull << std::min<std::uint32_t>(count - 1, 4), kMaxRetryDelayFrames);
    texture.retry_frame = native_frame + delay;
    LogFailedTexture(key, texture.words);
  }
  // An entry with no earlier use starts at the current frame instead of 0, so it does not look
  // long unused.
  if (texture.last_used_frame == 0) texture.last_used_frame = native_frame;
  GpuState().tex_store[key] = std::move(texture);
  return uploaded;
}

}  // namespace

std::uint64_t TextureKey(const std::uint32_t words[6]) {
  if (words[1] == 0) return 0;
  constexpr std::uint64_t kPrime = 0x100000001B3ull;
  // The mask clears bits 10 to 18 of the first word, so two fetches that differ only there share
  // one key and one stored texture. The other five words count in full.
  std::uint64_t hash = 0x14650FB0739D0383ull ^ (words[0] & 0xFFF803FFu);
  for (int i = 1; i < 6; ++i) {
    hash *= kPrime;
    hash ^= words[i];
  }
  return hash * kPrime;
}

void SetResourceDecoders(const ResourceDecoders* replacement) {
  // The pointer is kept, not a copy, so a replacement table must outlive its use by the workers.
  // The release store pairs with the acquire load in GetResourceDecoders, so a worker that sees
  // the pointer also sees the filled table.
  Store().decoders.store(replacement ? replacement : &kBuiltInDecoders, std::memory_order_release);
}

const ResourceDecoders& GetResourceDecoders() {
  return *Store().decoders.load(std::memory_order_acquire);
}

std::uint64_t FingerprintTexturePayload(const std::uint8_t* base, const TextureEntry& entry) {
  return GetResourceDecoders().fingerprint_payload(base, entry);
}

TextureWordsRead ReadTextureWordsStable(const std::uint8_t* base, std::uint32_t object,
                                        std::uint32_t words[6]) {
  const ResourceDecoders& decode = GetResourceDecoders();
  std::uint32_t first[6];
  std::uint32_t second[6];
  for (int pair = 0; pair < 4; ++pair) {
    if (!decode.read_guest(base, object + 28, first, sizeof(first)) ||
        !decode.read_guest(base, object + 28, second, sizeof(second))) {
      return TextureWordsRead::kFault;
    }
    // Two equal copies in a row are taken as a settled value. The output is written only in this
    // branch, so the other outcomes leave the caller's words untouched.
    if (std::memcmp(first, second, sizeof(second)) == 0) {
      for (int i = 0; i < 6; ++i) {
        const std::uint32_t v = second[i];
        // Reverses the byte order: 0x12345678 becomes 0x78563412.
        words[i] = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
      }
      return TextureWordsRead::kOk;
    }
  }
  return TextureWordsRead::kUnstable;
}

// An object used in two slots is listed twice; DecodeTextureObject skips the second one through
// its map.
std::vector<std::uint32_t> ItemTextureObjects(const DrawItem& item) {
  std::vector<std::uint32_t> objects;
  auto add = [&](std::uint32_t object, bool wanted) {
    if (wanted && object) objects.push_back(object);
  };
  const std::uint8_t env = item.env_kind;
  add(item.diffuse, true);
  add(item.lightmap, QEL_FLAG(sorvane_native_render_scene_lightmaps));
  add(item.macro, QEL_FLAG(sorvane_native_render_scene_macro));
  // The `>` and the range test rely on the numeric order of the enumerators, so inserting or
  // reordering values changes which items warm a normal map.
  add(item.normal_tex, item.water || item.fam > kCharacterDefaultHair ||
                           item.dynobj_kind != kNotDynamicObject ||
                           (env >= kEnvironmentDefault && env <= kEnvironmentReflectiveSimple));
  add(item.normal2_tex, item.ocean_kind == kOceanDefault);
  add(item.detail_tex, env == kEnvironmentDefault || env == kEnvironmentDecal ||
                           env == kEnvironmentDecalTileable ||
                           item.dynobj_kind != kNotDynamicObject);
  add(item.decal_art, item.decal == 1 && QEL_FLAG(sorvane_native_render_scene_decals));
  add(item.alpha_tex, item.fam == kCharacterHair || item.fam == kCharacterDefaultHair);
  add(item.specular_tex, (env != kNotEnvironment && env != kEnvironmentAnimatedTree) || item.sky ||
                             item.dynobj_kind != kNotDynamicObject);
  return objects;
}

void AppendPrewarmResult(PrewarmResult result) {
  Results& results = GetResults();
  std::lock_guard<std::mutex> lock(results.mutex);
  results.results.push_back(std::move(result));
}

std::size_t PendingPrewarmResults() {
  Results& results = GetResults();
  std::lock_guard<std::mutex> lock(results.mutex);
  return results.results.size();
}

std::vector<PrewarmRequest> DeferredPrewarmRequests() {
  Results& results = GetResults();
  std::lock_guard<std::mutex> lock(results.mutex);
  return results.deferred;
}

void EnqueueTextureDecode(std::uint64_t key, const std::uint32_t words[6],
                          std::uint8_t decode_option) {
  PrewarmQueue& queue = GetPrewarmQueue();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    // The size check must come before the insert. In the other order a full queue would leave the
    // key marked in flight with no request behind it, and later calls for it would return early.
    if (queue.urgent_requests.size() > kMaxQueuedBeforeAppend) return;
    if (!queue.textures_in_flight.insert(key).second) return;
    PrewarmRequest request;
    request.texture_key = key;
    std::memcpy(request.fetch, words, sizeof(request.fetch));
    request.urgent = 1;
    request.decode_option = decode_option;
    queue.urgent_requests.push_back(request);
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  queue.wake.notify_one();
}

void EnqueueMeshDecode(std::uint32_t mesh) {
  PrewarmQueue& queue = GetPrewarmQueue();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.urgent_requests.size() > kMaxQueuedBeforeAppend) return;
    if (!queue.meshes_in_flight.insert(mesh).second) return;
    PrewarmRequest request;
    request.mesh = mesh;
    // The mesh record may not be readable yet when the draw path asks, so this request, unlike the
    // texture and cube ones, sets a retry count.
    request.retries_left = kDrawPathRetries;
    request.urgent = 1;
    queue.urgent_requests.push_back(request);
  }
  queue.wake.notify_one();
}

void EnqueueCubeDecode(std::uint32_t cube) {
  PrewarmQueue& queue = GetPrewarmQueue();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.urgent_requests.size() > kMaxQueuedBeforeAppend) return;
    if (!queue.cubes_in_flight.insert(cube).second) return;
    PrewarmRequest request;
    request.cube = cube;
    request.is_cube = 1;
    request.urgent = 1;
    queue.urgent_requests.push_back(request);
  }
  queue.wake.notify_one();
}

void SetPrewarmDevice(nrhi::Device* device) {
  Store().prewarm_device.store(device, std::memory_order_release);
}

std::uint32_t PrewarmWorkerCount(std::uint32_t hardware_threads) {
  // Examples: 4 threads give 1, raised to 2; 16 give 5; 32 give 10, lowered to 8.
  return std::clamp<std::uint32_t>(hardware_threads / 3, 2, 8);
}

void EnsurePrewarmWorkers() {
  // Tested before the exchange below. Otherwise a call made without a device would use up the
  // single start and the pool would never run.
  if (!Store().prewarm_device.load(std::memory_order_acquire)) return;
  if (Store().workers_started.exchange(true)) return;
  const std::uint32_t count = PrewarmWorkerCount(HardwareThreads());
  const PrewarmWorkerStarter starter =
      Store().worker_starter_for_testing.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (starter) {
      starter(i);
    } else {
      StartWorker(i);
    }
  }
  QEL_LOG_INFO(qel::log::core(), "native-scene: {} prewarm decode workers started", count);
}

bool PrewarmWorkerStep(std::chrono::milliseconds max_wait) {
  PrewarmQueue& queue = GetPrewarmQueue();
  Work work;
  {
    std::unique_lock<std::mutex> lock(queue.mutex);
    auto empty = [&] {
      return queue.item_queue.empty() && queue.urgent_requests.empty() &&
             queue.registration_requests.empty();
    };
    // The predicate is checked again after each wake, because another worker may have taken the
    // work first. The wait releases the mutex, so Enqueue calls can go on.
    if (empty()) queue.wake.wait_for(lock, max_wait, [&] { return !empty(); });
    if (!TakeWork(queue, work)) return false;
  }
  const ResourceDecoders& decode = GetResourceDecoders();
  const std::uint8_t* base = MemoryBase();
  nrhi::Device* device = Store().prewarm_device.load(std::memory_order_acquire);
  if (!base || !device) {
    // The request goes back with its retries untouched, since nothing was attempted. The pause
    // keeps workers from spinning through the queue while the base or device is absent.
    if (work.kind == Work::Kind::kRequest) Defer(work.request);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
  }
  if (work.kind == Work::Kind::kItem) {
    ServeSnapshot(decode, base, device, work.snapshot);
  } else {
    ServeRequest(decode, base, device, work.request);
  }
  return true;
}

void PrewarmCommit(const NativeGuestOutputRenderContext& context, std::uint64_t native_frame,
                   bool loading) {
  Results& results = GetResults();
  PrewarmQueue& queue = GetPrewarmQueue();
  bool woke = false;
  // Both locks are held so that deferred requests move across in one step. This runs before the
  // check for an empty batch, so retries go back to the workers on every call, even with nothing
  // to commit.
  LockBoth(results.mutex, queue.mutex);
  if (!results.deferred.empty()) {
    queue.registration_requests.insert(queue.registration_requests.end(), results.deferred.begin(),
                                       results.deferred.end());
    results.deferred.clear();
    woke = true;
  }
  queue.mutex.unlock();
  results.mutex.unlock();
  // All workers are woken, since several requests may have been moved at once.
  if (woke) queue.wake.notify_all();

  std::vector<PrewarmResult> batch;
  {
    std::lock_guard<std::mutex> lock(results.mutex);
    const std::size_t budget = loading ? kLoadingCommitBudget : kCommitBudget;
    // With 100 results of which 10 are urgent and a budget of 32, the batch gets 42 and 58 stay.
    // Those keep their order and remain ahead of results appended later. At or below the budget
    // the whole list is swapped out.
    if (results.results.size() > budget) {
      std::vector<PrewarmResult> kept;
      std::size_t others = 0;
      for (PrewarmResult& result : results.results) {
        if (result.urgent || others < budget) {
          if (!result.urgent) ++others;
          batch.push_back(std::move(result));
        } else {
          kept.push_back(std::move(result));
        }
      }
      results.results = std::move(kept);
    } else {
      batch.swap(results.results);
    }
  }
  if (batch.empty()) return;

  const std::int64_t t0 = StoreNanoseconds();
  const std::uint8_t* base = MemoryBase();
  nrhi::Device* device = context.device;
  bool uploaded = false;
  // Runs without either lock, so workers can keep appending while entries are stored and uploaded.
  for (PrewarmResult& result : batch) {
    if (result.mesh_decoded) CommitMesh(device, native_frame, result);
    for (TextureWarm& warm : result.textures) {
      uploaded |= CommitTexture(context, base, native_frame, warm);
    }
    Store().committed_results.fetch_add(1, std::memory_order_relaxed);
  }
  {
    // Keys are released only after the stores are filled; earlier, the same resource could be
    // queued again while its result was being committed. CommitMesh and CommitTexture move the
    // entries out but leave the keys read here.
    std::lock_guard<std::mutex> lock(queue.mutex);
    for (const PrewarmResult& result : batch) {
      if (result.item.mesh) queue.meshes_in_flight.erase(result.item.mesh);
      for (const TextureWarm& warm : result.textures) {
        if (warm.texture_key) {
          queue.textures_in_flight.erase(warm.texture_key);
        } else {
          queue.cubes_in_flight.erase(warm.cube_key);
        }
      }
    }
  }
  // One flush covers all uploads of the batch, and is skipped when none was recorded.
  if (uploaded && context.cmd) context.cmd->FlushBarriers();
  const std::int64_t dt = StoreNanoseconds() - t0;
  const std::uint64_t elapsed = dt > 0 ? static_cast<std::uint64_t>(dt) : 0;
  Store().commit_ns_sum.fetch_add(elapsed, std::memory_order_relaxed);
  Store().commit_count.fetch_add(1, std::memory_order_relaxed);
  RaiseMax(Store().commit_ns_max, elapsed);
}

void TraceTextureKey(std::uint64_t key) { Store().traced_texture_keys.insert(key); }

// Each counter is loaded on its own, so a commit running at the same time may show in one value
// and not yet in another.
PrewarmCounters ReadPrewarmCounters() {
  PrewarmCounters counters;
  counters.committed = Store().committed_results.load(std::memory_order_relaxed);
  counters.dropped = Store().dropped_requests.load(std::memory_order_relaxed);
  counters.commit_ns_sum = Store().commit_ns_sum.load(std::memory_order_relaxed);
  counters.commit_ns_max = Store().commit_ns_max.load(std::memory_order_relaxed);
  counters.commit_count = Store().commit_count.load(std::memory_order_relaxed);
  counters.verify_failures = Store().verify_failures.load(std::memory_order_relaxed);
  return counters;
}

// Has to be called before EnsurePrewarmWorkers first gets past its checks, because the pool is
// started only once. A thread count of 0 restores the real one.
void SetPrewarmWorkerStartForTesting(std::uint32_t hardware_threads, PrewarmWorkerStarter starter) {
  Store().hardware_threads_for_testing.store(hardware_threads, std::memory_order_relaxed);
  Store().worker_starter_for_testing.store(starter, std::memory_order_relaxed);
}

void SetPrewarmMemoryBaseForTesting(const std::uint8_t* base) {
  Store().memory_base_for_testing.store(base, std::memory_order_relaxed);
}

std::vector<PrewarmResult> TakePrewarmResultsForTesting() {
  Results& results = GetResults();
  std::lock_guard<std::mutex> lock(results.mutex);
  std::vector<PrewarmResult> taken;
  // Results taken this way skip PrewarmCommit, so their in-flight keys remain set.
  taken.swap(results.results);
  return taken;
}

}  // namespace sorvane::native_scene

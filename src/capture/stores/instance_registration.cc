#include "capture/stores/instance_registration.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "capture/capture_state_owner.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/stores/mesh_decode_cache.h"
#include "capture/stores/prewarm_queue.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"

namespace sorvane::native_scene {

namespace {

// The probed offsets of the model pointer inside a render instance.
constexpr std::uint32_t kFirstModelOffset = 0x80;
constexpr std::uint32_t kLastModelOffset = 0xBC;

// A model: the mesh table at +0x24 and the mesh count, the low half of the
// word at +0x30; table entries of 8 bytes, the mesh and a word that must be
// 0 for the mesh to be registered.
constexpr std::uint32_t kModelMeshTable = 0x24;
constexpr std::uint32_t kModelCountWord = 0x30;
constexpr std::uint32_t kMaxModelMeshes = 512;
constexpr std::uint32_t kTableEntryBytes = 8;
// A mesh's material (+0x24) and a material's parameter count (+0x00).
constexpr std::uint32_t kMeshMaterial = 0x24;
constexpr std::uint32_t kMaxMaterialParameters = 64;

// A mesh is queued again only this many renderer frames after the last time.
constexpr std::uint64_t kRequeueFrames = 300;

struct Registration {
  std::atomic<std::uint32_t> model_offset{0};
  std::atomic<const std::uint8_t*> kept_base{nullptr};
};
Registration& registration() { return CaptureState::Record<Registration>(); }

// The mesh count of a model; false when it cannot be read.
bool ReadMeshCount(const std::uint8_t* base, std::uint32_t model, std::uint32_t& count) {
  std::uint32_t word = 0;
  if (!ReadGuestU32(base, model + kModelCountWord, word)) return false;
  count = word & 0xFFFFu;
  return true;
}

}  // namespace

bool IsRenderModel(const std::uint8_t* base, std::uint32_t address) {
  std::uint32_t count = 0;
  if (!ReadMeshCount(base, address, count) || count < 1 || count > kMaxModelMeshes) return false;
  std::uint32_t table = 0;
  std::uint32_t mesh = 0;
  std::uint32_t material = 0;
  std::uint32_t parameters = 0;
  if (!ReadGuestU32(base, address + kModelMeshTable, table) || table < kGuestReadFloor) {
    return false;
  }
  if (!ReadGuestU32(base, table, mesh)) return false;
  if (!ReadGuestU32(base, mesh + kMeshMaterial, material) || material < kGuestReadFloor) {
    return false;
  }
  if (!ReadGuestU32(base, material, parameters)) return false;
  return parameters >= 1 && parameters <= kMaxMaterialParameters;
}

void RegisterModelMeshes(const std::uint8_t* base, std::uint32_t model) {
  std::uint32_t count = 0;
  std::uint32_t table = 0;
  if (!ReadMeshCount(base, model, count) || count == 0) return;
  if (!ReadGuestU32(base, model + kModelMeshTable, table)) return;
  count = std::min(count, kMaxModelMeshes);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t entry[kTableEntryBytes];
    if (!ReadGuestBytes(base, table + i * kTableEntryBytes, entry, sizeof(entry))) continue;
    if (qel::LoadBigEndian<std::uint32_t>(entry + 4) != 0) continue;
    QueueMeshPrewarm(base, qel::LoadBigEndian<std::uint32_t>(entry));
  }
}

void OnAddRenderInstance(const std::uint8_t* base, std::uint32_t instance) {
  if (instance == 0) return;
  std::uint32_t offset = registration().model_offset.load(std::memory_order_relaxed);
  if (offset == 0) {
    for (std::uint32_t probe = kFirstModelOffset; probe <= kLastModelOffset; probe += 4) {
      std::uint32_t candidate = 0;
      if (ReadGuestU32(base, instance + probe, candidate) && IsRenderModel(base, candidate)) {
        offset = probe;
        break;
      }
    }
    if (offset == 0) return;  // the next instance probes again
    std::uint32_t expected = 0;
    if (registration().model_offset.compare_exchange_strong(expected, offset, std::memory_order_relaxed)) {
      QEL_LOG_INFO(qel::log::core(), "native-scene: tInstance::m_pRModel offset confirmed at +0x{:X}",
                   offset);
    } else {
      offset = expected;
    }
  }
  std::uint32_t model = 0;
  if (ReadGuestU32(base, instance + offset, model) && IsRenderModel(base, model)) {
    RegisterModelMeshes(base, model);
  }
}

void CaptureSceneObject(const std::uint8_t* base, std::uint32_t model) {
  if (model != 0 && IsRenderModel(base, model)) RegisterModelMeshes(base, model);
}

void QueueMeshPrewarm(const std::uint8_t* base, std::uint32_t mesh) {
  if (mesh == 0) return;
  {
    MeshDecodeCache& cache = GetMeshDecodeCache();
    std::lock_guard lock(cache.mutex);
    cache.entries.erase(mesh);
  }
  registration().kept_base.store(base, std::memory_order_relaxed);
  PrewarmQueue& queue = GetPrewarmQueue();
  {
    std::lock_guard lock(queue.mutex);
    const std::uint64_t frame = queue.renderer_frame.load(std::memory_order_relaxed);
    const auto [stamp, inserted] = queue.stamps.try_emplace(mesh, frame);
    if (!inserted) {
      if (frame - stamp->second < kRequeueFrames) return;
      stamp->second = frame;
    }
    // A full queue drops the request; the stamp stays.
    if (queue.registration_requests.size() > kMaxQueuedBeforeAppend) return;
    PrewarmRequest request;
    request.mesh = mesh;
    request.retries_left = kRegistrationRetries;
    queue.registration_requests.push_back(request);
  }
  queue.wake.notify_one();
}

const std::uint8_t* KeptGuestMemoryBase() { return registration().kept_base.load(std::memory_order_relaxed); }

std::uint32_t ModelPointerOffset() { return registration().model_offset.load(std::memory_order_relaxed); }

}  // namespace sorvane::native_scene

/*
 * Trims the mesh, texture and cube stores and carries out requested flushes.
 * UpdateFrameRateEstimate feeds the estimate that IdleFrames uses to turn seconds into frames, so
 * it should run before the eviction calls of a frame. EvictStore is the shared routine for
 * textures and meshes: it refreshes the byte total, switches a phase on or off, collects idle
 * entries and destroys a bounded number of the oldest. Cubes follow a simpler rule with one
 * eviction per call. The estimate, both phase states, the counter and the flush hook live in one
 * StoreEvictionStore.
 */
#include "renderer/resources/store_eviction.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

// Summing a store's bytes visits every entry, so it is done once per 120 frames; in between,
// evictions are subtracted from the total.
constexpr std::uint64_t kRecountFrames = 120;
constexpr std::uint64_t kPauseFrames = 120;
constexpr std::size_t kMaxEvictionsPerPass = 64;
constexpr std::int32_t kSmallestBudgetMb = 256;
// Pressure starts above 87.5 % of the budget: B x 917,504 bytes.
constexpr std::uint64_t kPressureBytesPerMb = 917504;
// Below 49 cubes nothing is evicted, so 48 or fewer stay however long they are idle.
constexpr std::size_t kCubeStoreFloor = 49;

// `cap` starts a phase and the lower `floor` ends it, so a store near its limit does not switch on
// and off each frame. The idle times are seconds, turned into frames at the current rate, with the
// `_min` values as lower bounds in frames.
struct Budget {
  const char* name;  // "tex" or "mesh"
  std::size_t cap;
  std::size_t floor;
  double idle_seconds;
  std::uint64_t idle_min;
  double pressure_seconds;
  std::uint64_t pressure_min;
};
// At 240 frames per second a texture must be idle for 45 x 240 = 10,800 frames, or 1,200 under
// pressure.
constexpr Budget kTextureBudget = {"tex", 12288, 10752, 45.0, 4, 5.0, 4};
// At 30 frames per second the pressure time is 5 x 30 = 150 frames, so the minimum of 240 applies.
constexpr Budget kMeshBudget = {"mesh", 24576, 21504, 90.0, 1800, 5.0, 240};

// The frame rate estimate, the stores' LRU state and the flush hook, a
// renderer store.
struct StoreEvictionStore {
  // Start value, used until UpdateFrameRateEstimate has two samples more than half a second apart.
  double estimate = 240.0;
  double last_sample_seconds = 0.0;
  std::uint64_t last_sample_frame = 0;

  StoreLruState tex_lru;
  StoreLruState mesh_lru;
  std::atomic<std::uint64_t> texture_evictions{0};
  void (*texture_flush_hook)() = nullptr;
};

StoreEvictionStore& Eviction() { return RendererStore<StoreEvictionStore>(); }

std::uint64_t IdleFrames(double seconds, std::uint64_t minimum) {
  const double frames = std::trunc(seconds * Eviction().estimate);
  const std::uint64_t whole = frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
  return std::max(whole, minimum);
}

// Raising the setting to at least 256 before the cast also keeps a negative value from becoming a
// huge unsigned budget.
std::uint64_t BudgetMb(std::int32_t setting) {
  return static_cast<std::uint64_t>(std::max(setting, kSmallestBudgetMb));
}

// The size is worked out once and kept in the entry, where 0 means not yet known. Upload buffers
// are left out here and added by StoreBytes.
std::uint64_t EntryBytes(TextureEntry& entry) {
  if (entry.cached_bytes == 0) entry.cached_bytes = TextureEntryBytes(entry);
  return entry.cached_bytes;
}
std::uint64_t EntryBytes(const MeshEntry& entry) {
  return static_cast<std::uint64_t>(entry.vertex_view.size) + entry.index_view.size;
}

std::uint64_t StoreBytes(TextureStore& store) {
  std::uint64_t total = 0;
  for (auto& [key, entry] : store) {
    total += EntryBytes(entry);
    if (entry.upload_buffers[0]) total += entry.upload_buffers[0]->GetSize();
    if (entry.upload_buffers[1]) total += entry.upload_buffers[1]->GetSize();
  }
  return total;
}
std::uint64_t StoreBytes(MeshStore& store) {
  std::uint64_t total = 0;
  for (const auto& [key, entry] : store) total += EntryBytes(entry);
  return total;
}

void Destroy(TextureEntry& entry) { ReleaseTextureEntry(GpuState().device, entry); }
void Destroy(MeshEntry& entry) {
  if (!GpuState().device) return;
  GpuState().device->DestroyBuffer(entry.vertex_buffer);
  GpuState().device->DestroyBuffer(entry.index_buffer);
}

void ForgetEvicted(TextureStore&, std::uint64_t) {}
// A mesh's history goes with the mesh; the texture overload above has nothing to drop. The
// overloads let EvictStore stay one template.
void ForgetEvicted(MeshStore&, std::uint64_t key) {
  GpuState().mesh_history.erase(static_cast<std::uint32_t>(key));
}

// One list reused by both stores, so that its capacity survives from pass to pass. It is cleared
// at the start of a pass and must not be used from two threads.
std::vector<EvictionCandidate>& CandidateScratch() {
  static std::vector<EvictionCandidate> scratch;
  return scratch;
}

// One step for one store. Phase changes are handled in each call, but entries are removed only
// while a phase is active and `next_pass` has been reached. `select` needs to do no more than
// bring the k oldest candidates to the front.
template <typename Store>
void EvictStore(Store& store, StoreLruState& lru, const Budget& budget, std::int32_t setting,
                std::uint64_t frame, CandidateSelector select) {
  if (frame >= lru.next_recount) {
    lru.next_recount = frame + kRecountFrames;
    lru.total_bytes = StoreBytes(store);
  }
  const std::uint64_t budget_mb = BudgetMb(setting);
  const std::size_t n = store.size();
  const bool over = lru.total_bytes > (budget_mb << 20) || n > budget.cap;
  const bool pressure = lru.total_bytes > budget_mb * kPressureBytesPerMb;
  const bool was_active = lru.active;
  // For textures a phase starts above 12,288 entries or above the byte budget. It ends once the
  // count is at most 10,752 and the bytes are no longer above 87.5 % of the budget; between the
  // two limits the state stays as it was.
  if (over) {
    lru.active = true;
  } else if (n <= budget.floor && !pressure) {
    lru.active = false;
  }
  const std::uint64_t idle = pressure ? IdleFrames(budget.pressure_seconds, budget.pressure_min)
                                      : IdleFrames(budget.idle_seconds, budget.idle_min);
  if (lru.active && !was_active) {
    lru.evicted_in_phase = 0;
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: {} store LRU start (size={} cap={} mb={} cap_mb={} "
                 "min_idle={}f @ {:.0f}fps)",
                 budget.name, n, budget.cap, lru.total_bytes >> 20, budget_mb, idle,
                 Eviction().estimate);
  } else if (!lru.active && was_active) {
    QEL_LOG_INFO(qel::log::core(), "native-scene: {} store LRU done (size={} mb={} evicted={})",
                 budget.name, n, lru.total_bytes >> 20, lru.evicted_in_phase);
  }
  if (!lru.active || frame < lru.next_pass) return;

  std::vector<EvictionCandidate>& candidates = CandidateScratch();
  candidates.clear();
  for (const auto& [key, entry] : store) {
    // The comparison is strict: with 1,200 idle frames, an entry last used at frame 100 becomes a
    // candidate at frame 1,301.
    if (entry.last_used_frame + idle < frame) candidates.push_back({entry.last_used_frame, key});
  }
  std::uint64_t need = n > budget.floor ? n - budget.floor : 0;
  if (pressure) {
    std::uint64_t average = lru.total_bytes / (n ? n : 1);
    if (average == 0) average = 1;
    // Turns excess bytes into a number of entries of average size. With 1,024 MB the pressure
    // limit is 939,524,096 bytes; at 1,000,000,000 bytes in 10,000 entries the excess is
    // 60,475,904, which gives 604 + 1 = 605, later cut to 64 per pass.
    need = std::max(need, (lru.total_bytes - budget_mb * kPressureBytesPerMb) / average + 1);
  }
  const std::size_t k = static_cast<std::size_t>(
      std::min<std::uint64_t>({candidates.size(), need, kMaxEvictionsPerPass}));
  // An active phase has a `need` of at least 1, so k is 0 when no entry has been idle long enough.
  // Waiting 120 frames saves scanning the whole store again in each of them.
  if (k == 0) {
    lru.next_pass = frame + kPauseFrames;
    return;
  }
  select(candidates, k);
  for (std::size_t i = 0; i < k; ++i) {
    auto found = store.find(static_cast<typename Store::key_type>(candidates[i].key));
    if (found == store.end()) continue;
    const std::uint64_t bytes = EntryBytes(found->second);
    // The total may predate this entry, so the subtraction stops at 0 instead of wrapping.
    lru.total_bytes = bytes < lru.total_bytes ? lru.total_bytes - bytes : 0;
    Destroy(found->second);
    store.erase(found);
    ForgetEvicted(store, candidates[i].key);
  }
  lru.evicted_in_phase += k;
  if (&lru == &Eviction().tex_lru)
    Eviction().texture_evictions.fetch_add(k, std::memory_order_relaxed);
}

}  // namespace

// A 256 x 256 BC1 texture has 64 x 64 blocks of 8 bytes, 32,768 in all, and with mips 32,768 +
// 10,922 = 43,690. Sizes round up to whole blocks, so a width of 5 counts as 2 blocks.
std::uint32_t TextureEntryBytes(const TextureEntry& entry) {
  if (!entry.texture) return 0;
  const std::uint64_t w = entry.texture->GetWidth();
  const std::uint64_t h = entry.texture->GetHeight();
  const std::uint64_t blocks = ((w + 3) / 4) * ((h + 3) / 4);
  std::uint64_t bytes = 0;
  switch (entry.texture->GetFormat()) {
    case nrhi::Format::R8_UNORM:
      bytes = w * h;
      break;
    case nrhi::Format::RG8_UNORM:
    case nrhi::Format::B5G6R5_UNORM:
      bytes = w * h * 2;
      break;
    case nrhi::Format::BC1_UNORM:
    case nrhi::Format::BC4_UNORM:
      bytes = blocks * 8;
      break;
    case nrhi::Format::BC2_UNORM:
    case nrhi::Format::BC3_UNORM:
    case nrhi::Format::BC5_UNORM:
      bytes = blocks * 16;
      break;
    default:
      bytes = w * h * 4;
      break;
  }
  if (entry.level_count != 1) bytes += bytes / 3;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFu));
}

// nth_element partitions without sorting fully, which is enough because the caller removes all of
// the first k. With k equal to the list's size there is nothing to choose.
void SelectOldestCandidates(std::vector<EvictionCandidate>& candidates, std::size_t k) {
  if (k < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k),
                     candidates.end());
  }
}

// Samples at most about twice a second. The first call just records time and frame, since a rate
// needs two points.
void UpdateFrameRateEstimate(std::uint64_t native_frame) {
  const double now = static_cast<double>(StoreNanoseconds()) * 1e-9;
  const bool sampled = Eviction().last_sample_seconds != 0.0;
  const bool due = now - Eviction().last_sample_seconds > 0.5;
  if (sampled && due) {
    const double rate = static_cast<double>(native_frame - Eviction().last_sample_frame) /
                        (now - Eviction().last_sample_seconds);
    // Smoothing lets one odd sample move the estimate by 30 %: from 240, a measured 60 gives 168 +
    // 18 = 186. Rates outside 1 to 2000 are dropped, but the sample point below still moves on.
    if (rate > 1.0 && rate < 2000.0) Eviction().estimate = 0.7 * Eviction().estimate + 0.3 * rate;
  }
  if (!sampled || due) {
    Eviction().last_sample_seconds = now;
    Eviction().last_sample_frame = native_frame;
  }
}

void EvictTexStoreWith(std::uint64_t native_frame, CandidateSelector select) {
  EvictStore(GpuState().tex_store, Eviction().tex_lru, kTextureBudget,
             QEL_FLAG(sorvane_native_render_scene_tex_store_mb), native_frame, select);
}

void EvictTexStore(std::uint64_t native_frame) {
  EvictTexStoreWith(native_frame, &SelectOldestCandidates);
}

void EvictMeshStore(std::uint64_t native_frame) {
  EvictStore(GpuState().mesh_store, Eviction().mesh_lru, kMeshBudget,
             QEL_FLAG(sorvane_native_render_scene_mesh_store_mb), native_frame,
             &SelectOldestCandidates);
}

// Finds the least recently used cube that has passed the normal texture idle time and removes that
// single one. Pressure and byte budgets play no part here.
void EvictCubeStore(std::uint64_t native_frame) {
  CubeStore& store = GpuState().cube_store;
  if (store.size() < kCubeStoreFloor) return;
  const std::uint64_t idle = IdleFrames(kTextureBudget.idle_seconds, kTextureBudget.idle_min);
  auto oldest = store.end();
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (it->second.last_used_frame + idle >= native_frame) continue;
    if (oldest == store.end() || it->second.last_used_frame < oldest->second.last_used_frame) {
      oldest = it;
    }
  }
  if (oldest == store.end()) return;
  ReleaseTextureEntry(GpuState().device, oldest->second);
  store.erase(oldest);
  Eviction().texture_evictions.fetch_add(1, std::memory_order_relaxed);
}

// Each request is taken once and handled on its own. Device objects are released before the
// entries that hold their handles are cleared.
void ReleaseRetiredAndFlushCaches(const qel::graphics::NativeGuestOutputRenderContext& context) {
  nrhi::Device* device = context.device;
  if (TakeTextureCacheFlushRequest()) {
    for (auto& [key, entry] : GpuState().tex_store) ReleaseTextureEntry(device, entry);
    GpuState().tex_store.clear();
    if (Eviction().texture_flush_hook) Eviction().texture_flush_hook();
    QEL_LOG_INFO(qel::log::core(), "native-scene: texture cache flushed (debug dialog)");
  }
  if (TakeMeshCacheFlushRequest()) {
    if (device) {
      for (auto& [key, entry] : GpuState().mesh_store) {
        device->DestroyBuffer(entry.vertex_buffer);
        device->DestroyBuffer(entry.index_buffer);
      }
    }
    GpuState().mesh_store.clear();
    // Buffers retired earlier are destroyed in the same flush, and the capture state is reset
    // after the store is empty.
    DestroyRetiredBuffers(device);
    ResetCaptureState();
    QEL_LOG_INFO(qel::log::core(), "native-scene: mesh cache flushed (debug dialog)");
  }
}

std::int64_t NanosecondsSince(std::int64_t stamp_ns) { return StoreNanoseconds() - stamp_ns; }

std::uint64_t TextureEvictions() {
  return Eviction().texture_evictions.load(std::memory_order_relaxed);
}

void SetTextureFlushHook(void (*hook)()) { Eviction().texture_flush_hook = hook; }

// The same figures EvictStore works with, so callers see the limits in force at the current
// estimate.
std::uint64_t TextureIdleFrames(bool pressure) {
  return pressure ? IdleFrames(kTextureBudget.pressure_seconds, kTextureBudget.pressure_min)
                  : IdleFrames(kTextureBudget.idle_seconds, kTextureBudget.idle_min);
}
std::uint64_t MeshIdleFrames(bool pressure) {
  return pressure ? IdleFrames(kMeshBudget.pressure_seconds, kMeshBudget.pressure_min)
                  : IdleFrames(kMeshBudget.idle_seconds, kMeshBudget.idle_min);
}
double FrameRateEstimate() { return Eviction().estimate; }

StoreLruState TexStoreLru() { return Eviction().tex_lru; }
StoreLruState MeshStoreLru() { return Eviction().mesh_lru; }

void SetFrameRateEstimateForTesting(double frames_per_second) {
  Eviction().estimate = frames_per_second;
}

}  // namespace sorvane::native_scene

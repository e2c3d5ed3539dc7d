/*
 * Holds the atomics through which threads signal the native scene without a lock. Requests are
 * flags that one side sets and the other takes, which clears them. Activity stamps keep the clock
 * time of the last event of their kind, and readers compare them with the present time. Photo mode
 * is a plain flag that IsGameplayFresh combines with the photo-card stamp.
 */
#include "capture/scene_switch.h"

#include <atomic>
#include <cstddef>

#include "capture/capture_stats.h"
#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(sorvane_native_render_scene);

namespace sorvane::native_scene {

namespace {

std::atomic<bool> texture_cache_flush_request{false};
std::atomic<bool> mesh_cache_flush_request{false};
std::atomic<bool> scene_ring_dump_request{false};
std::atomic<bool> scene_history_reset_request{false};
std::atomic<std::uint32_t> blur_log_count{0};
std::atomic<bool> photo_mode_active{false};

// -1 means never stamped. The list must grow with kActivityStampCount: an element without a value
// here would start at 0, which IsStampWithin takes for a real time.
std::atomic<std::int64_t> stamps[kActivityStampCount] = {-1, -1, -1, -1, -1, -1};

std::atomic<std::int64_t>& StampOf(ActivityStamp stamp) {
  return stamps[static_cast<std::size_t>(stamp)];
}

void Stamp(ActivityStamp stamp) {
  StampOf(stamp).store(CaptureClockNs(), std::memory_order_relaxed);
}

}  // namespace

bool IsSceneEnabled() { return QEL_FLAG(sorvane_native_render_scene); }

// The release store pairs with the exchange in the Take function: what the requester wrote before
// asking is visible to the taker.
void RequestTextureCacheFlush() { texture_cache_flush_request.store(true, std::memory_order_release); }
// Reads and clears in one step, so one taker gets a request; several requests before a take merge
// into one.
bool TakeTextureCacheFlushRequest() { return texture_cache_flush_request.exchange(false); }

void RequestMeshCacheFlush() { mesh_cache_flush_request.store(true, std::memory_order_release); }
bool TakeMeshCacheFlushRequest() { return mesh_cache_flush_request.exchange(false); }

void RequestSceneRingDump() { scene_ring_dump_request.store(true, std::memory_order_release); }
bool TakeSceneRingDumpRequest() { return scene_ring_dump_request.exchange(false); }

void RequestSceneHistoryReset() { scene_history_reset_request.store(true, std::memory_order_release); }
bool TakeSceneHistoryResetRequest() { return scene_history_reset_request.exchange(false); }

bool TakeBlurLogSlot() {
  std::uint32_t count = blur_log_count.load(std::memory_order_relaxed);
  while (count < kBlurLogBudget) {
    // A failed exchange reloads `count`, so the budget is tested again with the current value and
    // the counter never passes kBlurLogBudget.
    if (blur_log_count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void ResetCaptureState() {}

void StampPhotoCaptureBegin() { Stamp(ActivityStamp::kPhotoCaptureBegin); }
void StampPhotoCaptureEnd() { Stamp(ActivityStamp::kPhotoCaptureEnd); }
void StampPhotoReplayHeartbeat() { Stamp(ActivityStamp::kPhotoReplayHeartbeat); }
void StampPhotoActivity() { Stamp(ActivityStamp::kPhotoActivity); }
void StampMovieHeartbeat() { Stamp(ActivityStamp::kMovieHeartbeat); }
void StampPhotoCard() { Stamp(ActivityStamp::kPhotoCard); }

std::int64_t ActivityStampNs(ActivityStamp stamp) {
  return StampOf(stamp).load(std::memory_order_relaxed);
}

bool IsStampWithin(ActivityStamp stamp, std::int64_t now_ns, std::int64_t window_ns) {
  const std::int64_t at = ActivityStampNs(stamp);
  // The age must be below the window: with 250 ms, an age of 249 ms passes and 250 ms does not.
  return at >= 0 && now_ns - at < window_ns;
}

void SetPhotoModeActive(bool active) { photo_mode_active.store(active, std::memory_order_relaxed); }
bool PhotoModeActive() { return photo_mode_active.load(std::memory_order_relaxed); }

bool IsGameplayFresh() {
  // The window is 250 ms, so the answer lapses once photo cards stop being stamped, even while the
  // mode flag stays set.
  return PhotoModeActive() && IsStampWithin(ActivityStamp::kPhotoCard, CaptureClockNs(), 250'000'000);
}

void OnMovieFrame(const std::uint8_t* /*base*/, std::uint32_t /*frame_object*/) {}

std::array<MovieFrameSlot, kMovieFrameSlotCount> ReadMovieFrameSlots() { return {}; }

void ResetSceneSwitchStateForTesting() {
  texture_cache_flush_request.store(false);
  mesh_cache_flush_request.store(false);
  scene_ring_dump_request.store(false);
  scene_history_reset_request.store(false);
  blur_log_count.store(0);
  photo_mode_active.store(false);
  // Back to -1, not 0, so that the stamps read as never made.
  for (auto& stamp : stamps) stamp.store(-1);
}

}  // namespace sorvane::native_scene

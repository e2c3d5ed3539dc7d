/*
 * Carries signals between the game's hooks, the UI, the renderer and the scene assembly: flags and
 * time stamps in atomics, movie planes in a small table under a mutex. A request is raised by one
 * thread and consumed by an exchange on another, while a stamp is simply overwritten and later
 * judged by its age. The switch to native prepares the renderer and the scene before it flips the
 * setting. Movie frames are read and checked completely before they enter the table, and only then
 * move the movie heartbeat.
 */
#include "capture/hooks/scene_switch.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "capture/capture_state_owner.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_link.h"
#include "capture/renderer_link.h"
#include "capture/stores/mesh_decode_cache.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"

QEL_DECLARE_BOOL(sorvane_native_render);

namespace sorvane::native_scene {

namespace {

// These fields are independent atomics with no common lock, so a reader must not expect two of
// them to change together.
struct SwitchRecords {
  std::atomic<bool> texture_cache_flush_request{false};
  std::atomic<bool> mesh_cache_flush_request{false};
  std::atomic<bool> scene_ring_dump_request{false};
  std::atomic<bool> scene_history_reset_request{false};
  std::atomic<std::uint32_t> blur_log_count{0};
  std::atomic<bool> photo_mode_active{false};
  std::atomic<bool> settings_menu_blur{false};

  // Each stamp needs its own -1 here. An element left out of the list would start at 0, which
  // IsStampWithin takes for a time that was really set.
  std::atomic<std::int64_t> stamps[kActivityStampCount] = {-1, -1, -1, -1, -1, -1};
};
SwitchRecords& switches() { return CaptureState::Record<SwitchRecords>(); }

// The enumerator's value is the array index, so the enum must stay contiguous from 0 and match
// kActivityStampCount.
std::atomic<std::int64_t>& StampOf(ActivityStamp stamp) {
  return switches().stamps[static_cast<std::size_t>(stamp)];
}

void Stamp(ActivityStamp stamp) {
  StampOf(stamp).store(CaptureClockNs(), std::memory_order_relaxed);
}

}  // namespace

bool IsSceneEnabled() { return QEL_FLAG(sorvane_native_render_scene); }

bool ToggleSceneEnabled() {
  // Refusal comes before any side effect: the setting, the published scene and the pending
  // requests stay as they were.
  if (!QEL_FLAG(sorvane_native_render)) {
    QEL_LOG_WARN(qel::log::core(),
                 "native-scene: renderer toggle ignored; the sorvane_native_render hook layer is "
                 "off (set it and restart; it installs the capture hooks the scene needs)");
    return false;
  }
  // The old value decides the whole call: the preparation, the value stored, the log text and the
  // result. Calls are expected from one thread at a time, because the load and the later store are
  // separate steps.
  const bool was = QEL_FLAG(sorvane_native_render_scene);
  if (!was) {
    // The first native frame must retry the full pipeline build and must
    // not take over with a scene or 2D draws from before the switch. The
    // scene's two mutexes are taken one after the other, never nested.
    CurrentRendererLink().reset_scene_failure();
    const SceneLink scene = CurrentSceneLink();
    scene.drop_published_scene();
    scene.drop_2d_lists();
    SetRendererWarmUp(true);
    RequestSceneHistoryReset();
  }
  // Switching to emulated releases nothing: the renderer stops at its next
  // frame. In memory only: the configuration file keeps the player's choice.
  QEL_FLAG(sorvane_native_render_scene).store(!was);
  QEL_LOG_INFO(qel::log::core(), "native-scene: switched to the {} renderer (runtime toggle)",
               was ? "EMULATED" : "NATIVE");
  return !was;
}

void RequestTextureCacheFlush() {
  // The release store pairs with the exchange in the take function, so whatever the requester
  // wrote beforehand is visible to the thread that takes the request.
  switches().texture_cache_flush_request.store(true, std::memory_order_release);
}
// If two threads take at once, one exchange returns true and the other false. The same holds for
// the other requests.
bool TakeTextureCacheFlushRequest() { return switches().texture_cache_flush_request.exchange(false); }

void RequestMeshCacheFlush() { switches().mesh_cache_flush_request.store(true, std::memory_order_release); }
bool TakeMeshCacheFlushRequest() { return switches().mesh_cache_flush_request.exchange(false); }

void RequestSceneRingDump() { switches().scene_ring_dump_request.store(true, std::memory_order_release); }
bool TakeSceneRingDumpRequest() { return switches().scene_ring_dump_request.exchange(false); }

void RequestSceneHistoryReset() {
  switches().scene_history_reset_request.store(true, std::memory_order_release);
}
bool TakeSceneHistoryResetRequest() { return switches().scene_history_reset_request.exchange(false); }

void SetSettingsMenuBlur(bool armed) {
  switches().settings_menu_blur.store(armed, std::memory_order_relaxed);
  QEL_LOG_INFO(qel::log::core(), "native-scene: settings-menu blur {} (post-processor {})",
               armed ? "ON" : "off", armed ? "armed" : "disarms after ease-out");
  // The post-processor withdraws the request itself once the blur eased out.
  if (armed) {
    // The budget is reopened before the pass is requested, so the newly armed blur starts with all
    // its log lines.
    switches().blur_log_count.store(0, std::memory_order_relaxed);
    qel::graphics::RequestNativeGuestOutputPostProcess(true);
  }
}

bool IsSettingsMenuBlurArmed() { return switches().settings_menu_blur.load(std::memory_order_relaxed); }

// The count never passes the budget. With 7 lines used and two threads competing, one stores 8 and
// returns true; the other's failed exchange reloads 8 into count, the loop ends and it returns
// false.
bool TakeBlurLogSlot() {
  std::uint32_t count = switches().blur_log_count.load(std::memory_order_relaxed);
  while (count < kBlurLogBudget) {
    if (switches().blur_log_count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

namespace {
// Only ever grows, so an observer compares it with the value it last saw instead of clearing it,
// and several observers can follow it independently.
std::atomic<std::uint64_t> capture_resets{0};
}  // namespace

std::uint64_t CaptureResetCount() { return capture_resets.load(std::memory_order_acquire); }

void ResetCaptureState() {
  // Counted before the cache mutex is taken, so observers can see the reset while this thread
  // still waits for the lock or is erasing.
  capture_resets.fetch_add(1, std::memory_order_acq_rel);
  MeshDecodeCache& cache = GetMeshDecodeCache();
  std::lock_guard lock(cache.mutex);
  auto& entries = cache.entries;
  // With 1024 buckets the limit is 128: 100 entries are erased singly, 128 or more go through
  // clear().
  if (entries.size() < entries.bucket_count() / 8) {
    // A few entries in many buckets: erasing them one by one is cheaper
    // than resetting every bucket.
    for (auto it = entries.begin(); it != entries.end();) it = entries.erase(it);
  } else {
    entries.clear();
  }
}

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
  // The sign test keeps an unset stamp from passing as a very old time. The window's end is
  // excluded: for 250 ms, an age of 249,999,999 ns passes and 250,000,000 does not. A stamp taken
  // just after now_ns gives a negative age and counts as within.
  return at >= 0 && now_ns - at < window_ns;
}

void SetPhotoModeActive(bool active) { switches().photo_mode_active.store(active, std::memory_order_relaxed); }
bool PhotoModeActive() { return switches().photo_mode_active.load(std::memory_order_relaxed); }

bool IsGameplayFresh() {
  return PhotoModeActive() &&
         IsStampWithin(ActivityStamp::kPhotoCard, CaptureClockNs(), 250'000'000);
}

namespace {

// The mutex covers the slots alone; the log count is atomic so that logging can happen after the
// lock is released.
struct MovieRecords {
  std::mutex mutex;
  std::array<MovieFrameSlot, kMovieFrameSlotCount> slots{};  // guarded by mutex
  std::atomic<std::uint32_t> log_count{0};
};
MovieRecords& movie() { return CaptureState::Record<MovieRecords>(); }
constexpr std::uint32_t kMovieLogBudget = 8;

// Holder fields of the movie frame object, in plane order Y, U, V.
constexpr std::uint32_t kPlaneHolderOffsets[3] = {0x0C, 0x7C, 0x44};
// Counted from the texture object that the holder points to, not from the movie frame object.
constexpr std::uint32_t kFetchConstantOffset = 0x1C;

// Returns the big-endian guest word in host order. On failure out keeps its previous value, so
// callers must test the result before using it.
bool ReadGuestWord(const std::uint8_t* base, std::uint32_t address, std::uint32_t& out) {
  std::uint32_t raw = 0;
  if (!ReadGuestBytes(base, address, &raw, sizeof(raw))) return false;
  out = qel::ByteSwap(raw);
  return true;
}

// The plane's fetch constant in host order: false when a pointer fails the
// rule or a read faults, when two reads differ (the game is rewriting the
// frame), or when it is not a texture fetch with a base address.
bool ReadPlane(const std::uint8_t* base, std::uint32_t holder_field, std::uint32_t (&out)[6]) {
  std::uint32_t holder = 0;
  std::uint32_t texture = 0;
  // Two pointers are followed: the frame's field gives the holder, and the holder's first word
  // gives the texture. Each is checked before it is dereferenced.
  if (!ReadGuestWord(base, holder_field, holder) || !IsGuestDataPointer(holder)) return false;
  if (!ReadGuestWord(base, holder, texture) || !IsGuestDataPointer(texture)) return false;
  std::uint32_t first[6];
  std::uint32_t second[6];
  if (!ReadGuestBytes(base, texture + kFetchConstantOffset, first, sizeof(first)) ||
      !ReadGuestBytes(base, texture + kFetchConstantOffset, second, sizeof(second)) ||
      std::memcmp(first, second, sizeof(first)) != 0) {
    return false;
  }
  // Swapped only after the comparison, which needs no particular byte order.
  for (int i = 0; i < 6; ++i) out[i] = qel::ByteSwap(first[i]);
  // Requiring a nonzero word 1 also keeps the Y plane's key from being 0, the key of a slot never
  // used, so an empty slot cannot pass for a match.
  return (out[0] & 3u) == 2u && out[1] != 0;
}

}  // namespace

void OnMovieFrame(const std::uint8_t* base, std::uint32_t frame_object) {
  // Gathered locally first, so that one bad plane abandons the frame without touching a slot, and
  // no guest memory is read under the mutex.
  std::uint32_t planes[3][6];
  for (int plane = 0; plane < 3; ++plane) {
    // Rejects an address whose sum would wrap: with offset 0x7C, 0xFFFFFF83 is the last frame
    // address accepted.
    if (frame_object > UINT32_MAX - kPlaneHolderOffsets[plane]) return;
    if (!ReadPlane(base, frame_object + kPlaneHolderOffsets[plane], planes[plane])) return;
  }
  const std::uint32_t key = planes[0][1];
  const std::int64_t now = CaptureClockNs();
  std::uint32_t previous_key = 0;
  {
    std::lock_guard lock(movie().mutex);
    std::size_t chosen = 0;
    bool matched = false;
    for (std::size_t i = 0; i < movie().slots.size(); ++i) {
      if (movie().slots[i].key == key) {
        chosen = i;
        matched = true;
        break;
      }
    }
    // Slots never used have time 0 and so go before those published later. The strict comparison
    // gives ties to the lowest index.
    if (!matched) {
      for (std::size_t i = 1; i < movie().slots.size(); ++i) {
        if (movie().slots[i].published_ns < movie().slots[chosen].published_ns) chosen = i;
      }
    }
    MovieFrameSlot& slot = movie().slots[chosen];
    // Saved before the overwrite, because the test after the lock needs to know whether the slot
    // changed its key.
    previous_key = slot.key;
    slot.key = key;
    std::memcpy(slot.planes, planes, sizeof(planes));
    slot.pad = 0;
    slot.published_ns = now;
  }
  StampMovieHeartbeat();
  // A repeat publication under the same key refreshes the slot but spends no log budget. Only a
  // slot taken over by a new key goes on to the log.
  if (previous_key == key) return;
  std::uint32_t logged = movie().log_count.load(std::memory_order_relaxed);
  while (logged < kMovieLogBudget) {
    if (movie().log_count.compare_exchange_weak(logged, logged + 1, std::memory_order_relaxed)) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: FMV planes published (y=[{:08X} {:08X}] u=[{:08X} {:08X}] "
                   "v=[{:08X} {:08X}])",
                   planes[0][0], planes[0][1], planes[1][0], planes[1][1], planes[2][0],
                   planes[2][1]);
      break;
    }
  }
}

std::array<MovieFrameSlot, kMovieFrameSlotCount> ReadMovieFrameSlots() {
  // Copying under the lock keeps a reader from seeing one frame's planes with another's key or
  // time.
  std::lock_guard lock(movie().mutex);
  return movie().slots;
}

}  // namespace sorvane::native_scene

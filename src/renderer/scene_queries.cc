/*
 * Holds small pieces of scene state that other code polls: whether photo mode is on, which draws
 * the native scene covers, how many emulated draws were suppressed, and the park editor latch.
 * Photo mode is worked out from guest memory on each query, with a recent heartbeat as the second
 * sign. The covered keys are replaced whole under a mutex, and an atomic publish time lets a
 * reader turn down an old set without locking. Publishers must stamp with the clock behind
 * SteadyNanoseconds, in milliseconds, as the age is a plain difference.
 */
#include "renderer/scene_queries.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "capture/capture_stats.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/hooks/scene_switch.h"
#include "qel/core/clock.h"
#include "renderer/renderer_state_owner.h"

namespace sorvane::native_scene {

namespace {

// The game's front-end object, and its state stack's begin and end words.
constexpr std::uint32_t kFrontEndObject = 0x830CFE14;
constexpr std::uint32_t kStateStackBegin = 528;
constexpr std::uint32_t kStateStackEnd = 532;
constexpr std::uint32_t kStateEntrySize = 20;
// More than 16 entries is no stack the game builds: a torn read.
constexpr std::uint32_t kStateStackMaxBytes = 320;
constexpr std::uint32_t kPushState = 1;
constexpr std::uint32_t kPhotoSelectScreen = 11;
constexpr std::int64_t kHeartbeatWindowNs = 250'000'000;
constexpr std::int64_t kCoveredSetMaxAgeMs = 250;

// The covered draws, the suppressed count and the editor latch, a renderer store.
struct SceneQueriesStore {
  std::mutex covered_mutex;
  std::vector<std::uint32_t> covered_keys;  // guarded by covered_mutex
  // Written under covered_mutex, read before it is taken.
  std::atomic<std::int64_t> covered_published_ms{0};

  std::atomic<std::uint64_t> suppressed_draws{0};
  std::atomic<bool> park_editor_ui_latched{false};
};

SceneQueriesStore& Store() { return RendererStore<SceneQueriesStore>(); }

// Walks the stack for a push entry of the photo select screen; an entry's first word is its kind
// and the next its screen. A begin of 0x1000 and an end of 0x1028 span 40 bytes, so the entries at
// 0x1000 and 0x1014 are checked.
bool StateStackHoldsPhotoSelect(const std::uint8_t* base) {
  std::uint32_t front_end = 0;
  if (!ReadGuestU32(base, kFrontEndObject, front_end) || front_end == 0) return false;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  if (!ReadGuestU32(base, front_end + kStateStackBegin, begin) ||
      !ReadGuestU32(base, front_end + kStateStackEnd, end)) {
    return false;
  }
  // Covers the empty stack and also keeps the unsigned subtraction below from wrapping.
  if (begin >= end) return false;
  const std::uint32_t bytes = end - begin;
  if (bytes < kStateEntrySize || bytes > kStateStackMaxBytes) return false;
  // Rounds down, so a partial entry at the end is not read: 50 bytes count as two entries.
  const std::uint32_t entries = bytes / kStateEntrySize;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t entry = begin + i * kStateEntrySize;
    std::uint32_t kind = 0;
    std::uint32_t screen = 0;
    // An unreadable entry is skipped and the search goes on with the next.
    if (!ReadGuestU32(base, entry, kind) || !ReadGuestU32(base, entry + 4, screen)) continue;
    if (kind == kPushState && screen == kPhotoSelectScreen) return true;
  }
  return false;
}

}  // namespace

std::int64_t CounterNanoseconds(std::uint64_t count, std::uint64_t frequency) {
  constexpr std::uint64_t kNs = 1'000'000'000;
  if (frequency == 10'000'000) return static_cast<std::int64_t>(count * 100);
  if (frequency == 0) return 0;
  // Whole seconds and the remainder are scaled apart, because count * 1e9 would soon overflow 64
  // bits. At 3,000,000 ticks a second, 7,500,000 ticks give 2 s plus 500,000,000 ns.
  return static_cast<std::int64_t>((count / frequency) * kNs +
                                   (count % frequency) * kNs / frequency);
}

std::int64_t SteadyNanoseconds() {
  return CounterNanoseconds(qel::chrono::Clock::QueryHostTickCount(),
                            qel::chrono::Clock::QueryHostTickFrequency());
}

const char* PhotoModeActiveReasonAt(const std::uint8_t* base, std::int64_t now_ns,
                                    std::int64_t heartbeat_ns) {
  if (base && StateStackHoldsPhotoSelect(base)) return "FE PhotoSelect push-state";
  // A negative stamp counts as no heartbeat. One 249 ms old still counts; at 250 ms it does not.
  if (heartbeat_ns >= 0 && now_ns - heartbeat_ns < kHeartbeatWindowNs) {
    return "PhotoReplayController heartbeat";
  }
  return nullptr;
}

const char* PhotoModeActiveReason(const std::uint8_t* base) {
  // The stamp's own clock.
  return PhotoModeActiveReasonAt(base, CaptureClockNs(),
                                 ActivityStampNs(ActivityStamp::kPhotoReplayHeartbeat));
}

bool GetNativeCoveredDrawsAt(std::vector<std::uint32_t>& out, std::int64_t now_ms) {
  // A set exactly 250 ms old is still accepted. An older one empties `out`, so the caller cannot
  // go on using keys from an earlier call.
  if (now_ms - Store().covered_published_ms.load(std::memory_order_relaxed) > kCoveredSetMaxAgeMs) {
    out.clear();
    return false;
  }
  std::lock_guard lock(Store().covered_mutex);
  out = Store().covered_keys;
  // A fresh but empty set also returns false.
  return !out.empty();
}

bool GetNativeCoveredDraws(std::vector<std::uint32_t>& out) {
  return GetNativeCoveredDrawsAt(out, SteadyNanoseconds() / 1'000'000);
}

// The keys are stored as given, so sorting them is up to the caller.
void PublishNativeCoveredDraws(std::vector<std::uint32_t> sorted_keys, std::int64_t now_ms) {
  std::lock_guard lock(Store().covered_mutex);
  Store().covered_keys = std::move(sorted_keys);
  Store().covered_published_ms.store(now_ms, std::memory_order_relaxed);
}

void SwapNativeCoveredDraws(std::vector<std::uint32_t>& sorted_keys, std::int64_t now_ms) {
  std::lock_guard lock(Store().covered_mutex);
  // The caller gets the previous set's vector back and can reuse its storage, but must replace the
  // old keys in it before publishing again.
  Store().covered_keys.swap(sorted_keys);
  Store().covered_published_ms.store(now_ms, std::memory_order_relaxed);
}

void AddSuppressedEmulatedDraws(std::uint32_t n) {
  // Relaxed order loses no increments, but the total says nothing about whether other data written
  // by the same thread is visible yet.
  Store().suppressed_draws.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t SuppressedEmulatedDraws() {
  return Store().suppressed_draws.load(std::memory_order_relaxed);
}

bool IsParkEditorUiLatched() {
  return Store().park_editor_ui_latched.load(std::memory_order_relaxed);
}

void SetParkEditorUiLatched(bool latched) {
  Store().park_editor_ui_latched.store(latched, std::memory_order_relaxed);
}

}  // namespace sorvane::native_scene

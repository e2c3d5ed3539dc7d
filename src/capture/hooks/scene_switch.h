#pragma once

// The native scene's run-time controls and the activity it learns from the
// game's own functions:
// - the switch between the native and the emulated renderer (F5, the native
//   debug dialog, the frame-end diagnostics);
// - one-shot requests that the renderer or its diagnostics take on their own
//   thread: texture-cache flush, mesh-cache flush, scene-ring dump, and the
//   scene-history reset that the scene assembly takes at its next build;
// - the settings-menu blur flag and the post-processor's blur log budget;
// - the reset of the mesh decode cache;
// - activity stamps (photo mode, movie) and the game's decoded movie planes.
//
// Threads: the switch and the blur run on the UI thread or, for the
// frame-end diagnostics, on the guest render thread; their flags are read
// without a lock by the guest render thread and "GPU Commands". Requests are
// set by anyone and taken with an exchange, so each is acted on once.
// Stamps are written by guest threads and read anywhere (relaxed: a reader
// may see a stamp one call late). Movie slots change only under the movie
// mutex, under which no other lock is taken.

#include <array>
#include <cstdint>

namespace sorvane::native_scene {

// --- The switch.

// The current value of `sorvane_native_render_scene`.
bool IsSceneEnabled();

// Flips `sorvane_native_render_scene` in memory: the new value, false when
// refused (the hook-layer setting `sorvane_native_render` is off). Switching
// to native clears the renderer's sticky failure, drops the published scene
// and the 2D lists, sets the renderer's warm-up flag and requests a
// scene-history reset; switching to emulated releases nothing.
bool ToggleSceneEnabled();

// --- Requests: set stores true (a repeat before the take counts once);
// take exchanges it with false.

void RequestTextureCacheFlush();
bool TakeTextureCacheFlushRequest();

void RequestMeshCacheFlush();
bool TakeMeshCacheFlushRequest();

void RequestSceneRingDump();
bool TakeSceneRingDumpRequest();

// Set by the switch to native and by the renderer; the scene assembly takes
// it at its next build and empties its per-scene interpolation state.
void RequestSceneHistoryReset();
bool TakeSceneHistoryResetRequest();

// --- Settings-menu blur.

// Stores the flag; on also reopens the blur log budget and requests the
// guest output's post-process pass. Off leaves the request: the
// post-processor eases the blur out and withdraws it itself.
void SetSettingsMenuBlur(bool armed);
bool IsSettingsMenuBlurArmed();

// Lines the post-processor may log per arming of the blur.
inline constexpr std::uint32_t kBlurLogBudget = 8;

// True, raising the budget's count, while fewer than kBlurLogBudget blur
// lines were logged since the blur was last armed.
bool TakeBlurLogSlot();

// --- Capture state.

// Empties the mesh decode cache under its mutex (the renderer, when it
// yields the output for menus and loading screens or flushes its caches).
void ResetCaptureState();
// How many capture resets were requested: the scene assembly empties its
// own caches when it sees the count move.
std::uint64_t CaptureResetCount();

// --- Activity stamps: monotonic nanoseconds (CaptureClockNs), -1 until set.

enum class ActivityStamp : std::uint8_t {
  kPhotoCaptureBegin,
  kPhotoCaptureEnd,
  kPhotoReplayHeartbeat,
  kPhotoActivity,
  kMovieHeartbeat,
  kPhotoCard,
};
inline constexpr int kActivityStampCount = 6;

// Each stores the current time into its stamp.
void StampPhotoCaptureBegin();
void StampPhotoCaptureEnd();
void StampPhotoReplayHeartbeat();
void StampPhotoActivity();
void StampMovieHeartbeat();
// The scene assembly's 2D publication, when it meets the photo card.
void StampPhotoCard();

std::int64_t ActivityStampNs(ActivityStamp stamp);

// Whether the stamp is set and less than `window_ns` old at `now_ns`.
bool IsStampWithin(ActivityStamp stamp, std::int64_t now_ns, std::int64_t window_ns);

// The renderer's photo-mode flag (set while photo mode is active).
void SetPhotoModeActive(bool active);
bool PhotoModeActive();

// The photo-mode flag is set and the photo card was seen in the last
// 250 ms (the frame-end diagnostics' automatic photo-card capture).
bool IsGameplayFresh();

// --- Movie frames.

// One published movie frame, host order.
struct MovieFrameSlot {
  std::uint32_t key = 0;            // fetch word 1 of the Y plane
  std::uint32_t planes[3][6] = {};  // fetch constants of Y, U, V
  std::uint32_t pad = 0;
  std::int64_t published_ns = 0;  // last publication into this slot
};
static_assert(sizeof(MovieFrameSlot) == 88);

inline constexpr int kMovieFrameSlotCount = 4;

// After the game's movie-frame function (r3 = the movie frame object):
// reads the Y, U and V planes' fetch constants through guarded reads and
// publishes them into the slot of their key, else the oldest slot, then
// stamps the movie heartbeat. A plane that does not read, or reads
// differently twice, or is not a texture, publishes nothing.
void OnMovieFrame(const std::uint8_t* base, std::uint32_t frame_object);

// A copy of the four slots, taken under the movie mutex.
std::array<MovieFrameSlot, kMovieFrameSlotCount> ReadMovieFrameSlots();

// --- Tests.

}  // namespace sorvane::native_scene

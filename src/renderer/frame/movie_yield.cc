#include "renderer/frame/movie_yield.h"

#include <atomic>
#include <string>

#include "capture/guest/guest_value_reads.h"
#include "capture/hooks/scene_switch.h"
#include "capture/recording/front_end_screens.h"
#include "qel/core/logging.h"
#include "renderer/frame/setting_hold.h"
#include "renderer/renderer_state_owner.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The heartbeat run ends once the last decoded frame is this old.
constexpr std::int64_t kHeartbeatStaleNs = 499'999'999;
// Movie quads count as present for this long after the last one.
constexpr std::int64_t kQuadSeenNs = 500'000'000;
// A run must last this long before it may yield (a short stretch of
// decoding, a logo, is not worth the switch).
constexpr std::int64_t kRunBeforeYieldNs = 400'000'000;
// The substitution counts as engaged while it drew within this much
// heartbeat time.
constexpr std::int64_t kSubstitutionLapseNs = 1'000'000'001;

// The manager's screen stack: [begin, end) of 20-byte entries, each led by
// its screen id (0 for the root).
constexpr std::uint32_t kStackBegin = 528;
constexpr std::uint32_t kStackEnd = 532;
constexpr std::uint32_t kEntryBytes = 20;
constexpr std::uint32_t kMaxStackBytes = 16 * kEntryBytes;

constexpr std::size_t kScreenTextMax = 127;
constexpr std::size_t kScreenTextStop = 120;

// The yield state and the movie quads' stamps.
struct MovieYieldStore {
  // "GPU Commands" only.
  bool yielding = false;
  std::int64_t run_start_ns = -1;
  bool editor_passes_active = false;

  std::atomic<std::int64_t> quad_seen_ns{-1};
  std::atomic<std::int64_t> quad_drawn_ns{-1};
};

MovieYieldStore& Store() { return RendererStore<MovieYieldStore>(); }

// The stack's bounds when it is usable.
bool ReadScreenStack(const std::uint8_t* base, std::uint32_t& begin, std::uint32_t& end) {
  if (!base) return false;
  std::uint32_t manager = 0;
  if (!ReadGuestU32(base, kFrontEndManagerPointer, manager) || manager == 0) return false;
  if (!ReadGuestU32(base, manager + kStackBegin, begin) ||
      !ReadGuestU32(base, manager + kStackEnd, end)) {
    return false;
  }
  if (begin >= end) return false;
  const std::uint32_t bytes = end - begin;
  return bytes >= kEntryBytes && bytes <= kMaxStackBytes;
}

std::string ScreenListText(const std::uint8_t* base) {
  std::string text;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  if (!ReadScreenStack(base, begin, end)) return text;
  const std::uint32_t entries = (end - begin) / kEntryBytes;
  bool first = true;
  for (std::uint32_t i = 0; i < entries && text.size() < kScreenTextStop; ++i) {
    std::uint32_t screen = 0;
    if (!ReadGuestU32(base, begin + i * kEntryBytes, screen)) continue;
    if (!first) text += ',';
    first = false;
    text += std::to_string(screen);
  }
  if (text.size() > kScreenTextMax) text.resize(kScreenTextMax);
  return text;
}

}  // namespace

bool YieldForMovie() {
  if (!QEL_FLAG(sorvane_native_render_scene_fmv_yield)) return false;
  const std::int64_t heartbeat = ActivityStampNs(ActivityStamp::kMovieHeartbeat);
  if (heartbeat < 0) return false;
  const std::int64_t now = SceneClockNs();
  bool answer = false;
  if (now - heartbeat > kHeartbeatStaleNs) {
    Store().run_start_ns = -1;
  } else {
    if (Store().run_start_ns < 0) Store().run_start_ns = now;
    const std::int64_t seen = Store().quad_seen_ns.load(kRelaxed);
    const std::int64_t drawn = Store().quad_drawn_ns.load(kRelaxed);
    if (seen >= 0 && now - seen < kQuadSeenNs && now - Store().run_start_ns >= kRunBeforeYieldNs) {
      answer = drawn < 0 || heartbeat - drawn >= kSubstitutionLapseNs;
    }
  }
  if (answer != Store().yielding) {
    Store().yielding = answer;
    if (answer) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: FMV playing - yielding to emulated output (MovieDecoder "
                   "heartbeat; substitution did not engage)");
    } else {
      QEL_LOG_INFO(qel::log::core(), "native-scene: FMV ended - native output resumes");
    }
  }
  return answer;
}

void NoteMovieQuadSeen(std::int64_t now_ns) { Store().quad_seen_ns.store(now_ns, kRelaxed); }
void NoteMovieQuadDrawnNatively(std::int64_t now_ns) {
  Store().quad_drawn_ns.store(now_ns, kRelaxed);
}

bool HasNonRootFrontEndScreen(const std::uint8_t* base) {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  if (!ReadScreenStack(base, begin, end)) return false;
  const std::uint32_t entries = (end - begin) / kEntryBytes;
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint32_t screen = 0;
    if (ReadGuestU32(base, begin + i * kEntryBytes, screen) && screen != 0) return true;
  }
  return false;
}

void SetEnvironmentEditorUiPasses(const std::uint8_t* base, bool on) {
  if (on == Store().editor_passes_active) return;
  Store().editor_passes_active = on;
  if (on) {
    SuppressDrawsHold().Take();
    QEL_LOG_INFO(qel::log::core(),
                 "VRPARK_UI enabled - native stereo retained, emulated FE/RTT passes execute "
                 "(FE=[{}])",
                 ScreenListText(base));
  } else {
    SuppressDrawsHold().Give();
    QEL_LOG_INFO(qel::log::core(), "VRPARK_UI disabled - gameplay suppression restored");
  }
}

bool EnvironmentEditorUiPassesActive() { return Store().editor_passes_active; }

}  // namespace sorvane::native_scene

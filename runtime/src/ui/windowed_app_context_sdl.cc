// The UI thread's message loop on SDL: SDL's event queue carries the wake-up
// of posted work and every window's events, the wait for the next event ends
// at the earliest loop timer, and SDL's quit event ends the loop.

#include "qel/ui/windowed_app_context_sdl.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "ui/window_sdl.h"

namespace qel::ui {
namespace {

constexpr Uint32 kSubsystems = SDL_INIT_VIDEO | SDL_INIT_EVENTS;

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `deadline`, rounded up so that a wait of that
// length ends at or after it; 0 when it has passed.
int MillisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// The window an event belongs to, for the event types windows handle.
std::optional<Uint32> TargetWindowId(const SDL_Event& event) {
  switch (event.type) {
    case SDL_WINDOWEVENT:
      return event.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return event.key.windowID;
    case SDL_TEXTINPUT:
      return event.text.windowID;
    case SDL_MOUSEMOTION:
      return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return event.button.windowID;
    case SDL_MOUSEWHEEL:
      return event.wheel.windowID;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
      return event.tfinger.windowID;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE:
      return event.drop.windowID;
    default:
      return std::nullopt;
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsScreenlessDriver(std::string_view driver) {
  return EqualsIgnoringCase(driver, "offscreen") || EqualsIgnoringCase(driver, "dummy");
}

// Whether SDL_VIDEODRIVER (the hint or the environment variable) names the
// driver; SDL's screenless drivers start only when named alone.
bool IsRequestedDriver(std::string_view driver) {
  const char* hint = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  return hint && EqualsIgnoringCase(hint, driver);
}

}  // namespace

SDLWindowedAppContext::LoopTimer::LoopTimer(SDLWindowedAppContext& context,
                                            std::function<void()> callback)
    : context_(context), callback_(std::move(callback)) {}

SDLWindowedAppContext::LoopTimer::~LoopTimer() { Stop(); }

void SDLWindowedAppContext::LoopTimer::Start(std::chrono::milliseconds delay) {
  deadline_ = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
  arm_sequence_ = ++context_.timer_arm_sequence_;
  if (pending_) return;
  pending_ = true;
  context_.pending_timers_.push_back(this);
}

void SDLWindowedAppContext::LoopTimer::Stop() {
  if (!pending_) return;
  pending_ = false;
  auto& timers = context_.pending_timers_;
  timers.erase(std::find(timers.begin(), timers.end(), this));
}

SDLWindowedAppContext::~SDLWindowedAppContext() {
  ShutdownFromUIThread();
  if (initialized_.exchange(false, std::memory_order_acq_rel)) SDL_QuitSubSystem(kSubsystems);
}

bool SDLWindowedAppContext::Initialize() {
  if (initialized_.load(std::memory_order_acquire)) return true;
  // A window's close button runs that window's close sequence; whether the
  // program then ends is its listeners' decision, not SDL's.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  if (SDL_InitSubSystem(kSubsystems) != 0) {
    QEL_LOG_ERROR(log::core(), "SDL video and event subsystems failed to start: {}",
                  SDL_GetError());
    initialize_failure_ = InitializeFailure::kNoDisplay;
    return false;
  }
  // Without a display SDL falls back to drivers that show nothing; a window
  // nobody can see is no use to the player, so only a request takes them.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver && IsScreenlessDriver(driver) && !IsRequestedDriver(driver)) {
    QEL_LOG_ERROR(log::core(), "No display: SDL could only start its {} video driver", driver);
    SDL_QuitSubSystem(kSubsystems);
    initialize_failure_ = InitializeFailure::kNoDisplay;
    return false;
  }
  Uint32 wake_event_type = SDL_RegisterEvents(1);
  if (wake_event_type == static_cast<Uint32>(-1)) {
    QEL_LOG_ERROR(log::core(), "No SDL user event left for the UI thread's wake-up");
    SDL_QuitSubSystem(kSubsystems);
    initialize_failure_ = InitializeFailure::kEventSetup;
    return false;
  }
  initialize_failure_ = InitializeFailure::kNone;
  wake_event_type_ = wake_event_type;
  initialized_.store(true, std::memory_order_release);
  // Work queued before now could not wake the loop.
  NotifyUILoopOfPendingFunctions();
  return true;
}

int SDLWindowedAppContext::RunMainMessageLoop() {
  if (IsQuitRequested()) return 0;
  for (;;) {
    SDL_Event event;
    int timeout = MillisecondsToNextTimer();
    int got_event = timeout < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, timeout);
    if (got_event) {
      DispatchEvent(event);
    } else if (timeout < 0) {
      QEL_LOG_ERROR(log::core(), "Waiting for SDL events failed: {}", SDL_GetError());
      QuitFromUIThread();
      return 1;
    }
    // A quit event the quit pushed stays queued, as the loop ends here.
    if (IsQuitRequested()) return 0;
    RunDueTimers();
    if (IsQuitRequested()) return 0;
  }
}

bool SDLWindowedAppContext::PumpEventsFromUIThread(std::chrono::milliseconds max_wait) {
  if (IsQuitRequested()) return false;
  if (!initialized_.load(std::memory_order_acquire)) {
    // No event queue yet: only the posted work and the timers.
    ExecutePendingFunctionsFromUIThread(false);
    if (!IsQuitRequested()) RunDueTimers();
    return !IsQuitRequested();
  }
  Clock::time_point deadline = Clock::now() + std::max(max_wait, std::chrono::milliseconds(0));
  SDL_Event event;
  bool got_event = false;
  for (;;) {
    int timeout = MillisecondsUntil(deadline, Clock::now());
    int to_timer = MillisecondsToNextTimer();
    if (to_timer >= 0) timeout = std::min(timeout, to_timer);
    got_event = SDL_WaitEventTimeout(&event, timeout) != 0;
    if (got_event) break;
    RunDueTimers();
    if (IsQuitRequested()) return false;
    if (Clock::now() >= deadline) break;
  }
  if (got_event) DispatchEvent(event);
  // Only what is queued now: a steady stream of new events (mouse motion)
  // must not keep a modal loop in here.
  SDL_PumpEvents();
  int queued = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
  while (queued-- > 0 && !IsQuitRequested() &&
         SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
    DispatchEvent(event);
  }
  if (!IsQuitRequested()) RunDueTimers();
  return !IsQuitRequested();
}

void SDLWindowedAppContext::DispatchEvent(SDL_Event& event) {
  if (event.type == SDL_QUIT) {
    QuitFromUIThread();
    return;
  }
  if (event.type == wake_event_type_) {
    // Taken before the pass: work queued during the pass wakes the loop
    // again.
    wake_pending_.exchange(false, std::memory_order_acq_rel);
    ExecutePendingFunctionsFromUIThread(false);
    return;
  }
  if (event.type == SDL_DISPLAYEVENT) {
    // Monitors came, went or turned: every window checks its monitor and DPI.
    // Handlers may destroy windows, so each one is looked up again.
    std::vector<Uint32> window_ids;
    window_ids.reserve(windows_.size());
    for (const auto& entry : windows_) window_ids.push_back(entry.first);
    for (Uint32 window_id : window_ids) {
      auto it = windows_.find(window_id);
      if (it != windows_.end()) it->second->HandleDisplayChange();
    }
    return;
  }
  if (std::optional<Uint32> window_id = TargetWindowId(event)) {
    auto it = windows_.find(*window_id);
    // Events of a window that is gone (queued before it closed) are dropped.
    if (it != windows_.end()) it->second->HandleEvent(event);
  }
  // SDL hands drop payloads to the program, which frees them.
  if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) {
    SDL_free(event.drop.file);
    event.drop.file = nullptr;
  }
}

int SDLWindowedAppContext::MillisecondsToNextTimer() const {
  if (pending_timers_.empty()) return -1;
  Clock::time_point earliest = pending_timers_.front()->deadline_;
  for (const LoopTimer* timer : pending_timers_) earliest = std::min(earliest, timer->deadline_);
  return MillisecondsUntil(earliest, Clock::now());
}

void SDLWindowedAppContext::RunDueTimers() {
  Clock::time_point now = Clock::now();
  // Timers armed by the callbacks of this pass wait for the next one, so a
  // timer that re-arms itself with no delay cannot keep the loop here.
  std::uint64_t pass_sequence = timer_arm_sequence_;
  for (;;) {
    auto due =
        std::find_if(pending_timers_.begin(), pending_timers_.end(), [&](const LoopTimer* timer) {
          return timer->deadline_ <= now && timer->arm_sequence_ <= pass_sequence;
        });
    if (due == pending_timers_.end()) return;
    LoopTimer* timer = *due;
    timer->pending_ = false;
    pending_timers_.erase(due);
    // The callback may stop, arm or destroy any timer, this one included.
    std::function<void()> callback = timer->callback_;
    callback();
    if (IsQuitRequested()) return;
  }
}

void SDLWindowedAppContext::RegisterWindow(std::uint32_t window_id, SDLWindow* window) {
  windows_[window_id] = window;
}

void SDLWindowedAppContext::UnregisterWindow(std::uint32_t window_id) { windows_.erase(window_id); }

std::unique_ptr<Window> SDLWindowedAppContext::CreatePlatformWindow(
    std::string_view title, std::uint32_t desired_logical_width,
    std::uint32_t desired_logical_height) {
  return std::make_unique<SDLWindow>(*this, title, desired_logical_width, desired_logical_height);
}

void SDLWindowedAppContext::NotifyUILoopOfPendingFunctions() {
  // Before Initialize there is no queue; Initialize wakes the loop itself.
  if (!initialized_.load(std::memory_order_acquire)) return;
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  SDL_Event event;
  SDL_zero(event);
  event.type = wake_event_type_;
  for (;;) {
    int result = SDL_PushEvent(&event);
    if (result > 0) return;
    if (result == 0) {
      wake_pending_.store(false, std::memory_order_release);
      QEL_LOG_ERROR(log::core(), "An SDL event filter dropped the UI thread's wake-up");
      return;
    }
    // The queue is full. Only the UI thread drains it, so the UI thread
    // itself must not wait for room; the next queued function tries again.
    if (IsInUIThread()) {
      wake_pending_.store(false, std::memory_order_release);
      QEL_LOG_ERROR(log::core(), "SDL event queue full; UI thread wake-up deferred: {}",
                    SDL_GetError());
      return;
    }
    thread::Sleep(std::chrono::milliseconds(1));
  }
}

void SDLWindowedAppContext::PlatformQuitFromUIThread() {
  if (!initialized_.load(std::memory_order_acquire)) return;
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_QUIT;
  SDL_PushEvent(&event);
}

}  // namespace qel::ui

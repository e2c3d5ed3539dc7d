// The UI thread's message loop on SDL: SDL's event queue carries the wake-up
// of posted work, and SDL's quit event ends the loop.

#include "qel/ui/windowed_app_context_sdl.h"

#include <SDL2/SDL.h>

#include <chrono>

#include "qel/core/logging.h"
#include "qel/core/thread.h"

namespace qel::ui {
namespace {

constexpr Uint32 kSubsystems = SDL_INIT_VIDEO | SDL_INIT_EVENTS;

}  // namespace

SDLWindowedAppContext::~SDLWindowedAppContext() {
  ShutdownFromUIThread();
  if (initialized_.exchange(false, std::memory_order_acq_rel)) SDL_QuitSubSystem(kSubsystems);
}

bool SDLWindowedAppContext::Initialize() {
  if (initialized_.load(std::memory_order_acquire)) return true;
  if (SDL_InitSubSystem(kSubsystems) != 0) {
    QEL_LOG_ERROR(log::core(), "SDL video and event subsystems failed to start: {}",
                  SDL_GetError());
    return false;
  }
  Uint32 wake_event_type = SDL_RegisterEvents(1);
  if (wake_event_type == static_cast<Uint32>(-1)) {
    QEL_LOG_ERROR(log::core(), "No SDL user event left for the UI thread's wake-up");
    SDL_QuitSubSystem(kSubsystems);
    return false;
  }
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
    if (!SDL_WaitEvent(&event)) {
      QEL_LOG_ERROR(log::core(), "Waiting for SDL events failed: {}", SDL_GetError());
      QuitFromUIThread();
      return 1;
    }
    if (event.type == SDL_QUIT) {
      QuitFromUIThread();
      return 0;
    }
    if (event.type == wake_event_type_) {
      // Taken before the pass: work queued during the pass wakes the loop
      // again.
      wake_pending_.exchange(false, std::memory_order_acq_rel);
      ExecutePendingFunctionsFromUIThread(false);
    }
    // A quit event the quit pushed stays queued, as the loop ends here.
    if (IsQuitRequested()) return 0;
  }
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

#pragma once

// The UI thread's context on this host: SDL's event loop.
//
// The program's entry point builds one on its own stack, calls Initialize
// (the process exits with code 1 when it fails), creates the application and
// its window, runs RunMainMessageLoop and destroys the context when the loop
// returns; windows made through Window::Create are SDL windows and must be
// destroyed before the context. Other threads wake the loop by pushing one
// SDL user event, which is not pushed again until the loop has taken it, so
// posting work never floods SDL's event queue. The loop hands each window's
// events to that window and runs the loop timers that are due. Closing a
// window does not quit the loop by itself: the application decides, from its
// window listener, as on other hosts; SDL's own quit request (an interrupt
// signal) quits the context like a posted quit.
//
// UI thread only, apart from NotifyUILoopOfPendingFunctions.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/ui/windowed_app_context.h"

union SDL_Event;

namespace qel::ui {

class SDLWindow;

class SDLWindowedAppContext final : public WindowedAppContext {
 public:
  // A one-shot timer of the UI loop: once its delay has passed, the loop
  // (RunMainMessageLoop or PumpEventsFromUIThread) calls the callback on the
  // UI thread. Stopping or destroying the timer on the UI thread guarantees
  // that the callback does not run afterwards, so an owner needs no guard
  // against a late call after it is gone. The context must outlive its
  // timers. UI thread only.
  class LoopTimer {
   public:
    LoopTimer(SDLWindowedAppContext& context, std::function<void()> callback);
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Arms the timer for `delay` from now, replacing a pending expiry.
    void Start(std::chrono::milliseconds delay);
    void Stop();
    bool IsPending() const { return pending_; }

   private:
    friend class SDLWindowedAppContext;

    SDLWindowedAppContext& context_;
    std::function<void()> callback_;
    std::chrono::steady_clock::time_point deadline_;
    // Orders arming against the context's timer passes.
    std::uint64_t arm_sequence_ = 0;
    bool pending_ = false;
  };

  // Why Initialize failed.
  enum class InitializeFailure {
    kNone,
    // No display to open windows on: SDL's video could not start, or only a
    // driver without a screen (offscreen, dummy) that SDL_VIDEODRIVER did
    // not ask for.
    kNoDisplay,
    kEventSetup,
  };

  SDLWindowedAppContext() = default;
  ~SDLWindowedAppContext() override;

  // Starts SDL's video and event subsystems and reserves the wake-up event.
  // Once, before windows are created; false (with a logged error and the
  // reason in initialize_failure) when SDL cannot start. Work queued before
  // it runs at the loop's first pass.
  bool Initialize();
  InitializeFailure initialize_failure() const { return initialize_failure_; }

  // Dispatches SDL events and runs due loop timers until the context quits.
  // Returns the process exit code: 0 after a quit, 1 when SDL's event wait
  // fails; 0 at once when the context has already quit.
  int RunMainMessageLoop();

  // For modal loops on the UI thread while RunMainMessageLoop does not run:
  // waits up to `max_wait` for an event (running timers that fall due
  // meanwhile), then dispatches the events already queued, posted work
  // included. SDL's quit request quits the context. False once the context
  // has quit.
  bool PumpEventsFromUIThread(std::chrono::milliseconds max_wait = std::chrono::milliseconds(0));

  // Armed loop timers.
  std::size_t pending_timer_count() const { return pending_timers_.size(); }

  void NotifyUILoopOfPendingFunctions() override;

 protected:
  void PlatformQuitFromUIThread() override;
  std::unique_ptr<Window> CreatePlatformWindow(std::string_view title,
                                               std::uint32_t desired_logical_width,
                                               std::uint32_t desired_logical_height) override;

 private:
  friend class SDLWindow;

  // Open SDL windows by SDL window id; a window registers while its SDL
  // window exists.
  void RegisterWindow(std::uint32_t window_id, SDLWindow* window);
  void UnregisterWindow(std::uint32_t window_id);

  void DispatchEvent(SDL_Event& event);
  // Milliseconds until the earliest pending timer (0 when one is due), or -1
  // without timers.
  int MillisecondsToNextTimer() const;
  void RunDueTimers();

  // The SDL user event type of the wake-up; valid once initialized_.
  std::uint32_t wake_event_type_ = 0;
  std::atomic<bool> initialized_{false};
  InitializeFailure initialize_failure_ = InitializeFailure::kNone;
  // A wake-up event is in SDL's queue and not yet taken by the loop.
  std::atomic<bool> wake_pending_{false};

  // UI thread only.
  std::unordered_map<std::uint32_t, SDLWindow*> windows_;
  std::vector<LoopTimer*> pending_timers_;
  std::uint64_t timer_arm_sequence_ = 0;
};

}  // namespace qel::ui

#pragma once

// The UI thread's context on this host: SDL's event loop.
//
// The program's entry point builds one on its own stack, calls Initialize
// (the process exits with code 1 when it fails), creates the application and
// its window, runs RunMainMessageLoop and destroys the context when the loop
// returns. Other threads wake the loop by pushing one SDL user event, which
// is not pushed again until the loop has taken it, so posting work never
// floods SDL's event queue. SDL's own quit request (the last window closed,
// an interrupt signal) quits the context like a posted quit.
//
// UI thread only, apart from NotifyUILoopOfPendingFunctions.

#include <atomic>
#include <cstdint>

#include "qel/ui/windowed_app_context.h"

namespace qel::ui {

class SDLWindowedAppContext final : public WindowedAppContext {
 public:
  SDLWindowedAppContext() = default;
  ~SDLWindowedAppContext() override;

  // Starts SDL's video and event subsystems and reserves the wake-up event.
  // Once, before windows are created; false (with a logged error) when SDL
  // cannot start. Work queued before it runs at the loop's first pass.
  bool Initialize();

  // Dispatches SDL events until the context quits. Returns the process exit
  // code: 0 after a quit, 1 when SDL's event wait fails; 0 at once when the
  // context has already quit.
  int RunMainMessageLoop();

  void NotifyUILoopOfPendingFunctions() override;

 protected:
  void PlatformQuitFromUIThread() override;

 private:
  // The SDL user event type of the wake-up; valid once initialized_.
  std::uint32_t wake_event_type_ = 0;
  std::atomic<bool> initialized_{false};
  // A wake-up event is in SDL's queue and not yet taken by the loop.
  std::atomic<bool> wake_pending_{false};
};

}  // namespace qel::ui

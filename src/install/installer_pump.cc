/*
 * Alternates passes and short sleeps on the UI thread until the caller's condition holds or the
 * context quits. Each pass goes through a replaceable function, whose empty state selects
 * RunInstallerPumpPass.
 */
#include "install/installer_pump.h"

#include <chrono>
#include <thread>

#include "qel/ui/presenter.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"
#include "qel/ui/windowed_app_context_sdl.h"

namespace sorvane {

namespace {

InstallerPumpPass& PassOverride() {
  static InstallerPumpPass pass;
  return pass;
}

}  // namespace

bool RunInstallerPumpPass(qel::ui::WindowedAppContext& app_context, qel::ui::Window* window) {
  app_context.ExecutePendingFunctionsFromUIThread(false);
  if (auto* sdl_context = dynamic_cast<qel::ui::SDLWindowedAppContext*>(&app_context)) {
    sdl_context->PumpEventsFromUIThread();
  }
  // The functions and events just run may have asked to quit; nothing is painted then.
  if (app_context.IsQuitRequested()) return false;
  if (window && window->presenter_surface()) {
    window->RequestPaint();
    // The wizard is drawn in the presenter's UI pass; painting now rather
    // than on the next event keeps it responsive at the pump's own pace.
    if (qel::ui::Presenter* presenter = window->presenter()) presenter->PaintFromUIThread();
  }
  // Asked again because painting runs UI code, which may itself request the quit.
  return !app_context.IsQuitRequested();
}

void RunInstallerPump(qel::ui::WindowedAppContext& app_context, qel::ui::Window* window,
                      const std::function<bool()>& done) {
  while (!done() && !app_context.IsQuitRequested()) {
    // Looked up on every turn, so a replaced pass takes effect from the next one.
    const InstallerPumpPass& pass = PassOverride();
    const bool keep_going =
        pass ? pass(app_context, window) : RunInstallerPumpPass(app_context, window);
    if (!keep_going || app_context.IsQuitRequested()) break;
    // Work done in the pass may have met the condition; this leaves without one more sleep.
    if (done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

void SetInstallerPumpPassForTesting(InstallerPumpPass pass) { PassOverride() = std::move(pass); }

}  // namespace sorvane

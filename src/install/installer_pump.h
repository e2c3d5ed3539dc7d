#pragma once

// The modal pump that keeps the main window alive on the UI thread while an
// installer's wizard waits for the player, before the runtime exists.

#include <functional>

namespace qel::ui {
class Window;
class WindowedAppContext;
}  // namespace qel::ui

namespace sorvane {

// One pass: runs the work posted to the UI thread, dispatches the window
// events waiting (a quit request quits the context), then, while the
// context has not quit, requests a paint of the window (may be null) and
// paints it at once. False once the context has quit. UI thread.
bool RunInstallerPumpPass(qel::ui::WindowedAppContext& app_context, qel::ui::Window* window);

// Pumps, a pass then 16 ms of sleep, until `done` holds or the context has
// quit. UI thread.
void RunInstallerPump(qel::ui::WindowedAppContext& app_context, qel::ui::Window* window,
                      const std::function<bool()>& done);

// Replaces the pass (tests script the pump over a headless context); an
// empty function restores the real one. The test's thread only.
using InstallerPumpPass =
    std::function<bool(qel::ui::WindowedAppContext& app_context, qel::ui::Window* window)>;
void SetInstallerPumpPassForTesting(InstallerPumpPass pass);

}  // namespace sorvane

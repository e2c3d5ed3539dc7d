#pragma once

// The host's displays as the presenter needs them: which monitor shows a
// window, and a way to wait for a monitor's vertical blank.
//
// The presenter's tick thread waits on the DisplayOutput of the monitor that
// shows its window, so that UI-thread paints with overlays on screen happen
// at most once per vertical blank. A factory describes the host's displays
// as they were when it was made; when IsCurrent turns false (monitors or
// adapters changed) the presenter makes a new one. The host implementation
// sits in display_output_<host>.cc; where the host offers no way to wait for
// a vertical blank, GetOutputForMonitor gives null and UI paints are simply
// not paced.
//
// Threads: GetHostWindowMonitor and the factory run on the UI thread; an
// output's WaitForVerticalBlank runs on the tick thread, which holds its own
// reference to the output while it waits.

#include <cstdint>
#include <memory>

namespace qel::ui {

class Window;

// A host monitor; kNoMonitor when a window is on none.
using MonitorHandle = std::uintptr_t;
inline constexpr MonitorHandle kNoMonitor = 0;

class DisplayOutput {
 public:
  virtual ~DisplayOutput() = default;
  // Blocks until the output's next vertical blank; false when the output can
  // no longer be waited on (it comes back with the next monitor update).
  virtual bool WaitForVerticalBlank() = 0;
};

class DisplayOutputFactory {
 public:
  virtual ~DisplayOutputFactory() = default;
  // False once the host's displays changed since the factory was made.
  virtual bool IsCurrent() const = 0;
  // The output that shows the monitor, or null.
  virtual std::shared_ptr<DisplayOutput> GetOutputForMonitor(MonitorHandle monitor) = 0;
};

// The monitor that shows the window, or kNoMonitor.
MonitorHandle GetHostWindowMonitor(const Window& window);
// Null when the host refuses.
std::unique_ptr<DisplayOutputFactory> CreateHostDisplayOutputFactory();

}  // namespace qel::ui

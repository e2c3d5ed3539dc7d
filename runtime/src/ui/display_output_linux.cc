// Displays on Linux. The X server shows every window on its one screen, so
// an open window is taken to be on the default monitor. No vertical blank
// can be waited on here: without a GPU there is no DRM device, and X11
// offers no such wait outside a graphics API's swap chain. The factory
// therefore finds no output, the presenter's tick thread never ticks, and UI
// paints are not paced (presenting through a swap chain with vertical sync
// paces them instead).

#include "qel/ui/display_output.h"

namespace qel::ui {

namespace {

constexpr MonitorHandle kDefaultMonitor = 1;

class HostDisplayOutputFactory : public DisplayOutputFactory {
 public:
  bool IsCurrent() const override { return true; }
  std::shared_ptr<DisplayOutput> GetOutputForMonitor(MonitorHandle /*monitor*/) override {
    return nullptr;
  }
};

}  // namespace

MonitorHandle GetHostWindowMonitor(const Window& /*window*/) { return kDefaultMonitor; }

std::unique_ptr<DisplayOutputFactory> CreateHostDisplayOutputFactory() {
  return std::make_unique<HostDisplayOutputFactory>();
}

}  // namespace qel::ui

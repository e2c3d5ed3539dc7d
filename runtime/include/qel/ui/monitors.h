#pragma once

// The host's monitors as the desktop lays them out, for choices made before
// any window exists (the ultrawide aspect). UI thread.

#include <cstdint>
#include <vector>

namespace qel::ui {

struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// In the system's order, the primary monitor first; empty when the display
// cannot be asked.
std::vector<MonitorRect> EnumerateMonitors();

}  // namespace qel::ui

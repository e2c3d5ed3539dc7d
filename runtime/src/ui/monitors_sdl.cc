#include <SDL2/SDL.h>

#include "qel/core/logging.h"
#include "qel/ui/monitors.h"

namespace qel::ui {

std::vector<MonitorRect> EnumerateMonitors() {
  // Before the window exists SDL's video may not be up yet: take it for the
  // query alone.
  const bool was_initialized = SDL_WasInit(SDL_INIT_VIDEO) != 0;
  if (!was_initialized && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    QEL_LOG_WARN(log::core(), "Cannot list the monitors: {}", SDL_GetError());
    return {};
  }
  std::vector<MonitorRect> monitors;
  const int count = SDL_GetNumVideoDisplays();
  for (int i = 0; i < count; ++i) {
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
    monitors.push_back({bounds.x, bounds.y, bounds.w, bounds.h});
  }
  if (!was_initialized) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return monitors;
}

}  // namespace qel::ui

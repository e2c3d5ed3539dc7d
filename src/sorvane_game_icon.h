#pragma once

// The window icon taken from the game's own art.

#include "qel/ui/qel_app/path_config.h"

namespace qel::ui {
class Window;
}  // namespace qel::ui

namespace sorvane {

// Finds the title icon in the game data and sets it as the window's icon.
void ApplyGameIconFromGameData(const qel::PathConfig& paths, qel::ui::Window* window);

}  // namespace sorvane

#include "sorvane_game_icon.h"

namespace sorvane {

// The icon reader comes with the program's tools; until then the window
// keeps the program's own icon.
void ApplyGameIconFromGameData(const qel::PathConfig& /*paths*/, qel::ui::Window* /*window*/) {}

}  // namespace sorvane

#pragma once

// The gameplay camera's field of view, from `sorvane_field_of_view`: read
// at start and whenever the setting changes. The guest hook that applies it
// to the game's camera reads CurrentFieldOfView.

namespace sorvane {

void SorvaneInitializeFieldOfViewOverride();

// Degrees; any thread.
double CurrentFieldOfView();

}  // namespace sorvane

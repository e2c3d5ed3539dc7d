#pragma once

// What the translated game calls of the program from inside translated
// functions: the mid-function hook sites. The translation of the game emits
// these calls at fixed places (below); nothing else of those functions
// changes. Each call runs on the guest thread that runs the function.

#include "capture/hooks/ultrawide_frustum.h"

namespace sorvane {

// Guest function 0x82802B98 (the gameplay camera): where it keeps its first
// floating-point argument f1, the field of view in radians, in f27, it
// instead rounds f1 to single precision, passes it here and keeps the
// result, widened to double, in f27.
//
// The stored override (capture/hooks/field_of_view.h), or `field_of_view` itself
// when there is none or when it is not the gameplay camera's ordinary value
// (not finite, below 0.5 or above 2.4).
float SorvaneFieldOfViewOverrideValue(float field_of_view);

// Guest function 0x82817138 (the main world's culling): after loading the
// camera object's address (the word at r4 + 8) into r4 and before calling
// guest function 0x82816A40, it builds an UltrawideFrustumGuard
// (capture/hooks/ultrawide_frustum.h) with that address, which lives until the
// function returns.

}  // namespace sorvane

namespace sorvane::demo_path {

// Guest function 0x825E0510 (the front end's intro movie): while the word at
// r31 + 0x0C is 2, it makes the call that returns to 0x825E05A0 (whose low
// result byte 0 means the movie is over) only when this returns false; on
// true it sets r3 to 0 instead and goes on as after a finished movie.
//
// True while the demo path's intro override is armed, or when the player
// freshly pressed A or Start (capture/hooks/demo_path_hooks.h).
bool ShouldForceIntroMovieComplete();

}  // namespace sorvane::demo_path

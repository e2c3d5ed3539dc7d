#pragma once

// The gameplay camera's field of view, from `sorvane_field_of_view` (degrees;
// 60, the game's own, means no override). The stored override is the bit
// pattern of a single-precision angle in radians, 0 for none; the game's
// camera function asks for it through SorvaneFieldOfViewOverrideValue
// (capture/hooks/hook_sites.h).
//
// Threads: the override is one relaxed 32-bit atomic, written by the thread
// that changes the setting (and once by the start-up thread) and read by the
// guest thread that runs the camera function.

#include <cstdint>

namespace sorvane {

// Stores the override of the setting's current value and follows every later
// change of the setting at once. The application shell calls it once, after
// reading the configuration file; a second call replaces the first's
// callback.
void SorvaneInitializeFieldOfViewOverride();

// The override for `degrees`, which is also stored: 0 for a value that is
// not finite or lies within 0.001 of 60; otherwise the value clamped to 40 to
// 120, in radians, rounded to single precision.
std::uint32_t SorvaneComputeFieldOfViewOverride(double degrees);

}  // namespace sorvane

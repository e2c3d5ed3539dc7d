#pragma once

// The frame scene's lighting and post-effect constants: the sets the draw
// completion captured during the guest frame (fog, the world-material
// shadow bank, environment, water, ocean, scroll, dynamic-object, sky,
// character shadow biases, popup blur, selection outline, the photo
// post-effect passes) copied into the new FrameScene; the lighting-lab sun
// override; the popup blur's hold; and whether the photo captures are live.
//
// Threads: the guest render thread (the scene assembly); the last sun
// direction is read by the debug dialog through an atomic copy.

#include <cstdint>

#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// Copies and settles every set into `scene`, whose `cam` is already final;
// `base` is the guest memory base (null: not known yet, no photo captures).
void ApplyCapturedConstants(FrameScene& scene, const std::uint8_t* base);

// Replaces the sun of the captured rows by the direction at `azimuth_deg`
// (0 = +Z, 90 = +X) and `elevation_deg` above the horizon, keeping every
// rebuilt row's value at `scene.cam` and re-centring the shadow bank's
// rows and cascade offsets on the camera.
void ApplySunOverride(FrameScene& scene, double azimuth_deg, double elevation_deg);

// The captured sun direction of the newest scene, before any override.
void LastSunDirection(float (&out)[3]);

}  // namespace sorvane::native_scene

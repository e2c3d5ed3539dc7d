#pragma once

// The dynamic item interpolation: the game updates its characters, props,
// vehicle parts and garments on its own simulation tick, so drawn as
// captured they judder against the smoothly re-timed camera. Once per scene
// build, after the camera was smoothed, every dynamic item's pose is
// recorded in a pose ring and replaced by a time-filtered interpolation of
// that ring at the camera's play time; broken vehicle palettes are repaired
// (or the vehicle hidden for the frame), stale shadow-caster copies and
// retained items hold their ring's newest pose, and garments are snapped
// back onto their wearer and given their cloth shape weights.
//
// Threads: the guest render thread, inside the frame scene assembly; the
// pose rings and every scratch buffer here are that thread's alone.

#include <cstdint>

#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// Rewrites the poses of the scene's dynamic items for the play time of the
// camera smoother (`now`: host seconds of this build).
void InterpolateDynamicItems(const std::uint8_t* base, FrameScene& scene, double now);

// The latest cloth shape generation the assembly recorded for a garment
// mesh (stored with each pushed pose of that garment); 0 when none.
void RecordGarmentShapeGeneration(std::uint32_t mesh, std::uint64_t generation);
std::uint64_t LatestGarmentShapeGeneration(std::uint32_t mesh);

// The interpolation frame number of the last call (0 before the first).
std::uint64_t InterpolationFrameNumber();

}  // namespace sorvane::native_scene

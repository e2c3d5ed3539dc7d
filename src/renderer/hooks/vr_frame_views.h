#pragma once

// The per-frame stereo description the VR bridge hands the native scene
// renderer: filled once per rendered frame before the scene is drawn, kept
// by the frame callback for that frame. While `valid` is false the renderer
// draws the ordinary single view and reads nothing else of it.
//
// Threads: a plain value owned by its caller.

#include <cstdint>

#include "renderer/hooks/matrix.h"

namespace sorvane::native_scene {

inline constexpr Matrix kIdentityMatrix = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

struct VrFrameViews {
  bool valid = false;
  // Eye view times eye projection, and the eye's position in game units
  // (the translation row of its world transform).
  Matrix leftViewProj = {};
  float leftEyePosition[3] = {};
  Matrix rightViewProj = {};
  float rightEyePosition[3] = {};
  Matrix leftProjection = kIdentityMatrix;
  Matrix rightProjection = kIdentityMatrix;
  // One eye's half of the native output: its width shifted right by one.
  std::uint32_t eyeViewportWidth = 0;
  // The camera world transform taken from a body anchor, when set.
  Matrix cameraOverride = kIdentityMatrix;
  bool hasCameraOverride = false;
};

// One eye's width of a side-by-side output `output_width` pixels wide.
constexpr std::uint32_t EyeViewportWidth(std::uint32_t output_width) { return output_width >> 1; }

// Puts `views` back into its reset state (a fresh record's).
inline void ResetVrFrameViews(VrFrameViews& views) { views = VrFrameViews{}; }

}  // namespace sorvane::native_scene

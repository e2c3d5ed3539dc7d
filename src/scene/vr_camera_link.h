#pragma once

// What the scene asks of the VR bridge, which sits above it: the view the
// bridge last wrote over a guest camera, and the headset's view in place of
// the game camera's. The VR bridge registers its side at install; until
// then (and with VR off) every member is its least form, declared below:
// never overridden. No member is ever null (a null member is registered as
// its least form), so callers call without testing.
//
// Threads: registered during start-up (and by tests); read by the guest
// render thread, the camera sampler and the guest thread that sets the game
// camera's view. One mutex guards a copy of the link.

#include <cstdint>

namespace sorvane::native_scene {

// The least form of each member, what the scene gets without a bridge; they
// leave their outputs untouched.
bool NoOverriddenViewMatrix(std::uint32_t camera, float (&out)[16]);
bool NeverOverrideCamera(std::uint32_t camera, float (&view)[16], float (&projection)[16]);

struct VrCameraLink {
  // The overridden view matrix (16 floats, host order) of the camera object
  // at `camera`, when VR drives that camera; least: never overridden.
  bool (*get_overridden_view_matrix)(std::uint32_t camera,
                                     float (&out)[16]) = &NoOverriddenViewMatrix;
  // Offered the view the game is about to set on the camera object at
  // `camera` and the camera's projection (host order, both in and out): true
  // when the bridge replaced the view with the headset's (and possibly the
  // projection's [0][0] and [1][1]); least: never overrides.
  bool (*override_camera)(std::uint32_t camera, float (&view)[16],
                          float (&projection)[16]) = &NeverOverrideCamera;
};

// Replaces the registered link (a default VrCameraLink unregisters); a null
// member is registered as its least form.
void RegisterVrCameraLink(const VrCameraLink& link);
VrCameraLink CurrentVrCameraLink();

}  // namespace sorvane::native_scene

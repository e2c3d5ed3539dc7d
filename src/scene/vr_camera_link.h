#pragma once

// What the scene asks of the VR bridge, which sits above it: the view the
// bridge last wrote over a guest camera, and the headset's view in place of
// the game camera's. The VR bridge registers its side at install; a null
// member is the least form named beside it.
//
// Threads: registered during start-up (and by tests); read by the guest
// render thread, the camera sampler and the guest thread that sets the game
// camera's view. One mutex guards a copy of the link.

#include <cstdint>

namespace sorvane::native_scene {

struct VrCameraLink {
  // The overridden view matrix (16 floats, host order) of the camera object
  // at `camera`, when VR drives that camera; null: never overridden.
  bool (*get_overridden_view_matrix)(std::uint32_t camera, float (&out)[16]) = nullptr;
  // Offered the view the game is about to set on the camera object at
  // `camera` and the camera's projection (host order, both in and out): true
  // when the bridge replaced the view with the headset's (and possibly the
  // projection's [0][0] and [1][1]); null: never overrides.
  bool (*override_camera)(std::uint32_t camera, float (&view)[16],
                          float (&projection)[16]) = nullptr;
};

// Replaces the registered link (a default VrCameraLink unregisters).
void RegisterVrCameraLink(const VrCameraLink& link);
VrCameraLink CurrentVrCameraLink();

}  // namespace sorvane::native_scene

#pragma once

// What the scene assembly asks of the VR bridge, which sits above it: the
// view the bridge last wrote over a guest camera. The VR bridge registers
// its side at install; a null member is the least form named beside it.
//
// Threads: registered during start-up (and by tests); read by the guest
// render thread. One mutex guards a copy of the link.

#include <cstdint>

namespace sorvane::native_scene {

struct VrCameraLink {
  // The overridden view matrix (16 floats, host order) of the camera object
  // at `camera`, when VR drives that camera; null: never overridden.
  bool (*get_overridden_view_matrix)(std::uint32_t camera, float (&out)[16]) = nullptr;
};

// Replaces the registered link (a default VrCameraLink unregisters).
void RegisterVrCameraLink(const VrCameraLink& link);
VrCameraLink CurrentVrCameraLink();

}  // namespace sorvane::native_scene

#pragma once

// The frame's camera pose: the world transform the head-tracked eyes hang
// from, the game's own camera or, in first-person body mode, a body anchor
// (a fresh render anchor, the latest raw one, or the one held). It also
// publishes the game camera, takes the one-time body recentre and reseeds
// the riding heading when asked.
//
// Threads: the frame loop's ("GPU Commands") only. Takes BridgeMutex() for
// the choice and HeadingLock() alone afterwards.

#include <cstdint>

#include "vr/vr_shared_state.h"

namespace sorvane::vr {

// What the frame loop hands over: Begin's game matrices (null = missing),
// whether the camera may be used, the located head (not recentred) and the
// bridge's recentre fields, which a body recentre updates.
struct FrameCameraInput {
  const Matrix* guest_view_proj = nullptr;
  const Matrix* guest_projection = nullptr;
  const Matrix* guest_view = nullptr;
  bool allow_camera = false;
  Matrix head = kIdentityMatrix;
  bool* body_recenter_pending = nullptr;
  Matrix* recenter_origin = nullptr;
  std::uint64_t* recenter_generation = nullptr;
};

struct FrameCameraPose {
  // False: no camera this frame (the loop gives the frame up).
  bool has_camera = false;
  // F, the carrier of the eyes.
  Matrix carrier = kIdentityMatrix;
  // The game camera in the bridge's camera frame.
  Matrix authored = kIdentityMatrix;
  // With a body anchor: F again, for the frame views.
  bool has_camera_override = false;
  Matrix camera_override = kIdentityMatrix;
  // The body recentre ran: this frame's grip poses used the old origin.
  bool grips_invalidated = false;
};

// Throws std::runtime_error "Invalid startup body-anchor recenter pose" when
// the body recentre meets a head without inverse.
FrameCameraPose SelectFrameCameraPose(const FrameCameraInput& in);

}  // namespace sorvane::vr

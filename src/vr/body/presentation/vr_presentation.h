#pragma once

// The VR presentation step of the frame callback: from the published scene
// it decides whether the local skater's body is ready to be presented,
// whether an authored camera or the park-editor UI owns the view, tells the
// VR bridge and the VR body the outcome, starts the VR frame and lets the
// body move the eye views. It also warms the resources of cutscene item
// bursts.
//
// InstallBody() registers PresentVrFrame and ClearVrPresentationLatches as
// the renderer's VR frame hooks.
//
// Threads: "GPU Commands" only; its state belongs to that thread. The VR
// bridge and body take their own locks behind their links.

#include <cstdint>

#include "renderer/hooks/matrix.h"
#include "renderer/hooks/vr_frame_hooks.h"
#include "renderer/hooks/vr_frame_link.h"

namespace sorvane::native_scene {

VrPresentationResult PresentVrFrame(const VrPresentationInput& in);

// Moves both eyes by a body camera delta: each view-projection gets a
// translation by minus the delta first, each eye position the delta.
void MoveEyesByCameraDelta(VrFrameRecord& vr, const float delta[3]);

// Menus and loading clear the park-editor latch and the challenge UI; says
// which of them was set.
VrLatchesCleared ClearVrPresentationLatches();

// What tests read of the step's state.
struct VrPresentationSnapshot {
  bool burst = false;
  bool bounded_warm_running = false;
  std::uint64_t bounded_warm_end = 0;
  std::uint32_t stable_count = 0;
  bool body_ready = false;
  bool park_latch = false;
  bool body_absent = false;
  std::uint32_t absence_count = 0;
  bool showcase_armed = false;
  bool conflict = false;
  bool challenge_ui = false;
  bool absence_pending = false;
};
VrPresentationSnapshot SnapshotVrPresentation();

}  // namespace sorvane::native_scene

#pragma once

// The VR presentation step of the frame callback: from the published scene
// it decides whether the local skater's body is ready to be presented,
// whether an authored camera or the park-editor UI owns the view, tells the
// VR bridge and the VR body the outcome, starts the VR frame and lets the
// body move the eye views. It also warms the resources of cutscene item
// bursts.
//
// Threads: "GPU Commands" only; its state belongs to that thread. The VR
// bridge and body take their own locks behind their links.

#include <cstdint>

#include "qel/graphics/native_rhi.h"
#include "renderer/matrix.h"
#include "renderer/vr_frame_link.h"
#include "scene/frame_scene.h"

namespace sorvane::native_scene {

struct VrPresentationInput {
  const qel::graphics::NativeGuestOutputRenderContext* context = nullptr;
  const FrameScene* scene = nullptr;
  const std::uint8_t* base = nullptr;
  std::uint64_t native_frame = 0;
  bool warming = false;
  bool menu_frame = false;
  bool takeover_pending = false;
  // The yield rules' answers for this frame.
  bool settings_blur_armed = false;
  bool photo_flow_active = false;
  bool hdr_in_use = false;
  bool non_root_front_end_screen = false;
};

struct VrPresentationResult {
  VrFrameRecord vr;
  bool found = false;    // the local skater's feet were found
  bool on_foot = false;  // valid when found
  bool finalized = false;
  bool wardrobe_ready = false;
  bool body_flags_valid = false;
  Matrix body_flags = kIdentityMatrix;
  float shoulder_offsets[2] = {};
  // The editor UI passes' flag for SetEnvironmentEditorUiPasses.
  bool editor_ui_passes = false;
  bool live_gameplay = false;
};

VrPresentationResult PresentVrFrame(const VrPresentationInput& in);

// Moves both eyes by a body camera delta: each view-projection gets a
// translation by minus the delta first, each eye position the delta.
void MoveEyesByCameraDelta(VrFrameRecord& vr, const float delta[3]);

// Menus and loading clear the park-editor latch and the challenge UI; says
// which of them was set.
struct VrLatchesCleared {
  bool park_latch = false;
  bool challenge_ui = false;
};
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
void ResetVrPresentationForTesting();

}  // namespace sorvane::native_scene

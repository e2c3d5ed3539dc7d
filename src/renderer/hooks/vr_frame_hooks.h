#pragma once

// The renderer's one per-frame hook into VR, which sits above it: the VR
// presentation step of the frame callback (start the frame's eyes and the
// body, say what the passes need of them) and the latches that menus and
// loading clear. The VR body registers its step at install; the default
// table does the least: no VR frame (mono, nothing found) and no latch set.
//
// Threads: registered during start-up (and by tests); read once per frame
// on the "GPU Commands" thread. One mutex guards a copy of the table.

#include <cstdint>

#include "qel/graphics/native_rhi.h"
#include "renderer/hooks/matrix.h"
#include "renderer/hooks/vr_frame_link.h"
#include "scene/frame/frame_scene.h"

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

struct VrLatchesCleared {
  bool park_latch = false;
  bool challenge_ui = false;
};

// The least forms, the default table's members.
VrPresentationResult PresentNoVrFrame(const VrPresentationInput& in);
VrLatchesCleared ClearNoVrLatches();

struct VrFrameHooks {
  VrPresentationResult (*present_vr_frame)(const VrPresentationInput& in) = PresentNoVrFrame;
  VrLatchesCleared (*clear_vr_presentation_latches)() = ClearNoVrLatches;
};

// Replaces the registered table (a default VrFrameHooks unregisters).
void RegisterVrFrameHooks(const VrFrameHooks& hooks);
VrFrameHooks CurrentVrFrameHooks();

}  // namespace sorvane::native_scene

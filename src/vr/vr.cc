/*
 * Connects the VR runtime to the renderer, the input system and the settings at startup. Install
 * reads the opt-in flags into the bridge record, then registers the submission callback, the
 * renderer's frame link and two key binds, and forces off settings that VR cannot live with. From
 * then on the renderer calls through the link: BeginForRenderer turns its raw matrices into the
 * form Begin takes and the resulting eye views into a frame record. The bridge record, the
 * tracking state and the gameplay flags are shared with the rest of the VR code, and tracking is
 * read here under the bridge mutex.
 */
#include "vr/vr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/kernel/xam_input.h"
#include "qel/ui/keybinds.h"
#include "renderer/hooks/vr_frame_link.h"
#include "vr/openxr_bridge.h"
#include "vr/vr_settings.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr {

namespace {

using native_scene::VrFrameRecord;
using native_scene::VrFrameViews;

// The renderer features VR cannot show, and the guest frame cap, which would
// starve the headset's frame pacing.
constexpr const char* kForcedSettings[][2] = {
    {"sorvane_native_render_scene_hdr", "false"},
    {"sorvane_native_render_scene_ssao", "false"},
    {"sorvane_native_render_scene_ssr", "false"},
    {"sorvane_native_render_scene_occlusion_cull", "false"},
    {"sorvane_native_render_scene_occlusion_cull_guest", "false"},
    {"sorvane_native_render_scene_occlusion_cull_build", "false"},
    {"sorvane_native_render_scene_selection_outline", "false"},
    {"sorvane_native_render_scene_showcase", "false"},
    {"sorvane_native_render_scene_freecam", "false"},
    {"sorvane_guest_fps_cap_auto", "false"},
    {"sorvane_guest_fps_cap", "0"},
};

// A NaN or infinite setting falls back to 1; the lower bound keeps the scale above zero, so 0
// becomes 0.01.
float WorldScaleFrom(double value) {
  if (!std::isfinite(value)) return 1.0f;
  return static_cast<float>(std::clamp(value, 0.01, 100.0));
}

// Null stays null, so an absent matrix is still seen as absent by Begin. Otherwise the result
// points into storage, which must outlive its use.
const Matrix* CopyMatrix(const float* m, Matrix& storage) {
  if (m == nullptr) return nullptr;
  std::memcpy(storage.m, m, sizeof(storage.m));
  return &storage;
}

// The renderer's form of Begin: the eye views as its frame record.
VrFrameRecord BeginForRenderer(const qel::graphics::NativeGuestOutputRenderContext& ctx,
                               const float* view_proj, const float* proj, const float* vr_view,
                               bool live_gameplay) {
  // Backing storage for the pointers handed to Begin; it has to stay in scope until that call
  // returns.
  Matrix view_proj_m, proj_m, view_m;
  VrFrameViews views;
  Begin(views, ctx, CopyMatrix(view_proj, view_proj_m), CopyMatrix(proj, proj_m),
        CopyMatrix(vr_view, view_m), live_gameplay);
  VrFrameRecord record;
  // With no valid views the renderer gets a default record in which neither stereo nor views_valid
  // has been set here.
  if (!views.valid) return record;
  record.stereo = true;
  record.views_valid = true;
  record.eyes[0].view_proj = views.leftViewProj;
  record.eyes[1].view_proj = views.rightViewProj;
  std::memcpy(record.eyes[0].position, views.leftEyePosition, sizeof(views.leftEyePosition));
  std::memcpy(record.eyes[1].position, views.rightEyePosition, sizeof(views.rightEyePosition));
  record.eye_width = static_cast<float>(views.eyeViewportWidth);
  record.has_camera_override = views.hasCameraOverride;
  record.camera_override = views.cameraOverride;
  // Taken only after Begin has returned, and held just for reading the tracking state.
  std::lock_guard lock(BridgeMutex());
  const TrackingState& t = Tracking();
  // Elements 12 to 14 are the pose's position. With an invalid head the record keeps its default
  // position.
  if (t.head_valid) std::memcpy(record.head_position, &t.head_pose.m[12], 3 * sizeof(float));
  return record;
}

}  // namespace

// The renderer reaches the VR code through this table alone. The lambdas adapt functions whose
// signature differs from the field's or needs picking out.
native_scene::VrFrameLink RendererFrameLink() {
  native_scene::VrFrameLink link;
  link.begin = &BeginForRenderer;
  link.is_camera_near_body_anchor = &IsCameraNearBodyAnchor;
  link.set_challenge_spectator_turn_active = &SetChallengeSpectatorTurnActive;
  link.set_first_person_body_scene_present = &SetFirstPersonBodyScenePresent;
  link.set_on_foot_smooth_turn_state = &SetOnFootSmoothTurnState;
  link.set_body_heading_hint = [](bool airborne, float since_seconds) {
    SetBodyHeadingHint(airborne, since_seconds);
  };
  link.set_body_heading_angle = &SetBodyHeadingAngle;
  link.read_board_ride_input_intent = [](std::uint32_t* sequence) -> std::uint32_t {
    return ReadBoardRideInputIntent(sequence);
  };
  link.set_wipeout_guard_state = &SetWipeoutGuardState;
  return link;
}

void Install(qel::input::InputSystem* input_system) {
  Bridge& b = GetBridge();
  b.enabled = QEL_FLAG(sorvane_vr).load();
  // With VR off nothing below happens: no callback, link or bind is registered and no setting is
  // overridden.
  if (!b.enabled) return;

  if (input_system != nullptr) {
    b.touch_controls_enabled = QEL_FLAG(sorvane_vr_touch_controls).load();
    if (b.touch_controls_enabled) {
      // Starts player one from an empty pad, so nothing published earlier counts as held input.
      qel::kernel::xam::ClearSyntheticGamepadState();
      QEL_LOG_INFO(qel::log::core(),
                   "Sorvane VR input: direct XAM synthetic gamepad enabled for player one");
    }
  } else {
    // Without an input system the touch controls stay off whatever the flag says, while the
    // headset view is still set up.
    b.touch_controls_enabled = false;
  }
  // Set before the callback and the link are registered, so calls arriving through them find the
  // scale in place.
  b.world_scale = WorldScaleFrom(QEL_FLAG(sorvane_vr_world_scale).load());

  qel::graphics::SetNativeGuestOutputSubmissionCallback(Submitted);
  native_scene::RegisterVrFrameLink(RendererFrameLink());
  RegisterCameraOverrideLink();
  // Overwrites whatever the user had configured; nothing in this function keeps the old values.
  for (const auto& [name, value] : kForcedSettings) qel::cvar::SetFlagByName(name, value);

  qel::ui::RegisterBind("bind_sorvane_vr_recenter", "Ctrl+F8", "Recenter VR headset",
                        [] { RequestRecenter(); });
  qel::ui::RegisterBind("bind_sorvane_vr_seated_mode", "F7", "Toggle VR seated posture", [] {
    // The flag lives in the shared gameplay state, so the new posture is visible to other threads
    // without the bridge lock.
    std::atomic<bool>& seated = Gameplay().seated_posture;
    const bool enabled = !seated.load(std::memory_order_relaxed);
    seated.store(enabled, std::memory_order_relaxed);
    QEL_LOG_INFO(qel::log::core(),
                 "VRSEATED safe posture toggle enabled={} (F7); raw OpenXR tracking/origin "
                 "unchanged",
                 enabled);
  });
  QEL_LOG_INFO(qel::log::core(),
               "Sorvane VR: opt-in prototype enabled; gamepad controls, F7 seated posture, "
               "Ctrl+F8 recenter");
}

}  // namespace sorvane::vr

#pragma once

// The body's side of the lower links. Each link member reaches one
// body operation through a table of the operations, so that a test can put
// recording operations behind the very links InstallBody() registers; the
// real table holds the operations of body.h.
//
// Threads: Operations() is one acquire load; tests swap tables while no
// link call runs.

#include <cstdint>

#include "capture/body_pass_link.h"
#include "renderer/vr_item_hooks.h"
#include "scene/body_query_link.h"
#include "vr/body/body.h"
#include "vr/body/body_render_ops.h"

namespace sorvane::vr::body_ik {

struct BodyOperations {
  // Guest side.
  decltype(&BeginBoneTransforms) begin_bone_transforms = nullptr;
  decltype(&ApplyBoneTransformPatches) apply_bone_transform_patches = nullptr;
  // Scene side.
  // Spelt out: the operation has a one-argument overload too.
  void (*publish_render_smoothed_body_anchor)(double, double) = nullptr;
  decltype(&GetRecentBoardHeadingYaw) get_recent_board_heading_yaw = nullptr;
  // Render side.
  decltype(&PrepareShadowPalette) prepare_shadow_palette = nullptr;
  decltype(&FindRemappedBoneSlot) find_remapped_bone_slot = nullptr;
  decltype(&IsSkaterSampleSource) is_skater_sample_source = nullptr;
  decltype(&HasBoardMapping) has_board_mapping = nullptr;
  decltype(&IsSkaterBodyPalette) is_skater_body_palette = nullptr;
  decltype(&FindBoardPartPaletteIndex) find_board_part_palette_index = nullptr;
  decltype(&GetBoardMappingEpoch) get_board_mapping_epoch = nullptr;
  decltype(&NotifyExplicitBoardLoose) notify_explicit_board_loose = nullptr;
  decltype(&NotifyConfirmedRidingMount) notify_confirmed_riding_mount = nullptr;
  decltype(&NotifyConfirmedRidingDismount) notify_confirmed_riding_dismount = nullptr;
  decltype(&SetSkateboardCarryAllowed) set_skateboard_carry_allowed = nullptr;
  decltype(&RequestTrustedBoardCarryReacquire) request_trusted_board_carry_reacquire = nullptr;
  decltype(&RequestScriptedBoardCarryReacquire) request_scripted_board_carry_reacquire = nullptr;
  decltype(&EnforceSkateboardRidingOwnership) enforce_skateboard_riding_ownership = nullptr;
  decltype(&SetLocalSkaterSelectionSwitchAllowed) set_local_skater_selection_switch_allowed =
      nullptr;
  decltype(&GetLocalSkaterConflictEpoch) get_local_skater_conflict_epoch = nullptr;
  decltype(&GetLocalSkaterReturnEpoch) get_local_skater_return_epoch = nullptr;
  decltype(&NotifyLocalPresentationReturn) notify_local_presentation_return = nullptr;
  decltype(&ResetRenderOwnedBodyPresentation) reset_render_owned_body_presentation = nullptr;
  decltype(&SetRenderOwnedSceneReady) set_render_owned_scene_ready = nullptr;
  decltype(&GetPendingHeadingHint) get_pending_heading_hint = nullptr;
  decltype(&GetRecentHeadingSample) get_recent_heading_sample = nullptr;
  decltype(&SetLocalSkaterRenderFlags) set_local_skater_render_flags = nullptr;
  decltype(&BeginRenderOwnedUpperBodyInternal) begin_render_owned_upper_body_internal = nullptr;
  decltype(&CaptureRenderPalette) capture_render_palette = nullptr;
  decltype(&UpdateRenderOwnedBody) update_render_owned_body = nullptr;
  decltype(&FinalizeRenderOwnedUpperBodyInternal) finalize_render_owned_upper_body_internal =
      nullptr;
  decltype(&ReadRenderRootDelta) read_render_root_delta = nullptr;
  decltype(&GetRenderBodyLiftOffsets) get_render_body_lift_offsets = nullptr;
  decltype(&ReadRenderBodyState) read_render_body_state = nullptr;
  decltype(&GetRenderOwnedRightShoulderLeadCameraDelta)
      get_render_owned_right_shoulder_lead_camera_delta = nullptr;
  decltype(&SetRenderFrameContext) set_render_frame_context = nullptr;
  decltype(&PrepareRenderSkateboard) prepare_render_skateboard = nullptr;
  decltype(&GetRenderBoardRootMatrix) get_render_board_root_matrix = nullptr;
  decltype(&WriteRenderBoardPartsToPalette) write_render_board_parts_to_palette = nullptr;
  decltype(&ApplyRenderOwnedUpperBodyInternal) apply_render_owned_upper_body_internal = nullptr;
  decltype(&ApplyRenderHandPositionLateLatch) apply_render_hand_position_late_latch = nullptr;
  decltype(&LookupHeadSlotMask) lookup_head_slot_mask = nullptr;
  decltype(&GetSolvedAnchorBoneMatrix) get_solved_anchor_bone_matrix = nullptr;
  decltype(&DeformVertexToSolvedPose) deform_vertex_to_solved_pose = nullptr;
  decltype(&SkinVertexToSolvedPose) skin_vertex_to_solved_pose = nullptr;
  decltype(&RebaseVertexArray) rebase_vertex_array = nullptr;
};

// The operations of body.h, every member set.
const BodyOperations& RealBodyOperations();
// The table in use; SetBodyOperationsForTesting(null) puts the real one back.
const BodyOperations& Operations();
void SetBodyOperationsForTesting(const BodyOperations* operations);

// The links InstallBody() registers.
BodyPassLink MakeBodyPassLink();
native_scene::BodyQueryLink MakeBodyQueryLink();
BodyRenderOps MakeBodyRenderOps();
native_scene::VrItemHooks MakeVrItemHooks();

}  // namespace sorvane::vr::body_ik

/*
 * Fills the function tables through which the lower layers and the renderer call into the body
 * code, and registers or clears them. The makers only build a table and return it by value, so
 * calling one changes nothing until the result is registered. InstallBody() passes each table to
 * its own register call; the two VR frame hooks are listed there in place and have no maker.
 * UninstallBody() goes through the same register calls with empty tables, so a link added to one
 * function needs its counterpart in the other.
 */
#include "vr/body/presentation/body_links.h"

#include "renderer/hooks/vr_frame_hooks.h"
#include "renderer/hooks/vr_item_hooks.h"
#include "vr/body/board/render_board.h"
#include "vr/body/board/render_board_lookup.h"
#include "vr/body/board/riding_board_frame.h"
#include "vr/body/board/riding_camera_offset.h"
#include "vr/body/board/riding_stance.h"
#include "vr/body/board_mappings.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/bone_remap.h"
#include "vr/body/guest_pass.h"
#include "vr/body/palette_patches.h"
#include "vr/body/presentation/scene_item_garment.h"
#include "vr/body/presentation/scene_item_vr.h"
#include "vr/body/presentation/vr_presentation.h"
#include "vr/body/render/render_anchor.h"
#include "vr/body/render/render_apply.h"
#include "vr/body/render/render_begin.h"
#include "vr/body/render/render_deformation.h"
#include "vr/body/render/render_finalize.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render/render_hand_late_latch.h"
#include "vr/body/render/render_palette.h"
#include "vr/body/render/shadow_palette.h"
#include "vr/body/render_stream_state.h"

namespace sorvane::vr::body_ik {

using native_scene::BodyQueryLink;

// The guest pass gets two entries: one begins the bone transforms, the other restores or writes
// the bones of a patch list. A member that is not assigned here keeps the default from
// BodyPassLink, so a new member needs its own line.
BodyPassLink MakeBodyPassLink() {
  BodyPassLink link;
  link.begin_bone_transforms = &BeginBoneTransforms;
  link.apply_bone_transform_patches = &ApplyBoneTransformPatches;
  return link;
}

// Four of these functions are also entries of BodyRenderOps: the remapped slot lookup, the sample
// source test, the board mapping test and the body palette test. Both tables must name the same
// function, or the scene and the item draw could disagree about which meshes are the local
// skater's.
BodyQueryLink MakeBodyQueryLink() {
  BodyQueryLink link;
  link.publish_render_smoothed_body_anchor = &PublishRenderSmoothedBodyAnchor;
  link.is_skater_sample_source = &IsSkaterSampleSource;
  link.find_remapped_bone_slot = &FindRemappedBoneSlot;
  link.has_board_mapping = &HasBoardMapping;
  link.get_recent_board_heading_yaw = &GetRecentBoardHeadingYaw;
  link.is_skater_body_palette = &IsSkaterBodyPalette;
  return link;
}

// The item and garment hooks fetch this table through CurrentBodyRenderOps() on each call and use
// its entries without a null test, so the entries they use have to be assigned here. Assignment by
// member name keeps this independent of the member order in the struct.
BodyRenderOps MakeBodyRenderOps() {
  BodyRenderOps ops;
  // The local skater and its board.
  ops.find_remapped_bone_slot = &FindRemappedBoneSlot;
  ops.is_skater_sample_source = &IsSkaterSampleSource;
  ops.has_board_mapping = &HasBoardMapping;
  ops.is_skater_body_palette = &IsSkaterBodyPalette;
  ops.find_board_part_palette_index = &FindBoardPartPaletteIndex;
  ops.get_board_mapping_epoch = &GetBoardMappingEpoch;
  ops.notify_explicit_board_loose = &NotifyExplicitBoardLoose;
  ops.notify_confirmed_riding_mount = &NotifyConfirmedRidingMount;
  ops.notify_confirmed_riding_dismount = &NotifyConfirmedRidingDismount;
  ops.set_skateboard_carry_allowed = &SetSkateboardCarryAllowed;
  ops.request_trusted_board_carry_reacquire = &RequestTrustedBoardCarryReacquire;
  ops.request_scripted_board_carry_reacquire = &RequestScriptedBoardCarryReacquire;
  ops.enforce_skateboard_riding_ownership = &EnforceSkateboardRidingOwnership;
  // Presentation of the render-owned body.
  ops.set_local_skater_selection_switch_allowed = &SetLocalSkaterSelectionSwitchAllowed;
  ops.get_local_skater_conflict_epoch = &GetLocalSkaterConflictEpoch;
  ops.get_local_skater_return_epoch = &GetLocalSkaterReturnEpoch;
  ops.notify_local_presentation_return = &NotifyLocalPresentationReturn;
  ops.reset_render_owned_body_presentation = &ResetRenderOwnedBodyPresentation;
  ops.set_render_owned_scene_ready = &SetRenderOwnedSceneReady;
  ops.get_pending_heading_hint = &GetPendingHeadingHint;
  ops.get_recent_heading_sample = &GetRecentHeadingSample;
  ops.set_local_skater_render_flags = &SetLocalSkaterRenderFlags;
  ops.begin_render_owned_upper_body_internal = &BeginRenderOwnedUpperBodyInternal;
  ops.capture_render_palette = &CaptureRenderPalette;
  ops.update_render_owned_body = &UpdateRenderOwnedBody;
  ops.finalize_render_owned_upper_body_internal = &FinalizeRenderOwnedUpperBodyInternal;
  ops.read_render_root_delta = &ReadRenderRootDelta;
  ops.get_render_body_lift_offsets = &GetRenderBodyLiftOffsets;
  ops.read_render_body_state = &ReadRenderBodyState;
  ops.get_render_owned_right_shoulder_lead_camera_delta =
      &GetRenderOwnedRightShoulderLeadCameraDelta;
  ops.set_render_frame_context = &SetRenderFrameContext;
  ops.prepare_render_skateboard = &PrepareRenderSkateboard;
  // Per-draw work of the item draw.
  ops.get_render_board_root_matrix = &GetRenderBoardRootMatrix;
  ops.write_render_board_parts_to_palette = &WriteRenderBoardPartsToPalette;
  ops.apply_render_owned_upper_body_internal = &ApplyRenderOwnedUpperBodyInternal;
  ops.apply_render_hand_position_late_latch = &ApplyRenderHandPositionLateLatch;
  ops.lookup_head_slot_mask = &LookupHeadSlotMask;
  ops.get_solved_anchor_bone_matrix = &GetSolvedAnchorBoneMatrix;
  ops.deform_vertex_to_solved_pose = &DeformVertexToSolvedPose;
  ops.skin_vertex_to_solved_pose = &SkinVertexToSolvedPose;
  ops.rebase_vertex_array = &RebaseVertexArray;
  return ops;
}

// The world, palette and head hooks take the VrItemIdentity that vr_identity_of produces, so these
// entries belong together: replacing the identity function changes which branch the other three
// take.
native_scene::VrItemHooks MakeVrItemHooks() {
  native_scene::VrItemHooks hooks;
  hooks.vr_identity_of = native_scene::VrIdentityOf;
  hooks.adjust_vr_item_world = native_scene::AdjustVrItemWorld;
  hooks.adjust_vr_item_palette = native_scene::AdjustVrItemPalette;
  hooks.apply_vr_head_rules = native_scene::ApplyVrHeadRules;
  hooks.blend_garment = native_scene::BlendGarment;
  hooks.prepare_shadow_palette = &PrepareShadowPalette;
  return hooks;
}

// The census counts the local skater's meshes through the scene's body
// query link: without it the VR presentation never finds the body stable
// and the render-owned body never starts.
void InstallBody() {
  RegisterBodyPassLink(MakeBodyPassLink());
  native_scene::RegisterBodyQueryLink(MakeBodyQueryLink());
  RegisterBodyRenderOps(MakeBodyRenderOps());
  // The braces fill VrFrameHooks by position, so the order matters: the function that presents the
  // frame first, then the one that clears the latches.
  native_scene::RegisterVrFrameHooks(
      {native_scene::PresentVrFrame, native_scene::ClearVrPresentationLatches});
  native_scene::RegisterVrItemHooks(MakeVrItemHooks());
}

// There is no separate unregister call: registering a value-initialized table overwrites the
// previous one. Running this twice, or before InstallBody(), registers the same empty tables
// again.
void UninstallBody() {
  RegisterBodyPassLink(BodyPassLink{});
  native_scene::RegisterBodyQueryLink(BodyQueryLink{});
  RegisterBodyRenderOps(BodyRenderOps{});
  native_scene::RegisterVrFrameHooks(native_scene::VrFrameHooks{});
  native_scene::RegisterVrItemHooks(native_scene::VrItemHooks{});
}

}  // namespace sorvane::vr::body_ik

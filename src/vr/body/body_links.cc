/*
 * Connects the body's operations to the renderer, the scene and the bone transform pass by filling
 * link structs with small captureless lambdas. The lambdas look up the operation table when they
 * are called, not when the link is made, so a table swapped in later also reaches links that are
 * already registered. The table in use is one atomic pointer, where null stands for the real
 * operations. InstallBody() builds and registers the links and hooks, and UninstallBody() puts
 * default ones in their place. Some lambdas also adapt arguments on the way: they copy float
 * arrays into matrices, clamp counts or turn integers into flags.
 */
#include "vr/body/body_links.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "renderer/vr_frame_hooks.h"
#include "renderer/vr_item_hooks.h"
#include "vr/body/scene_item_garment.h"
#include "vr/body/scene_item_vr.h"
#include "vr/body/vr_presentation.h"

namespace sorvane::vr::body_ik {

namespace {

using native_scene::BodyQueryLink;

// Fills the table member by member. The members default to null in BodyOperations and the links
// call them without a test, so an operation added to the struct must be set here as well before a
// link may reach it.
BodyOperations MakeRealBodyOperations() {
  BodyOperations o;
  o.begin_bone_transforms = &BeginBoneTransforms;
  o.apply_bone_transform_patches = &ApplyBoneTransformPatches;
  // The name is overloaded, so the member's written-out type (double, double) is what selects the
  // overload here.
  o.publish_render_smoothed_body_anchor = &PublishRenderSmoothedBodyAnchor;
  o.get_recent_board_heading_yaw = &GetRecentBoardHeadingYaw;
  o.prepare_shadow_palette = &PrepareShadowPalette;
  o.find_remapped_bone_slot = &FindRemappedBoneSlot;
  o.is_skater_sample_source = &IsSkaterSampleSource;
  o.has_board_mapping = &HasBoardMapping;
  o.is_skater_body_palette = &IsSkaterBodyPalette;
  o.find_board_part_palette_index = &FindBoardPartPaletteIndex;
  o.get_board_mapping_epoch = &GetBoardMappingEpoch;
  o.notify_explicit_board_loose = &NotifyExplicitBoardLoose;
  o.notify_confirmed_riding_mount = &NotifyConfirmedRidingMount;
  o.notify_confirmed_riding_dismount = &NotifyConfirmedRidingDismount;
  o.set_skateboard_carry_allowed = &SetSkateboardCarryAllowed;
  o.request_trusted_board_carry_reacquire = &RequestTrustedBoardCarryReacquire;
  o.request_scripted_board_carry_reacquire = &RequestScriptedBoardCarryReacquire;
  o.enforce_skateboard_riding_ownership = &EnforceSkateboardRidingOwnership;
  o.set_local_skater_selection_switch_allowed = &SetLocalSkaterSelectionSwitchAllowed;
  o.get_local_skater_conflict_epoch = &GetLocalSkaterConflictEpoch;
  o.get_local_skater_return_epoch = &GetLocalSkaterReturnEpoch;
  o.notify_local_presentation_return = &NotifyLocalPresentationReturn;
  o.reset_render_owned_body_presentation = &ResetRenderOwnedBodyPresentation;
  o.set_render_owned_scene_ready = &SetRenderOwnedSceneReady;
  o.get_pending_heading_hint = &GetPendingHeadingHint;
  o.get_recent_heading_sample = &GetRecentHeadingSample;
  o.set_local_skater_render_flags = &SetLocalSkaterRenderFlags;
  o.begin_render_owned_upper_body_internal = &BeginRenderOwnedUpperBodyInternal;
  o.capture_render_palette = &CaptureRenderPalette;
  o.update_render_owned_body = &UpdateRenderOwnedBody;
  o.finalize_render_owned_upper_body_internal = &FinalizeRenderOwnedUpperBodyInternal;
  o.read_render_root_delta = &ReadRenderRootDelta;
  o.get_render_body_lift_offsets = &GetRenderBodyLiftOffsets;
  o.read_render_body_state = &ReadRenderBodyState;
  o.get_render_owned_right_shoulder_lead_camera_delta = &GetRenderOwnedRightShoulderLeadCameraDelta;
  o.set_render_frame_context = &SetRenderFrameContext;
  o.prepare_render_skateboard = &PrepareRenderSkateboard;
  o.get_render_board_root_matrix = &GetRenderBoardRootMatrix;
  o.write_render_board_parts_to_palette = &WriteRenderBoardPartsToPalette;
  o.apply_render_owned_upper_body_internal = &ApplyRenderOwnedUpperBodyInternal;
  o.apply_render_hand_position_late_latch = &ApplyRenderHandPositionLateLatch;
  o.lookup_head_slot_mask = &LookupHeadSlotMask;
  o.get_solved_anchor_bone_matrix = &GetSolvedAnchorBoneMatrix;
  o.deform_vertex_to_solved_pose = &DeformVertexToSolvedPose;
  o.skin_vertex_to_solved_pose = &SkinVertexToSolvedPose;
  o.rebase_vertex_array = &RebaseVertexArray;
  return o;
}

// Not owned: only the address is kept. Null means that no test table is set and Operations() falls
// back to the real one.
std::atomic<const BodyOperations*> installed{nullptr};

// Palettes hold at most 512 bones; a larger count reaches the body
// saturated, which every palette operation refuses the same way.
std::uint32_t BoneCount(std::size_t count) {
  // The clamp comes before the cast because a plain cast keeps only the low 32 bits: with a 64-bit
  // size_t, a count of 4294967301 would turn into 5 and pass for a small palette. Clamped, it
  // becomes 4294967295.
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// Reads as many floats as the matrix holds, so `m16` must be non-null and point to 16 of them. The
// result is a copy that no longer depends on the caller's array.
Matrix MatrixFrom(const float* m16) {
  Matrix m;
  std::memcpy(m.m, m16, sizeof(m.m));
  return m;
}

}  // namespace

// The local static is built on the first call, and the language makes that first call thread-safe.
// Later calls return the same table, so the reference may be kept.
const BodyOperations& RealBodyOperations() {
  static const BodyOperations real = MakeRealBodyOperations();
  return real;
}

// The acquire load pairs with the release store in SetBodyOperationsForTesting(), so a thread that
// sees a new table pointer also sees the members written before it was installed. Links call this
// once per operation and keep no reference between calls.
const BodyOperations& Operations() {
  const BodyOperations* o = installed.load(std::memory_order_acquire);
  return o ? *o : RealBodyOperations();
}

// Stores the pointer without copying the table. The caller must keep the table alive until another
// one, or null, is stored and no link call still uses it, and must set the members that the
// exercised links call.
void SetBodyOperationsForTesting(const BodyOperations* operations) {
  installed.store(operations, std::memory_order_release);
}

BodyPassLink MakeBodyPassLink() {
  BodyPassLink link;
  // The hook keeps the scratch record; the body returns its list by value.
  link.begin_bone_transforms = [](BoneTransformPatchList& list, std::uint8_t* base,
                                  std::uint32_t instances, std::uint32_t count,
                                  std::uint32_t palette, std::uint32_t source_tables,
                                  std::uint32_t current_instance) {
    // The assignment replaces the whole list held by the hook, so patches of an earlier call do
    // not mix with the new ones. The same kind of list is what the apply link below takes back
    // together with a base pointer.
    list = Operations().begin_bone_transforms(base, instances, count, palette, source_tables,
                                              current_instance);
  };
  link.apply_bone_transform_patches = [](std::uint8_t* base, const BoneTransformPatchList& list) {
    Operations().apply_bone_transform_patches(base, list);
  };
  return link;
}

BodyQueryLink MakeBodyQueryLink() {
  BodyQueryLink link;
  link.publish_render_smoothed_body_anchor = [](double play_time_s, double window_ms) {
    Operations().publish_render_smoothed_body_anchor(play_time_s, window_ms);
  };
  link.is_skater_sample_source = [](std::uint32_t ctx) {
    return Operations().is_skater_sample_source(ctx);
  };
  link.find_remapped_bone_slot = [](std::uint32_t ctx, std::uint32_t mesh, int bone_id, int* slot) {
    // Refused before the cast to unsigned, which would turn -1 into 4294967295 and hand the
    // operation a bone number nobody asked for.
    if (bone_id < 0) return false;
    // The operation writes a 16-bit slot while the link's caller holds an int. The local takes the
    // narrow write, and the widening below keeps the value: 65535 stays 65535 and does not become
    // -1.
    std::uint16_t found = 0;
    if (!Operations().find_remapped_bone_slot(ctx, mesh, static_cast<std::uint32_t>(bone_id),
                                              &found)) {
      return false;
    }
    // A null `slot` is allowed for callers that only ask whether the bone is mapped. When the
    // lookup fails, the function has already returned and `*slot` keeps its old value.
    if (slot) *slot = found;
    return true;
  };
  link.has_board_mapping = [](std::uint32_t ctx, std::uint32_t mesh) {
    return Operations().has_board_mapping(ctx, mesh);
  };
  link.get_recent_board_heading_yaw = [](float* yaw) {
    return Operations().get_recent_board_heading_yaw(yaw);
  };
  link.is_skater_body_palette = [](std::uint32_t ctx, std::uint32_t mesh) {
    return Operations().is_skater_body_palette(ctx, mesh);
  };
  return link;
}

BodyRenderOps MakeBodyRenderOps() {
  // Starts with the least forms of BodyRenderOps in its members, not with nulls. A member left out
  // below would therefore compile and quietly answer false or do nothing, so a new member needs
  // its own assignment here.
  BodyRenderOps link;

  // The local skater and its board.
  link.find_remapped_bone_slot = [](std::uint32_t ctx, std::uint32_t mesh, std::uint32_t bone,
                                    std::uint16_t* slot) {
    // Unlike the query link's version, this one takes an unsigned bone and a 16-bit slot already,
    // so it passes both on without a check or a conversion.
    return Operations().find_remapped_bone_slot(ctx, mesh, bone, slot);
  };
  link.is_skater_sample_source = [](std::uint32_t ctx) {
    return Operations().is_skater_sample_source(ctx);
  };
  link.has_board_mapping = [](std::uint32_t ctx, std::uint32_t mesh) {
    return Operations().has_board_mapping(ctx, mesh);
  };
  link.is_skater_body_palette = [](std::uint32_t ctx, std::uint32_t mesh) {
    return Operations().is_skater_body_palette(ctx, mesh);
  };
  link.find_board_part_palette_index = [](std::uint32_t ctx, std::uint32_t mesh, int part,
                                          std::uint16_t* slot) {
    return Operations().find_board_part_palette_index(ctx, mesh, part, slot);
  };
  link.get_board_mapping_epoch = [] { return Operations().get_board_mapping_epoch(); };
  link.notify_explicit_board_loose = [] { Operations().notify_explicit_board_loose(); };
  link.notify_confirmed_riding_mount = [] { Operations().notify_confirmed_riding_mount(); };
  link.notify_confirmed_riding_dismount = [] { Operations().notify_confirmed_riding_dismount(); };
  link.set_skateboard_carry_allowed = [](bool allowed) {
    Operations().set_skateboard_carry_allowed(allowed);
  };
  link.request_trusted_board_carry_reacquire = [] {
    Operations().request_trusted_board_carry_reacquire();
  };
  link.request_scripted_board_carry_reacquire = [] {
    Operations().request_scripted_board_carry_reacquire();
  };
  link.enforce_skateboard_riding_ownership = [] {
    Operations().enforce_skateboard_riding_ownership();
  };

  // Presentation of the render-owned body.
  link.set_local_skater_selection_switch_allowed = [](bool allowed) {
    Operations().set_local_skater_selection_switch_allowed(allowed);
  };
  link.get_local_skater_conflict_epoch = [] {
    return Operations().get_local_skater_conflict_epoch();
  };
  link.get_local_skater_return_epoch = [] { return Operations().get_local_skater_return_epoch(); };
  link.notify_local_presentation_return = [] { Operations().notify_local_presentation_return(); };
  link.reset_render_owned_body_presentation = [] {
    Operations().reset_render_owned_body_presentation();
  };
  link.set_render_owned_scene_ready = [](bool ready) {
    Operations().set_render_owned_scene_ready(ready);
  };
  link.get_pending_heading_hint = [](float* value) {
    // Set to zero first, so that the value copied out below is defined even if the operation
    // reports no air time and leaves it alone.
    double air_begin_s = 0.0;
    const bool airborne = Operations().get_pending_heading_hint(&air_begin_s);
    // Written whatever the answer is. A caller has to look at the returned flag before it reads
    // the time, since 0 can also mean that nothing was reported.
    if (value) *value = static_cast<float>(air_begin_s);
    return airborne;
  };
  link.get_recent_heading_sample = [](float* value) {
    return Operations().get_recent_heading_sample(value);
  };
  link.set_local_skater_render_flags = [](std::uint8_t foot_bone20_on_deck,
                                          std::uint8_t foot_bone24_on_deck) {
    // Any nonzero byte counts as set: 2 becomes true just as 1 does.
    Operations().set_local_skater_render_flags(foot_bone20_on_deck != 0, foot_bone24_on_deck != 0);
  };
  // The renderer hands the frame's body anchor as 16 floats. Without one
  // the body stays native.
  link.begin_render_owned_upper_body_internal = [](const float* anchor16, bool found,
                                                   bool on_foot) {
    if (!anchor16) return false;
    Matrix anchor;
    // The operation takes a Matrix by reference, so the floats are copied into a local that lives
    // until the call returns.
    std::memcpy(anchor.m, anchor16, sizeof(anchor.m));
    return Operations().begin_render_owned_upper_body_internal(anchor, found, on_foot);
  };
  link.capture_render_palette = [](std::uint32_t ctx, std::uint32_t mesh, const float* bones,
                                   std::size_t bone_count) {
    // The count goes through BoneCount() here and in the palette writers below, so an oversized
    // palette arrives as a huge count and not as a wrapped small one.
    Operations().capture_render_palette(ctx, mesh, bones, BoneCount(bone_count));
  };
  link.update_render_owned_body = [](const native_scene::FrameScene& scene) {
    Operations().update_render_owned_body(scene);
  };
  link.finalize_render_owned_upper_body_internal = [] {
    return Operations().finalize_render_owned_upper_body_internal();
  };
  link.read_render_root_delta = [](float* flags16) {
    Matrix delta;
    // The null test comes first, so the operation is not run when there is nowhere to put its
    // result. The local matrix receives the answer, and on false the caller's 16 floats stay as
    // they were.
    if (!flags16 || !Operations().read_render_root_delta(&delta)) return false;
    std::memcpy(flags16, delta.m, sizeof(delta.m));
    return true;
  };
  link.get_render_body_lift_offsets = [](float* forward, float* side) {
    Operations().get_render_body_lift_offsets(forward, side);
  };
  // The body's state matrix carries the camera delta as its translation.
  link.read_render_body_state = [](float* delta3) {
    Matrix state;
    if (!delta3 || !Operations().read_render_body_state(&state)) return false;
    // Matrices here are row-major with the translation in the fourth row, so elements 12, 13 and
    // 14 are x, y and z, the same ones TransformPoint() adds to a point. The rotation part of the
    // state is dropped.
    delta3[0] = state.m[12];
    delta3[1] = state.m[13];
    delta3[2] = state.m[14];
    return true;
  };
  link.get_render_owned_right_shoulder_lead_camera_delta = [](float* delta3) {
    return Operations().get_render_owned_right_shoulder_lead_camera_delta(delta3);
  };
  link.set_render_frame_context = [](std::uint32_t value) {
    // The integer is reduced to a flag, so 1 and 7 both select the same context.
    Operations().set_render_frame_context(value != 0);
  };
  link.prepare_render_skateboard = [](const native_scene::FrameScene& scene, bool found,
                                      bool on_foot, const float* hand_pose) {
    // No hand pose is a valid case and is passed on as null. It needs its own branch because
    // MatrixFrom() reads through its pointer.
    if (!hand_pose) {
      Operations().prepare_render_skateboard(scene, found, on_foot, nullptr);
      return;
    }
    // Lives on this stack frame, so the pointer given to the operation is good only for the length
    // of the call.
    const Matrix extra = MatrixFrom(hand_pose);
    Operations().prepare_render_skateboard(scene, found, on_foot, &extra);
  };

  // Per-draw work of the item draw.
  link.get_render_board_root_matrix = [](std::uint32_t ctx, std::uint32_t mesh, Matrix* out) {
    return Operations().get_render_board_root_matrix(ctx, mesh, out);
  };
  link.write_render_board_parts_to_palette = [](std::uint32_t ctx, std::uint32_t mesh, float* bones,
                                                std::size_t bone_count) {
    return Operations().write_render_board_parts_to_palette(ctx, mesh, bones,
                                                            BoneCount(bone_count));
  };
  link.apply_render_owned_upper_body_internal = [](std::uint32_t ctx, std::uint32_t mesh,
                                                   float* bones, std::size_t bone_count) {
    return Operations().apply_render_owned_upper_body_internal(ctx, mesh, bones,
                                                               BoneCount(bone_count));
  };
  link.apply_render_hand_position_late_latch = [](std::uint32_t ctx, std::uint32_t mesh,
                                                  float* bones, std::size_t bone_count,
                                                  const Matrix& frame_anchor) {
    return Operations().apply_render_hand_position_late_latch(ctx, mesh, bones,
                                                              BoneCount(bone_count), frame_anchor);
  };
  link.lookup_head_slot_mask = [](std::uint32_t ctx, std::uint32_t mesh, BodyDrawBinding* out) {
    // Starts with an empty mask and both flags false, which is what gets copied out below if the
    // operation finds nothing and writes nothing.
    HeadSlotMask mask;
    const bool found = Operations().lookup_head_slot_mask(ctx, mesh, &mask);
    // The binding is filled on a miss too, so it does not keep the head slots of an earlier draw.
    // The returned value alone tells whether the lookup succeeded.
    if (out) {
      // The size is the destination's, so `bone_mask` must not be larger than the 16 bytes of
      // HeadSlotMask::mask. The bytes keep their layout: slot 10 is bit 2 of byte 1.
      std::memcpy(out->bone_mask, mask.mask, sizeof(out->bone_mask));
      out->has_head = mask.has_head ? 1 : 0;
      // Set only when every mapped slot is a head bone. A draw that mixes head and other bones has
      // `has_head` 1 and `hidden` 0, so it stays visible and the mask tells its head slots apart.
      out->hidden = mask.head_only ? 1 : 0;
    }
    return found;
  };
  link.get_solved_anchor_bone_matrix = [](std::uint32_t ctx, std::uint32_t mesh, Matrix* out) {
    return Operations().get_solved_anchor_bone_matrix(ctx, mesh, out);
  };
  link.deform_vertex_to_solved_pose = [](std::uint32_t ctx, std::uint32_t mesh,
                                         const std::uint8_t* weights4, const std::int8_t* slots4,
                                         const float* position3, float* out3, float* moved_share) {
    return Operations().deform_vertex_to_solved_pose(ctx, mesh, weights4, slots4, position3, out3,
                                                     moved_share);
  };
  link.skin_vertex_to_solved_pose = [](std::uint32_t ctx, std::uint32_t mesh,
                                       const std::uint8_t* weights4, const std::uint8_t* slots4,
                                       const float* in3, std::int32_t mode, float* out3) {
    return Operations().skin_vertex_to_solved_pose(ctx, mesh, weights4, slots4, in3, mode, out3);
  };
  link.rebase_vertex_array = [](const Matrix& target, const Matrix& captured_anchor,
                                const Matrix& draw_world, const Matrix& solved_anchor,
                                const float* vertices, std::uint32_t count, float* out_vertices) {
    return Operations().rebase_vertex_array(target, captured_anchor, draw_world, solved_anchor,
                                            vertices, count, out_vertices);
  };
  return link;
}

native_scene::VrItemHooks MakeVrItemHooks() {
  native_scene::VrItemHooks hooks;
  // These five hooks point straight at scene functions and bypass the operation table. Of the
  // hooks set here, only the shadow palette one below follows a table set for testing.
  hooks.vr_identity_of = native_scene::VrIdentityOf;
  hooks.adjust_vr_item_world = native_scene::AdjustVrItemWorld;
  hooks.adjust_vr_item_palette = native_scene::AdjustVrItemPalette;
  hooks.apply_vr_head_rules = native_scene::ApplyVrHeadRules;
  hooks.blend_garment = native_scene::BlendGarment;
  hooks.prepare_shadow_palette = [](std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                    std::uint32_t bone_count) {
    return Operations().prepare_shadow_palette(ctx, mesh, palette_rows, bone_count);
  };
  return hooks;
}

// The census counts the local skater's meshes through the scene's body
// query link: without it the VR presentation never finds the body stable
// and the render-owned body never starts.
void InstallBody() {
  // Registers links only and leaves the operation table alone, so a test may set its table before
  // or after this call.
  RegisterBodyPassLink(MakeBodyPassLink());
  native_scene::RegisterBodyQueryLink(MakeBodyQueryLink());
  RegisterBodyRenderOps(MakeBodyRenderOps());
  native_scene::RegisterVrFrameHooks(
      {native_scene::PresentVrFrame, native_scene::ClearVrPresentationLatches});
  native_scene::RegisterVrItemHooks(MakeVrItemHooks());
}

void UninstallBody() {
  // Default-built links take the place of the body's. The operation table is not reset, so a test
  // table stays in use until null is stored. Render ops registered earlier stay in memory, and a
  // caller still holding a reference to them can go on calling through it.
  RegisterBodyPassLink(BodyPassLink{});
  native_scene::RegisterBodyQueryLink(BodyQueryLink{});
  RegisterBodyRenderOps(BodyRenderOps{});
  native_scene::RegisterVrFrameHooks(native_scene::VrFrameHooks{});
  native_scene::RegisterVrItemHooks(native_scene::VrItemHooks{});
}

}  // namespace sorvane::vr::body_ik

/*
 * Checks the function tables through which other code reaches the body: the pass link, the query
 * link, the item hooks and the render-side table. With the body installed, the members of each
 * table are compared by address with the body's functions, and the table's size is compared with
 * the number of rows written here. With the body uninstalled, sampled members must point to
 * do-nothing functions rather than null, and a resource count over the same scene must stop
 * finding the skater. The installed tables and the published sample maps outlive a single test, so
 * the fixture installs before each test, then uninstalls and resets after it. A
 * default-constructed render table is tested apart from installation, by calling its queries with
 * marked outputs.
 */
#include "vr/body/presentation/body_links.h"
#include "vr/body/board_mappings.h"
#include "vr/body/board_ownership.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "renderer/hooks/vr_item_hooks.h"
#include "renderer/resources/resource_census.h"
#include "scene/frame/frame_scene.h"
#include "vr/body/board/render_board.h"
#include "vr/body/board/render_board_lookup.h"
#include "vr/body/board/riding_board_frame.h"
#include "vr/body/board/riding_camera_offset.h"
#include "vr/body/board/riding_stance.h"
#include "vr/body/body.h"
#include "vr/body/body_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/guest_pass.h"
#include "vr/body/palette_patches.h"
#include "vr/body/presentation/scene_item_garment.h"
#include "vr/body/presentation/scene_item_vr.h"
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
namespace {

using native_scene::BodyQueryLink;
using native_scene::CurrentBodyQueryLink;
using native_scene::CurrentVrItemHooks;

// The pair of keys the tests look draws up by. The census test publishes its maps under
// RemapKey(kCtx, kMesh) and gives its draw item the same two values; if they differed, the item
// would not match the published maps.
constexpr std::uint32_t kCtx = 0x40001000;
constexpr std::uint32_t kMesh = 0x40002000;

// Gives each test an installed body and leaves nothing behind for the next. Tests may call
// UninstallBody themselves, as the census test does, so the call in TearDown can be the second in
// a row and has to be harmless then.
class BodyLinks : public ::testing::Test {
 protected:
  void SetUp() override { InstallBody(); }
  void TearDown() override {
    // Uninstalling comes first, then the state reset, so that sample maps published by one test
    // cannot answer the queries of a later one.
    UninstallBody();
    ResetBodyStateForTesting();
  }
};

// One member of a table and the result of its address comparison. The comparison runs when the row
// is built, which lets members of different function types share one row type.
struct Row {
  const char* member;
  bool is_the_function;
};

// Every member of the links the body installs is the body function of its
// own name, so nothing stands between a caller and the function; the count
// check fails when a link grows a member without a row. A member whose type
// differs from its function's does not compile here.
TEST_F(BodyLinks, EveryMemberIsTheBodyFunctionOfItsName) {
  // Each table is taken as a local value once, so the rows below compare members of a single
  // snapshot instead of asking for the current table again.
  const BodyPassLink pass = CurrentBodyPassLink();
  const BodyQueryLink query = CurrentBodyQueryLink();
  const BodyRenderOps render = CurrentBodyRenderOps();
  const native_scene::VrItemHooks items = CurrentVrItemHooks();

  const std::vector<Row> pass_rows = {
      {"begin_bone_transforms", pass.begin_bone_transforms == &BeginBoneTransforms},
      {"apply_bone_transform_patches",
       pass.apply_bone_transform_patches == &ApplyBoneTransformPatches},
  };
  // The static_cast in the first row fixes the signature as two doubles. An overloaded function
  // name compared with == has no target type to choose an overload by, so the cast must stay if
  // the name has several.
  const std::vector<Row> query_rows = {
      {"publish_render_smoothed_body_anchor",
       query.publish_render_smoothed_body_anchor ==
           static_cast<void (*)(double, double)>(&PublishRenderSmoothedBodyAnchor)},
      {"is_skater_sample_source", query.is_skater_sample_source == &IsSkaterSampleSource},
      {"find_remapped_bone_slot", query.find_remapped_bone_slot == &FindRemappedBoneSlot},
      {"has_board_mapping", query.has_board_mapping == &HasBoardMapping},
      {"get_recent_board_heading_yaw",
       query.get_recent_board_heading_yaw == &GetRecentBoardHeadingYaw},
      {"is_skater_body_palette", query.is_skater_body_palette == &IsSkaterBodyPalette},
  };
  const std::vector<Row> item_rows = {
      {"vr_identity_of", items.vr_identity_of == &native_scene::VrIdentityOf},
      {"adjust_vr_item_world", items.adjust_vr_item_world == &native_scene::AdjustVrItemWorld},
      {"adjust_vr_item_palette",
       items.adjust_vr_item_palette == &native_scene::AdjustVrItemPalette},
      {"apply_vr_head_rules", items.apply_vr_head_rules == &native_scene::ApplyVrHeadRules},
      {"blend_garment", items.blend_garment == &native_scene::BlendGarment},
      {"prepare_shadow_palette", items.prepare_shadow_palette == &PrepareShadowPalette},
  };
  // Four of these members also appear in the query link: the remapped slot, the sample source, the
  // board mapping and the body palette queries. Both tables are held to the same functions, so a
  // caller gets the same answer whichever table it goes through.
  const std::vector<Row> render_rows = {
      {"find_remapped_bone_slot", render.find_remapped_bone_slot == &FindRemappedBoneSlot},
      {"is_skater_sample_source", render.is_skater_sample_source == &IsSkaterSampleSource},
      {"has_board_mapping", render.has_board_mapping == &HasBoardMapping},
      {"is_skater_body_palette", render.is_skater_body_palette == &IsSkaterBodyPalette},
      {"find_board_part_palette_index",
       render.find_board_part_palette_index == &FindBoardPartPaletteIndex},
      {"get_board_mapping_epoch", render.get_board_mapping_epoch == &GetBoardMappingEpoch},
      {"notify_explicit_board_loose",
       render.notify_explicit_board_loose == &NotifyExplicitBoardLoose},
      {"notify_confirmed_riding_mount",
       render.notify_confirmed_riding_mount == &NotifyConfirmedRidingMount},
      {"notify_confirmed_riding_dismount",
       render.notify_confirmed_riding_dismount == &NotifyConfirmedRidingDismount},
      {"set_skateboard_carry_allowed",
       render.set_skateboard_carry_allowed == &SetSkateboardCarryAllowed},
      {"request_trusted_board_carry_reacquire",
       render.request_trusted_board_carry_reacquire == &RequestTrustedBoardCarryReacquire},
      {"request_scripted_board_carry_reacquire",
       render.request_scripted_board_carry_reacquire == &RequestScriptedBoardCarryReacquire},
      {"enforce_skateboard_riding_ownership",
       render.enforce_skateboard_riding_ownership == &EnforceSkateboardRidingOwnership},
      {"set_local_skater_selection_switch_allowed",
       render.set_local_skater_selection_switch_allowed == &SetLocalSkaterSelectionSwitchAllowed},
      {"get_local_skater_conflict_epoch",
       render.get_local_skater_conflict_epoch == &GetLocalSkaterConflictEpoch},
      {"get_local_skater_return_epoch",
       render.get_local_skater_return_epoch == &GetLocalSkaterReturnEpoch},
      {"notify_local_presentation_return",
       render.notify_local_presentation_return == &NotifyLocalPresentationReturn},
      {"reset_render_owned_body_presentation",
       render.reset_render_owned_body_presentation == &ResetRenderOwnedBodyPresentation},
      {"set_render_owned_scene_ready",
       render.set_render_owned_scene_ready == &SetRenderOwnedSceneReady},
      {"get_pending_heading_hint", render.get_pending_heading_hint == &GetPendingHeadingHint},
      {"get_recent_heading_sample", render.get_recent_heading_sample == &GetRecentHeadingSample},
      {"set_local_skater_render_flags",
       render.set_local_skater_render_flags == &SetLocalSkaterRenderFlags},
      {"begin_render_owned_upper_body_internal",
       render.begin_render_owned_upper_body_internal == &BeginRenderOwnedUpperBodyInternal},
      {"capture_render_palette", render.capture_render_palette == &CaptureRenderPalette},
      {"update_render_owned_body", render.update_render_owned_body == &UpdateRenderOwnedBody},
      {"finalize_render_owned_upper_body_internal",
       render.finalize_render_owned_upper_body_internal == &FinalizeRenderOwnedUpperBodyInternal},
      {"read_render_root_delta", render.read_render_root_delta == &ReadRenderRootDelta},
      {"get_render_body_lift_offsets",
       render.get_render_body_lift_offsets == &GetRenderBodyLiftOffsets},
      {"read_render_body_state", render.read_render_body_state == &ReadRenderBodyState},
      {"get_render_owned_right_shoulder_lead_camera_delta",
       render.get_render_owned_right_shoulder_lead_camera_delta ==
           &GetRenderOwnedRightShoulderLeadCameraDelta},
      {"set_render_frame_context", render.set_render_frame_context == &SetRenderFrameContext},
      {"prepare_render_skateboard", render.prepare_render_skateboard == &PrepareRenderSkateboard},
      {"get_render_board_root_matrix",
       render.get_render_board_root_matrix == &GetRenderBoardRootMatrix},
      {"write_render_board_parts_to_palette",
       render.write_render_board_parts_to_palette == &WriteRenderBoardPartsToPalette},
      {"apply_render_owned_upper_body_internal",
       render.apply_render_owned_upper_body_internal == &ApplyRenderOwnedUpperBodyInternal},
      {"apply_render_hand_position_late_latch",
       render.apply_render_hand_position_late_latch == &ApplyRenderHandPositionLateLatch},
      {"lookup_head_slot_mask", render.lookup_head_slot_mask == &LookupHeadSlotMask},
      {"get_solved_anchor_bone_matrix",
       render.get_solved_anchor_bone_matrix == &GetSolvedAnchorBoneMatrix},
      {"deform_vertex_to_solved_pose",
       render.deform_vertex_to_solved_pose == &DeformVertexToSolvedPose},
      {"skin_vertex_to_solved_pose", render.skin_vertex_to_solved_pose == &SkinVertexToSolvedPose},
      {"rebase_vertex_array", render.rebase_vertex_array == &RebaseVertexArray},
  };

  // Every member is a function pointer, so the sizes count the members.
  EXPECT_EQ(sizeof(BodyPassLink) / sizeof(void (*)()), pass_rows.size());
  // The size gives a count and not names: the six rows above match a link of six pointers, 48
  // bytes where a pointer takes 8. A new member therefore needs a row that compares that very
  // member, and a member that is not a plain function pointer would upset the division.
  EXPECT_EQ(sizeof(BodyQueryLink) / sizeof(void (*)()), query_rows.size());
  EXPECT_EQ(sizeof(native_scene::VrItemHooks) / sizeof(void (*)()), item_rows.size());
  EXPECT_EQ(sizeof(BodyRenderOps) / sizeof(void (*)()), render_rows.size());
  // The loop walks pointers to the four vectors, so the rows are not copied.
  for (const auto* rows : {&pass_rows, &query_rows, &item_rows, &render_rows}) {
    for (const Row& row : *rows) {
      // The expectation alone would print only row.is_the_function; the trace adds which member
      // failed.
      SCOPED_TRACE(row.member);
      EXPECT_TRUE(row.is_the_function);
    }
  }
}

// A palette's bone count is its rows of 12 floats; a count beyond 32 bits
// saturates, so the palette operations refuse it rather than see a small
// wrapped count.
TEST(PaletteBoneCount, CountsRowsOfTwelveAndSaturates) {
  // An input length in floats and the bone count expected for it.
  struct CountRow {
    std::size_t floats;
    std::uint32_t bones;
  };
  // An incomplete last row does not count: 11 floats give 0 bones, and 12 * 512 + 5 = 6149 floats
  // give 512, with the 5 left over dropped.
  std::vector<CountRow> rows = {{0, 0}, {11, 0}, {12, 1}, {24, 2}, {12 * 512 + 5, 512}};
  // The saturating cases need a float count that a 32-bit size_t cannot hold, so they are added
  // only where size_t is wider.
  if constexpr (sizeof(std::size_t) > 4) {
    // 2^33 rows cut to 32 bits would read as 0 bones, which looks like an empty palette.
    rows.push_back({12 * (std::size_t{1} << 33), std::numeric_limits<std::uint32_t>::max()});
    // 2^32 + 1 rows cut to 32 bits would read as 1 bone, a believable count, so this row catches a
    // plain narrowing cast that a large but unlucky value might hide.
    rows.push_back({12 * ((std::size_t{1} << 32) + 1), std::numeric_limits<std::uint32_t>::max()});
  }
  for (const CountRow& row : rows) {
    SCOPED_TRACE(row.floats);
    EXPECT_EQ(PaletteBoneCount(row.floats), row.bones);
  }
}

// The census of the frame's resources counts the local skater's meshes by
// the installed body's answers, and none once the body is gone.
TEST_F(BodyLinks, TheResourceCensusAsksTheBody) {
  // The skater's draw remaps a body bone (5) and the pelvis (1).
  HeadSlotMaskMap masks;
  BoneRemapMap remaps;
  SampleSourceSet sources;
  // The index is the draw's palette slot and the value is the bone: slot 0 carries bone 5 and slot
  // 1 carries bone 1.
  const std::uint16_t slots[2] = {5, 1};
  BoneRemap remap;
  HeadSlotMask mask;
  // One call fills both the remap and the head mask from the same slots, so the two describe the
  // same draw.
  BuildPartRemap(slots, 2, &remap, &mask);
  // The remap and the mask go under the same key, while the source set below holds the context
  // alone, without the mesh.
  remaps[RemapKey(kCtx, kMesh)] = remap;
  masks[RemapKey(kCtx, kMesh)] = mask;
  sources.insert(kCtx);
  // Publishing has to come before the count, because the census gets its answers from the body and
  // not from these local maps.
  PublishSampleMaps(masks, remaps, sources);

  native_scene::FrameScene scene;
  native_scene::DrawItem item;
  // Context and mesh repeat the published key, which is what ties this item to the skater.
  item.ctx = kCtx;
  item.mesh = kMesh;
  item.skinned = 1;
  scene.items.push_back(item);
  const native_scene::SceneResourceCensus installed =
      native_scene::CountMissingSceneResources(scene, nullptr);
  // The single item is counted in two ways, as a mesh of the local skater and as a board mesh, and
  // the board mesh is also counted as missing.
  EXPECT_EQ(installed.local_mesh, 1u);
  EXPECT_EQ(installed.board_meshes, 1u);
  EXPECT_EQ(installed.board_miss, 1u);
  // The scene is left untouched between the two counts and the fixture's reset has not run yet, so
  // the drop to zero comes from this call.
  UninstallBody();
  const native_scene::SceneResourceCensus gone =
      native_scene::CountMissingSceneResources(scene, nullptr);
  EXPECT_EQ(gone.local_mesh, 0u);
  EXPECT_EQ(gone.board_meshes, 0u);
}

// Here an empty link means one whose members point to named do-nothing functions, so a caller can
// go on calling without a null test. Both pass members are checked, and a sample of the other
// three tables.
TEST_F(BodyLinks, UninstallLeavesEveryLinkEmpty) {
  UninstallBody();
  const BodyPassLink pass = CurrentBodyPassLink();
  const BodyQueryLink query = CurrentBodyQueryLink();
  const BodyRenderOps render = CurrentBodyRenderOps();
  EXPECT_EQ(pass.begin_bone_transforms, &BeginNoBoneTransforms);
  EXPECT_EQ(pass.apply_bone_transform_patches, &ApplyNoBoneTransformPatches);
  EXPECT_EQ(query.publish_render_smoothed_body_anchor, &native_scene::PublishNoBodyAnchor);
  EXPECT_EQ(query.get_recent_board_heading_yaw, &native_scene::GetNoBoardHeadingYaw);
  EXPECT_EQ(CurrentVrItemHooks().prepare_shadow_palette, &native_scene::KeepShadowPalette);
  EXPECT_EQ(render.rebase_vertex_array, &KeepRebasedVertices);
  // Installing again must replace the do-nothing entries, which shows that uninstalling is not
  // final. TearDown then removes this second installation.
  InstallBody();
  EXPECT_NE(CurrentBodyRenderOps().rebase_vertex_array, &KeepRebasedVertices);
}

// The default render-side table leaves no member empty, so that callers
// call without testing; its queries answer no and leave their outputs.
TEST(BodyRenderOpsDefault, EveryMemberDoesTheLeast) {
  // Built directly and without the fixture, so the results depend on the default member values and
  // not on whether a body is installed.
  const BodyRenderOps none;
  constexpr std::size_t kMembers = sizeof(BodyRenderOps) / sizeof(void (*)());
  // The members have different function types, so their bytes are copied into an array of one
  // pointer type. The copies are only compared with null and must not be called through this type.
  void (*members[kMembers])();
  std::memcpy(members, &none, sizeof(members));
  // The index printed on failure is the member's position in declaration order.
  for (std::size_t i = 0; i < kMembers; ++i) EXPECT_NE(members[i], nullptr) << "member " << i;

  // A marker other than zero, so a default that cleared its output would be noticed as well as one
  // that filled it. The two slot queries share it and it is checked after both.
  std::uint16_t slot = 7;
  EXPECT_FALSE(none.find_remapped_bone_slot(kCtx, kMesh, 16, &slot));
  EXPECT_FALSE(none.find_board_part_palette_index(kCtx, kMesh, 1, &slot));
  EXPECT_EQ(slot, 7);
  EXPECT_FALSE(none.is_skater_sample_source(kCtx));
  EXPECT_FALSE(none.has_board_mapping(kCtx, kMesh));
  EXPECT_FALSE(none.is_skater_body_palette(kCtx, kMesh));
  EXPECT_EQ(none.get_board_mapping_epoch(), 0u);
  EXPECT_EQ(none.get_local_skater_conflict_epoch(), 0u);
  EXPECT_EQ(none.get_local_skater_return_epoch(), 0u);
  double air_begin_s = 2.5;
  EXPECT_FALSE(none.get_pending_heading_hint(&air_begin_s));
  EXPECT_DOUBLE_EQ(air_begin_s, 2.5);
  float value = 2.5f;
  EXPECT_FALSE(none.get_recent_heading_sample(&value));
  EXPECT_FLOAT_EQ(value, 2.5f);
  // The identity has 0 in m[12]; putting 2.5 there shows up a default that overwrites the output
  // with a plain identity.
  Matrix state = kIdentityMatrix;
  state.m[12] = 2.5f;
  EXPECT_FALSE(none.read_render_body_state(&state));
  EXPECT_FALSE(none.read_render_root_delta(&state));
  EXPECT_FLOAT_EQ(state.m[12], 2.5f);
  EXPECT_FALSE(none.begin_render_owned_upper_body_internal(kIdentityMatrix, true, true));
  EXPECT_FALSE(none.finalize_render_owned_upper_body_internal());
  // Two different values, so swapped outputs would be caught as well as cleared ones. This call
  // returns nothing, and the unchanged offsets are the only evidence.
  float offsets[2] = {0.5f, 0.25f};
  none.get_render_body_lift_offsets(&offsets[0], &offsets[1]);
  EXPECT_FLOAT_EQ(offsets[0], 0.5f);
  EXPECT_FLOAT_EQ(offsets[1], 0.25f);
  // One bone is one row of 12 floats, matching the count of 1 passed below. The marked float must
  // survive three calls that could write to the palette.
  float bones[12] = {};
  bones[3] = 4.0f;
  EXPECT_FALSE(none.write_render_board_parts_to_palette(kCtx, kMesh, bones, 1));
  EXPECT_FALSE(none.apply_render_owned_upper_body_internal(kCtx, kMesh, bones, 1));
  EXPECT_FALSE(none.apply_render_hand_position_late_latch(kCtx, kMesh, bones, 1, kIdentityMatrix));
  EXPECT_FLOAT_EQ(bones[3], 4.0f);
  Matrix matrix = kIdentityMatrix;
  matrix.m[12] = 3.0f;
  EXPECT_FALSE(none.get_render_board_root_matrix(kCtx, kMesh, &matrix));
  EXPECT_FALSE(none.get_solved_anchor_bone_matrix(kCtx, kMesh, &matrix));
  EXPECT_FLOAT_EQ(matrix.m[12], 3.0f);
  HeadSlotMask mask;
  EXPECT_FALSE(none.lookup_head_slot_mask(kCtx, kMesh, &mask));
  EXPECT_FALSE(mask.head_only);
  // The whole weight, 255 in a byte, is on the first of four influences, which names slot 1. This
  // is a usable vertex, so the refusal does not come from zero weights.
  const std::uint8_t weights[4] = {255, 0, 0, 0};
  // The same slots are given twice because the deforming call takes signed bytes and the skinning
  // call unsigned ones.
  const std::int8_t sslots[4] = {1, 0, 0, 0};
  const std::uint8_t uslots[4] = {1, 0, 0, 0};
  const float in[3] = {1, 2, 3};
  // The 9s differ from the input 1, 2, 3, so a default that merely copied the vertex through would
  // leave 1 in out[0] and fail the last check.
  float out[3] = {9, 9, 9};
  EXPECT_FALSE(none.deform_vertex_to_solved_pose(kCtx, kMesh, weights, sslots, in, out, nullptr));
  EXPECT_FALSE(none.skin_vertex_to_solved_pose(kCtx, kMesh, weights, uslots, in, 1, out));
  float vertices[14] = {};
  // Input and output are the same array here, so this call is judged by its return value alone.
  EXPECT_FALSE(none.rebase_vertex_array(matrix, matrix, matrix, matrix, vertices, 1, vertices));
  EXPECT_FLOAT_EQ(out[0], 9.0f);
}

}  // namespace
}  // namespace sorvane::vr::body_ik

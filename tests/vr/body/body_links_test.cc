/*
 * Checks the function tables through which the rest of the program reaches the body. A fixture
 * swaps the body's operations for recording ones and installs the body; each test then calls a
 * link member and reads from the shared record which operation ran and with what arguments.
 * Further tests cover the conversions between a link's argument types and the operation's, the
 * census that asks through the links, and the tables left after an uninstall. The last test needs
 * no installed body and calls a default render table directly. The record is one global, so it has
 * to be cleared before a call whose silence is to be proved.
 */
#include "vr/body/body_links.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "renderer/resource_census.h"
#include "renderer/vr_item_hooks.h"
#include "scene/frame_scene.h"

namespace sorvane::vr::body_ik {
namespace {

using native_scene::BodyQueryLink;
using native_scene::CurrentBodyQueryLink;
using native_scene::CurrentVrItemHooks;

// The two keys differ and are not zero, so a link that swaps or drops one shows up in the record.
// The recording operations store them and never read memory at them.
constexpr std::uint32_t kCtx = 0x40001000;
constexpr std::uint32_t kMesh = 0x40002000;

// What the recording operations saw: the operation's name and the keys,
// counts and values it was handed.
struct Seen {
  std::string op;
  // Operations without keys reuse these two for their flags: found and on_foot for the begin and
  // skateboard calls, the two render flags for SetLocalSkaterRenderFlags.
  std::uint32_t ctx = 0;
  std::uint32_t mesh = 0;
  std::uint64_t number = 0;  // a count, a bone, a flag or a mode
  double value = 0.0;
  // Holds a copy of the last matrix argument, as the caller's matrix need only live as long as the
  // call.
  Matrix matrix = kIdentityMatrix;
  bool had_pointer = false;
};
// Global because the recording lambdas capture nothing and so have no other place to leave what
// they saw.
Seen seen;

// Overwrites the name, keys and number together, so arguments left out read as 0 and not as the
// previous call's. The value, matrix and had_pointer fields are left alone and keep older contents
// until an operation sets them or the whole record is reset.
void Saw(const char* op, std::uint32_t ctx = 0, std::uint32_t mesh = 0, std::uint64_t number = 0) {
  seen.op = op;
  seen.ctx = ctx;
  seen.mesh = mesh;
  seen.number = number;
}

// Builds a full table whose operations answer yes wherever they return a bool, the opposite of the
// default table's no. A false seen through a link therefore comes from the link itself, and the
// distinct output values show that results travel back.
BodyOperations Recording() {
  BodyOperations o;
  o.begin_bone_transforms = [](std::uint8_t*, std::uint32_t instances, std::uint32_t count,
                               std::uint32_t palette, std::uint32_t, std::uint32_t) {
    // The palette address is filed under mesh and the instances address under ctx; the last two
    // arguments are not recorded.
    Saw("BeginBoneTransforms", instances, palette, count);
    BoneTransformPatchList list;
    list.palette = palette;
    list.count = 1;
    // One entry with a recognisable bone is enough to show that the returned list reaches the
    // caller's record.
    list.entries[0].bone = 12;
    return list;
  };
  o.apply_bone_transform_patches = [](std::uint8_t*, const BoneTransformPatchList& list) {
    Saw("ApplyBoneTransformPatches", 0, list.palette, list.count);
  };
  o.publish_render_smoothed_body_anchor = [](double t, double window_ms) {
    Saw("PublishRenderSmoothedBodyAnchor");
    // The window is in milliseconds and is turned into seconds before the sum: 2.0 and 500.0 give
    // 2.5.
    seen.value = t + window_ms / 1000.0;
  };
  o.get_recent_board_heading_yaw = [](float* yaw) {
    Saw("GetRecentBoardHeadingYaw");
    *yaw = 0.5f;
    return true;
  };
  o.prepare_shadow_palette = [](std::uint32_t c, std::uint32_t m, float*, std::uint32_t n) {
    Saw("PrepareShadowPalette", c, m, n);
    return true;
  };
  o.find_remapped_bone_slot = [](std::uint32_t c, std::uint32_t m, std::uint32_t bone,
                                 std::uint16_t* slot) {
    Saw("FindRemappedBoneSlot", c, m, bone);
    *slot = 77;
    return true;
  };
  o.is_skater_sample_source = [](std::uint32_t key) {
    Saw("IsSkaterSampleSource", key);
    return true;
  };
  o.has_board_mapping = [](std::uint32_t c, std::uint32_t m) {
    Saw("HasBoardMapping", c, m);
    return true;
  };
  o.is_skater_body_palette = [](std::uint32_t c, std::uint32_t m) {
    Saw("IsSkaterBodyPalette", c, m);
    return true;
  };
  o.find_board_part_palette_index = [](std::uint32_t c, std::uint32_t m, std::int32_t part,
                                       std::uint16_t* slot) {
    // The part is signed, so the cast would turn a negative one into a huge number; the row below
    // passes 4.
    Saw("FindBoardPartPaletteIndex", c, m, static_cast<std::uint64_t>(part));
    *slot = 3;
    return true;
  };
  o.get_board_mapping_epoch = [] {
    Saw("GetBoardMappingEpoch");
    // The three epoch getters return 11, 12 and 13, so a table that crosses two of them fails on
    // the value as well as on the name.
    return std::uint64_t{11};
  };
  o.notify_explicit_board_loose = [] { Saw("NotifyExplicitBoardLoose"); };
  o.notify_confirmed_riding_mount = [] { Saw("NotifyConfirmedRidingMount"); };
  o.notify_confirmed_riding_dismount = [] { Saw("NotifyConfirmedRidingDismount"); };
  // The bool widens to 0 or 1 in the number field, as it does for the other single-flag
  // operations.
  o.set_skateboard_carry_allowed = [](bool b) { Saw("SetSkateboardCarryAllowed", 0, 0, b); };
  o.request_trusted_board_carry_reacquire = [] { Saw("RequestTrustedBoardCarryReacquire"); };
  o.request_scripted_board_carry_reacquire = [] { Saw("RequestScriptedBoardCarryReacquire"); };
  o.enforce_skateboard_riding_ownership = [] { Saw("EnforceSkateboardRidingOwnership"); };
  o.set_local_skater_selection_switch_allowed = [](bool b) {
    Saw("SetLocalSkaterSelectionSwitchAllowed", 0, 0, b);
  };
  o.get_local_skater_conflict_epoch = [] {
    Saw("GetLocalSkaterConflictEpoch");
    return std::uint64_t{12};
  };
  o.get_local_skater_return_epoch = [] {
    Saw("GetLocalSkaterReturnEpoch");
    return std::uint64_t{13};
  };
  o.notify_local_presentation_return = [] { Saw("NotifyLocalPresentationReturn"); };
  o.reset_render_owned_body_presentation = [] { Saw("ResetRenderOwnedBodyPresentation"); };
  o.set_render_owned_scene_ready = [](bool b) { Saw("SetRenderOwnedSceneReady", 0, 0, b); };
  o.get_pending_heading_hint = [](double* air_begin_s) {
    Saw("GetPendingHeadingHint");
    // The null test lets the link be asked for the hint without an output. 101.25 is exact in both
    // double and float, so narrowing on the way out cannot blur the comparison.
    if (air_begin_s) *air_begin_s = 101.25;
    return true;
  };
  o.get_recent_heading_sample = [](float* yaw) {
    Saw("GetRecentHeadingSample");
    *yaw = 1.5f;
    return true;
  };
  o.set_local_skater_render_flags = [](bool a, bool b) { Saw("SetLocalSkaterRenderFlags", a, b); };
  o.begin_render_owned_upper_body_internal = [](const Matrix& anchor, bool found, bool on_foot) {
    Saw("BeginRenderOwnedUpperBodyInternal", found, on_foot);
    seen.matrix = anchor;
    return true;
  };
  o.capture_render_palette = [](std::uint32_t c, std::uint32_t m, const float*, std::uint32_t n) {
    Saw("CaptureRenderPalette", c, m, n);
  };
  o.update_render_owned_body = [](const native_scene::FrameScene& scene) {
    // The scene is known by its generation alone; no pointer to it is kept.
    Saw("UpdateRenderOwnedBody", 0, 0, scene.generation);
  };
  o.finalize_render_owned_upper_body_internal = [] {
    Saw("FinalizeRenderOwnedUpperBodyInternal");
    return true;
  };
  o.read_render_root_delta = [](Matrix* out) {
    Saw("ReadRenderRootDelta");
    *out = kIdentityMatrix;
    // One changed element in an identity matrix tells a copied matrix from a cleared or untouched
    // output.
    out->m[13] = 0.25f;
    return true;
  };
  o.get_render_body_lift_offsets = [](float* base, float* per_share) {
    Saw("GetRenderBodyLiftOffsets");
    *base = 0.19f;
    *per_share = -0.115f;
  };
  o.read_render_body_state = [](Matrix* out) {
    Saw("ReadRenderBodyState");
    *out = kIdentityMatrix;
    // Three different translation values, so that a link which mixes up the axes is caught.
    out->m[12] = 0.1f;
    out->m[13] = 0.2f;
    out->m[14] = 0.3f;
    return true;
  };
  o.get_render_owned_right_shoulder_lead_camera_delta = [](float* delta) {
    Saw("GetRenderOwnedRightShoulderLeadCameraDelta");
    delta[0] = 9.0f;
    return true;
  };
  o.set_render_frame_context = [](bool b) { Saw("SetRenderFrameContext", 0, 0, b); };
  o.prepare_render_skateboard = [](const native_scene::FrameScene&, bool found, bool on_foot,
                                   const Matrix* extra) {
    Saw("PrepareRenderSkateboard", found, on_foot);
    // Recorded apart from the matrix, because without an extra transform the matrix field still
    // holds an earlier call's value.
    seen.had_pointer = extra != nullptr;
    if (extra) seen.matrix = *extra;
  };
  o.get_render_board_root_matrix = [](std::uint32_t c, std::uint32_t m, Matrix* out) {
    Saw("GetRenderBoardRootMatrix", c, m);
    *out = kIdentityMatrix;
    return true;
  };
  o.write_render_board_parts_to_palette = [](std::uint32_t c, std::uint32_t m, float*,
                                             std::uint32_t n) {
    Saw("WriteRenderBoardPartsToPalette", c, m, n);
    return true;
  };
  o.apply_render_owned_upper_body_internal = [](std::uint32_t c, std::uint32_t m, float*,
                                                std::uint32_t n) {
    Saw("ApplyRenderOwnedUpperBodyInternal", c, m, n);
    return true;
  };
  o.apply_render_hand_position_late_latch = [](std::uint32_t c, std::uint32_t m, float*,
                                               std::uint32_t n, const Matrix& anchor) {
    Saw("ApplyRenderHandPositionLateLatch", c, m, n);
    seen.matrix = anchor;
    return true;
  };
  o.lookup_head_slot_mask = [](std::uint32_t c, std::uint32_t m, HeadSlotMask* out) {
    Saw("LookupHeadSlotMask", c, m);
    *out = HeadSlotMask{};
    // The set byte is neither the first nor next to another set one, so a mask copied at the wrong
    // offset does not match.
    out->mask[2] = 0x81;
    out->has_head = true;
    out->head_only = true;
    return true;
  };
  o.get_solved_anchor_bone_matrix = [](std::uint32_t c, std::uint32_t m, Matrix* out) {
    Saw("GetSolvedAnchorBoneMatrix", c, m);
    *out = kIdentityMatrix;
    return true;
  };
  o.deform_vertex_to_solved_pose = [](std::uint32_t c, std::uint32_t m, const std::uint8_t*,
                                      const std::int8_t*, const float*, float*, float*) {
    Saw("DeformVertexToSolvedPose", c, m);
    return true;
  };
  o.skin_vertex_to_solved_pose = [](std::uint32_t c, std::uint32_t m, const std::uint8_t*,
                                    const std::uint8_t*, const float*, std::int32_t mode, float*) {
    // The signed mode goes through the same cast as the board part; the tests pass 1.
    Saw("SkinVertexToSolvedPose", c, m, static_cast<std::uint64_t>(mode));
    return true;
  };
  o.rebase_vertex_array = [](const Matrix&, const Matrix&, const Matrix&, const Matrix&,
                             const float*, std::uint32_t count, float*) {
    Saw("RebaseVertexArray", 0, 0, count);
    return true;
  };
  return o;
}

// Every test on this fixture starts with the recording table in place and the body installed, and
// must leave the body in a state that TearDown can uninstall.
class BodyLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record outlives each test, so what the previous one saw is dropped here.
    seen = Seen{};
    // The body is given a pointer to the table, not the table, so recording_ has to stay alive
    // until TearDown takes the pointer back.
    SetBodyOperationsForTesting(&recording_);
    InstallBody();
  }
  void TearDown() override {
    // The links are emptied before the recording table is withdrawn, so they never lead to the
    // real operations during a test. The pointer is reset here because recording_ is destroyed
    // with the fixture soon after.
    UninstallBody();
    SetBodyOperationsForTesting(nullptr);
  }
  // Initialised with the fixture object, hence ready before SetUp hands out its address.
  const BodyOperations recording_ = Recording();
};

// One link member to try: its name for the failure trace, the operation name expected in the
// record, and the call itself. The call is a std::function because the lambdas capture the test's
// locals by reference; rows must not outlive those locals.
struct Row {
  const char* member;
  const char* op;
  std::function<void()> call;
};

// Every member of the three links, by its own name, reaches one body
// operation; the count check fails when a link grows a member without a row.
TEST_F(BodyLinks, EveryMemberReachesItsOperation) {
  // Each link is copied out after SetUp has installed the body. A copy keeps the pointers it was
  // taken with, so one fetched before the install would not show the installed members.
  const BodyPassLink pass = CurrentBodyPassLink();
  const BodyQueryLink query = CurrentBodyQueryLink();
  const BodyRenderOps render = CurrentBodyRenderOps();
  const native_scene::VrItemHooks items = CurrentVrItemHooks();
  std::vector<std::uint8_t> memory(16);
  // Room for two palette entries of twelve floats, matching the count of 2 in the rows.
  float bones[24] = {};
  float three[3] = {};
  float sixteen[16] = {};
  // The render table returns a slot as 16 bits and the query link as an int, so the same operation
  // needs two kinds of output here.
  std::uint16_t slot16 = 0;
  int slot = 0;
  Matrix matrix = kIdentityMatrix;
  BodyDrawBinding binding;
  const std::uint8_t weights[4] = {255, 0, 0, 0};
  const std::uint8_t uslots[4] = {1, 0, 0, 0};
  const std::int8_t sslots[4] = {1, 0, 0, 0};
  native_scene::FrameScene scene;
  // Shared by both pass rows: the begin row fills it and the apply row, which runs after it, hands
  // it back.
  BoneTransformPatchList list;

  // The rows pass plausible arguments but compare little more than the operation's name; argument
  // conversion is checked in the next test.
  const std::vector<Row> pass_rows = {
      {"begin_bone_transforms", "BeginBoneTransforms",
       [&] { pass.begin_bone_transforms(list, memory.data(), kCtx, 5, kMesh, 0, 0); }},
      {"apply_bone_transform_patches", "ApplyBoneTransformPatches",
       [&] { pass.apply_bone_transform_patches(memory.data(), list); }},
  };
  // Four of these members also stand in the render table below. Each link has its own pointer to
  // the operation, so both need a row.
  const std::vector<Row> query_rows = {
      {"publish_render_smoothed_body_anchor", "PublishRenderSmoothedBodyAnchor",
       [&] { query.publish_render_smoothed_body_anchor(2.0, 500.0); }},
      {"is_skater_sample_source", "IsSkaterSampleSource",
       [&] { query.is_skater_sample_source(kCtx); }},
      {"find_remapped_bone_slot", "FindRemappedBoneSlot",
       [&] { query.find_remapped_bone_slot(kCtx, kMesh, 16, &slot); }},
      {"has_board_mapping", "HasBoardMapping", [&] { query.has_board_mapping(kCtx, kMesh); }},
      {"get_recent_board_heading_yaw", "GetRecentBoardHeadingYaw",
       [&] { query.get_recent_board_heading_yaw(three); }},
      {"is_skater_body_palette", "IsSkaterBodyPalette",
       [&] { query.is_skater_body_palette(kCtx, kMesh); }},
  };
  // The item hooks get no size check below, so a body hook added there needs its row added by
  // hand.
  const std::vector<Row> item_rows = {
      {"prepare_shadow_palette", "PrepareShadowPalette",
       [&] { items.prepare_shadow_palette(kCtx, kMesh, bones, 2); }},
  };
  // Order does not matter except for reading, as the record is cleared before each row. The two
  // heading calls and the camera delta all write into the same small array, whose contents are not
  // checked here.
  const std::vector<Row> render_rows = {
      {"find_remapped_bone_slot", "FindRemappedBoneSlot",
       [&] { render.find_remapped_bone_slot(kCtx, kMesh, 16, &slot16); }},
      {"is_skater_sample_source", "IsSkaterSampleSource",
       [&] { render.is_skater_sample_source(kCtx); }},
      {"has_board_mapping", "HasBoardMapping", [&] { render.has_board_mapping(kCtx, kMesh); }},
      {"is_skater_body_palette", "IsSkaterBodyPalette",
       [&] { render.is_skater_body_palette(kCtx, kMesh); }},
      {"find_board_part_palette_index", "FindBoardPartPaletteIndex",
       [&] { render.find_board_part_palette_index(kCtx, kMesh, 4, &slot16); }},
      {"get_board_mapping_epoch", "GetBoardMappingEpoch",
       [&] { EXPECT_EQ(render.get_board_mapping_epoch(), 11u); }},
      {"notify_explicit_board_loose", "NotifyExplicitBoardLoose",
       [&] { render.notify_explicit_board_loose(); }},
      {"notify_confirmed_riding_mount", "NotifyConfirmedRidingMount",
       [&] { render.notify_confirmed_riding_mount(); }},
      {"notify_confirmed_riding_dismount", "NotifyConfirmedRidingDismount",
       [&] { render.notify_confirmed_riding_dismount(); }},
      {"set_skateboard_carry_allowed", "SetSkateboardCarryAllowed",
       [&] { render.set_skateboard_carry_allowed(true); }},
      {"request_trusted_board_carry_reacquire", "RequestTrustedBoardCarryReacquire",
       [&] { render.request_trusted_board_carry_reacquire(); }},
      {"request_scripted_board_carry_reacquire", "RequestScriptedBoardCarryReacquire",
       [&] { render.request_scripted_board_carry_reacquire(); }},
      {"enforce_skateboard_riding_ownership", "EnforceSkateboardRidingOwnership",
       [&] { render.enforce_skateboard_riding_ownership(); }},
      {"set_local_skater_selection_switch_allowed", "SetLocalSkaterSelectionSwitchAllowed",
       [&] { render.set_local_skater_selection_switch_allowed(true); }},
      {"get_local_skater_conflict_epoch", "GetLocalSkaterConflictEpoch",
       [&] { EXPECT_EQ(render.get_local_skater_conflict_epoch(), 12u); }},
      {"get_local_skater_return_epoch", "GetLocalSkaterReturnEpoch",
       [&] { EXPECT_EQ(render.get_local_skater_return_epoch(), 13u); }},
      {"notify_local_presentation_return", "NotifyLocalPresentationReturn",
       [&] { render.notify_local_presentation_return(); }},
      {"reset_render_owned_body_presentation", "ResetRenderOwnedBodyPresentation",
       [&] { render.reset_render_owned_body_presentation(); }},
      {"set_render_owned_scene_ready", "SetRenderOwnedSceneReady",
       [&] { render.set_render_owned_scene_ready(true); }},
      {"get_pending_heading_hint", "GetPendingHeadingHint",
       [&] { render.get_pending_heading_hint(three); }},
      {"get_recent_heading_sample", "GetRecentHeadingSample",
       [&] { render.get_recent_heading_sample(three); }},
      {"set_local_skater_render_flags", "SetLocalSkaterRenderFlags",
       [&] { render.set_local_skater_render_flags(1, 0); }},
      {"begin_render_owned_upper_body_internal", "BeginRenderOwnedUpperBodyInternal",
       [&] { render.begin_render_owned_upper_body_internal(sixteen, true, false); }},
      {"capture_render_palette", "CaptureRenderPalette",
       [&] { render.capture_render_palette(kCtx, kMesh, bones, 2); }},
      {"update_render_owned_body", "UpdateRenderOwnedBody",
       [&] { render.update_render_owned_body(scene); }},
      {"finalize_render_owned_upper_body_internal", "FinalizeRenderOwnedUpperBodyInternal",
       [&] { render.finalize_render_owned_upper_body_internal(); }},
      {"read_render_root_delta", "ReadRenderRootDelta",
       [&] { render.read_render_root_delta(sixteen); }},
      {"get_render_body_lift_offsets", "GetRenderBodyLiftOffsets",
       [&] { render.get_render_body_lift_offsets(&three[0], &three[1]); }},
      {"read_render_body_state", "ReadRenderBodyState",
       [&] { render.read_render_body_state(three); }},
      {"get_render_owned_right_shoulder_lead_camera_delta",
       "GetRenderOwnedRightShoulderLeadCameraDelta",
       [&] { render.get_render_owned_right_shoulder_lead_camera_delta(three); }},
      {"set_render_frame_context", "SetRenderFrameContext",
       [&] { render.set_render_frame_context(1); }},
      {"prepare_render_skateboard", "PrepareRenderSkateboard",
       [&] { render.prepare_render_skateboard(scene, true, false, nullptr); }},
      {"get_render_board_root_matrix", "GetRenderBoardRootMatrix",
       [&] { render.get_render_board_root_matrix(kCtx, kMesh, &matrix); }},
      {"write_render_board_parts_to_palette", "WriteRenderBoardPartsToPalette",
       [&] { render.write_render_board_parts_to_palette(kCtx, kMesh, bones, 2); }},
      {"apply_render_owned_upper_body_internal", "ApplyRenderOwnedUpperBodyInternal",
       [&] { render.apply_render_owned_upper_body_internal(kCtx, kMesh, bones, 2); }},
      {"apply_render_hand_position_late_latch", "ApplyRenderHandPositionLateLatch",
       [&] { render.apply_render_hand_position_late_latch(kCtx, kMesh, bones, 2, matrix); }},
      {"lookup_head_slot_mask", "LookupHeadSlotMask",
       [&] { render.lookup_head_slot_mask(kCtx, kMesh, &binding); }},
      {"get_solved_anchor_bone_matrix", "GetSolvedAnchorBoneMatrix",
       [&] { render.get_solved_anchor_bone_matrix(kCtx, kMesh, &matrix); }},
      {"deform_vertex_to_solved_pose", "DeformVertexToSolvedPose",
       [&] {
         // The last output is passed as null, as a caller with only one array to deform would do;
         // the recording operation ignores all the pointers.
         render.deform_vertex_to_solved_pose(kCtx, kMesh, weights, sslots, three, three, nullptr);
       }},
      {"skin_vertex_to_solved_pose", "SkinVertexToSolvedPose",
       [&] { render.skin_vertex_to_solved_pose(kCtx, kMesh, weights, uslots, three, 1, three); }},
      {"rebase_vertex_array", "RebaseVertexArray",
       [&] { render.rebase_vertex_array(matrix, matrix, matrix, matrix, bones, 1, sixteen); }},
  };

  // Every member is a function pointer, so the sizes count the members.
  EXPECT_EQ(sizeof(BodyPassLink) / sizeof(void (*)()), pass_rows.size());
  // With 8-byte function pointers a link of six members is 48 bytes, and 48 / 8 must equal the six
  // rows above. A member of another kind would break this count.
  EXPECT_EQ(sizeof(BodyQueryLink) / sizeof(void (*)()), query_rows.size());
  EXPECT_EQ(sizeof(BodyRenderOps) / sizeof(void (*)()), render_rows.size());
  // Walks pointers to the four vectors, so no row and no std::function is copied.
  for (const auto* rows : {&pass_rows, &query_rows, &item_rows, &render_rows}) {
    for (const Row& row : *rows) {
      SCOPED_TRACE(row.member);
      // Without this reset a member that does nothing would leave the previous row's name, and two
      // neighbouring rows with the same operation could hide it.
      seen = Seen{};
      row.call();
      // The recorded name is a std::string, so this compares the text and not two addresses.
      EXPECT_EQ(seen.op, row.op);
    }
  }
}

// The members whose shape differs from their operation's convert on the way.
TEST_F(BodyLinks, AdaptedMembersConvertTheirArguments) {
  // Here the results and the recorded arguments are compared value by value, so the statements
  // depend on their order: each check of the record speaks of the latest call that reached an
  // operation.
  const BodyPassLink pass = CurrentBodyPassLink();
  const BodyQueryLink query = CurrentBodyQueryLink();
  const BodyRenderOps render = CurrentBodyRenderOps();
  const native_scene::VrItemHooks items = CurrentVrItemHooks();

  // The hook's scratch record receives the list the body returns.
  BoneTransformPatchList list;
  // Null guest memory is enough, because the recording operation does not touch it. The palette,
  // the count of 1 and bone 12 all come back from that operation.
  pass.begin_bone_transforms(list, nullptr, 1, 2, kMesh, 3, 4);
  EXPECT_EQ(list.palette, kMesh);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.entries[0].bone, 12u);

  // A negative bone never reaches the body; a found slot widens to int.
  int slot = -5;
  // Clearing the record makes the empty name below proof that no operation ran; the recording one
  // would have answered true and written 77.
  seen = Seen{};
  EXPECT_FALSE(query.find_remapped_bone_slot(kCtx, kMesh, -1, &slot));
  EXPECT_EQ(seen.op, "");
  EXPECT_EQ(slot, -5);
  EXPECT_TRUE(query.find_remapped_bone_slot(kCtx, kMesh, 16, &slot));
  EXPECT_EQ(slot, 77);
  EXPECT_EQ(seen.number, 16u);
  // The recording operation writes its slot without a null test, so the link has to give it
  // storage of its own and still pass on the true.
  EXPECT_TRUE(query.find_remapped_bone_slot(kCtx, kMesh, 16, nullptr));

  // Palette counts pass as they are; a count beyond 32 bits saturates.
  float bones[12] = {};
  items.prepare_shadow_palette(kCtx, kMesh, bones, 1);
  EXPECT_EQ(seen.number, 1u);
  EXPECT_EQ(seen.ctx, kCtx);
  EXPECT_EQ(seen.mesh, kMesh);
  if constexpr (sizeof(std::size_t) > 4) {
    // 1 << 33 cut down to 32 bits would be 0 and look like an empty palette; the link must give
    // 0xFFFFFFFF instead. The array holds just one entry, which does no harm as the recording
    // operation never reads it. A 32-bit size_t cannot hold such a count, hence the condition.
    render.capture_render_palette(kCtx, kMesh, bones, std::size_t{1} << 33);
    EXPECT_EQ(seen.number, 0xFFFFFFFFu);
  }

  // The frame's anchor passes whole, its turn kept; no anchor, no body.
  const float anchor[16] = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1.0f, 2.0f, 3.0f, 1};
  // The anchor has a quarter turn about y and the translation 1, 2, 3. Its 1 and -1 off the
  // diagonal would trade places in a transposed copy, which an identity rotation would not reveal.
  EXPECT_TRUE(render.begin_render_owned_upper_body_internal(anchor, true, false));
  // The keys hold the flags here: found arrives as 1 and on_foot as 0.
  EXPECT_EQ(seen.ctx, 1u);
  EXPECT_EQ(seen.mesh, 0u);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(seen.matrix.m[i], anchor[i]) << i;
  seen = Seen{};
  // The operation takes its anchor by reference and cannot be given null, so the link answers
  // false by itself; the empty record confirms it.
  EXPECT_FALSE(render.begin_render_owned_upper_body_internal(nullptr, true, false));
  EXPECT_EQ(seen.op, "");

  // Matrices out as 16 floats; the camera delta is the state's translation.
  float flags[16] = {};
  EXPECT_TRUE(render.read_render_root_delta(flags));
  EXPECT_FLOAT_EQ(flags[13], 0.25f);
  // The last element being 1 shows that the copy ran through all 16 floats of the zeroed array.
  EXPECT_FLOAT_EQ(flags[15], 1.0f);
  // The recording operation would answer true, so this false is the link's own for a missing
  // output.
  EXPECT_FALSE(render.read_render_root_delta(nullptr));
  float delta[3] = {};
  // The operation fills a whole matrix while the caller has room for three floats; elements 12, 13
  // and 14 become 0, 1 and 2.
  EXPECT_TRUE(render.read_render_body_state(delta));
  EXPECT_FLOAT_EQ(delta[0], 0.1f);
  EXPECT_FLOAT_EQ(delta[1], 0.2f);
  EXPECT_FLOAT_EQ(delta[2], 0.3f);

  float hint = 0.0f;
  // The operation writes a double and the caller receives a float.
  EXPECT_TRUE(render.get_pending_heading_hint(&hint));
  EXPECT_FLOAT_EQ(hint, 101.25f);
  // A missing output does not turn the answer into no.
  EXPECT_TRUE(render.get_pending_heading_hint(nullptr));

  // Byte flags and the frame context become bools.
  render.set_local_skater_render_flags(0, 7);
  // 0 and 7 arrive as false and true, recorded as 0 and 1; a raw copy of the second flag would
  // have left 7.
  EXPECT_EQ(seen.ctx, 0u);
  EXPECT_EQ(seen.mesh, 1u);
  render.set_render_frame_context(0);
  EXPECT_EQ(seen.number, 0u);
  render.set_render_frame_context(0x100);
  // 0x100 has an empty low byte: a link that narrowed the value to a byte before testing it would
  // pass false.
  EXPECT_EQ(seen.number, 1u);

  // The hand pose, when given, reaches the body as its extra transform.
  native_scene::FrameScene scene;
  float hand[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1};
  render.prepare_render_skateboard(scene, true, true, hand);
  EXPECT_TRUE(seen.had_pointer);
  // The hand's translation is 4, 5, 6, so the 5 in element 13 shows that the floats kept their
  // places.
  EXPECT_FLOAT_EQ(seen.matrix.m[13], 5.0f);
  render.prepare_render_skateboard(scene, true, true, nullptr);
  // A null hand has to stay null, because an identity matrix in its place would be taken as a
  // given pose.
  EXPECT_FALSE(seen.had_pointer);

  // The head slot mask as the draw binding: its second flag hides the draw.
  BodyDrawBinding binding;
  EXPECT_TRUE(render.lookup_head_slot_mask(kCtx, kMesh, &binding));
  EXPECT_EQ(binding.bone_mask[2], 0x81);
  EXPECT_EQ(binding.has_head, 1);
  // The body reports head_only, and the link turns it into the flag that hides the draw.
  EXPECT_EQ(binding.hidden, 1);
}

// The census of the frame's resources counts the local skater's meshes by
// the body's answers while the body is installed, and none once it is gone.
TEST_F(BodyLinks, TheResourceCensusAsksTheBody) {
  // A copy of the recording table with one answer changed: the item is still the skater's body and
  // a sample source, but has no board mapping. The body points at this local, so it must be
  // replaced before the test returns.
  BodyOperations operations = recording_;
  operations.has_board_mapping = [](std::uint32_t, std::uint32_t) { return false; };
  SetBodyOperationsForTesting(&operations);
  native_scene::FrameScene scene;
  native_scene::DrawItem item;
  item.ctx = kCtx;
  item.mesh = kMesh;
  // The item stands for a skinned draw with the two test keys; the scene holds nothing else, so
  // the counts can only be 0 or 1.
  item.skinned = 1;
  scene.items.push_back(item);
  const native_scene::SceneResourceCensus installed =
      native_scene::CountMissingSceneResources(scene, nullptr);
  // The null second argument and the scene stay the same in both censuses, so the difference
  // between them comes from the body's answers alone.
  EXPECT_EQ(installed.local_mesh, 1u);
  EXPECT_EQ(installed.board_meshes, 1u);
  EXPECT_EQ(installed.board_miss, 1u);
  // From here the query link holds its default members, which answer no to the same keys.
  UninstallBody();
  const native_scene::SceneResourceCensus gone =
      native_scene::CountMissingSceneResources(scene, nullptr);
  EXPECT_EQ(gone.local_mesh, 0u);
  EXPECT_EQ(gone.board_meshes, 0u);
  // Puts the body back for TearDown, which uninstalls it once more.
  InstallBody();
  // Takes back the pointer to the local table before that table goes out of scope.
  SetBodyOperationsForTesting(&recording_);
}

// Compares addresses with the named do-nothing functions, which is stricter than a null test: an
// emptied link must still be callable. The links are fetched after the uninstall, since copies
// taken earlier would keep the body's pointers.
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
  InstallBody();
  // The second install must fill the links again, which also leaves TearDown a body to uninstall.
  EXPECT_NE(CurrentBodyRenderOps().rebase_vertex_array, &KeepRebasedVertices);
}

// The default render-side table leaves no member empty, so that callers
// call without testing; its queries answer no and leave their outputs.
TEST(BodyRenderOpsDefault, EveryMemberDoesTheLeast) {
  // Made directly from its member defaults, without the fixture, so no body and no recording table
  // is involved.
  const BodyRenderOps none;
  constexpr std::size_t kMembers = sizeof(BodyRenderOps) / sizeof(void (*)());
  void (*members[kMembers])();
  // Copies the table's bytes into an array of pointers to look at members of different types in
  // one loop. This holds only while every member is a plain function pointer of the same size.
  std::memcpy(members, &none, sizeof(members));
  for (std::size_t i = 0; i < kMembers; ++i) EXPECT_NE(members[i], nullptr) << "member " << i;

  // 7 is a marker: two refused queries must both leave it. The outputs below start from values of
  // their own for the same reason.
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
  float value = 2.5f;
  EXPECT_FALSE(none.get_pending_heading_hint(&value));
  // A real body state writes three floats, yet one is enough here because the default must write
  // none.
  EXPECT_FALSE(none.read_render_body_state(&value));
  EXPECT_FLOAT_EQ(value, 2.5f);
  const float anchor[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(none.begin_render_owned_upper_body_internal(anchor, true, true));
  EXPECT_FALSE(none.finalize_render_owned_upper_body_internal());
  float offsets[2] = {0.5f, 0.25f};
  // This call returns nothing, so the unchanged 0.5 and 0.25 are the only sign that it did
  // nothing; callers must set their offsets beforehand.
  none.get_render_body_lift_offsets(&offsets[0], &offsets[1]);
  EXPECT_FLOAT_EQ(offsets[0], 0.5f);
  EXPECT_FLOAT_EQ(offsets[1], 0.25f);
  float bones[12] = {};
  bones[3] = 4.0f;
  // All three palette writers are given the same entry, and the 4.0 checked after them would show
  // a write by any of them to that element.
  EXPECT_FALSE(none.write_render_board_parts_to_palette(kCtx, kMesh, bones, 1));
  EXPECT_FALSE(none.apply_render_owned_upper_body_internal(kCtx, kMesh, bones, 1));
  EXPECT_FALSE(none.apply_render_hand_position_late_latch(kCtx, kMesh, bones, 1, kIdentityMatrix));
  EXPECT_FLOAT_EQ(bones[3], 4.0f);
  Matrix matrix = kIdentityMatrix;
  // An identity matrix written as output would put 0 here, so the 3.0 tells an untouched matrix
  // from a reset one.
  matrix.m[12] = 3.0f;
  EXPECT_FALSE(none.get_render_board_root_matrix(kCtx, kMesh, &matrix));
  EXPECT_FALSE(none.get_solved_anchor_bone_matrix(kCtx, kMesh, &matrix));
  EXPECT_FLOAT_EQ(matrix.m[12], 3.0f);
  BodyDrawBinding binding;
  EXPECT_FALSE(none.lookup_head_slot_mask(kCtx, kMesh, &binding));
  // With no body the binding stays at its default, so the draw is not hidden.
  EXPECT_EQ(binding.hidden, 0);
  const std::uint8_t weights[4] = {255, 0, 0, 0};
  const std::int8_t sslots[4] = {1, 0, 0, 0};
  const std::uint8_t uslots[4] = {1, 0, 0, 0};
  const float in[3] = {1, 2, 3};
  float out[3] = {9, 9, 9};
  EXPECT_FALSE(none.deform_vertex_to_solved_pose(kCtx, kMesh, weights, sslots, in, out, nullptr));
  EXPECT_FALSE(none.skin_vertex_to_solved_pose(kCtx, kMesh, weights, uslots, in, 1, out));
  float vertices[14] = {};
  // Input and output are the same array; the false tells the caller that no rebased vertices were
  // produced.
  EXPECT_FALSE(none.rebase_vertex_array(matrix, matrix, matrix, matrix, vertices, 1, vertices));
  EXPECT_FLOAT_EQ(out[0], 9.0f);
}

}  // namespace
}  // namespace sorvane::vr::body_ik

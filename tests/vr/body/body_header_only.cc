// Includes nothing but the headers of the body's operations and calls every
// operation they declare, so that the headers stand together without the
// rest of the body and every operation links.

#include "vr/body/anchor_history.h"
#include "vr/body/arm_chains.h"
#include "vr/body/board/render_board.h"
#include "vr/body/board/render_board_lookup.h"
#include "vr/body/board/riding_board_frame.h"
#include "vr/body/board/riding_camera_offset.h"
#include "vr/body/board/riding_stance.h"
#include "vr/body/board_mappings.h"
#include "vr/body/board_ownership.h"
#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_diagnostics.h"
#include "vr/body/body_math.h"
#include "vr/body/body_state.h"
#include "vr/body/bone_remap.h"
#include "vr/body/guest_pass.h"
#include "vr/body/local_skater.h"
#include "vr/body/palette_patches.h"
#include "vr/body/presentation/body_links.h"
#include "vr/body/quaternion.h"
#include "vr/body/render/render_anchor.h"
#include "vr/body/render/render_apply.h"
#include "vr/body/render/render_arm.h"
#include "vr/body/render/render_begin.h"
#include "vr/body/render/render_deformation.h"
#include "vr/body/render/render_finalize.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render/render_hand_late_latch.h"
#include "vr/body/render/render_palette.h"
#include "vr/body/render/shadow_palette.h"
#include "vr/body/render_stream_state.h"
#include "vr/body/skater_samples.h"
#include "vr/body/two_bone_arm.h"

namespace sorvane::vr::body_ik::test {

// The answers of the calls whose result is stable whatever the body holds:
// queries on key 0 and on a null guest memory find nothing.
struct HeaderOnlyAnswers {
  // The defaults are the reverse of what the header test expects (0, false, true, false), so a
  // field that the function stops assigning fails the test. body_header_test.cc repeats this
  // struct word for word because no header declares it; both definitions must keep the same
  // members in the same order, or the caller reads the returned record wrongly.
  std::uint32_t begin_count = 1;
  bool select_switched = true;
  bool head_mask_cleared = false;
  bool any_zero_key_found = true;
};

// Most results are dropped, since linking and returning are the whole test for those calls; only
// the lookups folded into found and three other answers are kept. The locals serve as inputs and
// outputs by turns, so m, three and value carry whatever the previous call left in them.
HeaderOnlyAnswers CallEveryBodyOperation(const FrameScene& scene) {
  HeaderOnlyAnswers a;
  Matrix m = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  TrackingSnapshot snapshot;
  // Twelve floats make one palette entry, which is why the palette calls below pass a count of 1
  // with this array.
  float rows[12] = {};
  float three[3] = {};
  float out3[3] = {};
  float vertices[14] = {};
  float out_vertices[14] = {};
  std::uint8_t weights[4] = {};
  std::uint8_t uslots[4] = {};
  std::int8_t sslots[4] = {};
  std::uint16_t slot = 0;
  float value = 0.0f;
  double seconds = 0.0;
  // Starts true so that the false the test expects can only come from SelectLocalSkater writing
  // it.
  bool switched = true;
  Quaternion qa, qb, qout;
  HeadSlotMask mask;
  // The mask is made dirty first; a lookup that fails without clearing its output would leave
  // these three values and be noticed.
  mask.has_head = true;
  mask.head_only = true;
  mask.mask[0] = 0xFF;

  // Guest side.
  BoneTransformPatchList list = BeginBoneTransforms(nullptr, 0, 0, 0, 0, 0);
  // The test expects 0 here, and an empty list gives the next call nothing to write through its
  // null memory.
  a.begin_count = list.count;
  ApplyBoneTransformPatches(nullptr, list);
  WriteGuestPaletteEntry(nullptr, 0, m);
  // Seeds found; the later lookups join it with |=, which runs its right side even when found is
  // already true. A short-circuiting || would skip operations after the first hit, and they would
  // no longer be run.
  bool found = ReadOwnerWorldMatrix(nullptr, 0, &m);
  SelectLocalSkater(0, m, snapshot, &switched);
  a.select_switched = switched;
  RebindPersistentVrBodyStateToEntity(0, 0);
  ComputeInstanceLayoutKey(nullptr, 0, 0, 0);
  found |= BuildSamples(nullptr, 0, 0, 0);
  SharedSkinWeight(-1, -1);
  WriteFirstPersonDiagLine();
  RecordBodyAnchorSample(0, m, snapshot);
  AdvanceRenderAnchorGenerationForReacquire("header-only", 0);
  QuaternionFromMatrix(&qa, m);
  NlerpQuaternion(&qout, &qa, &qb, 0.5f);
  MatrixFromQuaternion(&m, &qout);
  AcceptLocalSkaterAnchorPosition(0, three, 1.0f);
  ResetActiveVrStateAfterHardWipeoutRespawn(0, m);

  // Scene side.
  PublishRenderSmoothedBodyAnchor(0.0, 0.0);
  GetRenderBodyLiftOffsets(&three[0], &three[1]);
  GetRecentBoardHeadingYaw(&value);

  // Render side.
  SetRenderFrameContext(false);
  SetLocalSkaterSelectionSwitchAllowed(false);
  GetLocalSkaterConflictEpoch();
  GetLocalSkaterReturnEpoch();
  SetRenderOwnedSceneReady(false);
  ResetRenderOwnedBodyPresentation();
  NotifyLocalPresentationReturn();
  SetLocalSkaterRenderFlags(false, false);
  GetPendingHeadingHint(&seconds);
  GetRecentHeadingSample(&value);
  BeginRenderOwnedUpperBodyInternal(m, false, false);
  CaptureRenderPalette(0, 0, rows, 1);
  UpdateRenderOwnedBody(scene);
  FinalizeRenderOwnedUpperBodyInternal();
  ReadRenderRootDelta(&m);
  ReadRenderBodyState(&m);
  GetRenderOwnedRightShoulderLeadCameraDelta(three);
  ApplyRenderOwnedUpperBodyInternal(0, 0, rows, 1);
  SolveRenderOwnedArm(0);
  PrepareRenderSkateboard(scene, false, false, nullptr);
  NotifyExplicitBoardLoose();
  NotifyConfirmedRidingMount();
  NotifyConfirmedRidingDismount();
  SetSkateboardCarryAllowed(false);
  RequestTrustedBoardCarryReacquire();
  RequestScriptedBoardCarryReacquire();
  EnforceSkateboardRidingOwnership();
  found |= HasBoardMapping(0, 0);
  found |= IsSkaterBodyPalette(0, 0);
  found |= FindBoardPartPaletteIndex(0, 0, 0, &slot);
  GetBoardMappingEpoch();
  found |= IsSkaterSampleSource(0);
  found |= FindRemappedBoneSlot(0, 0, 0, &slot);
  found |= LookupHeadSlotMask(0, 0, &mask);
  // Must follow the lookup for key 0: has_head and head_only have to be back to false and the
  // first mask byte to go from 0xFF to 0.
  a.head_mask_cleared = !mask.has_head && !mask.head_only && mask.mask[0] == 0;
  found |= WriteRenderBoardPartsToPalette(0, 0, rows, 1);
  found |= GetRenderBoardRootMatrix(0, 0, &m);
  found |= GetSolvedAnchorBoneMatrix(0, 0, &m);
  RebaseVertexArray(m, m, m, m, vertices, 1, out_vertices);
  found |= SkinVertexToSolvedPose(0, 0, weights, uslots, three, 0, out3);
  found |= DeformVertexToSolvedPose(0, 0, weights, sslots, three, out3, nullptr);
  ApplyRenderHandPositionLateLatch(0, 0, rows, 1, m);
  found |= PrepareShadowPalette(0, 0, rows, 1);
  GetSolvedDeltaForSourceBone(0, &m);

  // Body maths.
  m = OrthonormalizeRotation(m);
  IsFiniteMatrix(m);
  MaxAbsRowSum3(m);
  TransformPoint(three, m, out3);
  m = MakeSwingTransform(three, three, three, three);

  // Start and tests.
  InstallBody();
  UninstallBody();
  ResetBodyStateForTesting();

  // Read after the last lookup, so one hit anywhere above makes it true, though it does not tell
  // which call answered.
  a.any_zero_key_found = found;
  return a;
}

}  // namespace sorvane::vr::body_ik::test

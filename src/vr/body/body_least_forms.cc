// The body operations that are not built yet, each in its least form: no
// effect, false, zero or the identity. Each moves to the file of its own
// concern when it is built, and leaves this file.

#include "vr/body/arm_chains.h"
#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_diagnostics.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/guest_pass.h"

namespace sorvane::vr::body_ik {

// Render side.
bool FinalizeRenderOwnedUpperBodyInternal() { return false; }
bool GetRecentHeadingSample(float*) { return false; }
bool ReadRenderRootDelta(Matrix*) { return false; }
bool ReadRenderBodyState(Matrix*) { return false; }
bool ApplyRenderOwnedUpperBodyInternal(std::uint32_t, std::uint32_t, float*, std::uint32_t) {
  return false;
}
bool GetRenderOwnedRightShoulderLeadCameraDelta(float*) { return false; }
void SolveRenderOwnedArm(std::int32_t) {}
void ResetRenderArmTwistStates() {}
void ClearGarmentTransferCaches() {}
void PrepareRenderSkateboard(const FrameScene&, bool, bool, const Matrix*) {}
bool WriteRenderBoardPartsToPalette(std::uint32_t, std::uint32_t, float*, std::uint32_t) {
  return false;
}
bool GetRenderBoardRootMatrix(std::uint32_t, std::uint32_t, Matrix*) { return false; }
bool GetSolvedAnchorBoneMatrix(std::uint32_t, std::uint32_t, Matrix*) { return false; }
bool RebaseVertexArray(const Matrix&, const Matrix&, const Matrix&, const Matrix&, const float*,
                       std::uint32_t, float*) {
bool SkinVertexToSolvedPose(std::uint32_t, std::uint32_t, const std::uint8_t*, const std::uint8_t*,
                            const float*, std::int32_t, float*) {
bool DeformVertexToSolvedPose(std::uint32_t, std::uint32_t, const std::uint8_t*, const std::int8_t*,
                              const float*, float*, float*) {
bool ApplyRenderHandPositionLateLatch(std::uint32_t, std::uint32_t, float*, std::uint32_t,
                                      const Matrix&) {
bool PrepareShadowPalette(std::uint32_t, std::uint32_t, float*, std::uint32_t) { return false; }
bool GetSolvedDeltaForSourceBone(std::int32_t, Matrix*) { return false; }

}  // namespace sorvane::vr::body_ik

#pragma once

// The VR body and board: the player's own skater as the body seen and stood
// in with the headset. The guest side runs around the game's bone-transform
// routine (guest render thread); the render side runs once per output frame
// of the native scene renderer ("GPU Commands" thread). The lower folders
// reach these operations through their links (capture's BodyPassLink,
// scene's BodyQueryLink, the renderer's VR frame and item hooks), which
// InstallBody() registers; the VR presentation and item rules ask through
// the body's render-side operations (BodyRenderOps).
//
// Conventions: Matrix values are row-major with row vectors (p·M),
// translation in row 3; palette rows are 12 floats per slot, row i being
// column i of the bone Matrix. Guest data is big-endian. Failures are a
// false result or the caller's data left unchanged; nothing throws.

#include <cstddef>
#include <cstdint>

#include "capture/body_pass_link.h"
#include "renderer/matrix.h"
#include "vr/body/body_render_ops.h"
#include "vr/vr_shared_state.h"

namespace sorvane::native_scene {
struct FrameScene;
}  // namespace sorvane::native_scene

namespace sorvane::vr::body_ik {

using native_scene::FrameScene;
using native_scene::Matrix;
using vr::TrackingSnapshot;

// Source palette indices run 0..511; a draw carries at most 128 slots.
inline constexpr std::uint32_t kMaxSourceBones = 512;
inline constexpr std::uint32_t kMaxDrawSlots = 128;

// A rotation as a quaternion (x, y, z, w).
struct Quaternion {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;
};

// --- Guest side (guest render thread, inside the bone-transform hook).

// Runs the body pass for one bone-transform call (r3 first instance, r4
// count, r5 palette, r6 source tables) and returns the patches to apply once
// the game's routine returned. Never fails toward the caller.
BoneTransformPatchList BeginBoneTransforms(std::uint8_t* membase, std::uint32_t instances,
                                           std::uint32_t count, std::uint32_t palette,
                                           std::uint32_t source_tables,
                                           std::uint32_t current_instance);
// Restores or writes every listed bone of the list's palette.
void ApplyBoneTransformPatches(std::uint8_t* membase, const BoneTransformPatchList& list);
// Writes one 64-byte big-endian palette entry at `address`.
void WriteGuestPaletteEntry(std::uint8_t* membase, std::uint32_t address, const Matrix& value);

// Local skater selection.
bool ReadOwnerWorldMatrix(const std::uint8_t* membase, std::uint32_t entity, Matrix* out);
bool SelectLocalSkater(std::uint32_t entity, const Matrix& world, const TrackingSnapshot& snapshot,
                       bool* switched);
void RebindPersistentVrBodyStateToEntity(std::uint32_t old_entity, std::uint32_t new_entity);

// Skater sample capture.
std::uint64_t ComputeInstanceLayoutKey(const std::uint8_t* membase, std::uint32_t instances,
                                       std::uint32_t count, std::uint32_t source_tables);
bool BuildSamples(const std::uint8_t* membase, std::uint32_t instances, std::uint32_t count,
                  std::uint32_t source_tables);
std::uint16_t SharedSkinWeight(std::int32_t a, std::int32_t b);

// Rig diagnostics.
void WriteFirstPersonDiagLine();

// Guest body anchor history.
void RecordBodyAnchorSample(std::uint32_t entity, const Matrix& anchor,
                            const TrackingSnapshot& snapshot);

// Board ownership. `reason` is a short text for the log lines.
void AdvanceRenderAnchorGenerationForReacquire(const char* reason, std::uint32_t settle_samples);

// Native board grip: quaternion helpers.
void QuaternionFromMatrix(Quaternion* out, const Matrix& m);
// Normalises a and b in place (b may be negated) and writes the blend.
void NlerpQuaternion(Quaternion* out, Quaternion* a, Quaternion* b, float t);
// Normalises q in place; the rotation of q with zero translation.
void MatrixFromQuaternion(Matrix* out, Quaternion* q);

// Body camera anchor and wipeout respawn.
bool AcceptLocalSkaterAnchorPosition(std::uint32_t entity, const float position[3],
                                     float world_height);
void ResetActiveVrStateAfterHardWipeoutRespawn(std::uint32_t entity, const Matrix& anchor);

// --- Scene side (guest render thread, from the scene assembly).

// Publishes the render anchor for `play_time_s` with a smoothing window of
// `window_ms`; nothing when the first-person body is off or the time is not
// finite.
void PublishRenderSmoothedBodyAnchor(double play_time_s, double window_ms);
// Writes base 0.19 and per share -0.115 when both outputs are given.
void GetRenderBodyLiftOffsets(float* base, float* per_share);
// A board heading yaw (radians) published at most 0.25 s ago.
bool GetRecentBoardHeadingYaw(float* yaw);

// --- Render side ("GPU Commands" thread, from the render callback). Draws
// are keyed by (ctx, mesh): the MeshContext address and the mesh key.

// Presentation and selection.
void SetRenderFrameContext(bool presentation_stream);
void SetLocalSkaterSelectionSwitchAllowed(bool allowed);
std::uint64_t GetLocalSkaterConflictEpoch();
std::uint64_t GetLocalSkaterReturnEpoch();
void SetRenderOwnedSceneReady(bool ready);
void ResetRenderOwnedBodyPresentation();
void NotifyLocalPresentationReturn();
// Whether the skater's foot bones 20 and 24 rest on the deck this frame.
void SetLocalSkaterRenderFlags(bool foot_bone20_on_deck, bool foot_bone24_on_deck);
// The riding air state: `airborne`, with `air_begin_s` (else 0) when given.
bool GetPendingHeadingHint(double* air_begin_s);
// A travel heading sample younger than 350 ms.
bool GetRecentHeadingSample(float* yaw);

// The render-owned upper body, in frame order.
bool BeginRenderOwnedUpperBodyInternal(const Matrix& anchor, bool found, bool on_foot);
void CaptureRenderPalette(std::uint32_t ctx, std::uint32_t mesh, const float* palette_rows,
                          std::uint32_t bone_count);
void UpdateRenderOwnedBody(const FrameScene& scene);
bool FinalizeRenderOwnedUpperBodyInternal();
bool ReadRenderRootDelta(Matrix* out);
bool ReadRenderBodyState(Matrix* out);
// Updates the riding stance and the board's travel heading; it never
// supplies a camera shift: `delta` becomes zero and the result is false.
bool GetRenderOwnedRightShoulderLeadCameraDelta(float delta[3]);
bool ApplyRenderOwnedUpperBodyInternal(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                       std::uint32_t bone_count);
void SolveRenderOwnedArm(std::int32_t side);

// The rendered skateboard; `extra_transform` may be null.
void PrepareRenderSkateboard(const FrameScene& scene, bool found, bool on_foot,
                             const Matrix* extra_transform);

// Board ownership notices and gates.
void NotifyExplicitBoardLoose();
void NotifyConfirmedRidingMount();
void NotifyConfirmedRidingDismount();
void SetSkateboardCarryAllowed(bool allowed);
void RequestTrustedBoardCarryReacquire();
void RequestScriptedBoardCarryReacquire();
void EnforceSkateboardRidingOwnership();

// Board mapping queries.
bool HasBoardMapping(std::uint32_t ctx, std::uint32_t mesh);
bool IsSkaterBodyPalette(std::uint32_t ctx, std::uint32_t mesh);
bool FindBoardPartPaletteIndex(std::uint32_t ctx, std::uint32_t mesh, std::int32_t part,
                               std::uint16_t* slot);
std::uint64_t GetBoardMappingEpoch();

// Per-draw lookups.
bool IsSkaterSampleSource(std::uint32_t ctx);
bool FindRemappedBoneSlot(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t source_bone,
                          std::uint16_t* slot);
bool LookupHeadSlotMask(std::uint32_t ctx, std::uint32_t mesh, HeadSlotMask* out);
bool WriteRenderBoardPartsToPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                    std::uint32_t bone_count);
bool GetRenderBoardRootMatrix(std::uint32_t ctx, std::uint32_t mesh, Matrix* out);

// Deformation of the local skater. Vertex records of RebaseVertexArray are
// 14 floats (position 0..2, normal 9..11).
bool GetSolvedAnchorBoneMatrix(std::uint32_t ctx, std::uint32_t mesh, Matrix* out);
bool RebaseVertexArray(const Matrix& target, const Matrix& captured_anchor,
                       const Matrix& draw_world, const Matrix& solved_anchor, const float* vertices,
                       std::uint32_t count, float* out_vertices);
// Mode 0 forward (offset to position), 1 inverse (position to offset).
bool SkinVertexToSolvedPose(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t weights[4],
                            const std::uint8_t slots[4], const float position[3], std::int32_t mode,
                            float out[3]);
bool DeformVertexToSolvedPose(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t weights[4],
                              const std::int8_t slots[4], const float position[3], float out[3],
                              float* moved_share);
bool ApplyRenderHandPositionLateLatch(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                      std::uint32_t bone_count, const Matrix& frame_anchor);
bool PrepareShadowPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                          std::uint32_t bone_count);
bool GetSolvedDeltaForSourceBone(std::int32_t source_bone, Matrix* out);

// --- Body maths.
Matrix OrthonormalizeRotation(const Matrix& source);
bool IsFiniteMatrix(const Matrix& m);
float MaxAbsRowSum3(const Matrix& m);
void TransformPoint(const float point[3], const Matrix& m, float out[3]);
// The shortest-arc rotation of dir_from onto dir_to, then the translation
// of pivot_from onto pivot_to.
Matrix MakeSwingTransform(const float pivot_from[3], const float pivot_to[3],
                          const float dir_from[3], const float dir_to[3]);

// --- Start.

// Registers the body into the lower links and the renderer's VR frame
// hooks (idempotent).
void InstallBody();
// Unregisters them.
void UninstallBody();

}  // namespace sorvane::vr::body_ik

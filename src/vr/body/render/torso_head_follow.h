#pragma once

// The torso and head follow of the render-owned upper body, and the small
// render-side helpers it shares with Finalize, the render-owned arm, the
// rendered skateboard and the wipeout camera.
//
// Finalize runs the three follow steps once per output frame, in order,
// before the arm solver: ApplyRenderOwnedTorsoHeadFollow (on foot: move the
// whole rendered skater so that its chest sits at the calibrated place below
// and behind the headset; riding: turn the upper body about the carrier's
// spine axis), PlaceRidingHeadAboveShoulders (riding: move the anchor so the
// headset sits above the rendered shoulders) and AlignRenderHeadToHeadset
// (re-pose neck and head rigidly so that head bone 8 keeps its calibrated
// pose relative to the headset).
//
// Threads: "GPU Commands" thread only. Everything here works on the calling
// thread's BodyThreadState and on the RenderCalibrations, which are read and
// written on that thread alone.

#include <array>
#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// A turn of `angle_deg` degrees about the unit `axis` through `pivot`.
struct TorsoTwist {
  std::array<float, 3> axis = {0.0f, 1.0f, 0.0f};
  float angle_deg = 0.0f;
  std::array<float, 3> pivot = {};
};

// A copy of the frame's `anchor`.
Matrix GetRenderAnchorMatrix();
// Sets solved bone `index` when the index is at most 511 and the matrix is
// affine; otherwise nothing.
void StoreSolvedBoneMatrix(std::uint32_t index, const Matrix& m);
// The render position of a bone: its carried point, else its handoff point
// mapped by the carrier frame, else (0, 0, 0).
std::array<float, 3> GetRenderBonePosition(std::uint32_t index);
// The spine axis of the carried upper body: from the carried handoff
// reference point to the middle of the shoulders (carried points 9 and 13),
// normalised; (0, 1, 0) when any of it is missing or degenerate.
std::array<float, 3> GetCarrierSpineUp();
// The rotation (no translation) of `degrees` about `axis` (guarded
// normalisation, fallback (1, 0, 0)).
Matrix BuildTorsoTwistRotation(const std::array<float, 3>& axis, float degrees);
// Turns solved bone `index` (and its carried point) by the twist scaled by
// min(weight, 1); nothing for an index above 511, a weight of 0 or less or
// a bone without a solved matrix.
void ApplyTorsoTwistToBone(const TorsoTwist& twist, std::uint32_t index, float weight);

// The three follow steps, in Finalize's order.
void ApplyRenderOwnedTorsoHeadFollow();
void PlaceRidingHeadAboveShoulders();
void AlignRenderHeadToHeadset();

}  // namespace sorvane::vr::body_ik

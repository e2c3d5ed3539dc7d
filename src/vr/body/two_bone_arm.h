#pragma once

// The two-bone arm solver shared by the guest-side named arm and the
// render-side arm: a seven-bone arm chain placed toward a target with the
// law of cosines, stretched by a bounded amount when the target is out of
// reach, the hand turned to match the controller and the forearm roll
// spread over the two forearm twist bones. Each solver passes its own
// choices (minimum segment, pole threshold, bend fallbacks) and bone points
// and takes the deltas; new bone = bone·delta.
//
// Threads: pure functions on the calling thread, except that
// DistributeWristTwist updates the caller's WristTwistState and reads the
// steady clock through Host(). The caller owns every record passed in.

#include <cstdint>

#include "vr/body/arm_chains.h"
#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// The shortest-arc rotation of dir_from onto dir_to, then the translation
// of pivot_from onto pivot_to.
Matrix MakeSwingTransform(const float pivot_from[3], const float pivot_to[3],
                          const float dir_from[3], const float dir_to[3]);

// The forearm roll of one arm of one solver, continued across frames.
struct WristTwistState {
  std::uint8_t valid = 0;
  // The identity the sample belongs to (entity, controller, mode: each
  // solver says what it passes).
  std::int32_t key_a = 0;
  std::int32_t key_b = -1;
  std::uint8_t key_c = 0;
  float raw_twist = 0.0f;     // the last unwrapped twist, radians
  float smooth_twist = 0.0f;  // the smoothed twist, radians
  std::int64_t last_ns = 0;   // steady clock of the last update
};

// Where the solvers differ.
struct TwoBoneArmChoices {
  // Each segment must be longer than this, or the arm is left alone.
  float min_segment = 0.0f;
  // An elbow closer than this to the reach line bends toward dir × up.
  float pole_threshold = 0.0f;
  float up_axis[3] = {0.0f, 1.0f, 0.0f};
  // The bend direction when every other one is degenerate.
  float last_fallback[3] = {0.0f, 0.0f, 1.0f};
};

// The stretch fraction of each chain entry (the shoulder never moves).
inline constexpr float kArmStretchFraction[kArmChainBones] = {0.0f,  0.0f,  0.25f, 0.5f,
                                                              0.68f, 0.84f, 1.0f};

struct TwoBoneArmSolve {
  // False: the arm is left alone (a short segment, a target at the
  // shoulder); the deltas are then identities.
  bool solved = false;
  // The quantities both solvers log.
  float natural = 0.0f;       // 0.995·(L1 + L2)
  float requested = 0.0f;     // |T − S|
  float max_extra = 0.0f;     // 0.45·(L1 + L2)
  float extra = 0.0f;         // the stretch used
  float upper_length = 0.0f;  // L1
  float lower_length = 0.0f;  // L2
  float dist = 0.0f;          // the unstretched reach
  float dir[3] = {1.0f, 0.0f, 0.0f};
  float shoulder[3] = {};         // S
  float elbow[3] = {};            // E
  float wrist[3] = {};            // W
  float solved_elbow[3] = {};     // E'
  float solved_wrist[3] = {};     // W'
  float stretched_elbow[3] = {};  // E''
  float stretched_wrist[3] = {};  // W''
  float forearm_axis[3] = {0.0f, 0.0f, 1.0f};
  Matrix upper_swing = kIdentityMatrix;  // R1
  Matrix forearm = kIdentityMatrix;      // R12 = R1·R2
  // Per chain entry: its rotation times its stretch translation; entry 6
  // (R12·X(1)) is the hand's before its orientation.
  Matrix delta[kArmChainBones] = {kIdentityMatrix, kIdentityMatrix, kIdentityMatrix,
                                  kIdentityMatrix, kIdentityMatrix, kIdentityMatrix,
                                  kIdentityMatrix};
};

// Solves the chain whose bone points are `points` (one per chain entry, in
// chain order) toward `target`.
TwoBoneArmSolve SolveTwoBoneArm(const TwoBoneArmChoices& choices,
                                const float points[kArmChainBones][3], const float target[3]);

// The hand's local forward and side axes from its finger points (entry 0
// the hand itself): entries before the last four point forward, the last
// four to the side. False with fewer than 5 entries or too few usable ones.
bool EstimateHandAxes(const Matrix& hand_basis, const float root[3], const float (*points)[3],
                      const std::uint8_t* flags, std::uint32_t count, float forward[3],
                      float side[3]);

// The rotation that takes the hand's forward axis A onto the controller's
// forward F (trimmed by sorvane_vr_hand_forward_down_deg) and its side axis
// B onto the controller's down V. A and B are made orthonormal in place.
bool BuildHandTargetRotation(const Matrix& controller, float forward[3], float side[3],
                             Matrix* out);

// The twist of `correction` about `axis` (normalised in place), unwrapped
// and smoothed across frames of one identity, softly limited by
// sorvane_vr_wrist_twist_limit_deg, and split into the rotations of the two
// forearm twist bones: 0.34 and 0.68 of it. False only for missing records.
bool DistributeWristTwist(const Matrix& correction, float axis[3], std::int32_t key_a,
                          std::int32_t key_b, std::uint8_t key_c, WristTwistState* state,
                          Matrix out[2]);

// The hand orientation after a solve.
struct HandOrientationInput {
  Matrix hand = kIdentityMatrix;        // the hand bone's matrix
  Matrix controller = kIdentityMatrix;  // the controller's rotation
  // The stored hand calibration, used when the hand axes fail.
  Matrix calibration = kIdentityMatrix;
  // The hand_chain points (entry 0 the hand), with a flag per usable one.
  const float (*hand_points)[3] = nullptr;
  const std::uint8_t* hand_flags = nullptr;
  std::uint32_t hand_count = 0;
  std::int32_t key_a = 0;
  std::int32_t key_b = -1;
  std::uint8_t key_c = 0;
};

struct HandOrientation {
  // Taken by the hand and every further hand_chain bone.
  Matrix hand_delta = kIdentityMatrix;
  // Multiplied after the stretch deltas of chain entries 4 and 5, each
  // pivoting about W''; identities when the twist failed.
  Matrix twist[2] = {kIdentityMatrix, kIdentityMatrix};
  bool twisted = false;
  // Whether the hand axes gave the target (else the calibration did).
  bool from_hand_axes = false;
};

// Turns the hand of a solved arm to the controller and spreads the roll.
HandOrientation OrientSolvedHand(const TwoBoneArmSolve& solve, const HandOrientationInput& input,
                                 WristTwistState* state);

}  // namespace sorvane::vr::body_ik

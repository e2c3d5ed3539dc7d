#pragma once

// Who owns the player's skateboard (the riding skater, a hand, or nobody),
// the published per-model board mappings, the carry gate, and the render
// anchor generation that makes the first-person anchor be reacquired after
// a mount or a respawn.
//
// Threads: every field of BoardOwnershipState is guarded by
// BoardOwnershipMutex() (the guest render thread publishes mappings and
// captures; the "GPU Commands" thread notifies and queries). `mode`,
// `owner_hand` and `owner_grip_valid` are also read without the mutex by
// the palette capture, so they are atomics, still written under it. The
// render anchor generation and its companions are atomics: an advance
// resets the companions first and then bumps the generation with release;
// readers load the generation first with acquire. The settle count is
// lock-free; the advance and the publisher's gate share a leaf lock, so the
// gate never sees an advance half done.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "vr/body/body.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

// `reason` is a short text for the log lines.
void AdvanceRenderAnchorGenerationForReacquire(const char* reason, std::uint32_t settle_samples);

void NotifyExplicitBoardLoose();

void NotifyConfirmedRidingMount();

void NotifyConfirmedRidingDismount();

void SetSkateboardCarryAllowed(bool allowed);

void RequestTrustedBoardCarryReacquire();

void RequestScriptedBoardCarryReacquire();

void EnforceSkateboardRidingOwnership();

enum class BoardOwnerMode : std::uint8_t { None = 0, Ride = 1, Carry = 2 };

// One pose per board part; entry k is part k relative to the holding hand.
using BoardGrip = std::array<Matrix, kBoardParts>;

// No capture contact work for this long after an explicit loose.
inline constexpr std::int64_t kExplicitLooseHoldNs = 350'000'000;

struct BoardOwnershipState {
  // The owner record.
  std::atomic<BoardOwnerMode> mode{BoardOwnerMode::None};
  std::uint32_t owner_entity = 0;
  std::atomic<std::int32_t> owner_hand{-1};
  BoardGrip owner_grip{};
  std::atomic<bool> owner_grip_valid{false};
  std::uint64_t owner_serial = 1;
  // The capture record.
  std::uint32_t capture_entity = 0;
  std::uint64_t capture_layout_key = 0;
  BoardGrip native_part{};
  std::array<bool, kBoardParts> native_part_present{};
  BoardGrip held_grip{};
  std::int32_t held_hand = -1;
  bool held = false;
  std::uint64_t capture_time_ns = 0;
  // The trusted hand-board relation.
  std::uint32_t trusted_entity = 0;
  std::int32_t trusted_hand = -1;
  bool trusted = false;
  BoardGrip trusted_grip{};
  bool trusted_grip_valid = false;

  std::uint64_t mapping_epoch = 1;
  bool carry_pending = false;
  bool carry_allowed = false;
  std::uint64_t carry_epoch = 0;
  std::uint64_t loose_until_ns = 0;
  BoardMappingMap board_mappings;
};

std::mutex& BoardOwnershipMutex();
// Guarded by BoardOwnershipMutex().
BoardOwnershipState& BoardOwnership();

// Makes `entity`'s hand the board's holder with `grip`; the caller holds
// BoardOwnershipMutex(). A null reason logs as "unknown".
void RestoreTrustedBoardOwnershipLocked(std::uint32_t entity, std::int32_t hand,
                                        const BoardGrip& grip, const char* reason);

// --- Render anchor generation.

// Anchor samples counted after an advance stop at this many.
inline constexpr std::uint32_t kMaxSettleCount = 16;

struct RenderAnchorGenerationState {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> fresh_generation{0};
  std::atomic<std::uint32_t> samples_since_advance{0};
  std::atomic<std::uint32_t> settle_samples{6};
};
RenderAnchorGenerationState& RenderAnchorGeneration();

// The advance alone, without its reacquire line, in the same order (the
// companions reset, then the generation bumped with release); `settle` is
// stored as given. Returns the new generation.
std::uint64_t AdvanceRenderAnchorGeneration(std::uint32_t settle);

// One anchor sample taken: counts toward the settle of an unsettled
// generation.
void CountRenderAnchorSettleSample();

enum class RenderAnchorGate : std::uint8_t {
  Withhold,  // the new generation has not settled
  Fresh,     // first publication of this generation (now marked fresh)
  Publish,   // already fresh, or no advance yet
};
// Whether the anchor publisher may publish; `generation` and `samples`
// (either may be null) receive the values the decision used.
RenderAnchorGate PassRenderAnchorGenerationGate(std::uint64_t* generation, std::uint32_t* samples);

}  // namespace sorvane::vr::body_ik

#pragma once

// The guest-side body frame pass (BeginBoneTransforms): its
// counters, the diagnostic snapshot of the latest pass, the pass state and
// the sample mutex that serialises passes on different guest threads.
//
// Threads: the pass runs on whichever guest thread runs the bone-transform
// routine, possibly several at once. The counters and the diagnostic
// snapshot are relaxed atomics, readable from any thread; the pass state is
// guarded by SampleMutex().

#include <atomic>
#include <cstdint>
#include <mutex>

#include "capture/body_pass_link.h"
#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

// Runs the body pass for one bone-transform call (r3 first instance, r4
// count, r5 palette, r6 source tables) and returns the patches to apply once
// the game's routine returned. Never fails toward the caller.
BoneTransformPatchList BeginBoneTransforms(std::uint8_t* membase, std::uint32_t instances,
                                           std::uint32_t count, std::uint32_t palette,
                                           std::uint32_t source_tables,
                                           std::uint32_t current_instance);

// Each counter only grows.
struct GuestPassCounters {
  std::atomic<std::uint64_t> hooks{0};
  std::atomic<std::uint64_t> invalid{0};
  std::atomic<std::uint64_t> tracking_inactive{0};
  std::atomic<std::uint64_t> owner_direct{0};
  std::atomic<std::uint64_t> owner_fallback{0};
  std::atomic<std::uint64_t> owner_fail{0};
  std::atomic<std::uint64_t> selection_fail{0};
  std::atomic<std::uint64_t> sample_fail{0};
  std::atomic<std::uint64_t> frame_fail{0};
  std::atomic<std::uint64_t> anchor_fail{0};
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> ik_attempts{0};
  std::atomic<std::uint64_t> left_hand{0};
  std::atomic<std::uint64_t> right_hand{0};
  std::atomic<std::uint64_t> patched_bones{0};
};
GuestPassCounters& GuestCounters();

// What the latest pass saw, field by field (a reader may mix two passes).
struct GuestPassDiagnostics {
  std::atomic<std::uint32_t> owner{0};     // the current instance handed in
  std::atomic<std::uint32_t> entity{0};    // the owner entity chosen
  std::atomic<std::uint32_t> tracking{0};  // the snapshot's valid flag, or 0
  std::atomic<std::uint32_t> authored{0};  // its authored-camera-fresh flag, or 0
  std::atomic<std::uint32_t> fp{0};        // sorvane_vr_first_person_body
  std::atomic<std::uint32_t> ik{0};        // sorvane_vr_body_ik
  std::atomic<std::int32_t> height{0};     // skater height in millimetres
};
GuestPassDiagnostics& GuestDiagnostics();

// Written only by the pass, under SampleMutex().
struct GuestPassState {
  // The XR origin generation last acted on.
  std::uint64_t last_origin_generation = 0;
  // The entity whose samples are current.
  std::uint32_t local_skater = 0;
  // The entity the named-arm calibration belongs to.
  std::uint32_t last_calibrated_entity = 0;
  // The role-map line was written for the current samples.
  bool rx2_logged = false;
};
GuestPassState& GuestState();

// Serialises the passes of different guest threads: the outermost lock of
// the pass.
std::mutex& SampleMutex();

// The two calibration resets of an XR origin change: the persistent head
// capture, and both hand calibrations and wrist twist states of the named
// arm.
void ResetPersistentHeadCapture();
void ResetNamedArmCalibration();

}  // namespace sorvane::vr::body_ik

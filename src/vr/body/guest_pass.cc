/*
 * Runs one guest pass over a set of instances: it finds the skater they belong to, measures the
 * skeleton from the palette, patches bones and returns the list of patches. BeginBoneTransforms
 * drives everything, and each stage feeds the next: tracking snapshot, owner, samples, bone table,
 * arm chains and roles, upper body, camera anchor, then head and arms. From the sample check on,
 * the pass holds SampleMutex, which guards the guest state, the sample store and the static bone
 * tables. A stage that fails before the upper body is patched ends the pass with an empty list,
 * while a missing anchor only skips the stages that need it.
 */
#include "vr/body/guest_pass.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "capture/guest/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/anchor_history.h"
#include "vr/body/arm_chains.h"
#include "vr/body/board_capture.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_diagnostics.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/host_calls.h"
#include "vr/body/local_skater.h"
#include "vr/body/named_arm.h"
#include "vr/body/palette_patches.h"
#include "vr/body/render_stream_state.h"
#include "vr/body/rotation_timing.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kMaxInstances = 64;
// A cModelInstance record; its first MeshContext address at +4.
constexpr std::uint32_t kInstanceStride = 40;
constexpr std::uint32_t kInstanceFirstContext = 4;

// Relaxed, because the counters are plain tallies and no other data is published through them.
void Count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

template <typename T, typename V> void Note(std::atomic<T>& field, V value) {
  field.store(static_cast<T>(value), std::memory_order_relaxed);
}

// An early end: one counter, then the diagnostics line.
void EndEarly(std::atomic<std::uint64_t>& counter) {
  Count(counter);
  WriteFirstPersonDiagLine();
}

// A recentring of the tracking space drops the guest calibrations. Only a
// newer generation acts: the generation only grows, and a pass on another
// guest thread may still hold a snapshot read before the last change.
void ApplyOriginGeneration(std::uint64_t generation) {
  // Zero changes nothing. With generation 3 stored, a late snapshot carrying 2 or 3 leaves the
  // calibrations alone, and 4 drops them.
  if (generation == 0) return;
  // This lock is released on return. BeginBoneTransforms takes the same non-recursive mutex later,
  // so the call has to stay ahead of that.
  std::lock_guard lock(SampleMutex());
  GuestPassState& state = GuestState();
  if (generation <= state.last_origin_generation) return;
  state.last_origin_generation = generation;
  ResetPersistentHeadCapture();
  ResetNamedArmCalibration();
  // No accepted owner is 0, so the next pass to compare its owner with this field resets the named
  // arm calibration again, whichever skater it sees.
  state.last_calibrated_entity = 0;
  QEL_LOG_INFO(qel::log::core(),
               "Sorvane VR body: XR origin changed to generation {}; rebuilt guest tracking "
               "calibrations",
               generation);
}

// The owner entity of the instances: the current instance when it has a
// usable world matrix, else the owner of the first instance whose first
// MeshContext maps to an entity that has one. 0 for none.
std::uint32_t FindOwner(const std::uint8_t* membase, std::uint32_t instances, std::uint32_t count,
                        std::uint32_t current_instance, Matrix* world) {
  if (ReadOwnerWorldMatrix(membase, current_instance, world)) {
    Count(GuestCounters().owner_direct);
    return current_instance;
  }
  const HostCalls& host = Host();
  for (std::uint32_t k = 0; k < count; ++k) {
    // For k = 2 the four bytes are read at instances + 40 * 2 + 4, that is 84 bytes in. A failed
    // read, a bad pointer or a failed lookup skips just that instance, and the search goes on.
    std::uint8_t bytes[4];
    if (!native_scene::ReadGuestBytes(
            membase, instances + kInstanceStride * k + kInstanceFirstContext, bytes, 4)) {
      continue;
    }
    const std::uint32_t context = qel::LoadBigEndian<std::uint32_t>(bytes);
    if (!native_scene::IsGuestDataPointer(context)) continue;
    std::uint32_t owner = 0;
    if (!host.lookup_owner || !host.lookup_owner(context, &owner)) continue;
    if (ReadOwnerWorldMatrix(membase, owner, world)) {
      Count(GuestCounters().owner_fallback);
      return owner;
    }
  }
  return 0;
}

}  // namespace

GuestPassCounters& GuestCounters() { return BodyState::Record<GuestPassCounters>(); }

GuestPassDiagnostics& GuestDiagnostics() { return BodyState::Record<GuestPassDiagnostics>(); }

GuestPassState& GuestState() { return BodyState::Record<GuestPassState>(); }

// Held for nearly the whole pass. ApplyVrOwnedUpperBody takes HandoffMutex while this one is held,
// so code that needs both must take this one first or risk a deadlock.
std::mutex& SampleMutex() {
  static std::mutex mutex;
  return mutex;
}

// The returned list carries the palette address even when the pass ends early. All early returns
// come before the list is handed to anything that patches, so they leave it without patches.
BoneTransformPatchList BeginBoneTransforms(std::uint8_t* membase, std::uint32_t instances,
                                           std::uint32_t count, std::uint32_t palette,
                                           std::uint32_t source_tables,
                                           std::uint32_t current_instance) {
  BoneTransformPatchList list;
  list.palette = palette;

  GuestPassCounters& counters = GuestCounters();
  GuestPassDiagnostics& diagnostics = GuestDiagnostics();
  Count(counters.hooks);
  Note(diagnostics.owner, current_instance);
  Note(diagnostics.fp, FLAGS_sorvane_vr_first_person_body_storage_().load() ? 1 : 0);
  Note(diagnostics.ik, FLAGS_sorvane_vr_body_ik_storage_().load() ? 1 : 0);

  using native_scene::IsGuestDataPointer;
  // Checked before any guest memory is read: the count must be 1 to 64 and all three addresses
  // must look like guest data, as the later stages read through them.
  if (!membase || count < 1 || count > kMaxInstances || !IsGuestDataPointer(instances) ||
      !IsGuestDataPointer(palette) || !IsGuestDataPointer(source_tables)) {
    EndEarly(counters.invalid);
    return list;
  }

  TrackingSnapshot snapshot;
  const HostCalls& host = Host();
  const bool read = host.read_tracking_snapshot && host.read_tracking_snapshot(&snapshot);
  Note(diagnostics.tracking, read && snapshot.headValid ? 1 : 0);
  Note(diagnostics.authored, read && snapshot.gameCameraFresh ? 1 : 0);
  if (!read || !snapshot.headValid) {
    EndEarly(counters.tracking_inactive);
    return list;
  }

  ApplyOriginGeneration(snapshot.recenterGeneration);

  Matrix world;
  // The world matrix that proved the owner usable is kept, and serves both the skater selection
  // and the bone tables below.
  const std::uint32_t owner = FindOwner(membase, instances, count, current_instance, &world);
  if (owner == 0) {
    EndEarly(counters.owner_fail);
    return list;
  }

  Note(diagnostics.entity, owner);
  bool switched = false;
  if (!SelectLocalSkater(owner, world, snapshot, &switched)) {
    EndEarly(counters.selection_fail);
    return list;
  }

  const std::uint64_t layout_key =
      ComputeInstanceLayoutKey(membase, instances, count, source_tables);

  // Held until return, because the static tables and the store are in use right up to the last
  // diagnostic.
  std::lock_guard lock(SampleMutex());
  GuestPassState& state = GuestState();
  // A new local skater takes over the persistent calibrations of the
  // previous one, once per switch, before its samples are built.
  if (state.local_skater != 0 && owner != state.local_skater) {
    RebindPersistentVrBodyStateToEntity(state.local_skater, owner);
  }
  if (owner != state.last_calibrated_entity) {
    state.last_calibrated_entity = owner;
    ResetNamedArmCalibration();
  }

  SkaterSampleStore& store = SampleStore();
  // Samples are rebuilt only for another skater or a changed instance layout; otherwise the pass
  // reuses those in the store.
  if (owner != state.local_skater || layout_key != store.layout_key) {
    state.local_skater = owner;
    store.layout_key = layout_key;
    EmptySampleStore();
    if (!BuildSamples(membase, instances, count, source_tables)) {
      EndEarly(counters.sample_fail);
      return list;
    }
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane VR body: captured {} weighted skater samples across {} source bones",
                 store.samples.size(), store.source_bone_count);
  }

  // Two bone tables of about 60 KiB each are too large for a guest stack;
  // the sample mutex serialises their use.
  static const BoneSampleTable kEmptyTable;
  static BoneSampleTable t1;
  // The static table outlives the call, so it is wiped first; entries left from the last pass
  // could otherwise pass for current ones.
  t1 = kEmptyTable;
  if (!BuildBoneSampleTable(membase, palette, world, &t1)) {
    EndEarly(counters.frame_fail);
    return list;
  }
  const float h = t1.world_height;
  // Stored in thousandths, so 1.75 becomes 1750. Negative heights become 0, and those above 100000
  // are capped so that the product fits the 32-bit integer.
  Note(diagnostics.height,
       h > 100000.0f ? 100000000 : static_cast<std::int32_t>(std::max(h, 0.0f) * 1000.0f));

  CaptureNativeBoard(t1, owner);

  // Arm chains: the standard skeleton's when the table bears it out.
  const ArmChainMap named = FindNamedArmChainMap(t1);
  const ArmChainMap direct = MakeDirectArmChainMap(t1);
  const bool direct_taken = direct.valid;
  // The direct map wins whenever it is valid. The named one may be invalid too, so the code below
  // tests chosen.valid before it reads a chain.
  const ArmChainMap& chosen = direct_taken ? direct : named;

  BodyRoleMap detected = DetectBodyRoleMap(t1);
  if (chosen.valid) {
    static constexpr int kRoleChainEntries[4] = {0, 1, 3, 6};
    for (int side = 0; side < 2; ++side) {
      for (int k = 0; k < 4; ++k) {
        // Slot 0, the neck, keeps its detected bone. Side 0 fills slots 1 to 4 and side 1 slots 5
        // to 8: side 1 with k = 2 puts chain entry 3 into slot 7.
        detected.bone[1 + 4 * side + k] = chosen.sides[side].chain[kRoleChainEntries[k]];
      }
    }
  }
  // Voting comes before resolving, so a role that locks in this pass already counts in it. At pass
  // 10 a bone needs 7 votes, as 7 * 3 reaches 10 * 2 and 6 * 3 does not.
  VoteBodyRoleMap(detected);
  BodyRoleMap resolved;
  for (int i = 0; i < kBodyRoleSlots; ++i) resolved.bone[i] = ResolveBodyRole(i, detected);
  // In this function the resolved roles go only to this diagnostic and the log line at the end.
  // The arm solver works from the chosen chains, so a bone override does not steer it here.
  WriteRigHierarchyDiagnostic(t1, detected, resolved, owner);

  const bool guard = host.is_wipeout_guard_active && host.is_wipeout_guard_active();
  const bool ready = StreamState().scene_ready.load();
  // Both settings are read once, so the upper body, head and arm stages agree even if a setting
  // changes during the pass.
  const bool ik = FLAGS_sorvane_vr_body_ik_storage_().load();
  const bool render_owned = FLAGS_sorvane_vr_render_owned_upper_body_storage_().load();
  static BoneSampleTable t2_table;
  const BoneSampleTable* skinned = &t1;
  // While the guard is active no stage patches a bone and the game's pose stands. With a
  // render-owned upper body the capture also waits for the scene to be ready; without one it
  // starts at once.
  if (ik && !guard && (ready || !render_owned)) {
    ApplyVrOwnedUpperBody(membase, &list, t1, owner);
    // The palette now holds the VR-owned upper body; T2 is what it skins.
    // Only the samples of the entries the VR-owned body changed are posed
    // again, and T1 stands for T2 when it changed none; a copy of a table
    // moves some 60 KiB.
    const BoneSampleTable* table = RebuildBoneSampleTable(membase, palette, world, t1, &t2_table);
    // A null result keeps T1 as the table for the later stages.
    if (table) skinned = table;
  }
  const BoneSampleTable& t2 = *skinned;

  float shoulder_midpoint[3] = {0.0f, 0.0f, 0.0f};
  bool shoulder_valid = false;
  if (chosen.valid) {
    const std::int32_t a = chosen.sides[0].chain[0];
    const std::int32_t b = chosen.sides[1].chain[0];
    // The range test comes first because the chain entries index the bone array directly. If
    // either shoulder fails, the midpoint stays zero and shoulder_valid tells the anchor code so.
    if (a >= 0 && b >= 0 && a < static_cast<std::int32_t>(kMaxSourceBones) &&
        b < static_cast<std::int32_t>(kMaxSourceBones) && t2.bones[a].valid && t2.bones[b].valid) {
      for (int k = 0; k < 3; ++k) {
        shoulder_midpoint[k] = 0.5f * (t2.bones[a].model_centroid[k] + t2.bones[b].model_centroid[k]);
      }
      shoulder_valid = true;
    }
  }

  Matrix anchor = kIdentityMatrix;
  bool anchored = false;
  if (guard) {
    anchored = MakeRagdollCameraAnchor(t1, owner, &anchor);
  } else {
    Matrix result = kIdentityMatrix;
    if (MakeBodyCameraAnchor(t2, snapshot, owner, shoulder_midpoint, shoulder_valid, &result)) {
      anchored = true;
      // The unblended anchor is tracked first, then blended; the blended one is what the stages
      // below use.
      TrackRagdollAnchor(t1, owner, result);
      bool hard_respawn = false;
      anchor = BlendRagdollCameraRecovery(&anchor, owner, result, t1.world_height, &hard_respawn);
      if (hard_respawn) {
        // Continuity is cleared before the anchor is made again, so the second attempt does not
        // start from the state before the respawn. Should that attempt fail, the blended anchor
        // stays.
        ClearBodyAnchorLockContinuity();
        Matrix rebuilt = result;
        if (MakeBodyCameraAnchor(t2, snapshot, owner, shoulder_midpoint, shoulder_valid,
                                 &rebuilt)) {
          anchor = rebuilt;
          TrackRagdollAnchor(t1, owner, anchor);
        }
        // Runs last because it takes the final anchor, whether rebuilt or blended.
        ResetActiveVrStateAfterHardWipeoutRespawn(owner, anchor);
      }
    }
  }

  if (!anchored) {
    // Upper body patches made above remain in the list; only the head, the arms, the offset and
    // the publishing are skipped.
    Count(counters.anchor_fail);
  } else {
    WriteRotationTimingCsv(guard ? t1 : t2, snapshot, anchor, chosen, owner);
    float offset[3] = {0.0f, 0.0f, 0.0f};
    bool offset_ok = false;
    if (!guard) {
      // Needed before the head, which subtracts this offset from the headset's travel: 0.30 of
      // travel with an offset of 0.10 leaves 0.20 for the head bones.
      offset_ok = ComputeRoomscaleOffset(t2, snapshot, anchor, offset);
      if (ik && !render_owned) {
        ApplyVrOwnedHead(membase, &list, t2, snapshot, anchor, owner, offset);
      }
    }
    // Depends on neither the guard nor the IK setting, so a ragdoll anchor is published as well.
    if (FLAGS_sorvane_vr_first_person_body_storage_().load()) {
      RecordBodyAnchorSample(owner, anchor, snapshot);
      if (host.publish_body_anchor) host.publish_body_anchor(anchor);
      Count(counters.published);
    }
    if (!guard && ik && !render_owned) {
      Count(counters.ik_attempts);
      const float strength = static_cast<float>(
          std::clamp(FLAGS_sorvane_vr_body_ik_strength_storage_().load(), 0.0, 1.0));
      const std::int32_t s = FLAGS_sorvane_vr_swap_hands_storage_().load() ? 1 : 0;
      const bool tracked[2] = {snapshot.leftHandValid, snapshot.rightHandValid};
      const Matrix* poses[2] = {&snapshot.leftHandPose, &snapshot.rightHandPose};
      for (std::int32_t side = 0; side < 2; ++side) {
        // Side is the body's arm and hand the controller. Unswapped, sides 0 and 1 take hands 0
        // and 1; swapped, s is 1 and they take hands 1 and 0.
        const std::int32_t hand = side == 0 ? s : 1 - s;
        // Tracking is tested by controller, so losing one hand leaves only the arm it drives
        // unsolved.
        if (!chosen.valid || !tracked[hand]) continue;
        // Counted by the arm that is solved, not by the controller driving it.
        Count(side == 0 ? counters.left_hand : counters.right_hand);
        const Matrix target = native_scene::MulMatrix4x4(*poses[hand], anchor);
        SolveNamedArm(membase, &list, &t2, &chosen.sides[side], &target, side, hand, strength,
                      offset);
      }
      // Comes after the head and both arms, and is left out when no offset could be computed.
      if (offset_ok) ApplyRoomscaleOffsetPatches(membase, &list, &t2, offset);
    }
  }

  counters.patched_bones.fetch_add(list.count, std::memory_order_relaxed);
  WriteArmIkDiagnostic(t2, named, direct, chosen, snapshot, list);

  // Waits for 10 voted passes, the first at which VoteBodyRoleMap can lock a role, so the logged
  // roles have had a chance to settle.
  if (FLAGS_sorvane_vr_body_ik_log_storage_().load() && !state.rx2_logged &&
      BodyRoleVoteFrames() >= 10) {
    state.rx2_logged = true;
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane VR body RX2 map: named={} direct_fallback={} score={} neck={} "
                 "L[shoulder={} arm={} fore={} hand={}] R[shoulder={} arm={} fore={} hand={}]",
                 chosen.valid ? 1 : 0, direct_taken ? 1 : 0, chosen.score, resolved.bone[0],
                 resolved.bone[1], resolved.bone[2], resolved.bone[3], resolved.bone[4],
                 resolved.bone[5], resolved.bone[6], resolved.bone[7], resolved.bone[8]);
  }

  WriteFirstPersonDiagLine();
  return list;
}

}  // namespace sorvane::vr::body_ik

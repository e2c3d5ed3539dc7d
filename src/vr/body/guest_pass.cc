#include "vr/body/guest_pass.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "capture/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "vr/body/board_capture.h"
#include "vr/body/body_settings.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/host_calls.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kMaxInstances = 64;
// A cModelInstance record; its first MeshContext address at +4.
constexpr std::uint32_t kInstanceStride = 40;
constexpr std::uint32_t kInstanceFirstContext = 4;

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
  if (generation == 0) return;
  std::lock_guard lock(SampleMutex());
  GuestPassState& state = GuestState();
  if (generation <= state.last_origin_generation) return;
  state.last_origin_generation = generation;
  ResetPersistentHeadCapture();
  ResetNamedArmCalibration();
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

GuestPassCounters& GuestCounters() {
  static GuestPassCounters counters;
  return counters;
}

GuestPassDiagnostics& GuestDiagnostics() {
  static GuestPassDiagnostics diagnostics;
  return diagnostics;
}

GuestPassState& GuestState() {
  static GuestPassState state;
  return state;
}

std::mutex& SampleMutex() {
  static std::mutex mutex;
  return mutex;
}

void ResetGuestPassStateForTesting() {
  GuestPassCounters& c = GuestCounters();
  for (auto* counter :
       {&c.hooks, &c.invalid, &c.tracking_inactive, &c.owner_direct, &c.owner_fallback,
        &c.owner_fail, &c.selection_fail, &c.sample_fail, &c.frame_fail, &c.anchor_fail,
        &c.published, &c.ik_attempts, &c.left_hand, &c.right_hand, &c.patched_bones}) {
    counter->store(0);
  }
  GuestPassDiagnostics& d = GuestDiagnostics();
  for (auto* field : {&d.owner, &d.entity, &d.tracking, &d.authored, &d.fp, &d.ik}) {
    field->store(0);
  }
  d.height.store(0);
  std::lock_guard lock(SampleMutex());
  GuestState() = GuestPassState{};
  SampleStore().layout_key = 0;
  EmptySampleStore();
}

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
  t1 = kEmptyTable;
  if (!BuildBoneSampleTable(membase, palette, world, &t1)) {
    EndEarly(counters.frame_fail);
    return list;
  }
  const float h = t1.world_height;
  Note(diagnostics.height,
       h > 100000.0f ? 100000000 : static_cast<std::int32_t>(std::max(h, 0.0f) * 1000.0f));

  CaptureNativeBoard(t1, owner);

  // The arm chains, the anchor and the named arms of the accepted skater
  // follow here.
  WriteFirstPersonDiagLine();
  return list;
}

}  // namespace sorvane::vr::body_ik

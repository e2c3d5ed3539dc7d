#pragma once

// Whole hooked calls of the VR body's guest pass over a loaded fuzz arena
// (sorvane_body_samples_input.h), each the pass, the game's routine (here
// nothing but the palette animated between calls) and the restore, with the rules every palette write keeps: the
// pass writes nothing outside the 512 entries of the palette, and only
// entries of bones it listed; its list holds at most 192 bones below 512;
// the restore gives every byte of the arena back. Shared by the fuzz target
// and the test of its committed seed.
//
// Threads: the caller's; the body host table below answers from globals
// set before the calls.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel_test/guest_address_space.h"
#include "sorvane_body_samples_input.h"
#include "vr/body/body.h"
#include "vr/body/guest_pass.h"
#include "vr/body/host_calls.h"
#include "vr/body/local_skater.h"
#include "vr/body/palette_patches.h"
#include "vr/vr_shared_state.h"

namespace sorvane::fuzz {

namespace body_pass_internal {
inline vr::TrackingSnapshot& Snapshot() {
  static vr::TrackingSnapshot snapshot;
  return snapshot;
}
inline std::atomic<std::int64_t>& Clock() {
  static std::atomic<std::int64_t> ns{100'000'000'000};
  return ns;
}
}  // namespace body_pass_internal

// The host of the passes: a tracked headset with a fresh game camera at the
// owner, a clock that moves 11 ms a read, no identity store.
inline const vr::body_ik::HostCalls& BodyPassHost() {
  static const vr::body_ik::HostCalls calls = [] {
    vr::body_ik::HostCalls c;
    c.read_tracking_snapshot = [](vr::TrackingSnapshot* out) {
      *out = body_pass_internal::Snapshot();
      return true;
    };
    c.steady_clock_ns = [] { return body_pass_internal::Clock().fetch_add(11'000'000); };
    c.lookup_owner = [](std::uint32_t, std::uint32_t*) { return false; };
    return c;
  }();
  return calls;
}

inline std::vector<std::uint8_t> ArenaBytes(qel::test::GuestAddressSpace& space) {
  std::vector<std::uint8_t> bytes(kArenaBytes, 0);
  for (std::uint32_t page = 0; page < kArenaPages; ++page) {
    if (IsArenaHole(page)) continue;
    std::memcpy(bytes.data() + page * kArenaPageBytes, space.at(kArenaBase + page * kArenaPageBytes),
                kArenaPageBytes);
  }
  return bytes;
}

// The game's animation between calls: every palette entry in the arena
// whose translation x is finite moves by `step`, so that what the pass
// holds differs from what the game wrote.
inline void AnimatePalette(qel::test::GuestAddressSpace& space, std::uint32_t palette, float step) {
  for (std::uint32_t b = 0; b < vr::body_ik::kMaxSourceBones; ++b) {
    const std::uint64_t word = std::uint64_t{palette} + 64ull * b + 48;
    if (word < kArenaBase || word + 4 > std::uint64_t{kArenaBase} + kArenaBytes) continue;
    const std::uint32_t at = static_cast<std::uint32_t>(word);
    // The palette need not be aligned: a word's last byte may lie on the
    // page after its first, which may be a hole.
    if (IsArenaHole((at - kArenaBase) / kArenaPageBytes) ||
        IsArenaHole((at + 3 - kArenaBase) / kArenaPageBytes)) {
      continue;
    }
    const float x = qel::LoadBigEndian<float>(space.at(at));
    if (std::isfinite(x)) qel::StoreBigEndian<float>(space.at(at), x + step);
  }
}

// Runs `calls` hooked calls with BodyPassHost() installed by the caller;
// null when every rule held, else the rule broken. `patched` counts the
// bones the passes listed.
inline const char* RunBodyPasses(qel::test::GuestAddressSpace& space,
                                 const BodySamplesFuzzHeader& header, int calls,
                                 std::uint32_t* patched) {
  namespace body = vr::body_ik;
  std::uint8_t* base = space.base();
  body::Matrix world;
  if (body::ReadOwnerWorldMatrix(base, header.owner, &world)) {
    vr::TrackingSnapshot& snapshot = body_pass_internal::Snapshot();
    snapshot = vr::TrackingSnapshot{};
    snapshot.headValid = true;
    snapshot.gameCameraFresh = true;
    for (int k = 0; k < 3; ++k) snapshot.gameCamera.m[12 + k] = world.m[12 + k];
  }
  for (int call = 0; call < calls; ++call) {
    if (call > 0) AnimatePalette(space, header.palette, 0.01f);
    const std::vector<std::uint8_t> before = ArenaBytes(space);
    const body::BoneTransformPatchList list =
        body::BeginBoneTransforms(base, header.instances, header.count, header.palette,
                                  header.source_tables, header.owner);
    if (list.palette != header.palette) return "the list names another palette";
    if (list.count > body::kMaxBonePatches) return "more patches than the list holds";
    bool listed[body::kMaxSourceBones] = {};
    for (std::uint32_t i = 0; i < list.count; ++i) {
      if (list.entries[i].bone >= body::kMaxSourceBones) return "a patch of a bone beyond 511";
      listed[list.entries[i].bone] = true;
    }
    if (patched) *patched += list.count;
    const std::vector<std::uint8_t> during = ArenaBytes(space);
    for (std::uint32_t at = 0; at < kArenaBytes; ++at) {
      if (during[at] == before[at]) continue;
      const std::uint64_t address = std::uint64_t{kArenaBase} + at;
      if (address < header.palette ||
          address >= std::uint64_t{header.palette} + 64ull * body::kMaxSourceBones) {
        return "a pass wrote outside the palette's 512 entries";
      }
      if (!listed[(address - header.palette) / 64]) return "a pass wrote a bone it did not list";
    }
    body::ApplyBoneTransformPatches(base, list);
    if (ArenaBytes(space) != before) return "the restore did not give the palette back";
  }
  return nullptr;
}

}  // namespace sorvane::fuzz

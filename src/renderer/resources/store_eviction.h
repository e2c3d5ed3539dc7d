#pragma once

// Keeps the decoded-resource stores inside their count and byte budgets by
// least-recently-used eviction, guarded by an idle time that a running
// estimate of the native frame rate turns into frames, and empties the
// texture or mesh store when the debug dialog asks.
//
// Every frame the frame callback calls ReleaseRetiredAndFlushCaches early,
// and after the prewarm commit UpdateFrameRateEstimate, EvictTexStore,
// EvictMeshStore and EvictCubeStore, in this order.
//
// Threads: "GPU Commands" only, except the eviction counter (atomic, read
// by the frame statistics) and the flush requests (atomics of the capture).

#include <cstdint>
#include <vector>

#include "qel/graphics/native_rhi.h"
#include "renderer/resource_stores.h"

namespace sorvane::native_scene {

void ReleaseRetiredAndFlushCaches(const qel::graphics::NativeGuestOutputRenderContext& context);
void UpdateFrameRateEstimate(std::uint64_t native_frame);
void EvictTexStore(std::uint64_t native_frame);
void EvictMeshStore(std::uint64_t native_frame);
void EvictCubeStore(std::uint64_t native_frame);

// Store-clock nanoseconds since `stamp_ns`.
std::int64_t NanosecondsSince(std::int64_t stamp_ns);

// Entries evicted from the texture and cube stores.
std::uint64_t TextureEvictions();

// What the drawing code clears with the texture store (its auxiliary
// texture tables); null: nothing.
void SetTextureFlushHook(void (*hook)());

// Bytes a texture entry keeps on the device: its texels (block formats by
// 4x4 block), a third more with mips, at most 0xFFFFFFFF; 0 without a
// texture.
std::uint32_t TextureEntryBytes(const TextureEntry& entry);

// Idle frames before an entry may be evicted, at the current estimate.
std::uint64_t TextureIdleFrames(bool pressure);
std::uint64_t MeshIdleFrames(bool pressure);
double FrameRateEstimate();

// One eviction candidate: compared by last-used frame, then key.
struct EvictionCandidate {
  std::uint64_t last_used = 0;
  std::uint64_t key = 0;
  bool operator<(const EvictionCandidate& other) const {
    return last_used != other.last_used ? last_used < other.last_used : key < other.key;
  }
};
// Puts the `k` smallest candidates first (in any order).
using CandidateSelector = void (*)(std::vector<EvictionCandidate>& candidates, std::size_t k);
void SelectOldestCandidates(std::vector<EvictionCandidate>& candidates, std::size_t k);
// EvictTexStore with another selection (benchmarks).
void EvictTexStoreWith(std::uint64_t native_frame, CandidateSelector select);

struct StoreLruState {
  bool active = false;
  std::uint64_t next_recount = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t next_pass = 0;
  std::uint64_t evicted_in_phase = 0;
};
StoreLruState TexStoreLru();
StoreLruState MeshStoreLru();

// Tests and benchmarks: the estimate, and everything back to the start.
void SetFrameRateEstimateForTesting(double frames_per_second);

}  // namespace sorvane::native_scene

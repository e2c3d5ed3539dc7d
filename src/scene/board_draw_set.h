#pragma once

// The board draw set: the (mesh, MeshContext) pairs of the local skater's
// board draws, published by the VR presentation's skater detection and
// copied by the dynamic item interpolation, which keys those draws by
// identity. Empty until the publisher fills it.
//
// Threads: the publisher and the guest render thread; the set's own mutex
// guards every access.

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace sorvane::native_scene {

constexpr std::uint64_t BoardDrawKey(std::uint32_t mesh, std::uint32_t ctx) {
  return std::uint64_t{mesh} | (std::uint64_t{ctx} << 32);
}

struct BoardDrawSet {
  std::mutex mutex;
  std::unordered_set<std::uint64_t> keys;  // BoardDrawKey
};

inline BoardDrawSet& GetBoardDrawSet() {
  static BoardDrawSet set;
  return set;
}

// Replaces the published set.
inline void PublishBoardDrawSet(const std::unordered_set<std::uint64_t>& keys) {
  BoardDrawSet& set = GetBoardDrawSet();
  std::lock_guard lock(set.mutex);
  set.keys = keys;
}

// Copies the published set into `out` (storage kept).
inline void CopyBoardDrawSet(std::unordered_set<std::uint64_t>& out) {
  BoardDrawSet& set = GetBoardDrawSet();
  std::lock_guard lock(set.mutex);
  out.clear();
  out.insert(set.keys.begin(), set.keys.end());
}

}  // namespace sorvane::native_scene

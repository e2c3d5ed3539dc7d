#pragma once

// The stretch samples of skinned meshes: per mesh, up to 32 vertices as the
// mesh decoder read them (position and the raw blend words), with the
// fingerprint of the decode they came from. The decoder stores a record at
// each decode of a skinned mesh; the scene assembly's stretch guard skins
// them with an item's palette to veto palettes that tear the mesh apart.
//
// Threads: any thread; one mutex guards the map, held only to copy a record.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace sorvane::native_scene {

inline constexpr std::size_t kMaxSkinnedSampleVertices = 32;
inline constexpr std::size_t kMaxSkinnedSampleMeshes = 4096;

struct SkinnedSampleVertex {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  // The blend weight and index bytes as one word each, the first byte in
  // memory in the high bits.
  std::uint32_t weights = 0;
  std::uint32_t indices = 0;
};

struct SkinnedSampleRecord {
  SkinnedSampleVertex samples[kMaxSkinnedSampleVertices];
  std::uint32_t count = 0;
  std::uint64_t fp = 0;
};

struct SkinnedSamples {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, SkinnedSampleRecord> by_mesh;  // guarded by mutex
};

inline SkinnedSamples& skinned_samples() {
  static SkinnedSamples samples;
  return samples;
}

// Stores the mesh's record; the map is emptied when it holds more than
// 4096 meshes.
inline void StoreSkinnedSamples(std::uint32_t mesh, const SkinnedSampleRecord& record) {
  SkinnedSamples& s = skinned_samples();
  std::lock_guard lock(s.mutex);
  if (s.by_mesh.empty()) s.by_mesh.reserve(kMaxSkinnedSampleMeshes);
  if (s.by_mesh.size() > kMaxSkinnedSampleMeshes) s.by_mesh.clear();
  s.by_mesh.insert_or_assign(mesh, record);
}

// Copies the mesh's record; false when there is none.
inline bool CopySkinnedSamples(std::uint32_t mesh, SkinnedSampleRecord& out) {
  SkinnedSamples& s = skinned_samples();
  std::lock_guard lock(s.mutex);
  const auto it = s.by_mesh.find(mesh);
  if (it == s.by_mesh.end()) return false;
  out = it->second;
  return true;
}

inline void ClearSkinnedSamples() {
  SkinnedSamples& s = skinned_samples();
  std::lock_guard lock(s.mutex);
  s.by_mesh.clear();
}

}  // namespace sorvane::native_scene

#pragma once

// The mesh decode cache: decoded captured items kept per mesh across frames,
// so that a mesh drawn again costs a lookup and a revalidation, not a decode.
// Built empty with the native scene's settings; the MeshContext read fills
// it, and resetting the capture state empties it.

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// One decoded mesh. Frame numbers are the scene frame counter.
struct MeshDecodeCacheEntry {
  CapturedItem item;
  std::uint64_t revalidate_at_frame = 0;
  std::uint64_t expire_at_frame = 0;
};

struct MeshDecodeCache {
  // The decode-cache mutex: guards only `entries`, and is never held while
  // the capture mutex is taken.
  std::mutex mutex;
  std::unordered_map<std::uint32_t, MeshDecodeCacheEntry> entries;  // by mesh address
};

// The process's one cache, constructed after the native scene's settings
// at static initialisation and destroyed at exit.
MeshDecodeCache& GetMeshDecodeCache();

}  // namespace sorvane::native_scene

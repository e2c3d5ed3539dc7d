/*
 * Keeps the pairs in one ordered map behind its own mutex, held as a record of CaptureState; the
 * writer and the reader both reach it through handle_map().
 */
#include "capture/stores/texture_handle_map.h"

#include "capture/capture_state_owner.h"

#include <map>
#include <mutex>

namespace sorvane::native_scene {

namespace {

// Both functions must apply this mask, so that 0x8000000000000005 and 5 meet at key 5.
constexpr std::uint64_t kHandleKeyMask = ~(std::uint64_t{1} << 63);

struct TextureHandleMap {
  std::mutex mutex;
  std::map<std::uint64_t, std::uint32_t> objects;  // guarded by mutex
};

TextureHandleMap& handle_map() {
  return CaptureState::Record<TextureHandleMap>();
}

}  // namespace

void RecordPointerPair(std::uint64_t handle, std::uint32_t texture_object) {
  // Lookup answers 0 for "none", so a stored zero could not be told apart and would replace a good
  // object.
  if (texture_object == 0) return;
  TextureHandleMap& map = handle_map();
  std::lock_guard lock(map.mutex);
  map.objects[handle & kHandleKeyMask] = texture_object;
}

std::uint32_t LookupTextureHandle(std::uint64_t handle) {
  TextureHandleMap& map = handle_map();
  std::lock_guard lock(map.mutex);
  const auto found = map.objects.find(handle & kHandleKeyMask);
  return found == map.objects.end() ? 0 : found->second;
}

}  // namespace sorvane::native_scene

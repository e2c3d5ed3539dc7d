/*
 * Keeps the scene frame number as one atomic inside a record of the capture state.
 */
#include "capture/scene_frame.h"

#include "capture/capture_state_owner.h"

#include <atomic>

namespace sorvane::native_scene {

namespace {
struct SceneFrame {
  std::atomic<std::uint64_t> number{0};
};
std::atomic<std::uint64_t>& scene_frame() { return CaptureState::Record<SceneFrame>().number; }
}  // namespace

std::uint64_t SceneFrameNumber() { return scene_frame().load(std::memory_order_relaxed); }

std::uint64_t AdvanceSceneFrameNumber() {
  // fetch_add returns the old value, so the first call, from 0, returns 1.
  return scene_frame().fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace sorvane::native_scene

#include "capture/scene_frame.h"

#include <atomic>

namespace sorvane::native_scene {

namespace {
std::atomic<std::uint64_t> scene_frame_{0};
}  // namespace

std::uint64_t SceneFrameNumber() { return scene_frame_.load(std::memory_order_relaxed); }

std::uint64_t AdvanceSceneFrameNumber() {
  return scene_frame_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void ResetSceneFrameNumberForTesting() { scene_frame_.store(0, std::memory_order_relaxed); }

}  // namespace sorvane::native_scene

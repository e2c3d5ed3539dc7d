/*
 * Keeps one camera position in three separate float atomics: PublishCameraPosition stores them and
 * PublishedCameraPosition loads them one component at a time with relaxed order, so no mutex is
 * needed and no other memory access is ordered.
 */
#include "capture/published_camera.h"

#include <atomic>

namespace sorvane::native_scene {

namespace {
std::atomic<float> camera_x_{0.0f};
std::atomic<float> camera_y_{0.0f};
std::atomic<float> camera_z_{0.0f};
}  // namespace

void PublishCameraPosition(const CameraPosition& position) {
  camera_x_.store(position.x, std::memory_order_relaxed);
  camera_y_.store(position.y, std::memory_order_relaxed);
  camera_z_.store(position.z, std::memory_order_relaxed);
}

CameraPosition PublishedCameraPosition() {
  return {camera_x_.load(std::memory_order_relaxed), camera_y_.load(std::memory_order_relaxed),
          camera_z_.load(std::memory_order_relaxed)};
}

}  // namespace sorvane::native_scene

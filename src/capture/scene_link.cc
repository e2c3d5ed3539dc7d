#include "capture/scene_link.h"

#include <mutex>

namespace sorvane::native_scene {

namespace {

std::mutex link_mutex;
SceneLink registered_link;  // guarded by link_mutex

}  // namespace

SceneLink CurrentSceneLink() {
  std::lock_guard lock(link_mutex);
  return registered_link;
}

void RegisterSceneLink(const SceneLink& link) {
  std::lock_guard lock(link_mutex);
  registered_link = link;
}

void RequestSceneDrop() {
  // Called without the lock: the scene takes its own mutex.
  if (const SceneLink link = CurrentSceneLink(); link.drop_published_scene) {
    link.drop_published_scene();
  }
}

}  // namespace sorvane::native_scene

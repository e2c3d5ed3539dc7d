#include <mutex>

#include "scene/body_query_link.h"
#include "scene/vr_camera_link.h"

namespace sorvane::native_scene {

namespace {
std::mutex link_mutex;
VrCameraLink vr_camera_link;    // guarded by link_mutex
BodyQueryLink body_query_link;  // guarded by link_mutex
}  // namespace

void RegisterVrCameraLink(const VrCameraLink& link) {
  std::lock_guard lock(link_mutex);
  vr_camera_link = link;
}

VrCameraLink CurrentVrCameraLink() {
  std::lock_guard lock(link_mutex);
  return vr_camera_link;
}

void RegisterBodyQueryLink(const BodyQueryLink& link) {
  std::lock_guard lock(link_mutex);
  body_query_link = link;
}

BodyQueryLink CurrentBodyQueryLink() {
  std::lock_guard lock(link_mutex);
  return body_query_link;
}

}  // namespace sorvane::native_scene

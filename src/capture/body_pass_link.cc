#include "capture/body_pass_link.h"

#include <mutex>

namespace sorvane::vr::body_ik {

namespace {

std::mutex link_mutex;
BodyPassLink registered_link;  // guarded by link_mutex

}  // namespace

void RegisterBodyPassLink(const BodyPassLink& link) {
  std::lock_guard lock(link_mutex);
  registered_link = link;
}

BodyPassLink CurrentBodyPassLink() {
  std::lock_guard lock(link_mutex);
  return registered_link;
}

}  // namespace sorvane::vr::body_ik

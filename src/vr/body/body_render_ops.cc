#include "vr/body/body_render_ops.h"

#include <atomic>
#include <forward_list>
#include <mutex>

namespace sorvane::vr::body_ik {

namespace {

const BodyRenderOps kNoOps{};

std::mutex registered_mutex;
std::forward_list<BodyRenderOps> registered;  // guarded by registered_mutex
std::atomic<const BodyRenderOps*> current{&kNoOps};

}  // namespace

void RegisterBodyRenderOps(const BodyRenderOps& ops) {
  std::lock_guard lock(registered_mutex);
  registered.push_front(ops);
  current.store(&registered.front(), std::memory_order_release);
}

const BodyRenderOps& CurrentBodyRenderOps() { return *current.load(std::memory_order_acquire); }

}  // namespace sorvane::vr::body_ik

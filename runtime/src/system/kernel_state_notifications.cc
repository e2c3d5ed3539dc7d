// The kernel state's notification listeners, title-terminate routines and
// guest fibers.

#include <algorithm>

#include "fmt/format.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xnotify_listener.h"

namespace qel::system {

namespace {

// The start-up notifications the first listener for system notifications
// receives: (id, data) in this order.
constexpr std::pair<std::uint32_t, std::uint32_t> kStartupNotifications[] = {
    {9, 1}, {9, 0}, {10, 1}, {10, 1}, {18, 0}, {18, 0}, {19, 0}, {19, 0},
};

}  // namespace

// Listing the listener and queuing its start-up entries share one hold of the lock, so
// BroadcastNotification can reach it only after those entries are queued. A listener registered
// twice is listed twice.
void KernelState::RegisterNotifyListener(XNotifyListener* listener) {
  auto global_lock = global_critical_region_.Acquire();
  notify_listeners_.push_back(retain_object(listener));
  // Bit 0 of the mask selects the listener for the start-up set. The flag belongs to the kernel
  // state, so the set goes out once: a first listener with mask 2 leaves it for a later one, and a
  // second with mask 1 gets none.
  if (!has_notified_startup_ && (listener->mask() & 1)) {
    has_notified_startup_ = true;
    for (const auto& [id, data] : kStartupNotifications) listener->EnqueueNotification(id, data);
  }
}

void KernelState::UnregisterNotifyListener(XNotifyListener* listener) {
  auto global_lock = global_critical_region_.Acquire();
  // Matches by object identity and drops one entry; an unlisted listener changes nothing.
  auto it = std::find_if(notify_listeners_.begin(), notify_listeners_.end(),
                         [listener](const auto& entry) { return entry.get() == listener; });
  if (it != notify_listeners_.end()) notify_listeners_.erase(it);
}

void KernelState::BroadcastNotification(std::uint32_t id, std::uint32_t data) {
  std::vector<object_ref<XNotifyListener>> listeners;
  {
    auto global_lock = global_critical_region_.Acquire();
    QEL_LOG_DEBUG(log::sys(), "BroadcastNotification(id={:#x}, data={}) to {} listeners", id, data,
                  notify_listeners_.size());
    // The copy holds a reference to each listener, so one unregistered in the meantime stays alive
    // and still receives this notification.
    listeners = notify_listeners_;
  }
  for (const auto& listener : listeners) listener->EnqueueNotification(id, data);
}

// The guest's registrations come from any of its threads; the list is
// guarded like the other registries.
void KernelState::RegisterTitleTerminateNotification(std::uint32_t routine,
                                                     std::uint32_t priority) {
  auto global_lock = global_critical_region_.Acquire();
  terminate_notifications_.push_back({routine, priority});
}

void KernelState::RemoveTitleTerminateNotification(std::uint32_t routine) {
  auto global_lock = global_critical_region_.Acquire();
  // Takes the first entry with this routine, whatever its priority; a routine registered twice
  // needs two removals.
  auto it = std::find_if(terminate_notifications_.begin(), terminate_notifications_.end(),
                         [routine](const auto& entry) { return entry.guest_routine == routine; });
  if (it != terminate_notifications_.end()) terminate_notifications_.erase(it);
}

std::vector<TerminateNotification> KernelState::terminate_notifications() {
  auto global_lock = global_critical_region_.Acquire();
  return terminate_notifications_;
}

void KernelState::RegisterFiber(std::uint32_t fiber, const FiberInfo& info) {
  auto global_lock = global_critical_region_.Acquire();
  fibers_.insert_or_assign(fiber, info);
}

void KernelState::UnregisterFiber(std::uint32_t fiber) {
  auto global_lock = global_critical_region_.Acquire();
  fibers_.erase(fiber);
}

// Gives null for an unregistered fiber, otherwise a pointer to the stored entry itself, so writes
// through it change the registration.
FiberInfo* KernelState::LookupFiber(std::uint32_t fiber) {
  auto global_lock = global_critical_region_.Acquire();
  auto it = fibers_.find(fiber);
  return it == fibers_.end() ? nullptr : &it->second;
}

// The first call fixes the name: fiber 0x1000 with base name "Worker" becomes "Fiber 00001000
// (Worker)", and later calls return that text whatever base name they pass. UnregisterFiber leaves
// it stored.
const char* KernelState::GetOrCreateFiberName(std::uint32_t fiber, const char* base_name) {
  std::lock_guard lock(fiber_names_mutex_);
  auto it = fiber_names_.find(fiber);
  if (it == fiber_names_.end()) {
    it = fiber_names_
             .emplace(fiber, fmt::format("Fiber {:08X} ({})", fiber, base_name ? base_name : ""))
             .first;
  }
  return it->second.c_str();
}

}  // namespace qel::system

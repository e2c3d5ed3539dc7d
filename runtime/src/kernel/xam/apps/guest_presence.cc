/*
 * Holds the last presence value set for user 0 in one atomic, 0 at first, readable without a lock.
 */
#include "qel/kernel/guest_presence.h"

#include <atomic>

namespace qel::kernel::guest_presence {

namespace {
std::atomic<std::uint32_t> presence_value{0};
}  // namespace

void NotifyContext(std::uint32_t user_index, std::uint32_t context_id, std::uint32_t value) {
  if (user_index == 0 && context_id == kPresenceContextId) {
    // Relaxed order suffices because no other data depends on this value.
    presence_value.store(value, std::memory_order_relaxed);
  }
}

std::uint32_t GameplayContextValue() { return presence_value.load(std::memory_order_relaxed); }

}  // namespace qel::kernel::guest_presence

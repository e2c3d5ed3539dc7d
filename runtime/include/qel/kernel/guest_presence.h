#pragma once

// The game's presence context, remembered for the host.
//
// The game reports its state by setting user contexts; the presence context
// (id 0x8001) of the first user changes as it moves between its front end and
// gameplay. The XGI set-user-context message feeds it here, right after the
// kernel state has stored the context, so the scene assembly, camera sampling
// and front-end automation can ask whether gameplay is running without
// hooking guest code. Any thread may read it; no lock (a relaxed atomic).

#include <cstdint>

namespace qel::kernel::guest_presence {

inline constexpr std::uint32_t kPresenceContextId = 0x8001;

// Stores `value` when the user index is 0 and the context is the presence
// context; ignores every other user and context.
void NotifyContext(std::uint32_t user_index, std::uint32_t context_id, std::uint32_t value);

// The last presence value: 0 (the start value) means not in gameplay; the
// game sets 1 when gameplay is reached.
std::uint32_t GameplayContextValue();

}  // namespace qel::kernel::guest_presence

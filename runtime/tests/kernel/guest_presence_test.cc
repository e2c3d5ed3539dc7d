#include "qel/kernel/guest_presence.h"

#include <gtest/gtest.h>

namespace {

namespace presence = qel::kernel::guest_presence;

// Declared first so that it also holds when the whole executable runs in one
// process: nothing has reported a context yet.
TEST(GuestPresence, StartsOutOfGameplay) { EXPECT_EQ(presence::GameplayContextValue(), 0u); }

TEST(GuestPresence, OnlyTheFirstUsersPresenceContextCounts) {
  presence::NotifyContext(0, 0x8001, 5);
  ASSERT_EQ(presence::GameplayContextValue(), 5u);
  struct Case {
    std::uint32_t user, context;
  } ignored[] = {{1, 0x8001}, {0, 0x8002}, {3, 0x8002}, {0, 0x0001}, {0xFF, 0x8001}};
  for (const Case& c : ignored) {
    SCOPED_TRACE(testing::Message() << "user " << c.user << " context " << c.context);
    presence::NotifyContext(c.user, c.context, 99);
    EXPECT_EQ(presence::GameplayContextValue(), 5u);
  }
  presence::NotifyContext(0, presence::kPresenceContextId, 1);
  presence::NotifyContext(0, presence::kPresenceContextId, 0);
  EXPECT_EQ(presence::GameplayContextValue(), 0u);  // the second value wins
  presence::NotifyContext(0, presence::kPresenceContextId, 1);
  EXPECT_EQ(presence::GameplayContextValue(), 1u);
}

}  // namespace

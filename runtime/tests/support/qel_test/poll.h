#pragma once

#include <chrono>
#include <thread>

namespace qel::test {

// How long a poll waits by default for a state that should come: generous,
// since a sanitizer build on a loaded machine runs many times slower than a
// development build on an idle one. It only bounds a wait whose state never
// comes (a test of that passes its own limit); CTest's timeout bounds the
// whole test.
inline constexpr std::chrono::milliseconds kPollLimit = std::chrono::minutes(2);

// Checks `condition` every millisecond until it holds or `limit` has passed;
// returns whether it held. For states another thread reaches at its own pace.
template <typename Condition>
bool PollUntil(Condition&& condition, std::chrono::milliseconds limit = kPollLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// As PollUntil, but runs `step` between checks instead of sleeping: for a
// state that only arrives while the test pumps something (a UI event loop).
template <typename Condition, typename Step>
bool PollUntilWith(Condition&& condition, Step&& step,
                   std::chrono::milliseconds limit = kPollLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    step();
  }
  return true;
}

}  // namespace qel::test

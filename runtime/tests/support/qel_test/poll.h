#pragma once

#include <chrono>
#include <thread>

namespace qel::test {

// Checks `condition` every millisecond until it holds or `limit` has passed;
// returns whether it held. For states another thread reaches at its own pace.
template <typename Condition>
bool PollUntil(Condition&& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    step();
  }
  return true;
}

}  // namespace qel::test

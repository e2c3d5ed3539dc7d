#pragma once

// What the host thread tests share: joining with a limit and a thread that
// counts until told to stop, for seeing whether a thread runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "qel/core/thread.h"
#include "qel_test/poll.h"

namespace thread_test {

using namespace std::chrono_literals;

inline bool Ended(qel::thread::Thread* thread, std::chrono::milliseconds limit = 10s) {
  return qel::thread::Wait(thread, false, limit) == qel::thread::WaitResult::kSuccess;
}

// A thread that counts as fast as it can until told to stop.
struct Counter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> stop{false};
  std::unique_ptr<qel::thread::Thread> thread = qel::thread::Thread::Create({}, [this] {
    while (!stop.load(std::memory_order_relaxed)) {
      count.fetch_add(1, std::memory_order_relaxed);
      qel::thread::SyncMemory();
    }
  });
  ~Counter() {
    stop = true;
    if (thread) Ended(thread.get());
  }
  bool Advances() {
    std::uint64_t before = count.load();
    return qel::test::PollUntil([&] { return count.load() > before + 1000; }, 5s);
  }
  bool StandsStill() {
    std::uint64_t before = count.load();
    std::this_thread::sleep_for(50ms);
    return count.load() == before;
  }
};

}  // namespace thread_test

#pragma once

// What the wait handle tests share: a signal-state probe and starting and
// joining the threads that wait.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "qel/core/thread.h"

namespace wait_handle_test {

using namespace std::chrono_literals;
using qel::thread::Thread;
using qel::thread::WaitHandle;
using qel::thread::WaitResult;

inline bool IsSignaled(WaitHandle* handle) {
  return qel::thread::Wait(handle, false, 0ms) == WaitResult::kSuccess;
}

inline std::unique_ptr<Thread> Start(std::function<void()> body) {
  auto thread = Thread::Create({}, std::move(body));
  EXPECT_TRUE(thread);
  return thread;
}

inline void Join(Thread* thread) {
  ASSERT_EQ(qel::thread::Wait(thread, false, 10s), WaitResult::kSuccess);
}

}  // namespace wait_handle_test

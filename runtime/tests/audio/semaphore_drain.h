#pragma once

// The count a semaphore holds, found by taking it all.

#include <chrono>

#include "qel/core/wait_handle.h"

namespace qel::test {

inline int DrainSemaphore(thread::Semaphore* semaphore) {
  int count = 0;
  while (thread::Wait(semaphore, false, std::chrono::milliseconds(0)) ==
         thread::WaitResult::kSuccess) {
    ++count;
  }
  return count;
}

}  // namespace qel::test

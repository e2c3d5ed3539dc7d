#pragma once

// Shared by the guest object waits and guest thread sleeps: when a wake of an
// alertable wait counts as an APC, and how long such a wait goes on after one
// that does not.

#include <chrono>

#include "qel/core/wait_handle.h"
#include "qel/system/xthread.h"

namespace qel::system::internal {

// An alertable wait of a guest thread ends for an APC only when one is there
// to run. The wake EnqueueApc posts stays behind when a direct DeliverAPCs
// call already ran the APC, and must not end a later wait with nothing
// delivered. On a host thread every wake counts: its callbacks are the work.
inline bool WakeEndsAlertableWait() {
  XThread* thread = XThread::GetCurrentThread();
  return !thread || thread->UserApcPending();
}

// The rest of a wait of `timeout` begun at `start`, rounded up so that the
// whole wait lasts at least its time; an unlimited wait stays unlimited.
inline std::chrono::milliseconds RemainingWait(std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds timeout) {
  if (timeout == thread::kInfiniteWait) return timeout;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed >= timeout) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(timeout - elapsed);
}

}  // namespace qel::system::internal

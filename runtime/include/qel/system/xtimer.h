#pragma once

// The guest's waitable timers: kernel objects over one host timer, so guest
// waits on them are host waits. A timer set with an APC routine queues an
// APC on the guest thread that set it each time it fires; the host timer
// runs that callback on the setting host thread during its next alertable
// wait.
//
// The timer holds a reference to the thread that set it for as long as the
// APC may still be delivered (until the timer is set again or destroyed), so
// a pending APC never points at a thread object that is gone.
//
// Threads: any thread may set, cancel and wait on the timer. The APC fields
// are guarded by a mutex of their own, shared with pending callbacks, which
// read them when they run: a later SetTimer changes what an already pending
// callback delivers.

#include <cstdint>
#include <memory>

#include "qel/core/status.h"
#include "qel/system/xobject.h"

namespace qel::thread {
class Timer;
}  // namespace qel::thread

namespace qel::system {

class XThread;

class XTimer : public XObject {
 public:
  static constexpr Type kObjectType = Type::Timer;

  explicit XTimer(KernelState* kernel_state);
  ~XTimer() override;

  // 0: notification (manual-reset) timer; 1: synchronization (auto-reset)
  // timer; other types get no host timer.
  void Initialize(std::uint32_t timer_type);

  // Due time in 100 ns ticks (negative: relative; else an absolute guest
  // system time), period in guest milliseconds (0: once), the guest APC
  // routine (0: none) and its argument. X_STATUS_TIMER_RESUME_IGNORED,
  // changing nothing, when resume is set; X_STATUS_UNSUCCESSFUL when the
  // host timer refuses or there is none.
  X_STATUS SetTimer(std::int64_t due_time, std::uint32_t period_ms, std::uint32_t routine,
                    std::uint32_t routine_arg, bool resume);
  X_STATUS Cancel();

  thread::WaitHandle* GetWaitHandle() override;

 private:
  struct ApcState;

  std::unique_ptr<thread::Timer> timer_;
  std::shared_ptr<ApcState> apc_;
};

}  // namespace qel::system

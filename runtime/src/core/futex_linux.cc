// Word waits on Linux: private futexes with absolute CLOCK_MONOTONIC deadlines
// (the clock std::chrono::steady_clock reads here).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/futex.h"

namespace qel::thread::internal {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words must be plain lock-free 32-bit words");

bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline) {
  timespec abs_time{};
  if (deadline) {
    auto since_epoch = deadline->time_since_epoch();
    if (since_epoch.count() < 0) since_epoch = {};
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    abs_time.tv_sec = static_cast<time_t>(seconds.count());
    abs_time.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  }
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, so a wait
  // restarted after a signal keeps its original deadline.
  long rc = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word),
                    FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                    deadline ? &abs_time : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<std::uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
          count, nullptr, nullptr, 0);
}

}  // namespace qel::thread::internal

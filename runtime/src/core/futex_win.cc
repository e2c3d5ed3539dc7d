// Word waits on Windows: WaitOnAddress and WakeByAddress*, which compare the
// word and go to sleep as one step against the wakes, so that a wake between
// a waiter's check and its sleep is never lost. (The C++ library's own
// atomic waits of this toolchain fall back to a condition variable that is
// notified without its mutex, and so can lose that wake.)

#include <windows.h>

#include <synchapi.h>

#include <limits>

#include "core/futex.h"

namespace qel::thread::internal {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words must be plain lock-free 32-bit words");

bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline) {
  DWORD timeout = INFINITE;
  if (deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return false;
    // Whole milliseconds, rounded up: the wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    timeout = left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
  }
  if (WaitOnAddress(reinterpret_cast<volatile void*>(word), &expected, sizeof(expected), timeout)) {
    return true;
  }
  return GetLastError() != ERROR_TIMEOUT;
}

void FutexWake(std::atomic<std::uint32_t>* word, int count) {
  void* address = reinterpret_cast<void*>(word);
  if (count >= std::numeric_limits<int>::max()) {
    WakeByAddressAll(address);
    return;
  }
  for (int i = 0; i < count; ++i) WakeByAddressSingle(address);
}

}  // namespace qel::thread::internal

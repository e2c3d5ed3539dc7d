// Events, semaphores, mutants and the wait functions on Windows: the
// kernel's own objects and waits.

#include <windows.h>

#include <algorithm>

#include "core/win32_handle_win.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"

namespace qel::thread {

namespace internal {

// Call this directly after the failed create call: the thread's last error lasts only until
// another API call replaces it. An invalid parameter (87) prints as 0x00000057.
void LogCreateFailure(const char* factory) {
  // Read before logging, which may make calls of its own.
  const DWORD error = GetLastError();
  QEL_LOG_ERROR(log::core(), "Win32 Error 0x{:08X} in {}(...)", static_cast<unsigned>(error),
                factory);
}

// Reaches the kernel handle behind any of the host objects.
struct WaitHandleAccess {
  // The native_handle() override is protected in Win32Handle, so the wait functions come through
  // here. The handle is only borrowed: the wrapper closes it in its destructor and must outlive
  // the use.
  static HANDLE Handle(const WaitHandle* handle) {
    return static_cast<HANDLE>(handle->native_handle());
  }
};

}  // namespace internal

namespace {

using internal::HostTimeout;
using internal::ToWaitResult;
using internal::Win32Handle;

HANDLE NativeHandle(const WaitHandle* handle) { return internal::WaitHandleAccess::Handle(handle); }

class Win32Event final : public Win32Handle<Event> {
 public:
  using Win32Handle::Win32Handle;
  void Set() override { SetEvent(handle()); }
  void Reset() override { ResetEvent(handle()); }
  void Pulse() override { PulseEvent(handle()); }
};

class Win32Semaphore final : public Win32Handle<Semaphore> {
 public:
  using Win32Handle::Win32Handle;
  // Adds to the count or changes nothing. With a maximum of 2 and a count of 1, releasing 2 is
  // refused by the kernel as a whole, and the result is false.
  bool Release(std::int32_t release_count, std::int32_t* out_previous_count) override {
    // Not every host refuses a count of 0 itself.
    if (release_count <= 0) return false;
    // Received in a local first, so the caller's variable is written only on success and a null
    // out pointer is allowed.
    LONG previous = 0;
    if (!ReleaseSemaphore(handle(), release_count, &previous)) return false;
    if (out_previous_count) *out_previous_count = previous;
    return true;
  }
};

class Win32Mutant final : public Win32Handle<Mutant> {
 public:
  using Win32Handle::Win32Handle;
  // The kernel refuses a thread that does not own the mutex, which comes back as false.
  bool Release() override { return ReleaseMutex(handle()) != FALSE; }
};

std::unique_ptr<Event> CreateEvent(bool manual_reset, bool initial_state, const char* factory) {
  // The null name makes a new event on each call; a named one could open an existing event and
  // ignore the requested initial state.
  HANDLE handle = CreateEventW(nullptr, manual_reset, initial_state, nullptr);
  // Create calls of this family report failure with a null handle, not with INVALID_HANDLE_VALUE.
  if (!handle) {
    internal::LogCreateFailure(factory);
    return nullptr;
  }
  return std::make_unique<Win32Event>(handle);
}

}  // namespace

std::unique_ptr<Event> Event::CreateManualResetEvent(bool initial_state) {
  return CreateEvent(true, initial_state, "static qel::thread::Event::CreateManualResetEvent");
}

std::unique_ptr<Event> Event::CreateAutoResetEvent(bool initial_state) {
  return CreateEvent(false, initial_state, "static qel::thread::Event::CreateAutoResetEvent");
}

std::unique_ptr<Semaphore> Semaphore::Create(std::int32_t initial_count,
                                             std::int32_t maximum_count) {
  // The counts need no test here: the kernel itself refuses a maximum below 1 or an initial count
  // outside 0 to maximum, and the null handle leads to the log line.
  HANDLE handle = CreateSemaphoreW(nullptr, initial_count, maximum_count, nullptr);
  if (!handle) {
    internal::LogCreateFailure("static qel::thread::Semaphore::Create");
    return nullptr;
  }
  return std::make_unique<Win32Semaphore>(handle);
}

std::unique_ptr<Mutant> Mutant::Create(bool initial_owner) {
  // With `initial_owner` the calling thread owns the mutex from the start and must release it
  // before another thread can acquire it.
  HANDLE handle = CreateMutexW(nullptr, initial_owner, nullptr);
  if (!handle) {
    internal::LogCreateFailure("static qel::thread::Mutant::Create");
    return nullptr;
  }
  return std::make_unique<Win32Mutant>(handle);
}

// When alertable, the wait can also end because a queued callback ran on this thread; ToWaitResult
// reports that as kUserCallback, and the object has then not been acquired.
WaitResult Wait(WaitHandle* wait_handle, bool is_alertable, std::chrono::milliseconds timeout) {
  if (!wait_handle) return WaitResult::kFailed;
  return ToWaitResult(
      WaitForSingleObjectEx(NativeHandle(wait_handle), HostTimeout(timeout), is_alertable));
}

// One kernel call does both steps, and a failure to signal comes back as a failed wait. Null
// handles are caught before anything is signalled.
WaitResult SignalAndWait(WaitHandle* wait_handle_to_signal, WaitHandle* wait_handle_to_wait_on,
                         bool is_alertable, std::chrono::milliseconds timeout) {
  if (!wait_handle_to_signal || !wait_handle_to_wait_on) return WaitResult::kFailed;
  return ToWaitResult(SignalObjectAndWait(NativeHandle(wait_handle_to_signal),
                                          NativeHandle(wait_handle_to_wait_on),
                                          HostTimeout(timeout), is_alertable));
}

std::pair<WaitResult, std::size_t> WaitMultiple(WaitHandle* wait_handles[],
                                                std::size_t wait_handle_count, bool wait_all,
                                                bool is_alertable,
                                                std::chrono::milliseconds timeout) {
  if (!wait_handles || wait_handle_count == 0 || wait_handle_count > kMaximumWaitObjects) {
    return {WaitResult::kFailed, 0};
  }
  HANDLE handles[kMaximumWaitObjects];
  for (std::size_t i = 0; i < wait_handle_count; ++i) {
    if (!wait_handles[i]) return {WaitResult::kFailed, 0};
    handles[i] = NativeHandle(wait_handles[i]);
    // Waiting for all of a list that names an object twice is an error;
    // not every host reports it.
    if (wait_all && std::find(handles, handles + i, handles[i]) != handles + i) {
      // The search covers only the entries before `i`: for {a, b, a} it finds the first a at i =
      // 2. It compares kernel handles, not wrapper pointers, and a wait for any one object skips
      // it.
      return {WaitResult::kFailed, 0};
    }
  }
  // Cannot lose bits, as the count was bounded above.
  const DWORD count = static_cast<DWORD>(wait_handle_count);
  const DWORD r = WaitForMultipleObjectsEx(count, handles, wait_all, HostTimeout(timeout),
                                           is_alertable);
  // WAIT_OBJECT_0 is 0, so no lower bound is needed. With three handles, status 1 means success at
  // index 1; in a wait for any, that is the lowest signalled index.
  if (r < WAIT_OBJECT_0 + count) return {WaitResult::kSuccess, r - WAIT_OBJECT_0};
  // Abandoned mutexes have their own range from 0x80: with three handles, 0x82 gives index 2. A
  // kernel wait takes at most 64 handles, so the range ends by 0xBF, just short of
  // WAIT_IO_COMPLETION at 0xC0.
  if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) {
    return {WaitResult::kAbandoned, r - WAIT_ABANDONED_0};
  }
  if (r == WAIT_TIMEOUT) return {WaitResult::kTimeout, 0};
  if (r == WAIT_IO_COMPLETION) return {WaitResult::kUserCallback, 0};
  return {WaitResult::kFailed, 0};
}

}  // namespace qel::thread

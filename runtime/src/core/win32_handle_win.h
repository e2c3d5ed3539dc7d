#pragma once

// What the Windows host objects share: a WaitHandle over one kernel handle,
// which it owns, and the waits' result mapping.

#include <windows.h>

#include <chrono>
#include <cstdint>

#include "qel/core/wait_handle.h"

namespace qel::thread::internal {

template <typename Interface>
class Win32Handle : public Interface {
 public:
  explicit Win32Handle(HANDLE handle) : handle_(handle) {}
  ~Win32Handle() override {
    if (handle_) CloseHandle(handle_);
  }

 protected:
  void* native_handle() const override { return handle_; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// The platform receives the low 32 bits of the limit; 0xFFFFFFFF (INFINITE)
// is no limit.
inline DWORD HostTimeout(std::chrono::milliseconds timeout) {
  return static_cast<DWORD>(static_cast<std::uint64_t>(timeout.count()));
}

// A single-object wait's status.
inline WaitResult ToWaitResult(DWORD status) {
  switch (status) {
    case WAIT_OBJECT_0:
      return WaitResult::kSuccess;
    case WAIT_ABANDONED:
      return WaitResult::kAbandoned;
    case WAIT_IO_COMPLETION:
      return WaitResult::kUserCallback;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

void LogCreateFailure(const char* factory);

}  // namespace qel::thread::internal

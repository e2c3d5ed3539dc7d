// Fibers on Windows: ConvertThreadToFiber, CreateFiber and SwitchToFiber.

#include <windows.h>

#include <new>

#include "core/fiber_exit_win.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"

namespace qel::thread {

thread_local Fiber* Fiber::tls_current_ = nullptr;

namespace {

constexpr std::size_t kDefaultFiberStackSize = 1024 * 1024;

// The host record behind a Fiber.
struct HostFiber {
  void* fiber = nullptr;  // the platform's fiber
  Fiber::EntryFunction entry = nullptr;
  void* argument = nullptr;
};

// The fiber that ConvertCurrentThread made of this thread (its own stack),
// and the pending end of the thread that a created fiber handed to it.
struct ThreadFiber {
  Fiber* home = nullptr;
  bool end_pending = false;
  DWORD exit_code = 0;
};
thread_local ThreadFiber tls_thread_fiber;
// Read through a call the compiler cannot fold across a switch.
[[gnu::noinline]] ThreadFiber& CurrentThreadFiber() { return tls_thread_fiber; }

}  // namespace

// Reaches Fiber's private members for the functions of this file.
struct FiberAccess {
  static HostFiber* Host(Fiber* fiber) { return static_cast<HostFiber*>(fiber->platform_fiber_); }
  static Fiber* Make(HostFiber* host, bool converted) {
    auto* fiber = new (std::nothrow) Fiber();
    if (!fiber) return nullptr;
    fiber->platform_fiber_ = host;
    fiber->converted_ = converted;
    return fiber;
  }
  static void Free(Fiber* fiber) {
    delete Host(fiber);
    delete fiber;
  }
  // Fibers may move between threads: read the thread-local through a call
  // the compiler cannot fold across a switch.
  [[gnu::noinline]] static Fiber*& Current() { return Fiber::tls_current_; }
  static bool IsConverted(const Fiber* fiber) { return fiber->converted_; }

  static void WINAPI Start(void* parameter) {
    HostFiber* host = Host(static_cast<Fiber*>(parameter));
    host->entry(host->argument);
    // A fiber's entry function returning ends its thread, as on the console.
    Thread::Exit(0);
  }
};

Fiber* Fiber::current() { return FiberAccess::Current(); }

Fiber* Fiber::ConvertCurrentThread() {
  if (FiberAccess::Current()) {
    QEL_LOG_ERROR(log::core(), "Fiber::ConvertCurrentThread: the thread already is a fiber");
    return nullptr;
  }
  auto* host = new (std::nothrow) HostFiber();
  if (!host) return nullptr;
  Fiber* fiber = FiberAccess::Make(host, true);
  if (!fiber) {
    delete host;
    return nullptr;
  }
  host->fiber = ConvertThreadToFiber(nullptr);
  if (!host->fiber) {
    FiberAccess::Free(fiber);
    return nullptr;
  }
  FiberAccess::Current() = fiber;
  CurrentThreadFiber().home = fiber;
  return fiber;
}

Fiber* Fiber::Create(std::size_t stack_size, EntryFunction entry, void* argument) {
  if (!entry) return nullptr;
  auto* host = new (std::nothrow) HostFiber();
  if (!host) return nullptr;
  Fiber* fiber = FiberAccess::Make(host, false);
  if (!fiber) {
    delete host;
    return nullptr;
  }
  host->entry = entry;
  host->argument = argument;
  host->fiber = CreateFiber(stack_size ? stack_size : kDefaultFiberStackSize, &FiberAccess::Start,
                            fiber);
  if (!host->fiber) {
    FiberAccess::Free(fiber);
    return nullptr;
  }
  return fiber;
}

void Fiber::SwitchTo(Fiber* fiber) {
  Fiber* current = FiberAccess::Current();
  if (!current) {
    QEL_LOG_ERROR(log::core(), "Fiber::SwitchTo: the calling thread is not a fiber");
    return;
  }
  if (!fiber || fiber == current) return;
  FiberAccess::Current() = fiber;
  SwitchToFiber(FiberAccess::Host(fiber)->fiber);
  // Back on this fiber: a created fiber may have handed over its thread's end.
  ThreadFiber& thread_fiber = CurrentThreadFiber();
  if (thread_fiber.end_pending) ExitThread(thread_fiber.exit_code);
}

void Fiber::Destroy() {
  if (converted_) {
    if (this != FiberAccess::Current()) {
      QEL_LOG_ERROR(log::core(),
                    "Fiber::Destroy: a converted fiber must be destroyed on its own thread");
      return;
    }
    ConvertFiberToThread();
    FiberAccess::Current() = nullptr;
    if (CurrentThreadFiber().home == this) CurrentThreadFiber().home = nullptr;
    FiberAccess::Free(this);
    return;
  }
  void* platform_fiber = FiberAccess::Host(this)->fiber;
  const bool running = this == FiberAccess::Current();
  FiberAccess::Free(this);
  // Deleting the running fiber ends its thread (Windows calls ExitThread), as
  // on the console.
  if (running) FiberAccess::Current() = nullptr;
  DeleteFiber(platform_fiber);
}

namespace internal {

void EndCurrentThread(unsigned long exit_code) {
  Fiber* current = FiberAccess::Current();
  ThreadFiber& thread_fiber = CurrentThreadFiber();
  Fiber* home = thread_fiber.home;
  if (current && home && current != home && !FiberAccess::IsConverted(current)) {
    thread_fiber.end_pending = true;
    thread_fiber.exit_code = exit_code;
    FiberAccess::Current() = home;
    SwitchToFiber(FiberAccess::Host(home)->fiber);
  }
  ExitThread(exit_code);
}

}  // namespace internal

}  // namespace qel::thread

// Fibers on POSIX hosts: ucontext switching on stacks of our own.

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "core/fiber_internal.h"
#include "core/sanitizer_context.h"
#include "qel/core/bit_math.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"

namespace qel::thread {

thread_local Fiber* Fiber::tls_current_ = nullptr;

namespace {

constexpr std::size_t kDefaultFiberStackSize = 1024 * 1024;

// The host record behind a Fiber.
struct HostFiber {
  ucontext_t context{};
  // Created fibers: the mapping (guard page first) and the usable stack.
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  // Usable stack, for the address sanitizer.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  Fiber::EntryFunction entry = nullptr;
  void* argument = nullptr;
  void* tsan_fiber = nullptr;
  // Converted fibers: false once their thread has ended.
  std::atomic<bool> thread_alive{true};
};

// The calling thread's converted fiber.
thread_local Fiber* tls_root_fiber_ = nullptr;
// A created fiber destroyed while it ran: freed once the thread has left it.
thread_local Fiber* tls_fiber_to_free_ = nullptr;
// Set before a created fiber switches back to the converted one to end a
// thread the runtime did not start.
thread_local bool tls_exit_pending_ = false;
thread_local int tls_exit_code_ = 0;

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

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
  static void Free(Fiber* fiber) { delete fiber; }
  // Fibers may move between threads: read the thread-local through a call
  // the compiler cannot fold across a context switch.
  [[gnu::noinline]] static Fiber*& Current() { return Fiber::tls_current_; }
  [[gnu::noinline]] static bool TakeExitPending(int* exit_code) {
    if (!tls_exit_pending_) return false;
    tls_exit_pending_ = false;
    *exit_code = tls_exit_code_;
    return true;
  }

  static void FreeCreated(Fiber* fiber) {
    HostFiber* host = Host(fiber);
    internal::sanitizer::DestroyTsanFiber(host->tsan_fiber);
    munmap(host->mapping, host->mapping_size);
    delete host;
    delete fiber;
  }

  // First code on a created fiber's stack. makecontext passes int arguments
  // only, so the fiber pointer comes in two halves.
  static void Trampoline(unsigned int high, unsigned int low) {
    internal::sanitizer::FinishStackSwitch(nullptr);
    auto* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) |
                                           static_cast<std::uintptr_t>(low));
    HostFiber* host = Host(fiber);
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
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
      host->stack_bottom = address;
      host->stack_size = size;
    }
    pthread_attr_destroy(&attr);
  }
  host->tsan_fiber = internal::sanitizer::CurrentTsanFiber();
  Fiber* fiber = FiberAccess::Make(host, true);
  if (!fiber) {
    delete host;
    return nullptr;
  }
  FiberAccess::Current() = fiber;
  tls_root_fiber_ = fiber;
  return fiber;
}

Fiber* Fiber::Create(std::size_t stack_size, EntryFunction entry, void* argument) {
  if (!entry) return nullptr;
  const std::size_t page = PageSize();
  std::size_t size = stack_size ? stack_size : kDefaultFiberStackSize;
  size = RoundUp(size, page);
  // A guard page below the stack turns an overflow into a fault instead of
  // silent corruption of the neighbouring memory.
  const std::size_t mapping_size = size + page;
  void* mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    munmap(mapping, mapping_size);
    return nullptr;
  }
  auto* host = new (std::nothrow) HostFiber();
  Fiber* fiber = host ? FiberAccess::Make(host, false) : nullptr;
  if (!fiber || getcontext(&host->context) != 0) {
    delete fiber;
    delete host;
    munmap(mapping, mapping_size);
    return nullptr;
  }
  host->mapping = mapping;
  host->mapping_size = mapping_size;
  host->stack_bottom = static_cast<char*>(mapping) + page;
  host->stack_size = size;
  host->entry = entry;
  host->argument = argument;
  host->context.uc_stack.ss_sp = static_cast<char*>(mapping) + page;
  host->context.uc_stack.ss_size = size;
  host->context.uc_link = nullptr;
  const auto bits = reinterpret_cast<std::uintptr_t>(fiber);
  makecontext(&host->context, reinterpret_cast<void (*)()>(&FiberAccess::Trampoline), 2,
              static_cast<unsigned int>(bits >> 32), static_cast<unsigned int>(bits));
  host->tsan_fiber = internal::sanitizer::CreateTsanFiber();
  return fiber;
}

void Fiber::SwitchTo(Fiber* fiber) {
  Fiber* current = FiberAccess::Current();
  if (!current) {
    QEL_LOG_ERROR(log::core(), "Fiber::SwitchTo: the calling thread is not a fiber");
    return;
  }
  if (!fiber || fiber == current) return;
  HostFiber* from = FiberAccess::Host(current);
  HostFiber* to = FiberAccess::Host(fiber);
  FiberAccess::Current() = fiber;
  void* fake_stack = nullptr;
  internal::sanitizer::StartStackSwitch(&fake_stack, to->stack_bottom, to->stack_size);
  internal::sanitizer::SwitchToTsanFiber(to->tsan_fiber);
  swapcontext(&from->context, &to->context);
  internal::sanitizer::FinishStackSwitch(fake_stack);
  // This may be another thread than before the switch: thread-locals are
  // read afresh.
  int exit_code = 0;
  if (FiberAccess::TakeExitPending(&exit_code)) {
    // Back on the thread's own stack to end it (ReturnToRootFiberForExit).
    Thread::Exit(exit_code);
  }
}

void Fiber::Destroy() {
  HostFiber* host = FiberAccess::Host(this);
  if (converted_) {
    if (this == FiberAccess::Current()) {
      FiberAccess::Current() = nullptr;
      tls_root_fiber_ = nullptr;
    } else if (host->thread_alive.load(std::memory_order_acquire)) {
      QEL_LOG_ERROR(log::core(),
                    "Fiber::Destroy: a converted fiber must be destroyed on its own thread");
      return;
    }
    delete host;
    FiberAccess::Free(this);
    return;
  }
  if (this == FiberAccess::Current()) {
    // The running fiber cannot free its own stack: the thread ends, as on the
    // console, and the stack goes once the thread is off it.
    tls_fiber_to_free_ = this;
    Thread::Exit(0);
  }
  FiberAccess::FreeCreated(this);
}

namespace internal {

bool OnCreatedFiber() {
  Fiber* current = FiberAccess::Current();
  return current && !current->is_converted();
}

void ReturnToRootFiberForExit(int exit_code) {
  Fiber* root = tls_root_fiber_;
  if (!root || !OnCreatedFiber()) return;
  tls_exit_pending_ = true;
  tls_exit_code_ = exit_code;
  Fiber::SwitchTo(root);
}

void EndThreadFibers() {
  if (Fiber* fiber = tls_fiber_to_free_) {
    tls_fiber_to_free_ = nullptr;
    FiberAccess::FreeCreated(fiber);
  }
  if (Fiber* root = tls_root_fiber_) {
    FiberAccess::Host(root)->thread_alive.store(false, std::memory_order_release);
    tls_root_fiber_ = nullptr;
  }
  FiberAccess::Current() = nullptr;
}

}  // namespace internal

}  // namespace qel::thread

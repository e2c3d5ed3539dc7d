// The guarded copy on Linux: a thread-local jump target around the copies,
// and a fault handler that jumps back to it when the fault lies in the
// source of one of the copies.
//
// sigsetjmp with no signal mask saved makes no system call, so a read that
// does not fault costs a few stores. A fault reaches the handler through the
// runtime's fault dispatch, with the faulting signal blocked; the jump leaves
// the signal handler without returning, so the handler unblocks SIGSEGV and
// SIGBUS itself before it jumps.

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "capture/guest/guarded_guest_read.h"
#include "qel/core/assert.h"
#include "qel/core/exception_handler.h"

namespace sorvane::native_scene {

namespace {

// The calling thread's copy in progress. Plain thread-local data of the
// executable, which the fault handler may touch.
struct ActiveCopy {
  sigjmp_buf resume;
  const GuardedSpan* spans;
  std::size_t span_count;
  // A guarded region's host range; empty for a copy of spans.
  std::uintptr_t region_begin;
  std::size_t region_size;
  // Set only while the copy runs; the handler tests it first.
  volatile sig_atomic_t active;
};
thread_local ActiveCopy active_copy_;

// The copies themselves. Word-sized spans, most of the capture's reads,
// are one load each rather than a call of memcpy.
void CopySpans(const GuardedSpan* spans, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const GuardedSpan& span = spans[i];
    switch (span.size) {
      case 4: {
        std::uint32_t word;
        std::memcpy(&word, span.source, sizeof(word));
        std::memcpy(span.destination, &word, sizeof(word));
        break;
      }
      case 8: {
        std::uint64_t word;
        std::memcpy(&word, span.source, sizeof(word));
        std::memcpy(span.destination, &word, sizeof(word));
        break;
      }
      default:
        std::memcpy(span.destination, span.source, span.size);
    }
  }
}

// Called through a variable, so that the compiler neither inlines the
// copies nor moves guest loads out of the guarded span.
void (*volatile copy_spans_)(const GuardedSpan*, std::size_t) = &CopySpans;

std::atomic<bool> handler_installed_{false};

bool GuardedReadFaultHandler(qel::arch::Exception* exception, void* /*data*/) {
  using qel::arch::Exception;
  if (exception->code() != Exception::Code::kAccessViolation) return false;
  if (exception->access_violation_operation() == Exception::AccessViolationOperation::kWrite) {
    return false;
  }
  ActiveCopy& copy = active_copy_;
  if (!copy.active) return false;
  const std::uint64_t address = exception->fault_address();
  bool in_source = address - copy.region_begin < copy.region_size;
  for (std::size_t i = 0; i < copy.span_count && !in_source; ++i) {
    const auto begin = reinterpret_cast<std::uintptr_t>(copy.spans[i].source);
    in_source = address >= begin && address - begin < copy.spans[i].size;
  }
  if (!in_source) return false;
  copy.active = 0;
  sigset_t faults;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
  siglongjmp(copy.resume, 1);
}

}  // namespace

bool GuardedGuestRead(void* destination, const void* source, std::size_t size) {
  if (size == 0) return true;
  const GuardedSpan span{destination, source, size};
  return GuardedGuestGather(&span, 1);
}

bool GuardedGuestGather(const GuardedSpan* spans, std::size_t count) {
  QEL_ASSERT(handler_installed_.load(std::memory_order_relaxed),
             "GuardedGuestRead: its fault handler is not installed "
             "(InstallGuardedReadHandler)");
  ActiveCopy& copy = active_copy_;
  copy.spans = spans;
  copy.span_count = count;
  copy.region_begin = 0;
  copy.region_size = 0;
  if (sigsetjmp(copy.resume, 0) != 0) return false;
  copy.active = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy_spans_(spans, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy.active = 0;
  return true;
}

bool GuardedGuestRegion(const void* begin, std::size_t size, void (*body)(void*), void* context) {
  QEL_ASSERT(handler_installed_.load(std::memory_order_relaxed),
             "GuardedGuestRead: its fault handler is not installed "
             "(InstallGuardedReadHandler)");
  ActiveCopy& copy = active_copy_;
  copy.spans = nullptr;
  copy.span_count = 0;
  copy.region_begin = reinterpret_cast<std::uintptr_t>(begin);
  copy.region_size = size;
  if (sigsetjmp(copy.resume, 0) != 0) return false;
  copy.active = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // The body is opaque here, so none of its guest loads can move out of
  // the guarded span.
  body(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy.active = 0;
  return true;
}

void InstallGuardedReadHandler() {
  if (handler_installed_.exchange(true)) return;
  qel::arch::ExceptionHandler::Install(&GuardedReadFaultHandler, nullptr);
}

void UninstallGuardedReadHandler() {
  if (!handler_installed_.exchange(false)) return;
  qel::arch::ExceptionHandler::Uninstall(&GuardedReadFaultHandler, nullptr);
}

bool IsGuardedReadHandlerInstalled() { return handler_installed_.load(); }

}  // namespace sorvane::native_scene

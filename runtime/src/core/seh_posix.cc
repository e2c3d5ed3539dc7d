// Rethrowing a caught host exception on Linux: the signal that stands for it,
// delivered with its default action, so that the process ends as it would
// have without the guard (and no fault handler takes it for a fault).

#include <signal.h>

#include <cstdlib>
#include <spdlog/logger.h>

#include "qel/core/logger.h"
#include "qel/core/logging.h"
#include "qel/core/seh.h"

namespace qel::platform {

namespace {

int SignalFor(std::uint32_t code) {
  switch (code) {
    case kExceptionAccessViolation:
    case kExceptionStackOverflow:
      return SIGSEGV;
    case kExceptionInPageError:
      return SIGBUS;
    case kExceptionIllegalInstruction:
      return SIGILL;
    case kExceptionFloatDivideByZero:
    case kExceptionIntegerDivideByZero:
      return SIGFPE;
    default:
      return SIGABRT;
  }
}

}  // namespace

void seh_rethrow() {
  const SehThreadState& state = seh_thread_state();
  if (state.exception_code == kExceptionAccessViolation ||
      state.exception_code == kExceptionInPageError) {
    QEL_LOG_CRITICAL(log::core(), "Rethrowing host exception 0x{:08X} ({}, 0x{:X})",
                     state.exception_code, state.exception_information[0],
                     state.exception_information[1]);
  } else {
    QEL_LOG_CRITICAL(log::core(), "Rethrowing host exception 0x{:08X}", state.exception_code);
  }
  if (auto logger = GetLogger()) logger->flush();
  int signal = SignalFor(state.exception_code);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  std::abort();
}

}  // namespace qel::platform

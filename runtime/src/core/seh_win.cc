// Rethrowing a caught host exception on Windows: raised again as a
// non-continuable exception with the recorded information, which the fault
// dispatcher passes on, so that the process ends as it would have without
// the guard.

#include <windows.h>

#include <cstdlib>
#include <spdlog/logger.h>

#include "qel/core/logger.h"
#include "qel/core/logging.h"
#include "qel/core/seh.h"

namespace qel::platform {

void seh_rethrow() {
  const SehThreadState& state = seh_thread_state();
  const bool with_information = state.exception_code == kExceptionAccessViolation ||
                                state.exception_code == kExceptionInPageError;
  if (with_information) {
    QEL_LOG_CRITICAL(log::core(), "Rethrowing host exception 0x{:08X} ({}, 0x{:X})",
                     state.exception_code, state.exception_information[0],
                     state.exception_information[1]);
  } else {
    QEL_LOG_CRITICAL(log::core(), "Rethrowing host exception 0x{:08X}", state.exception_code);
  }
  if (auto logger = GetLogger()) logger->flush();
  const ULONG_PTR arguments[2] = {static_cast<ULONG_PTR>(state.exception_information[0]),
                                  static_cast<ULONG_PTR>(state.exception_information[1])};
  RaiseException(state.exception_code, EXCEPTION_NONCONTINUABLE, with_information ? 2 : 0,
                 with_information ? arguments : nullptr);
  std::abort();
}

}  // namespace qel::platform

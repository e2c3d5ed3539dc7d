/*
 * Keeps the last caught host exception for each thread. seh_filter picks the codes a guard handles
 * and records them, and seh_rethrow later reads that record on the same thread.
 */
#include "qel/core/seh.h"

namespace qel::platform {

std::atomic<bool> g_seh_initialized{false};

SehThreadState& seh_thread_state() {
  thread_local SehThreadState state;
  return state;
}

bool& seh_active() {
  thread_local bool active = false;
  return active;
}

void seh_initialize() { g_seh_initialized.store(true); }

int seh_filter(std::uint32_t code, const SehExceptionRecord* record) {
  switch (code) {
    case kExceptionAccessViolation:
    case kExceptionInPageError:
    case kExceptionIllegalInstruction:
    case kExceptionFloatDivideByZero:
    case kExceptionIntegerDivideByZero:
    case kExceptionStackOverflow:
      break;
    default:
      // Leaves before the state is touched, so an exception passed on does not overwrite the
      // recorded one.
      return kSehContinueSearch;
  }
  SehThreadState& state = seh_thread_state();
  state.exception_code = code;
  if (record) {
    state.exception_information[0] = record->information[0];
    state.exception_information[1] = record->information[1];
  }
  return kSehExecuteHandler;
}

}  // namespace qel::platform

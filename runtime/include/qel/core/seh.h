#pragma once

// State of the structured-exception guards around code that may fault: the
// filter that decides which host exceptions a guard catches, the record of
// the caught exception per thread, and the rethrow that ends the process
// with it.
//
// Threads: the exception state and the guard flag belong to the calling
// thread; g_seh_initialized is process-wide.

#include <atomic>
#include <cstdint>

namespace qel::platform {

// Host exception codes a guard accepts.
inline constexpr std::uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr std::uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kExceptionFloatDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kExceptionIntegerDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kExceptionStackOverflow = 0xC00000FD;

// Filter results.
inline constexpr int kSehContinueSearch = 0;
inline constexpr int kSehExecuteHandler = 1;

struct SehThreadState {
  std::uint32_t exception_code = 0;
  // For access violations: the operation (0 read, 1 write, 8 execute) and
  // the faulting address.
  std::uint64_t exception_information[2] = {};
};

// What the host reports of one exception.
struct SehExceptionRecord {
  std::uint32_t code = 0;
  std::uint64_t information[2] = {};
};

SehThreadState& seh_thread_state();
// Accepted codes are recorded in the thread's state (the information words
// only when a record is given) and give kSehExecuteHandler; any other code
// gives kSehContinueSearch.
int seh_filter(std::uint32_t code, const SehExceptionRecord* record);
// Raises the thread's recorded exception again; the process ends with the
// matching host signal. Does not return.
[[noreturn]] void seh_rethrow();
// Called once by the runtime's set-up.
void seh_initialize();
// The calling thread's guard flag; each guest thread clears it at start.
bool& seh_active();

extern std::atomic<bool> g_seh_initialized;

}  // namespace qel::platform

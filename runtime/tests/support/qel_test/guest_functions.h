#pragma once

// Hand-written guest functions: native functions with the signature of
// translated code, for tests that bind, call and dispatch guest code without
// any translated image.

#include <cstdint>

#include "qel/system/ppc_context.h"

namespace qel::test {

// What RecordingGuestFunction saw at its latest call.
struct RecordedGuestCall {
  int calls = 0;
  std::uint64_t r1 = 0;
  std::uint64_t lr = 0;
  std::uint64_t r13 = 0;
  std::uint64_t args[8] = {};  // r3 to r10
  // Big-endian words of the caller's parameter area: arguments 9 and 10 as
  // translated code reads them, at r1 + 0x54 and r1 + 0x5C.
  std::uint32_t stack_arg9 = 0;
  std::uint32_t stack_arg10 = 0;
  std::uint32_t pcr_word0 = 0;        // first word of the PCR that r13 names
  const void* bound_state = nullptr;  // the ThreadState current during the call
  const void* context = nullptr;      // the PPCContext it was called with
};

inline constexpr std::uint64_t kRecordingGuestResult = 0x0123456789ABCDEFull;

// Records the call into LastRecordedGuestCall and sets r3 to
// kRecordingGuestResult. Call it on one thread at a time.
void RecordingGuestFunction(PPCContext& ctx, std::uint8_t* base);
const RecordedGuestCall& LastRecordedGuestCall();
void ResetRecordedGuestCall();

// Set r3 to 1 and 2: two functions that tell apart which one ran.
void ReturnOneGuestFunction(PPCContext& ctx, std::uint8_t* base);
void ReturnTwoGuestFunction(PPCContext& ctx, std::uint8_t* base);

}  // namespace qel::test

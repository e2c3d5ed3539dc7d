#pragma once

// The result codes the XAM exports hand the guest: the console's Win32-style
// error numbers and the 32-bit error-code (HRESULT) forms made from them.
// Each export's contract fixes which form it returns. Any guest thread.

#include <cstdint>

#include "qel/core/status.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xenumerator.h"

namespace qel::kernel::xam {

// The error-code form of a result: 0 and results that already read as
// negative stay as they are, any other number n becomes 0x80070000 | n.
constexpr X_RESULT HresultFromResult(X_RESULT result) {
  if (result == 0 || static_cast<std::int32_t>(result) < 0) return result;
  return 0x80070000u | (result & 0xFFFFu);
}

// How most XAM exports finish: without an overlapped record the result is
// returned; with one the record is completed at once with it (on the
// calling thread) and the guest reads 997.
inline X_RESULT FinishRequest(std::uint32_t overlapped, X_RESULT result) {
  if (!overlapped) return result;
  system::kernel_state()->CompleteOverlappedImmediate(overlapped, result);
  return X_ERROR_IO_PENDING;
}

}  // namespace qel::kernel::xam

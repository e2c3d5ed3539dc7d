#pragma once

// The result codes the XAM exports hand the guest: the console's Win32-style
// error numbers and the 32-bit error-code (HRESULT) forms made from them.
// Each export's contract fixes which form it returns. Any guest thread.

#include <cstdint>

#include "qel/system/kernel_state.h"
#include "qel/system/xenumerator.h"

namespace qel::kernel::xam {

using system::X_ERROR_IO_PENDING;
using system::X_ERROR_NO_MORE_FILES;
using system::X_ERROR_SUCCESS;
using system::X_RESULT;

inline constexpr X_RESULT X_ERROR_FILE_NOT_FOUND = 2;
inline constexpr X_RESULT X_ERROR_PATH_NOT_FOUND = 3;
inline constexpr X_RESULT X_ERROR_ACCESS_DENIED = 5;
inline constexpr X_RESULT X_ERROR_INVALID_HANDLE = 6;
inline constexpr X_RESULT X_ERROR_INVALID_PARAMETER = 87;
inline constexpr X_RESULT X_ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr X_RESULT X_ERROR_ALREADY_EXISTS = 183;
inline constexpr X_RESULT X_ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr X_RESULT X_ERROR_NOT_FOUND = 1168;
inline constexpr X_RESULT X_ERROR_NOT_LOGGED_ON = 1245;
inline constexpr X_RESULT X_ERROR_NO_SUCH_USER = 1317;
inline constexpr X_RESULT X_ERROR_FUNCTION_FAILED = 1627;

inline constexpr X_RESULT X_E_FAIL = 0x80004005;
inline constexpr X_RESULT X_E_INVALIDARG = 0x80070057;
inline constexpr X_RESULT X_E_NO_SUCH_USER = 0x80070525;
inline constexpr X_RESULT X_E_NOT_FOUND = 0x80070490;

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

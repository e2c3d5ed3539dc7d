#pragma once

// The console's status and error codes the runtime hands the guest, one name
// each; no area keeps a private copy.
//
// X_STATUS: the kernel's 32-bit NT statuses. The top two bits are the
// severity: 0 success, 1 informational, 2 warning, 3 error. The console's
// file object counts only success severity (0x00000000 to 0x3FFFFFFF) as
// success; XSucceeded tests exactly that.
// X_RESULT: the XAM-style exports' Win32 error numbers (X_ERROR_*) and the
// 32-bit error codes made from them (X_E_*); each export's contract fixes
// which form it returns.

#include <cstdint>

namespace qel {

using X_STATUS = std::uint32_t;
using X_RESULT = std::uint32_t;

// Success and informational statuses.
inline constexpr X_STATUS X_STATUS_SUCCESS = 0x00000000;
inline constexpr X_STATUS X_STATUS_ABANDONED_WAIT_0 = 0x00000080;
inline constexpr X_STATUS X_STATUS_USER_APC = 0x000000C0;
inline constexpr X_STATUS X_STATUS_TIMEOUT = 0x00000102;
inline constexpr X_STATUS X_STATUS_PENDING = 0x00000103;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_EXISTS = 0x40000000;
inline constexpr X_STATUS X_STATUS_TIMER_RESUME_IGNORED = 0x40000025;
// Warnings.
// What the XMA context exports return when the decoder is missing or busy.
inline constexpr X_STATUS X_STATUS_XMA_FAILED = 0x80000000;
inline constexpr X_STATUS X_STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr X_STATUS X_STATUS_NO_MORE_FILES = 0x80000006;
// Errors.
inline constexpr X_STATUS X_STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr X_STATUS X_STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr X_STATUS X_STATUS_INVALID_INFO_CLASS = 0xC0000003;
inline constexpr X_STATUS X_STATUS_INFO_LENGTH_MISMATCH = 0xC0000004;
inline constexpr X_STATUS X_STATUS_ACCESS_VIOLATION = 0xC0000005;
inline constexpr X_STATUS X_STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr X_STATUS X_STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr X_STATUS X_STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr X_STATUS X_STATUS_END_OF_FILE = 0xC0000011;
inline constexpr X_STATUS X_STATUS_NO_MEMORY = 0xC0000017;
inline constexpr X_STATUS X_STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr X_STATUS X_STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr X_STATUS X_STATUS_OBJECT_TYPE_MISMATCH = 0xC0000024;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr X_STATUS X_STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr X_STATUS X_STATUS_INVALID_PAGE_PROTECTION = 0xC0000045;
inline constexpr X_STATUS X_STATUS_MUTANT_NOT_OWNED = 0xC0000046;
inline constexpr X_STATUS X_STATUS_THREAD_IS_TERMINATING = 0xC000004B;
inline constexpr X_STATUS X_STATUS_ENTRYPOINT_NOT_FOUND = 0xC000007A;
inline constexpr X_STATUS X_STATUS_DEVICE_NOT_CONNECTED = 0xC000009D;
inline constexpr X_STATUS X_STATUS_MEMORY_NOT_ALLOCATED = 0xC00000A0;
inline constexpr X_STATUS X_STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr X_STATUS X_STATUS_INVALID_PARAMETER_1 = 0xC00000EF;
inline constexpr X_STATUS X_STATUS_INVALID_PARAMETER_2 = 0xC00000F0;
inline constexpr X_STATUS X_STATUS_INVALID_PARAMETER_3 = 0xC00000F1;
inline constexpr X_STATUS X_STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr X_STATUS X_STATUS_SEMAPHORE_LIMIT_EXCEEDED = 0xC000012B;
inline constexpr X_STATUS X_STATUS_DLL_NOT_FOUND = 0xC0000135;
inline constexpr X_STATUS X_STATUS_NOT_FOUND = 0xC0000225;
inline constexpr X_STATUS X_STATUS_DRIVER_ENTRYPOINT_NOT_FOUND = 0xC0000263;

// Win32-style error numbers.
inline constexpr X_RESULT X_ERROR_SUCCESS = 0;
inline constexpr X_RESULT X_ERROR_FILE_NOT_FOUND = 2;
inline constexpr X_RESULT X_ERROR_PATH_NOT_FOUND = 3;
inline constexpr X_RESULT X_ERROR_ACCESS_DENIED = 5;
inline constexpr X_RESULT X_ERROR_INVALID_HANDLE = 6;
inline constexpr X_RESULT X_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr X_RESULT X_ERROR_NO_MORE_FILES = 18;
inline constexpr X_RESULT X_ERROR_INVALID_PARAMETER = 87;
inline constexpr X_RESULT X_ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr X_RESULT X_ERROR_BAD_ARGUMENTS = 160;
inline constexpr X_RESULT X_ERROR_ALREADY_EXISTS = 183;
// What the status-to-error translation gives a status it has no entry for.
inline constexpr X_RESULT X_ERROR_MR_MID_NOT_FOUND = 317;
// The result an overlapped request reads while its completion is deferred.
inline constexpr X_RESULT X_ERROR_IO_PENDING = 997;
inline constexpr X_RESULT X_ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr X_RESULT X_ERROR_NOT_FOUND = 1168;
inline constexpr X_RESULT X_ERROR_NOT_LOGGED_ON = 1245;
inline constexpr X_RESULT X_ERROR_ALREADY_FIBER = 1280;
inline constexpr X_RESULT X_ERROR_ALREADY_THREAD = 1281;
inline constexpr X_RESULT X_ERROR_NO_SUCH_USER = 1317;
inline constexpr X_RESULT X_ERROR_FUNCTION_FAILED = 1627;
inline constexpr X_RESULT X_ERROR_EMPTY = 4306;

// 32-bit error codes.
inline constexpr X_RESULT X_E_FAIL = 0x80004005;
inline constexpr X_RESULT X_E_OUTOFMEMORY = 0x8007000E;
inline constexpr X_RESULT X_E_NO_MORE_ITEMS = 0x80070012;
inline constexpr X_RESULT X_E_INVALIDARG = 0x80070057;
inline constexpr X_RESULT X_E_INSUFFICIENT_BUFFER = 0x8007007A;
inline constexpr X_RESULT X_E_DEVICE_NOT_CONNECTED = 0x8007048F;
inline constexpr X_RESULT X_E_NOT_FOUND = 0x80070490;
inline constexpr X_RESULT X_E_NO_SUCH_USER = 0x80070525;

// Success severity only: informational statuses (0x40000000 and up) fail.
constexpr bool XSucceeded(X_STATUS status) { return status <= 0x3FFFFFFF; }

}  // namespace qel

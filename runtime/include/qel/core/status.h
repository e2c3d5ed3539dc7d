#pragma once

// The console's 32-bit NT status codes, as the kernel exports, the kernel
// file object and the virtual file system hand them to the guest.
//
// The top two bits are the severity: 0 success, 1 informational, 2 warning,
// 3 error. The console's file object counts only success severity
// (0x00000000 to 0x3FFFFFFF) as success; XSucceeded tests exactly that.

#include <cstdint>

namespace qel {

using X_STATUS = std::uint32_t;

inline constexpr X_STATUS X_STATUS_SUCCESS = 0x00000000;
inline constexpr X_STATUS X_STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr X_STATUS X_STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr X_STATUS X_STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr X_STATUS X_STATUS_END_OF_FILE = 0xC0000011;
inline constexpr X_STATUS X_STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr X_STATUS X_STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr X_STATUS X_STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr X_STATUS X_STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr X_STATUS X_STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;

// Success severity only: informational statuses (0x40000000 and up) fail.
constexpr bool XSucceeded(X_STATUS status) { return status <= 0x3FFFFFFF; }

}  // namespace qel

#pragma once

// Translation of the console's NT status values into the Win32-style error
// codes that its Win32-style interfaces report (a thread's last error, the
// results of the socket and overlapped-I/O exports).

#include <cstdint>
#include <span>

namespace qel::kernel::xboxkrnl {

// The error code of `status`: a pure function, callable from any thread,
// allocating nothing. Statuses without an entry give 317
// (ERROR_MR_MID_NOT_FOUND). Its trace lines are written only while the
// log_noisy setting is on.
std::uint32_t plRtlNtStatusToDosError(std::uint32_t status);

// The RtlNtStatusToDosError export: plRtlNtStatusToDosError of r3.
std::uint32_t RtlNtStatusToDosError_entry(std::uint32_t status);

namespace internal {

// One row of the translation table: the error codes of the statuses
// first_status to first_status + count - 1, in order; a code of 0 means
// that the status has no entry.
struct StatusRange {
  std::uint32_t first_status;
  std::uint32_t count;
  const std::uint32_t* error_codes;
};

// The rows in ascending order of their first status, followed by the end
// row, whose first status and count are 0.
std::span<const StatusRange> StatusRangeTable();

}  // namespace internal

}  // namespace qel::kernel::xboxkrnl

// Host clocks on Windows: the performance counter, and the system time as a
// file time (100 ns units since 1601).

#include <windows.h>

#include "qel/core/clock.h"

namespace qel::chrono {

std::uint64_t Clock::host_tick_frequency_platform() {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency)) return 0;
  return static_cast<std::uint64_t>(frequency.QuadPart);
}

std::uint64_t Clock::host_tick_count_platform() {
  LARGE_INTEGER count;
  if (!QueryPerformanceCounter(&count)) return 0;
  return static_cast<std::uint64_t>(count.QuadPart);
}

std::uint64_t Clock::QueryHostSystemTime() {
  FILETIME time;
  GetSystemTimePreciseAsFileTime(&time);
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace qel::chrono

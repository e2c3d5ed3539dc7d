// Host clocks on Linux: CLOCK_MONOTONIC presented as a 10 MHz performance
// counter, and CLOCK_REALTIME as 100 ns units since 1601.

#include <time.h>

#include "qel/core/clock.h"

namespace qel::chrono {

namespace {
constexpr std::uint64_t kHostTickFrequency = 10'000'000;
}  // namespace

std::uint64_t Clock::host_tick_frequency_platform() { return kHostTickFrequency; }

std::uint64_t Clock::host_tick_count_platform() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * kHostTickFrequency +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

std::uint64_t Clock::QueryHostSystemTime() {
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(ts.tv_sec) *
                                        static_cast<std::int64_t>(kFileTimeUnitsPerSecond) +
                                    kFileTimeUnixEpoch) +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace qel::chrono

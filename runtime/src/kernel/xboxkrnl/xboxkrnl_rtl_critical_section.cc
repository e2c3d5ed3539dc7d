// Initialisation of guest critical sections for the records the kernel
// publishes itself.

#include <algorithm>

#include "kernel/xboxkrnl/xboxkrnl_rtl.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr std::uint8_t kSynchronizationEvent = 1;
constexpr std::size_t kSpinCountByte = 1;

}  // namespace

std::uint8_t CriticalSectionSpinCountByte(std::uint32_t spin_count) {
  // The sum wraps as it does on the console: counts near 2^32 spin little.
  const std::uint32_t units = (spin_count + 255u) >> 8;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(units, 255));
}

std::uint32_t plRtlInitializeCriticalSectionAndSpinCount(X_RTL_CRITICAL_SECTION* cs,
                                                         std::uint32_t /*cs_address*/,
                                                         std::uint32_t spin_count) {
  cs->header.kind = kSynchronizationEvent;
  reinterpret_cast<std::uint8_t*>(&cs->header)[kSpinCountByte] =
      CriticalSectionSpinCountByte(spin_count);
  cs->header.signal_value = 0;
  cs->lock_count = -1;
  cs->recursion_count = 0;
  cs->owning_thread = 0;
  return 0;
}

}  // namespace qel::kernel::xboxkrnl

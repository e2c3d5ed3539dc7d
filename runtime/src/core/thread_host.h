#pragma once

// Host-side helpers of the thread services shared by the portable and the
// host files.

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::thread::internal {

// The name as the host keeps it: at most kMaxThreadNameLength bytes, cut on
// a UTF-8 character boundary.
std::string CutThreadName(std::string_view name);

// Sleeps whole milliseconds without alerts: 0 yields the time slice,
// 0xFFFFFFFF sleeps without limit.
void HostSleepMillis(std::uint32_t milliseconds);

}  // namespace qel::thread::internal

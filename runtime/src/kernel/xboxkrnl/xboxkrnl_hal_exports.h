#pragma once

// Typed implementations of the hardware-layer exports that do more than log:
// called only through their __imp__ shims in xboxkrnl_hal_exports.cc.

#include <cstdint>

namespace qel::kernel::xboxkrnl {

// The title asks to leave for the dashboard (or to reboot): whatever routine
// it names, the process ends through the normal exit with code 0, so exit
// handlers and static destructors run. Never returns to the guest.
[[noreturn]] void HalReturnToFirmware_entry(std::uint32_t routine);

}  // namespace qel::kernel::xboxkrnl

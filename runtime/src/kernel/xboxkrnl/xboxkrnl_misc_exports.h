#pragma once

// Typed implementations of the miscellaneous xboxkrnl exports that do more
// than log: called only through their __imp__ shims in xboxkrnl_misc_exports.cc.

#include <cstdint>

namespace qel::kernel::xboxkrnl {

// Accepts the title's request to enable floating-point exceptions and
// ignores it: no effect, no log line, nothing written back to the guest.
void KeEnableFpuExceptions_entry(std::uint32_t enabled);

}  // namespace qel::kernel::xboxkrnl

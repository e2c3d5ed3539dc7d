// xboxkrnl exports the runtime accepts without implementing them:
// KeEnableFpuExceptions, ignored silently. The logging stubs are made from
// xboxkrnl_exports.inc in xboxkrnl_stubs.cc.

#include "kernel/xboxkrnl/xboxkrnl_misc_exports.h"

#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xboxkrnl {

// Titles ask for floating-point exceptions to be raised; the translated code
// does not trap on them, so there is nothing to switch.
void KeEnableFpuExceptions_entry(std::uint32_t /*enabled*/) {}

QEL_EXPORT(KeEnableFpuExceptions, KeEnableFpuExceptions_entry);

}  // namespace qel::kernel::xboxkrnl

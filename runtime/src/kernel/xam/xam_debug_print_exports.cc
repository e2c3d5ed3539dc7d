// XamDbgPrint: the system library's debug output, formatted and trimmed as
// DbgPrint's and written to the log in the "krnl" category. r3 is always 0.

#include "kernel/xboxkrnl/xboxkrnl_debug_print_exports.h"
#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xam {

extern "C" void __imp__XamDbgPrint(PPCContext& ctx, std::uint8_t* base) {
  if (const std::optional<std::string> text = xboxkrnl::FormatDebugPrint(ctx, base)) {
    QEL_LOG_INFO(log::krnl(), "XamDbgPrint: {}", *text);
  }
  ctx.r3 = 0;
}
QEL_REGISTER_EXPORT(XamDbgPrint);

}  // namespace qel::kernel::xam

// DbgPrint: the title's debug output, formatted by the guest printf engine
// and written to the log in the "krnl" category. r3 is always 0.

#include "kernel/xboxkrnl/xboxkrnl_debug_print_exports.h"

#include "kernel/xboxkrnl/xboxkrnl_format.h"
#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xboxkrnl {

namespace {

// White space by the C library's classification in the classic locale.
bool IsClassicSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<std::string> FormatDebugPrint(PPCContext& ctx, std::uint8_t* base) {
  const auto format = static_cast<std::uint32_t>(ctx.r3);
  if (format == 0) {
    return std::nullopt;
  }
  system::format::StringFormatData data{TranslateGuestAddress(base, format), {}};
  system::format::StackArgList args{&ctx, base, 1};
  // Formatted whether or not the line is logged: "%n" stores into the guest.
  if (system::format::format_core(base, data, args, false) <= 0) {
    return std::nullopt;
  }
  std::string text = std::move(data.output);
  while (!text.empty() && IsClassicSpace(text.back())) {
    text.pop_back();
  }
  return text;
}

extern "C" void __imp__DbgPrint(PPCContext& ctx, std::uint8_t* base) {
  if (const std::optional<std::string> text = FormatDebugPrint(ctx, base)) {
    QEL_LOG_INFO(log::krnl(), "DbgPrint: {}", *text);
  }
  ctx.r3 = 0;
}
QEL_REGISTER_EXPORT(DbgPrint);

}  // namespace qel::kernel::xboxkrnl

// The ordinal-to-name export table of "xboxkrnl.exe": one row per ordinal the
// module exports, in ascending ordinal order, from xboxkrnl_exports.inc.

#include "kernel/xboxkrnl/xboxkrnl_module.h"

namespace qel::kernel::xboxkrnl {

namespace {

using Type = runtime::Export::Type;
constexpr Type kFn = Type::kFunction;
constexpr Type kVar = Type::kVariable;

constexpr ExportTableRow kRows[] = {
#define QEL_EXPORT_ROW(ordinal, kind, name, implementation) {ordinal, kind, #name},
#include "kernel/xboxkrnl/xboxkrnl_exports.inc"
#undef QEL_EXPORT_ROW
};
static_assert(std::size(kRows) == 908);

}  // namespace

std::span<const ExportTableRow> XboxkrnlExportTableRows() { return kRows; }

}  // namespace qel::kernel::xboxkrnl

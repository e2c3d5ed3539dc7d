// The ordinal-to-name export table of "xam.xex": one row per ordinal the
// module exports, in ascending ordinal order, from xam_exports.inc.

#include "kernel/xam/xam_module.h"

namespace qel::kernel::xam {

namespace {

using Type = runtime::Export::Type;
constexpr Type kFn = Type::kFunction;
constexpr Type kVar = Type::kVariable;

constexpr ExportTableRow kRows[] = {
#define QEL_EXPORT_ROW(ordinal, kind, name, implementation) {ordinal, kind, #name},
#include "kernel/xam/xam_exports.inc"
#undef QEL_EXPORT_ROW
};
static_assert(std::size(kRows) == 1725);

}  // namespace

std::span<const ExportTableRow> XamExportTableRows() { return kRows; }

}  // namespace qel::kernel::xam

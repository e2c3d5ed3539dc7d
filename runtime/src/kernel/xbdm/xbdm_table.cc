// The ordinal-to-name export table of "xbdm.xex": one row per ordinal the
// module exports, in ascending ordinal order, from xbdm_exports.inc.

#include "kernel/xbdm/xbdm_module.h"

namespace qel::kernel::xbdm {

namespace {

using Type = runtime::Export::Type;
constexpr Type kFn = Type::kFunction;

constexpr ExportTableRow kRows[] = {
#define QEL_EXPORT_ROW(ordinal, kind, name, implementation) {ordinal, kind, #name},
#include "kernel/xbdm/xbdm_exports.inc"
#undef QEL_EXPORT_ROW
};
static_assert(std::size(kRows) == 255);

}  // namespace

std::span<const ExportTableRow> XbdmExportTableRows() { return kRows; }

}  // namespace qel::kernel::xbdm

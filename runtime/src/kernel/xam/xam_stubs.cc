// The logging stubs of the xam exports the runtime does not implement, made from the kStub rows of
// xam_exports.inc. Each logs its name in the "krnl" category and returns with
// every register and guest memory as they were (see QEL_EXPORT_STUB), so an
// import bound by ordinal lands on a function. The log line's file and line
// are the stub's row in the list.

#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xam {

#define QEL_EXPORT_ROW(ordinal, kind, name, implementation) QEL_EXPORT_ROW_##implementation(name)
#define QEL_EXPORT_ROW_kStub(name) QEL_EXPORT_STUB(name);
#define QEL_EXPORT_ROW_kImplemented(name)
#include "kernel/xam/xam_exports.inc"
#undef QEL_EXPORT_ROW_kImplemented
#undef QEL_EXPORT_ROW_kStub
#undef QEL_EXPORT_ROW

}  // namespace qel::kernel::xam

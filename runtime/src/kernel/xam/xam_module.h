#pragma once

// The built-in kernel module "xam.xex": its export table.
//
// The module object itself (a kernel module in the kernel state's module
// list) comes with kernel initialisation; what exists here is the table its
// construction registers.

#include <span>

#include "kernel/module_export_table.h"
#include "qel/kernel/export_resolver.h"

namespace qel::kernel::xam {

class XamModule {
 public:
  // Builds the table's rows on the first call, fills the empty slots of the
  // xam ordinal array from them and registers the array under "xam.xex".
  // Runs during runtime setup, on the thread that sets the runtime up.
  static void RegisterExportTable(runtime::ExportResolver* export_resolver);
};

// Adds one row to the xam ordinal array from outside the built-in table,
// replacing whatever its ordinal's slot held; returns the row, or null when
// it is refused (null, or an ordinal of 4096 and above). A row added before
// the table's registration keeps its slot.
runtime::Export* RegisterExport_xam(runtime::Export* export_entry);

// The source rows of the table, in ascending ordinal order.
std::span<const ExportTableRow> XamExportTableRows();

}  // namespace qel::kernel::xam

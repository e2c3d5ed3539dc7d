#pragma once

// The built-in kernel module "xbdm.xex" (the debug library): a kernel module
// in the kernel state's module list and its export table.
//
// Ownership: created once by the kernel's initialisation and held by the
// kernel state until it goes. Constructed on the thread that sets the
// runtime up.

#include <span>

#include "kernel/module_export_table.h"
#include "qel/system/export_resolver.h"
#include "qel/system/kernel_module.h"

namespace qel::kernel::xbdm {

class XbdmModule : public system::KernelModule {
 public:
  // The module's guest path.
  static constexpr const char* kPath = "pl:\\xbdm.xex";

  XbdmModule(Runtime* runtime, system::KernelState* kernel_state);
  ~XbdmModule() override;

  // Builds the table's rows on the first call, fills the empty slots of the
  // xbdm ordinal array from them and registers the array under "xbdm.xex".
  // Runs during runtime setup, on the thread that sets the runtime up.
  static void RegisterExportTable(runtime::ExportResolver* export_resolver);
};

// Adds one row to the xbdm ordinal array from outside the built-in table,
// replacing whatever its ordinal's slot held; returns the row, or null when
// it is refused (null, or an ordinal of 4096 and above). A row added before
// the table's registration keeps its slot.
runtime::Export* RegisterExport_xbdm(runtime::Export* export_entry);

// The source rows of the table, in ascending ordinal order.
std::span<const ExportTableRow> XbdmExportTableRows();

}  // namespace qel::kernel::xbdm

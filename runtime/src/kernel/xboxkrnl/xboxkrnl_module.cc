#include "kernel/xboxkrnl/xboxkrnl_module.h"

namespace qel::kernel::xboxkrnl {

namespace {

// Created on first use, so rows added by other files' static initialisers
// find the array whatever the order of initialisation.
ModuleExportTable& ExportTable() {
  static ModuleExportTable table("xboxkrnl.exe", XboxkrnlExportTableRows());
  return table;
}

}  // namespace

void XboxkrnlModule::RegisterExportTable(runtime::ExportResolver* export_resolver) {
  ExportTable().Register(export_resolver);
}

runtime::Export* RegisterExport_xboxkrnl(runtime::Export* export_entry) {
  return ExportTable().AddExport(export_entry);
}

}  // namespace qel::kernel::xboxkrnl

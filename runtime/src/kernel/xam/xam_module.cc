#include "kernel/xam/xam_module.h"

namespace qel::kernel::xam {

namespace {

// Created on first use, so rows added by other files' static initialisers
// find the array whatever the order of initialisation.
ModuleExportTable& ExportTable() {
  static ModuleExportTable table("xam.xex", XamExportTableRows());
  return table;
}

}  // namespace

void XamModule::RegisterExportTable(runtime::ExportResolver* export_resolver) {
  ExportTable().Register(export_resolver);
}

runtime::Export* RegisterExport_xam(runtime::Export* export_entry) {
  return ExportTable().AddExport(export_entry);
}

}  // namespace qel::kernel::xam

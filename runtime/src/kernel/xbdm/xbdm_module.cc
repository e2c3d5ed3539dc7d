#include "kernel/xbdm/xbdm_module.h"

namespace qel::kernel::xbdm {

namespace {

// Created on first use, so rows added by other files' static initialisers
// find the array whatever the order of initialisation.
ModuleExportTable& ExportTable() {
  static ModuleExportTable table("xbdm.xex", XbdmExportTableRows());
  return table;
}

}  // namespace

XbdmModule::XbdmModule(Runtime* /*runtime*/, system::KernelState* kernel_state)
    : KernelModule(kernel_state, kPath) {
  RegisterExportTable(export_resolver_);
}

XbdmModule::~XbdmModule() = default;

void XbdmModule::RegisterExportTable(runtime::ExportResolver* export_resolver) {
  ExportTable().Register(export_resolver);
}

runtime::Export* RegisterExport_xbdm(runtime::Export* export_entry) {
  return ExportTable().AddExport(export_entry);
}

}  // namespace qel::kernel::xbdm

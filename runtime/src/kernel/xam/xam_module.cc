#include "kernel/xam/xam_module.h"

#include "qel/kernel/xam_ui.h"

namespace qel::kernel::xam {

namespace {

// Created on first use, so rows added by other files' static initialisers
// find the array whatever the order of initialisation.
ModuleExportTable& ExportTable() {
  static ModuleExportTable table("xam.xex", XamExportTableRows());
  return table;
}

}  // namespace

std::atomic<std::int32_t> xam_dialogs_shown_{0};

bool plXamIsUIActive() { return xam_dialogs_shown_.load() > 0; }

XamModule::XamModule(Runtime* /*runtime*/, system::KernelState* kernel_state)
    : KernelModule(kernel_state, kPath) {
  RegisterExportTable(export_resolver_);
}

XamModule::~XamModule() = default;

std::uint32_t XamModule::OnlineSchema(const std::function<std::uint32_t()>& create) {
  std::lock_guard lock(online_schema_mutex_);
  if (online_schema_ == 0) online_schema_ = create();
  return online_schema_;
}

void XamModule::RegisterExportTable(runtime::ExportResolver* export_resolver) {
  ExportTable().Register(export_resolver);
}

runtime::Export* RegisterExport_xam(runtime::Export* export_entry) {
  return ExportTable().AddExport(export_entry);
}

}  // namespace qel::kernel::xam

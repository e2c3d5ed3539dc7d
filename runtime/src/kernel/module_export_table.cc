/*
 * Copies a module's constant source table into export rows and fills an array of row pointers
 * indexed by ordinal, which the resolver then receives under the module's file name.
 */
#include "kernel/module_export_table.h"

#include "qel/core/logging.h"
#include "qel/core/string.h"

namespace qel::kernel {

// Null marks a free slot, which Register relies on.
ModuleExportTable::ModuleExportTable(const char* file_name, std::span<const ExportTableRow> rows)
    : file_name_(file_name), source_rows_(rows), ordinals_(runtime::kExportOrdinalCount, nullptr) {}

// Keeps the pointer itself, so the row must live as long as the table.
runtime::Export* ModuleExportTable::AddExport(runtime::Export* row) {
  if (!row) {
    QEL_LOG_ERROR(log::krnl(), "RegisterExport for {}: null export row refused", file_name_);
    return nullptr;
  }
  if (row->ordinal >= ordinals_.size()) {
    QEL_LOG_ERROR(log::krnl(), "RegisterExport for {}: ordinal {:04X} of {} is out of range",
                  file_name_, row->ordinal, row->name);
    return nullptr;
  }
  ordinals_[row->ordinal] = row;
  return row;
}

void ModuleExportTable::BuildRows() {
  rows_ = std::make_unique<runtime::Export[]>(source_rows_.size());
  for (std::size_t i = 0; i < source_rows_.size(); ++i) {
    const ExportTableRow& source = source_rows_[i];
    runtime::Export& row = rows_[i];
    row.ordinal = source.ordinal;
    row.type = source.type;
    row.tags = 0;
    row.variable_ptr = 0;
    string::qel_strcpy(row.name, sizeof(row.name), source.name, 0);
  }
}

void ModuleExportTable::Register(runtime::ExportResolver* resolver) {
  // The slots point into rows_, so a rebuild on a repeated call would free rows still in use.
  std::call_once(rows_built_, [this] { BuildRows(); });
  for (std::size_t i = 0; i < source_rows_.size(); ++i) {
    runtime::Export* row = &rows_[i];
    // If two source rows share an ordinal, the first one wins.
    if (row->ordinal < ordinals_.size() && !ordinals_[row->ordinal]) {
      ordinals_[row->ordinal] = row;
    }
  }
  resolver->RegisterTable(file_name_, &ordinals_);
}

}  // namespace qel::kernel

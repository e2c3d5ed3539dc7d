#pragma once

// The export table of one built-in kernel module: its rows, built once from
// the module's source table, and its ordinal array of 4096 row pointers.
//
// Each module keeps one instance in a function-local static, so the array
// exists from its first use on, whether that is the table's registration or a
// RegisterExport_<module> call from another file's static initialiser, and
// lives until process exit. Registration and row additions run on the thread
// that loads the library or sets the runtime up; no lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "qel/system/export_resolver.h"

namespace qel::kernel {

// One row of a module's source table.
struct ExportTableRow {
  std::uint16_t ordinal;
  runtime::Export::Type type;
  const char* name;
};

class ModuleExportTable {
 public:
  // `file_name` is the name the table registers under ("xboxkrnl.exe");
  // `rows` are in ascending ordinal order, each ordinal below 4096.
  ModuleExportTable(const char* file_name, std::span<const ExportTableRow> rows);
  ModuleExportTable(const ModuleExportTable&) = delete;
  ModuleExportTable& operator=(const ModuleExportTable&) = delete;

  // Stores `row` in the slot of its ordinal, replacing what was there, and
  // returns it. A null row or an ordinal of 4096 and above is logged and
  // refused (null result).
  runtime::Export* AddExport(runtime::Export* row);

  // Builds the rows on the first call, fills the array's empty slots from
  // them (a row added earlier keeps its slot) and registers the array with
  // the resolver under the file name.
  void Register(runtime::ExportResolver* resolver);

  const runtime::ExportOrdinalArray& ordinals() const { return ordinals_; }

 private:
  void BuildRows();

  const char* file_name_;
  std::span<const ExportTableRow> source_rows_;
  std::once_flag rows_built_;
  std::unique_ptr<runtime::Export[]> rows_;  // source_rows_.size() rows
  runtime::ExportOrdinalArray ordinals_;
};

}  // namespace qel::kernel

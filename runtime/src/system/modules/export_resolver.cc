/*
 * Resolves a module name and an ordinal to an export row. Ordinal lookups and variable mappings
 * share one search through the tables in the order they were registered, and the first match
 * decides. The tables are held by pointer, so they have to outlive the resolver, and a mapping is
 * written into the table's own row.
 */
#include "qel/system/export_resolver.h"

#include <exception>

#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"

namespace qel::runtime {

ExportResolver::ExportResolver() = default;
ExportResolver::~ExportResolver() = default;

void ExportResolver::RegisterTable(std::string_view module_name,
                                   const ExportOrdinalArray* exports) {
  tables_.push_back(Table{string::utf8_find_base_name_from_path(module_name, '\\'), exports});
}

const ExportResolver::Table* ExportResolver::FindTable(std::string_view module_name) const {
  for (const Table& table : tables_) {
    bool matches = false;
    try {
      // The registered name only has to begin the requested one, so a table named "xam" answers
      // for "xam.xex".
      matches = string::utf8_starts_with_case(module_name, table.module_name);
    } catch (const std::exception& e) {
      // Import library names come from guest images; a malformed one names
      // no module rather than ending the load.
      QEL_LOG_WARN(log::krnl(), "Export lookup: module name is not valid UTF-8 ({})", e.what());
      return nullptr;
    }
    if (matches) {
      return &table;
    }
  }
  return nullptr;
}

Export* ExportResolver::GetExportByOrdinal(std::string_view module_name,
                                           std::uint16_t ordinal) const {
  const Table* table = FindTable(module_name);
  if (!table || !table->exports || ordinal >= table->exports->size()) {
    return nullptr;
  }
  // May itself be null if the table has no row at this ordinal.
  return (*table->exports)[ordinal];
}

void ExportResolver::SetVariableMapping(std::string_view module_name, std::uint16_t ordinal,
                                        std::uint32_t address) {
  Export* row = GetExportByOrdinal(module_name, ordinal);
  if (!row) {
    QEL_LOG_WARN(log::krnl(), "SetVariableMapping: no export {:04X} in {}", ordinal, module_name);
    return;
  }
  // Giving a variable an address also marks its export as implemented.
  row->tags |= Export::kImplemented;
  row->variable_ptr = address;
}

}  // namespace qel::runtime

#pragma once

// Export rows of the built-in kernel modules and the resolver that finds a
// row by module name and ordinal.
//
// Each built-in module (xboxkrnl, xam, xbdm) keeps a static table of Export
// rows and an ordinal array of 4096 row pointers, both alive for the whole
// process; registering the module's table hands the resolver a pointer to
// the array. A row carries no native function: a function export is bound by
// its name through the native export registry (qel/system/export_registry.h).
//
// Threads: tables are registered and variables mapped during runtime setup,
// on the thread that sets the runtime up, before any guest thread exists.
// Afterwards the resolver, the rows and the arrays are only read, from any
// thread, without a lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::runtime {

struct Export {
  enum class Type : std::uint32_t {
    kFunction = 0,
    kVariable = 1,
  };
  // Bits of `tags`.
  enum Tag : std::uint32_t {
    // The export has a native implementation: set only by
    // ExportResolver::SetVariableMapping, read by the image import setup.
    kImplemented = 1u << 0,
  };

  static constexpr std::size_t kNameSize = 96;

  std::uint16_t ordinal;  // also the row's index in its module's ordinal array
  Type type;
  char name[kNameSize];  // NUL-terminated
  std::uint32_t tags;
  // A variable's guest storage, 0 until mapped; always 0 for a function.
  std::uint32_t variable_ptr;

  bool is_implemented() const { return (tags & kImplemented) != 0; }
};

// A module's ordinal array: one row pointer per ordinal, null where the
// module defines no export.
using ExportOrdinalArray = std::vector<Export*>;
inline constexpr std::size_t kExportOrdinalCount = 4096;

class ExportResolver {
 public:
  struct Table {
    // The registered name's last backslash component without its extension:
    // "xboxkrnl" for "xboxkrnl.exe".
    std::string module_name;
    const ExportOrdinalArray* exports;  // not owned; outlives the resolver
  };

  ExportResolver();
  ~ExportResolver();
  ExportResolver(const ExportResolver&) = delete;
  ExportResolver& operator=(const ExportResolver&) = delete;

  // Appends a table. A second table under the same name is kept but never
  // reached: lookups stop at the first match.
  void RegisterTable(std::string_view module_name, const ExportOrdinalArray* exports);

  // The row of `ordinal` in the first table whose module name is a prefix of
  // `module_name`, ignoring ASCII case ("XboxKrnl.exe" and "xboxkrnl" reach
  // the xboxkrnl table); null for no such table, an ordinal beyond the array
  // or an ordinal the module does not define.
  Export* GetExportByOrdinal(std::string_view module_name, std::uint16_t ordinal) const;

  // Gives a variable export its guest storage and marks it implemented; a
  // second mapping replaces the address. A name that reaches no table or an
  // ordinal without a row is logged and ignored.
  void SetVariableMapping(std::string_view module_name, std::uint16_t ordinal,
                          std::uint32_t address);

  const std::vector<Table>& tables() const { return tables_; }

 private:
  const Table* FindTable(std::string_view module_name) const;

  std::vector<Table> tables_;
};

}  // namespace qel::runtime

#pragma once

// The native export registry: every export function of the library, the
// implemented ones and the logging stubs, under "__imp__" and the export's
// name. The kernel modules bind a guest import to a function by that name.
//
// Each export source file appends its functions during static initialisation
// of the library, in the order they are defined in the file (the registration
// macros of qel/kernel/export_marshal.h do it), all on the one thread that
// loads the library. Afterwards the registry is only read, from any thread.

#include <string_view>
#include <utility>
#include <vector>

#include "qel/system/ppc_context.h"

namespace qel::ppc {

// One row: the function's name (static text, neither copied nor freed) and
// the function.
using PPCFuncRegistryEntry = std::pair<const char*, PPCFunc*>;

// The process-wide registry, created empty on first use (thread-safe). Rows
// are only appended; they are never sorted, deduplicated or removed.
std::vector<PPCFuncRegistryEntry>& GetPPCFuncRegistry();

// The function registered under "__imp__" + `export_name`: the first row
// whose name equals it exactly (case counts), or null when none does.
PPCFunc* LookupExportFunction(std::string_view export_name);

// Appends one row when constructed; a static object of this type is the
// registration of one export function.
struct ExportRegistration {
  ExportRegistration(const char* name, PPCFunc* function) {
    GetPPCFuncRegistry().emplace_back(name, function);
  }
};

}  // namespace qel::ppc

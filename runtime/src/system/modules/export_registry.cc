/*
 * Keeps one process-wide list of named functions and finds an export by searching it for the name
 * behind a fixed prefix.
 */
#include "qel/system/export_registry.h"

namespace qel::ppc {

std::vector<PPCFuncRegistryEntry>& GetPPCFuncRegistry() {
  // Built on the first call, so static initialisers can add entries in any order.
  static std::vector<PPCFuncRegistryEntry> registry;
  return registry;
}

PPCFunc* LookupExportFunction(std::string_view export_name) {
  constexpr std::string_view kPrefix = "__imp__";
  for (const auto& [name, function] : GetPPCFuncRegistry()) {
    std::string_view registered(name);
    if (registered.size() == kPrefix.size() + export_name.size() &&
        registered.starts_with(kPrefix) && registered.substr(kPrefix.size()) == export_name) {
      return function;
    }
  }
  return nullptr;
}

}  // namespace qel::ppc

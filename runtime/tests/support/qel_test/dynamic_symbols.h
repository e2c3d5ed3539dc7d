#pragma once

// Looks up symbols the way the dynamic linker resolves them in the test
// process, to check what the runtime library exports under which name.

#include <optional>
#include <string>

namespace qel::test {

struct DynamicSymbol {
  void* address;
  // Path of the loaded object (executable or shared library) defining it.
  std::string object_path;
};

// The symbol `name`, searched in global scope of every loaded object, taken
// exactly as spelled (no demangling); nullopt when no object exports it.
std::optional<DynamicSymbol> FindDynamicSymbol(const char* name);

}  // namespace qel::test

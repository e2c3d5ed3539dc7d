/*
 * Looks up a symbol by name in the running process and reports its address, plus the containing
 * object's path when dladdr knows it.
 */
#include <dlfcn.h>

#include "qel_test/dynamic_symbols.h"

namespace qel::test {

std::optional<DynamicSymbol> FindDynamicSymbol(const char* name) {
  void* address = dlsym(RTLD_DEFAULT, name);
  if (!address) {
    return std::nullopt;
  }
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) {
    return DynamicSymbol{address, {}};
  }
  return DynamicSymbol{address, info.dli_fname};
}

}  // namespace qel::test

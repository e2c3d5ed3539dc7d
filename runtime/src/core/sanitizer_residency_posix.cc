// Driver library residency on Linux: the loaded objects from dl_iterate_phdr,
// made resident with RTLD_NOLOAD | RTLD_NODELETE. Compiled into sanitizer
// builds only.

#include "qel/core/sanitizer_residency.h"

#if defined(QEL_ADDRESS_SANITIZER) || defined(QEL_THREAD_SANITIZER)

#include <dlfcn.h>
#include <link.h>

#include <algorithm>

namespace qel::platform {

namespace {

// The paths of the loaded shared objects, sorted (the program and the vDSO
// have no path worth opening).
std::vector<std::string> LoadedLibraries() {
  std::vector<std::string> names;
  // The loader's lock is held during the walk: no dlopen in the callback.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name && info->dlpi_name[0] == '/') {
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

DriverLibraryResidency::DriverLibraryResidency() : loaded_before_(LoadedLibraries()) {}

DriverLibraryResidency::~DriverLibraryResidency() {
  for (const std::string& name : LoadedLibraries()) {
    if (std::binary_search(loaded_before_.begin(), loaded_before_.end(), name)) continue;
    // Only raises the flag of a library already loaded; the reference this
    // takes goes again at once, the flag stays.
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
      dlclose(handle);
    }
  }
}

}  // namespace qel::platform

#endif

#pragma once

// Sanitizer builds keep the graphics driver libraries resident.
//
// The Vulkan loader unloads a driver and its layers with the last instance,
// and the Direct3D 12 layer unloads vkd3d with its last user. A block such a
// library never frees is then reported by the leak sanitizer from
// "<unknown module>", which no suppression can name, and the thread
// sanitizer cannot name its frames either. Whatever is loaded while a
// DriverLibraryResidency lives (wrap instance and device creation and the
// loading of vkd3d in one) stays loaded for the rest of the process, so its
// reports carry the library's name.
//
// Built only into the sanitizer builds; elsewhere it is an empty object.
// Any thread; libraries another thread loads meanwhile are kept too.

#include "qel/core/sanitizer_build.h"

#if defined(QEL_ADDRESS_SANITIZER) || defined(QEL_THREAD_SANITIZER)
#include <string>
#include <vector>
#endif

namespace qel::platform {

#if defined(QEL_ADDRESS_SANITIZER) || defined(QEL_THREAD_SANITIZER)

class DriverLibraryResidency {
 public:
  // Notes the libraries loaded now.
  DriverLibraryResidency();
  // Makes every library loaded since then resident.
  ~DriverLibraryResidency();
  DriverLibraryResidency(const DriverLibraryResidency&) = delete;
  DriverLibraryResidency& operator=(const DriverLibraryResidency&) = delete;

 private:
  std::vector<std::string> loaded_before_;  // sorted
};

#else

class DriverLibraryResidency {
 public:
  // User-provided, so that a residency held only for its scope is no unused
  // variable.
  DriverLibraryResidency() {}
  ~DriverLibraryResidency() {}
  DriverLibraryResidency(const DriverLibraryResidency&) = delete;
  DriverLibraryResidency& operator=(const DriverLibraryResidency&) = delete;
};

#endif

}  // namespace qel::platform

#include "ui/build_identification.h"

#include <fmt/format.h>

#include "qel_build_revision.h"  // written at build time

// Stamped by the build for this file alone (see CMakeLists.txt).
#ifndef QEL_BUILD_VERSION
#define QEL_BUILD_VERSION "0.0.0"
#endif
#ifndef QEL_BUILD_PLATFORM
#define QEL_BUILD_PLATFORM "unknown"
#endif
#ifndef QEL_BUILD_CONFIGURATION
#define QEL_BUILD_CONFIGURATION "unknown"
#endif
#ifndef QEL_BUILD_TIMESTAMP
#define QEL_BUILD_TIMESTAMP "unknown"
#endif

namespace qel::ui::internal {

std::string GetBuildIdentification() {
  return fmt::format("build: qelruntime-{}-{}-{}-{}@{}", QEL_BUILD_VERSION, QEL_BUILD_REVISION,
                     QEL_BUILD_PLATFORM, QEL_BUILD_CONFIGURATION, QEL_BUILD_TIMESTAMP);
}

}  // namespace qel::ui::internal

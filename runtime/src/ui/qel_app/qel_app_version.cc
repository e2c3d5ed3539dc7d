// The application's version and build texts, stamped by the build for this
// file alone (see CMakeLists.txt).

#include <string>

#include "qel/ui/qel_app/qel_app.h"

#include "qel_build_revision.h"  // written at build time

#ifndef QEL_APP_VERSION
#define QEL_APP_VERSION "0.0.0.0"
#endif
#ifndef QEL_BUILD_CONFIGURATION
#define QEL_BUILD_CONFIGURATION "unknown"
#endif
#ifndef QEL_APP_PLATFORM
#define QEL_APP_PLATFORM "unknown"
#endif
#ifndef QEL_APP_BUILD_TIME
#define QEL_APP_BUILD_TIME "00000000_0000"
#endif

namespace qel {

namespace {

#define QEL_APP_SDK_VERSION "qelglue-v" QEL_APP_VERSION "-dev.g" QEL_BUILD_REVISION

constexpr const char kVersionString[] = "[" QEL_APP_SDK_VERSION "-" QEL_BUILD_CONFIGURATION "]";
constexpr const char kBuildString[] = "build: " QEL_APP_SDK_VERSION "-" QEL_APP_PLATFORM
                                      "-" QEL_BUILD_CONFIGURATION "@" QEL_APP_BUILD_TIME;

}  // namespace

std::string_view QelApp::GetVersionString() const { return kVersionString; }

std::string_view QelApp::GetBuildString() const { return kBuildString; }

}  // namespace qel

#pragma once

// The runtime's build identification, as its build stamps it, for the debug
// overlay's watermark. Any thread.

#include <string>

namespace qel::ui::internal {

// "build: " followed by the runtime's name and version, the source revision,
// the platform and architecture, the build configuration, "@" and the build
// date and time.
std::string GetBuildIdentification();

}  // namespace qel::ui::internal

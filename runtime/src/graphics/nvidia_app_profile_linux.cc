// NVIDIA's Linux driver offers no settings interface through which a
// program writes its own application profile, so the profile write loads
// nothing and does nothing here.

#include "graphics/nvidia_host.h"

namespace qel::graphics::internal {

void ApplyNvidiaMaxPerformanceProfileOnHost() {}

}  // namespace qel::graphics::internal

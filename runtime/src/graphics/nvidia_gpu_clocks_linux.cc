// The NVIDIA management library on Linux, by soname: the loader searches
// only the system's library path for it.

#include "graphics/nvidia_host.h"

namespace qel::graphics::internal {

const char* NvmlLibraryName() { return "libnvidia-ml.so.1"; }

}  // namespace qel::graphics::internal

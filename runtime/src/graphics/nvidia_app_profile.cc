/*
 * Writes the NVIDIA driver profile through a host-specific function, but only if the setting
 * allows it.
 */
#include "qel/graphics/nvidia_app_profile.h"

#include "graphics/nvidia_host.h"

QEL_DEFINE_BOOL(nvidia_prefer_max_performance, true, "GPU",
                "Write 'Power management mode = Prefer maximum performance' into the NVIDIA "
                "driver's application profile for this executable at startup, preventing the "
                "driver from parking the GPU in a low P-state after load-screen lulls (the sticky "
                "low-fps state). Setting this to false only skips the write; it does not remove "
                "an already-written profile")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace qel::graphics {

void ApplyNvidiaMaxPerformanceProfile() {
  // The setting is tested at each call, so changing it afterwards has no effect until this
  // function is called again.
  if (!QEL_FLAG(nvidia_prefer_max_performance).load()) return;
  internal::ApplyNvidiaMaxPerformanceProfileOnHost();
}

}  // namespace qel::graphics

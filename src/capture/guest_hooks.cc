#include "capture/guest_hooks.h"

#include <atomic>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"

QEL_DEFINE_BOOL(sorvane_native_render, true, "Sorvane",
                "Enable the Sorvane data-driven native renderer hook layer")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);

namespace sorvane {

namespace {

std::atomic<bool> hook_layer_enabled{false};

}  // namespace

namespace native_render {

void Install() {
  if (!QEL_FLAG(sorvane_native_render)) return;
  if (!hook_layer_enabled.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(), "native-render hook layer enabled");
  }
}

bool IsHookLayerEnabled() { return hook_layer_enabled.load(); }

}  // namespace native_render

}  // namespace sorvane

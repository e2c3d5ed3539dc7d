#include "capture/guest_hooks.h"

#include <atomic>

#include "capture/scene_link.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"

QEL_DEFINE_BOOL(sorvane_native_render, true, "Sorvane",
                "Enable the Sorvane data-driven native renderer hook layer")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);

QEL_DECLARE_BOOL(sorvane_native_render_scene);

namespace sorvane {

namespace {

std::atomic<bool> hook_layer_enabled{false};
std::atomic<bool> settings_menu_blur{false};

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

namespace native_scene {

void SetSettingsMenuBlur(bool armed) {
  settings_menu_blur.store(armed);
  QEL_LOG_INFO(qel::log::core(), "native-scene: settings-menu blur {} (post-processor {})",
               armed ? "ON" : "off", armed ? "armed" : "disarms after ease-out");
  // The post-processor withdraws the request itself once the blur eased out.
  if (armed) qel::graphics::RequestNativeGuestOutputPostProcess(true);
}

bool IsSettingsMenuBlurArmed() { return settings_menu_blur.load(); }

bool ToggleSceneEnabled() {
  if (!QEL_FLAG(sorvane_native_render)) {
    QEL_LOG_WARN(qel::log::core(),
                 "native-scene: renderer toggle ignored; the sorvane_native_render hook layer is "
                 "off (set it and restart; it installs the capture hooks the scene needs)");
    return false;
  }
  const bool was = QEL_FLAG(sorvane_native_render_scene);
  // In memory only: the configuration file keeps the player's choice.
  QEL_FLAG(sorvane_native_render_scene).store(!was);
  // Either way the published scene goes: switched off, readers must see
  // none; switched on, the renderer must not take over with a scene from
  // before the switch.
  RequestSceneDrop();
  QEL_LOG_INFO(qel::log::core(), "native-scene: switched to the {} renderer (runtime toggle)",
               was ? "EMULATED" : "NATIVE");
  return !was;
}

}  // namespace native_scene

}  // namespace sorvane

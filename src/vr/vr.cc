#include "vr/vr.h"

#include <atomic>

#include "qel/core/logging.h"
#include "qel/ui/keybinds.h"

namespace sorvane::vr {

namespace {
std::atomic<int> recenter_requests{0};
}  // namespace

void Install(qel::input::InputSystem* /*input_system*/) {
  qel::ui::RegisterBind("bind_sorvane_vr_recenter", "Ctrl+F8", "Recenter VR headset", [] {
    recenter_requests.fetch_add(1);
    QEL_LOG_INFO(qel::log::core(), "VR: recenter requested");
  });
}

int RecenterRequests() { return recenter_requests.load(); }

}  // namespace sorvane::vr

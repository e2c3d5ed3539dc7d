#include "capture/field_of_view.h"

#include <atomic>

#include "qel/core/cvar.h"

// Registered with the override that reads it, so that the capture folder
// links on its own.
QEL_DEFINE_DOUBLE(sorvane_field_of_view, 60.0, "Sorvane",
                  "Gameplay camera field of view in degrees")
    .range(40, 120);

namespace sorvane {

namespace {

// Written on the thread that changes the setting, read by guest threads.
std::atomic<double> field_of_view{60.0};

}  // namespace

void SorvaneInitializeFieldOfViewOverride() {
  field_of_view.store(QEL_FLAG(sorvane_field_of_view), std::memory_order_relaxed);
  qel::cvar::UnregisterChangeCallbacks("sorvane_field_of_view");
  qel::cvar::RegisterChangeCallback("sorvane_field_of_view", [](std::string_view, std::string_view) {
    field_of_view.store(QEL_FLAG(sorvane_field_of_view), std::memory_order_relaxed);
  });
}

double CurrentFieldOfView() { return field_of_view.load(std::memory_order_relaxed); }

}  // namespace sorvane

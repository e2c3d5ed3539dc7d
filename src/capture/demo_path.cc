// The demo path's settings that the application shell reads by name. The
// boot automation that uses them comes with the guest hooks.

#include "qel/core/cvar.h"

QEL_DEFINE_BOOL(sorvane_demo_path, false, "Sorvane", "Probe and automate the boot path to gameplay");
QEL_DEFINE_BOOL(sorvane_demo_path_probe, false, "Sorvane",
                "Log Sorvane boot/frontend states used by the demo path");
QEL_DEFINE_BOOL(sorvane_demo_path_signed_in, false, "Sorvane",
                "Demo path: keep the real signed-in profile (and its save) instead of forcing a "
                "signed-out boot");

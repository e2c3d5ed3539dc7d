#pragma once

// The system library's user services: the settings they share with the
// kernel.
//
//   user_language  "Kernel"  the console language id reported to the title
//                            (the kernel's console configuration, the
//                            achievement texts)

#include "qel/core/cvar.h"

QEL_DECLARE_UINT32(user_language);

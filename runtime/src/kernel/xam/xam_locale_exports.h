#pragma once

// The system library's locale services: the settings they share with the
// kernel.
//
//   user_country  "Kernel"  the console country id (its low byte is what the
//                           console stores); 103 is the United States

#include "qel/core/cvar.h"

QEL_DECLARE_UINT32(user_country);

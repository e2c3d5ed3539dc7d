#include "kernel/xam/xam_locale.h"

QEL_DEFINE_UINT32(user_country, 103, "Kernel", "User's country ID");

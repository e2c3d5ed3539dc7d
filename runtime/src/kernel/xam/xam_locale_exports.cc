/*
 * Defines the shared user_country setting, which starts out as 103.
 */
#include "kernel/xam/xam_locale_exports.h"

QEL_DEFINE_UINT32(user_country, 103, "Kernel", "User's country ID");

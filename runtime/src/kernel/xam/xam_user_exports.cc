/*
 * Holds the definition of the user_language setting, 1 by default.
 */
#include "kernel/xam/xam_user_exports.h"

QEL_DEFINE_UINT32(user_language, 1, "Kernel", "User's language ID");

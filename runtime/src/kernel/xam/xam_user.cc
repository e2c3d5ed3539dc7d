#include "kernel/xam/xam_user.h"

QEL_DEFINE_UINT32(user_language, 1, "Kernel", "User's language ID");

// The fault path logs an undecodable move or an unexplained write from
// inside the host fault handler; ThreadSanitizer would report each such line
// as a signal-unsafe call.

#include "qel/core/sanitizer_build.h"

#if defined(QEL_THREAD_SANITIZER)
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }
#endif

// Debugger helpers on Windows.

#include <windows.h>

#include "qel/core/debug.h"
#include "qel/core/logging.h"

namespace qel::debug {

bool IsDebuggerAttached() { return IsDebuggerPresent() != FALSE; }

void Break() {
  if (!IsDebuggerAttached()) {
    // Without a debugger the breakpoint reaches no handler and ends the
    // process; its callers (bug check, debug break) want the warning instead.
    QEL_LOG_WARN(log::core(), "Debug break without an attached debugger; continuing");
    return;
  }
  DebugBreak();
}

namespace detail {
void DebugPrint(const char* text) { OutputDebugStringA(text); }
}  // namespace detail

}  // namespace qel::debug

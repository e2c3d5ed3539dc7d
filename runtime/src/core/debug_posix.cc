// Debugger helpers on Linux: a debugger is a tracer of the process.

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "qel/core/debug.h"
#include "qel/core/logging.h"

namespace qel::debug {

bool IsDebuggerAttached() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof(line), status)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      int pid = 0;
      std::sscanf(line + 10, "%d", &pid);
      attached = pid != 0;
      break;
    }
  }
  std::fclose(status);
  return attached;
}

void Break() {
  if (!IsDebuggerAttached()) {
    QEL_LOG_WARN(log::core(), "Debug break without an attached debugger; continuing");
    return;
  }
  // The tracer sees the trap and the thread goes on when it continues.
  raise(SIGTRAP);
}

namespace detail {
void DebugPrint(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}
}  // namespace detail

}  // namespace qel::debug

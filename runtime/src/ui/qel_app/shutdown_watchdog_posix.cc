#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ui/qel_app/shutdown_watchdog.h"

namespace qel::internal {

void WriteShutdownWatchdogLine(std::string_view line) {
  // A raw write: the stalled threads may hold the locks of stdio and of the
  // loggers. There is no debugger output channel on this host.
  if (fcntl(STDERR_FILENO, F_GETFD) == -1) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void EndProcessFromWatchdog() {
  // Exit handlers and static destructors would wait for the stalled threads.
  _exit(0);
}

}  // namespace qel::internal

// Host sockets on Linux. The guest's numbers never reach ioctl directly:
// the host's request numbers differ, and a guest value passed through could
// run any request on the descriptor.

#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>

#include "qel/core/logging.h"
#include "qel/core/socket.h"

namespace qel::net {

namespace {

// A value beyond the descriptor range would be cut to some other descriptor.
bool ToDescriptor(std::uint64_t socket, int& fd) {
  if (socket > static_cast<std::uint64_t>(INT_MAX)) return false;
  fd = static_cast<int>(socket);
  return true;
}

}  // namespace

int socket_close(std::uint64_t socket) {
  int fd = -1;
  if (!ToDescriptor(socket, fd)) {
    QEL_LOG_ERROR(log::core(), "socket_close: {} is beyond the host descriptor range", socket);
    return -1;
  }
  return close(fd) == 0 ? 0 : -1;
}

int socket_ioctl(std::uint64_t socket, std::uint32_t command, std::uint32_t* argument) {
  unsigned long request;
  switch (command) {
    case kGuestFIONBIO:
      request = FIONBIO;
      break;
    case kGuestFIONREAD:
      request = FIONREAD;
      break;
    default:
      QEL_LOG_ERROR(log::core(), "socket_ioctl: command 0x{:08X} refused", command);
      return -1;
  }
  int fd = -1;
  if (!argument || !ToDescriptor(socket, fd)) {
    QEL_LOG_ERROR(log::core(), "socket_ioctl: bad socket {} or argument", socket);
    return -1;
  }
  int value = static_cast<int>(*argument);
  if (ioctl(fd, request, &value) != 0) return -1;
  *argument = static_cast<std::uint32_t>(value);
  return 0;
}

}  // namespace qel::net

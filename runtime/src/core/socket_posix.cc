// Host sockets on Linux. The guest's numbers never reach the host directly:
// the host's request, option and flag numbers differ, and a guest value passed
// through could run any request on the descriptor.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "qel/core/logging.h"
#include "qel/core/socket.h"

namespace qel::net {

namespace {

// A value beyond the descriptor range would be cut to some other descriptor.
bool ToDescriptor(std::uint64_t socket, int& fd) {
  // Compared at full width before the cast: 0x100000003 would otherwise become descriptor 3.
  // INT_MAX itself still passes.
  if (socket > static_cast<std::uint64_t>(INT_MAX)) return false;
  fd = static_cast<int>(socket);
  return true;
}

// As ToDescriptor, for the calls that answer a bad socket as the host does
// (the guest may use a socket it closed; that is its own error, not ours).
bool Descriptor(std::uint64_t socket, int& fd) {
  // On failure fd is left as it was and errno is set, so callers can return their error value at
  // once.
  if (ToDescriptor(socket, fd)) return true;
  errno = ENOTSOCK;
  return false;
}

// These names hide the host's error numbers from the code included below, which is placed after
// them and inside this namespace so that it can use them.
void SetError(int error) { errno = error; }
constexpr int kErrorFault = EFAULT;
constexpr int kErrorInvalid = EINVAL;
constexpr int kErrorFamily = EAFNOSUPPORT;
constexpr int kErrorNotSupported = EOPNOTSUPP;

#include "socket_mapping.inc"

}  // namespace

std::uint64_t socket_create(std::uint32_t family, std::uint32_t type, std::uint32_t protocol) {
  // -1 marks a number with no translation. 0 would not do, because it is a valid host protocol,
  // the one that lets the host choose by socket type.
  int host_family = -1;
  int host_type = -1;
  int host_protocol = -1;
  if (family == kGuestAfInet) host_family = AF_INET;
  if (type == kGuestSockStream) host_type = SOCK_STREAM;
  if (type == kGuestSockDgram) host_type = SOCK_DGRAM;
  if (protocol == kGuestIpprotoIp) host_protocol = 0;
  if (protocol == kGuestIpprotoTcp) host_protocol = IPPROTO_TCP;
  if (protocol == kGuestIpprotoUdp) host_protocol = IPPROTO_UDP;
  // One unknown number is enough to refuse the call before a host socket exists, and errno is the
  // same whichever of the three it was.
  if (host_family < 0 || host_type < 0 || host_protocol < 0) {
    QEL_LOG_ERROR(log::core(), "socket_create: family {} type {} protocol {} refused", family,
                  type, protocol);
    errno = EAFNOSUPPORT;
    return kInvalidSocket;
  }
  // Guest sockets are no business of processes the runtime starts.
  const int fd = ::socket(host_family, host_type | SOCK_CLOEXEC, host_protocol);
  return fd < 0 ? kInvalidSocket : static_cast<std::uint64_t>(fd);
}

int socket_close(std::uint64_t socket) {
  int fd = -1;
  // Uses the plain check and not Descriptor, so a number out of range is logged here and errno
  // stays unchanged.
  if (!ToDescriptor(socket, fd)) {
    QEL_LOG_ERROR(log::core(), "socket_close: {} is beyond the host descriptor range", socket);
    return -1;
  }
  return close(fd) == 0 ? 0 : -1;
}

int socket_ioctl(std::uint64_t socket, std::uint32_t command, std::uint32_t* argument) {
  unsigned long request;
  // The command is settled before the socket is looked at; past this switch request is one of two
  // known host requests.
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
  // The host works on an int of our own, not on the guest's memory. FIONBIO reads it (nonzero
  // means non-blocking) and FIONREAD fills it with the count of readable bytes. The guest's word
  // is written only after success.
  int value = static_cast<int>(*argument);
  if (ioctl(fd, request, &value) != 0) return -1;
  *argument = static_cast<std::uint32_t>(value);
  return 0;
}

int socket_set_option(std::uint64_t socket, std::uint32_t level, std::uint32_t option,
                      const void* value, std::uint32_t length) {
  HostOption host;
  // The order of the checks decides which error the guest sees: an unknown option wins over a
  // missing or short value, and that wins over a bad socket.
  if (!FindHostOption(level, option, host)) {
    QEL_LOG_ERROR(log::core(), "socket_set_option: level 0x{:X} option 0x{:X} refused", level,
                  option);
    errno = ENOPROTOOPT;
    return -1;
  }
  // Every option served takes four bytes; more are allowed and ignored, as
  // the console's library does.
  if (!value || length < 4) {
    QEL_LOG_ERROR(log::core(),
                  "socket_set_option: level 0x{:X} option 0x{:X} needs 4 bytes, has {}", level,
                  option, value ? length : 0);
    errno = EFAULT;
    return -1;
  }
  int fd = -1;
  if (!Descriptor(socket, fd)) return -1;
  switch (host.value) {
    case OptionValue::kInt: {
      std::int32_t number;
      // Copied and not read through a cast pointer, since the guest's value may lie at an address
      // not aligned for its type.
      std::memcpy(&number, value, sizeof(number));
      const int host_value = number;
      return setsockopt(fd, host.level, host.name, &host_value, sizeof(host_value)) == 0 ? 0 : -1;
    }
    case OptionValue::kLinger: {
      std::uint16_t fields[2];
      std::memcpy(fields, value, sizeof(fields));
      // The guest passes two 16-bit fields, the switch and the seconds, while the host's struct
      // has two ints. Fields 1 and 5 become {1, 5}, and any nonzero switch counts as 1.
      const linger host_value{fields[0] != 0 ? 1 : 0, fields[1]};
      return setsockopt(fd, host.level, host.name, &host_value, sizeof(host_value)) == 0 ? 0 : -1;
    }
    case OptionValue::kMilliseconds: {
      std::uint32_t milliseconds;
      std::memcpy(&milliseconds, value, sizeof(milliseconds));
      timeval host_value{};
      // The host wants seconds and microseconds, with the latter below one million: 1500 ms
      // becomes 1 s and 500000 us. 0 ms gives a zero timeval, which on Linux means no timeout.
      host_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
      host_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
      return setsockopt(fd, host.level, host.name, &host_value, sizeof(host_value)) == 0 ? 0 : -1;
    }
  }
  // Reached only if host.value is none of the kinds above.
  return -1;
}

int socket_bind(std::uint64_t socket, const SocketAddress* address, int length) {
  int fd = -1;
  sockaddr_storage host;
  socklen_t host_length = 0;
  // The socket is checked first, so a bad one is reported as such whatever the address holds. host
  // has no initial value and is used only once ToHostAddress has succeeded.
  if (!Descriptor(socket, fd) || !ToHostAddress("socket_bind", address, length, host, host_length)) {
    return -1;
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&host), host_length) == 0 ? 0 : -1;
}

int socket_connect(std::uint64_t socket, const SocketAddress* address, int length) {
  int fd = -1;
  sockaddr_storage host;
  socklen_t host_length = 0;
  if (!Descriptor(socket, fd) ||
      !ToHostAddress("socket_connect", address, length, host, host_length)) {
    return -1;
  }
  // On a non-blocking socket this normally returns -1 with EINPROGRESS in errno while the
  // connection is still being made, so -1 alone does not mean it failed.
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&host), host_length) == 0 ? 0 : -1;
}

int socket_listen(std::uint64_t socket, int backlog) {
  int fd = -1;
  if (!Descriptor(socket, fd)) return -1;
  return ::listen(fd, backlog) == 0 ? 0 : -1;
}

int socket_name(std::uint64_t socket, SocketAddress* address, int* length) {
  int fd = -1;
  if (!Descriptor(socket, fd)) return -1;
  sockaddr_storage host{};
  // Goes in as the room available and comes back as the size of the address, which FromHostAddress
  // then receives.
  socklen_t host_length = sizeof(host);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&host), &host_length) != 0) return -1;
  FromHostAddress(host, host_length, address, length);
  return 0;
}

std::uint64_t socket_accept(std::uint64_t socket, SocketAddress* address, int* length) {
  int fd = -1;
  if (!Descriptor(socket, fd)) return kInvalidSocket;
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  // On Linux an accepted socket does not inherit close-on-exec from the listening one, so the flag
  // is given again.
  const int accepted = accept4(fd, reinterpret_cast<sockaddr*>(&host), &host_length, SOCK_CLOEXEC);
  // Failure is kInvalidSocket here, not -1, as the result is a socket number. The guest's address
  // is left untouched.
  if (accepted < 0) return kInvalidSocket;
  FromHostAddress(host, host_length, address, length);
  return static_cast<std::uint64_t>(accepted);
}

int socket_shutdown(std::uint64_t socket, int how) {
  int fd = -1;
  if (!Descriptor(socket, fd)) return -1;
  int host_how;
  switch (how) {
    case kGuestSdReceive:
      host_how = SHUT_RD;
      break;
    case kGuestSdSend:
      host_how = SHUT_WR;
      break;
    case kGuestSdBoth:
      host_how = SHUT_RDWR;
      break;
    default:
      // The guest's number is translated even where it might equal the host's; an unknown one
      // never reaches shutdown.
      errno = EINVAL;
      return -1;
  }
  return ::shutdown(fd, host_how) == 0 ? 0 : -1;
}

int socket_recv(std::uint64_t socket, void* buffer, std::uint32_t length, std::uint32_t flags) {
  int fd = -1;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_recv", flags, host_flags)) return -1;
  // 0 is not an error: on a stream socket it means that the peer has finished sending, or that no
  // bytes were asked for.
  return static_cast<int>(::recv(fd, buffer, DataLength(length), host_flags));
}

int socket_recvfrom(std::uint64_t socket, void* buffer, std::uint32_t length, std::uint32_t flags,
                    SocketAddress* from, int* from_length) {
  int fd = -1;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_recvfrom", flags, host_flags)) return -1;
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  const auto result = static_cast<int>(::recvfrom(fd, buffer, DataLength(length), host_flags,
                                                  reinterpret_cast<sockaddr*>(&host),
                                                  &host_length));
  // Includes 0, since an empty datagram also has a sender. After an error host says nothing about
  // one, so the guest's address stays as it was.
  if (result >= 0) FromHostAddress(host, host_length, from, from_length);
  return result;
}

int socket_send(std::uint64_t socket, const void* buffer, std::uint32_t length,
                std::uint32_t flags) {
  int fd = -1;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_send", flags, host_flags)) return -1;
  // A closed peer raises SIGPIPE on this host, which would end the process.
  return static_cast<int>(::send(fd, buffer, DataLength(length), host_flags | MSG_NOSIGNAL));
}

int socket_sendto(std::uint64_t socket, const void* buffer, std::uint32_t length,
                  std::uint32_t flags, const SocketAddress* to, int to_length) {
  int fd = -1;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_sendto", flags, host_flags)) return -1;
  sockaddr_storage host;
  socklen_t host_length = 0;
  const sockaddr* destination = nullptr;
  // Without an address the destination stays null and host_length 0, which sends to the peer the
  // socket is connected to; to_length is then ignored.
  if (to) {
    if (!ToHostAddress("socket_sendto", to, to_length, host, host_length)) return -1;
    destination = reinterpret_cast<const sockaddr*>(&host);
  }
  // MSG_NOSIGNAL is needed here as in socket_send, because this call also works on connected
  // streams; a closed peer then shows as -1 with EPIPE.
  return static_cast<int>(::sendto(fd, buffer, DataLength(length), host_flags | MSG_NOSIGNAL,
                                   destination, host_length));
}

}  // namespace qel::net

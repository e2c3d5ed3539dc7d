// Host sockets on Windows (Winsock 2). The guest's numbers never reach the
// host directly: the console's library numbers most of them as Winsock does,
// but a guest value passed through could still run any request on the socket.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "qel/core/logging.h"
#include "qel/core/socket.h"

namespace qel::net {

namespace {

// Winsock is started once, for the process, before the first socket call.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Winsock sockets are pointer-sized handles: every 64-bit value is one, and
// a bad one is answered by Winsock itself (the guest may use a socket it
// closed; that is its own error, not ours).
bool ToDescriptor(std::uint64_t socket, SOCKET& fd) {
  fd = static_cast<SOCKET>(socket);
  return StartWinsock();
}
bool Descriptor(std::uint64_t socket, SOCKET& fd) { return ToDescriptor(socket, fd); }

using socklen_t = int;

void SetError(int error) { WSASetLastError(error); }

// Every record the host sees is built here from the console's layout, which
// on this host matches sockaddr's: family, then the 14 address bytes.
constexpr std::size_t kAddressDataOffset = offsetof(sockaddr, sa_data);
static_assert(kAddressDataOffset == offsetof(SocketAddress, data));

bool ToHostAddress(const char* call, const SocketAddress* address, int length,
                   sockaddr_storage& host, socklen_t& host_length) {
  if (!address) {
    SetError(WSAEFAULT);
    return false;
  }
  if (length < 0) {
    SetError(WSAEINVAL);
    return false;
  }
  host = {};
  switch (address->family) {
    case kGuestAfInet:
      host.ss_family = AF_INET;
      break;
    case kGuestAfUnspec:
      host.ss_family = AF_UNSPEC;
      break;
    default:
      QEL_LOG_ERROR(log::core(), "{}: address family {} refused", call, address->family);
      SetError(WSAEAFNOSUPPORT);
      return false;
  }
  // The console's record has 16 bytes; a longer length cannot reach past it.
  const auto used = static_cast<std::size_t>(std::min<int>(length, sizeof(SocketAddress)));
  if (used > kAddressDataOffset) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(&host) + kAddressDataOffset, address->data,
                used - kAddressDataOffset);
  }
  host_length = static_cast<socklen_t>(used);
  return true;
}

void FromHostAddress(const sockaddr_storage& host, socklen_t host_length, SocketAddress* address,
                     int* length) {
  if (address) {
    *address = {};
    switch (host.ss_family) {
      case AF_INET:
        address->family = static_cast<std::uint16_t>(kGuestAfInet);
        break;
      case AF_UNSPEC:
        address->family = static_cast<std::uint16_t>(kGuestAfUnspec);
        break;
      default:
        address->family = static_cast<std::uint16_t>(host.ss_family);
        break;
    }
    const auto host_bytes = static_cast<std::size_t>(host_length > 0 ? host_length : 0);
    if (host_bytes > kAddressDataOffset) {
      const std::size_t bytes =
          std::min<std::size_t>(host_bytes - kAddressDataOffset, sizeof(address->data));
      std::memcpy(address->data, reinterpret_cast<const std::uint8_t*>(&host) + kAddressDataOffset,
                  bytes);
    }
  }
  if (length) *length = static_cast<int>(host_length);
}

bool ToHostFlags(const char* call, std::uint32_t flags, int& host) {
  constexpr std::uint32_t kKnown = kGuestMsgOob | kGuestMsgPeek | kGuestMsgDontRoute |
                                   kGuestMsgWaitAll;
  if (flags & ~kKnown) {
    QEL_LOG_ERROR(log::core(), "{}: flags 0x{:X} refused", call, flags);
    SetError(WSAEOPNOTSUPP);
    return false;
  }
  host = 0;
  if (flags & kGuestMsgOob) host |= MSG_OOB;
  if (flags & kGuestMsgPeek) host |= MSG_PEEK;
  if (flags & kGuestMsgDontRoute) host |= MSG_DONTROUTE;
  if (flags & kGuestMsgWaitAll) host |= MSG_WAITALL;
  return true;
}

std::size_t DataLength(std::uint32_t length) {
  return std::min<std::uint32_t>(length, static_cast<std::uint32_t>(INT_MAX));
}

// The host option an allowed guest option becomes, and how its value is
// carried over.
enum class OptionValue {
  kInt,           // i32 as is
  kLinger,        // two u16 (on/off, seconds) to two ints
  kMilliseconds,  // u32 milliseconds to a timeval
};
struct HostOption {
  int level;
  int name;
  OptionValue value;
};

bool FindHostOption(std::uint32_t level, std::uint32_t option, HostOption& host) {
  if (level == kGuestSolSocket) {
    switch (option) {
      case kGuestSoReuseAddr:
        host = {SOL_SOCKET, SO_REUSEADDR, OptionValue::kInt};
        return true;
      case kGuestSoKeepAlive:
        host = {SOL_SOCKET, SO_KEEPALIVE, OptionValue::kInt};
        return true;
      case kGuestSoDontRoute:
        host = {SOL_SOCKET, SO_DONTROUTE, OptionValue::kInt};
        return true;
      case kGuestSoBroadcast:
        host = {SOL_SOCKET, SO_BROADCAST, OptionValue::kInt};
        return true;
      case kGuestSoLinger:
        host = {SOL_SOCKET, SO_LINGER, OptionValue::kLinger};
        return true;
      case kGuestSoOobInline:
        host = {SOL_SOCKET, SO_OOBINLINE, OptionValue::kInt};
        return true;
      case kGuestSoSndBuf:
        host = {SOL_SOCKET, SO_SNDBUF, OptionValue::kInt};
        return true;
      case kGuestSoRcvBuf:
        host = {SOL_SOCKET, SO_RCVBUF, OptionValue::kInt};
        return true;
      case kGuestSoSndTimeo:
        host = {SOL_SOCKET, SO_SNDTIMEO, OptionValue::kMilliseconds};
        return true;
      case kGuestSoRcvTimeo:
        host = {SOL_SOCKET, SO_RCVTIMEO, OptionValue::kMilliseconds};
        return true;
      default:
        return false;
    }
  }
  if (level == kGuestIpprotoTcp && option == kGuestTcpNoDelay) {
    host = {IPPROTO_TCP, TCP_NODELAY, OptionValue::kInt};
    return true;
  }
  return false;
}

}  // namespace

std::uint64_t socket_create(std::uint32_t family, std::uint32_t type, std::uint32_t protocol) {
  int host_family = -1;
  int host_type = -1;
  int host_protocol = -1;
  if (family == kGuestAfInet) host_family = AF_INET;
  if (type == kGuestSockStream) host_type = SOCK_STREAM;
  if (type == kGuestSockDgram) host_type = SOCK_DGRAM;
  if (protocol == kGuestIpprotoIp) host_protocol = 0;
  if (protocol == kGuestIpprotoTcp) host_protocol = IPPROTO_TCP;
  if (protocol == kGuestIpprotoUdp) host_protocol = IPPROTO_UDP;
  if (host_family < 0 || host_type < 0 || host_protocol < 0) {
    QEL_LOG_ERROR(log::core(), "socket_create: family {} type {} protocol {} refused", family,
                  type, protocol);
    SetError(WSAEAFNOSUPPORT);
    return kInvalidSocket;
  }
  if (!StartWinsock()) return kInvalidSocket;
  // Guest sockets are no business of processes the runtime starts.
  const SOCKET fd = WSASocketW(host_family, host_type, host_protocol, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return fd == INVALID_SOCKET ? kInvalidSocket : static_cast<std::uint64_t>(fd);
}

int socket_close(std::uint64_t socket) {
  SOCKET fd = INVALID_SOCKET;
  if (!ToDescriptor(socket, fd)) return -1;
  return closesocket(fd) == 0 ? 0 : -1;
}

int socket_ioctl(std::uint64_t socket, std::uint32_t command, std::uint32_t* argument) {
  long request;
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
  SOCKET fd = INVALID_SOCKET;
  if (!argument || !ToDescriptor(socket, fd)) {
    QEL_LOG_ERROR(log::core(), "socket_ioctl: bad socket {} or argument", socket);
    return -1;
  }
  u_long value = *argument;
  if (ioctlsocket(fd, request, &value) != 0) return -1;
  *argument = static_cast<std::uint32_t>(value);
  return 0;
}

int socket_set_option(std::uint64_t socket, std::uint32_t level, std::uint32_t option,
                      const void* value, std::uint32_t length) {
  HostOption host;
  if (!FindHostOption(level, option, host)) {
    QEL_LOG_ERROR(log::core(), "socket_set_option: level 0x{:X} option 0x{:X} refused", level,
                  option);
    SetError(WSAENOPROTOOPT);
    return -1;
  }
  // Every option served takes four bytes; more are allowed and ignored, as
  // the console's library does.
  if (!value || length < 4) {
    QEL_LOG_ERROR(log::core(),
                  "socket_set_option: level 0x{:X} option 0x{:X} needs 4 bytes, has {}", level,
                  option, value ? length : 0);
    SetError(WSAEFAULT);
    return -1;
  }
  SOCKET fd = INVALID_SOCKET;
  if (!Descriptor(socket, fd)) return -1;
  switch (host.value) {
    case OptionValue::kInt: {
      std::int32_t number;
      std::memcpy(&number, value, sizeof(number));
      const int host_value = number;
      return setsockopt(fd, host.level, host.name, reinterpret_cast<const char*>(&host_value),
                        sizeof(host_value)) == 0
                 ? 0
                 : -1;
    }
    case OptionValue::kLinger: {
      std::uint16_t fields[2];
      std::memcpy(fields, value, sizeof(fields));
      const linger host_value{static_cast<u_short>(fields[0] != 0 ? 1 : 0), fields[1]};
      return setsockopt(fd, host.level, host.name, reinterpret_cast<const char*>(&host_value),
                        sizeof(host_value)) == 0
                 ? 0
                 : -1;
    }
    case OptionValue::kMilliseconds: {
      std::uint32_t milliseconds;
      std::memcpy(&milliseconds, value, sizeof(milliseconds));
      // Winsock takes the time-outs as milliseconds already.
      const DWORD host_value = milliseconds;
      return setsockopt(fd, host.level, host.name, reinterpret_cast<const char*>(&host_value),
                        sizeof(host_value)) == 0
                 ? 0
                 : -1;
    }
  }
  return -1;
}

int socket_bind(std::uint64_t socket, const SocketAddress* address, int length) {
  SOCKET fd = INVALID_SOCKET;
  sockaddr_storage host;
  socklen_t host_length = 0;
  if (!Descriptor(socket, fd) || !ToHostAddress("socket_bind", address, length, host, host_length)) {
    return -1;
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&host), host_length) == 0 ? 0 : -1;
}

int socket_connect(std::uint64_t socket, const SocketAddress* address, int length) {
  SOCKET fd = INVALID_SOCKET;
  sockaddr_storage host;
  socklen_t host_length = 0;
  if (!Descriptor(socket, fd) ||
      !ToHostAddress("socket_connect", address, length, host, host_length)) {
    return -1;
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&host), host_length) == 0 ? 0 : -1;
}

int socket_listen(std::uint64_t socket, int backlog) {
  SOCKET fd = INVALID_SOCKET;
  if (!Descriptor(socket, fd)) return -1;
  return ::listen(fd, backlog) == 0 ? 0 : -1;
}

int socket_name(std::uint64_t socket, SocketAddress* address, int* length) {
  SOCKET fd = INVALID_SOCKET;
  if (!Descriptor(socket, fd)) return -1;
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&host), &host_length) != 0) return -1;
  FromHostAddress(host, host_length, address, length);
  return 0;
}

std::uint64_t socket_accept(std::uint64_t socket, SocketAddress* address, int* length) {
  SOCKET fd = INVALID_SOCKET;
  if (!Descriptor(socket, fd)) return kInvalidSocket;
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  const SOCKET accepted = ::accept(fd, reinterpret_cast<sockaddr*>(&host), &host_length);
  if (accepted == INVALID_SOCKET) return kInvalidSocket;
  FromHostAddress(host, host_length, address, length);
  return static_cast<std::uint64_t>(accepted);
}

int socket_shutdown(std::uint64_t socket, int how) {
  SOCKET fd = INVALID_SOCKET;
  if (!Descriptor(socket, fd)) return -1;
  int host_how;
  switch (how) {
    case kGuestSdReceive:
      host_how = SD_RECEIVE;
      break;
    case kGuestSdSend:
      host_how = SD_SEND;
      break;
    case kGuestSdBoth:
      host_how = SD_BOTH;
      break;
    default:
      SetError(WSAEINVAL);
      return -1;
  }
  return ::shutdown(fd, host_how) == 0 ? 0 : -1;
}

int socket_recv(std::uint64_t socket, void* buffer, std::uint32_t length, std::uint32_t flags) {
  SOCKET fd = INVALID_SOCKET;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_recv", flags, host_flags)) return -1;
  return ::recv(fd, static_cast<char*>(buffer), static_cast<int>(DataLength(length)), host_flags);
}

int socket_recvfrom(std::uint64_t socket, void* buffer, std::uint32_t length, std::uint32_t flags,
                    SocketAddress* from, int* from_length) {
  SOCKET fd = INVALID_SOCKET;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_recvfrom", flags, host_flags)) return -1;
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  const int result = ::recvfrom(fd, static_cast<char*>(buffer), static_cast<int>(DataLength(length)),
                               host_flags, reinterpret_cast<sockaddr*>(&host), &host_length);
  if (result >= 0) FromHostAddress(host, host_length, from, from_length);
  return result;
}

int socket_send(std::uint64_t socket, const void* buffer, std::uint32_t length,
                std::uint32_t flags) {
  SOCKET fd = INVALID_SOCKET;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_send", flags, host_flags)) return -1;
  return ::send(fd, static_cast<const char*>(buffer), static_cast<int>(DataLength(length)),
                host_flags);
}

int socket_sendto(std::uint64_t socket, const void* buffer, std::uint32_t length,
                  std::uint32_t flags, const SocketAddress* to, int to_length) {
  SOCKET fd = INVALID_SOCKET;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_sendto", flags, host_flags)) return -1;
  sockaddr_storage host;
  socklen_t host_length = 0;
  const sockaddr* destination = nullptr;
  if (to) {
    if (!ToHostAddress("socket_sendto", to, to_length, host, host_length)) return -1;
    destination = reinterpret_cast<const sockaddr*>(&host);
  }
  return ::sendto(fd, static_cast<const char*>(buffer), static_cast<int>(DataLength(length)),
                  host_flags, destination, host_length);
}

}  // namespace qel::net

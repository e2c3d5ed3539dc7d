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
  // A function-local static runs WSAStartup on the first call and keeps its answer, so a failed
  // start is not tried again: later calls return the same false.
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
  // The cast is done whether or not Winsock starts, so callers must go by the returned bool and
  // not by what fd holds.
  fd = static_cast<SOCKET>(socket);
  return StartWinsock();
}
bool Descriptor(std::uint64_t socket, SOCKET& fd) { return ToDescriptor(socket, fd); }

using socklen_t = int;

void SetError(int error) { WSASetLastError(error); }
// These stand ahead of the include below so that the text it pulls in, inside this same namespace,
// can use them along with SetError and socklen_t.
constexpr int kErrorFault = WSAEFAULT;
constexpr int kErrorInvalid = WSAEINVAL;
constexpr int kErrorFamily = WSAEAFNOSUPPORT;
constexpr int kErrorNotSupported = WSAEOPNOTSUPP;

#include "socket_mapping.inc"

}  // namespace

// Translates the three guest numbers separately and opens the socket only if all three have a host
// value. WSASocketW makes a socket overlapped only on request, unlike socket(), hence the explicit
// flag.
std::uint64_t socket_create(std::uint32_t family, std::uint32_t type, std::uint32_t protocol) {
  // -1 marks a number that has no translation. 0 could not serve, because it is the valid host
  // value for kGuestIpprotoIp and lets Winsock pick the protocol that fits the type.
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
    // One error code answers for all three numbers, so a refused type or protocol also reads as an
    // unsupported family; the log line tells them apart.
    SetError(WSAEAFNOSUPPORT);
    return kInvalidSocket;
  }
  if (!StartWinsock()) return kInvalidSocket;
  // Guest sockets are no business of processes the runtime starts.
  const SOCKET fd = WSASocketW(host_family, host_type, host_protocol, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // The host's failure value is turned into the guest-facing one explicitly, so callers need to
  // test for kInvalidSocket alone.
  return fd == INVALID_SOCKET ? kInvalidSocket : static_cast<std::uint64_t>(fd);
}

int socket_close(std::uint64_t socket) {
  SOCKET fd = INVALID_SOCKET;
  if (!ToDescriptor(socket, fd)) return -1;
  return closesocket(fd) == 0 ? 0 : -1;
}

// Lets through two requests by name. The argument is both input and output: FIONBIO reads it
// (non-zero means non-blocking), and FIONREAD stores the number of readable bytes in it.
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
  // The null test comes first, so a call without an argument ends here without starting Winsock.
  if (!argument || !ToDescriptor(socket, fd)) {
    QEL_LOG_ERROR(log::core(), "socket_ioctl: bad socket {} or argument", socket);
    return -1;
  }
  // ioctlsocket works on a local u_long, so the guest's word stays as it was when the call fails.
  u_long value = *argument;
  if (ioctlsocket(fd, request, &value) != 0) return -1;
  *argument = static_cast<std::uint32_t>(value);
  return 0;
}

int socket_set_option(std::uint64_t socket, std::uint32_t level, std::uint32_t option,
                      const void* value, std::uint32_t length) {
  HostOption host;
  // The lookup comes before the value is examined: an unknown option with a null value reports
  // WSAENOPROTOOPT, not WSAEFAULT.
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
  // The host option says how the guest's four bytes are laid out. Each case copies them out with
  // memcpy, because the pointer has no promised alignment, and then builds the type Winsock
  // expects.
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
    // The four bytes are two 16-bit fields, the on/off switch and the seconds. Any non-zero switch
    // becomes 1: fields {2, 5} give linger {1, 5}, which lingers for up to five seconds.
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
  // Reached only when host.value is none of the three kinds above, since each case returns by
  // itself.
  return -1;
}

// The guest address is never handed to Winsock. ToHostAddress fills host and host_length, which
// hold nothing usable until it has returned true, and bind gets that converted length instead of
// the guest's.
int socket_bind(std::uint64_t socket, const SocketAddress* address, int length) {
  SOCKET fd = INVALID_SOCKET;
  sockaddr_storage host;
  socklen_t host_length = 0;
  if (!Descriptor(socket, fd) || !ToHostAddress("socket_bind", address, length, host, host_length)) {
    return -1;
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&host), host_length) == 0 ? 0 : -1;
}

// Converts the address as socket_bind does. On a non-blocking socket a connection still in
// progress also returns -1, with WSAEWOULDBLOCK as the last error, so -1 alone does not mean that
// the attempt has failed.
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

// Reads the local address into a host buffer first; the guest's address and length are touched
// only after getsockname has succeeded.
int socket_name(std::uint64_t socket, SocketAddress* address, int* length) {
  SOCKET fd = INVALID_SOCKET;
  if (!Descriptor(socket, fd)) return -1;
  sockaddr_storage host{};
  // Goes in as the room available and comes back as the size of the address written, which
  // FromHostAddress then needs.
  socklen_t host_length = sizeof(host);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&host), &host_length) != 0) return -1;
  FromHostAddress(host, host_length, address, length);
  return 0;
}

// Returns a new socket that the caller must close separately from the listening one. On failure
// the peer address is left unwritten.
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

// Stops one or both directions but does not release the handle; socket_close is still needed
// afterwards.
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

// Returns the byte count, which may be less than asked for, 0 when a stream peer has closed its
// side, or -1. Flags that ToHostFlags refuses end the call before any data is taken from the
// socket.
int socket_recv(std::uint64_t socket, void* buffer, std::uint32_t length, std::uint32_t flags) {
  SOCKET fd = INVALID_SOCKET;
  int host_flags = 0;
  if (!Descriptor(socket, fd) || !ToHostFlags("socket_recv", flags, host_flags)) return -1;
  // recv takes a signed length, and a bare cast of a guest length above INT_MAX would turn
  // negative, so the length passes through DataLength first.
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
  // 0 counts as success here: an empty datagram still has a sender to report. After an error the
  // guest's address is left alone.
  if (result >= 0) FromHostAddress(host, host_length, from, from_length);
  return result;
}

// On a non-blocking stream socket fewer bytes than asked may be accepted; the count is returned as
// it is, and sending the rest is up to the caller.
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
  // Without an address, destination stays null and host_length 0, which suits a socket that is
  // already connected. An address that is given must convert, or nothing is sent.
  if (to) {
    if (!ToHostAddress("socket_sendto", to, to_length, host, host_length)) return -1;
    destination = reinterpret_cast<const sockaddr*>(&host);
  }
  return ::sendto(fd, static_cast<const char*>(buffer), static_cast<int>(DataLength(length)),
                  host_flags, destination, host_length);
}

}  // namespace qel::net

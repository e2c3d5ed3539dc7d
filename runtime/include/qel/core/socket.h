#pragma once

// Host socket helpers for the guest's sockets.
//
// The guest's socket library numbers families, types, protocols, options,
// I/O-control commands and flags as the Windows socket library does. The
// host's numbers differ, and a guest value handed through unchanged could run
// any request on the descriptor, so every such value passes through an
// allow-list translated to the host's numbering; anything else is refused
// with an error line and a failure result (the host's last error set to a
// matching reason). Values and records cross this layer in host byte order
// except the address bytes, which stay in network order.
//
// Sockets are 64-bit values; kInvalidSocket names none. Any thread may call;
// the host serialises its own calls on one socket. Sends never raise a
// signal: a send to a closed peer fails instead of ending the process.

#include <cstdint>

namespace qel::net {

inline constexpr std::uint64_t kInvalidSocket = ~std::uint64_t{0};

// Families, types and protocols the console's library passes.
inline constexpr std::uint32_t kGuestAfUnspec = 0;
inline constexpr std::uint32_t kGuestAfInet = 2;
inline constexpr std::uint32_t kGuestSockStream = 1;
inline constexpr std::uint32_t kGuestSockDgram = 2;
inline constexpr std::uint32_t kGuestIpprotoIp = 0;  // the type's default protocol
inline constexpr std::uint32_t kGuestIpprotoTcp = 6;
inline constexpr std::uint32_t kGuestIpprotoUdp = 17;

// Socket options served, with the value each takes (host order).
inline constexpr std::uint32_t kGuestSolSocket = 0xFFFF;
inline constexpr std::uint32_t kGuestSoReuseAddr = 0x0004;   // i32 flag
inline constexpr std::uint32_t kGuestSoKeepAlive = 0x0008;   // i32 flag
inline constexpr std::uint32_t kGuestSoDontRoute = 0x0010;   // i32 flag
inline constexpr std::uint32_t kGuestSoBroadcast = 0x0020;   // i32 flag
inline constexpr std::uint32_t kGuestSoLinger = 0x0080;      // u16 on/off, u16 seconds
inline constexpr std::uint32_t kGuestSoOobInline = 0x0100;   // i32 flag
inline constexpr std::uint32_t kGuestSoSndBuf = 0x1001;      // i32 bytes
inline constexpr std::uint32_t kGuestSoRcvBuf = 0x1002;      // i32 bytes
inline constexpr std::uint32_t kGuestSoSndTimeo = 0x1005;    // u32 milliseconds, 0 none
inline constexpr std::uint32_t kGuestSoRcvTimeo = 0x1006;    // u32 milliseconds, 0 none
inline constexpr std::uint32_t kGuestTcpNoDelay = 0x0001;    // level kGuestIpprotoTcp, i32 flag

// Flags of the data calls.
inline constexpr std::uint32_t kGuestMsgOob = 0x1;
inline constexpr std::uint32_t kGuestMsgPeek = 0x2;
inline constexpr std::uint32_t kGuestMsgDontRoute = 0x4;
inline constexpr std::uint32_t kGuestMsgWaitAll = 0x8;

// Directions of socket_shutdown.
inline constexpr int kGuestSdReceive = 0;
inline constexpr int kGuestSdSend = 1;
inline constexpr int kGuestSdBoth = 2;

// The console's socket I/O-control commands that the host serves; every
// other command is refused.
inline constexpr std::uint32_t kGuestFIONBIO = 0x8004667E;   // set non-blocking
inline constexpr std::uint32_t kGuestFIONREAD = 0x4004667F;  // bytes ready to read

// A socket address in the 16-byte layout of the console's library: the
// family in host order and the console's numbering, then the address bytes in
// network order (for kGuestAfInet: port, IPv4 address, 8 zero bytes).
struct SocketAddress {
  std::uint16_t family;
  std::uint8_t data[14];
};
static_assert(sizeof(SocketAddress) == 16);

// A new host socket, or kInvalidSocket.
std::uint64_t socket_create(std::uint32_t family, std::uint32_t type, std::uint32_t protocol);
// Closes a host socket: 0, or -1 when it cannot be closed.
int socket_close(std::uint64_t socket);
// Runs a guest socket I/O-control command on a host socket, with `argument`
// the command's unsigned 32-bit argument (read and possibly written). Only
// FIONBIO and FIONREAD, given in the console's numbering, are translated to
// the host's; any other command, a null argument or a value beyond the host's
// descriptor range gives -1 and an error line.
int socket_ioctl(std::uint64_t socket, std::uint32_t command, std::uint32_t* argument);
// Sets one of the options listed above from `length` bytes at `value`; an
// option not listed, a null value or fewer bytes than the option takes give
// -1 and an error line. 0 on success, -1 when the host refuses.
int socket_set_option(std::uint64_t socket, std::uint32_t level, std::uint32_t option,
                      const void* value, std::uint32_t length);

// The address calls read `length` bytes of the record (at most its 16; a
// negative length fails) and give 0 or -1.
int socket_bind(std::uint64_t socket, const SocketAddress* address, int length);
int socket_connect(std::uint64_t socket, const SocketAddress* address, int length);
int socket_listen(std::uint64_t socket, int backlog);
// The socket's own address; `length` receives the host's address length.
int socket_name(std::uint64_t socket, SocketAddress* address, int* length);
// The accepted socket, or kInvalidSocket. The peer's address goes to
// `address` (zero-filled past what the host wrote) and its host length to
// `length`; either may be null.
std::uint64_t socket_accept(std::uint64_t socket, SocketAddress* address, int* length);
int socket_shutdown(std::uint64_t socket, int how);

// The data calls give the byte count or -1. A length beyond the largest int
// is cut to it, so that the count always fits the result.
int socket_recv(std::uint64_t socket, void* buffer, std::uint32_t length, std::uint32_t flags);
// The sender's address as socket_accept gives it; either pointer may be null.
int socket_recvfrom(std::uint64_t socket, void* buffer, std::uint32_t length, std::uint32_t flags,
                    SocketAddress* from, int* from_length);
int socket_send(std::uint64_t socket, const void* buffer, std::uint32_t length,
                std::uint32_t flags);
// A null destination sends on the connected peer.
int socket_sendto(std::uint64_t socket, const void* buffer, std::uint32_t length,
                  std::uint32_t flags, const SocketAddress* to, int to_length);

}  // namespace qel::net

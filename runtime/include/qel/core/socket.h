#pragma once

// Host socket helpers for the guest's sockets.

#include <cstdint>

namespace qel::net {

// The console's socket I/O-control commands that the host serves; every
// other command is refused.
inline constexpr std::uint32_t kGuestFIONBIO = 0x8004667E;   // set non-blocking
inline constexpr std::uint32_t kGuestFIONREAD = 0x4004667F;  // bytes ready to read

// Closes a host socket: 0, or -1 when it cannot be closed.
int socket_close(std::uint64_t socket);
// Runs a guest socket I/O-control command on a host socket, with `argument`
// the command's unsigned 32-bit argument (read and possibly written). Only
// FIONBIO and FIONREAD, given in the console's numbering, are translated to
// the host's; any other command, a null argument or a value beyond the host's
// descriptor range gives -1 and an error line.
int socket_ioctl(std::uint64_t socket, std::uint32_t command, std::uint32_t* argument);

}  // namespace qel::net

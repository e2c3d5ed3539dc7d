#pragma once

// The kernel object behind a guest socket handle: it owns one host socket
// (through qel::net) and forwards the guest's socket calls to it. The guest
// socket exports find the object by handle, convert the guest's big-endian
// records to the host-side records below and turn the results into the
// guest's error codes, reading the host's last error themselves: nothing here
// logs a host failure.
//
// Status operations give 0 or X_STATUS_UNSUCCESSFUL; data operations give the
// host's byte count or -1. Sockets have no save record, and waits on them
// return at once.
//
// Ownership: the object owns its host socket from Initialize (or Accept, for
// the accepted socket) until Close or destruction, and closes it exactly
// once. Threads: any guest thread; the host serialises its own calls on one
// socket. One thread may close the socket while others are in calls on it:
// Close then ends their receives and accepts, and the host socket itself is
// closed when the last of those calls returns, so that no call ever reaches
// a descriptor the host has handed to something else meanwhile. The incoming
// packet queue is guarded by its own mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "qel/system/xobject.h"

namespace qel::system {

// A socket address in the host socket library's 16-byte layout: the family
// in host order (the exports convert it from big-endian), then 14 bytes of
// address in network order.
struct N_XSOCKADDR {
  std::uint16_t address_family;
  std::uint8_t sa_data[14];
};
static_assert(sizeof(N_XSOCKADDR) == 16);
static_assert(offsetof(N_XSOCKADDR, sa_data) == 2);

// An IPv4 socket address in the same layout; port and address hold the bytes
// as the guest stored them (network order).
struct N_XSOCKADDR_IN {
  std::uint16_t sin_family;
  std::uint16_t sin_port;
  std::uint32_t sin_addr;
  std::uint8_t sin_zero[8];
};
static_assert(sizeof(N_XSOCKADDR_IN) == 16);
static_assert(offsetof(N_XSOCKADDR_IN, sin_port) == 2);
static_assert(offsetof(N_XSOCKADDR_IN, sin_addr) == 4);
static_assert(offsetof(N_XSOCKADDR_IN, sin_zero) == 8);

class XSocket : public XObject {
 public:
  static constexpr XObject::Type kObjectType = XObject::Type::Socket;

  // The console's numbering (any value the guest passes is kept).
  enum class AddressFamily : std::uint32_t {
    X_AF_INET = 2,
  };
  enum class Type : std::uint32_t {
    X_SOCK_STREAM = 1,
    X_SOCK_DGRAM = 2,
  };
  enum class Protocol : std::uint32_t {
    X_IPPROTO_IP = 0,  // the type's default protocol
    X_IPPROTO_TCP = 6,
    X_IPPROTO_UDP = 17,
    // The console's own secure datagram protocol; UDP on the host.
    X_IPPROTO_VDP = 254,
  };

  // Options of level 0xFFFF that only clear `secure`, without a host call.
  static constexpr std::uint32_t kOptionInsecure = 0x5801;
  static constexpr std::uint32_t kOptionInsecureAlias = 0x5802;

  // A socket object with its first handle and no host socket.
  explicit XSocket(KernelState* kernel_state);
  ~XSocket() override;

  // Creates the host socket; the three values are kept as given.
  X_STATUS Initialize(AddressFamily af, Type type, Protocol proto);
  // Closes the host socket; afterwards the object holds none, and a second
  // Close fails without a host call. While other calls are still in the host
  // socket, their receives and accepts are ended and the last of them to
  // return closes it; Close then succeeds at once.
  X_STATUS Close();

  // `optval_ptr` holds `optlen` bytes in host order.
  X_STATUS SetOption(std::uint32_t level, std::uint32_t optname, const void* optval_ptr,
                     std::uint32_t optlen);
  // `arg_ptr`: the command's 32-bit argument in host order, read and written.
  X_STATUS IOControl(std::uint32_t cmd, std::uint32_t* arg_ptr);

  X_STATUS Connect(const N_XSOCKADDR* name, int name_len);
  X_STATUS Bind(const N_XSOCKADDR_IN* name, int name_len);
  X_STATUS Listen(int backlog);
  // The accepted connection as a new socket object with its own handle, or
  // empty; on failure the first min(*name_len, 16) bytes of `name` are
  // zeroed and *name_len set to 0. Either pointer may be null.
  object_ref<XSocket> Accept(N_XSOCKADDR* name, int* name_len);
  int Shutdown(int how);

  int Recv(std::uint8_t* buf, std::uint32_t buf_len, std::uint32_t flags);
  // `from` and `from_len` may be null.
  int RecvFrom(std::uint8_t* buf, std::uint32_t buf_len, std::uint32_t flags,
               N_XSOCKADDR_IN* from, std::uint32_t* from_len);
  int Send(const std::uint8_t* buf, std::uint32_t buf_len, std::uint32_t flags);
  // A null `to` sends on the connected peer.
  int SendTo(const std::uint8_t* buf, std::uint32_t buf_len, std::uint32_t flags,
             const N_XSOCKADDR_IN* to, std::uint32_t to_len);

  // Queues a packet that arrived for this socket from `src_ip`:`src_port`
  // (host order) as one packet buffer: source port (u16, big-endian), 2
  // unused bytes, source address (u32, big-endian), data length (u16, host
  // order, low 16 bits of `size`), the data, 2 slack bytes. Always true.
  bool QueuePacket(std::uint32_t src_ip, std::uint16_t src_port, const std::uint8_t* buf,
                   std::size_t size);
  // The oldest queued packet buffer, handed to the caller; none when the
  // queue is empty.
  std::optional<std::vector<std::uint8_t>> DequeuePacket();
  std::size_t queued_packet_count();

  // The host socket (qel::net::kInvalidSocket when none, or after Close), for
  // select.
  std::uint64_t native_handle() const;
  AddressFamily address_family() const { return af_; }
  Type socket_type() const { return type_; }
  Protocol protocol() const { return proto_; }
  bool is_secure() const { return secure_; }
  bool is_bound() const { return bound_; }
  std::uint16_t bound_port() const { return bound_port_; }
  bool is_broadcast() const { return broadcast_; }

 private:
  // An accepted connection's object over its host socket.
  XSocket(KernelState* kernel_state, std::uint64_t native_handle);

  // One call's use of the host socket: kInvalidSocket after Close, and the
  // socket stays open until the use ends.
  class HostUse {
   public:
    explicit HostUse(XSocket& socket);
    ~HostUse();
    HostUse(const HostUse&) = delete;
    HostUse& operator=(const HostUse&) = delete;
    std::uint64_t handle() const { return handle_; }

   private:
    XSocket& socket_;
    std::uint64_t handle_;
  };

  mutable std::mutex host_mutex_;
  // Guarded by host_mutex_: the host socket until it is really closed, whether
  // Close ran, and the calls in the host socket now.
  std::uint64_t host_socket_;
  bool closed_ = false;
  int host_users_ = 0;
  AddressFamily af_{};
  Type type_{};
  Protocol proto_{};
  bool secure_ = true;
  bool bound_ = false;
  std::uint16_t bound_port_ = 0;
  bool broadcast_ = false;

  std::mutex incoming_packet_mutex_;
  std::deque<std::vector<std::uint8_t>> incoming_packets_;  // guarded by incoming_packet_mutex_
};

}  // namespace qel::system

/*
 * Carries a guest socket's calls to a host socket and turns host results into guest statuses or
 * byte counts. Calls such as Recv hold a HostUse, which counts them in host_users_ under
 * host_mutex_, so that a Close on another thread does not take the descriptor away from a blocked
 * call; the last call out closes it instead. The mutex is free while the call itself runs. Apart
 * from this, QueuePacket and DequeuePacket pass packets through a queue in memory that has its own
 * mutex and does not touch the host socket.
 */
#include "qel/system/xsocket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qel/core/byte_order.h"
#include "qel/core/socket.h"

namespace qel::system {

namespace {

// Only a negative host result is a failure; the particular error is not kept in the status.
X_STATUS StatusOf(int host_result) {
  return host_result < 0 ? X_STATUS_UNSUCCESSFUL : X_STATUS_SUCCESS;
}

template <typename Record>
net::SocketAddress ToAddress(const Record& record) {
  // The copy is byte for byte, so a smaller record would be read past its end; the build stops
  // instead.
  static_assert(sizeof(Record) == sizeof(net::SocketAddress));
  net::SocketAddress address;
  std::memcpy(&address, &record, sizeof(address));
  return address;
}

}  // namespace

XSocket::XSocket(KernelState* kernel_state)
    : XObject(kernel_state, kObjectType), host_socket_(net::kInvalidSocket) {}

// Accept wraps a socket the host has already opened; from then on this object owns it and closes
// it.
XSocket::XSocket(KernelState* kernel_state, std::uint64_t native_handle)
    : XObject(kernel_state, kObjectType), host_socket_(native_handle) {}

XSocket::~XSocket() {
  // Close gave the socket up already when it ran: it is never closed twice.
  // No call can be in it: each runs on a reference to the object.
  if (host_socket_ != net::kInvalidSocket) net::socket_close(host_socket_);
}

// After a Close the handle stays kInvalidSocket and no use is counted, so the destructor has
// nothing to undo. The host call is still made, with the invalid handle, and its result goes back
// to the caller.
XSocket::HostUse::HostUse(XSocket& socket) : socket_(socket), handle_(net::kInvalidSocket) {
  std::lock_guard lock(socket_.host_mutex_);
  if (socket_.closed_ || socket_.host_socket_ == net::kInvalidSocket) return;
  handle_ = socket_.host_socket_;
  ++socket_.host_users_;
}

XSocket::HostUse::~HostUse() {
  if (handle_ == net::kInvalidSocket) return;
  std::uint64_t to_close = net::kInvalidSocket;
  {
    std::lock_guard lock(socket_.host_mutex_);
    // With two receives in progress at a Close, the count goes 2, 1, 0, and only the second one
    // out takes the handle. It is taken under the lock but closed after it, which keeps the host
    // call outside the mutex.
    if (--socket_.host_users_ == 0 && socket_.closed_) {
      to_close = socket_.host_socket_;
      socket_.host_socket_ = net::kInvalidSocket;
    }
  }
  // The last call out after a Close closes what that Close left open.
  if (to_close != net::kInvalidSocket) net::socket_close(to_close);
}

std::uint64_t XSocket::native_handle() const {
  std::lock_guard lock(host_mutex_);
  // After a Close with calls still running, host_socket_ is still set, so closed_ has to decide.
  // The handle returned is not counted as a use.
  return closed_ ? net::kInvalidSocket : host_socket_;
}

X_STATUS XSocket::Initialize(AddressFamily af, Type type, Protocol proto) {
  af_ = af;
  type_ = type;
  proto_ = proto;
  // The console's secure datagram protocol is plain UDP on the host.
  const std::uint32_t host_protocol = proto == Protocol::X_IPPROTO_VDP
                                          ? static_cast<std::uint32_t>(Protocol::X_IPPROTO_UDP)
                                          : static_cast<std::uint32_t>(proto);
  const std::uint64_t handle = net::socket_create(static_cast<std::uint32_t>(af),
                                                  static_cast<std::uint32_t>(type), host_protocol);
  // Returns before the lock, so host_socket_ and closed_ stay as they were.
  if (handle == net::kInvalidSocket) return X_STATUS_UNSUCCESSFUL;
  std::uint64_t previous;
  {
    std::lock_guard lock(host_mutex_);
    previous = host_users_ == 0 ? host_socket_ : net::kInvalidSocket;
    host_socket_ = handle;
    closed_ = false;
  }
  // A second Initialize replaces the socket and closes the first; one still
  // in a call stays open (the guest exports never initialise twice).
  if (previous != net::kInvalidSocket) net::socket_close(previous);
  return X_STATUS_SUCCESS;
}

X_STATUS XSocket::Close() {
  std::uint64_t handle;
  {
    std::lock_guard lock(host_mutex_);
    // A second Close fails here, even while the calls that the first one interrupted are still on
    // their way out.
    if (closed_ || host_socket_ == net::kInvalidSocket) return X_STATUS_UNSUCCESSFUL;
    closed_ = true;
    if (host_users_ != 0) {
      // The console's close ends the receives and accepts other threads are
      // blocked in; closing the descriptor alone leaves them blocked on this
      // host, and closing it under them could let a later call reach a
      // reused descriptor. Only the receiving side is shut: shutting the
      // sending side would turn an abortive close (zero linger) into an
      // orderly one. The last of the calls closes the socket.
      net::socket_shutdown(host_socket_, net::kGuestSdReceive);
      return X_STATUS_SUCCESS;
    }
    handle = host_socket_;
    // Cleared under the lock, so that neither a later call nor the destructor uses a descriptor
    // the host may hand out again.
    host_socket_ = net::kInvalidSocket;
  }
  return StatusOf(net::socket_close(handle));
}

X_STATUS XSocket::SetOption(std::uint32_t level, std::uint32_t optname, const void* optval_ptr,
                            std::uint32_t optlen) {
  // These two options stay on this side: secure_ goes false whatever value is given, and the host
  // is not asked.
  if (level == net::kGuestSolSocket &&
      (optname == kOptionInsecure || optname == kOptionInsecureAlias)) {
    secure_ = false;
    return X_STATUS_SUCCESS;
  }
  const HostUse host(*this);
  if (net::socket_set_option(host.handle(), level, optname, optval_ptr, optlen) < 0) {
    return X_STATUS_UNSUCCESSFUL;
  }
  if (level == net::kGuestSolSocket && optname == net::kGuestSoBroadcast) {
    // The host took four bytes of value, so they are there to read.
    std::int32_t value;
    std::memcpy(&value, optval_ptr, sizeof(value));
    broadcast_ = value != 0;
  }
  return X_STATUS_SUCCESS;
}

X_STATUS XSocket::IOControl(std::uint32_t cmd, std::uint32_t* arg_ptr) {
  const HostUse host(*this);
  return StatusOf(net::socket_ioctl(host.handle(), cmd, arg_ptr));
}

X_STATUS XSocket::Connect(const N_XSOCKADDR* name, int name_len) {
  const HostUse host(*this);
  // A null name is passed on as null, because ToAddress needs a record to copy; the host call
  // decides the result.
  if (!name) return StatusOf(net::socket_connect(host.handle(), nullptr, name_len));
  const net::SocketAddress address = ToAddress(*name);
  return StatusOf(net::socket_connect(host.handle(), &address, name_len));
}

X_STATUS XSocket::Bind(const N_XSOCKADDR_IN* name, int name_len) {
  const HostUse host(*this);
  if (!name) return StatusOf(net::socket_bind(host.handle(), nullptr, name_len));
  const net::SocketAddress address = ToAddress(*name);
  if (net::socket_bind(host.handle(), &address, name_len) < 0) return X_STATUS_UNSUCCESSFUL;
  bound_ = true;
  // Kept in host order: the bytes 0B B8 become 3000. Only a successful bind with a name gets this
  // far.
  bound_port_ = LoadBigEndian<std::uint16_t>(&name->sin_port);
  return X_STATUS_SUCCESS;
}

X_STATUS XSocket::Listen(int backlog) {
  const HostUse host(*this);
  return StatusOf(net::socket_listen(host.handle(), backlog));
}

object_ref<XSocket> XSocket::Accept(N_XSOCKADDR* name, int* name_len) {
  net::SocketAddress address{};
  int address_len = sizeof(address);
  // The use ends with the lambda, as soon as the host call returns, so a pending Close need not
  // wait for the copying below.
  const std::uint64_t accepted = [&] {
    const HostUse host(*this);
    return net::socket_accept(host.handle(), &address, &address_len);
  }();
  if (accepted == net::kInvalidSocket) {
    if (name && name_len) {
      // Clears no more than the caller's length and no more than the record; a negative length
      // clears nothing.
      const int cleared = std::clamp(*name_len, 0, static_cast<int>(sizeof(N_XSOCKADDR)));
      std::memset(name, 0, static_cast<std::size_t>(cleared));
    }
    if (name_len) *name_len = 0;
    return object_ref<XSocket>();
  }
  const int copied = std::clamp(address_len, 0, static_cast<int>(sizeof(N_XSOCKADDR)));
  if (name) std::memcpy(name, &address, static_cast<std::size_t>(copied));
  if (name_len) *name_len = copied;

  object_ref<XSocket> socket(new XSocket(kernel_state(), accepted));
  // The accepted socket takes the listener's family, type and protocol here, since Initialize
  // would open another host socket.
  socket->af_ = af_;
  socket->type_ = type_;
  socket->proto_ = proto_;
  return socket;
}

// Returns the host's own result, as the send and receive calls do; there a status would lose the
// byte count.
int XSocket::Shutdown(int how) {
  const HostUse host(*this);
  return net::socket_shutdown(host.handle(), how);
}

int XSocket::Recv(std::uint8_t* buf, std::uint32_t buf_len, std::uint32_t flags) {
  const HostUse host(*this);
  return net::socket_recv(host.handle(), buf, buf_len, flags);
}

int XSocket::RecvFrom(std::uint8_t* buf, std::uint32_t buf_len, std::uint32_t flags,
                      N_XSOCKADDR_IN* from, std::uint32_t* from_len) {
  net::SocketAddress sender{};
  int sender_len = sizeof(sender);
  const int result = [&] {
    const HostUse host(*this);
    return net::socket_recvfrom(host.handle(), buf, buf_len, flags, &sender, &sender_len);
  }();
  if (from) {
    N_XSOCKADDR_IN record{};
    record.sin_family = sender.family;
    // The port is the first two bytes of the address data and the IP address follows it. Both are
    // copied as raw bytes, so their byte order does not change.
    std::memcpy(&record.sin_port, sender.data, sizeof(record.sin_port));
    std::memcpy(&record.sin_addr, sender.data + 2, sizeof(record.sin_addr));
    *from = record;
  }
  if (from_len) *from_len = static_cast<std::uint32_t>(sender_len);
  return result;
}

int XSocket::Send(const std::uint8_t* buf, std::uint32_t buf_len, std::uint32_t flags) {
  const HostUse host(*this);
  return net::socket_send(host.handle(), buf, buf_len, flags);
}

int XSocket::SendTo(const std::uint8_t* buf, std::uint32_t buf_len, std::uint32_t flags,
                    const N_XSOCKADDR_IN* to, std::uint32_t to_len) {
  const HostUse host(*this);
  if (!to) return net::socket_sendto(host.handle(), buf, buf_len, flags, nullptr, 0);
  // Family, port and address as the guest gave them; the padding is zero.
  N_XSOCKADDR_IN record{};
  record.sin_family = to->sin_family;
  record.sin_port = to->sin_port;
  record.sin_addr = to->sin_addr;
  const net::SocketAddress address = ToAddress(record);
  // A longer to_len is cut to the record's size, so that the host is not told to read past the
  // address.
  const int length = static_cast<int>(std::min<std::uint32_t>(to_len, sizeof(record)));
  return net::socket_sendto(host.handle(), buf, buf_len, flags, &address, length);
}

// The packet is built before the lock, which then covers only the push. It holds the port in
// big-endian order at 0, two zero bytes, the source address in big-endian order at 4, the length
// in host order at 8, the data from 10 and two zero bytes at the end. A payload of 3 bytes gives
// 15 in all, with the data at 10 to 12.
bool XSocket::QueuePacket(std::uint32_t src_ip, std::uint16_t src_port, const std::uint8_t* buf,
                          std::size_t size) {
  std::vector<std::uint8_t> packet(size + 12, 0);
  StoreBigEndian<std::uint16_t>(packet.data(), src_port);
  StoreBigEndian<std::uint32_t>(packet.data() + 4, src_ip);
  const auto length = static_cast<std::uint16_t>(size);
  std::memcpy(packet.data() + 8, &length, sizeof(length));
  // An empty packet may come with a null buffer, which memcpy must not be given even for zero
  // bytes.
  if (size) std::memcpy(packet.data() + 10, buf, size);
  std::lock_guard lock(incoming_packet_mutex_);
  incoming_packets_.push_back(std::move(packet));
  return true;
}

// Takes the oldest packet. An empty queue gives nullopt at once; the call does not wait for a
// packet.
std::optional<std::vector<std::uint8_t>> XSocket::DequeuePacket() {
  std::lock_guard lock(incoming_packet_mutex_);
  if (incoming_packets_.empty()) return std::nullopt;
  std::vector<std::uint8_t> packet = std::move(incoming_packets_.front());
  incoming_packets_.pop_front();
  return packet;
}

// The number can be out of date as soon as the lock is released, so DequeuePacket makes its own
// check for an empty queue.
std::size_t XSocket::queued_packet_count() {
  std::lock_guard lock(incoming_packet_mutex_);
  return incoming_packets_.size();
}

}  // namespace qel::system

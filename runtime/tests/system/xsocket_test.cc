#include "qel/system/xsocket.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "qel/core/byte_order.h"
#include "qel/core/socket.h"
#include "qel/core/status.h"
#include "qel/system/object_table.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"

namespace {

using qel::X_STATUS_SUCCESS;
using qel::X_STATUS_UNSUCCESSFUL;
using qel::system::N_XSOCKADDR;
using qel::system::N_XSOCKADDR_IN;
using qel::system::object_ref;
using qel::system::XObject;
using qel::system::XSocket;
using Family = XSocket::AddressFamily;
using SocketType = XSocket::Type;
using Protocol = XSocket::Protocol;
using Bytes = std::array<std::uint8_t, 16>;
using namespace std::chrono_literals;

constexpr std::uint8_t kLoopback[4] = {127, 0, 0, 1};

// A record as the guest exports hand it over: the family in host order, the
// port and address bytes as the guest stored them.
N_XSOCKADDR_IN Record(const std::uint8_t (&address)[4], std::uint16_t port) {
  N_XSOCKADDR_IN record{};
  record.sin_family = 2;
  qel::StoreBigEndian<std::uint16_t>(&record.sin_port, port);
  std::memcpy(&record.sin_addr, address, 4);
  return record;
}

template <typename T>
Bytes BytesOf(const T& record) {
  static_assert(sizeof(T) == 16);
  Bytes bytes;
  std::memcpy(bytes.data(), &record, 16);
  return bytes;
}

// The expected bytes of an IPv4 record: family 2 (host order), then port and
// address in network order and zero padding.
Bytes Ipv4Bytes(const std::uint8_t (&address)[4], std::uint16_t port) {
  Bytes bytes{};
  const std::uint16_t family = 2;
  std::memcpy(bytes.data(), &family, 2);
  bytes[2] = static_cast<std::uint8_t>(port >> 8);
  bytes[3] = static_cast<std::uint8_t>(port);
  std::memcpy(bytes.data() + 4, address, 4);
  return bytes;
}

std::uint8_t* Data(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }
const std::uint8_t* Data(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

class XSocketTest : public qel::test::KernelObjectTest {
 protected:
  object_ref<XSocket> Make(SocketType type, Protocol proto) {
    object_ref<XSocket> socket(new XSocket(kernel()));
    EXPECT_EQ(socket->Initialize(Family::X_AF_INET, type, proto), X_STATUS_SUCCESS);
    return socket;
  }
  object_ref<XSocket> MakeUdp() { return Make(SocketType::X_SOCK_DGRAM, Protocol::X_IPPROTO_UDP); }
  object_ref<XSocket> MakeTcp() { return Make(SocketType::X_SOCK_STREAM, Protocol::X_IPPROTO_TCP); }

  // Binds to 127.0.0.1 on a port the host picks; returns that port.
  std::uint16_t BindLoopback(XSocket* socket) {
    const N_XSOCKADDR_IN record = Record(kLoopback, 0);
    EXPECT_EQ(socket->Bind(&record, sizeof(record)), X_STATUS_SUCCESS);
    return PortOf(socket);
  }
  static std::uint16_t PortOf(XSocket* socket) {
    qel::net::SocketAddress address{};
    int length = 0;
    EXPECT_EQ(qel::net::socket_name(socket->native_handle(), &address, &length), 0);
    return qel::LoadBigEndian<std::uint16_t>(address.data);
  }

  // A connected TCP pair on loopback: the client and the accepted socket.
  struct Connection {
    object_ref<XSocket> listener;
    object_ref<XSocket> client;
    object_ref<XSocket> server;
  };
  Connection Connect() {
    Connection c;
    c.listener = MakeTcp();
    const std::uint16_t port = BindLoopback(c.listener.get());
    EXPECT_EQ(c.listener->Listen(4), X_STATUS_SUCCESS);
    c.client = MakeTcp();
    const N_XSOCKADDR_IN target = Record(kLoopback, port);
    N_XSOCKADDR name;
    std::memcpy(&name, &target, sizeof(name));
    EXPECT_EQ(c.client->Connect(&name, sizeof(name)), X_STATUS_SUCCESS);
    int length = sizeof(name);
    c.server = c.listener->Accept(&name, &length);
    EXPECT_TRUE(c.server);
    return c;
  }

  // Drops the guest handle and the test's reference, as closing the guest
  // handle does: the object goes away.
  void Destroy(object_ref<XSocket>& socket) {
    const std::uint32_t handle = socket->handle();
    EXPECT_TRUE(socket->ReleaseHandle());
    socket.reset();
    EXPECT_FALSE(table()->LookupObject<XSocket>(handle));
  }

  std::size_t SocketObjectCount() {
    std::vector<object_ref<XObject>> sockets;
    table()->GetObjectsByType(XObject::Type::Socket, sockets);
    return sockets.size();
  }
};

TEST_F(XSocketTest, InitializeCreatesTheHostSocketTheConsoleAsks) {
  qel::test::LogCapture capture;
  struct Case {
    std::uint32_t af, type, proto;
    bool created;
  } cases[] = {
      {2, 2, 17, true},    // UDP
      {2, 1, 6, true},     // TCP
      {2, 1, 0, true},     // the type's default protocol
      {2, 2, 254, true},   // the console's secure datagrams, over UDP
      {2, 1, 254, false},  // ... which a stream cannot carry
      {23, 1, 6, false},   // IPv6 in the console's numbering
      {10, 1, 6, false},   // IPv6 in the host's: not passed through
      {2, 3, 0, false},    // raw
      {1, 1, 0, false},    // local
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.af << "/" << c.type << "/" << c.proto);
    object_ref<XSocket> socket(new XSocket(kernel()));
    EXPECT_EQ(socket->native_handle(), qel::net::kInvalidSocket);
    EXPECT_EQ(socket->Initialize(static_cast<Family>(c.af), static_cast<SocketType>(c.type),
                                 static_cast<Protocol>(c.proto)),
              c.created ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(socket->native_handle() != qel::net::kInvalidSocket, c.created);
    // The values are kept as the guest gave them.
    EXPECT_EQ(static_cast<std::uint32_t>(socket->address_family()), c.af);
    EXPECT_EQ(static_cast<std::uint32_t>(socket->socket_type()), c.type);
    EXPECT_EQ(static_cast<std::uint32_t>(socket->protocol()), c.proto);
    if (!c.created && c.proto != 254) ++refused;
  }
  EXPECT_EQ(capture.Count(spdlog::level::err, "socket_create", "core"), refused);
}

TEST_F(XSocketTest, Protocol254CarriesDatagrams) {
  auto sender = Make(SocketType::X_SOCK_DGRAM, Protocol::X_IPPROTO_VDP);
  auto receiver = Make(SocketType::X_SOCK_DGRAM, Protocol::X_IPPROTO_VDP);
  EXPECT_EQ(receiver->protocol(), Protocol::X_IPPROTO_VDP);
  const std::uint16_t port = BindLoopback(receiver.get());
  const N_XSOCKADDR_IN to = Record(kLoopback, port);
  // No connection, and each send arrives as one message of its own.
  EXPECT_EQ(sender->SendTo(Data("ab"), 2, 0, &to, sizeof(to)), 2);
  EXPECT_EQ(sender->SendTo(Data("cde"), 3, 0, &to, sizeof(to)), 3);
  std::string buffer(16, '\0');
  EXPECT_EQ(receiver->RecvFrom(Data(buffer), 16, 0, nullptr, nullptr), 2);
  EXPECT_EQ(buffer.substr(0, 2), "ab");
  EXPECT_EQ(receiver->RecvFrom(Data(buffer), 16, 0, nullptr, nullptr), 3);
  EXPECT_EQ(buffer.substr(0, 3), "cde");
}

TEST_F(XSocketTest, BindTakesThePortFromTheRecord) {
  auto socket = MakeUdp();
  EXPECT_FALSE(socket->is_bound());
  N_XSOCKADDR_IN record{};
  const Bytes bytes = Ipv4Bytes(kLoopback, 0);
  std::memcpy(&record, bytes.data(), 16);
  reinterpret_cast<std::uint8_t*>(&record)[2] = 0x0C;  // port 3074
  reinterpret_cast<std::uint8_t*>(&record)[3] = 0x02;
  ASSERT_EQ(socket->Bind(&record, sizeof(record)), X_STATUS_SUCCESS);
  EXPECT_TRUE(socket->is_bound());
  EXPECT_EQ(socket->bound_port(), 3074);
  EXPECT_EQ(PortOf(socket.get()), 3074);

  // The port is taken now: a failed bind leaves the object unbound.
  auto second = MakeUdp();
  EXPECT_EQ(second->Bind(&record, sizeof(record)), X_STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(second->is_bound());
  EXPECT_EQ(second->bound_port(), 0);
}

TEST_F(XSocketTest, BindReadsNoMoreThanTheRecord) {
  struct Case {
    int length;
    bool bound;
  } cases[] = {{16, true}, {17, true}, {1000, true}, {8, false}, {0, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto socket = MakeUdp();
    const N_XSOCKADDR_IN record = Record(kLoopback, 0);
    EXPECT_EQ(socket->Bind(&record, c.length), c.bound ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(socket->is_bound(), c.bound);
  }
}

TEST_F(XSocketTest, SendToAndRecvFromCarryTheConsolesAddressBytes) {
  auto sender = MakeUdp();
  auto receiver = MakeUdp();
  const std::uint16_t sender_port = BindLoopback(sender.get());
  const std::uint16_t receiver_port = BindLoopback(receiver.get());

  // The guest's padding is not passed on; a longer length is cut to the record.
  N_XSOCKADDR_IN to = Record(kLoopback, receiver_port);
  std::memset(to.sin_zero, 0xEE, sizeof(to.sin_zero));
  ASSERT_EQ(sender->SendTo(Data("hello"), 5, 0, &to, 64), 5);

  std::string buffer(64, '\0');
  N_XSOCKADDR_IN from;
  std::memset(&from, 0xAA, sizeof(from));
  std::uint32_t from_len = 0;
  ASSERT_EQ(receiver->RecvFrom(Data(buffer), 64, 0, &from, &from_len), 5);
  EXPECT_EQ(buffer.substr(0, 5), "hello");
  EXPECT_EQ(BytesOf(from), Ipv4Bytes(kLoopback, sender_port));
  EXPECT_EQ(from_len, 16u);

  // Neither out pointer is needed.
  ASSERT_EQ(sender->SendTo(Data("again"), 5, 0, &to, sizeof(to)), 5);
  EXPECT_EQ(receiver->RecvFrom(Data(buffer), 64, 0, nullptr, nullptr), 5);
}

TEST_F(XSocketTest, AFailedAcceptZeroesTheRecord) {
  auto listener = MakeTcp();
  BindLoopback(listener.get());
  ASSERT_EQ(listener->Listen(4), X_STATUS_SUCCESS);
  std::uint32_t non_blocking = 1;
  ASSERT_EQ(listener->IOControl(qel::net::kGuestFIONBIO, &non_blocking), X_STATUS_SUCCESS);
  auto unlistened = MakeTcp();
  struct Case {
    XSocket* socket;
    int length;
    int zeroed;
  } cases[] = {
      {listener.get(), 16, 16},   {listener.get(), 8, 8},      {listener.get(), 0, 0},
      {listener.get(), -4, 0},    {listener.get(), 40, 16},    {unlistened.get(), 16, 16},
  };
  const std::size_t objects = SocketObjectCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << (c.socket == listener.get() ? "" : " unlistened"));
    N_XSOCKADDR name;
    std::memset(&name, 0xAA, sizeof(name));
    int length = c.length;
    EXPECT_FALSE(c.socket->Accept(&name, &length));
    EXPECT_EQ(length, 0);
    const Bytes bytes = BytesOf(name);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(bytes[i], i < c.zeroed ? 0x00 : 0xAA) << "byte " << i;
    }
  }
  // Neither out pointer is needed, and no object was made.
  EXPECT_FALSE(listener->Accept(nullptr, nullptr));
  EXPECT_EQ(SocketObjectCount(), objects);
}

TEST_F(XSocketTest, AcceptGivesTheConnectionAnObjectOfItsOwn) {
  auto listener = MakeTcp();
  const std::uint16_t port = BindLoopback(listener.get());
  ASSERT_EQ(listener->SetOption(0xFFFF, XSocket::kOptionInsecure, nullptr, 0), X_STATUS_SUCCESS);
  ASSERT_EQ(listener->Listen(4), X_STATUS_SUCCESS);
  auto client = Make(SocketType::X_SOCK_STREAM, Protocol::X_IPPROTO_IP);
  const N_XSOCKADDR_IN target = Record(kLoopback, port);
  N_XSOCKADDR name;
  std::memcpy(&name, &target, sizeof(name));
  ASSERT_EQ(client->Connect(&name, sizeof(name)), X_STATUS_SUCCESS);
  const std::uint16_t client_port = PortOf(client.get());

  std::memset(&name, 0xAA, sizeof(name));
  int length = sizeof(name);
  object_ref<XSocket> server = listener->Accept(&name, &length);
  ASSERT_TRUE(server);
  EXPECT_EQ(BytesOf(name), Ipv4Bytes(kLoopback, client_port));
  EXPECT_EQ(length, 16);

  // Its own handle; the listener's kind, but none of its state.
  EXPECT_NE(server->handle(), 0u);
  EXPECT_NE(server->handle(), listener->handle());
  EXPECT_EQ(table()->LookupObject<XSocket>(server->handle()).get(), server.get());
  EXPECT_EQ(server->address_family(), Family::X_AF_INET);
  EXPECT_EQ(server->socket_type(), SocketType::X_SOCK_STREAM);
  EXPECT_EQ(server->protocol(), Protocol::X_IPPROTO_TCP);
  EXPECT_TRUE(server->is_secure());
  EXPECT_FALSE(server->is_bound());
  EXPECT_EQ(server->bound_port(), 0);
  EXPECT_FALSE(server->is_broadcast());
  EXPECT_EQ(server->queued_packet_count(), 0u);

  // Both ends carry data; a shutdown of one side ends the other's reads.
  EXPECT_EQ(server->Send(Data("ping"), 4, 0), 4);
  std::string buffer(16, '\0');
  EXPECT_EQ(client->Recv(Data(buffer), 16, 0), 4);
  EXPECT_EQ(buffer.substr(0, 4), "ping");
  EXPECT_EQ(client->Shutdown(qel::net::kGuestSdSend), 0);
  EXPECT_EQ(server->Recv(Data(buffer), 16, 0), 0);
}

TEST_F(XSocketTest, ConnectFailuresAreReported) {
  qel::test::LogCapture capture;
  // A port that is bound but has no listener refuses connections.
  auto bound = MakeTcp();
  const std::uint16_t port = BindLoopback(bound.get());
  N_XSOCKADDR_IN target = Record(kLoopback, port);
  N_XSOCKADDR name;
  std::memcpy(&name, &target, sizeof(name));
  auto client = MakeTcp();
  EXPECT_EQ(client->Connect(&name, sizeof(name)), X_STATUS_UNSUCCESSFUL);
  // A family the host layer does not carry is refused before the host.
  name.address_family = 23;
  auto other = MakeTcp();
  EXPECT_EQ(other->Connect(&name, sizeof(name)), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(capture.Count(spdlog::level::err, "address family 23 refused", "core"), 1);
  EXPECT_EQ(other->Connect(nullptr, 16), X_STATUS_UNSUCCESSFUL);
}

TEST_F(XSocketTest, ASocketIsClosedOnce) {
  auto first = MakeUdp();
  const std::uint64_t descriptor = first->native_handle();
  ASSERT_NE(descriptor, qel::net::kInvalidSocket);
  EXPECT_EQ(first->Close(), X_STATUS_SUCCESS);
  EXPECT_EQ(first->native_handle(), qel::net::kInvalidSocket);
  EXPECT_EQ(first->Close(), X_STATUS_UNSUCCESSFUL);

  // The host hands out the lowest free descriptor: the next socket gets the
  // closed one's. Destroying the closed object must leave it alone.
  auto second = MakeUdp();
  ASSERT_EQ(second->native_handle(), descriptor);
  Destroy(first);
  const std::uint16_t port = BindLoopback(second.get());
  const N_XSOCKADDR_IN self = Record(kLoopback, port);
  EXPECT_EQ(second->SendTo(Data("x"), 1, 0, &self, sizeof(self)), 1);
  std::string buffer(4, '\0');
  EXPECT_EQ(second->RecvFrom(Data(buffer), 4, 0, nullptr, nullptr), 1);

  // Destruction without Close closes the host socket: its descriptor is free.
  Destroy(second);
  auto third = MakeUdp();
  EXPECT_EQ(third->native_handle(), descriptor);
}

TEST_F(XSocketTest, CloseEndsACallBlockedOnTheSocket) {
  auto socket = MakeUdp();
  const std::uint64_t descriptor = socket->native_handle();
  BindLoopback(socket.get());
  std::atomic<bool> returned{false};
  std::thread reader([socket, &returned] {
    std::uint8_t byte;
    socket->RecvFrom(&byte, 1, 0, nullptr, nullptr);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);  // mostly lets the reader block first
  EXPECT_EQ(socket->Close(), X_STATUS_SUCCESS);
  EXPECT_EQ(socket->native_handle(), qel::net::kInvalidSocket);
  EXPECT_EQ(socket->Close(), X_STATUS_UNSUCCESSFUL);
  if (!qel::test::PollUntil([&] { return returned.load(); })) {
    reader.detach();  // still blocked: the process ends it
    FAIL() << "the blocked receive did not return";
  }
  reader.join();
  // The host socket was closed once the receive had left it, and only once:
  // the next socket gets its descriptor, and the object's destruction leaves
  // that one alone.
  auto next = MakeUdp();
  EXPECT_EQ(next->native_handle(), descriptor);
  Destroy(socket);
  const std::uint16_t port = BindLoopback(next.get());
  const N_XSOCKADDR_IN self = Record(kLoopback, port);
  EXPECT_EQ(next->SendTo(Data("x"), 1, 0, &self, sizeof(self)), 1);
}

TEST_F(XSocketTest, CallsAfterCloseFailWithoutAHostSocket) {
  auto socket = MakeUdp();
  ASSERT_EQ(socket->Close(), X_STATUS_SUCCESS);
  // The descriptor now belongs to another socket; the closed object's calls
  // must not reach it.
  auto other = MakeUdp();
  const std::uint16_t port = BindLoopback(other.get());
  const N_XSOCKADDR_IN to = Record(kLoopback, port);
  const std::int32_t on = 1;
  std::uint32_t non_blocking = 1;
  std::uint8_t byte = 0;
  EXPECT_EQ(socket->SendTo(Data("x"), 1, 0, &to, sizeof(to)), -1);
  EXPECT_EQ(socket->Send(Data("x"), 1, 0), -1);
  EXPECT_EQ(socket->Recv(&byte, 1, 0), -1);
  EXPECT_EQ(socket->RecvFrom(&byte, 1, 0, nullptr, nullptr), -1);
  EXPECT_EQ(socket->SetOption(0xFFFF, 0x0020, &on, 4), X_STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(socket->is_broadcast());
  EXPECT_EQ(socket->Bind(&to, sizeof(to)), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(socket->Shutdown(qel::net::kGuestSdBoth), -1);
  {
    qel::test::LogCapture capture;  // the I/O-control layer names the bad socket
    EXPECT_EQ(socket->IOControl(qel::net::kGuestFIONBIO, &non_blocking), X_STATUS_UNSUCCESSFUL);
  }
  EXPECT_FALSE(socket->is_bound());
  // The broadcast option did not reach the other socket: the host still
  // refuses its broadcasts.
  constexpr std::uint8_t kLoopbackBroadcast[4] = {127, 255, 255, 255};
  const N_XSOCKADDR_IN broadcast = Record(kLoopbackBroadcast, port);
  EXPECT_EQ(other->SendTo(Data("y"), 1, 0, &broadcast, sizeof(broadcast)), -1);
}

TEST_F(XSocketTest, SendsToAClosedPeerFailWithoutEndingTheProcess) {
  enum class Call { kSend, kSendTo };
  for (Call call : {Call::kSend, Call::kSendTo}) {
    SCOPED_TRACE(call == Call::kSend ? "send" : "sendto");
    Connection c = Connect();
    // A zero linger makes the close reset the connection at once.
    const std::uint16_t linger[2] = {1, 0};
    ASSERT_EQ(c.server->SetOption(0xFFFF, qel::net::kGuestSoLinger, linger, sizeof(linger)),
              X_STATUS_SUCCESS);
    ASSERT_EQ(c.server->Close(), X_STATUS_SUCCESS);
    auto send = [&] {
      return call == Call::kSend ? c.client->Send(Data("data"), 4, 0)
                                 : c.client->SendTo(Data("data"), 4, 0, nullptr, 0);
    };
    // The first failure reports the reset; the sends after it would raise
    // SIGPIPE on this host.
    EXPECT_TRUE(qel::test::PollUntil([&] { return send() < 0; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(), -1);
  }
}

TEST_F(XSocketTest, SetOptionPassesOnlyTheServedOptionsToTheHost) {
  // The console's own options only clear `secure`: no host socket is needed.
  for (std::uint32_t option : {XSocket::kOptionInsecure, XSocket::kOptionInsecureAlias}) {
    SCOPED_TRACE(option);
    object_ref<XSocket> bare(new XSocket(kernel()));
    EXPECT_TRUE(bare->is_secure());
    EXPECT_EQ(bare->SetOption(0xFFFF, option, nullptr, 0), X_STATUS_SUCCESS);
    EXPECT_FALSE(bare->is_secure());
  }

  auto udp = MakeUdp();
  auto tcp = MakeTcp();
  const std::int32_t on = 1;
  const std::uint32_t millis = 100;
  const std::int32_t size = 16384;
  const std::uint16_t linger[2] = {1, 5};
  struct Case {
    XSocket* socket;
    std::uint32_t level, option;
    const void* value;
    std::uint32_t length;
    bool accepted;
  } cases[] = {
      {udp.get(), 0xFFFF, 0x0004, &on, 4, true},       // reuse address
      {tcp.get(), 0xFFFF, 0x0008, &on, 4, true},       // keep alive
      {udp.get(), 0xFFFF, 0x0010, &on, 4, true},       // do not route
      {udp.get(), 0xFFFF, 0x0020, &on, 4, true},       // broadcast
      {tcp.get(), 0xFFFF, 0x0080, linger, 4, true},    // linger
      {tcp.get(), 0xFFFF, 0x0100, &on, 4, true},       // out-of-band inline
      {udp.get(), 0xFFFF, 0x1001, &size, 4, true},     // send buffer
      {udp.get(), 0xFFFF, 0x1002, &size, 4, true},     // receive buffer
      {udp.get(), 0xFFFF, 0x1005, &millis, 4, true},   // send timeout
      {udp.get(), 0xFFFF, 0x1006, &millis, 4, true},   // receive timeout
      {tcp.get(), 6, 0x0001, &on, 4, true},            // no delay
      {udp.get(), 1, 2, &on, 4, false},                // the host's own reuse-address numbers
      {udp.get(), 0xFFFF, 0x1007, &on, 4, false},      // error: read-only
      {udp.get(), 0xFFFF, 0xFFFFFFFB, &on, 4, false},  // exclusive address use
      {udp.get(), 0, 4, &on, 4, false},                // IP level
      {udp.get(), 6, 0x0002, &on, 4, false},           // an unknown TCP option
      {udp.get(), 0xFFFF, 0x0004, &on, 2, false},      // too short
      {udp.get(), 0xFFFF, 0x0004, nullptr, 4, false},  // no value
  };
  qel::test::LogCapture capture;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.level << "/" << c.option << " length "
                                    << c.length);
    EXPECT_EQ(c.socket->SetOption(c.level, c.option, c.value, c.length),
              c.accepted ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL);
    if (!c.accepted) ++refused;
  }
  EXPECT_EQ(capture.Count(spdlog::level::err, "socket_set_option", "core"), refused);
  EXPECT_TRUE(udp->is_secure());
}

TEST_F(XSocketTest, TheBroadcastOptionTakesEffectAndIsNoted) {
  auto socket = MakeUdp();
  BindLoopback(socket.get());
  auto receiver = MakeUdp();
  const std::uint16_t port = BindLoopback(receiver.get());
  constexpr std::uint8_t kLoopbackBroadcast[4] = {127, 255, 255, 255};
  const N_XSOCKADDR_IN to = Record(kLoopbackBroadcast, port);
  struct Step {
    std::int32_t value;
    bool broadcast;
  } steps[] = {{1, true}, {0, false}, {1, true}};
  EXPECT_EQ(socket->SendTo(Data("b"), 1, 0, &to, sizeof(to)), -1);  // refused by the host
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value);
    ASSERT_EQ(socket->SetOption(0xFFFF, 0x20, &step.value, 4), X_STATUS_SUCCESS);
    EXPECT_EQ(socket->is_broadcast(), step.broadcast);
    EXPECT_EQ(socket->SendTo(Data("b"), 1, 0, &to, sizeof(to)), step.broadcast ? 1 : -1);
  }
}

TEST_F(XSocketTest, TheReuseAddressOptionTakesEffect) {
  const std::int32_t on = 1;
  auto first = MakeUdp();
  ASSERT_EQ(first->SetOption(0xFFFF, 0x0004, &on, 4), X_STATUS_SUCCESS);
  const std::uint16_t port = BindLoopback(first.get());
  const N_XSOCKADDR_IN record = Record(kLoopback, port);
  auto without = MakeUdp();
  EXPECT_EQ(without->Bind(&record, sizeof(record)), X_STATUS_UNSUCCESSFUL);
  auto with = MakeUdp();
  ASSERT_EQ(with->SetOption(0xFFFF, 0x0004, &on, 4), X_STATUS_SUCCESS);
  EXPECT_EQ(with->Bind(&record, sizeof(record)), X_STATUS_SUCCESS);
}

TEST_F(XSocketTest, TheReceiveTimeoutOptionEndsAWait) {
  auto socket = MakeUdp();
  BindLoopback(socket.get());
  const std::uint32_t millis = 20;
  ASSERT_EQ(socket->SetOption(0xFFFF, 0x1006, &millis, 4), X_STATUS_SUCCESS);
  std::uint8_t byte;
  EXPECT_EQ(socket->Recv(&byte, 1, 0), -1);  // would block for ever without the timeout
}

TEST_F(XSocketTest, TheLingerOptionDecidesHowTheCloseEnds) {
  struct Case {
    std::uint16_t on, seconds;
    int peer_read;  // -1: reset, 0: orderly end
  } cases[] = {{1, 0, -1}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    Connection connection = Connect();
    const std::uint16_t linger[2] = {c.on, c.seconds};
    ASSERT_EQ(connection.server->SetOption(0xFFFF, 0x0080, linger, 4), X_STATUS_SUCCESS);
    ASSERT_EQ(connection.server->Close(), X_STATUS_SUCCESS);
    std::uint8_t byte;
    EXPECT_EQ(connection.client->Recv(&byte, 1, 0), c.peer_read);
  }
}

TEST_F(XSocketTest, IOControlAndFlagsReachTheHostTranslated) {
  auto socket = MakeUdp();
  const std::uint16_t port = BindLoopback(socket.get());
  std::uint32_t non_blocking = 1;
  ASSERT_EQ(socket->IOControl(qel::net::kGuestFIONBIO, &non_blocking), X_STATUS_SUCCESS);
  std::string buffer(16, '\0');
  EXPECT_EQ(socket->Recv(Data(buffer), 16, 0), -1);  // nothing there, and no wait

  const N_XSOCKADDR_IN self = Record(kLoopback, port);
  ASSERT_EQ(socket->SendTo(Data("12345"), 5, 0, &self, sizeof(self)), 5);
  ASSERT_TRUE(qel::test::PollUntil([&] {
    std::uint32_t pending = 0;
    return socket->IOControl(qel::net::kGuestFIONREAD, &pending) == X_STATUS_SUCCESS &&
           pending == 5;
  }));
  // The host's own number for a command, and one the host does not serve.
  std::uint32_t argument = 1;
  EXPECT_EQ(socket->IOControl(0x5421, &argument), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(socket->IOControl(0x40047307, &argument), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(socket->IOControl(qel::net::kGuestFIONREAD, nullptr), X_STATUS_UNSUCCESSFUL);

  // A flag the host layer does not serve is refused though data waits: the
  // host's own "do not wait" number is no flag of the console's.
  qel::test::LogCapture capture;
  EXPECT_EQ(socket->Recv(Data(buffer), 16, 0x40), -1);
  EXPECT_EQ(capture.Count(spdlog::level::err, "flags 0x40 refused", "core"), 1);
  // Peeking leaves the datagram in place.
  EXPECT_EQ(socket->Recv(Data(buffer), 16, qel::net::kGuestMsgPeek), 5);
  EXPECT_EQ(socket->Recv(Data(buffer), 16, 0), 5);
  EXPECT_EQ(buffer.substr(0, 5), "12345");
  EXPECT_EQ(socket->Recv(Data(buffer), 16, 0), -1);
}

TEST_F(XSocketTest, QueuedPacketsKeepTheirSourceAndOrder) {
  auto socket = MakeUdp();
  EXPECT_FALSE(socket->DequeuePacket());
  EXPECT_TRUE(socket->QueuePacket(0xC0A80001, 1000, Data("abc"), 3));
  EXPECT_TRUE(socket->QueuePacket(0x7F000001, 3074, nullptr, 0));
  EXPECT_EQ(socket->queued_packet_count(), 2u);

  const auto first = socket->DequeuePacket();
  ASSERT_TRUE(first);
  const std::uint16_t length = 3;
  std::uint8_t length_bytes[2];
  std::memcpy(length_bytes, &length, 2);
  const std::vector<std::uint8_t> expected = {
      0x03, 0xE8, 0, 0, 0xC0, 0xA8, 0x00, 0x01, length_bytes[0], length_bytes[1], 'a', 'b', 'c',
      0, 0};
  EXPECT_EQ(*first, expected);
  const auto second = socket->DequeuePacket();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 12u);
  EXPECT_EQ(qel::LoadBigEndian<std::uint16_t>(second->data()), 3074);
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(second->data() + 4), 0x7F000001u);
  EXPECT_FALSE(socket->DequeuePacket());
}

TEST_F(XSocketTest, PacketsQueueFromManyThreads) {
  auto socket = MakeUdp();
  constexpr int kThreads = 4;
  constexpr int kPackets = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&socket, t] {
      for (int i = 0; i < kPackets; ++i) {
        const std::uint8_t sequence = static_cast<std::uint8_t>(i);
        socket->QueuePacket(static_cast<std::uint32_t>(t), 0, &sequence, 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(socket->queued_packet_count(), std::size_t{kThreads * kPackets});
  // Each thread's packets stay in the order it queued them.
  int next[kThreads] = {};
  while (auto packet = socket->DequeuePacket()) {
    const std::uint32_t source = qel::LoadBigEndian<std::uint32_t>(packet->data() + 4);
    ASSERT_LT(source, std::uint32_t{kThreads});
    EXPECT_EQ((*packet)[10], static_cast<std::uint8_t>(next[source]++));
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPackets);
}

TEST_F(XSocketTest, AWaitOnASocketReturnsAtOnce) {
  auto socket = MakeUdp();
  EXPECT_EQ(socket->GetWaitHandle(), nullptr);
  EXPECT_EQ(socket->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(socket->type(), XObject::Type::Socket);
}

}  // namespace

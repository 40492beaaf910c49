#include "transport/listener/udp_hub.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/net/endpoint.h"
#include "common/testutil/testutil.h"

namespace quarl::udp {
namespace {

namespace asio = boost::asio;

class HubTest : public ::testing::Test {
 protected:
  std::shared_ptr<Hub> Listen(net::Address ip, std::vector<HubOption> options = {},
                              std::shared_ptr<transport::SocketSetting> s = nullptr) {
    auto h = io_.Run(ListenUDP(Context(), ip, 0, s, std::move(options)));
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    return h ? *h : nullptr;
  }

  asio::ip::udp::socket Client() {
    asio::ip::udp::socket s(cio_);
    s.open(asio::ip::udp::v4());
    s.bind({asio::ip::make_address("127.0.0.1"), 0});
    return s;
  }

  void SendTo(asio::ip::udp::socket& s, const Hub& hub, const std::string& data) {
    s.send_to(asio::buffer(data), {asio::ip::make_address("127.0.0.1"), hub.Addr().port.Value()});
  }

  Packet Receive(Hub& hub) {
    auto p = io_.Run(hub.Receive());
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : Packet{};
  }

  testutil::IoThread io_;
  asio::io_context cio_;
};

std::string Text(const buf::Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
}

TEST_F(HubTest, ReceivesWithSendersAndWritesBack) {
  auto hub = Listen(net::Address::LocalHostIP());
  ASSERT_TRUE(hub);
  auto a = Client();
  auto b = Client();
  SendTo(a, *hub, "from a");
  SendTo(b, *hub, "from b");
  for (auto* s : {&a, &b}) {
    Packet p = Receive(*hub);
    EXPECT_EQ(p.source.port.Value(), s->local_endpoint().port());
    EXPECT_EQ(p.source.network, net::Network::UDP);
    EXPECT_EQ(Text(p.payload), s == &a ? "from a" : "from b");
    EXPECT_FALSE(p.target.IsValid());
    auto n = hub->WriteTo(p.payload.Bytes(), p.source);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    char back[16];
    size_t got = s->receive(asio::buffer(back));
    EXPECT_EQ(std::string(back, got), Text(p.payload));
    p.payload.Release();
  }
  EXPECT_FALSE(
      hub->WriteTo({}, net::TCPDestination(net::Address::Domain("example.com"), 1)).has_value());
}

TEST_F(HubTest, LongDatagramIsCutAndEmptyOneDropped) {
  auto hub = Listen(net::Address::LocalHostIP());
  ASSERT_TRUE(hub);
  auto a = Client();
  SendTo(a, *hub, "");
  SendTo(a, *hub, std::string(9000, 'z'));
  Packet p = Receive(*hub);
  EXPECT_EQ(p.payload.Len(), 8132);
  p.payload.Release();
}

// Bytes waiting in the kernel's receive queue of the UDP socket on `port` (from /proc/net/udp).
long KernelQueue(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof(want), ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues;
    f >> sl >> local >> remote >> st >> queues;
    if (local.size() >= 5 && local.substr(local.size() - 5) == want) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

// A full queue drops datagrams instead of stalling the reader.
TEST_F(HubTest, FullQueueDrops) {
  auto hub = Listen(net::Address::LocalHostIP(), {HubCapacity(2)});
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->capacity(), 2);
  auto a = Client();
  for (int i = 0; i < 5; ++i) SendTo(a, *hub, std::to_string(i));
  // Nobody receives, yet the reader empties the socket.
  ASSERT_TRUE(testutil::Eventually([&] { return KernelQueue(hub->Addr().port.Value()) == 0; }));
  for (const char* want : {"0", "1"}) {
    Packet p = Receive(*hub);
    EXPECT_EQ(Text(p.payload), want);
    p.payload.Release();
  }
  SendTo(a, *hub, "after");
  Packet next = Receive(*hub);
  EXPECT_EQ(Text(next.payload), "after");
  next.payload.Release();
}

// With the setting asking for it, each datagram carries the address it was sent to.
TEST_F(HubTest, OriginalDestinationWhenAsked) {
  if (testutil::UnderEmulator()) {
    GTEST_SKIP() << "qemu-user does not pass IP_RECVORIGDSTADDR through";
  }
  auto s = std::make_shared<transport::SocketSetting>();
  s->receive_original_dest_address = true;
  auto hub = Listen(net::Address::AnyIP(), {}, s);
  ASSERT_TRUE(hub);
  auto a = Client();
  SendTo(a, *hub, "x");
  Packet p = Receive(*hub);
  EXPECT_EQ(p.target.NetAddr(), "127.0.0.1:" + std::to_string(hub->Addr().port.Value()));
  EXPECT_EQ(p.target.network, net::Network::UDP);
  p.payload.Release();
}

TEST_F(HubTest, CloseEndsTheQueue) {
  auto hub = Listen(net::Address::LocalHostIP());
  ASSERT_TRUE(hub);
  auto waiting = testutil::Start(io_.NewStrand(), hub->Receive());
  io_.Drain();
  EXPECT_FALSE(hub->Close());
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), errors::Eof()));
}

// Each Receive here waits before its datagram comes: the wait holds the hub's state, and it must
// hand it back exactly once every time (the sanitizer builds catch a reference dropped twice).
TEST_F(HubTest, ReceiverWaitsForEachDatagram) {
  auto hub = Listen(net::Address::LocalHostIP());
  ASSERT_TRUE(hub);
  auto a = Client();
  for (int i = 0; i < 8; ++i) {
    auto waiting = testutil::Start(io_.NewStrand(), hub->Receive());
    io_.Drain();
    ASSERT_FALSE(testutil::Ready(waiting));
    const std::string msg = "d" + std::to_string(i);
    SendTo(a, *hub, msg);
    auto p = waiting.get();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(Text(p->payload), msg);
    p->payload.Release();
  }
  EXPECT_TRUE(hub->WriteTo(std::as_bytes(std::span<const char>("x", 1)),
                           net::DestinationFromEndpoint(a.local_endpoint()))
                  .has_value());
  hub.reset();
}

TEST_F(HubTest, ListensOnIPv6AndIPv4Any) {
  for (const auto& ip : {net::Address::AnyIPv6(), net::Address::AnyIP()}) {
    auto hub = Listen(ip);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->Addr().address, ip);
    EXPECT_NE(hub->Addr().port.Value(), 0);
    auto a = Client();
    SendTo(a, *hub, "x");
    Packet p = Receive(*hub);
    EXPECT_EQ(Text(p.payload), "x");
    // A socket on the IPv6 any address answers an IPv4 client too.
    EXPECT_TRUE(hub->WriteTo(p.payload.Bytes(), p.source).has_value());
    p.payload.Release();
    hub->Close();
  }
}

// The next datagram on a connected socket, or "" when none comes within two seconds: the kernel
// drops every datagram from another address than the one the socket is connected to.
std::string ReceiveConnected(asio::ip::udp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return {};
  char buf[64];
  boost::system::error_code ec;
  const size_t n = s.receive(asio::buffer(buf), 0, ec);
  return ec ? std::string() : std::string(buf, n);
}

// On a wildcard address a datagram's target is the address it arrived at, and an answer from
// there reaches a client connected to that address (127.0.0.2: the loopback's route would pick
// 127.0.0.1); without it the kernel's choice is used, which that client drops.
TEST_F(HubTest, WildcardAddressAnswersFromTheAddressWrittenTo) {
  for (const auto& ip : {net::Address::AnyIP(), net::Address::AnyIPv6()}) {
    for (const std::string dial : {"127.0.0.2", "127.0.0.1"}) {
      SCOPED_TRACE(ip.String() + " <- " + dial);
      auto hub = Listen(ip);
      ASSERT_TRUE(hub);
      asio::ip::udp::socket client(cio_);
      client.connect({asio::ip::make_address(dial), hub->Addr().port.Value()});
      client.send(asio::buffer(std::string("hello")));
      Packet p = Receive(*hub);
      EXPECT_EQ(p.target.NetAddr(), dial + ":" + hub->Addr().port.String());
      ASSERT_TRUE(hub->WriteTo(p.payload.Bytes(), p.source, p.target).has_value());
      EXPECT_EQ(ReceiveConnected(client), "hello");
      p.payload.Release();
      hub->Close();
    }
  }
}

struct ControlCase {
  std::string name;
  int level;
  int type;
  std::vector<uint8_t> data;
  std::string want;  // "" : none
};

class OrigDestTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(OrigDestTest, Parses) {
  const auto& c = GetParam();
  std::vector<std::byte> control(CMSG_SPACE(c.data.size()) + CMSG_SPACE(4));
  msghdr msg{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* first = CMSG_FIRSTHDR(&msg);
  // An unrelated message first: the original destination need not lead.
  first->cmsg_level = SOL_SOCKET;
  first->cmsg_type = SO_TIMESTAMP;
  first->cmsg_len = CMSG_LEN(4);
  cmsghdr* h = CMSG_NXTHDR(&msg, first);
  h->cmsg_level = c.level;
  h->cmsg_type = c.type;
  h->cmsg_len = CMSG_LEN(c.data.size());
  std::memcpy(CMSG_DATA(h), c.data.data(), c.data.size());
  net::Destination d = OriginalDestination(control);
  EXPECT_EQ(d.IsValid() ? d.NetAddr() : "", c.want);
  // The same bytes at an address without the headers' alignment read the same.
  std::vector<std::byte> shifted(control.size() + 1);
  std::memcpy(shifted.data() + 1, control.data(), control.size());
  d = OriginalDestination(std::span<const std::byte>(shifted).subspan(1));
  EXPECT_EQ(d.IsValid() ? d.NetAddr() : "", c.want);
}

std::vector<uint8_t> SockaddrIn() {
  return {2, 0, 0x1F, 0x90, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0};
}
std::vector<uint8_t> SockaddrIn6() {
  std::vector<uint8_t> d(28, 0);
  d[0] = 10;
  d[2] = 0x01, d[3] = 0xBB;
  d[8] = 0x20, d[9] = 0x01, d[10] = 0x0d, d[11] = 0xb8, d[23] = 7;
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, OrigDestTest,
    ::testing::Values(ControlCase{"ipv4", SOL_IP, IP_ORIGDSTADDR, SockaddrIn(), "10.1.2.3:8080"},
                      ControlCase{"ipv6", SOL_IPV6, IPV6_ORIGDSTADDR, SockaddrIn6(),
                                  "[2001:db8::7]:443"},
                      ControlCase{"ipv4_short", SOL_IP, IP_ORIGDSTADDR, {2, 0, 0x1F}, ""},
                      ControlCase{"ipv6_short", SOL_IPV6, IPV6_ORIGDSTADDR, SockaddrIn(), ""},
                      ControlCase{"other_type", SOL_IP, IP_TOS, SockaddrIn(), ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarl::udp

#include "proxy/wireguard/bind.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>

#include "common/sync/wait_queue.h"
#include "common/testutil/testutil.h"
#include "proxy/wireguard/test_doubles.h"
#include "proxy/wireguard/tunnel.h"
#include "transport/socket_conns.h"

namespace quarl::wireguard {
namespace {

namespace asio = boost::asio;
using test_doubles::DatagramConn;
using test_doubles::FakeDialer;

class OtherEndpoint final : public Endpoint {
  std::string DstToString() const override { return ""; }
  std::vector<uint8_t> DstToBytes() const override { return {}; }
};

class BindTest : public ::testing::Test {
 protected:
  std::shared_ptr<NetBindClient> Make(std::string reserved, int workers = 1) {
    return std::make_shared<NetBindClient>(nullptr, domain::DomainStrategy::PreferIPv4, workers,
                                           context::Background(), dialer, std::move(reserved),
                                           io.get_executor());
  }
  std::shared_ptr<Endpoint> Parse(NetBindClient& b, std::string text) {
    auto ep = testutil::RunCo(b.ParseEndpoint(std::move(text)));
    EXPECT_TRUE(ep) << ep.error().Message();
    return ep ? *ep : nullptr;
  }
  // Runs a receive on the test's loop until it has its datagram or its error.
  Result<NetBindClient::Received> Receive(const NetBindClient::ReceiveFunc& fn,
                                          std::vector<uint8_t>& buf) {
    std::optional<Result<NetBindClient::Received>> r;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { r = co_await fn(std::span(buf)); }, asio::detached);
    for (int i = 0; i < 1000 && !r; ++i) {
      io.restart();
      io.poll();
    }
    if (!r) return Err(errors::New("receive still pending"));
    return *r;
  }
  void RunUntilIdle() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
};

TEST(DstToBytes, AddressThenPortLowByteFirst) {
  struct Case {
    const char* ip;
    uint16_t port;
    std::vector<uint8_t> want;
  } cases[] = {
      {"192.0.2.1", 51820, {192, 0, 2, 1, 0x6C, 0xCA}},
      {"2001:db8::1", 1, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    NetEndpoint ep(net::Destination{net::ParseIPFromString(c.ip), c.port, net::Network::UDP});
    EXPECT_EQ(ep.DstToBytes(), c.want) << c.ip;
    EXPECT_EQ(ep.SrcToString(), "");
  }
}

TEST(Reserved, RewriteAndClear) {
  struct Case {
    std::string name;
    std::vector<uint8_t> reserved;
    std::vector<uint8_t> message;
    std::vector<uint8_t> sent;      // after WriteReserved
    std::vector<uint8_t> received;  // after ClearReserved
  } cases[] = {
      {"three bytes", {7, 8, 9}, {1, 0, 0, 0, 5}, {1, 7, 8, 9, 5}, {1, 0, 0, 0, 5}},
      {"two bytes leave the message", {7, 8}, {1, 4, 4, 4, 5}, {1, 4, 4, 4, 5}, {1, 0, 0, 0, 5}},
      {"none", {}, {4, 1, 2, 3, 5, 6}, {4, 1, 2, 3, 5, 6}, {4, 0, 0, 0, 5, 6}},
      {"three bytes or fewer untouched", {7, 8, 9}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto m = c.message;
    WriteReserved(m, c.reserved);
    EXPECT_EQ(m, c.sent) << c.name;
    m = c.sent;
    ClearReserved(m);
    EXPECT_EQ(m, c.received) << c.name;
  }
}

TEST_F(BindTest, OpenGivesOneFunctionPerWorker) {
  struct Case {
    int workers;
    size_t want;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {4, 4}};
  for (const auto& c : cases) {
    auto b = Make("", c.workers);
    uint16_t port = 0;
    EXPECT_EQ(b->Open(51820, &port).size(), c.want) << c.workers;
    EXPECT_EQ(port, 51820);
    EXPECT_FALSE(b->SetMark(1));
    EXPECT_EQ(b->BatchSize(), 1);
  }
}

TEST_F(BindTest, SendDialsOnceRewritesReservedAndReceiveClearsThem) {
  auto b = Make(std::string("\x07\x08\x09", 3));
  auto fns = b->Open(0, nullptr);
  auto ep = Parse(*b, "192.0.2.1:51820");
  std::vector<uint8_t> m1 = {1, 0, 0, 0, 0xaa, 0xbb};
  std::vector<uint8_t> m2 = {4, 0, 0, 0, 0xcc};
  std::optional<Error> sent;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::span<uint8_t>> bufs{std::span(m1), std::span(m2)};
        sent = co_await b->Send(std::move(bufs), ep);
      },
      asio::detached);
  RunUntilIdle();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  ASSERT_EQ(dialer->dialled.size(), 1u);
  EXPECT_EQ(dialer->dialled[0].NetAddr(), "192.0.2.1:51820");
  EXPECT_EQ(dialer->dialled[0].network, net::Network::UDP);
  auto& conn = *dialer->conns[0];
  ASSERT_EQ(conn.out.size(), 2u);
  EXPECT_EQ(conn.out[0], (std::vector<uint8_t>{1, 7, 8, 9, 0xaa, 0xbb}));
  EXPECT_EQ(conn.out[1], (std::vector<uint8_t>{4, 7, 8, 9, 0xcc}));

  conn.Push({2, 7, 8, 9, 0x11, 0x22});
  std::vector<uint8_t> buf(64);
  auto r = Receive(fns[0], buf);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bytes, 6u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 6),
            (std::vector<uint8_t>{2, 0, 0, 0, 0x11, 0x22}));
  EXPECT_EQ(r->endpoint->DstToString(), "192.0.2.1:51820");
}

TEST_F(BindTest, ReadErrorDropsTheConnectionAndTheNextSendDialsAgain) {
  auto b = Make("");
  auto fns = b->Open(0, nullptr);
  auto ep = Parse(*b, "[2001:db8::1]:1");
  std::vector<uint8_t> m = {1, 0, 0, 0, 1};
  auto send = [&] {
    std::optional<Error> e;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<std::span<uint8_t>> bufs{std::span(m)};
          e = co_await b->Send(std::move(bufs), ep);
        },
        asio::detached);
    RunUntilIdle();
    return e;
  };
  ASSERT_TRUE(send());
  dialer->conns[0]->Push({});  // a read error
  std::vector<uint8_t> buf(64);
  auto r = Receive(fns[0], buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read: connection refused");
  EXPECT_FALSE(std::dynamic_pointer_cast<NetEndpoint>(ep)->Connected());
  ASSERT_TRUE(send());
  EXPECT_EQ(dialer->dialled.size(), 2u);
}

TEST_F(BindTest, SendErrors) {
  auto b = Make("");
  b->Open(0, nullptr);
  std::vector<uint8_t> m = {1, 0, 0, 0, 1};
  auto other = std::make_shared<OtherEndpoint>();
  std::vector<std::span<uint8_t>> one{std::span(m)};
  auto e = testutil::RunCo(b->Send(one, other));
  EXPECT_EQ(e.Message(), "endpoint type does not correspond with bind type");
  dialer->fail = true;
  auto ep = Parse(*b, "192.0.2.1:51820");
  std::optional<Error> sent;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::span<uint8_t>> bufs{std::span(m)};
        sent = co_await b->Send(std::move(bufs), ep);
      },
      asio::detached);
  RunUntilIdle();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Message(), "dial failed");
  EXPECT_FALSE(std::dynamic_pointer_cast<NetEndpoint>(ep)->Connected());
}

TEST_F(BindTest, CloseEndsPendingAndLaterReceives) {
  auto b = Make("", 2);
  auto fns = b->Open(0, nullptr);
  auto ep = Parse(*b, "192.0.2.1:51820");
  std::vector<uint8_t> m = {1, 0, 0, 0, 1};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::span<uint8_t>> bufs{std::span(m)};
        co_await b->Send(std::move(bufs), ep);
      },
      asio::detached);
  RunUntilIdle();
  // One receive taken by the connection's reader, one still waiting in the queue.
  std::vector<std::optional<Result<NetBindClient::Received>>> results(2);
  std::vector<std::vector<uint8_t>> bufs(2, std::vector<uint8_t>(64));
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io, [&, i]() -> asio::awaitable<void> { results[i] = co_await fns[i](std::span(bufs[i])); },
        asio::detached);
  }
  RunUntilIdle();
  for (auto& r : results) {
    EXPECT_FALSE(r) << (r && !*r ? r->error().Message() : "a datagram");
  }
  b->Close();
  RunUntilIdle();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i]) << i;
    ASSERT_FALSE(*results[i]);
    EXPECT_EQ(results[i]->error().Message(), "channel closed");
  }
  EXPECT_TRUE(dialer->conns[0]->closed);
  std::vector<uint8_t> buf(64);
  auto later = Receive(fns[0], buf);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "channel closed");
}

// Dials real datagram sockets, connected to a socket of the test's on loopback.
class LoopbackDialer final : public i::Dialer {
 public:
  explicit LoopbackDialer(asio::io_context& io) : peer(io), io_(io) {
    peer.open(asio::ip::udp::v4());
    peer.bind({asio::ip::address_v4::loopback(), 0});
  }
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination) override {
    asio::ip::udp::socket s(io_);
    s.open(asio::ip::udp::v4());
    s.connect(peer.local_endpoint());
    conns.push_back(std::make_shared<transport::UdpSocketConn>(std::move(s)));
    co_return std::shared_ptr<buf::Conn>(conns.back());
  }
  asio::ip::udp::socket peer;
  std::vector<std::shared_ptr<transport::UdpSocketConn>> conns;

 private:
  asio::io_context& io_;
};

int SocketBuffer(asio::ip::udp::socket& s, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(s.native_handle(), SOL_SOCKET, option, &v, &len);
  return v;
}

// A burst of a stream's window that overflows the socket is lost on a busy machine, and the
// stream inside stalls: the bind's own socket must hold far more than the system's default.
TEST_F(BindTest, PeerSocketGetsLargeBuffers) {
  auto loopback = std::make_shared<LoopbackDialer>(io);
  auto b = std::make_shared<NetBindClient>(nullptr, domain::DomainStrategy::PreferIPv4, 1,
                                           context::Background(), loopback, "", io.get_executor());
  b->Open(0, nullptr);
  auto ep = Parse(*b, "127.0.0.1:51820");
  std::vector<uint8_t> m = {4, 0, 0, 0, 0xcc};
  std::optional<Error> sent;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::span<uint8_t>> bufs{std::span(m)};
        sent = co_await b->Send(std::move(bufs), ep);
      },
      asio::detached);
  RunUntilIdle();
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent) << sent->Message();
  ASSERT_EQ(loopback->conns.size(), 1u);
  std::array<uint8_t, 16> got{};
  EXPECT_EQ(loopback->peer.receive(asio::buffer(got)), m.size());

  // Forced with CAP_NET_ADMIN, else as far as the system's limit goes; the kernel doubles both.
  auto admin = KernelTunSupported();
  int allowed = kPeerSocketBuffer;
  if (!admin || !*admin) {
    std::ifstream f("/proc/sys/net/core/rmem_max");
    int rmem_max = 0;
    f >> rmem_max;
    allowed = std::min(allowed, rmem_max);
  }
  auto& s = loopback->conns[0]->socket();
  EXPECT_GE(SocketBuffer(s, SO_RCVBUF), 2 * allowed);
  b->Close();
  RunUntilIdle();
}

TEST_F(BindTest, ParseEndpointErrors) {
  auto b = Make("");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"192.0.2.1", nullptr},
      {"192.0.2.1:x", "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto ep = testutil::RunCo(b->ParseEndpoint(c.text));
    ASSERT_FALSE(ep) << c.text;
    if (c.error) {
      EXPECT_EQ(ep.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quarl::wireguard

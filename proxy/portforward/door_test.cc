#include "proxy/portforward/door.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/session/session.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"
#include "proxy/http/test_peers.h"

namespace quarl::portforward {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A connection that hands out scripted reads (one datagram or chunk each) and records each write.
class ScriptConn final : public buf::Conn {
 public:
  ScriptConn(net::Network network, std::vector<std::string> reads)
      : network_(network), reads_(reads.begin(), reads.end()) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (reads_.empty()) co_return Err(errors::Eof());
    std::string s = std::move(reads_.front());
    reads_.pop_front();
    std::memcpy(dst.data(), s.data(), s.size());
    co_return s.size();
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    std::lock_guard lock(mu);
    writes.emplace_back(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  Error Close() override { return Error(); }
  net::Destination LocalAddr() const override {
    return {net::ParseAddress("127.0.0.1"), 7000, network_};
  }
  net::Destination RemoteAddr() const override {
    return {net::ParseAddress("127.0.0.1"), 50000, network_};
  }
  std::mutex mu;
  std::vector<std::string> writes;

 private:
  net::Network network_;
  std::deque<std::string> reads_;
};

class DoorTest : public testutil::IoThreadTest {};

TEST_F(DoorTest, EachConnectionIsAFlowToTheFixedTargetOverItsOwnNetwork) {
  struct Case {
    const char* name;
    std::string address;
    net::Network local;
    std::string want;  // the flow's destination; "" when the call fails
  };
  const std::vector<Case> cases = {
      {"tcp", "10.0.0.1", net::Network::TCP, "10.0.0.1:53"},
      {"udp", "10.0.0.1", net::Network::UDP, "10.0.0.1:53"},
      {"domain", "dns.example", net::Network::TCP, "dns.example:53"},
      {"unix", "10.0.0.1", net::Network::UNIX, "10.0.0.1"},
      {"no address", "", net::Network::TCP, ""},
      {"no network", "10.0.0.1", net::Network::ICMP, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<i::testing::LinkOutbound>("out");
    Door door(DoorSettings{c.address.empty() ? net::Address() : net::ParseAddress(c.address),
                           53,
                           {net::Network::TCP},
                           out});
    auto conn = std::make_shared<ScriptConn>(c.local, std::vector<std::string>{"q1", "q2"});
    auto done = testutil::Start(io.NewStrand(), door.Process(context::Background(), conn));
    if (c.want.empty()) {
      EXPECT_EQ(done.get().Message(), "unable to get destination");
      continue;
    }
    auto flow = io.Run(out->NextFlow());
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->dst.NetAddr(), c.want);
    EXPECT_EQ(flow->dst.network, c.local);
    // Two reads of the connection arrive as two buffers.
    std::string got;
    while (got.size() < 4) {
      auto r = io.Run(flow->link->ReadMultiBuffer());
      ASSERT_TRUE(r);
      got += testutil::Text(*r);
      r->Release();
    }
    EXPECT_EQ(got, "q1q2");
    ASSERT_FALSE(io.Run(flow->link->WriteMultiBuffer(testutil::MbOf({"r1", "r22"}))));
    ASSERT_FALSE(io.Run(flow->link->CloseWrite()));
    EXPECT_FALSE(done.get());
    std::lock_guard lock(conn->mu);
    if (c.local == net::Network::TCP) {
      std::string all;
      for (const auto& w : conn->writes) all += w;
      EXPECT_EQ(all, "r1r22");
    } else {
      // Each buffer leaves as one datagram.
      EXPECT_EQ(conn->writes, (std::vector<std::string>{"r1", "r22"}));
    }
  }
}

// A connection that also writes buffers, recording how each reply reached it.
class BufferConn final : public buf::Conn, public buf::Writer {
 public:
  explicit BufferConn(net::Network network) : network_(network) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (read_) co_return Err(errors::Eof());
    read_ = true;
    dst[0] = std::byte{'q'};
    co_return size_t(1);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    std::lock_guard lock(mu);
    writes.push_back("Write " + std::string(reinterpret_cast<const char*>(src.data()), src.size()));
    co_return src.size();
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::lock_guard lock(mu);
    for (auto& b : mb) writes.push_back("Buffer " + testutil::Text(b));
    mb.Release();
    co_return Error();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  buf::KernelSocket* Kernel() override { return nullptr; }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  Error Close() override { return Error(); }
  net::Destination LocalAddr() const override {
    return {net::ParseAddress("127.0.0.1"), 7000, network_};
  }
  std::mutex mu;
  std::vector<std::string> writes;

 private:
  net::Network network_;
  bool read_ = false;
};

// A datagram connection that writes buffers gets each answer as its buffer, with no copy through
// a byte write; other networks keep their byte writes.
TEST_F(DoorTest, ADatagramConnectionThatWritesBuffersTakesThemWhole) {
  struct Case {
    const char* name;
    net::Network network;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"udp", net::Network::UDP, {"Buffer r1", "Buffer r22"}},
      {"unix", net::Network::UNIX, {"Write r1", "Write r22"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<i::testing::LinkOutbound>("out");
    Door door(DoorSettings{net::ParseAddress("10.0.0.1"), 53, {net::Network::TCP}, out});
    auto conn = std::make_shared<BufferConn>(c.network);
    auto done = testutil::Start(io.NewStrand(), door.Process(context::Background(), conn));
    auto flow = io.Run(out->NextFlow());
    ASSERT_TRUE(flow);
    ASSERT_FALSE(io.Run(flow->link->WriteMultiBuffer(testutil::MbOf({"r1", "r22"}))));
    ASSERT_FALSE(io.Run(flow->link->CloseWrite()));
    EXPECT_FALSE(done.get());
    std::lock_guard lock(conn->mu);
    EXPECT_EQ(conn->writes, c.want);
  }
}

TEST_F(DoorTest, FlowFailureIsWrapped) {
  auto out = std::make_shared<i::testing::LinkOutbound>("out");
  out->SetFailure(errors::New("blocked"));
  Door door(DoorSettings{net::ParseAddress("10.0.0.1"), 53, {net::Network::TCP}, out});
  auto conn = std::make_shared<ScriptConn>(net::Network::TCP, std::vector<std::string>{});
  EXPECT_EQ(io.Run(door.Process(context::Background(), conn)).Message(),
            "failed to dispatch reader writer, blocked");
}

TEST(AimsAtListenerTest, Cases) {
  struct Case {
    std::string target;
    std::string listener;
    bool want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7000", "127.0.0.1:7000", true},
      {"127.0.0.1:7001", "127.0.0.1:7000", false},
      {"127.0.0.2:7000", "127.0.0.1:7000", false},
      {"localhost:7000", "127.0.0.1:7000", true},
      {"LocalHost.:7000", "0.0.0.0:7000", true},
      {"example.test:7000", "0.0.0.0:7000", false},
      {"127.0.0.1:7000", "0.0.0.0:7000", true},
      {"0.0.0.0:7000", "0.0.0.0:7000", true},
      {"127.0.0.1:7000", "[::]:7000", true},
      {"[::1]:7000", "[::]:7000", true},
      {"[::ffff:127.0.0.1]:7000", "127.0.0.1:7000", true},
      // Documentation addresses are no address of this host.
      {"192.0.2.1:7000", "0.0.0.0:7000", false},
      {"192.0.2.1:7000", "127.0.0.1:7000", false},
      {"127.0.0.1:7000", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " -> " + c.listener);
    auto t = net::ParseDestination("tcp:" + c.target);
    ASSERT_TRUE(t);
    net::Destination l;
    if (!c.listener.empty()) {
      auto p = net::ParseDestination("tcp:" + c.listener);
      ASSERT_TRUE(p);
      l = *p;
    }
    EXPECT_EQ(AimsAtListener(*t, l), c.want);
  }
}

TEST_F(DoorTest, AFlowToTheInboundsOwnAddressIsRefused) {
  // Forwarded to itself, each connection would be accepted and forwarded again, without end.
  struct Case {
    const char* name;
    std::string address;
    uint16_t port;
    net::Network local;
    std::optional<net::Destination> gateway;
  };
  const std::vector<Case> cases = {
      {"tcp, its local address", "127.0.0.1", 7000, net::Network::TCP, std::nullopt},
      {"udp, its local address", "127.0.0.1", 7000, net::Network::UDP, std::nullopt},
      {"the listening address", "127.0.0.1", 7100, net::Network::TCP,
       net::TCPDestination(net::Address::AnyIP(), 7100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<i::testing::LinkOutbound>("out");
    Door door(DoorSettings{net::ParseAddress(c.address), c.port, {c.local}, out});
    auto conn = std::make_shared<ScriptConn>(c.local, std::vector<std::string>{"q1"});
    Context ctx = context::Background();
    if (c.gateway) ctx = session::ContextWithGateway(ctx, *c.gateway);
    Error err = io.Run(door.Process(ctx, conn));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("the inbound's own address"), std::string::npos) << err.Message();
    EXPECT_EQ(out->Calls(), 0);
  }
}

// ---- over loopback sockets ----

TEST(DoorLoopbackTest, Tcp) {
  testutil::IoThread io(2);
  http::testing::Origin origin(io.Executor(),
                               [](const std::string& head) { return "echo:" + head; });
  auto handler = std::make_shared<http::testing::DirectHandler>();
  http::testing::Listener door(
      io.Executor(),
      std::make_shared<Door>(DoorSettings{
          net::ParseAddress("127.0.0.1"), origin.Port(), {net::Network::TCP}, handler}));
  asio::io_context client_io;
  asio::ip::tcp::socket s(client_io);
  s.connect({asio::ip::address_v4::loopback(), door.Port()});
  const std::string msg = "hello door\r\n\r\n";
  asio::write(s, asio::buffer(msg));
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  std::array<char, 256> b;
  for (;;) {
    size_t n = s.read_some(asio::buffer(b), ec);
    if (ec) break;
    got.append(b.data(), n);
  }
  EXPECT_EQ(got, "echo:" + msg);
  EXPECT_EQ(handler->dsts.at(0),
            net::TCPDestination(net::ParseAddress("127.0.0.1"), origin.Port()));
}

// One client's datagram session as a UDP worker presents it: a socket connected to the client.
class UdpSession final : public buf::Conn {
 public:
  explicit UdpSession(udp::socket s) : s_(std::move(s)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    auto [ec, n] = co_await s_.async_receive(asio::buffer(dst.data(), dst.size()),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    auto [ec, n] = co_await s_.async_send(asio::buffer(src.data(), src.size()),
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    co_return n;
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  Error Close() override {
    boost::system::error_code ec;
    s_.close(ec);
    return Error();
  }
  net::Destination LocalAddr() const override {
    return net::DestinationFromEndpoint(s_.local_endpoint());
  }
  net::Destination RemoteAddr() const override {
    return net::DestinationFromEndpoint(s_.remote_endpoint());
  }

 private:
  udp::socket s_;
};

class UdpHandler final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    return relay_.HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return errors::New("not here");
  }

 private:
  i::testing::UdpRelayFlowHandler relay_;
};

TEST(DoorLoopbackTest, Udp) {
  testutil::IoThread io(2);
  // An echo server that answers each datagram with two. Its socket is used on its strand only.
  auto echo_strand = io.NewStrand();
  udp::socket echo(echo_strand, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(
      echo_strand,
      [&echo]() -> asio::awaitable<void> {
        std::array<char, 2048> b;
        for (;;) {
          udp::endpoint from;
          auto [ec, n] = co_await echo.async_receive_from(asio::buffer(b), from,
                                                          asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::string a = "1:" + std::string(b.data(), n), c = "2:" + std::string(b.data(), n);
          co_await echo.async_send_to(asio::buffer(a), from, asio::as_tuple(asio::use_awaitable));
          co_await echo.async_send_to(asio::buffer(c), from, asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);

  asio::io_context client_io;
  udp::socket client(client_io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket door_side(io.Context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  door_side.connect(client.local_endpoint());
  auto session = std::make_shared<UdpSession>(std::move(door_side));
  const auto door_ep = net::ToUdpEndpoint(session->LocalAddr()).value();
  Door door(DoorSettings{net::ParseAddress("127.0.0.1"),
                         echo.local_endpoint().port(),
                         {net::Network::UDP},
                         std::make_shared<UdpHandler>()});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto done = testutil::Start(io.NewStrand(), door.Process(ctx, session));

  std::vector<std::string> got;
  for (const std::string msg : {"alpha", "beta"}) {
    client.send_to(asio::buffer(msg), door_ep);
    for (int i = 0; i < 2; ++i) {
      std::array<char, 2048> b;
      size_t n = client.receive(asio::buffer(b));
      got.emplace_back(b.data(), n);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1:alpha", "2:alpha", "1:beta", "2:beta"}));
  // Ending the context ends the relay, the only user of the session's socket; the close of the
  // echo socket is awaited so that it is over before the socket goes with this scope.
  cancel();
  done.wait();
  session->Close();
  asio::post(echo_strand, asio::use_future([&echo] { echo.close(); })).get();
}

}  // namespace
}  // namespace quarl::portforward

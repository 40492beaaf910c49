// The SOCKS client against independent servers started on loopback: dante-server (CONNECT and UDP
// ASSOCIATE) and microsocks with a user name and password.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <fstream>
#include <string>

#include "common/buf/socket_conn.h"
#include "common/net/endpoint.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "proxy/http/test_peers.h"
#include "proxy/socks/client.h"

namespace quarl::socks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using http::testing::PeerProcess;
using ::testing::HasSubstr;

// A connected UDP socket as a byte connection: one datagram per read and per write.
class UdpConn final : public buf::Conn {
 public:
  explicit UdpConn(udp::socket s) : s_(std::move(s)) {}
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

 private:
  udp::socket s_;
};

// Dials loopback addresses with plain sockets.
class SocketDialer final : public i::Dialer {
 public:
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination dst) override {
    auto ex = co_await asio::this_coro::executor;
    if (dst.network == net::Network::UDP) {
      auto ep = net::ToUdpEndpoint(dst);
      if (!ep) co_return Err(ep.error());
      udp::socket s(ex, udp::endpoint(ep->protocol(), 0));
      boost::system::error_code ec;
      s.connect(*ep, ec);
      if (ec) co_return Err(errors::New(ec.message()));
      co_return std::shared_ptr<buf::Conn>(std::make_shared<UdpConn>(std::move(s)));
    }
    auto ep = net::ToTcpEndpoint(dst);
    if (!ep) co_return Err(ep.error());
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
  }
};

// Echo servers on loopback: TCP echoes the stream, UDP answers each datagram with "echo:" and it.
class Echo {
 public:
  explicit Echo(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        udp_(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(ex, AcceptLoop(), asio::detached);
    asio::co_spawn(ex, UdpLoop(), asio::detached);
  }
  net::Destination Tcp() const {
    return net::TCPDestination(net::ParseAddress("127.0.0.1"), acceptor_.local_endpoint().port());
  }
  net::Destination Udp() const {
    return net::UDPDestination(net::ParseAddress("127.0.0.1"), udp_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Serve(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(tcp::socket s) {
    std::array<char, 4096> b;
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(b.data(), n), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
  }
  asio::awaitable<void> UdpLoop() {
    std::array<char, 4096> b;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(b), from,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string out = "echo:" + std::string(b.data(), n);
      co_await udp_.async_send_to(asio::buffer(out), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  tcp::acceptor acceptor_;
  udp::socket udp_;
};

class PeerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient(uint16_t port, std::string user, std::string secret,
                                    bool delay = false) {
    return std::make_shared<Client>(ClientSettings{
        net::TCPDestination(net::ParseAddress("127.0.0.1"), port), std::move(user),
        std::move(secret), nullptr, delay, nullptr, std::make_shared<SocketDialer>()});
  }
  // Sends `msg` through a TCP flow and returns what comes back before the flow ends.
  std::string TcpRoundTrip(Client& client, const std::string& msg) {
    auto [near, far] = pipe::NewLinks(64 * 1024, false);
    // The flow's end closes the stream, also when the flow fails before relaying.
    auto run = [&client, far = far, dst = echo_.Tcp()]() -> asio::awaitable<Error> {
      Error e = co_await client.HandleFlow(context::Background(), dst, far);
      far->Close();
      co_return e;
    };
    auto done = asio::co_spawn(io_.NewStrand(), run, asio::use_future);
    io_.Run(near->WriteMultiBuffer(testutil::FromText(msg)));
    std::string got;
    while (got.size() < msg.size()) {
      auto r = io_.Run(near->ReadMultiBuffer());
      if (!r) break;
      got += testutil::Text(*r);
      r->Release();
    }
    // Some servers end the whole session at the client's half-close, so it comes after the echo.
    io_.Run(near->CloseWrite());
    while (true) {
      auto r = io_.Run(near->ReadMultiBuffer());
      if (!r) break;
      r->Release();
    }
    Error err = done.get();
    if (err) return "<" + err.Message() + ">";
    return got;
  }

  testutil::IoThread io_{2};
  Echo echo_{io_.Executor()};
  std::string dir_ = http::testing::ScratchDir("socks-client");
};

class DanteTest : public PeerTest {
 protected:
  void SetUp() override {
    if (!http::testing::Installed("danted"))
      GTEST_SKIP() << "danted (dante-server) is not installed";
    port_ = http::testing::FreePort();
    std::ofstream(dir_ + "/danted.conf")
        << "logoutput: stderr\n"
        << "internal: 127.0.0.1 port = " << port_ << "\n"
        << "external: 127.0.0.1\n"
        << "socksmethod: none\nclientmethod: none\n"
        << "user.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
        << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    peer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"danted", "-f", dir_ + "/danted.conf", "-N", "1", "-p",
                                 dir_ + "/danted.pid"},
        dir_ + "/danted.log");
    ASSERT_TRUE(testutil::Eventually([&] { return testutil::TcpAccepts(port_); }))
        << "danted did not start; see " << dir_ << "/danted.log";
  }
  uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(DanteTest, TcpFlow) {
  auto client = NewClient(port_, "", "");
  const std::string msg(20000, 'd');
  EXPECT_EQ(TcpRoundTrip(*client, msg), msg);
}

TEST_F(DanteTest, UdpAssociate) {
  auto client = NewClient(port_, "", "");
  auto conn = io_.Run(client->ListenPacket(context::Background(), echo_.Udp()));
  ASSERT_TRUE(conn) << conn.error().Message();
  for (const std::string msg : {"one", "two"}) {
    quarl::udp::Packet p;
    p.payload = testutil::BufferOf(msg);
    p.target = echo_.Udp();
    ASSERT_FALSE(io_.Run((*conn)->WritePacket(std::move(p))));
    auto back = io_.Run((*conn)->ReadPacket());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(testutil::Text(back->payload), "echo:" + msg);
    EXPECT_EQ(back->source, echo_.Udp());
    back->payload.Release();
  }
  (*conn)->Close();
}

TEST_F(DanteTest, UdpDatagramsCarriedAsAStream) {
  auto client = NewClient(port_, "", "");
  auto [near, far] = pipe::NewLinks(64 * 1024, false);
  auto done =
      testutil::Start(io_.NewStrand(), client->HandleFlow(context::Background(), echo_.Udp(), far));
  ASSERT_FALSE(io_.Run(near->WriteMultiBuffer(testutil::FromText("dgram"))));
  auto r = io_.Run(near->ReadMultiBuffer());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testutil::Text(*r), "echo:dgram");
  r->Release();
  near->Interrupt();
  done.wait();
}

class MicrosocksTest : public PeerTest {
 protected:
  void SetUp() override {
    if (!http::testing::Installed("microsocks")) GTEST_SKIP() << "microsocks is not installed";
    port_ = http::testing::FreePort();
    peer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u",
                                 "kivo", "-P", "pa55word"},
        dir_ + "/microsocks.log");
    ASSERT_TRUE(testutil::Eventually([&] { return testutil::TcpAccepts(port_); }));
  }
  uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(MicrosocksTest, UserAndPassword) {
  struct Case {
    const char* name;
    std::string user, secret;
    bool delay;
    bool ok;
  };
  const std::vector<Case> cases = {
      // microsocks reads the method selection and the credentials with one receive each, so it
      // needs them in separate writes: the reason the delayed mode exists.
      {"delayed", "kivo", "pa55word", true, true},
      {"wrong password", "kivo", "nope", true, false},
      {"none", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(port_, c.user, c.secret, c.delay);
    const std::string got = TcpRoundTrip(*client, "ping");
    if (c.ok) {
      EXPECT_EQ(got, "ping");
    } else {
      EXPECT_THAT(got, HasSubstr("failed to establish connection to server"));
    }
  }
}

}  // namespace
}  // namespace quarl::socks

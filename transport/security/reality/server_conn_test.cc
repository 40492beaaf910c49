#include "transport/security/reality/server_conn.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include "transport/security/reality/testing/reality_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/buf/socket_conn.h"
#include "common/testutil/testutil.h"
#include "transport/security/reality/uclient.h"
#include "transport/security/tls13/handshake.h"

namespace quarl::reality {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Connect(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(errors::New(ec.message()));
  co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> AcceptOne(tcp::acceptor& acc) {
  auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(errors::New(ec.message()));
  co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
}

// Everything a connection sends until its end.
asio::awaitable<std::string> ReadAll(std::shared_ptr<buf::Conn> c) {
  std::string out;
  std::array<std::byte, 4096> b;
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await c->Read(b);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  co_return out;
}

class RealityServerConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [priv, pub] = testing::X25519Pair();
    auto s = std::make_shared<ServerSettings>(GetREALITYConfig(RealityConfig{}));
    s->private_key = priv;
    s->server_names = {"www.example.test"};
    s->short_ids = {{0x01, 0x02, 0, 0, 0, 0, 0, 0}};
    s->xver = 1;
    settings_ = s;
    client_.set_server_name("www.example.test");
    client_.set_public_key(pub);
    client_.set_short_id(std::string("\x01\x02", 2));
    client_.set_fingerprint("chrome");
  }
  std::shared_ptr<ServerSettings> settings_;
  RealityConfig client_;
};

TEST_F(RealityServerConnTest, AuthenticatedClientIsServed) {
  testutil::IoThread io(1);
  tcp::acceptor acc(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto c = co_await AcceptOne(acc);
    if (!c) co_return "accept: " + c.error().Message();
    auto conn = std::make_shared<ServerConn>(*c, settings_);
    std::array<std::byte, 4> b;
    auto n = co_await conn->Read(b);
    if (!n) co_return "read: " + n.error().Message();
    std::string got(reinterpret_cast<const char*>(b.data()), *n);
    co_await conn->Write(Bytes("pong:" + got));
    co_await conn->CloseWrite();
    conn->Close();
    co_return conn->Authenticated() ? got : "not authenticated";
  };
  auto served = asio::co_spawn(io.Executor(), serve(), asio::use_future);
  auto dial = [&]() -> asio::awaitable<std::string> {
    auto c = co_await Connect(port);
    if (!c) co_return c.error().Message();
    net::Destination dest{net::ParseAddress("www.example.test"), 443, net::Network::TCP};
    auto u = co_await UClient(*c, client_, dest);
    if (!u) co_return u.error().Message();
    if (!(*u)->Verified) co_return "not verified";
    co_await (*u)->Conn->Write(Bytes("ping"));
    std::array<std::byte, 64> b;
    auto n = co_await (*u)->Conn->Read(b);
    if (!n) co_return n.error().Message();
    (*u)->Conn->Close();
    co_return std::string(reinterpret_cast<const char*>(b.data()), *n);
  };
  auto dialled = asio::co_spawn(io.Executor(), dial(), asio::use_future);
  ASSERT_EQ(dialled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(dialled.get(), "pong:ping");
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(served.get(), "ping");
  asio::post(io.Executor(), [&acc] { acc.close(); });
  io.Join();
}

// A client without the key is relayed to dest, its bytes unchanged after the PROXY header.
TEST_F(RealityServerConnTest, OtherClientsAreRelayedToDest) {
  testutil::IoThread io(1);
  tcp::acceptor acc(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor dest(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  settings_->dest = "127.0.0.1:" + std::to_string(dest.local_endpoint().port());

  auto cfg = std::make_shared<tls13::ClientConfig>();
  cfg->server_name = "www.example.test";
  cfg->insecure_skip_verify = true;
  tls13::ClientHandshake hs(cfg);
  ASSERT_FALSE(hs.Start());
  std::string hello = hs.Events().front().data;
  std::string record("\x16\x03\x01", 3);
  record.push_back(char(hello.size() >> 8));
  record.push_back(char(hello.size()));
  record += hello;
  std::string sent = record + "and more bytes after it";

  auto serve = [&]() -> asio::awaitable<std::string> {
    auto c = co_await AcceptOne(acc);
    if (!c) co_return "accept: " + c.error().Message();
    auto conn = std::make_shared<ServerConn>(*c, settings_);
    Error e = co_await conn->Handshake();
    conn->Close();
    co_return e.Message();
  };
  auto site = [&]() -> asio::awaitable<std::string> {
    auto c = co_await AcceptOne(dest);
    if (!c) co_return "accept: " + c.error().Message();
    std::string got = co_await ReadAll(*c);
    co_await (*c)->Write(Bytes("site answer"));
    co_await (*c)->CloseWrite();
    (*c)->Close();
    co_return got;
  };
  auto client = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto c = co_await Connect(port);
    if (!c) co_return std::pair{c.error().Message(), std::string()};
    std::string local = (*c)->LocalAddr().NetAddr();
    co_await (*c)->Write(Bytes(sent));
    co_await (*c)->CloseWrite();
    std::string answer = co_await ReadAll(*c);
    (*c)->Close();
    co_return std::pair{local, answer};
  };
  auto served = asio::co_spawn(io.Executor(), serve(), asio::use_future);
  auto seen = asio::co_spawn(io.Executor(), site(), asio::use_future);
  auto done = asio::co_spawn(io.Executor(), client(), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [local, answer] = done.get();
  EXPECT_EQ(answer, "site answer");
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::string got = seen.get();
  size_t colon = local.rfind(':');
  std::string want_head = "PROXY TCP4 127.0.0.1 127.0.0.1 " + local.substr(colon + 1) + " " +
                          std::to_string(port) + "\r\n";
  EXPECT_EQ(got, want_head + sent);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(served.get(), ErrInvalidConnection().Message());
  asio::post(io.Executor(), [&] {
    acc.close();
    dest.close();
  });
  io.Join();
}

// A client that sends half a hello and waits is cut at the handshake deadline.
TEST_F(RealityServerConnTest, HalfHelloIsCutAtTheDeadline) {
  clock::ManualTime mt;
  testutil::IoThread io(1);
  tcp::acceptor acc(io.Context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  std::atomic<bool> reading{false};
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto c = co_await AcceptOne(acc);
    if (!c) co_return "accept: " + c.error().Message();
    auto conn = std::make_shared<ServerConn>(*c, settings_);
    reading = true;
    Error e = co_await conn->Handshake();
    conn->Close();
    co_return e.Message();
  };
  auto served = asio::co_spawn(io.Executor(), serve(), asio::use_future);
  std::shared_ptr<buf::Conn> client;
  auto dial = [&]() -> asio::awaitable<void> {
    auto c = co_await Connect(port);
    if (!c) co_return;
    client = *c;
    co_await client->Write(Bytes(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)));
  };
  asio::co_spawn(io.Executor(), dial(), asio::use_future).get();
  // The server reads on its own thread: a bounded poll for it to start, then the manual clock.
  for (int i = 0; i < 500 && !reading; ++i) usleep(10000);
  // Short of the deadline nothing happens; past it the connection is cut.
  testutil::Advance(io, std::chrono::seconds(9));
  EXPECT_NE(served.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  for (int i = 0;
       i < 500 && served.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
    testutil::Advance(io, std::chrono::seconds(2));
  }
  ASSERT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(served.get().rfind("REALITY: reading the client hello: ", 0), 0u);
  asio::post(io.Executor(), [&] {
    acc.close();
    if (client) client->Close();
  });
  io.Join();
}

TEST(RealityProxyHeaderTest, Versions) {
  net::Destination src{net::ParseAddress("192.0.2.1"), 5000, net::Network::TCP};
  net::Destination dst{net::ParseAddress("192.0.2.2"), 443, net::Network::TCP};
  EXPECT_EQ(ProxyHeader(1, src, dst), "PROXY TCP4 192.0.2.1 192.0.2.2 5000 443\r\n");
  std::string v2 = ProxyHeader(2, src, dst);
  EXPECT_EQ(v2, std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xc0\x00\x02\x01\xc0\x00\x02\x02"
                            "\x13\x88\x01\xbb",
                            28));
}

}  // namespace
}  // namespace quarl::reality

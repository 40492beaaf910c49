// The HTTP client over HTTP/2: nghttpx in secure-proxy mode on loopback in front of tinyproxy,
// reached through a TLS connection that negotiates "h2".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include <fstream>
#include <string>

#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "proxy/http/client.h"
#include "proxy/http/test_peers.h"

namespace quarl::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

class TlsConn final : public buf::Conn, public ApplicationProtocolConn {
 public:
  explicit TlsConn(ssl::stream<tcp::socket> s) : s_(std::move(s)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(dst.data(), dst.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(ec == asio::error::eof ? errors::Eof() : errors::New(ec.message()));
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(src.data(), src.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    co_return n;
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  Error Close() override {
    boost::system::error_code ec;
    s_.lowest_layer().close(ec);
    return Error();
  }
  Result<std::string> ApplicationProtocol() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(const_cast<ssl::stream<tcp::socket>&>(s_).native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  ssl::stream<tcp::socket> s_;
};

// TLS with ALPN "h2" to a test peer whose certificate is its own: no verification.
class TlsDialer final : public i::Dialer {
 public:
  TlsDialer() : ctx_(ssl::context::tls_client) {
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_.native_handle(), kAlpn, sizeof(kAlpn));
    ctx_.set_verify_mode(ssl::verify_none);
  }
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination dst) override {
    dials++;
    auto ep = net::ToTcpEndpoint(dst);
    if (!ep) co_return Err(ep.error());
    ssl::stream<tcp::socket> s(co_await asio::this_coro::executor, ctx_);
    auto [ec] = co_await s.lowest_layer().async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    auto [hec] =
        co_await s.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return Err(errors::New(hec.message()));
    co_return std::shared_ptr<buf::Conn>(std::make_shared<TlsConn>(std::move(s)));
  }
  std::atomic<int> dials{0};

 private:
  ssl::context ctx_;
};

class FixedPort final : public i::PortSelector {
 public:
  explicit FixedPort(uint16_t p) : p_(p) {}
  uint16_t SelectPort() override { return p_; }

 private:
  uint16_t p_;
};

TEST(NghttpxTest, TunnelsShareOneConnection) {
  if (!testing::Installed("nghttpx")) GTEST_SKIP() << "nghttpx (nghttp2-proxy) is not installed";
  if (!testing::Installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  testutil::IoThread io(2);
  testing::Origin origin(io.Executor(), [](const std::string& head) {
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
           "\r\nConnection: close\r\n\r\n" + path;
  });
  const std::string dir = testing::ScratchDir("http-client-h2");
  ASSERT_EQ(testing::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir +
                                "/key.pem -out " + dir +
                                "/cert.pem -subj /CN=localhost -days 1 2>/dev/null")
                .first,
            0);
  const uint16_t tiny = testing::FreePort();
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << tiny << "\nListen 127.0.0.1\n"
                                         << "Timeout 30\nUser nobody\nGroup nogroup\n"
                                         << "Allow 127.0.0.1\n";
  testing::PeerProcess tinyproxy({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                                 dir + "/tinyproxy.log");
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::TcpAccepts(tiny); }))
      << "tinyproxy did not start; see " << dir;
  // nghttpx now and then never gets to listening on a loaded machine: it gets another start.
  uint16_t front = 0;
  std::unique_ptr<testing::PeerProcess> nghttpx;
  for (int attempt = 0; attempt < 3 && !nghttpx; ++attempt) {
    front = testing::FreePort();
    nghttpx = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{
            // Not Debian's configuration file: its listener on port 3000 would clash with
            // another nghttpx started beside this test.
            "nghttpx", "--conf=/dev/null", "--http2-proxy",
            "--frontend=127.0.0.1," + std::to_string(front),
            "--backend=127.0.0.1," + std::to_string(tiny), "--workers=1", "--no-ocsp",
            "--pid-file=" + dir + "/nghttpx.pid", dir + "/key.pem", dir + "/cert.pem"},
        dir + "/nghttpx-" + std::to_string(attempt) + ".log");
    if (!testutil::Eventually([&] { return testutil::TcpAccepts(front); })) nghttpx.reset();
  }
  ASSERT_TRUE(nghttpx) << "nghttpx did not start; see " << dir;

  auto dialer = std::make_shared<TlsDialer>();
  Client client(ClientSettings{net::ParseAddress("127.0.0.1"), std::make_shared<FixedPort>(front),
                               std::nullopt, false, dialer});
  const net::Destination target =
      net::TCPDestination(net::ParseAddress("127.0.0.1"), origin.Port());
  for (const std::string path : {"/first", "/second"}) {
    SCOPED_TRACE(path);
    auto [near, far] = pipe::NewLinks(64 * 1024, false);
    ASSERT_FALSE(io.Run(near->WriteMultiBuffer(
        testutil::FromText("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"))));
    auto run = [&client, far = far, target]() -> asio::awaitable<Error> {
      Error e = co_await client.HandleFlow(context::Background(), target, far);
      far->Close();
      co_return e;
    };
    auto done = asio::co_spawn(io.NewStrand(), run, asio::use_future);
    std::string got;
    while (got.find("\r\n\r\n" + path) == std::string::npos) {
      auto r = io.Run(near->ReadMultiBuffer());
      if (!r) break;
      got += testutil::Text(*r);
      r->Release();
    }
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + path));
    // The client hangs up: the flow ends with that, the shared connection stays.
    near->Interrupt();
    done.wait();
  }
  // The second tunnel took a stream of the first one's connection.
  EXPECT_EQ(dialer->dials.load(), 1);
  EXPECT_EQ(CachedHttp2Connections(), 1u);
  // The entry leaves the cache when its connection ends.
  nghttpx.reset();
  EXPECT_TRUE(testutil::Eventually([] { return CachedHttp2Connections() == 0; }));
}

}  // namespace
}  // namespace quarl::http

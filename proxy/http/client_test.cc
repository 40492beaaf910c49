#include "proxy/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/pipe/link.h"
#include "common/retry/retry.h"
#include "common/testutil/buffers.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "proxy/http/test_peers.h"

namespace quarl::http {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FixedPort final : public i::PortSelector {
 public:
  explicit FixedPort(uint16_t p) : p_(p) {}
  uint16_t SelectPort() override { return p_; }

 private:
  uint16_t p_;
};

// A connection over a link that reports an application protocol.
class AlpnConn final : public buf::Conn, public ApplicationProtocolConn {
 public:
  AlpnConn(std::shared_ptr<pipe::LinkConn> c, std::string alpn)
      : c_(std::move(c)), alpn_(std::move(alpn)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override { return c_->Read(dst); }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return c_->Write(src);
  }
  asio::awaitable<Error> CloseWrite() override { return c_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return c_->SetWriteDeadline(t); }
  Error Close() override { return c_->Close(); }
  Result<std::string> ApplicationProtocol() const override { return alpn_; }

 private:
  std::shared_ptr<pipe::LinkConn> c_;
  std::string alpn_;
};

// Connections that end at links the test plays the proxy on.
class LinkDialer final : public i::Dialer {
 public:
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination dst) override {
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    auto lc = std::make_shared<pipe::LinkConn>(a, net::Destination{}, dst, false);
    std::lock_guard lock(mu);
    dialed.push_back(dst);
    peers.push_back(b);
    if (!alpn.empty()) co_return std::shared_ptr<buf::Conn>(std::make_shared<AlpnConn>(lc, alpn));
    co_return std::shared_ptr<buf::Conn>(lc);
  }
  std::mutex mu;
  std::string alpn;
  std::vector<net::Destination> dialed;
  std::vector<std::shared_ptr<pipe::Link>> peers;
};

class ClientRig : public testutil::IoThreadTest {
 protected:
  void TearDown() override {
    for (auto& p : dialer_->peers) p->Interrupt();
    for (auto& l : links_) l->Interrupt();
    testutil::IoThreadTest::TearDown();
  }
  std::shared_ptr<Client> NewClient(std::optional<Account> account, bool skip) {
    return std::make_shared<Client>(ClientSettings{net::ParseAddress("192.0.2.1"),
                                                   std::make_shared<FixedPort>(3128),
                                                   std::move(account), skip, dialer_});
  }
  std::shared_ptr<pipe::Link> Peer(size_t i) {
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(dialer_->mu);
      return dialer_->peers.size() > i;
    }));
    std::lock_guard lock(dialer_->mu);
    return dialer_->peers.at(i);
  }
  std::string NextWrite(const std::shared_ptr<pipe::Link>& p) {
    auto r = io.Run(p->ReadMultiBuffer());
    if (!r) return "<" + r.error().Message() + ">";
    std::string s = testutil::Text(*r);
    r->Release();
    return s;
  }
  void Send(const std::shared_ptr<pipe::Link>& p, std::string_view s) {
    ASSERT_FALSE(io.Run(p->WriteMultiBuffer(testutil::FromText(s))));
  }
  // A flow whose client already sent `first`; returns the client's end.
  std::pair<std::shared_ptr<pipe::Link>, std::future<Error>> StartFlow(Client& client,
                                                                       std::string_view first) {
    auto [near, far] = pipe::NewLinks(64 * 1024, false);
    links_.push_back(near);
    links_.push_back(far);
    if (!first.empty()) Send(near, first);
    auto done =
        testutil::Start(io.NewStrand(), client.HandleFlow(context::Background(), kTarget, far));
    return {near, std::move(done)};
  }

  const net::Destination kTarget = net::TCPDestination(net::ParseAddress("example.com"), 443);
  std::shared_ptr<LinkDialer> dialer_ = std::make_shared<LinkDialer>();
  std::vector<std::shared_ptr<pipe::Link>> links_;
};

const std::string kHead =
    "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
    "User-Agent: kivo-http-client/1.1\r\n";

TEST_F(ClientRig, FirstDataWithOrAfterTheRequest) {
  struct Case {
    const char* name;
    std::optional<Account> account;
    bool skip;
    std::vector<std::string> writes;  // the client's writes to the proxy, in order
  };
  const std::string plain = kHead + "Proxy-Connection: Keep-Alive\r\n\r\n";
  const std::string auth = kHead +
                           "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
                           "Proxy-Connection: Keep-Alive\r\n\r\n";
  const std::vector<Case> cases = {
      {"after the reply", std::nullopt, false, {plain, "hello"}},
      {"with the request", std::nullopt, true, {plain + "hello"}},
      {"credentials", Account{"user", "pass"}, false, {auth, "hello"}},
      {"empty password keeps its colon",
       Account{"u", ""},
       true,
       {kHead + "Proxy-Authorization: Basic dTo=\r\nProxy-Connection: Keep-Alive\r\n\r\nhello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialer_ = std::make_shared<LinkDialer>();
    auto client = NewClient(c.account, c.skip);
    auto [near, done] = StartFlow(*client, "hello");
    auto peer = Peer(0);
    EXPECT_EQ(NextWrite(peer), c.writes[0]);
    Send(peer, "HTTP/1.1 200 Connection established\r\n\r\n");
    for (size_t i = 1; i < c.writes.size(); ++i) EXPECT_EQ(NextWrite(peer), c.writes[i]);
    Send(peer, "from server");
    EXPECT_EQ(NextWrite(near), "from server");
    near->Interrupt();
    peer->Interrupt();
    done.wait();
  }
}

TEST_F(ClientRig, BytesBehindTheReplyComeFirst) {
  auto client = NewClient(std::nullopt, false);
  auto [near, done] = StartFlow(*client, "");
  auto peer = Peer(0);
  NextWrite(peer);
  Send(peer, "HTTP/1.1 200 OK\r\n\r\nearly bytes");
  EXPECT_EQ(NextWrite(near), "early bytes");
  Send(peer, "later");
  EXPECT_EQ(NextWrite(near), "later");
  near->Interrupt();
  peer->Interrupt();
  done.wait();
}

TEST_F(ClientRig, RefusedTunnelIsRetriedFiveTimesOverOneSecond) {
  clock::ManualTime manual;
  auto client = NewClient(Account{"user", "bad"}, false);
  auto [near, done] = StartFlow(*client, "");
  auto dials = [&] {
    std::lock_guard lock(dialer_->mu);
    return dialer_->peers.size();
  };
  // Moves time in steps until `ready` holds; the time it took.
  auto advance_until = [&](auto ready) {
    int ms = 0;
    while (!ready() && ms < 2000) {
      testutil::Advance(io, std::chrono::milliseconds(10));
      ms += 10;
    }
    return ms;
  };
  // The wait for the client's first data (10 ms) comes before the first attempt.
  advance_until([&] { return dials() > 0; });
  for (size_t i = 0; i < 5; ++i) {
    auto peer = Peer(i);
    NextWrite(peer);
    Send(peer, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    // The attempt closed its connection.
    EXPECT_THAT(NextWrite(peer), StartsWith("<"));
    // Pauses of 0, 100, 200, 300 and 400 ms follow the failures; none is cut short.
    const int pause = static_cast<int>(100 * i);
    if (i < 4) {
      EXPECT_GE(advance_until([&] { return dials() > i + 1; }), pause) << i;
    } else {
      EXPECT_GE(advance_until([&] { return testutil::Ready(done); }), pause);
    }
  }
  Error err = done.get();
  EXPECT_THAT(err.Message(), StartsWith("failed to find an available destination\n"));
  EXPECT_THAT(err.Message(),
              HasSubstr("Proxy responded with non 200 code: 407 Proxy Authentication Required"));
  EXPECT_TRUE(errors::Is(err, retry::AllAttemptsFailed()));
}

TEST_F(ClientRig, ApplicationProtocols) {
  struct Case {
    std::string alpn;
    std::string want;  // "" for a tunnel
  };
  const std::vector<Case> cases = {
      {"http/1.1", ""},
      {"spdy/3", "negotiated unsupported application layer protocol: spdy/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpn);
    dialer_ = std::make_shared<LinkDialer>();
    dialer_->alpn = c.alpn;
    auto conn = testutil::Start(
        io.NewStrand(), SetUpHTTPTunnel(context::Background(),
                                        net::TCPDestination(net::ParseAddress("192.0.2.1"), 3128),
                                        "example.com:443", std::nullopt, *dialer_, "", false));
    if (c.want.empty()) {
      auto peer = Peer(0);
      NextWrite(peer);
      Send(peer, "HTTP/1.1 200 OK\r\n\r\n");
      auto t = conn.get();
      ASSERT_TRUE(t);
      t->conn->Close();
    } else {
      auto t = conn.get();
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.want);
    }
  }
}

TEST_F(ClientRig, UdpIsRefused) {
  auto client = NewClient(std::nullopt, false);
  const auto udp = net::UDPDestination(net::ParseAddress("10.0.0.1"), 53);
  EXPECT_EQ(io.Run(client->HandleFlow(context::Background(), udp, nullptr)).Message(),
            "udp is not supported");
  EXPECT_EQ(io.Run(client->HandlePacketConn(context::Background(), udp, nullptr)).Message(),
            "http client cannot handler udp");
  EXPECT_EQ(io.Run(client->ListenPacket(context::Background(), udp)).Message(),
            "udp is not supported");
  EXPECT_EQ(io.Run(client->ProxyDial(context::Background(), udp, {})).error().Message(),
            "UDP is not supported by HTTP outbound");
  EXPECT_TRUE(dialer_->dialed.empty());
}

TEST_F(ClientRig, ProxyDialPutsEarlyBytesInFront) {
  auto client = NewClient(std::nullopt, false);
  auto conn = testutil::Start(io.NewStrand(), client->ProxyDial(context::Background(), kTarget,
                                                                testutil::FromText("initial")));
  auto peer = Peer(0);
  NextWrite(peer);
  Send(peer, "HTTP/1.1 200 OK\r\n\r\nfirst");
  EXPECT_EQ(NextWrite(peer), "initial");
  auto c = conn.get();
  ASSERT_TRUE(c);
  auto r = io.Run((*c)->ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(testutil::Text(*r), "first");
  r->Release();
  (*c)->Close();
}

// ---- through tinyproxy on loopback ----

class SocketDialer final : public i::Dialer {
 public:
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination dst) override {
    auto ep = net::ToTcpEndpoint(dst);
    if (!ep) co_return Err(ep.error());
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
  }
};

TEST(TinyproxyTest, BasicAuthInBothModes) {
  if (!testing::Installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  testutil::IoThread io(2);
  testing::Origin origin(io.Executor(), [](const std::string& head) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong" +
           std::string(head.empty() ? "" : "");
  });
  const std::string dir = testing::ScratchDir("http-client");
  const uint16_t port = testing::FreePort();
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\n"
                                         << "Timeout 30\nUser nobody\nGroup nogroup\n"
                                         << "MaxClients 20\nAllow 127.0.0.1\n"
                                         << "BasicAuth kivo pa55word\n";
  testing::PeerProcess peer({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                            dir + "/tinyproxy.log");
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::TcpAccepts(port); }))
      << "tinyproxy did not start; see " << dir << "/tinyproxy.log";

  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip wait" : "wait for reply");
    Client client(ClientSettings{net::ParseAddress("127.0.0.1"), std::make_shared<FixedPort>(port),
                                 Account{"kivo", "pa55word"}, skip,
                                 std::make_shared<SocketDialer>()});
    auto [near, far] = pipe::NewLinks(64 * 1024, false);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_FALSE(io.Run(near->WriteMultiBuffer(testutil::FromText(request))));
    auto run = [&client, far = far, port = origin.Port()]() -> asio::awaitable<Error> {
      Error e = co_await client.HandleFlow(
          context::Background(), net::TCPDestination(net::ParseAddress("127.0.0.1"), port), far);
      far->Close();
      co_return e;
    };
    auto done = asio::co_spawn(io.NewStrand(), run, asio::use_future);
    std::string got;
    for (;;) {
      auto r = io.Run(near->ReadMultiBuffer());
      if (!r) break;
      got += testutil::Text(*r);
      r->Release();
    }
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\npong"));
    EXPECT_EQ(origin.LastHead(), request);
    near->Interrupt();
    done.wait();
  }
}

}  // namespace
}  // namespace quarl::http

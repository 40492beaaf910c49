// The HTTP/2 transport: its request and routing rules, and dials through its process-wide client
// cache to its listener over TLS on loopback.

#include "transport/protocols/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/buf/socket_conn.h"
#include "common/clock/clock.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "transport/http1/test_peer.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/engine.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::httptransport {
namespace {

namespace asio = boost::asio;
using http1::testing::LoopbackDialer;
using kivo::transport::security::tls::TlsConfig;

// The span views the string without copying it, so the string has to live until the write that
// takes it has finished.
std::span<const std::byte> B(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

HttpConfig Config(std::vector<std::string> hosts, std::string path) {
  HttpConfig c;
  for (auto& h : hosts) c.add_host(h);
  c.set_path(std::move(path));
  return c;
}

http2::Request Req(std::string authority, std::string path) {
  http2::Request r;
  r.method = "PUT";
  r.authority = std::move(authority);
  r.path = std::move(path);
  return r;
}

TEST(HttpTransport, NormalizedPath) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "/"}, {"data", "/data"}, {"/data", "/data"}, {"/a/b/", "/a/b/"}};
  for (const Case& c : cases) EXPECT_EQ(NormalizedPath(c.in), c.want) << c.in;
}

// An expected value of 0 means the request is taken as a stream. The path test is a plain prefix
// without a segment boundary, which is why "/data" also takes "/database" and "/data?x=1". Escapes
// are resolved before comparing: %61 is 'a', so "/d%61ta" matches "/data". The host gets no such
// leniency, and a change of case or an added port gives 404.
TEST(HttpTransport, RouteRequestChecksHostAndPath) {
  struct Case {
    std::string name;
    HttpConfig config;
    http2::Request req;
    int want;
  } cases[] = {
      {"host and path", Config({"a.test"}, "/data"), Req("a.test", "/data"), 0},
      {"deeper path", Config({"a.test"}, "/data"), Req("a.test", "/data/more"), 0},
      {"longer name", Config({"a.test"}, "/data"), Req("a.test", "/database"), 0},
      {"with query", Config({"a.test"}, "/data"), Req("a.test", "/data?x=1"), 0},
      {"escaped", Config({"a.test"}, "/data"), Req("a.test", "/d%61ta"), 0},
      {"other path", Config({"a.test"}, "/data"), Req("a.test", "/other"), 404},
      {"path without slash", Config({}, "data"), Req("x", "/data"), 0},
      {"upper case host", Config({"a.test"}, "/"), Req("A.TEST", "/"), 404},
      {"host with port", Config({"a.test"}, "/"), Req("a.test:443", "/"), 404},
      {"second host", Config({"a.test", "b.test"}, "/"), Req("b.test", "/"), 0},
      {"no hosts: any", Config({}, ""), Req("whatever", "/x"), 0},
      {"empty path is root", Config({}, ""), Req("x", "/"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RouteRequest(c.config, c.req), c.want) << c.name;
}

// Three configured entries collapse into two headers. X-Multi carries a and b, then x-multi
// carries c, so names are merged without regard to case and c wins. The gzip value survives in
// ConfiguredHeaders and is replaced only in the headers a dial sends.
TEST(HttpTransport, HeadersKeepTheLastValueAndIdentityEncoding) {
  HttpConfig c;
  auto* h = c.add_header();
  h->set_name("X-Multi");
  h->add_value("a");
  h->add_value("b");
  auto* ae = c.add_header();
  ae->set_name("Accept-Encoding");
  ae->add_value("gzip");
  auto* again = c.add_header();
  again->set_name("x-multi");
  again->add_value("c");
  http2::Headers configured = ConfiguredHeaders(c);
  // Ends the test here if the header is missing, since the next line dereferences the pointer.
  ASSERT_NE(http2::FindHeader(configured, "x-multi"), nullptr);
  EXPECT_EQ(*http2::FindHeader(configured, "x-multi"), "c");
  EXPECT_EQ(*http2::FindHeader(configured, "accept-encoding"), "gzip");
  http2::Headers sent = RequestHeaders(c);
  EXPECT_EQ(sent.size(), 2u);  // one of each name
  EXPECT_EQ(*http2::FindHeader(sent, "accept-encoding"), "identity");
  for (const auto& kv : sent) {
    // HTTP/2 treats a header name with an upper-case letter as malformed, so each name that would
    // be sent is checked.
    EXPECT_TRUE(std::none_of(kv.name.begin(), kv.name.end(), ::isupper)) << kv.name;
  }
}

TEST(HttpTransport, RandomHTTPHost) {
  EXPECT_EQ(RandomHTTPHost(Config({}, "")), kExampleDomain);
  EXPECT_EQ(RandomHTTPHost(Config({"one.test"}, "")), "one.test");
  std::set<std::string> seen;
  HttpConfig two = Config({"a.test", "b.test"}, "");
  // The choice is random, so the loop draws until both hosts have turned up. With an even choice,
  // 200 draws that all give the same host have a chance of 1 in 2^199, so a failure here points to
  // the selection and not to bad luck.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) seen.insert(RandomHTTPHost(two));
  EXPECT_EQ(seen, (std::set<std::string>{"a.test", "b.test"}));
}

TEST(HttpTransport, PeerFromForwardedFor) {
  auto local = *net::ParseDestination("tcp:127.0.0.1:443");
  auto socket_peer = *net::ParseDestination("tcp:10.0.0.1:5555");
  struct Case {
    std::string xff;
    net::Destination peer;
    std::string want;
  } cases[] = {
      {"", socket_peer, "10.0.0.1:5555"},
      {"1.2.3.4", socket_peer, "1.2.3.4:0"},
      {"1.2.3.4, 5.6.7.8", socket_peer, "1.2.3.4:0"},
      {"2001:db8::1", socket_peer, "[2001:db8::1]:0"},
      {"example.com, 1.2.3.4", socket_peer, "10.0.0.1:5555"},
      {"", net::Destination{}, "127.0.0.1:443"},  // no usable socket peer: the listener's own
  };
  for (const Case& c : cases) {
    http2::Request r = Req("a", "/");
    // An empty `xff` in the table stands for a request without the header, not for a header with
    // an empty value.
    if (!c.xff.empty()) r.headers.push_back({"x-forwarded-for", c.xff});
    EXPECT_EQ(PeerOf(r, c.peer, local).NetAddr(), c.want) << c.xff;
  }
}

// Leaving the engine out is an error and does not mean a dial in the clear. The message lacks the
// "failed to dial to" prefix that the failed dials further down carry.
TEST(HttpTransport, NoSecurityEngine) {
  testutil::IoThread io;
  Dialer d(HttpConfig(), nullptr, std::make_shared<LoopbackDialer>());
  auto c = io.Run(d.Dial(Context(), transport::testing::Loopback(1)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "http: security engine is not set");
}

// A TLS listener of the transport on loopback, and client engines for it.
class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = tls::testing::MakeCert({.name = "a.test", .ip = "127.0.0.1"});
    // The client cache belongs to the process, so clients left over from another test would change
    // the counts asserted in this one.
    CloseCachedClients();
  }
  void TearDown() override {
    CloseCachedClients();
    // Null in the tests that run a server of their own and never call Start, and in the one that
    // resets the listener itself.
    if (listener_) listener_->Close();
    io_.Drain();
  }
  // Listens through transport::Listen with a protocol message and a TLS message, so the tests also
  // cover the path from a general transport config to this listener. The port is known only after
  // listening; Dst() is useful once `port_` has been filled in here.
  void Start(HttpConfig c) {
    auto config = std::make_shared<transport::Config>();
    config->protocol = std::make_shared<HttpConfig>(std::move(c));
    auto tls = std::make_shared<TlsConfig>();
    auto* cert = tls->add_certificates();
    cert->set_certificate(cert_.cert_pem);
    cert->set_key(cert_.key_pem);
    config->security = tls;
    auto l = io_.Run(transport::Listen(transport::testing::Loopback(), config));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = *l;
    port_ = listener_->Addr().port.Value();
  }
  // The security engine is part of the cache key, so the tests that count shared connections make
  // one engine and hand it to their dialers. The fixture's own certificate is added as a root,
  // which lets the client verify the server.
  std::shared_ptr<security::Engine> Engine(std::string server_name = "a.test") {
    TlsConfig c;
    c.set_server_name(std::move(server_name));
    c.add_root_cas(cert_.cert_pem);
    auto e = tls::NewEngine(c, nullptr);
    EXPECT_TRUE(e) << e.error().Message();
    return *e;
  }
  net::Destination Dst() { return transport::testing::Loopback(port_); }
  // Echoes what one accepted connection sends, in the background.
  void EchoOne() {
    // The copied pointer keeps the listener alive while the task waits in Accept, even if the
    // fixture drops its own reference.
    auto l = listener_;
    auto echo = [l]() -> asio::awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      std::array<std::byte, 4096> b;
      for (;;) {
        auto n = co_await (*c)->Read(b);
        // The end of the client's stream and a read error both leave the loop; the Close after it
        // then ends the server's direction, which the client sees as the end of its own reads.
        if (!n) break;
        auto w = co_await (*c)->Write(std::span(b).first(*n));
        if (!w) break;
      }
      (*c)->Close();
    };
    task::Spawn(io_.NewStrand(), echo, "test echo");
  }

  // Declared first and therefore destroyed last: the listener and the socket dialer go while the
  // loop they work on still exists.
  testutil::IoThread io_{2};
  tls::testing::TestCert cert_;
  std::shared_ptr<LoopbackDialer> socket_ = std::make_shared<LoopbackDialer>();
  std::shared_ptr<i::NetListener> listener_;
  uint16_t port_ = 0;
};

TEST_F(HttpTransportTest, DataBothWaysOverTls) {
  Start(Config({"a.test"}, "/data"));
  EchoOne();
  // The client says "data" and the server "/data"; they meet because the path is normalized.
  Dialer d(Config({"a.test"}, "data"), Engine(), socket_);
  auto conn = io_.Run(d.Dial(Context(), Dst()));
  ASSERT_TRUE(conn) << conn.error().Message();
  // 100000 bytes are more than the 4096-byte echo buffer and more than HTTP/2's default frame size
  // of 16384 bytes, so the text travels in pieces and has to come back joined in order.
  std::string text(100000, 'q');
  auto w = io_.Run((*conn)->Write(B(text)));
  ASSERT_TRUE(w);
  EXPECT_EQ(io_.Run(transport::testing::ReadN(**conn, text.size())), text);
  // An Error tests true when it is set, so EXPECT_FALSE means success. Ending the request body
  // lets the echo loop finish, and the client must then read a regular end of stream and not a
  // reset.
  EXPECT_FALSE(io_.Run((*conn)->CloseWrite()));
  std::array<std::byte, 16> b;
  auto end = io_.Run((*conn)->Read(b));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), errors::Eof())) << end.error().Message();
  (*conn)->Close();
}

TEST_F(HttpTransportTest, WrongHostOrPathIsAStatusError) {
  // Put in place before the listener and the dials, so that the idle timeout passes only when the
  // test advances the clock.
  clock::ManualTime time;
  Start(Config({"a.test"}, "/data"));
  struct Case {
    std::string name;
    HttpConfig client;
  } cases[] = {
      {"path", Config({"a.test"}, "/other")},
      {"host case", Config({"A.TEST"}, "/data")},
      {"host port", Config({"a.test:443"}, "/data")},
  };
  auto engine = Engine();
  // Three configurations in two rounds make six dials. The second round has to find the clients of
  // the first, which is why both counts below stay at 3.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Dialer d(c.client, engine, socket_);
      auto conn = io_.Run(d.Dial(Context(), Dst()));
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().Message(), "unexpected status code: 404") << c.name;
    }
  }
  // A status is no failed request: each configuration's cached client stays and is used again.
  EXPECT_EQ(CachedClients(), 3u);
  EXPECT_EQ(socket_->Dials(), 3);
  // Each refused request gave its stream back: the idle connections close and the clients go.
  io_.Drain();
  time.Advance(kIdleConnectionTimeout);
  ASSERT_TRUE(testutil::Eventually([] { return CachedClients() == 0; }));
}

TEST_F(HttpTransportTest, DialsShareOneConnectionPerNodeSettings) {
  Start(Config({}, "/"));
  auto engine = Engine();
  Dialer d1(Config({}, "/"), engine, socket_);
  Dialer d2(Config({}, "/"), engine, socket_);
  constexpr int kDials = 100;
  std::vector<std::future<Result<std::shared_ptr<buf::Conn>>>> dials;
  for (int i = 0; i < kDials; ++i) {
    // The two Dialers are separate objects with equal settings and the same engine and socket, so
    // sharing has to follow from the settings and not from the Dialer.
    Dialer& d = i % 2 ? d1 : d2;
    // The dials start without waiting for one another, so many can arrive while the first
    // handshake is still running. Those have to join the connection being made and not open one of
    // their own.
    dials.push_back(testutil::Start(io_.NewStrand(), d.Dial(Context(), Dst())));
  }
  // Holding each stream until the end keeps all 100 open at once, so the single connection has to
  // carry them side by side and cannot pass by reusing freed streams.
  std::vector<std::shared_ptr<buf::Conn>> conns;
  for (auto& f : dials) {
    auto c = f.get();
    ASSERT_TRUE(c) << c.error().Message();
    conns.push_back(*c);
  }
  EXPECT_EQ(socket_->Dials(), 1);  // one TCP and TLS handshake
  EXPECT_EQ(CachedConnections(), 1u);
  // Another node with its own TLS settings to the same destination gets a client of its own.
  Dialer other(Config({}, "/"), Engine("127.0.0.1"), socket_);
  auto c = io_.Run(other.Dial(Context(), Dst()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(socket_->Dials(), 2);
  EXPECT_EQ(CachedClients(), 2u);
  (*c)->Close();
  for (auto& cn : conns) cn->Close();
}

TEST_F(HttpTransportTest, IdleConnectionClosesAndFailedRequestDropsTheClient) {
  clock::ManualTime time;
  Start(Config({}, "/"));
  auto engine = Engine();
  Dialer d(Config({}, "/"), engine, socket_);
  auto c1 = io_.Run(d.Dial(Context(), Dst()));
  ASSERT_TRUE(c1) << c1.error().Message();
  (*c1)->Close();
  io_.Drain();
  // Three seconds are well inside the 90-second idle limit, so the next dial has to find the
  // connection still open.
  time.Advance(std::chrono::seconds(3));
  auto c2 = io_.Run(d.Dial(Context(), Dst()));  // reuses the connection
  ASSERT_TRUE(c2) << c2.error().Message();
  EXPECT_EQ(socket_->Dials(), 1);
  (*c2)->Close();
  // The close has to be processed before the clock moves, or the idle period would start from the
  // later time.
  io_.Drain();
  // The idle period counts anew from the close of the second stream: after 89.999 s the connection
  // is still held, and the next millisecond completes the 90 s and closes it.
  time.Advance(kIdleConnectionTimeout - std::chrono::milliseconds(1));
  io_.Drain();
  EXPECT_EQ(CachedConnections(), 1u);
  time.Advance(std::chrono::milliseconds(1));
  // The close runs on the loop after the clock has moved, so the result is polled for and not read
  // at once.
  ASSERT_TRUE(testutil::Eventually([] { return CachedClients() == 0; }));
  EXPECT_EQ(CachedConnections(), 0u);

  // With the listener gone the dial fails and leaves no client behind.
  listener_->Close();
  // Dropping the reference keeps TearDown from closing the same listener again.
  listener_.reset();
  auto c3 = io_.Run(d.Dial(Context(), Dst()));
  ASSERT_FALSE(c3);
  // Only the prefix is compared, since the text after it depends on how the connection attempt
  // fails.
  EXPECT_TRUE(c3.error().Message().starts_with(
      "http: failed to dial to 127.0.0.1:" + std::to_string(port_) + ": "))
      << c3.error().Message();
  EXPECT_EQ(CachedClients(), 0u);
}

// The flow's context bounds the wait for the answer; the shared connection stays for others.
TEST_F(HttpTransportTest, DoneContextEndsTheWaitForTheAnswer) {
  Start(Config({}, "/"));
  Dialer d(Config({}, "/"), Engine(), socket_);
  auto [ctx, cancel] = context::WithCancel(Context());
  // Cancelled before the dial begins, so the outcome does not depend on timing.
  cancel(errors::New("flow ended"));
  auto conn = io_.Run(d.Dial(ctx, Dst()));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("http: failed to dial to 127.0.0.1:"))
      << conn.error().Message();
  // The same Dialer with a live context has to succeed, which shows that the cancelled dial left
  // nothing unusable in the cache.
  auto again = io_.Run(d.Dial(Context(), Dst()));
  ASSERT_TRUE(again) << again.error().Message();
  (*again)->Close();
}

// A TLS server that settles on another application protocol fails the dial with its name.
TEST_F(HttpTransportTest, OtherApplicationProtocolFailsTheDial) {
  TlsConfig server;
  auto* cert = server.add_certificates();
  cert->set_certificate(cert_.cert_pem);
  cert->set_key(cert_.key_pem);
  // The server is built from the bare TLS layer so that it can name http/1.1 as its only protocol,
  // which the transport's own listener would not do.
  auto config = tls::GetTLSConfig(&server, {tls::WithNextProtocol({"http/1.1"})});
  ASSERT_TRUE(config) << config.error().Message();
  asio::ip::tcp::acceptor acceptor(io_.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  port_ = acceptor.local_endpoint().port();
  auto serve = [&acceptor, config = *config]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto tls = tls::Conn::Server(std::make_shared<buf::TcpConn>(std::move(sock)), config);
    (void)co_await tls->Handshake();
    std::array<std::byte, 256> b;
    // Reading until an error keeps the server's end open until the client hangs up, so the dial
    // fails over the protocol and not over a closed connection.
    while (co_await tls->Read(b)) {
    }
  };
  // The coroutine uses the captures stored in `serve` and, through them, the local acceptor. Both
  // have to outlive it, which the final wait on `served` ensures.
  auto served = testutil::Start(io_.NewStrand(), serve());
  Dialer d(Config({}, "/"), Engine(), socket_);
  auto conn = io_.Run(d.Dial(Context(), Dst()));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "http: failed to dial to 127.0.0.1:" + std::to_string(port_) +
                                        ": http2: unexpected ALPN protocol http/1.1; want h2");
  EXPECT_EQ(CachedClients(), 0u);  // the failed request dropped the client
  served.get();
}

// Servers that never let a dial finish: one takes TCP and never answers the ClientHello, one
// negotiates "h2" and then never answers the request. Each dial ends at the deadline, not before,
// and the next dial is not held up by the last one's connection.
TEST_F(HttpTransportTest, SilentServerEndsTheDialAtTheDeadline) {
  clock::ManualTime time;
  TlsConfig server;
  auto* cert = server.add_certificates();
  cert->set_certificate(cert_.cert_pem);
  cert->set_key(cert_.key_pem);
  auto config = tls::GetTLSConfig(&server, {tls::WithNextProtocol({"h2"})});
  ASSERT_TRUE(config) << config.error().Message();
  // The silent TCP round has to come first. `Dials()` is not reset between rounds, so "greater
  // than 0" stands for the dial of this round only while no earlier one has been counted.
  for (const bool speaks_tls : {false, true}) {
    SCOPED_TRACE(speaks_tls ? "silent after TLS" : "silent TCP");
    CloseCachedClients();
    asio::ip::tcp::acceptor acceptor(io_.Context(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    std::atomic<bool> ready{false};
    // A shared cell, because the server task fills it in while the handler posted at the end of
    // the round reads it.
    auto accepted = std::make_shared<std::shared_ptr<buf::Conn>>();
    auto serve = [&acceptor, &ready, accepted, config = *config,
                  speaks_tls]() -> asio::awaitable<void> {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::shared_ptr<buf::Conn> c = std::make_shared<buf::TcpConn>(std::move(sock));
      if (speaks_tls) {
        auto t = tls::Conn::Server(c, config);
        // A set Error means the handshake failed; `ready` then stays false and the wait below
        // reports it.
        if (co_await t->Handshake()) co_return;
        c = t;
      }
      *accepted = c;
      ready = true;
      std::array<std::byte, 256> b;
      while (co_await c->Read(b)) {
      }
    };
    auto served = testutil::Start(io_.NewStrand(), serve());
    Dialer d(Config({}, "/"), Engine(), socket_);
    auto dial = testutil::Start(io_.NewStrand(), d.Dial(Context(), Dst()));
    // Waits until the dial hangs at the point the round is about: after the server's side of the
    // handshake, or once the socket dialer has been called.
    ASSERT_TRUE(
        testutil::Eventually([&] { return speaks_tls ? ready.load() : socket_->Dials() > 0; }));
    io_.Drain();
    // At 7.999 s the dial must still be waiting, and one more millisecond reaches the 8 s limit.
    // The 50 ms below are real time and give a dial that ended too early the chance to show it.
    time.Advance(kDialTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    time.Advance(std::chrono::milliseconds(1));
    // Ten seconds of real time only keep a dial that never ends from hanging the test; they are
    // not part of the expected timing.
    ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto conn = dial.get();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Message().starts_with("http: failed to dial to 127.0.0.1:"))
        << conn.error().Message();
    EXPECT_TRUE(buf::IsTimeout(conn.error())) << conn.error().Message();
    CloseCachedClients();
    // Closing the acceptor ends an accept still waiting, and closing the connection ends a waiting
    // read, so the server task can finish from either state.
    asio::post(io_.Context(), [&acceptor, accepted] {
      boost::system::error_code ec;
      acceptor.close(ec);
      if (*accepted) (*accepted)->Close();
    });
    // The acceptor, `ready` and `serve` live for one round only, so the server task has to be over
    // before they are destroyed.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    served.get();
  }
}

// A server that answers but holds the client's window at zero: the connection's deadlines end
// the writer's wait for window and the reader's wait for data.
TEST_F(HttpTransportTest, ConnectionDeadlinesBoundTheWaitForWindow) {
  clock::ManualTime time;
  TlsConfig server;
  auto* cert = server.add_certificates();
  cert->set_certificate(cert_.cert_pem);
  cert->set_key(cert_.key_pem);
  auto config = tls::GetTLSConfig(&server, {tls::WithNextProtocol({"h2"})});
  ASSERT_TRUE(config) << config.error().Message();
  asio::ip::tcp::acceptor acceptor(io_.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  port_ = acceptor.local_endpoint().port();
  // One strand runs the accepting task and is also handed to ServeTls for the HTTP/2 session.
  auto ex = io_.NewStrand();
  auto serve = [&acceptor, config = *config, ex]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto t = tls::Conn::Server(std::make_shared<buf::TcpConn>(std::move(sock)), config);
    if (co_await t->Handshake()) co_return;
    // The 200 lets the dial succeed. After it the handler only reads and never writes, so the
    // client's Read has nothing to return until its deadline.
    http2::Handler answer = [](std::shared_ptr<http2::Stream> s) -> asio::awaitable<void> {
      http2::Response ok{200, {}};
      if (co_await s->Respond(std::move(ok))) co_return;
      while (co_await s->ReadMultiBuffer()) {
      }
    };
    http2::Settings closed;
    // With a stream window of zero the client may not send a single byte of request body, so what
    // it writes can only pile up on its own side.
    closed.stream_window = 0;
    (void)co_await http2::ServeTls(t, ex, std::move(answer), closed);
  };
  auto served = testutil::Start(ex, serve());
  Dialer d(Config({}, "/"), Engine(), socket_);
  auto conn = io_.Run(d.Dial(Context(), Dst()));
  ASSERT_TRUE(conn) << conn.error().Message();
  // One call sets the limit for both directions, 4 s ahead on the manual clock.
  ASSERT_FALSE((*conn)->SetDeadline(clock::Now() + std::chrono::seconds(4)));
  // More than the stream holds for the library while the peer's window stays shut.
  auto writes = [c = *conn]() -> asio::awaitable<Result<size_t>> {
    const std::string big(1 << 20, 'w');
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
      // The first writes may return at once because their bytes are only buffered, so the loop
      // goes on until one has to wait. The expected result is the error of that write and not a
      // byte count.
      auto w = co_await c->Write(B(big));
      if (!w) co_return w;
      n += *w;
    }
    co_return n;
  };
  auto write = testutil::Start(io_.NewStrand(), writes());
  std::array<std::byte, 16> b;
  // The read runs beside the write on a strand of its own, so the single deadline has to wake two
  // waiting tasks.
  auto read = testutil::Start(io_.NewStrand(), (*conn)->Read(b));
  // Both tasks should be waiting before the clock moves; the check after this shows that the write
  // has not ended early.
  io_.Drain();
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  time.Advance(std::chrono::seconds(4));
  ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto w = write.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(buf::IsTimeout(w.error())) << w.error().Message();
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(buf::IsTimeout(r.error())) << r.error().Message();
  (*conn)->Close();
  // Closing the client's connection ends the session in ServeTls, without which `served` would not
  // become ready.
  CloseCachedClients();
  asio::post(io_.Context(), [&acceptor] {
    boost::system::error_code ec;
    acceptor.close(ec);
  });
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace quarl::httptransport

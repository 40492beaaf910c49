// The client connection on our own QUIC client and server over loopback, time on the manual
// clock. The authentication answer comes from a stand-in (the HTTP/3 layer is not joined here);
// streams, the TCP request and response and the controller swap run on the real connection.

#include "hysteria/core/hysteria2/quic_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/testutil/testutil.h"
#include "hysteria/core/hyprotocol/protocol.h"
#include "hysteria/core/hysteria2/errors.h"
#include "hysteria/extras/obfs/salamander.h"
#include "transport/http3/conn.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls13/config.h"

namespace quarl::hysteria2 {
namespace {

namespace asio = boost::asio;
namespace ep = quic::endpoint;
using namespace std::chrono_literals;

// A stream as a byte reader, for the server's side of the test.
class ServerReader final : public buf::ByteReader {
 public:
  // The endpoint stream is held by shared pointer, so it stays valid while the protocol parsers
  // suspend inside Read.
  explicit ServerReader(std::shared_ptr<ep::Stream> s) : s_(std::move(s)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    auto n = co_await s_->Read(std::span(reinterpret_cast<uint8_t*>(dst.data()), dst.size()));
    // The QUIC stream reports the peer's end as a read of 0 bytes, whereas a byte reader reports
    // it as an Eof error. Without this step a parser waiting for more bytes would see a success
    // that brings none.
    if (n && *n == 0) co_return Err(errors::Eof());
    co_return n;
  }

 private:
  std::shared_ptr<ep::Stream> s_;
};

// The server's side of one relayed stream: reads the request, refuses "refused.test:1",
// otherwise answers ok and echoes until the client ends its side.
asio::awaitable<Error> ServeOne(std::shared_ptr<ep::Session> s, std::shared_ptr<std::string> addr) {
  // The coroutine is spawned before the client opens anything, so it normally waits here until the
  // first bidirectional stream arrives. It serves that one stream and then ends.
  auto st = co_await s->AcceptStream(ep::Dir::kBidi);
  if (!st) co_return st.error();
  ServerReader r(*st);
  // The frame type is taken off the stream first, so ReadTCPRequest starts at the bytes after it.
  // Swapping the two calls would make the request parser read the type as part of its own fields.
  auto ft = co_await hyprotocol::ReadVarint(r);
  if (!ft || *ft != hyprotocol::kFrameTypeTCPRequest) co_return errors::New("no TCP request");
  auto a = co_await hyprotocol::ReadTCPRequest(r);
  if (!a) co_return a.error();
  *addr = *a;
  // The address has been stored by now, so a refused target is recorded too.
  bool ok = *a != "refused.test:1";
  auto resp = hyprotocol::EncodeTCPResponse(ok, ok ? "" : "connection refused");
  if (Error e = co_await (*st)->Write(resp)) co_return e;
  // A refusal still ends the server's side in order: the response is written first, then the
  // stream is half-closed, and nothing is echoed.
  if (!ok) co_return (*st)->CloseWrite();
  std::array<uint8_t, 4096> buf;
  // Each chunk is written back before the next is read. The 100000 bytes of RelayHello take at
  // least 25 passes through the 4096-byte buffer, and the loop ends at the 0-byte read that
  // follows the client's CloseWrite.
  for (;;) {
    auto n = co_await (*st)->Read(buf);
    if (!n) co_return n.error();
    if (*n == 0) break;
    if (Error e = co_await (*st)->Write(std::span(buf).first(*n))) co_return e;
  }
  co_return (*st)->CloseWrite();
}

// The QUIC connection as the client sees it, over our session; the authentication answer is
// the stand-in's.
class SessionConnection final : public QuicConnection {
 public:
  // The session goes both to s_ and to the controller host, so it is copied rather than moved. The
  // host is told that the path is plain UDP (true) and that no packet size is configured (0).
  SessionConnection(std::shared_ptr<ep::Session> s, http3::Headers answer)
      : s_(s), host_(s, true, 0), answer_(std::move(answer)) {}
  asio::awaitable<Result<AuthAnswer>> RoundTrip(http3::Headers) override {
    // The request headers are ignored: every round trip succeeds with status 233 and the headers
    // given by the test, so the client's choice of controller depends on those headers and its own
    // configuration.
    co_return AuthAnswer{233, answer_};
  }
  asio::awaitable<Result<std::shared_ptr<QuicStream>>> OpenStream() override {
    co_return co_await OpenSessionStream(s_);
  }
  bool IsStreamLimit(const Error& err) const override { return IsSessionStreamLimit(err); }
  cc::ControllerHost& Controller() override { return host_; }
  // A null result means that this connection carries no datagrams, so these tests exercise streams
  // only.
  std::shared_ptr<DatagramIO> Datagrams() override { return nullptr; }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  void Close(uint64_t code, std::string reason) override { s_->Close(code, std::move(reason)); }

 private:
  std::shared_ptr<ep::Session> s_;
  SessionControllerHost host_;
  http3::Headers answer_;
};

// Hands the client a session that is already connected. The configuration is not read here, so the
// server address the tests put in it is never dialled.
class SessionConnector final : public Connector {
 public:
  SessionConnector(std::shared_ptr<ep::Session> s, http3::Headers answer)
      : s_(std::move(s)), answer_(std::move(answer)) {}
  asio::awaitable<Result<std::unique_ptr<QuicConnection>>> Connect(const Config&) override {
    // Both members are copied into the connection and not moved, which leaves the connector usable
    // for another Connect on the same session.
    co_return std::unique_ptr<QuicConnection>(new SessionConnection(s_, answer_));
  }

 private:
  std::shared_ptr<ep::Session> s_;
  http3::Headers answer_;
};

// A connected client and server in one process, sharing one io thread and the manual clock. The
// members are built in the order declared and destroyed in reverse, so the clock exists before the
// thread starts and is still there when the thread goes.
struct Loopback {
  clock::ManualTime time;
  testutil::IoThread io;
  std::shared_ptr<ep::Server> server;
  std::shared_ptr<ep::Client> client;
  // Filled by the server's session callback and read through io.Run, which keeps the reads on the
  // loop as well.
  std::vector<std::shared_ptr<ep::Session>> server_sessions;

  Loopback() {
    ep::ServerSettings s;
    auto sc = std::make_shared<tls13::ServerConfig>();
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {quic::conn::testing::Identity().cert};
    s.tls = sc;
    s.reset_key.fill(3);
    // Port 0 lets the system pick a free port; the address actually bound is read back below and
    // used for dialling. Tests running side by side therefore do not compete for a port.
    auto spc = ep::ListenUdp(io.Executor(), ep::PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(spc);
    ep::PeerAddress addr = (*spc)->LocalAddress();
    // The callback captures this, so the server must be stopped before the fixture's members go,
    // which the destructor does.
    ep::Server::OnSession on_session = [this](std::shared_ptr<ep::Session> ss,
                                              const ep::PeerAddress&) {
      server_sessions.push_back(ss);
    };
    server = io.Run([&]() -> asio::awaitable<std::shared_ptr<ep::Server>> {
      auto ex = co_await asio::this_coro::executor;
      co_return ep::Server::Start(ex, *spc, s, ep::Server::OnHandshake(), on_session);
    });
    auto cc = std::make_shared<tls13::ClientConfig>();
    cc->quic = true;
    cc->server_name = "quic.test";
    cc->roots = quic::conn::testing::Identity().roots;
    cc->alpn = {"h3"};
    auto cpc = ep::ListenUdp(io.Executor(), ep::PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(cpc);
    // The socket, address and TLS settings are captured by value, so the dialling coroutine does
    // not refer to the constructor's locals.
    auto dial = [pc = *cpc, addr, cc]() -> asio::awaitable<Result<std::shared_ptr<ep::Client>>> {
      co_return co_await ep::Client::Dial(co_await asio::this_coro::executor, pc, addr, cc,
                                          quic::conn::Options());
    };
    auto f = asio::co_spawn(io.Executor(), dial, asio::use_future);
    auto dialed = testutil::Await(io, f, 50ms, 200);
    EXPECT_TRUE(dialed) << dialed.error().Message();
    // A constructor cannot use gtest's fatal assertions, so after a failed dial client stays null
    // and each test checks it with ASSERT_TRUE before going on.
    if (dialed) client = *dialed;
    // The client's dial can finish before the server has reported its session. Waiting here
    // guarantees the element that ServerSession takes with front().
    EXPECT_TRUE(testutil::Eventually([&] {
      return io.Run([&]() -> asio::awaitable<bool> { co_return !server_sessions.empty(); });
    }));
  }
  // Tears down in order: the client closes while the server is still running, then the server is
  // stopped on its loop, and the clock moves on last, while the io thread is still alive. A client
  // that never connected is skipped.
  ~Loopback() {
    if (client) {
      auto close = [c = client]() -> asio::awaitable<bool> {
        co_await c->Close(0, "");
        co_return true;
      };
      auto f = asio::co_spawn(io.Executor(), close, asio::use_future);
      (void)testutil::AwaitSteps(io, f, 10ms, 500);
    }
    io.Run([&]() -> asio::awaitable<void> {
      server->Stop();
      co_return;
    });
    testutil::Advance(io, 1s);
  }
  // Needs a session in the list, which the constructor waits for. The pointer is copied on the
  // loop, where the callback writes the list.
  std::shared_ptr<ep::Session> ServerSession() {
    return io.Run([&]() -> asio::awaitable<std::shared_ptr<ep::Session>> {
      co_return server_sessions.front();
    });
  }
};

// Runs the whole client path over one session: authenticate, open a TCP relay to the target, send
// 100000 bytes, half-close, and collect the echo. An error from any of these steps is returned as
// it is, so a refusal reaches the test whichever step reports it.
asio::awaitable<Result<std::string>> RelayHello(std::shared_ptr<ep::Session> s, Config cfg,
                                                http3::Headers answer, std::string target) {
  SessionConnector connector(s, std::move(answer));
  auto made = co_await Client::New(co_await asio::this_coro::executor, cfg, connector);
  if (!made) co_return Err(made.error());
  auto client = std::move(made->first);
  auto conn = co_await client->TCP(target);
  if (!conn) co_return Err(conn.error());
  std::string hello(100000, 'h');
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(hello)));
  if (!w) co_return Err(w.error());
  // ServeOne leaves its echo loop only when the client's side ends. Without this half-close the
  // server would wait for more data and the read loop below for an end.
  if (Error e = co_await (*conn)->CloseWrite()) co_return Err(e);
  std::string got;
  for (;;) {
    std::array<std::byte, 8192> b;
    auto n = co_await (*conn)->Read(b);
    if (!n) {
      // Eof is the normal end of the echo and returns what was collected; any other error fails
      // the relay, even if part of the text has arrived.
      if (errors::Is(n.error(), errors::Eof())) break;
      co_return Err(n.error());
    }
    got.append(reinterpret_cast<char*>(b.data()), *n);
  }
  (*conn)->Close();
  co_return got;
}

// The datagram parameter: announced with the browser shape (a server that sends datagrams only to
// a client that announced them needs it), left out without it; the time-outs pass through.
TEST(ConnOptionsTest, DatagramParameterFollowsTheBrowserShape) {
  struct Case {
    bool disable_chrome_parrot;
    bool announce;
    uint64_t size;
  };
  for (const Case& k : {Case{false, true, kBrowserDatagramFrameSize}, Case{true, false, 1200}}) {
    Config cfg;
    cfg.quic.disable_chrome_parrot = k.disable_chrome_parrot;
    // The two time-outs differ (17 s and 4 s), so options that mixed them up would fail the checks
    // below.
    cfg.quic.max_idle_timeout = std::chrono::seconds(17);
    cfg.quic.keep_alive_period = std::chrono::seconds(4);
    quic::conn::Options o = ConnOptions(cfg);
    EXPECT_EQ(o.announce_datagram_frame_size, k.announce) << k.disable_chrome_parrot;
    EXPECT_EQ(o.max_datagram_frame_size, k.size) << k.disable_chrome_parrot;
    EXPECT_EQ(o.browser_initial, !k.disable_chrome_parrot);
    EXPECT_EQ(o.max_idle_timeout, std::chrono::seconds(17));
    EXPECT_EQ(o.keep_alive, std::chrono::seconds(4));
  }
}

TEST(ClientOnQuicTest, RelaysAStreamUnderTheChosenController) {
  struct Case {
    const char* name;
    uint64_t max_tx;  // Brutal when set against a server without a rate; BBR otherwise
    bool fast_open;
  };
  // The second case allows 50 << 20 = 52428800 and also turns fast open on, so the two runs cover
  // both ways of opening the relay as well as both controllers.
  for (const auto& c : {Case{"bbr", 0, false}, Case{"brutal", 50 << 20, true}}) {
    Loopback lb;
    ASSERT_TRUE(lb.client) << c.name;
    auto addr = std::make_shared<std::string>();
    // Spawned before the client starts, so that the server is ready to accept the stream. The
    // coroutine shares ownership of addr with the test.
    auto served =
        asio::co_spawn(lb.io.Executor(), ServeOne(lb.ServerSession(), addr), asio::use_future);
    Config cfg;
    cfg.server_addr = "127.0.0.1:443";
    cfg.bandwidth.max_tx = c.max_tx;
    cfg.fast_open = c.fast_open;
    // A rate of "0" means the server names none, which leaves the choice to max_tx.
    http3::Headers answer{{"hysteria-udp", "false"}, {"hysteria-cc-rx", "0"}};
    auto f = asio::co_spawn(lb.io.Executor(),
                            RelayHello(lb.client->GetSession(), cfg, answer, "echo.test:7"),
                            asio::use_future);
    auto got = testutil::Await(lb.io, f);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, std::string(100000, 'h')) << c.name;
    // An Error converts to true when it holds one, so false here means that ServeOne echoed
    // everything and closed its side. Waiting for it also makes the plain read of addr below free
    // of a race, as the coroutine has finished writing.
    EXPECT_FALSE(testutil::Await(lb.io, served)) << c.name;
    EXPECT_EQ(*addr, "echo.test:7");
  }
}

TEST(ClientOnQuicTest, RefusedTargetIsADialError) {
  // With fast open the refusal may surface at a later step than the opening of the relay.
  // RelayHello passes on the error from either, so both runs must end in the same DialError
  // carrying the server's message.
  for (bool fast_open : {false, true}) {
    Loopback lb;
    ASSERT_TRUE(lb.client);
    auto addr = std::make_shared<std::string>();
    auto served =
        asio::co_spawn(lb.io.Executor(), ServeOne(lb.ServerSession(), addr), asio::use_future);
    Config cfg;
    cfg.server_addr = "127.0.0.1:443";
    cfg.fast_open = fast_open;
    auto f = asio::co_spawn(lb.io.Executor(),
                            RelayHello(lb.client->GetSession(), cfg, {}, "refused.test:1"),
                            asio::use_future);
    auto got = testutil::Await(lb.io, f);
    ASSERT_FALSE(got) << fast_open;
    ASSERT_TRUE(errors::As<DialError>(got.error())) << got.error().Message();
    EXPECT_EQ(errors::As<DialError>(got.error())->message, "connection refused");
    // Lets the server coroutine finish before the Loopback is destroyed; its result is not
    // checked.
    testutil::Await(lb.io, served);
  }
}

// A stand-in Hysteria 2 server for the authentication exchange only, on our QUIC and HTTP/3
// server: it answers 233 to the right password with the configured headers, 404 otherwise.
struct AuthServer {
  clock::ManualTime time;
  testutil::IoThread io;
  std::shared_ptr<ep::Server> server;
  // Holds the HTTP/3 connections for as long as the server runs; they are released on the loop in
  // the destructor.
  std::vector<std::shared_ptr<http3::Conn>> conns;
  ep::PeerAddress addr;
  std::string password = "right";
  // Either "auto" or a decimal number, as std::stoull throws on text without one. It is read at
  // each request, so a test can set it after construction.
  std::string rx = "0";
  http3::Headers seen;  // the last request, read on the loop
  // What the last client's handshake showed: its source id's length and announced datagram size.
  size_t client_cid_len = SIZE_MAX;
  // Empty both before a handshake and when the client left the parameter out; client_cid_len,
  // which starts at SIZE_MAX, tells the two apart.
  std::optional<uint64_t> client_datagram_size;

  explicit AuthServer(std::string salamander) {
    ep::ServerSettings s;
    auto sc = std::make_shared<tls13::ServerConfig>();
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {quic::conn::testing::Identity().cert};
    s.tls = sc;
    s.reset_key.fill(4);
    auto spc = ep::ListenUdp(io.Executor(), ep::PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(spc);
    std::shared_ptr<ep::PacketConn> sock = *spc;
    addr = sock->LocalAddress();
    // Only the socket given to the server is wrapped. The address was taken from the plain socket
    // beforehand and is the one clients dial.
    if (!salamander.empty()) {
      auto psk = std::span(reinterpret_cast<const uint8_t*>(salamander.data()), salamander.size());
      sock = *obfs::WrapPacketConnSalamander(sock, psk);
    }
    ep::Server::OnSession on_session = [this](std::shared_ptr<ep::Session> qs,
                                              const ep::PeerAddress&) {
      http3::Conn::ServerOptions o;
      o.on_request = [this](std::shared_ptr<http3::Exchange> e) {
        // Recorded before the check, so refused requests are kept too.
        seen = e->RequestHeaders();
        // All four parts must match: password, authority, path and method. A client that sends the
        // right password to another path gets the same 404 as one with a wrong password.
        bool ok = hyprotocol::AuthRequestFromHeader(seen).auth == password &&
                  hyprotocol::HeaderValue(seen, ":authority") == "hysteria" &&
                  hyprotocol::HeaderValue(seen, ":path") == "/auth" &&
                  hyprotocol::HeaderValue(seen, ":method") == "POST";
        http3::Headers head{{":status", ok ? "233" : "404"}};
        if (ok) {
          // "auto" is sent as rate 0 with the automatic flag set, while "1000" becomes the rate
          // 1000 with the flag clear.
          hyprotocol::AuthResponseToHeader(head, true, rx == "auto" ? 0 : std::stoull(rx),
                                           rx == "auto");
        }
        e->Respond(head, true);
      };
      auto c = http3::Conn::Server(qs, std::move(o));
      EXPECT_TRUE(c);
      if (c) conns.push_back(*c);
    };
    server = io.Run([&]() -> asio::awaitable<std::shared_ptr<ep::Server>> {
      auto ex = co_await asio::this_coro::executor;
      ep::Server::OnHandshake on_handshake = [this](quic::conn::Connection& c,
                                                    const ep::PeerAddress&) {
        // Seen from the server, the destination id is the one the client chose for itself.
        client_cid_len = c.DestinationCid().size();
        client_datagram_size = c.PeerParameters().max_datagram_frame_size;
      };
      co_return ep::Server::Start(ex, sock, s, on_handshake, on_session);
    });
  }
  // The connections are dropped before the server stops, and both happen on the loop that uses
  // them.
  ~AuthServer() {
    io.Run([&]() -> asio::awaitable<void> {
      conns.clear();
      server->Stop();
      co_return;
    });
    testutil::Advance(io, 1s);
  }
};

struct AuthOutcome {
  Result<HandshakeInfo> info;
};

// Goes through the real QuicConnector and HTTP/3 client, unlike RelayHello. On success the
// handshake info is copied out before the client is closed, so the outcome does not depend on the
// connection.
asio::awaitable<AuthOutcome> Authenticate(Config cfg, std::string salamander) {
  auto ex = co_await asio::this_coro::executor;
  auto tls = std::make_shared<tls13::ClientConfig>();
  tls->quic = true;
  tls->server_name = "quic.test";
  tls->roots = quic::conn::testing::Identity().roots;
  tls->alpn = {"h3"};
  QuicConnector connector(ex, tls, salamander);
  auto made = co_await Client::New(ex, cfg, connector);
  if (!made) co_return AuthOutcome{Err(made.error())};
  HandshakeInfo info = made->second;
  made->first->Close();
  co_return AuthOutcome{info};
}

TEST(ClientOnQuicTest, AuthenticatesOverHttp3) {
  struct Case {
    const char* name;
    std::string password;
    std::string server_rx;
    uint64_t max_tx;
    std::string client_salamander, server_salamander;
    std::string want_err;  // empty: success
    uint64_t want_tx;
  };
  // The expected rate follows from both ends: a server rate of 1000 caps a MaxTx of 5000 at 1000,
  // an automatic server gives 0, and a server rate of 0 leaves the client's 7000 as it is.
  const Case cases[] = {
      {"ok, server rate below MaxTx", "right", "1000", 5000, "", "", "", 1000},
      {"ok, automatic server", "right", "auto", 5000, "", "", "", 0},
      {"wrong password", "wrong", "0", 0, "", "", "authentication error, HTTP status code: 404", 0},
      {"salamander both ends", "right", "0", 7000, "cover me", "cover me", "", 7000},
  };
  for (const auto& c : cases) {
    AuthServer srv(c.server_salamander);
    srv.rx = c.server_rx;
    Config cfg;
    cfg.server_addr = "127.0.0.1:" + std::to_string(srv.addr.port());
    cfg.auth = c.password;
    cfg.bandwidth.max_tx = c.max_tx;
    cfg.bandwidth.max_rx = 12345;
    auto f =
        asio::co_spawn(srv.io.Executor(), Authenticate(cfg, c.client_salamander), asio::use_future);
    auto out = testutil::Await(srv.io, f, 5ms, 4000);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(out.info) << c.name;
      EXPECT_EQ(out.info.error().Message(), c.want_err) << c.name;
      EXPECT_TRUE(errors::As<AuthError>(out.info.error())) << c.name;
      // A failed outcome holds no handshake info, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(out.info) << c.name << ": " << out.info.error().Message();
    EXPECT_EQ(out.info->tx, c.want_tx) << c.name;
    // The request handler writes seen on the loop, so the test copies it there too. The 12345
    // expected below is the max_rx set above, which shows that the client announces its receive
    // rate.
    auto seen = srv.io.Run([&]() -> asio::awaitable<http3::Headers> { co_return srv.seen; });
    EXPECT_EQ(hyprotocol::HeaderValue(seen, "hysteria-cc-rx"), "12345") << c.name;
  }
}

// The browser imitation is on unless turned off: an empty client id and the browser's datagram
// size announced; off, an 8-byte id and the size left out (the server assumes 1200).
TEST(ClientOnQuicTest, HandshakeImitatesTheBrowserUnlessTurnedOff) {
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "imitation off" : "imitation on");
    AuthServer srv("");
    Config cfg;
    cfg.server_addr = "127.0.0.1:" + std::to_string(srv.addr.port());
    cfg.auth = "right";
    cfg.quic.disable_chrome_parrot = off;
    auto f = asio::co_spawn(srv.io.Executor(), Authenticate(cfg, ""), asio::use_future);
    auto out = testutil::Await(srv.io, f, 5ms, 4000);
    ASSERT_TRUE(out.info) << out.info.error().Message();
    auto [cid_len, datagram_size] =
        srv.io.Run([&]() -> asio::awaitable<std::pair<size_t, std::optional<uint64_t>>> {
          co_return std::pair(srv.client_cid_len, srv.client_datagram_size);
        });
    // This check also guards the next one: had no handshake been recorded, the length would still
    // be SIZE_MAX and fail here, while an empty datagram size alone would pass as left out.
    EXPECT_EQ(cid_len, off ? 8u : 0u);
    EXPECT_EQ(datagram_size, off ? std::nullopt : std::optional<uint64_t>(65536));
  }
}

// With different passwords neither end can read the other's packets, so the QUIC handshake never
// completes and no HTTP request is sent. The failure is therefore a ConnectError and not an
// AuthError.
TEST(ClientOnQuicTest, SalamanderMismatchIsAConnectError) {
  AuthServer srv("server side");
  Config cfg;
  cfg.server_addr = "127.0.0.1:" + std::to_string(srv.addr.port());
  cfg.auth = "right";
  auto f = asio::co_spawn(srv.io.Executor(), Authenticate(cfg, "client side"), asio::use_future);
  auto out = testutil::Await(srv.io, f, 50ms, 1000);
  ASSERT_FALSE(out.info);
  EXPECT_TRUE(errors::As<ConnectError>(out.info.error())) << out.info.error().Message();
}

}  // namespace
}  // namespace quarl::hysteria2

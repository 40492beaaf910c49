// The client connection against a stand-in for the QUIC and HTTP/3 layers and the server above
// them: the stand-in answers the authentication request as told and plays the server's side of
// every stream (it is a test double, not an independent server).

#include "hysteria/core/hysteria2/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>

#include "common/buf/test_util.h"
#include "common/testutil/testutil.h"
#include "hysteria/core/bbr/bbr.h"
#include "hysteria/core/brutal/brutal.h"
#include "hysteria/core/hyprotocol/protocol.h"
#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

std::string ResponseBytes(bool ok, std::string_view msg) {
  auto b = hyprotocol::EncodeTCPResponse(ok, msg);
  return std::string(b.begin(), b.end());
}

// The server's side of one stream: what it sends is fixed up front; what the client writes is
// kept.
class StubStream : public QuicStream {
 public:
  std::string to_client;
  std::string from_client;
  Error write_err;
  bool closed = false;
  bool write_closed = false;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), to_client.size() - pos_);
    std::memcpy(out.data(), to_client.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Error> Write(std::span<const uint8_t> d) override {
    if (write_err) co_return write_err;
    from_client.append(d.begin(), d.end());
    co_return Error();
  }
  Error CloseWrite() override {
    write_closed = true;
    return Error();
  }
  Error Close() override {
    closed = true;
    return Error();
  }
  void SetReadDeadline(clock::TimePoint) override {}
  void SetWriteDeadline(clock::TimePoint) override {}

 private:
  size_t pos_ = 0;
};

class RecordingHost : public cc::ControllerHost {
 public:
  std::vector<std::unique_ptr<congestion::Controller>> installed;
  void ReplaceCongestionController(std::unique_ptr<congestion::Controller> c) override {
    installed.push_back(std::move(c));
  }
  bool RemoteIsUdp() const override { return true; }
  congestion::ByteCount InitialPacketSize() const override { return 0; }
};

class NoDatagrams : public DatagramIO {
 public:
  Error SendDatagram(std::span<const uint8_t>) override { return Error(); }
  asio::awaitable<Result<Bytes>> ReceiveDatagram() override {
    co_return Err(errors::New("closed"));
  }
};

const Error& StreamLimit() {
  static const Error e = errors::New("too many open streams");
  return e;
}

struct StubServer {
  // The authentication answer; an error instead when `auth_err` is set.
  int status = 233;
  http3::Headers response{{"Hysteria-UDP", "true"}, {"Hysteria-CC-RX", "0"}};
  Error auth_err;
  Error connect_err;
  http3::Headers seen_request;
  // What the server answers on the next streams; a stream-limit error once none is left.
  std::deque<std::shared_ptr<StubStream>> streams;
  std::vector<std::shared_ptr<StubStream>> opened;
  Error open_err;
  RecordingHost host;
  std::optional<uint64_t> close_code;
  int connects = 0;
};

class StubConnection : public QuicConnection {
 public:
  explicit StubConnection(StubServer& s) : s_(s) {}
  asio::awaitable<Result<AuthAnswer>> RoundTrip(http3::Headers h) override {
    s_.seen_request = std::move(h);
    if (s_.auth_err) co_return Err(s_.auth_err);
    co_return AuthAnswer{s_.status, s_.response};
  }
  asio::awaitable<Result<std::shared_ptr<QuicStream>>> OpenStream() override {
    if (s_.open_err) co_return Err(s_.open_err);
    if (s_.streams.empty()) co_return Err(StreamLimit());
    auto st = s_.streams.front();
    s_.streams.pop_front();
    s_.opened.push_back(st);
    co_return std::shared_ptr<QuicStream>(st);
  }
  bool IsStreamLimit(const Error& err) const override { return err == StreamLimit(); }
  cc::ControllerHost& Controller() override { return s_.host; }
  std::shared_ptr<DatagramIO> Datagrams() override { return std::make_shared<NoDatagrams>(); }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  void Close(uint64_t code, std::string) override { s_.close_code = code; }

 private:
  StubServer& s_;
};

class StubConnector : public Connector {
 public:
  explicit StubConnector(StubServer& s) : s_(s) {}
  asio::awaitable<Result<std::unique_ptr<QuicConnection>>> Connect(const Config&) override {
    ++s_.connects;
    if (s_.connect_err) co_return Err(s_.connect_err);
    co_return std::unique_ptr<QuicConnection>(new StubConnection(s_));
  }

 private:
  StubServer& s_;
};

Config BaseConfig() {
  Config c;
  c.server_addr = "127.0.0.1:8443";
  c.auth = "letmein";
  return c;
}

using Made = Result<std::pair<std::unique_ptr<Client>, HandshakeInfo>>;

Made Connect(StubServer& s, Config c) {
  StubConnector conn(s);
  asio::io_context io;
  auto make = [&]() -> asio::awaitable<Made> {
    co_return co_await Client::New(io.get_executor(), c, conn);
  };
  auto f = asio::co_spawn(io, make, asio::use_future);
  io.run();
  return f.get();
}

template <class T>
T Sync(asio::awaitable<T> a) {
  return testutil::RunCo(std::move(a));
}

TEST(ClientAuthTest, RequestCarriesAuthAndRx) {
  StubServer s;
  Config c = BaseConfig();
  c.bandwidth.max_rx = 12500000;
  auto made = Connect(s, c);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(hyprotocol::HeaderValue(s.seen_request, "Hysteria-Auth"), "letmein");
  EXPECT_EQ(hyprotocol::HeaderValue(s.seen_request, "Hysteria-CC-RX"), "12500000");
  auto pad = hyprotocol::HeaderValue(s.seen_request, "Hysteria-Padding");
  ASSERT_TRUE(pad);
  EXPECT_GE(pad->size(), 256u);
  EXPECT_TRUE(made->second.udp_enabled);
  EXPECT_EQ(made->second.server_addr, "127.0.0.1:8443");
}

TEST(ClientAuthTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(StubServer&, Config&)> setup;
    std::string want;
    bool closed_with_101;
  };
  const Case cases[] = {
      {"wrong password", [](StubServer& s, Config&) { s.status = 404; },
       "authentication error, HTTP status code: 404", true},
      {"status 200", [](StubServer& s, Config&) { s.status = 200; },
       "authentication error, HTTP status code: 200", true},
      {"request fails",
       [](StubServer& s, Config&) {
         s.auth_err = errors::New("timeout: no recent network activity");
       },
       "connect error: timeout: no recent network activity", true},
      {"handshake fails",
       [](StubServer& s, Config&) { s.connect_err = errors::New("CRYPTO_ERROR 0x12a"); },
       "connect error: CRYPTO_ERROR 0x12a", false},
      {"bad config",
       [](StubServer&, Config& c) { c.quic.keep_alive_period = std::chrono::seconds(1); },
       "invalid config: QUICConfig.KeepAlivePeriod: must be between 2s and 60s", false},
  };
  for (const auto& c : cases) {
    StubServer s;
    Config cfg = BaseConfig();
    c.setup(s, cfg);
    auto made = Connect(s, cfg);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Message(), c.want) << c.name;
    EXPECT_EQ(s.close_code == kCloseCodeProtocolError, c.closed_with_101) << c.name;
  }
  StubServer s;
  s.status = 404;
  auto made = Connect(s, BaseConfig());
  ASSERT_FALSE(made);
  ASSERT_TRUE(errors::As<AuthError>(made.error()));
  EXPECT_EQ(errors::As<AuthError>(made.error())->status_code, 404);
}

// The controller the connection runs after authentication, from the server's answer and MaxTx.
TEST(ClientAuthTest, ControllerChoice) {
  enum Want { kNone, kBbr, kBrutal };
  struct Case {
    std::string server_rx;
    uint64_t max_tx;
    std::string type;
    Want want;
    uint64_t tx;
  };
  const Case cases[] = {
      {"0", 0, "", kBbr, 0},
      {"0", 1000, "", kBrutal, 1000},
      {"5000", 1000, "", kBrutal, 1000},  // server's rate above MaxTx
      {"500", 1000, "", kBrutal, 500},    // below
      {"500", 0, "", kBbr, 0},            // server's rate, no MaxTx
      {"auto", 1000, "", kBbr, 0},
      {"auto", 0, "reno", kNone, 0},
      {"0", 0, "reno", kNone, 0},
      {"0", 1000, "reno", kBrutal, 1000},
      {"Auto", 1000, "", kBrutal, 1000},  // not the automatic word: a rate of 0
  };
  for (const auto& c : cases) {
    StubServer s;
    s.response = {{"hysteria-udp", "false"}, {"hysteria-cc-rx", c.server_rx}};
    Config cfg = BaseConfig();
    cfg.bandwidth.max_tx = c.max_tx;
    cfg.congestion.type = c.type;
    auto made = Connect(s, cfg);
    ASSERT_TRUE(made) << c.server_rx;
    EXPECT_EQ(made->second.tx, c.tx) << c.server_rx << "/" << c.max_tx;
    EXPECT_FALSE(made->second.udp_enabled);
    if (c.want == kNone) {
      EXPECT_TRUE(s.host.installed.empty()) << c.server_rx;
      continue;
    }
    ASSERT_EQ(s.host.installed.size(), 1u) << c.server_rx;
    auto* ctl = s.host.installed[0].get();
    if (c.want == kBbr) {
      EXPECT_TRUE(dynamic_cast<bbr::BbrSender*>(ctl)) << c.server_rx << "/" << c.max_tx;
    } else {
      EXPECT_TRUE(dynamic_cast<brutal::BrutalSender*>(ctl)) << c.server_rx << "/" << c.max_tx;
    }
  }
}

struct Connected {
  StubServer s;
  std::unique_ptr<Client> client;
  explicit Connected(bool fast_open, http3::Headers response = {{"Hysteria-UDP", "true"}}) {
    s.response = std::move(response);
    Config c = BaseConfig();
    c.fast_open = fast_open;
    auto made = Connect(s, c);
    EXPECT_TRUE(made);
    if (made) client = std::move(made->first);
  }
  std::shared_ptr<StubStream> Answer(std::string bytes) {
    auto st = std::make_shared<StubStream>();
    st->to_client = std::move(bytes);
    s.streams.push_back(st);
    return st;
  }
};

std::string ReadAll(TCPConn& c) {
  std::string out;
  for (;;) {
    std::array<std::byte, 100> b;
    auto n = Sync(c.Read(b));
    if (!n) break;
    out.append(reinterpret_cast<char*>(b.data()), *n);
  }
  return out;
}

TEST(ClientTCPTest, OpensARelayedStream) {
  Connected c(false);
  auto st = c.Answer(ResponseBytes(true, "") + "reply");
  auto conn = Sync(c.client->TCP("example.com:80"));
  ASSERT_TRUE(conn) << conn.error().Message();
  buf::testing::TextReader req(st->from_client.substr(2));
  EXPECT_EQ(st->from_client.substr(0, 2), "\x44\x01");
  EXPECT_EQ(*Sync(hyprotocol::ReadTCPRequest(req)), "example.com:80");
  std::string hello = "GET /";
  ASSERT_TRUE(Sync((*conn)->Write(std::as_bytes(std::span(hello)))));
  EXPECT_TRUE(st->from_client.ends_with("GET /"));
  EXPECT_EQ(ReadAll(**conn), "reply");
  EXPECT_FALSE(Sync((*conn)->CloseWrite()));
  EXPECT_TRUE(st->write_closed);
  EXPECT_FALSE(st->closed);
  (*conn)->Close();
  EXPECT_TRUE(st->closed);
}

TEST(ClientTCPTest, RefusedTarget) {
  for (bool fast_open : {false, true}) {
    Connected c(fast_open);
    auto st = c.Answer(ResponseBytes(false, "connection refused"));
    auto conn = Sync(c.client->TCP("127.0.0.1:1"));
    if (!fast_open) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), "dial error: connection refused");
      EXPECT_TRUE(st->closed);
      continue;
    }
    // With fast open the stream comes back at once; the failure shows on the first Read.
    ASSERT_TRUE(conn);
    std::string early = "early";
    EXPECT_TRUE(Sync((*conn)->Write(std::as_bytes(std::span(early)))));
    EXPECT_TRUE(st->from_client.ends_with("early"));
    std::array<std::byte, 10> b;
    auto n = Sync((*conn)->Read(b));
    ASSERT_FALSE(n);
    ASSERT_TRUE(errors::As<DialError>(n.error()));
    EXPECT_EQ(errors::As<DialError>(n.error())->message, "connection refused");
  }
}

TEST(ClientTCPTest, ErrorKinds) {
  {
    Connected c(false);  // no stream left: the peer's limit
    auto conn = Sync(c.client->TCP("a:1"));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), StreamLimit());  // busy, not dead
    EXPECT_FALSE(errors::As<ClosedError>(conn.error()));
  }
  {
    Connected c(false);
    c.s.open_err = errors::New("idle timeout");
    auto conn = Sync(c.client->TCP("a:1"));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(errors::As<ClosedError>(conn.error()));
    EXPECT_EQ(conn.error().Message(), "connection closed: idle timeout");
  }
  {
    Connected c(false);
    auto st = c.Answer("");
    st->write_err = errors::New("stream reset");
    auto conn = Sync(c.client->TCP("a:1"));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(errors::As<ClosedError>(conn.error()));
    EXPECT_TRUE(st->closed);
  }
  {
    Connected c(false);
    auto st = c.Answer("");  // the stream ends before the response
    auto conn = Sync(c.client->TCP("a:1"));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(errors::As<ClosedError>(conn.error()));
    EXPECT_TRUE(st->closed);
  }
}

TEST(ClientUDPTest, RefusedWhenTheServerRelaysNone) {
  Connected c(false, {{"Hysteria-UDP", "false"}});
  auto u = c.client->UDP();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "dial error: UDP not enabled");
  c.Answer(ResponseBytes(true, ""));
  EXPECT_TRUE(Sync(c.client->TCP("a:1")));  // TCP still works
}

TEST(ClientCloseTest, LaterCallsFailClosed) {
  Connected c(false);
  EXPECT_FALSE(c.client->Close());
  EXPECT_EQ(c.s.close_code, kCloseCodeOK);
  EXPECT_FALSE(c.client->Close());
  auto t = Sync(c.client->TCP("a:1"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(errors::As<ClosedError>(t.error()));
  auto u = c.client->UDP();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "connection closed");
}

}  // namespace
}  // namespace quarl::hysteria2

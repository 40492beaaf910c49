#include "transport/protocols/websocket/websocket.h"

#include <gtest/gtest.h>

#include "common/testutil/testutil.h"
#include "transport/http1/base64.h"
#include "transport/http1/test_peer.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"
#include "transport/protocols/websocket/close_status.h"

namespace quarl::websocket {
namespace {

namespace asio = boost::asio;
using http1::testing::HeaderValue;
using http1::testing::LoopbackDialer;
using http1::testing::RawPeer;

std::span<const std::byte> B(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

WebsocketConfig Config(std::string path, int max_early = 0, std::string header = "") {
  WebsocketConfig c;
  c.set_path(std::move(path));
  c.set_max_early_data(max_early);
  c.set_early_data_header_name(std::move(header));
  return c;
}

TEST(Websocket, NormalizedPath) {
  EXPECT_EQ(NormalizedPath(""), "/");
  EXPECT_EQ(NormalizedPath("ws"), "/ws");
  EXPECT_EQ(NormalizedPath("/ws"), "/ws");
  EXPECT_EQ(NormalizedPath("/ws/"), "/ws/");
  EXPECT_EQ(NormalizedPath("a?b=c"), "/a?b=c");
}

TEST(Websocket, UriHostPart) {
  auto d = [](std::string host, uint16_t port) {
    auto a = net::ParseDestination("tcp:" + host + ":" + std::to_string(port));
    return *a;
  };
  struct Case {
    net::Destination dst;
    bool secure;
    std::string want;
  };
  for (const Case& c : {
           Case{d("example.com", 80), false, "ws://example.com/p"},
           Case{d("example.com", 443), true, "wss://example.com/p"},
           Case{d("example.com", 80), true, "wss://example.com:80/p"},
           Case{d("example.com", 443), false, "ws://example.com:443/p"},
           Case{d("1.2.3.4", 8080), false, "ws://1.2.3.4:8080/p"},
           Case{d("[::1]", 443), true, "wss://[::1]/p"},
           Case{d("[::1]", 8443), true, "wss://[::1]:8443/p"},
       }) {
    EXPECT_EQ(Uri(c.dst, c.secure, "p"), c.want);
  }
}

http1::Request Req(std::string target, std::vector<std::pair<std::string, std::string>> h = {}) {
  http1::Request r;
  r.method(boost::beast::http::verb::get);
  r.target(target);
  for (auto& [k, v] : h) r.insert(k, v);
  return r;
}

TEST(Websocket, RouteRequest) {
  struct Case {
    std::string name;
    WebsocketConfig config;
    http1::Request req;
    int status;
    std::string early;
    std::string echo;
  };
  const std::string text = "QUJD";
  for (const Case& c : {
           Case{"exact", Config("ws"), Req("/ws"), 0, "", ""},
           Case{"query ignored", Config("/ws"), Req("/ws?x=1"), 0, "", ""},
           Case{"other path", Config("/ws"), Req("/wsx"), 404, "", ""},
           Case{"no trailing slash added", Config("/ws"), Req("/ws/"), 404, "", ""},
           Case{"empty is root", Config(""), Req("/"), 0, "", ""},
           Case{"early in path", Config("/ws", 16), Req("/ws" + text), 0, text, ""},
           Case{"early in path with query", Config("/ws", 16), Req("/wsAB?c=d"), 0, "AB?c=d", ""},
           Case{"early path prefix missing", Config("/ws", 16), Req("/w"), 404, "", ""},
           Case{"early in header", Config("/ws", 16, "X-Early"), Req("/ws", {{"x-early", text}}), 0,
                text, ""},
           Case{"early header path must match", Config("/ws", 16, "X-Early"),
                Req("/wsA", {{"X-Early", text}}), 404, "", ""},
           Case{"protocol echo", Config("/ws", 16, "sec-websocket-protocol"),
                Req("/ws", {{"Sec-WebSocket-Protocol", text}}), 0, text, "Sec-Websocket-Protocol"},
           Case{"header absent", Config("/ws", 16, "X-Early"), Req("/ws"), 0, "", ""},
       }) {
    Route r = RouteRequest(c.config, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.early_text, c.early) << c.name;
    EXPECT_EQ(r.echo_name, c.echo) << c.name;
  }
}

TEST(Websocket, PeerFromForwardedFor) {
  auto socket_peer = *net::ParseDestination("tcp:10.0.0.1:5555");
  struct Case {
    std::string xff;
    std::string want;
  };
  for (const Case& c :
       {Case{"", "10.0.0.1:5555"}, Case{"1.2.3.4", "1.2.3.4:0"},
        Case{"1.2.3.4, 5.6.7.8", "1.2.3.4:0"}, Case{" 2001:db8::1 ,x", "[2001:db8::1]:0"},
        Case{"example.com, 1.2.3.4", "10.0.0.1:5555"}}) {
    auto req = c.xff.empty() ? Req("/") : Req("/", {{"X-Forwarded-For", c.xff}});
    EXPECT_EQ(PeerOf(req, socket_peer).NetAddr(), c.want) << c.xff;
  }
}

class WebsocketTest : public ::testing::Test {
 protected:
  void Start(WebsocketConfig c) {
    auto config = std::make_shared<transport::Config>();
    config->protocol = std::make_shared<WebsocketConfig>(std::move(c));
    auto l = io_.Run(transport::Listen(transport::testing::Loopback(), config));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = *l;
    port_ = listener_->Addr().port.Value();
  }
  void TearDown() override {
    if (listener_) listener_->Close();
  }
  net::Destination Dst() { return transport::testing::Loopback(port_); }

  testutil::IoThread io_;
  std::shared_ptr<LoopbackDialer> socket_ = std::make_shared<LoopbackDialer>();
  std::shared_ptr<i::NetListener> listener_;
  uint16_t port_ = 0;
};

// 20 bytes with 16 of early data: 22 characters in the handshake, 4 bytes as a message after it;
// the server reads 16, then 4.
TEST_F(WebsocketTest, EarlyDataSixteenOfTwenty) {
  for (std::string header : {"", "X-Early", "Sec-WebSocket-Protocol"}) {
    WebsocketConfig c = Config("ws", 16, header);
    Start(c);
    Dialer dialer(c, nullptr, socket_);
    auto conn = io_.Run(dialer.Dial(Context(), Dst()));
    ASSERT_TRUE(conn.has_value());
    std::shared_ptr<buf::Conn> cn = *conn;
    const std::string data = "0123456789abcdefWXYZ";
    auto w = io_.Run(cn->Write(B(data)));
    ASSERT_TRUE(w.has_value()) << header << ": " << w.error().Message();
    EXPECT_EQ(*w, 20u);
    auto server = io_.Run(listener_->Accept());
    ASSERT_TRUE(server.has_value());
    std::array<std::byte, 64> buf;
    auto r1 = io_.Run((*server)->Read(buf));
    ASSERT_TRUE(r1.has_value());
    EXPECT_EQ(*r1, 16u);
    EXPECT_EQ(io_.Run(transport::testing::ReadN(**server, 4)), "WXYZ");
    std::string back = "reply";
    ASSERT_TRUE(io_.Run((*server)->Write(B(back))).has_value());
    EXPECT_EQ(io_.Run(transport::testing::ReadN(*cn, 5)), "reply");
    cn->Close();
    (*server)->Close();
    listener_->Close();
    listener_.reset();
  }
}

// What goes on the wire in the handshake with early data in the path and in a header.
TEST_F(WebsocketTest, EarlyDataOnTheWire) {
  const std::string data = "0123456789abcdefWXYZ";
  const std::string text = http1::EncodeBase64Url(B(data.substr(0, 16)), false);
  ASSERT_EQ(text.size(), 22u);
  for (std::string header : {"", "x-early"}) {
    RawPeer peer;
    WebsocketConfig c = Config("/ws", 16, header);
    c.set_host("front.example");
    auto* h = c.add_header();
    h->set_key("x-custom");
    h->set_value("1");
    Dialer dialer(c, nullptr, socket_);
    auto conn = io_.Run(dialer.Dial(Context(), transport::testing::Loopback(peer.Port())));
    ASSERT_TRUE(conn.has_value());
    std::shared_ptr<buf::Conn> cn = *conn;
    auto w = testutil::Start(io_.NewStrand(), cn->Write(B(data)));
    peer.Accept();
    std::string head = peer.ReadHead();
    if (header.empty()) {
      EXPECT_TRUE(head.starts_with("GET /ws" + text + " HTTP/1.1\r\n")) << head;
    } else {
      EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\n")) << head;
      EXPECT_EQ(HeaderValue(head, "X-Early"), text);
    }
    EXPECT_EQ(HeaderValue(head, "Host"), "front.example");
    EXPECT_EQ(HeaderValue(head, "X-Custom"), "1");
    EXPECT_EQ(HeaderValue(head, "User-Agent"), "Go-http-client/1.1");
    peer.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    auto r = w.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with(
        "Unable to proceed with delayed write\n"
        "failed to dial to (ws://127.0.0.1:" +
        std::to_string(peer.Port()) + "/ws) with early data: 404 Not Found"))
        << r.error().Message();
    EXPECT_EQ(socket_->Dials(), header.empty() ? 1 : 2);
  }
}

// Exactly one Host header goes out: the configured host wins over a configured Host header (any
// case), which wins over the URI's host.
TEST_F(WebsocketTest, OneHostHeader) {
  struct Case {
    std::string name;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // empty: the URI's
  } cases[] = {
      {"configured host and a Host header",
       "front.example",
       {{"Host", "back.example"}},
       "front.example"},
      {"a Host header alone, in lower case", "", {{"host", "back.example"}}, "back.example"},
      {"two Host headers", "", {{"HOST", "one.example"}, {"Host", "two.example"}}, "one.example"},
      {"neither", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    WebsocketConfig config = Config("/ws", 0, "");
    config.set_host(c.host);
    for (const auto& [k, v] : c.headers) {
      auto* h = config.add_header();
      h->set_key(k);
      h->set_value(v);
    }
    Dialer dialer(config, nullptr, socket_);
    auto conn = testutil::Start(io_.NewStrand(),
                                dialer.Dial(Context(), transport::testing::Loopback(peer.Port())));
    peer.Accept();
    std::string head = peer.ReadHead();
    std::string lower = head;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    size_t hosts = 0;
    for (size_t at = lower.find("\r\nhost:"); at != std::string::npos;
         at = lower.find("\r\nhost:", at + 1)) {
      ++hosts;
    }
    EXPECT_EQ(hosts, 1u) << head;
    EXPECT_EQ(HeaderValue(head, "Host"),
              c.want.empty() ? "127.0.0.1:" + std::to_string(peer.Port()) : c.want);
    peer.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(conn.get().has_value());
  }
}

TEST_F(WebsocketTest, ProtocolEcho) {
  struct Case {
    std::string header;
    bool echoed;
  };
  for (const Case& c : {Case{"Sec-WebSocket-Protocol", true}, Case{"X-Early", false}}) {
    Start(Config("/", 16, c.header));
    RawPeer peer;
    peer.Connect(port_);
    peer.Send(
        "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
        c.header + ": QUJD\r\n\r\n");
    std::string head = peer.ReadHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    EXPECT_EQ(HeaderValue(head, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(HeaderValue(head, "Sec-WebSocket-Protocol"), c.echoed ? "QUJD" : "<none>");
    auto server = io_.Run(listener_->Accept());
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(io_.Run(transport::testing::ReadN(**server, 3)), "ABC");
    // Close sends 88 02 03 E8 (status 1000, unmasked from a server), then ends the stream.
    EXPECT_FALSE((*server)->Close());
    EXPECT_EQ(peer.ReadAll(), std::string("\x88\x02\x03\xe8", 4));
    listener_->Close();
    listener_.reset();
  }
}

TEST_F(WebsocketTest, WrongPathIs404) {
  Start(Config("/ws"));
  RawPeer peer;
  peer.Connect(port_);
  peer.Send(
      "GET /other HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_TRUE(peer.ReadHead().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

// Messages both ways; CloseWrite leaves writing open; a close from the peer ends reads with 1000.
TEST_F(WebsocketTest, MessagesAndClose) {
  Start(Config("/ws"));
  Dialer dialer(Config("ws"), nullptr, socket_);
  auto conn = io_.Run(dialer.Dial(Context(), Dst()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  std::shared_ptr<buf::Conn> cn = *conn;
  auto server = io_.Run(listener_->Accept());
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)->RemoteAddr().address, net::Address::LocalHostIP());
  EXPECT_FALSE(io_.Run(cn->CloseWrite()));
  std::string big(100000, 'q');
  ASSERT_TRUE(io_.Run(cn->Write(B(big))).has_value());
  EXPECT_EQ(io_.Run(transport::testing::ReadN(**server, big.size())), big);
  cn->Close();
  std::array<std::byte, 16> b;
  auto r = io_.Run((*server)->Read(b));
  ASSERT_FALSE(r.has_value());
  const CloseStatus* st = errors::As<CloseStatus>(r.error());
  ASSERT_NE(st, nullptr) << r.error().Message();
  EXPECT_EQ(st->code, 1000);
  (*server)->Close();
}

// A Close while a large message is still being written: the close frame follows the whole message
// instead of landing inside it, and a write after the Close is refused.
TEST_F(WebsocketTest, CloseFrameWaitsForTheWriteInProgress) {
  Start(Config("/ws"));
  Dialer dialer(Config("ws"), nullptr, socket_);
  auto conn = io_.Run(dialer.Dial(Context(), Dst()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  std::shared_ptr<buf::Conn> cn = *conn;
  auto server = io_.Run(listener_->Accept());
  ASSERT_TRUE(server.has_value());
  // Far more than the loopback socket buffers hold while the server reads nothing.
  std::string big(32 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  auto written = testutil::Start(io_.NewStrand(), cn->Write(B(big)));
  io_.RunUntilIdle();
  ASSERT_FALSE(testutil::Ready(written));
  EXPECT_FALSE(cn->Close());
  std::string late = "late";
  auto refused = io_.Run(cn->Write(B(late)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "websocket: close sent");
  const std::string got = io_.Run(transport::testing::ReadN(**server, big.size()));
  // Compared whole, not through the library's diff, which cannot take 32 MiB.
  EXPECT_TRUE(got == big) << got.size() << " bytes, ending "
                          << got.substr(got.size() < 80 ? 0 : got.size() - 80);
  auto w = written.get();
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(*w, big.size());
  std::array<std::byte, 16> b;
  auto r = io_.Run((*server)->Read(b));
  ASSERT_FALSE(r.has_value());
  const CloseStatus* st = errors::As<CloseStatus>(r.error());
  ASSERT_NE(st, nullptr) << r.error().Message();
  EXPECT_EQ(st->code, 1000);
  (*server)->Close();
}

// A negative limit sends no early data: the handshake waits for the first write as with early data
// on, but carries nothing of it, in the path or in the header.
TEST_F(WebsocketTest, NegativeEarlyDataLimitSendsNone) {
  for (std::string header : {"", "X-Early"}) {
    RawPeer peer;
    Dialer dialer(Config("/ws", -1, header), nullptr, socket_);
    auto conn = io_.Run(dialer.Dial(Context(), transport::testing::Loopback(peer.Port())));
    ASSERT_TRUE(conn.has_value());
    std::shared_ptr<buf::Conn> cn = *conn;
    const std::string data = "0123456789";
    auto w = testutil::Start(io_.NewStrand(), cn->Write(B(data)));
    peer.Accept();
    std::string head = peer.ReadHead();
    EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\n")) << head;
    EXPECT_EQ(HeaderValue(head, "X-Early"), header.empty() ? "<none>" : "") << head;
    peer.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(w.get().has_value());
  }
}

// Close before the first write of a delayed connection returns at once.
TEST_F(WebsocketTest, DelayedCloseBeforeFirstWrite) {
  Dialer dialer(Config("ws", 16), nullptr, socket_);
  auto conn = io_.Run(dialer.Dial(Context(), transport::testing::Loopback(1)));
  ASSERT_TRUE(conn.has_value());
  std::shared_ptr<buf::Conn> cn = *conn;
  auto read = testutil::Start(io_.NewStrand(), transport::testing::ReadN(*cn, 1));
  EXPECT_EQ(cn->LocalAddr().NetAddr(), "@placeholder");
  EXPECT_EQ(cn->Close().Message(),
            "unable to close delayed dial websocket connection as it do not exist");
  EXPECT_EQ(read.get(), "<unable to read delayed dial websocket connection as it do not exist>");
  EXPECT_EQ(socket_->Dials(), 0);
}

}  // namespace
}  // namespace quarl::websocket

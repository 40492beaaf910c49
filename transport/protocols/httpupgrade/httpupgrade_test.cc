#include "transport/protocols/httpupgrade/httpupgrade.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/buf/writer.h"
#include "common/clock/clock.h"
#include "common/pipe/pipe.h"
#include "common/testutil/testutil.h"
#include "transport/http1/base64.h"
#include "transport/http1/test_peer.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"

namespace quarl::httpupgrade {
namespace {

namespace asio = boost::asio;
using http1::testing::HeaderValue;
using http1::testing::LoopbackDialer;
using http1::testing::RawPeer;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

std::span<const std::byte> B(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

HttpUpgradeConfig Config(int max_early, std::string header = "Sec-Foo", std::string path = "") {
  HttpUpgradeConfig c;
  c.mutable_config()->set_max_early_data(max_early);
  c.mutable_config()->set_early_data_header_name(std::move(header));
  c.mutable_config()->set_path(std::move(path));
  c.mutable_config()->set_host("example.org");
  return c;
}

constexpr std::string_view kOk =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n";

class HttpUpgradeTest : public ::testing::Test {
 protected:
  testutil::IoThread io_;
  std::shared_ptr<LoopbackDialer> socket_ = std::make_shared<LoopbackDialer>();
};

// A first write larger than the limit: the limit's bytes in the header, the rest after the head;
// a write of nothing dials without the header.
TEST_F(HttpUpgradeTest, DelayedDialSplitsTheFirstWrite) {
  struct Case {
    int max_early;
    size_t write;
    size_t in_header;
  };
  for (const Case& c :
       {Case{2048, 3000, 2048}, Case{2048, 100, 100}, Case{2048, 0, 0}, Case{-1, 50, 0}}) {
    RawPeer peer;
    Dialer dialer(Config(c.max_early), nullptr, socket_);
    auto dst = transport::testing::Loopback(peer.Port());
    auto conn = io_.Run(dialer.Dial(Context(), dst));
    ASSERT_TRUE(conn.has_value());
    const std::string data = Pattern(c.write);
    std::shared_ptr<buf::Conn> cn = *conn;
    auto written = testutil::Start(io_.NewStrand(), cn->Write(B(data)));
    peer.Accept();
    std::string head = peer.ReadHead();
    EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\n")) << head;
    EXPECT_EQ(HeaderValue(head, "Host"), "example.org");
    EXPECT_EQ(HeaderValue(head, "Connection"), "upgrade");
    EXPECT_EQ(HeaderValue(head, "Upgrade"), "websocket");
    EXPECT_EQ(HeaderValue(head, "User-Agent"), "Go-http-client/1.1");
    std::string header = HeaderValue(head, "Sec-Foo");
    if (c.in_header == 0) {
      EXPECT_EQ(header, "<none>");
    } else {
      EXPECT_EQ(http1::DecodeBase64Url(header, true).value(), data.substr(0, c.in_header));
    }
    EXPECT_EQ(peer.ReadN(c.write - c.in_header), data.substr(c.in_header));
    peer.Send(std::string(kOk) + "after");
    auto w = written.get();
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    EXPECT_EQ(*w, c.write);
    EXPECT_EQ(io_.Run(transport::testing::ReadN(*cn, 5)), "after");
    cn->Close();
  }
}

TEST_F(HttpUpgradeTest, ReplyForms) {
  struct Case {
    std::string reply;
    bool ok;
  };
  for (const Case& c : {
           Case{std::string(kOk), true},
           Case{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: "
                "Upgrade\r\n\r\n",
                true},
           Case{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, "
                "upgrade\r\n\r\n",
                false},
           Case{"HTTP/1.1 101 switching protocols\r\nUpgrade: websocket\r\nConnection: "
                "upgrade\r\n\r\n",
                false},
           Case{"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n", false},
           Case{"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n", false},
       }) {
    RawPeer peer;
    Dialer dialer(Config(0), nullptr, socket_);
    auto fut = testutil::Start(io_.NewStrand(),
                               dialer.Dial(Context(), transport::testing::Loopback(peer.Port())));
    peer.Accept();
    peer.ReadHead();
    peer.Send(c.reply);
    auto conn = fut.get();
    EXPECT_EQ(conn.has_value(), c.ok) << c.reply;
    if (conn) {
      (*conn)->Close();
    } else {
      EXPECT_EQ(conn.error().Message(), "unrecognized reply");
    }
  }
}

// Without a configured host the request names the destination (an empty Host is refused by
// reverse proxies); configured headers replace the built-in ones under their canonical names.
TEST_F(HttpUpgradeTest, HostAndConfiguredHeaders) {
  RawPeer peer;
  HttpUpgradeConfig c = Config(0, "", "hu?x=1");
  c.mutable_config()->clear_host();
  auto* h = c.mutable_config()->add_header();
  h->set_key("user-agent");
  h->set_value("mine");
  Dialer dialer(c, nullptr, socket_);
  auto fut = testutil::Start(io_.NewStrand(),
                             dialer.Dial(Context(), transport::testing::Loopback(peer.Port())));
  peer.Accept();
  std::string head = peer.ReadHead();
  EXPECT_TRUE(head.starts_with("GET /hu?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(HeaderValue(head, "Host"), "127.0.0.1:" + std::to_string(peer.Port()));
  EXPECT_EQ(HeaderValue(head, "User-Agent"), "mine");
  peer.Send(kOk);
  auto conn = fut.get();
  ASSERT_TRUE(conn.has_value());
  (*conn)->Close();
}

TEST_F(HttpUpgradeTest, EarlyDataWithoutHeaderNameFails) {
  RawPeer peer;
  Dialer dialer(Config(16, ""), nullptr, socket_);
  auto conn = io_.Run(dialer.Dial(Context(), transport::testing::Loopback(peer.Port())));
  ASSERT_TRUE(conn.has_value());
  std::string data = "hello";
  std::shared_ptr<buf::Conn> cn = *conn;
  auto w = io_.Run(cn->Write(B(data)));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "Unable to proceed with delayed write: EarlyDataHeaderName is not set");
}

// Close before the first write: at once, waking a waiting read, with nothing dialled.
TEST_F(HttpUpgradeTest, DelayedCloseBeforeFirstWriteDoesNotWait) {
  Dialer dialer(Config(16), nullptr, socket_);
  auto conn = io_.Run(dialer.Dial(Context(), transport::testing::Loopback(1)));
  ASSERT_TRUE(conn.has_value());
  std::shared_ptr<buf::Conn> cn = *conn;
  EXPECT_FALSE(cn->RemoteAddr().IsValid());
  auto read = testutil::Start(io_.NewStrand(), transport::testing::ReadN(*cn, 1));
  io_.RunUntilIdle();
  EXPECT_FALSE(testutil::Ready(read));
  Error err = cn->Close();
  EXPECT_EQ(err.Message(), "unable to close delayed dial websocket connection as it do not exist");
  EXPECT_EQ(read.get(), "<unable to read delayed dial websocket connection as it do not exist>");
  std::string data = "x";
  auto w = io_.Run(cn->Write(B(data)));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(errors::Is(w.error(), pipe::ErrClosedPipe()));
  EXPECT_EQ(socket_->Dials(), 0);
}

class ServerTest : public HttpUpgradeTest {
 protected:
  // Listens through the transport listener, as an inbound does.
  void Start(HttpUpgradeConfig c) {
    auto config = std::make_shared<transport::Config>();
    config->protocol = std::make_shared<HttpUpgradeConfig>(std::move(c));
    auto l = io_.Run(transport::Listen(transport::testing::Loopback(), config));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = *l;
    port_ = listener_->Addr().port.Value();
  }
  void TearDown() override {
    if (listener_) listener_->Close();
  }
  std::shared_ptr<i::NetListener> listener_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, RequestForms) {
  Start(Config(0));
  struct Case {
    std::string request;
    bool ok;
  };
  for (const Case& c : {
           Case{"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                true},
           Case{"GET /any/path?q HTTP/1.1\r\nHost: other\r\nConnection: upgrade\r\nUpgrade: "
                "WebSocket\r\n\r\n",
                true},
           Case{"POST /x HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", true},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n\r\n", false},
           Case{"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: "
                "websocket\r\n\r\n",
                false},
           Case{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
           Case{"garbage\r\n\r\n", false},
       }) {
    RawPeer peer;
    peer.Connect(port_);
    peer.Send(c.request + "ping");
    if (c.ok) {
      EXPECT_EQ(peer.ReadHead(),
                "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: "
                "websocket\r\n\r\n");
      auto conn = io_.Run(listener_->Accept());
      ASSERT_TRUE(conn.has_value());
      EXPECT_EQ(io_.Run(transport::testing::ReadN(**conn, 4)), "ping");
      (*conn)->Close();
    } else {
      EXPECT_EQ(peer.ReadAll(), "") << c.request;
    }
  }
}

// The early-data header is read only when the server has early data on; a bad value closes.
TEST_F(ServerTest, EarlyDataHeader) {
  struct Case {
    int max_early;
    std::string header;
    std::string want;  // what the stream starts with; empty: closed
  };
  for (const Case& c : {Case{16, "aGVsbG8=", "hello"}, Case{16, "", ""}, Case{0, "aGVsbG8=", ""},
                        Case{16, "aGVsbG8", "<closed>"}, Case{16, "a$==", "<closed>"}}) {
    Start(Config(c.max_early));
    RawPeer peer;
    peer.Connect(port_);
    std::string req = "GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
    if (!c.header.empty()) req += "Sec-Foo: " + c.header + "\r\n";
    peer.Send(req + "\r\n-tail");
    if (c.want == "<closed>") {
      // The answer goes out before the header is decoded; a bad value then ends the connection.
      EXPECT_TRUE(peer.ReadHead().starts_with("HTTP/1.1 101")) << c.header;
      EXPECT_EQ(peer.ReadAll(), "") << c.header;
    } else {
      peer.ReadHead();
      auto conn = io_.Run(listener_->Accept());
      ASSERT_TRUE(conn.has_value());
      std::string want = c.want + "-tail";
      EXPECT_EQ(io_.Run(transport::testing::ReadN(**conn, want.size())), want);
      (*conn)->Close();
    }
    listener_->Close();
    listener_.reset();
  }
}

// Client and server of this package: 3000 bytes with 2048 in the header arrive once, in order.
TEST_F(ServerTest, RoundTripWithEarlyData) {
  Start(Config(2048));
  Dialer dialer(Config(2048), nullptr, socket_);
  auto conn = io_.Run(dialer.Dial(Context(), transport::testing::Loopback(port_)));
  ASSERT_TRUE(conn.has_value());
  std::shared_ptr<buf::Conn> cn = *conn;
  const std::string data = Pattern(3000);
  ASSERT_TRUE(io_.Run(cn->Write(B(data))).has_value());
  auto server = io_.Run(listener_->Accept());
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(io_.Run(transport::testing::ReadN(**server, 3000)), data);
  std::string back = "back";
  ASSERT_TRUE(io_.Run((*server)->Write(B(back))).has_value());
  EXPECT_EQ(io_.Run(transport::testing::ReadN(*cn, 4)), "back");
  EXPECT_TRUE(cn->RemoteAddr().IsValid());
  cn->Close();
  (*server)->Close();
}

// A client that sends nothing holds up nobody and is closed after 4 s.
TEST_F(ServerTest, SilentClientIsClosedAfterFourSeconds) {
  clock::ManualTime time;
  Start(Config(0));
  RawPeer silent;
  silent.Connect(port_);
  ASSERT_TRUE(testutil::Eventually([&] {
    io_.RunUntilIdle();
    return true;
  }));
  RawPeer second;
  second.Connect(port_);
  second.Send("GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_TRUE(second.ReadHead().starts_with("HTTP/1.1 101"));
  auto conn = io_.Run(listener_->Accept());
  ASSERT_TRUE(conn.has_value());
  (*conn)->Close();
  testutil::Advance(io_, std::chrono::seconds(3));
  silent.sock.non_blocking(true);
  char b;
  boost::system::error_code ec;
  silent.sock.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  silent.sock.non_blocking(false);
  testutil::Advance(io_, std::chrono::seconds(1));
  EXPECT_EQ(silent.ReadAll(), "");
}

}  // namespace
}  // namespace quarl::httpupgrade

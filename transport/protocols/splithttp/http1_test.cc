// The XHTTP listener over HTTP/1.1, seen by raw clients on loopback sockets (and curl): the
// handler's statuses and routes as an HTTP/1.1 client meets them, keep-alive, sized and chunked
// bodies, a body read while its response streams, the remote address, and HTTP/1.1 beside h2c
// and TLS on one listener.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/buf/socket_conn.h"
#include "common/clock/clock.h"
#include "common/testutil/testutil.h"
#include "transport/http1/test_peer.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"
#include "transport/protocols/splithttp/listener.h"
#include "transport/protocols/splithttp/test_util.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::splithttp {
namespace {

namespace asio = boost::asio;

const std::string kReferer = "http://a.test/p/?x_padding=" + std::string(150, 'X');

// A blocking HTTP/1.1 client; every read gives up after ten seconds so that a fault fails the
// test instead of hanging it.
struct Client {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  std::string buffered;
  bool eof = false;

  explicit Client(uint16_t port) {
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view s) { asio::write(sock, asio::buffer(s.data(), s.size())); }
  bool Fill() {
    char b[16384];
    boost::system::error_code ec;
    size_t n = sock.read_some(asio::buffer(b), ec);
    if (ec) {
      eof = true;
      return false;
    }
    buffered.append(b, n);
    return true;
  }
  std::string ReadLine() {
    size_t end;
    while ((end = buffered.find("\r\n")) == std::string::npos) {
      if (!Fill()) return "<eof>";
    }
    std::string line = buffered.substr(0, end);
    buffered.erase(0, end + 2);
    return line;
  }
  std::string ReadHead() {
    size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "<eof>";
    }
    std::string head = buffered.substr(0, end + 4);
    buffered.erase(0, end + 4);
    return head;
  }
  std::string ReadN(size_t n) {
    while (buffered.size() < n) {
      if (!Fill()) break;
    }
    std::string out = buffered.substr(0, n);
    buffered.erase(0, out.size());
    return out;
  }
  // The data of the next chunk of a chunked body; "" for the last one (its trailer is read too).
  std::string ReadChunk() {
    std::string size_line = ReadLine();
    if (size_line == "<eof>") return "<eof>";
    size_t size = std::stoul(size_line, nullptr, 16);
    if (size == 0) {
      ReadLine();
      return "";
    }
    std::string data = ReadN(size);
    ReadLine();
    return data;
  }
  // Whether the server has closed the connection (nothing more comes).
  bool Closed() { return buffered.empty() && !Fill() && eof; }
};

int StatusOf(const std::string& head) {
  if (!head.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(head.substr(9, 3));
}

std::string Header(const std::string& head, std::string_view name) {
  return http1::testing::HeaderValue(head, name);
}

// A request with a sized body (also an empty one) or, with `chunked`, the head of a chunked one.
std::string Request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string extra = "", bool chunked = false,
                    std::string_view host = "a.test") {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);
  if (!extra.empty()) r += extra;
  if (chunked) {
    r += "Transfer-Encoding: chunked\r\n\r\n";
    return r;
  }
  if (method != "GET" || !body.empty()) r += fmt::format("Content-Length: {}\r\n", body.size());
  r += "\r\n";
  r += body;
  return r;
}
std::string WithReferer(std::string referer = kReferer) { return "Referer: " + referer + "\r\n"; }
std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};
// A sized answer.
Answer ReadAnswer(Client& c) {
  Answer a;
  a.head = c.ReadHead();
  a.status = StatusOf(a.head);
  std::string len = Header(a.head, "Content-Length");
  if (len != "<none>") a.body = c.ReadN(std::stoul(len));
  return a;
}

class XhttpHttp1Test : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener_) listener_->Close();
    if (adapter_) adapter_->Close();
    io_.Drain();
  }

  void Start(SplitHttpConfig cfg) {
    auto l = testing::ListenLoopback(io_, std::move(cfg), accepted_);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    port_ = listener_->Addr().port.Value();
  }

  std::shared_ptr<buf::Conn> Accepted() { return accepted_.Next(); }
  std::string ReadN(buf::Conn& c, size_t n) { return io_.Run(transport::testing::ReadN(c, n)); }
  void Write(buf::Conn& c, std::string_view s) {
    auto w = io_.Run(c.Write(std::as_bytes(std::span(s))));
    ASSERT_TRUE(w) << w.error().Message();
  }
  // A download GET whose answer head has come; its connection handed to the core.
  std::pair<std::unique_ptr<Client>, std::shared_ptr<buf::Conn>> Download(
      std::string target, std::string extra = WithReferer()) {
    auto c = std::make_unique<Client>(port_);
    c->Send(Request("GET", target, "", extra));
    std::string head = c->ReadHead();
    EXPECT_EQ(StatusOf(head), 200) << head;
    EXPECT_EQ(Header(head, "Transfer-Encoding"), "chunked");
    return {std::move(c), Accepted()};
  }

  testutil::IoThread io_{2};
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<i::NetListener> adapter_;
  uint16_t port_ = 0;
  testing::AcceptedConns accepted_;
};

SplitHttpConfig WithPath(std::string path = "/p") {
  SplitHttpConfig cfg;
  cfg.set_path(std::move(path));
  return cfg;
}

TEST_F(XhttpHttp1Test, PacketUpOverKeepAliveWithSizedAndChunkedPosts) {
  Start(WithPath());
  auto [down, conn] = Download("/p/sess");
  ASSERT_TRUE(conn);
  // Three posts, out of order, one after another on one connection; the middle one chunked.
  Client up(port_);
  up.Send(Request("POST", "/p/sess/2", "!", WithReferer()));
  Answer a = ReadAnswer(up);
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_NE(Header(a.head, "X-Padding"), "<none>");
  up.Send(Request("POST", "/p/sess/0", "", WithReferer(), true) + Chunk("hel") + Chunk("lo ") +
          Chunk(""));
  EXPECT_EQ(ReadAnswer(up).status, 200);
  up.Send(Request("POST", "/p/sess/1", "world", WithReferer()));
  EXPECT_EQ(ReadAnswer(up).status, 200);
  EXPECT_EQ(ReadN(*conn, 12), "hello world!");

  // The download streams back in chunks, each as it is written.
  Write(*conn, "down");
  EXPECT_EQ(down->ReadChunk(), "down");
  Write(*conn, "more");
  EXPECT_EQ(down->ReadChunk(), "more");
  EXPECT_EQ(listener_->Sessions(), 1u);
  // The core's close ends the body; the connection serves on.
  conn->Close();
  EXPECT_EQ(down->ReadChunk(), "");
  EXPECT_TRUE(testutil::Eventually([&] { return listener_->Sessions() == 0; }));
  down->Send(Request("GET", "/elsewhere"));
  EXPECT_EQ(ReadAnswer(*down).status, 404);
  // So does the upload connection, also after a refusal whose body nobody read.
  up.Send(Request("POST", "/p", "unread", WithReferer()));
  EXPECT_EQ(ReadAnswer(up).status, 404);
  up.Send(Request("POST", "/p/other/0", "x", WithReferer()));
  EXPECT_EQ(ReadAnswer(up).status, 200);
}

TEST_F(XhttpHttp1Test, StatusesAsTheClientSeesThem) {
  SplitHttpConfig cfg = WithPath();
  cfg.set_host("a.test");
  cfg.mutable_scmaxeachpostbytes()->set_from(4);
  cfg.mutable_scmaxeachpostbytes()->set_to(4);
  Start(cfg);
  const std::string big_pad = WithReferer("http://a.test/p/?x_padding=" + std::string(1001, 'X'));
  struct Case {
    std::string method, target, body, extra, host;
    int status;
    bool padded;
  } cases[] = {
      {"POST", "/p/s/0", "1234", WithReferer(), "a.test", 200, true},
      {"POST", "/p/s/1", "12345", WithReferer(), "a.test", 413, true},
      {"POST", "/p", "x", WithReferer(), "a.test", 404, false},
      {"GET", "/q/s", "", WithReferer(), "a.test", 404, false},
      {"POST", "/p/s/2", "x", big_pad, "a.test", 400, true},
      {"POST", "/p/s/2", "x", "", "a.test", 400, true},
      {"POST", "/p/s/x", "x", WithReferer(), "a.test", 500, true},
      {"PUT", "/p/s", "x", WithReferer(), "a.test", 405, true},
      {"POST", "/p/h/0", "x", WithReferer(), "b.test", 404, false},
      {"POST", "/p/h/0", "x", WithReferer(), "A.Test:8443", 200, true},
      {"POST", "/p/h/1", "x", WithReferer(), "A.TEST", 200, true},
      // An absolute target names the host itself.
      {"POST", "http://A.test:80/p/h/3", "x", WithReferer(), "b.test", 200, true},
      // The padding may ride in the URL's own query instead of a Referer.
      {"POST", "/p/h/2?x_padding=" + std::string(100, 'X'), "x", "", "a.test", 200, true},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.Send(Request(c.method, c.target, c.body, c.extra, false, c.host));
    Answer a = ReadAnswer(cl);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.host;
    EXPECT_EQ(Header(a.head, "X-Padding") != "<none>", c.padded) << c.target;
    EXPECT_EQ(Header(a.head, "Content-Length"), "0") << c.target;
  }
  // The second stream-up upload of a session is refused.
  Client first(port_);
  first.Send(Request("POST", "/p/u", "", WithReferer(), true));
  EXPECT_EQ(StatusOf(first.ReadHead()), 200);
  Client second(port_);
  second.Send(Request("POST", "/p/u", "", WithReferer(), true) + Chunk(""));
  EXPECT_EQ(ReadAnswer(second).status, 409);
}

TEST_F(XhttpHttp1Test, StreamOneReadsTheBodyWhileTheResponseStreams) {
  Start(WithPath());
  Client c(port_);
  c.Send(Request("POST", "/p/", "", WithReferer(), true) + Chunk("ping"));
  std::string head = c.ReadHead();
  ASSERT_EQ(StatusOf(head), 200) << head;
  EXPECT_EQ(Header(head, "Content-Type"), "text/event-stream");
  auto conn = Accepted();
  ASSERT_TRUE(conn);
  EXPECT_EQ(ReadN(*conn, 4), "ping");
  Write(*conn, "pong");
  EXPECT_EQ(c.ReadChunk(), "pong");
  c.Send(Chunk("again"));
  EXPECT_EQ(ReadN(*conn, 5), "again");
  // The upload ends; the download goes on.
  c.Send(Chunk(""));
  std::array<std::byte, 8> b;
  auto r = io_.Run(conn->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), errors::Eof())) << r.error().Message();
  Write(*conn, "bye");
  EXPECT_EQ(c.ReadChunk(), "bye");
  conn->Close();
  EXPECT_EQ(c.ReadChunk(), "");
  // A sized stream-one upload on the same connection.
  c.Send(Request("POST", "/p/", "sized", WithReferer()));
  EXPECT_EQ(StatusOf(c.ReadHead()), 200);
  auto second = Accepted();
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadN(*second, 5), "sized");
  second->Close();
  EXPECT_EQ(c.ReadChunk(), "");
}

TEST_F(XhttpHttp1Test, Http10DownloadEndsWithTheConnection) {
  Start(WithPath());
  Client c(port_);
  c.Send("GET /p/ HTTP/1.0\r\n" + WithReferer() + "\r\n");
  std::string head = c.ReadHead();
  ASSERT_EQ(StatusOf(head), 200) << head;
  EXPECT_EQ(Header(head, "Transfer-Encoding"), "<none>");
  EXPECT_EQ(Header(head, "Connection"), "close");
  auto conn = Accepted();
  ASSERT_TRUE(conn);
  Write(*conn, "raw bytes");
  EXPECT_EQ(c.ReadN(9), "raw bytes");
  conn->Close();
  EXPECT_TRUE(c.Closed());
}

TEST_F(XhttpHttp1Test, ClosingTheListenerEndsIdleAndBusyConnections) {
  Start(WithPath());
  Client idle(port_);
  idle.Send(Request("GET", "/elsewhere"));
  EXPECT_EQ(ReadAnswer(idle).status, 404);
  auto [down, conn] = Download("/p/busy");
  ASSERT_TRUE(conn);
  listener_->Close();
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(down->Closed());
  // The core's end of the download ends with it.
  std::array<std::byte, 8> b;
  EXPECT_FALSE(io_.Run(conn->Read(b)));
  conn->Close();
}

TEST_F(XhttpHttp1Test, StreamUpPadsItsResponseOnlyWithAReferer) {
  clock::ManualTime time;
  Start(WithPath());
  auto [down, conn] = Download("/p/su");
  ASSERT_TRUE(conn);
  Client up(port_);
  up.Send(Request("POST", "/p/su", "", WithReferer(), true) + Chunk("up"));
  std::string head = up.ReadHead();
  ASSERT_EQ(StatusOf(head), 200) << head;
  EXPECT_EQ(Header(head, "Cache-Control"), "no-store");
  std::string pad = up.ReadChunk();
  EXPECT_GE(pad.size(), 100u);
  EXPECT_LE(pad.size(), 1000u);
  EXPECT_EQ(pad.find_first_not_of('X'), std::string::npos);
  EXPECT_EQ(ReadN(*conn, 2), "up");
  // The next run comes after the pause (20 to 80 s), not before.
  time.Advance(std::chrono::seconds(80));
  pad = up.ReadChunk();
  EXPECT_GE(pad.size(), 100u);
  EXPECT_EQ(pad.find_first_not_of('X'), std::string::npos);
  // The core's close ends both requests (after the runs that 80 s held: one per 20 s at most).
  conn->Close();
  EXPECT_EQ(down->ReadChunk(), "");
  int runs = 0;
  while (!(pad = up.ReadChunk()).empty() && pad.find_first_not_of('X') == std::string::npos) {
    ++runs;
  }
  EXPECT_EQ(pad, "");
  EXPECT_LE(runs, 3);

  // Padding in the URL and no Referer: nothing is written to the upload's response.
  auto [down2, conn2] = Download("/p/sv");
  ASSERT_TRUE(conn2);
  Client up2(port_);
  up2.Send(Request("POST", "/p/sv?x_padding=" + std::string(200, 'X'), "", "", true) + Chunk("up"));
  EXPECT_EQ(StatusOf(up2.ReadHead()), 200);
  EXPECT_EQ(ReadN(*conn2, 2), "up");
  time.Advance(std::chrono::seconds(100));
  conn2->Close();
  EXPECT_EQ(up2.ReadChunk(), "");
}

TEST_F(XhttpHttp1Test, RemoteAddressFromTheSocketOrXForwardedFor) {
  Start(WithPath());
  struct Case {
    std::string forwarded;  // empty: no header
    std::string want;       // empty: the client's socket address
  } cases[] = {
      {"", ""},
      {"203.0.113.7, 10.0.0.1", "203.0.113.7:0"},
      {" 2001:db8::1 ", "[2001:db8::1]:0"},
      {"proxy.example, 203.0.113.9", ""},
  };
  for (const auto& c : cases) {
    std::string extra = WithReferer();
    if (!c.forwarded.empty()) extra += "X-Forwarded-For: " + c.forwarded + "\r\n";
    auto [client, conn] = Download("/p/", extra);
    ASSERT_TRUE(conn);
    std::string want = c.want;
    if (want.empty()) {
      want = fmt::format("127.0.0.1:{}", client->sock.local_endpoint().port());
    }
    EXPECT_EQ(conn->RemoteAddr().NetAddr(), want) << c.forwarded;
    EXPECT_EQ(conn->LocalAddr().port.Value(), port_);
    conn->Close();
  }
}

TEST_F(XhttpHttp1Test, ClientGoingAwayEndsTheDownload) {
  Start(WithPath());
  auto [down, conn] = Download("/p/gone");
  ASSERT_TRUE(conn);
  EXPECT_EQ(listener_->Sessions(), 1u);
  down->sock.close();
  // The handler ends: the session leaves the table and the core's reads end.
  EXPECT_TRUE(testutil::Eventually([&] { return listener_->Sessions() == 0; }));
  std::array<std::byte, 8> b;
  EXPECT_FALSE(io_.Run(conn->Read(b)));
  conn->Close();
}

TEST_F(XhttpHttp1Test, MalformedRequestsAreRefusedAndClosed) {
  Start(WithPath());
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"not http", "GARBAGE\r\n\r\n", 400},
      {"no host", "GET /p/ HTTP/1.1\r\n\r\n", 400},
      {"head too large",
       "GET /p/ HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"bad chunk size", Request("POST", "/p/", "", WithReferer(), true) + "zz\r\n", 200},
      {"http/2.0 line", "GET /p/ HTTP/2.0\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.Send(c.request);
    std::string head = cl.ReadHead();
    EXPECT_EQ(StatusOf(head), c.status) << c.name << ": " << head;
    if (c.status == 200) {
      // The stream-one request started before its body went wrong: its connection ends.
      auto conn = Accepted();
      ASSERT_TRUE(conn);
      std::array<std::byte, 8> b;
      EXPECT_FALSE(io_.Run(conn->Read(b))) << c.name;
      conn->Close();
      (void)cl.ReadChunk();
    }
    EXPECT_TRUE(cl.Closed()) << c.name;
  }
}

TEST_F(XhttpHttp1Test, ExpectContinue) {
  Start(WithPath());
  auto [down, conn] = Download("/p/e");
  ASSERT_TRUE(conn);
  Client up(port_);
  up.Send("POST /p/e/0 HTTP/1.1\r\nHost: a.test\r\n" + WithReferer() +
          "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(StatusOf(up.ReadHead()), 100);
  up.Send("early");
  EXPECT_EQ(ReadAnswer(up).status, 200);
  EXPECT_EQ(ReadN(*conn, 5), "early");
  conn->Close();
}

TEST_F(XhttpHttp1Test, Http1AndH2cShareTheListenerAndTheSession) {
  Start(WithPath());
  auto [down, conn] = Download("/p/mix");
  ASSERT_TRUE(conn);
  auto ex = io_.NewStrand();
  uint16_t port = port_;
  auto dial = [port, ex]() -> asio::awaitable<Result<std::shared_ptr<http2::Session>>> {
    asio::ip::tcp::socket s(ex);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    co_await s.async_connect(ep, asio::use_awaitable);
    auto tcp = std::make_shared<buf::TcpConn>(std::move(s));
    co_return http2::Session::Client(tcp, ex);
  };
  auto session = io_.Run(asio::co_spawn(ex, dial, asio::use_awaitable));
  ASSERT_TRUE(session) << session.error().Message();
  http2::Request req;
  req.method = "POST";
  req.scheme = "http";
  req.authority = "a.test";
  req.path = "/p/mix/0";
  req.headers = {{"referer", kReferer}};
  auto st = io_.Run((*session)->Open(std::move(req), false));
  ASSERT_TRUE(st);
  std::string body = "via h2";
  auto send = [st = *st, body]() -> asio::awaitable<Error> {
    buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(body)));
    if (Error e = co_await st->WriteMultiBuffer(std::move(mb))) co_return e;
    co_return co_await st->CloseWrite();
  };
  ASSERT_FALSE(io_.Run(send()));
  auto r = io_.Run((*st)->ReadResponse());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ReadN(*conn, 6), "via h2");
  Write(*conn, "via 1.1");
  EXPECT_EQ(down->ReadChunk(), "via 1.1");
  conn->Close();
  (*session)->Close(Error());
}

// Runs a shell command and gives what it printed.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "<popen failed>";
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  ::pclose(f);
  return out;
}

TEST_F(XhttpHttp1Test, CurlReusesItsConnectionForPackets) {
  Start(WithPath());
  auto [down, conn] = Download("/p/curl");
  ASSERT_TRUE(conn);
  std::string base = fmt::format("http://127.0.0.1:{}/p/curl/", port_);
  std::string out = Shell("curl -s --max-time 20 -H 'Referer: " + kReferer +
                          "' --data-binary hello -o /dev/null -o /dev/null"
                          " -w '%{http_code} %{num_connects}\\n' " +
                          base + "0 " + base + "1");
  EXPECT_EQ(out, "200 1\n200 0\n");
  EXPECT_EQ(ReadN(*conn, 10), "hellohello");
  conn->Close();
}

// Over TLS the negotiated protocol picks the server; the listener comes from the transport layer
// as an inbound makes it.
TEST_F(XhttpHttp1Test, TlsAlpnPicksTheProtocol) {
  auto cert = tls::testing::MakeCert({.name = "a.test", .ip = "127.0.0.1"});
  auto config = std::make_shared<transport::Config>();
  auto proto = std::make_shared<SplitHttpConfig>(WithPath());
  config->protocol = proto;
  auto tls = std::make_shared<kivo::transport::security::tls::TlsConfig>();
  auto* c = tls->add_certificates();
  c->set_certificate(cert.cert_pem);
  c->set_key(cert.key_pem);
  config->security = tls;
  auto l = io_.Run(transport::Listen(transport::testing::Loopback(), config));
  ASSERT_TRUE(l) << l.error().Message();
  adapter_ = *l;
  const uint16_t port = adapter_->Addr().port.Value();
  auto dir = std::filesystem::path(::testing::TempDir()) / "xhttp_tls";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << cert.cert_pem;

  struct Case {
    std::string flag, version;
  } cases[] = {{"--http1.1", "1.1"}, {"--http2", "2"}};
  for (const auto& k : cases) {
    // stream-one: curl's POST body is the upload; the core echoes it and closes.
    auto accept = [a = adapter_]() -> asio::awaitable<void> {
      auto conn = co_await a->Accept();
      if (!conn) co_return;
      std::array<std::byte, 5> b;
      size_t got = 0;
      while (got < b.size()) {
        auto n = co_await (*conn)->Read(std::span(b).subspan(got));
        if (!n) break;
        got += *n;
      }
      (void)co_await (*conn)->Write(std::span(b).first(got));
      (*conn)->Close();
    };
    auto done = asio::co_spawn(io_.NewStrand(), accept, asio::use_future);
    std::string out = Shell(fmt::format(
        "curl -s --max-time 20 {} --cacert {} --resolve a.test:{}:127.0.0.1 -H 'Referer: {}' "
        "--data-binary hello -w ' %{{http_code}} %{{http_version}}' https://a.test:{}/p/",
        k.flag, (dir / "ca.pem").string(), port, kReferer, port));
    EXPECT_EQ(out, "hello 200 " + k.version) << k.flag;
    done.wait();
  }
}

}  // namespace
}  // namespace quarl::splithttp

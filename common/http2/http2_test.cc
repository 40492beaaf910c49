// A client and a server session of this layer talking over an in-memory link: requests of any
// method, bodies both ways, trailers, resets, PING, GOAWAY, the window holding a slow reader back
// and the request-head limit; and the reading of cleartext connection heads.

#include "common/http2/http2.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/task/task.h"
#include "common/testutil/noting_conn.h"
#include "common/testutil/testutil.h"

namespace quarl::http2 {
namespace {

namespace asio = boost::asio;

constexpr size_t kTotal = 24 << 20;  // beyond both windows

buf::MultiBuffer Bytes(std::string_view s) {
  return buf::MergeBytes(
      buf::MultiBuffer(),
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size()));
}

std::string Text(buf::MultiBuffer mb) {
  std::string out(size_t(mb.Len()), '\0');
  mb.Copy(std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), out.size()));
  mb.Release();
  return out;
}

// Reads a stream's body to its end; the error when it ends otherwise.
asio::awaitable<Result<std::string>> ReadAll(std::shared_ptr<Stream> s) {
  std::string out;
  for (;;) {
    auto r = co_await s->ReadMultiBuffer();
    if (!r) {
      if (errors::Is(r.error(), errors::Eof())) co_return out;
      co_return Err(r.error());
    }
    out += Text(std::move(*r));
  }
}

// The server of these tests: echoes the body of POST /echo with a trailer, answers 404 to
// everything else.
asio::awaitable<void> Echo(std::shared_ptr<Stream> s) {
  const Request& req = s->RequestHead();
  if (req.path != "/echo") {
    Response answer{404, {}};
    (void)co_await s->Respond(std::move(answer), true);
    co_return;
  }
  Headers h = {Header{"content-type", "text/plain"}, Header{"x-method", req.method}};
  if (const std::string* v = FindHeader(req.headers, "x-tag")) h.push_back({"x-tag", *v});
  Response answer{200, h};
  if (Error e = co_await s->Respond(std::move(answer))) co_return;
  for (;;) {
    auto r = co_await s->ReadMultiBuffer();
    if (!r) break;
    if (Error e = co_await s->WriteMultiBuffer(std::move(*r))) co_return;
  }
  Headers trailers = {Header{"grpc-status", "0"}, Header{"grpc-message", "fine"}};
  (void)co_await s->End(std::move(trailers));
}

struct Pair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
  std::shared_ptr<pipe::Link> client_end, server_end;
};

Pair Connect(testutil::IoThread& io, Handler h, Settings server_settings = {}) {
  auto [c, s] = pipe::NewLinks(64 * 1024, false);
  auto cc = std::make_shared<pipe::LinkConn>(c, net::Destination{}, net::Destination{}, false);
  auto sc = std::make_shared<pipe::LinkConn>(s, net::Destination{}, net::Destination{}, false);
  auto server = Session::Server(sc, io.NewStrand(), std::move(h), server_settings);
  EXPECT_TRUE(server);
  auto client = Session::Client(cc, io.NewStrand());
  EXPECT_TRUE(client);
  return Pair{*client, *server, c, s};
}

class Http2Test : public ::testing::Test {
 protected:
  void TearDown() override {
    if (p_.client) p_.client->Close();
    if (p_.server) p_.server->Close();
    io_.Drain();
  }
  testutil::IoThread io_{2};
  Pair p_;
};

TEST_F(Http2Test, RequestBodiesBothWaysAndTrailers) {
  p_ = Connect(io_, Echo);
  auto run = [this]() -> asio::awaitable<void> {
    Headers tags = {Header{"X-Tag", "one"}, Header{"x-tag", "two"}};
    Request req{"POST", "https", "a.test", "/echo", tags};
    auto s = co_await p_.client->Open(req);
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_FALSE(co_await (*s)->WriteMultiBuffer(Bytes("hello, ")));
    EXPECT_FALSE(co_await (*s)->WriteMultiBuffer(Bytes("world")));
    EXPECT_FALSE(co_await (*s)->CloseWrite());
    auto head = co_await (*s)->ReadResponse();
    EXPECT_TRUE(head);
    if (!head) co_return;
    EXPECT_EQ(head->status, 200);
    const std::string* m = FindHeader(head->headers, "X-Method");
    EXPECT_TRUE(m && *m == "POST");
    const std::string* tag = FindHeader(head->headers, "x-tag");
    EXPECT_TRUE(tag && *tag == "two");  // the last value wins
    auto body = co_await ReadAll(*s);
    EXPECT_TRUE(body);
    EXPECT_EQ(body.value_or(""), "hello, world");
    Headers t = (*s)->Trailers();
    const std::string* status = FindHeader(t, "grpc-status");
    const std::string* msg = FindHeader(t, "grpc-message");
    EXPECT_TRUE(status && *status == "0");
    EXPECT_TRUE(msg && *msg == "fine");
  };
  io_.Run(run);
}

TEST_F(Http2Test, MethodsAndStatuses) {
  p_ = Connect(io_, Echo);
  struct Case {
    std::string method, path;
    bool end;
    int status;
  } cases[] = {
      {"GET", "/other", true, 404},    {"PUT", "/echo", false, 200},
      {"DELETE", "/echo", false, 200}, {"HEAD", "/", true, 404},
      {"CUSTOM", "/echo", false, 200},
  };
  for (const Case& c : cases) {
    auto run = [&]() -> asio::awaitable<void> {
      Request req{c.method, "https", "a.test", c.path, {}};
      auto s = co_await p_.client->Open(std::move(req), c.end);
      EXPECT_TRUE(s);
      if (!s) co_return;
      if (!c.end) (void)co_await (*s)->CloseWrite();
      auto head = co_await (*s)->ReadResponse();
      EXPECT_TRUE(head) << c.method;
      if (head) {
        EXPECT_EQ(head->status, c.status) << c.method << " " << c.path;
      }
      auto body = co_await ReadAll(*s);
      EXPECT_TRUE(body) << c.method;
    };
    io_.Run(run);
  }
}

TEST_F(Http2Test, LargeBodiesKeepWithinTheWindows) {
  p_ = Connect(io_, Echo);
  auto run = [this]() -> asio::awaitable<void> {
    Request req{"POST", "https", "a.test", "/echo", {}};
    auto s = co_await p_.client->Open(std::move(req));
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto stream = *s;
    auto ex = co_await asio::this_coro::executor;
    auto writer = [stream]() -> asio::awaitable<void> {
      std::string chunk(16 * 1024, 'x');
      for (size_t n = 0; n < kTotal; n += chunk.size()) {
        if (Error e = co_await stream->WriteMultiBuffer(Bytes(chunk))) co_return;
      }
      (void)co_await stream->CloseWrite();
    };
    task::Spawn(ex, writer, "test writer");
    auto head = co_await stream->ReadResponse();
    EXPECT_TRUE(head);
    size_t got = 0;
    for (;;) {
      auto r = co_await stream->ReadMultiBuffer();
      if (!r) {
        EXPECT_TRUE(errors::Is(r.error(), errors::Eof())) << r.error().Message();
        break;
      }
      got += size_t(r->Len());
      r->Release();
    }
    EXPECT_EQ(got, kTotal);
  };
  io_.Run(run);
}

TEST_F(Http2Test, ResetReachesTheOtherSide) {
  auto seen = std::make_shared<std::promise<std::string>>();
  auto handler = [seen](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    Response answer{200, {}};
    (void)co_await s->Respond(std::move(answer));
    auto r = co_await s->ReadMultiBuffer();
    while (r) {
      r->Release();
      r = co_await s->ReadMultiBuffer();
    }
    seen->set_value(r.error().Message());
  };
  p_ = Connect(io_, handler);
  auto run = [this]() -> asio::awaitable<void> {
    Request req{"POST", "https", "a.test", "/", {}};
    auto s = co_await p_.client->Open(std::move(req));
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto head = co_await (*s)->ReadResponse();
    EXPECT_TRUE(head);
    (*s)->Reset(kCancel);
    auto r = co_await (*s)->ReadMultiBuffer();
    EXPECT_FALSE(r);
  };
  io_.Run(run);
  auto f = seen->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "http2: stream reset: CANCEL");
}

TEST_F(Http2Test, PingAndGoAway) {
  p_ = Connect(io_, Echo);
  EXPECT_FALSE(io_.Run(p_.client->Ping()));
  EXPECT_FALSE(io_.Run(p_.server->Ping()));
  EXPECT_TRUE(p_.client->CanTakeNewStream());
  p_.server->GoAway();
  ASSERT_TRUE(testutil::Eventually([&] { return !p_.client->CanTakeNewStream(); }));
  // With no stream open both ends let the connection go.
  ASSERT_TRUE(testutil::Eventually([&] { return p_.client->Closed() && p_.server->Closed(); }));
  EXPECT_FALSE(io_.Run(p_.client->Wait()));
}

TEST_F(Http2Test, ClosedSessionFailsStreams) {
  auto handler = [](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    (void)co_await s->ReadMultiBuffer();  // waits for good
  };
  p_ = Connect(io_, handler);
  auto run = [this]() -> asio::awaitable<void> {
    Request req{"POST", "https", "a.test", "/", {}};
    auto s = co_await p_.client->Open(std::move(req));
    EXPECT_TRUE(s);
    if (!s) co_return;
    p_.client->Close(errors::New("gone"));
    auto head = co_await (*s)->ReadResponse();
    EXPECT_FALSE(head);
    if (!head) {
      EXPECT_EQ(head.error().Message(), "gone");
    }
    EXPECT_TRUE(co_await (*s)->WriteMultiBuffer(Bytes("x")));
    Request get{"GET", "https", "a.test", "/", {}};
    auto again = co_await p_.client->Open(std::move(get), true);
    EXPECT_FALSE(again);
  };
  io_.Run(run);
}

// A session closed from a thread that does not run its loop (a pool or a dialer that ends there)
// closes its connection on that loop, the only one that may touch the connection's socket.
TEST(Http2Close, FromAnotherThreadTheConnectionClosesOnTheSessionsLoop) {
  testutil::IoThread io;
  const std::thread::id loop =
      io.Run([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
  auto [c, s] = pipe::NewLinks(64 * 1024, false);
  auto ours = std::make_shared<testutil::NotingConn>(
      std::make_shared<pipe::LinkConn>(c, net::Destination{}, net::Destination{}, false), loop);
  auto theirs = std::make_shared<pipe::LinkConn>(s, net::Destination{}, net::Destination{}, false);
  auto server = Session::Server(theirs, io.NewStrand(), Echo);
  ASSERT_TRUE(server);
  auto client = Session::Client(ours, io.NewStrand());
  ASSERT_TRUE(client);
  ASSERT_TRUE(testutil::Eventually([&] { return ours->reads.load() > 0; }));

  (*client)->Close();
  // The end reaches the server.
  io.Run((*server)->Wait());
  EXPECT_GE(ours->closes.load(), 1);
  EXPECT_TRUE(ours->on_loop.load()) << "closed on the thread that closed the session";
}

TEST_F(Http2Test, PeerStreamLimitBoundsNewStreams) {
  auto handler = [](std::shared_ptr<Stream> s) -> asio::awaitable<void> {
    (void)co_await s->ReadMultiBuffer();  // holds the stream open until the client ends it
  };
  Settings limited;
  limited.max_concurrent_streams = 2;
  p_ = Connect(io_, handler, limited);
  EXPECT_FALSE(io_.Run(p_.client->Ping()));  // the server's SETTINGS have arrived
  std::vector<std::shared_ptr<Stream>> open;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(p_.client->CanTakeNewStream()) << i;
    Request req{"POST", "https", "a.test", "/", {}};
    auto s = io_.Run(p_.client->Open(std::move(req)));
    ASSERT_TRUE(s);
    open.push_back(*s);
  }
  EXPECT_FALSE(p_.client->CanTakeNewStream());
  EXPECT_EQ(p_.client->ActiveStreams(), 2u);
  open[0]->Reset();
  ASSERT_TRUE(testutil::Eventually([&] { return p_.client->CanTakeNewStream(); }));
}

TEST(Http2HeadTimeout, ConnectionWithoutRequestHeadIsClosed) {
  clock::ManualTime time;
  testutil::IoThread io(1);
  auto [c, s] = pipe::NewLinks(64 * 1024, false);
  auto sc = std::make_shared<pipe::LinkConn>(s, net::Destination{}, net::Destination{}, false);
  auto server = Session::Server(sc, io.NewStrand(), Echo);
  ASSERT_TRUE(server);
  io.Drain();
  time.Advance(kRequestHeadTimeout - std::chrono::milliseconds(1));
  io.Drain();
  EXPECT_FALSE((*server)->Closed());
  time.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testutil::Eventually([&] { return (*server)->Closed(); }));
  c->Interrupt();
}

// A connection that ends before its head stops the head timer too, even when it ends before the
// timer's task has begun to wait, and on an executor that is not a strand.
TEST(Http2HeadTimeout, ConnectionEndedEarlyLeavesNoTimer) {
  clock::ManualTime time;
  testutil::IoThread io(4);
  for (int i = 0; i < 20; ++i) {
    auto [c, s] = pipe::NewLinks(64 * 1024, false);
    c->Interrupt();
    auto sc = std::make_shared<pipe::LinkConn>(s, net::Destination{}, net::Destination{}, false);
    auto server = Session::Server(sc, io.Executor(), Echo);
    ASSERT_TRUE(server);
    ASSERT_TRUE(testutil::Eventually([&] { return (*server)->Closed(); }));
  }
  EXPECT_TRUE(testutil::Eventually([] {
    for (const auto& t : task::LiveTasks()) {
      if (t.live > 0 && t.name == "http2 head timer") return false;
    }
    return true;
  }));
}

TEST(Http2HeadTimeout, SlowUpgradeHeadIsCutOff) {
  clock::ManualTime time;
  testutil::IoThread io(1);
  auto [c, s] = pipe::NewLinks(64 * 1024, false);
  auto sc = std::make_shared<pipe::LinkConn>(s, net::Destination{}, net::Destination{}, false);
  auto served = testutil::Start(io.NewStrand(), ServeCleartext(sc, io.Executor(), Echo));
  buf::MultiBuffer part = Bytes("GET / HTTP/1.1\r\nHost: a.test\r\n");
  EXPECT_FALSE(io.Run(c->WriteMultiBuffer(std::move(part))));
  io.Drain();
  time.Advance(kRequestHeadTimeout - std::chrono::milliseconds(1));
  io.Drain();
  EXPECT_FALSE(testutil::Ready(served));
  time.Advance(std::chrono::milliseconds(1));
  Error e = served.get();
  EXPECT_TRUE(buf::IsTimeout(e)) << e.Message();
  c->Interrupt();
}

TEST(Http2Cleartext, PlainRequestIsAnswered505) {
  testutil::IoThread io(1);
  auto [c, s] = pipe::NewLinks(64 * 1024, false);
  auto sc = std::make_shared<pipe::LinkConn>(s, net::Destination{}, net::Destination{}, false);
  auto served = testutil::Start(io.NewStrand(), ServeCleartext(sc, io.Executor(), Echo));
  buf::MultiBuffer req = Bytes("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_FALSE(io.Run(c->WriteMultiBuffer(std::move(req))));
  EXPECT_TRUE(served.get());
  auto answer = io.Run(c->ReadMultiBuffer());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(Text(std::move(*answer)).starts_with("HTTP/1.1 505 "));
  c->Interrupt();
}

std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(UpgradeHeadTest, Table) {
  using K = UpgradeHead::Kind;
  const std::string up =
      "GET /data HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade, HTTP2-Settings\r\n"
      "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\nX-A: 1\r\n\r\n";
  struct Case {
    std::string name, text;
    std::optional<K> kind;  // none: more bytes needed
  } cases[] = {
      {"empty", "", std::nullopt},
      {"preface part", "PRI * HTTP/2.0\r\n", std::nullopt},
      {"preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nxyz", K::kPreface},
      {"upgrade", up, K::kUpgrade},
      {"upgrade part", up.substr(0, 40), std::nullopt},
      {"no upgrade", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", K::kOther},
      {"upgrade to websocket",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", K::kOther},
      {"no settings", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       K::kOther},
      {"with body",
       "POST / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: \r\nContent-Length: 3\r\n\r\nabc",
       K::kOther},
      {"bad settings",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
       "HTTP2-Settings: AAM*\r\n\r\n",
       K::kBad},
      {"garbage", "\x16\x03\x01\x02\x00 hello\r\n\r\n", K::kBad},
      {"too large", "GET / HTTP/1.1\r\nX: " + std::string(kMaxUpgradeHeadBytes, 'a'), K::kBad},
  };
  for (const Case& c : cases) {
    auto h = ParseUpgradeHead(AsBytes(c.text));
    ASSERT_EQ(h.has_value(), c.kind.has_value()) << c.name;
    if (h) {
      EXPECT_EQ(h->kind, *c.kind) << c.name << " " << h->error;
    }
  }
  auto h = ParseUpgradeHead(AsBytes(up + "PRI"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->consumed, up.size());
  EXPECT_EQ(h->request.method, "GET");
  EXPECT_EQ(h->request.path, "/data");
  EXPECT_EQ(h->request.authority, "a.test");
  EXPECT_EQ(h->settings.size(), 18u);
  ASSERT_EQ(h->request.headers.size(), 1u);
  EXPECT_EQ(h->request.headers[0].name, "x-a");
}

}  // namespace
}  // namespace quarl::http2

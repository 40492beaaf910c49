// HTTP/3 between our client and server over our QUIC, loopback UDP, time on the manual clock.

#include "transport/http3/conn.h"

#include <gtest/gtest.h>

#include "common/clock/timer.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/quic/endpoint/session.h"
#include "transport/security/tls13/config.h"

namespace quarl::http3 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::endpoint::Dir;

// Since i * 13 repeats every 256 bytes, the shifted term adds one per 2048 bytes, so lost or
// swapped blocks show up. With seed 3, bytes 0, 1 and 2048 are 3, 16 and 4; the whole pattern
// repeats only after 524288 bytes.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + seed + (i >> 11));
  return v;
}

// Takes the pointer by value, so the exchange outlives each wait in ReadBody. On an error the
// bytes gathered so far are dropped. There is no deadline: a body that never ends keeps it
// waiting.
asio::awaitable<Result<std::vector<uint8_t>>> ReadBodyAll(std::shared_ptr<Exchange> e) {
  std::vector<uint8_t> out;
  std::array<uint8_t, 8192> buf;
  for (;;) {
    auto n = co_await e->ReadBody(buf);
    if (!n) co_return Err(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// The server echoes POST bodies and answers GET /N with N pattern bytes; a stream that starts
// with 0x401 is taken by the hook, one that starts with 0x402 is refused.
struct H3Pair {
  // Declared first, so manual time is in place before the thread and the connections are made, and
  // is the last member to be destroyed.
  clock::ManualTime time;
  testutil::IoThread io;
  std::shared_ptr<quic::endpoint::Server> server;
  std::shared_ptr<quic::endpoint::Client> client;
  std::shared_ptr<Conn> h3_client;
  // These strong references keep the server's connections alive, since a Conn's own reading tasks
  // hold it weakly.
  std::vector<std::shared_ptr<Conn>> h3_servers;
  // Filled on the loop by on_hooked_data, so tests read it through io.Run. It stays empty with
  // `hand_over`.
  std::map<int64_t, std::vector<uint8_t>> hooked;
  std::map<int64_t, bool> hooked_fin;

  static asio::awaitable<void> Echo(std::shared_ptr<quic::endpoint::Stream> st,
                                    std::vector<uint8_t> head, bool fin) {
    // The bytes HTTP/3 had already read go back first, in order. Write yields an Error, so a true
    // value means failure and ends the echo.
    if (co_await st->Write(head)) co_return;
    std::vector<uint8_t> buf(32 * 1024);
    // If `head` already held the whole stream, `fin` is set and reading is skipped.
    while (!fin) {
      auto n = co_await st->Read(buf);
      if (!n) co_return;
      if (*n == 0) break;
      if (co_await st->Write(std::span<const uint8_t>(buf.data(), *n))) co_return;
    }
    (void)st->CloseWrite();
  }

  // Holds the exchange by value: on_request gets the only lasting reference, and an early return
  // here drops it, which cancels an unfinished stream.
  static asio::awaitable<void> Serve(std::shared_ptr<Exchange> e) {
    std::string method, path;
    for (const Header& h : e->RequestHeaders()) {
      if (h.name == ":method") method = h.value;
      if (h.name == ":path") path = h.value;
    }
    std::vector<uint8_t> body;
    if (method == "POST") {
      // The whole upload is read before the answer starts, so an uploading client needs to read
      // nothing until it is done.
      auto got = co_await ReadBodyAll(e);
      if (!got) co_return;
      body = std::move(*got);
    } else {
      // The path after its slash is the length: "/3000000" gives 3000000 bytes. std::stoul throws
      // on other text, so a GET path must be a number.
      body = Pattern(std::stoul(path.substr(1)), 3);
    }
    Headers head = {{":status", "200"}, {"content-length", std::to_string(body.size())}};
    // An empty body ends with the head, so EndBody must not follow; hence the return below.
    if (e->Respond(head, body.empty())) co_return;
    if (body.empty()) co_return;
    // Pieces of 100000 bytes, 30 of them for a 3000000-byte body. WriteBody may wait between them,
    // which is how a client that does not read slows this loop down.
    for (size_t at = 0; at < body.size(); at += 100000) {
      size_t n = std::min<size_t>(100000, body.size() - at);
      if (co_await e->WriteBody(std::span<const uint8_t>(body.data() + at, n))) co_return;
    }
    (void)e->EndBody();
  }

  // `hand_over`: taken streams are handed over whole and echoed, head included.
  explicit H3Pair(bool hand_over = false) {
    quic::endpoint::ServerSettings s;
    auto sc = std::make_shared<tls13::ServerConfig>();
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {quic::conn::testing::Identity().cert};
    s.tls = sc;
    s.reset_key.fill(3);
    // Port 0 lets the system choose a free port; LocalAddress then gives the client the real one
    // to dial.
    auto spc = quic::endpoint::ListenUdp(
        io.Executor(), quic::endpoint::PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(spc);
    quic::endpoint::PeerAddress addr = (*spc)->LocalAddress();
    quic::endpoint::Server::OnSession on_session = [this, hand_over](
                                                       std::shared_ptr<quic::endpoint::Session> qs,
                                                       const quic::endpoint::PeerAddress&) {
      Conn::ServerOptions o;
      o.on_request = [ex = io.Executor()](std::shared_ptr<Exchange> e) {
        task::Spawn(ex, Serve(e), "serve");
      };
      // Decides on the first varint alone: taken, refused with an error, or left to HTTP/3, which
      // is the case for ordinary requests.
      o.stream_hook = [](int64_t, uint64_t v) -> Result<HookAnswer> {
        if (v == 0x401) return HookAnswer::kTaken;
        if (v == 0x402) return Err(errors::New("refused"));
        return HookAnswer::kNotTaken;
      };
      o.on_hooked_data = [this](int64_t id, std::span<const uint8_t> d, bool fin) {
        auto& b = hooked[id];
        b.insert(b.end(), d.begin(), d.end());
        if (fin) hooked_fin[id] = true;
      };
      if (hand_over) {
        // Once this is set, Conn::Start puts its own collector in place of on_hooked_data, so the
        // handler above is not called.
        o.on_hooked_stream = [ex = io.Executor()](std::shared_ptr<quic::endpoint::Stream> st,
                                                  std::vector<uint8_t> head, bool fin) {
          task::Spawn(ex, Echo(std::move(st), std::move(head), fin), "echo");
        };
      }
      auto c = Conn::Server(qs, std::move(o));
      EXPECT_TRUE(c);
      // Without this the Conn would be freed when `c` goes out of scope, and its accept loops
      // would stop at the next stream.
      if (c) h3_servers.push_back(*c);
    };
    server = io.Run([&]() -> asio::awaitable<std::shared_ptr<quic::endpoint::Server>> {
      auto ex = co_await asio::this_coro::executor;
      co_return quic::endpoint::Server::Start(ex, *spc, s, quic::endpoint::Server::OnHandshake(),
                                              on_session);
    });
    auto cc = std::make_shared<tls13::ClientConfig>();
    cc->quic = true;
    cc->server_name = "quic.test";
    cc->roots = quic::conn::testing::Identity().roots;
    cc->alpn = {"h3"};
    auto cpc = quic::endpoint::ListenUdp(
        io.Executor(), quic::endpoint::PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(cpc);
    auto dial = [pc = *cpc, addr,
                 cc]() -> asio::awaitable<Result<std::shared_ptr<quic::endpoint::Client>>> {
      auto ex = co_await asio::this_coro::executor;
      co_return co_await quic::endpoint::Client::Dial(ex, pc, addr, cc, quic::conn::Options());
    };
    auto f = asio::co_spawn(io.Executor(), dial, asio::use_future);
    auto dialed = testutil::Await(io, f, 50ms, 200);
    EXPECT_TRUE(dialed) << dialed.error().Message();
    // A constructor cannot return the failure, so h3_client is left null and each test asserts it
    // before going on.
    if (!dialed) return;
    client = *dialed;
    h3_client = io.Run([&]() -> asio::awaitable<std::shared_ptr<Conn>> {
      auto c = Conn::Client(client->GetSession());
      EXPECT_TRUE(c);
      co_return c ? *c : nullptr;
    });
  }

  // Closes the client's connection, waits for the end of its closing period and lets it go.
  void CloseClient() {
    // Makes a second call harmless: a test may close the client itself, and the destructor calls
    // this again.
    if (!client) return;
    auto close = [c = client]() -> asio::awaitable<bool> {
      co_await c->Close(0x100, "");
      co_return true;
    };
    auto f = asio::co_spawn(io.Executor(), close, asio::use_future);
    (void)testutil::AwaitSteps(io, f, 10ms, 500);
    client.reset();
  }

  // The HTTP/3 connections go first, on the loop where their state lives, while the QUIC sessions
  // beneath them still exist. The server is stopped before the members its session callback
  // reaches through `this` are destroyed.
  ~H3Pair() {
    io.Run([&]() -> asio::awaitable<void> {
      h3_client.reset();
      h3_servers.clear();
      co_return;
    });
    CloseClient();
    io.Run([&]() -> asio::awaitable<void> {
      server->Stop();
      co_return;
    });
    testutil::Advance(io, 1s);
  }
};

// The download is not read while the upload runs, so its reader pauses at 1 MiB. The upload has to
// get through all the same, which shows that the pause holds up one stream and not the connection.
TEST(Http3ConnTest, RequestsWithStreamingBodiesBothWays) {
  H3Pair p;
  ASSERT_TRUE(p.h3_client);
  auto h3 = p.h3_client;
  auto run = [h3]() -> asio::awaitable<Error> {
    // A download and an upload at the same time.
    auto get = h3->Request({{":method", "GET"},
                            {":scheme", "https"},
                            {":authority", "quic.test"},
                            {":path", "/3000000"}},
                           true);
    if (!get) co_return get.error();
    auto post = h3->Request({{":method", "POST"},
                             {":scheme", "https"},
                             {":authority", "quic.test"},
                             {":path", "/echo"}},
                            false);
    if (!post) co_return post.error();
    std::vector<uint8_t> up = Pattern(2000000, 9);
    // 2000000 bytes make 31 pieces, the last of 33920 bytes. The size differs from the server's
    // 100000, so both directions cut the same data at different places.
    for (size_t at = 0; at < up.size(); at += 65536) {
      size_t n = std::min<size_t>(65536, up.size() - at);
      if (Error e = co_await (*post)->WriteBody(std::span<const uint8_t>(up.data() + at, n))) {
        co_return e;
      }
    }
    if (Error e = (*post)->EndBody()) co_return e;
    // The bodies are read one after the other, so the echo has to wait in its own buffer and
    // stream until the download is done. Seed 3 is the one Serve uses for GET.
    for (auto& [ex, want] :
         {std::make_pair(*get, Pattern(3000000, 3)), std::make_pair(*post, up)}) {
      auto head = co_await ex->ResponseHeaders();
      if (!head) co_return head.error();
      // Relies on Serve putting :status first; the check for an empty list guards the index.
      if (head->empty() || (*head)[0] != Header{":status", "200"}) {
        co_return errors::New("bad status");
      }
      auto body = co_await ReadBodyAll(ex);
      if (!body) co_return body.error();
      if (*body != want) co_return errors::New("body differs");
    }
    co_return Error();
  };
  auto f = asio::co_spawn(p.io.Executor(), run, asio::use_future);
  Error e = testutil::Await(p.io, f);
  EXPECT_FALSE(e) << e.Message();
}

// A response nobody reads fills its exchange's buffer, and the stream's reader pauses. The pause
// holds nothing: an exchange dropped then is freed (its stream cancelled) with the HTTP/3
// connection, and once the QUIC connection has ended its session goes with the last references.
TEST(Http3ConnTest, PausedBodyReaderHoldsNothing) {
  for (bool end_connection : {false, true}) {
    SCOPED_TRACE(end_connection ? "the connection ended first" : "the connection still open");
    H3Pair p;
    ASSERT_TRUE(p.h3_client);
    auto fill = [&p]() -> asio::awaitable<Result<std::shared_ptr<Exchange>>> {
      auto get = p.h3_client->Request({{":method", "GET"},
                              {":scheme", "https"},
                              {":authority", "quic.test"},
                              {":path", "/3000000"}},
                             true);
      if (!get) co_return get;
      clock::Timer tick(co_await asio::this_coro::executor);
      // Reaching 1048576 buffered bytes is exactly the condition on which ReadLoop pauses. The
      // body has 3000000, so the reader cannot have come to its end instead.
      while ((*get)->Buffered() < Exchange::kBodyBuffer) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return get;
    };
    auto f = asio::co_spawn(p.io.NewStrand(), fill, asio::use_future);
    auto got = testutil::Await(p.io, f);
    ASSERT_TRUE(got) << got.error().Message();
    // Weak pointers watch the three objects without keeping them. From here `got` is the test's
    // strong reference to the exchange, and the exchange itself holds the Conn.
    std::weak_ptr<Exchange> exchange = *got;
    std::weak_ptr<Conn> conn = p.h3_client;
    std::weak_ptr<quic::endpoint::Session> session = p.client->GetSession();
    if (end_connection) p.CloseClient();
    p.io.Run([&]() -> asio::awaitable<void> {
      // Dropped on the loop because the exchange's destructor changes the Conn's maps and may
      // cancel the stream. It goes before h3_client, so the Conn is still whole at that point.
      got = Err(errors::New("dropped"));
      p.h3_client.reset();
      co_return;
    });
    // The destructor's Notify has only cancelled the reader's timer. The reader still has to run
    // once, find its weak Conn expired and return, before the checks below mean anything.
    ASSERT_TRUE(p.io.RunUntilIdle());
    EXPECT_TRUE(exchange.expired());
    EXPECT_TRUE(conn.expired());
    // Checked only after a close, because otherwise p.client is still there with its session.
    if (end_connection) EXPECT_TRUE(session.expired());
  }
}

// The hook: 0x401 streams reach it with their bytes intact, other streams stay HTTP/3, and an
// error cancels the stream with 0x10D.
TEST(Http3ConnTest, StreamHookTakesLeavesOrCancels) {
  H3Pair p;
  ASSERT_TRUE(p.h3_client);
  auto qs = p.client->GetSession();
  auto h3 = p.h3_client;
  auto run = [qs, h3]() -> asio::awaitable<Result<uint64_t>> {
    auto taken = co_await qs->OpenStream(Dir::kBidi, false);
    if (!taken) co_return Err(taken.error());
    // A QUIC varint keeps its length in the top two bits: 0x44 is 01 000100, so two bytes, and
    // 0x44 0x01 reads as 0x401. The hook should see these two bytes as well as the text.
    std::vector<uint8_t> tcp = {0x44, 0x01, 'h', 'e', 'l', 'l', 'o'};
    if (Error e = co_await (*taken)->Write(tcp)) co_return Err(e);
    if (Error e = (*taken)->CloseWrite()) co_return Err(e);
    // An ordinary request beside it.
    auto get = h3->Request(
        {{":method", "GET"}, {":scheme", "https"}, {":authority", "quic.test"}, {":path", "/10"}},
        true);
    if (!get) co_return Err(get.error());
    // The request completes on the same connection after a stream was taken, and its first varint
    // must not be mistaken for one of the hook's values.
    auto body = co_await ReadBodyAll(*get);
    if (!body) co_return Err(body.error());
    if (*body != Pattern(10, 3)) co_return Err(errors::New("body differs"));
    auto refused = co_await qs->OpenStream(Dir::kBidi, false);
    if (!refused) co_return Err(refused.error());
    // Decodes to 0x402, for which the hook returns an error.
    std::vector<uint8_t> other = {0x44, 0x02, 'x'};
    if (Error e = co_await (*refused)->Write(other)) co_return Err(e);
    std::array<uint8_t, 16> buf;
    auto n = co_await (*refused)->Read(buf);
    // Even a clean end, a result of 0, counts as a failure here: the read has to end in an error.
    if (n) co_return Err(errors::New("the refused stream was not reset"));
    // If the read failed for a reason other than a reset, there is no code; the 0 then fails the
    // comparison with kHookErrorCode.
    co_return (*refused)->ResetCode().value_or(0);
  };
  auto f = asio::co_spawn(p.io.Executor(), run, asio::use_future);
  auto code = testutil::Await(p.io, f);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, kHookErrorCode);
  auto hooked = p.io.Run(
      [&]() -> asio::awaitable<std::map<int64_t, std::vector<uint8_t>>> { co_return p.hooked; });
  // One entry means that neither the GET nor the refused stream reached on_hooked_data.
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked.begin()->second, (std::vector<uint8_t>{0x44, 0x01, 'h', 'e', 'l', 'l', 'o'}));
}

// A stream handed over whole: the bytes HTTP/3 read before the hook decided come with it, the
// rest is read from the stream by its taker, and requests beside it are still served.
TEST(Http3ConnTest, TakenStreamHandedOverWhole) {
  H3Pair p(true);
  ASSERT_TRUE(p.h3_client);
  auto qs = p.client->GetSession();
  auto h3 = p.h3_client;
  auto run = [qs, h3]() -> asio::awaitable<Error> {
    auto taken = co_await qs->OpenStream(Dir::kBidi, false);
    if (!taken) co_return taken.error();
    std::vector<uint8_t> sent = {0x44, 0x01};
    // With its two-byte prefix the stream is 3000002 bytes, while one ReadLoop read takes at most
    // 16384. So `head` can hold only the start, and Echo must read the rest from the stream
    // itself.
    std::vector<uint8_t> body = Pattern(3000000, 5);
    sent.insert(sent.end(), body.begin(), body.end());
    auto st = *taken;
    auto writer = [st, sent]() -> asio::awaitable<void> {
      for (size_t at = 0; at < sent.size(); at += 50000) {
        size_t n = std::min<size_t>(50000, sent.size() - at);
        if (co_await st->Write(std::span<const uint8_t>(sent.data() + at, n))) co_return;
      }
      (void)st->CloseWrite();
    };
    // Writes beside the reading loop below, because the echo comes back while data is still going
    // out. Sending everything first, with nobody reading the echo, could stall both sides on flow
    // control.
    task::Spawn(co_await asio::this_coro::executor, writer(), "writer");
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) co_return n.error();
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    // The comparison includes the 0x44 0x01 prefix, so it fails if the hook's varint is lost or
    // sent twice. The size in the message tells a short echo from an altered one.
    if (got != sent) co_return errors::New("echo differs: " + std::to_string(got.size()));
    // Sent after the hand-over, when the server has already told its HTTP/3 session that the taken
    // stream is closed; the session must still serve new requests.
    auto get = h3->Request(
        {{":method", "GET"}, {":scheme", "https"}, {":authority", "quic.test"}, {":path", "/10"}},
        true);
    if (!get) co_return get.error();
    auto b = co_await ReadBodyAll(*get);
    if (!b) co_return b.error();
    if (*b != Pattern(10, 3)) co_return errors::New("body differs");
    co_return Error();
  };
  auto f = asio::co_spawn(p.io.Executor(), run, asio::use_future);
  Error e = testutil::Await(p.io, f);
  EXPECT_FALSE(e) << e.Message();
}

}  // namespace
}  // namespace quarl::http3

// The DNS-over-QUIC client against a DoQ responder on our QUIC server, over loopback UDP, time on
// the manual clock.

#include "app/dns/doq.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <set>

#include "app/dns/dns_test_doubles.h"
#include "common/dns/message/message.h"
#include "common/session/session.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "i/testing/testing.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/security/tls13/config.h"

namespace quarl::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ARecord;
using testing::Query;

// A DoQ responder written from RFC 9250: reads each stream's query to its end, answers by the
// question's name: "big.test." announces a 9000-byte reply, anything else gets one A record.
struct DoqResponder {
  std::shared_ptr<quic::endpoint::Server> server;
  quic::endpoint::PeerAddress addr;
  // Read on the loop only.
  std::vector<uint16_t> ids_seen;
  // Stream ids start over on each QUIC connection, so an id alone would merge the first streams of
  // two connections. Pairing it with the connection's address keeps them apart.
  std::set<std::pair<const void*, uint64_t>> streams;  // (connection, stream id)
  std::set<const void*> connections;
  // Gets an entry when a session's accept loop ends, provided the session still has its connection
  // object to ask.
  std::vector<uint64_t> close_codes;

  // The callbacks set up here capture `this`, so the responder must stay at one address and
  // outlive the sessions it serves. A failed ASSERT leaves only this function; the caller carries
  // on.
  void Start(testutil::IoThread& io) {
    quic::endpoint::ServerSettings s;
    auto sc = std::make_shared<tls13::ServerConfig>();
    sc->quic = true;
    sc->alpn = {"doq"};
    sc->certificates = {quic::conn::testing::Identity().cert};
    s.tls = sc;
    s.reset_key.fill(5);
    // Port 0 lets the system pick a free port, so tests do not collide. `addr` reads the chosen
    // one back for the client's destination.
    auto pc = quic::endpoint::ListenUdp(
        io.Executor(), quic::endpoint::PeerAddress(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(pc);
    addr = (*pc)->LocalAddress();
    auto on_session = [this, ex = io.Executor()](std::shared_ptr<quic::endpoint::Session> ss,
                                                 const quic::endpoint::PeerAddress&) {
      connections.insert(ss.get());
      // Handed to co_spawn as a function object, not as a started coroutine, so the captures live
      // as long as the coroutine that uses them. The same goes for `one` below.
      auto serve = [this, ss]() -> asio::awaitable<void> {
        for (;;) {
          auto st = co_await ss->AcceptStream(quic::streams::Dir::kBidi);
          // A failed accept is taken as the end of the session, which is the moment its close code
          // can be read.
          if (!st) {
            if (auto* c = ss->Conn()) close_codes.push_back(c->GetCloseInfo().code);
            co_return;
          }
          // Recorded before the query is read, so a stream counts even when its bytes turn out to
          // be no query.
          streams.insert({ss.get(), (*st)->Id()});
          auto one = [this, s = *st]() -> asio::awaitable<void> {
            std::vector<uint8_t> in;
            std::array<uint8_t, 4096> buf;
            // Collects until a read fails or gives 0 bytes, the end of the client's side. A client
            // that left its side open would get no answer here.
            for (;;) {
              auto n = co_await s->Read(buf);
              if (!n || *n == 0) break;
              in.insert(in.end(), buf.begin(), buf.begin() + long(*n));
            }
            // Without two bytes there is no length prefix to skip. The stream is then dropped
            // unanswered, as it is when the message does not unpack.
            if (in.size() < 2) co_return;
            auto q = dnsmsg::Unpack(std::span<const uint8_t>(in).subspan(2));
            if (!q) co_return;
            ids_seen.push_back(q->header.id);
            std::vector<uint8_t> out;
            // 0x2328 is 9000, and 9000 zero bytes do follow, so the announced length is honest and
            // only its size can make the client refuse it.
            if (q->questions.front().name == "big.test.") {
              out = {0x23, 0x28};
              out.resize(2 + 9000, 0);
            } else {
              dnsmsg::Message r = EmptyReply(*q);
              r.answers.push_back(ARecord(q->questions.front().name, {192, 0, 2, 7}));
              auto w = dnsmsg::Pack(r);
              // The length goes high byte first: a 300-byte message gets 0x01, 0x2c.
              out = {uint8_t(w->size() >> 8), uint8_t(w->size())};
              out.insert(out.end(), w->begin(), w->end());
            }
            (void)co_await s->Write(out);
            (void)s->CloseWrite();
          };
          // Each stream is answered by its own coroutine, so the accept loop is back waiting for
          // the next one while this query is still being read.
          asio::co_spawn(co_await asio::this_coro::executor, one, asio::detached);
        }
      };
      asio::co_spawn(ex, serve, asio::detached);
    };
    // Run hands back the coroutine's result, so the locals captured by reference are still alive
    // while it executes on the loop.
    server = io.Run([&]() -> asio::awaitable<std::shared_ptr<quic::endpoint::Server>> {
      auto ex = co_await asio::this_coro::executor;
      co_return quic::endpoint::Server::Start(ex, *pc, s, {}, on_session);
    });
  }
};

// Members are destroyed in reverse order: the client and the responder go first, then the loop
// thread, and the clock last. Keep the declarations in this order.
struct DoqFixture {
  clock::ManualTime time;
  testutil::IoThread io;
  DoqResponder responder;
  std::shared_ptr<QUICNameServer> ns;

  DoqFixture() {
    responder.Start(io);
    QUICNameServerOption o;
    o.name = "doq-test";
    o.destination = net::Destination{net::ParseAddress("127.0.0.1"),
                                     net::Port(responder.addr.port()), net::Network::UDP};
    auto tls = std::make_shared<tls13::ClientConfig>();
    // The destination is a bare loopback address, so the name to verify is given explicitly. The
    // roots come from the same test identity as the responder's certificate.
    tls->server_name = "quic.test";
    tls->roots = quic::conn::testing::Identity().roots;
    o.tls = tls;
    auto addr = responder.addr;
    auto ex = io.Executor();
    // Replaces the dial over `packet_handler`, which stays unset in this fixture. The captures are
    // copies because the dial runs on the first query, long after the constructor has returned.
    // Each dial binds a fresh local socket.
    o.dial = [addr, ex](std::shared_ptr<const tls13::ClientConfig> cc, quic::conn::Options opt)
        -> asio::awaitable<Result<std::shared_ptr<quic::endpoint::Client>>> {
      auto pc = quic::endpoint::ListenUdp(
          ex, quic::endpoint::PeerAddress(asio::ip::address_v4::loopback(), 0));
      if (!pc) co_return Err(pc.error());
      co_return co_await quic::endpoint::Client::Dial(ex, *pc, addr, cc, opt);
    };
    ns = NewQUICNameServer(o);
  }
  // The client closes first, on the loop its connection lives on, and a second of manual time lets
  // that close play out before the responder stops. A test may have closed the client already, so
  // Close has to bear a second call.
  ~DoqFixture() {
    io.Run([&]() -> asio::awaitable<void> {
      (void)ns->Close();
      co_return;
    });
    testutil::Advance(io, 1s);
    io.Run([&]() -> asio::awaitable<void> {
      responder.server->Stop();
      co_return;
    });
  }

  // Runs one query on the loop and waits for it from the test thread. The coroutine holds its own
  // reference to the server and its own copy of the query.
  Result<dnsmsg::Message> Ask(dnsmsg::Message q) {
    auto s = ns;
    auto run = [s, q]() -> asio::awaitable<Result<dnsmsg::Message>> {
      co_return co_await s->HandleQuery(Context(), q, false);
    };
    auto f = asio::co_spawn(io.Executor(), run, asio::use_future);
    return testutil::Await(io, f);
  }
  // The responder's records change on the loop, so tests read them through here and get a copy by
  // value instead of racing with the sessions.
  template <class T>
  T OnLoop(std::function<T()> fn) {
    return io.Run([&]() -> asio::awaitable<T> { co_return fn(); });
  }
};

TEST(QUICNameServerTest, QueriesGoOutWithIdZeroOnStreamsOfOneConnection) {
  DoqFixture f;
  auto a = f.Ask(Query("a.test.", dnsmsg::kTypeA, 4242));
  ASSERT_TRUE(a) << a.error().Message();
  // The asker gets its own id back, though the server saw 0.
  EXPECT_EQ(a->header.id, 4242);
  ASSERT_EQ(a->answers.size(), 1u);
  auto b = f.Ask(Query("b.test.", dnsmsg::kTypeA, 99));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->header.id, 99);
  // A repeat is answered from the cache.
  auto again = f.Ask(Query("a.test.", dnsmsg::kTypeA, 5));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header.id, 5);
  // Three questions were asked but two ids arrived, both 0: the repeated one never reached the
  // responder. The stream count below agrees.
  EXPECT_EQ(f.OnLoop<std::vector<uint16_t>>([&] { return f.responder.ids_seen; }),
            (std::vector<uint16_t>{0, 0}));
  EXPECT_EQ(f.OnLoop<size_t>([&] { return f.responder.streams.size(); }), 2u);
  EXPECT_EQ(f.OnLoop<size_t>([&] { return f.responder.connections.size(); }), 1u);
  EXPECT_EQ(f.ns->ConnectionsOpened(), 1u);
}

// One pooled buffer has 8192 bytes, 60 of them headroom. A 9000-byte reply would end at 60 + 9000
// = 9060, the number in the expected text.
TEST(QUICNameServerTest, AnOversizedReplyFailsThatQueryOnly) {
  DoqFixture f;
  auto big = f.Ask(Query("big.test.", dnsmsg::kTypeA));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message().rfind("failed to read response: out of bound: 9060", 0), 0u)
      << big.error().Message();
  auto next = f.Ask(Query("a.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(next) << next.error().Message();
  // Still one connection, so the second query reused the one on which the first had failed.
  EXPECT_EQ(f.ns->ConnectionsOpened(), 1u);
}

TEST(QUICNameServerTest, CloseEndsTheConnectionWithNoError) {
  DoqFixture f;
  ASSERT_TRUE(f.Ask(Query("a.test.", dnsmsg::kTypeA)));
  f.io.Run([&]() -> asio::awaitable<void> {
    (void)f.ns->Close();
    co_return;
  });
  // Steps the manual clock by 10 ms, at most 200 times (2 s), and stops at the first recorded
  // code. If none arrives, the comparison below fails instead of the test hanging.
  for (int i = 0; i < 200 && f.OnLoop<size_t>([&] { return f.responder.close_codes.size(); }) == 0;
       ++i) {
    testutil::Advance(f.io, 10ms);
  }
  EXPECT_EQ(f.OnLoop<std::vector<uint64_t>>([&] { return f.responder.close_codes; }),
            (std::vector<uint64_t>{kDoqNoError}));
}

TEST(QUICNameServerTest, RefusesAQueryWithoutAQuestion) {
  DoqFixture f;
  dnsmsg::Message q;
  auto r = f.Ask(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no question in dns message");
  // The refusal comes before any dial, so a malformed query costs no connection.
  EXPECT_EQ(f.ns->ConnectionsOpened(), 0u);
}

TEST(DoqReplyTest, ReaderTexts) {
  dnsmsg::Message q = Query("a.test.", dnsmsg::kTypeA);
  dnsmsg::Message r = EmptyReply(q);
  auto w = dnsmsg::Pack(r);
  std::vector<uint8_t> good = {uint8_t(w->size() >> 8), uint8_t(w->size())};
  good.insert(good.end(), w->begin(), w->end());
  // The rows follow the reader's stages: length, bound, body, unpacking. The two oversized rows
  // hold nothing but the prefix, so their text shows that the bound is checked before the body is
  // read. 0x9c40 is 40000, above 32767, which also proves the length is taken as unsigned. "Cut
  // short" lacks just the last byte its prefix promises.
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error_prefix;  // empty: a reply
  } rows[] = {
      {"a whole reply", good, ""},
      {"one byte", {0x00}, "failed to read response length: "},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1),
       "failed to read response: "},
      {"9000 bytes announced", {0x23, 0x28}, "failed to read response: out of bound: 9060"},
      {"40000 bytes announced", {0x9c, 0x40}, "failed to read response: out of bound: 40060"},
      {"no DNS message", {0x00, 0x03, 1, 2, 3}, "failed to unpack dns quic response: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseDoqReply(row.bytes);
    if (row.error_prefix.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    // Compares the start only, as the cause behind the prefix may vary.
    EXPECT_EQ(got.error().Message().rfind(row.error_prefix, 0), 0u) << got.error().Message();
  }
}

// The default path: the connection's datagrams are a packet session of the handler, to the
// server's address, under the server's name as inbound tag.
TEST(QUICNameServerTest, DatagramsGoThroughThePacketHandler) {
  clock::ManualTime time;
  testutil::IoThread io;
  DoqResponder responder;
  responder.Start(io);
  auto outbound = std::make_shared<i::testing::LinkOutbound>("out");
  QUICNameServerOption o;
  o.name = "doq-handler";
  o.destination = net::Destination{net::ParseAddress("127.0.0.1"), net::Port(responder.addr.port()),
                                   net::Network::UDP};
  auto tls = std::make_shared<tls13::ClientConfig>();
  tls->server_name = "quic.test";
  tls->roots = quic::conn::testing::Identity().roots;
  o.tls = tls;
  // `dial` is left unset, so the connection has to go over this handler.
  o.packet_handler = outbound;
  auto ns = NewQUICNameServer(o);
  // Filled by the relay on the loop, and shared by pointer so that it outlives whichever of the
  // relay and the test ends first.
  struct Seen {
    std::string tag;
    net::Destination dst;
    // The test's network, closed at the end so its tasks end.
    std::shared_ptr<quic::endpoint::PacketConn> socket;
    std::shared_ptr<udp::PacketLink> link;
  };
  auto seen = std::make_shared<Seen>();
  // Plays the network for a single flow: it notes the tag and destination, then carries datagrams
  // between the flow's link and a real UDP socket. Without it the handshake could not finish.
  auto relay = [outbound, seen, to = responder.addr]() -> asio::awaitable<void> {
    auto flow = co_await outbound->NextPacketConn();
    if (!flow) co_return;
    seen->tag = session::InboundTagFromContext(flow->ctx);
    seen->dst = flow->dst;
    auto ex = co_await asio::this_coro::executor;
    auto sock = quic::endpoint::ListenUdp(
        ex, quic::endpoint::PeerAddress(asio::ip::address_v4::loopback(), 0));
    if (!sock) co_return;
    auto link = flow->link;
    auto pc = *sock;
    seen->socket = pc;
    seen->link = link;
    // The way back needs its own coroutine because the loop below keeps waiting on the link.
    auto back = [link, pc, dst = flow->dst]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(2000);
      for (;;) {
        quic::endpoint::PeerAddress from;
        auto n = co_await pc->ReadFrom(buf, from);
        if (!n) co_return;
        udp::Packet p;
        p.payload = buf::Buffer::New();
        p.payload.Write(std::as_bytes(std::span<const uint8_t>(buf.data(), *n)));
        // Replies are labelled with the destination the client dialled, not with the address in
        // `from`.
        p.source = dst;
        if (Error e = co_await link->WritePacket(std::move(p))) co_return;
      }
    };
    asio::co_spawn(ex, back, asio::detached);
    for (;;) {
      auto p = co_await link->ReadPacket();
      if (!p) co_return;
      auto b = p->payload.Bytes();
      (void)co_await pc->WriteTo(
          quic::wire::Bytes(reinterpret_cast<const uint8_t*>(b.data()), b.size()), to);
    }
  };
  asio::co_spawn(io.Executor(), relay, asio::detached);
  auto run = [ns]() -> asio::awaitable<Result<dnsmsg::Message>> {
    co_return co_await ns->HandleQuery(Context(), Query("a.test.", dnsmsg::kTypeA, 31), false);
  };
  auto f = asio::co_spawn(io.Executor(), run, asio::use_future);
  auto r = testutil::Await(io, f);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->header.id, 31);
  auto got = io.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    co_return std::make_pair(seen->tag, seen->dst.String());
  });
  EXPECT_EQ(got.first, "doq-handler");
  EXPECT_EQ(got.second, "127.0.0.1:" + std::to_string(responder.addr.port()));
  // The order matters. The client closes while the relay still runs, so its last datagrams can
  // pass. Closing the socket and the link then makes both pending reads fail, and the final
  // advance lets those coroutines return before the loop goes away.
  io.Run([&]() -> asio::awaitable<void> {
    (void)ns->Close();
    co_return;
  });
  testutil::Advance(io, 1s);
  io.Run([&]() -> asio::awaitable<void> {
    if (seen->socket) seen->socket->Close();
    if (seen->link) (void)seen->link->Close();
    responder.server->Stop();
    co_return;
  });
  testutil::Advance(io, 1s);
}

}  // namespace
}  // namespace quarl::dns

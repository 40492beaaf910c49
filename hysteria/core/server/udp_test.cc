// The server's UDP-session table over a fake datagram endpoint, time on the manual clock.

#include "hysteria/core/server/udp.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/buf/buffer.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "hysteria/core/server/server.h"
#include "i/handler.h"
#include "i/user.h"

namespace quarl::hysteria2::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hyprotocol::UDPMessage;

// Records what is sent; refuses datagrams beyond `max` with the size that fits.
class FakeDatagrams final : public DatagramIO {
 public:
  Error SendDatagram(std::span<const uint8_t> d) override {
    // A datagram of exactly `max` bytes passes. A refused one is not recorded, so `sent` holds
    // only what really went out.
    if (d.size() > max) return NewDatagramTooLarge(max);
    sent.emplace_back(d.begin(), d.end());
    return Error();
  }
  // The tests call the manager's Feed themselves instead of Run, so nothing needs to arrive here
  // and no cleaner task runs beside them.
  asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    co_return Err(errors::New("no datagrams here"));
  }
  size_t max = 1200;
  std::vector<std::vector<uint8_t>> sent;
};

// Each session: the destination it was opened for, the packets it read; it answers each packet
// with `reply` bytes from "198.51.100.7:53" (none when 0), and ends at the link's end.
class FakeHandler final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return errors::New("no flows");
  }
  asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                          i::PacketStreamPtr rw) override {
    // Recorded once per call, before any read, so the length of `opened` is the number of links
    // the manager has opened.
    opened.push_back(dst.NetAddr());
    auto u = i::UserFromContext(ctx);
    users.push_back(u ? u->Uid() : "");
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return Error();
      packets.push_back({p->target.NetAddr(), size_t(p->payload.Len())});
      if (reply == 0) continue;
      buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(reply));
      auto room = b.Extend(int32_t(reply));
      for (size_t i = 0; i < reply; ++i) room[i] = std::byte(i * 3);
      // The reply goes to the packet's source, the client, and names its own sender; that sender
      // is the address the client should find in the message.
      udp::Packet out{std::move(b), *net::ParseDestination("198.51.100.7:53"), p->source};
      if (co_await rw->WritePacket(std::move(out))) co_return Error();
    }
  }
  size_t reply = 0;
  std::vector<std::string> opened;
  std::vector<std::string> users;
  std::vector<std::pair<std::string, size_t>> packets;
};

class CountingTraffic final : public TrafficLogger {
 public:
  bool LogTraffic(const i::User&, uint64_t tx, uint64_t rx) override {
    // Added before the answer is given, so refused bytes are counted as well. `this->` is needed
    // because the parameters hide the fields.
    this->tx += tx;
    this->rx += rx;
    return allow;
  }
  void LogOnlineState(const i::User&, bool) override {}
  void TraceStream(int64_t, const StreamStats&) override {}
  void UntraceStream(int64_t) override {}
  bool allow = true;
  uint64_t tx = 0, rx = 0;
};

// With the defaults this is a complete message in one datagram; `packet`, `frag` and `count` make
// it one fragment of a larger one.
std::vector<uint8_t> Message(uint32_t session, std::string addr, size_t len, uint16_t packet = 0,
                             uint8_t frag = 0, uint8_t count = 1) {
  std::vector<uint8_t> payload(len, 0x5a);
  UDPMessage m;
  m.session_id = session;
  m.packet_id = packet;
  m.frag_id = frag;
  m.frag_count = count;
  m.addr = std::move(addr);
  // The message only views `payload`, which therefore has to live until Serialize is done.
  m.data = payload;
  std::vector<uint8_t> out(m.Size());
  m.Serialize(out);
  return out;
}

// The manager and the fakes belong to the loop's thread once it runs, so tests reach them through
// Run or Get and not directly.
struct Table {
  clock::ManualTime time;
  testutil::IoThread io;
  std::shared_ptr<FakeDatagrams> dg = std::make_shared<FakeDatagrams>();
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<CountingTraffic> traffic = std::make_shared<CountingTraffic>();
  std::vector<uint64_t> disconnects;
  std::shared_ptr<UDPSessionManager> m;

  explicit Table(size_t max_sessions = 1024, clock::Duration idle = 60s) {
    UDPOptions o;
    o.idle_timeout = idle;
    o.max_sessions = max_sessions;
    o.src = *net::ParseDestination("127.0.0.1:40000");
    o.gateway = *net::ParseDestination("127.0.0.1:443");
    o.tag = "hy2-in";
    m = std::make_shared<UDPSessionManager>(
        io.Executor(), dg, o, std::make_shared<i::ConfiguredUser>("carol", "pw"), traffic, handler,
        [this](uint64_t code) { disconnects.push_back(code); });
  }
  ~Table() {
    // The manager is destroyed on its own loop, where its destructor closes the links; the advance
    // after it gives the handler and reply tasks time to finish while the loop and the fakes still
    // exist.
    io.Run([&]() -> asio::awaitable<void> {
      m.reset();
      co_return;
    });
    testutil::Advance(io, 2s);
  }
  void Feed(std::vector<uint8_t> d) {
    io.Run([&]() -> asio::awaitable<void> { co_await m->Feed(d); });
    // Lets the spawned handler and reply tasks run before the test looks. Each Feed thus moves the
    // clock by 1 ms, which the idle test reckons with.
    testutil::Advance(io, 1ms);
  }
  template <class T>
  T Get(std::function<T()> f) {
    return io.Run([&]() -> asio::awaitable<T> { co_return f(); });
  }
  size_t Count() {
    return Get<size_t>([&] { return m->Count(); });
  }
  void CloseIdle() {
    io.Run([&]() -> asio::awaitable<void> {
      m->CloseIdle();
      co_return;
    });
    // Moves the clock by 1 ms as well, after the pass has been made.
    testutil::Advance(io, 1ms);
  }
};

TEST(ServerUDPTest, BadDatagramDroppedThenNextHandled) {
  Table t;
  // Two bytes are too few for a message's fixed fields, so no session is made; the count of 1
  // below comes from the second datagram alone.
  t.Feed({0x00, 0x01});
  t.Feed(Message(1, "192.0.2.1:53", 10));
  EXPECT_EQ(t.Count(), 1u);
  auto opened = t.Get<std::vector<std::string>>([&] { return t.handler->opened; });
  EXPECT_EQ(opened, (std::vector<std::string>{"192.0.2.1:53"}));
  // The user given to the manager has to reach the handler through the session's context.
  EXPECT_EQ(t.Get<std::vector<std::string>>([&] { return t.handler->users; }),
            (std::vector<std::string>{"carol"}));
}

TEST(ServerUDPTest, FragmentsOpenTheLinkOnlyWhenWholeAndCarryEveryByte) {
  Table t;
  // 9000 bytes in three fragments, the last one first.
  const size_t sizes[] = {3000, 3000, 3000};
  auto frag = [&](uint8_t i) { return Message(7, "192.0.2.9:5000", sizes[i], 42, i, 3); };
  // One fragment already makes a table entry, but the handler stays unopened because no address
  // has come with a whole message yet.
  t.Feed(frag(2));
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_TRUE(t.Get<std::vector<std::string>>([&] { return t.handler->opened; }).empty());
  t.Feed(frag(0));
  t.Feed(frag(1));
  auto packets =
      t.Get<std::vector<std::pair<std::string, size_t>>>([&] { return t.handler->packets; });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].first, "192.0.2.9:5000");
  EXPECT_EQ(packets[0].second, 9000u);
  // Later messages of the session may name other destinations; the handler was opened once.
  t.Feed(Message(7, "192.0.2.10:6000", 60000));
  packets = t.Get<std::vector<std::pair<std::string, size_t>>>([&] { return t.handler->packets; });
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1], (std::pair<std::string, size_t>{"192.0.2.10:6000", 60000}));
  EXPECT_EQ(t.Get<std::vector<std::string>>([&] { return t.handler->opened; }).size(), 1u);
  // Fragments are counted as they arrive, 3 x 3000 bytes, and headers are left out, so the sum is
  // exactly the payload sizes.
  EXPECT_EQ(t.Get<uint64_t>([&] { return t.traffic->tx; }), 9000u + 60000u);
}

TEST(ServerUDPTest, IdleSessionsCloseAndTheirIdsStartAgain) {
  Table t(1024, 10s);
  t.Feed(Message(1, "192.0.2.1:53", 10));
  // A message whose fragments never complete leaves a session without a link.
  t.Feed(Message(2, "192.0.2.2:53", 10, 9, 0, 2));
  EXPECT_EQ(t.Count(), 2u);
  // Session 1 was last used at 0 ms and session 2 at 1 ms, and the two Feeds left the clock at 2
  // ms. This brings it to 10 s, where session 1 is exactly 10 s old.
  testutil::Advance(t.io, 10s - 2ms);
  t.CloseIdle();  // exactly at the time-out: both live
  EXPECT_EQ(t.Count(), 2u);
  // CloseIdle itself added 1 ms and this adds another: at 10.002 s the ages are 10.002 s and
  // 10.001 s, both past the limit.
  testutil::Advance(t.io, 1ms);
  t.CloseIdle();
  EXPECT_EQ(t.Count(), 0u);
  t.Feed(Message(1, "192.0.2.1:53", 10));
  EXPECT_EQ(t.Count(), 1u);
  // Session 1 opened the handler twice, before and after its closing; session 2 never did, since
  // its message stayed incomplete.
  EXPECT_EQ(t.Get<std::vector<std::string>>([&] { return t.handler->opened; }).size(), 2u);
}

TEST(ServerUDPTest, SessionsPastTheCapAreDroppedAndCounted) {
  Table t(2);
  t.Feed(Message(1, "192.0.2.1:53", 10));
  t.Feed(Message(2, "192.0.2.2:53", 10));
  t.Feed(Message(3, "192.0.2.3:53", 10));
  EXPECT_EQ(t.Count(), 2u);
  EXPECT_EQ(t.Get<uint64_t>([&] { return t.m->Refused(); }), 1u);
  // The sessions in the table still pass.
  t.Feed(Message(2, "192.0.2.2:53", 10));
  // One packet from session 1 and two from session 2; the refused message of session 3 never
  // reached a handler.
  EXPECT_EQ(t.Get<size_t>([&] { return t.handler->packets.size(); }), 3u);
}

TEST(ServerUDPTest, RepliesAreFragmentedAtTheRefusedSize) {
  struct Case {
    size_t reply;
    size_t datagrams;  // sent for one reply
  };
  // With 1200 bytes a datagram, 60000 bytes of payload alone would fill 50; the header repeated in
  // each fragment makes it 52. Each case has its own Table because `sent` only grows.
  for (const Case& k : {Case{100, 1}, Case{1500, 2}, Case{4000, 4}, Case{60000, 52}}) {
    SCOPED_TRACE(k.reply);
    Table t;
    t.io.Run([&]() -> asio::awaitable<void> {
      t.handler->reply = k.reply;
      co_return;
    });
    t.Feed(Message(5, "192.0.2.5:53", 10));
    testutil::Advance(t.io, 1ms);
    auto sent = t.Get<std::vector<std::vector<uint8_t>>>([&] { return t.dg->sent; });
    // The first attempt to send the whole reply is refused and so not in `sent`; only the
    // fragments are.
    ASSERT_EQ(sent.size(), k.datagrams);
    hyprotocol::Defragger d;
    std::optional<UDPMessage> whole;
    for (const auto& s : sent) {
      EXPECT_LE(s.size(), 1200u);
      auto m = hyprotocol::ParseUDPMessage(s);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->session_id, 5u);
      EXPECT_EQ(m->addr, "198.51.100.7:53");
      if (k.datagrams > 1) {
        // Fragments are matched by packet id, so a split reply must carry one other than 0; a
        // reply sent whole is not held to that.
        EXPECT_NE(m->packet_id, 0);
      }
      // Overwritten at every step, so the check after the loop holds only if the last datagram
      // completes the message.
      whole = d.Feed(std::move(*m));
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data.size(), k.reply);
    // The reply's payload is counted once, despite the refused first attempt and however many
    // fragments followed.
    EXPECT_EQ(t.Get<uint64_t>([&] { return t.traffic->rx; }), k.reply);
  }
}

TEST(ServerUDPTest, TrafficRefusalDisconnects) {
  Table t;
  t.io.Run([&]() -> asio::awaitable<void> {
    t.traffic->allow = false;
    co_return;
  });
  t.Feed(Message(1, "192.0.2.1:53", 10));
  // The refusal comes before the table is looked at, so the message leaves no session behind and
  // the connection is asked to close just once.
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.Get<std::vector<uint64_t>>([&] { return t.disconnects; }),
            (std::vector<uint64_t>{kCloseCodeTrafficLimit}));
}

}  // namespace
}  // namespace quarl::hysteria2::server

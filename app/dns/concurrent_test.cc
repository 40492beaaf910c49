#include "app/dns/concurrent.h"
#include "common/testutil/count_allocations.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/dns/dns_test_doubles.h"
#include "app/dns/ip_to_domain.h"
#include "common/buf/reader.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

namespace quarl::dns {
namespace {

using namespace std::chrono_literals;
using testing::ARecord;
using testing::Decode;
using testing::Encode;
using testing::Query;

const net::AddressPort kUp1{net::Address::IPv4({192, 0, 2, 1}), 53};
const net::AddressPort kUp2{net::Address::IPv4({192, 0, 2, 2}), 53};
const net::AddressPort kUp3{net::Address::IPv4({192, 0, 2, 3}), 53};

net::Destination Udp(const net::AddressPort& ap) {
  return net::UDPDestination(ap.address, ap.port);
}

// A UDP upstream the test scripts: it records what was dispatched and the test hands replies to
// the server's response callback.
class ScriptedDispatcher final : public DnsPacketDispatcher {
 public:
  boost::asio::awaitable<Error> DispatchPacket(net::Destination dst, buf::Buffer payload) override {
    std::lock_guard l(mu_);
    if (fail_at_ >= 0 && static_cast<int>(sent_.size()) == fail_at_) co_return errors::New("boom");
    auto m = Decode(payload);
    sent_.push_back({dst, m ? *m : dnsmsg::Message()});
    co_return Error();
  }
  void SetResponseCallback(std::function<void(udp::Packet)> cb) override {
    std::lock_guard l(mu_);
    cb_ = std::move(cb);
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

  void Reply(const dnsmsg::Message& m, const net::Destination& src) {
    std::function<void(udp::Packet)> cb;
    {
      std::lock_guard l(mu_);
      cb = cb_;
    }
    cb(udp::Packet{Encode(m), src, {}});
  }
  std::vector<std::pair<net::Destination, dnsmsg::Message>> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  void FailAt(int n) {
    std::lock_guard l(mu_);
    fail_at_ = n;
  }
  bool closed_ = false;

 private:
  std::mutex mu_;
  std::function<void(udp::Packet)> cb_;
  std::vector<std::pair<net::Destination, dnsmsg::Message>> sent_;
  int fail_at_ = -1;
};

dnsmsg::Message Answer(const dnsmsg::Message& q, std::array<uint8_t, 4> ip, uint8_t rcode = 0) {
  dnsmsg::Message r = EmptyReply(q);
  r.header.rcode = rcode;
  r.answers.push_back(ARecord(q.questions.front().name, ip));
  return r;
}

// A plain server of one upstream on a loop the test runs itself.
std::shared_ptr<DnsServerConcurrent> PlainServerOn(boost::asio::io_context& io,
                                                   std::shared_ptr<ScriptedDispatcher> up) {
  DnsServerConcurrent::Options o;
  o.name = "plain";
  o.dests = {kUp1};
  o.dispatcher = std::move(up);
  return DnsServerConcurrent::New(io.get_executor(), std::move(o));
}

class ConcurrentTest : public ::testing::Test {
 protected:
  std::shared_ptr<DnsServerConcurrent> Make(std::vector<net::AddressPort> dests,
                                            std::shared_ptr<i::FlowHandler> handler = nullptr,
                                            bool tls = false) {
    DnsServerConcurrent::Options o;
    o.name = "plain";
    o.dests = std::move(dests);
    o.dispatcher = up;
    o.handler = std::move(handler);
    o.use_tls = tls;
    o.ip_to_domain = map;
    server = DnsServerConcurrent::New(io.Executor(), std::move(o));
    return server;
  }
  void TearDown() override {
    if (server) server->Close();
    io.RunUntilIdle();
  }
  std::future<Result<dnsmsg::Message>> Ask(dnsmsg::Message q, bool tcp = false,
                                           Context ctx = context::Background()) {
    auto f = testutil::Start(io.NewStrand(), server->HandleQuery(ctx, std::move(q), tcp));
    io.RunUntilIdle();
    return f;
  }

  testutil::IoThread io;
  std::shared_ptr<ScriptedDispatcher> up = std::make_shared<ScriptedDispatcher>();
  std::shared_ptr<IPToDomain> map = std::make_shared<IPToDomain>();
  std::shared_ptr<DnsServerConcurrent> server;
};

TEST_F(ConcurrentTest, UdpQueryKeepsItsIdAndGoesToEveryDestination) {
  Make({kUp1, kUp2});
  auto q = Query("a.test.", dnsmsg::kTypeA, 7);
  auto f = Ask(q);
  auto sent = up->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, Udp(kUp1));
  EXPECT_EQ(sent[1].first, Udp(kUp2));
  EXPECT_EQ(sent[0].second.header.id, 7);
  up->Reply(Answer(q, {1, 1, 1, 1}), Udp(kUp2));
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->header.id, 7);
  EXPECT_EQ(std::get<dnsmsg::A>(r->answers[0].data).ip, (std::array<uint8_t, 4>{1, 1, 1, 1}));
  // The slower reply refreshes the cache but is not handed out twice.
  up->Reply(Answer(q, {2, 2, 2, 2}), Udp(kUp1));
  EXPECT_EQ(server->Cache()->Size(), 1u);
  EXPECT_EQ(map->GetDomain(net::Address::IPv4({1, 1, 1, 1})), std::vector<std::string>{"a.test"});
}

TEST_F(ConcurrentTest, ReplyWithRightIdButOtherQuestionIsDroppedWhole) {
  Make({kUp1});
  auto q = Query("a.test.", dnsmsg::kTypeA, 9);
  auto f = Ask(q);
  auto forged = Answer(Query("evil.test.", dnsmsg::kTypeA, 9), {6, 6, 6, 6});
  up->Reply(forged, Udp(kUp1));
  auto other_type = Answer(Query("a.test.", dnsmsg::kTypeAAAA, 9), {6, 6, 6, 6});
  other_type.answers.clear();
  up->Reply(other_type, Udp(kUp1));
  io.RunUntilIdle();
  EXPECT_FALSE(testutil::Ready(f));
  EXPECT_EQ(server->Cache()->Size(), 0u);
  EXPECT_TRUE(map->GetDomain(net::Address::IPv4({6, 6, 6, 6})).empty());
  // A server may echo the name in another case.
  auto right = Answer(Query("A.Test.", dnsmsg::kTypeA, 9), {1, 2, 3, 4});
  up->Reply(right, Udp(kUp1));
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<dnsmsg::A>(r->answers[0].data).ip, (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

TEST_F(ConcurrentTest, RepeatIsACacheHitThatNeverGoesUpstream) {
  Make({kUp1});
  auto q = Query("a.test.", dnsmsg::kTypeA, 1);
  auto f = Ask(q);
  up->Reply(Answer(q, {1, 1, 1, 1}), Udp(kUp1));
  ASSERT_TRUE(f.get());
  auto again = Ask(Query("a.test.", dnsmsg::kTypeA, 2)).get();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header.id, 2);
  EXPECT_EQ(again->answers.size(), 1u);
  EXPECT_EQ(up->Sent().size(), 1u);
}

TEST_F(ConcurrentTest, FailedAndTruncatedRepliesAreReturnedButNotCached) {
  struct Case {
    uint8_t rcode;
    bool truncated;
  };
  for (Case c : {Case{dnsmsg::kRcodeServerFailure, false}, Case{0, true}}) {
    Make({kUp1});
    auto q = Query("a.test.", dnsmsg::kTypeA, 3);
    auto f = Ask(q);
    auto reply = Answer(q, {1, 1, 1, 1}, c.rcode);
    reply.header.truncated = c.truncated;
    up->Reply(reply, Udp(kUp1));
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.rcode, c.rcode);
    EXPECT_EQ(server->Cache()->Size(), 0u);
    server->Close();
  }
}

TEST_F(ConcurrentTest, DispatchFailureStopsAtThatDestination) {
  Make({kUp1, kUp2, kUp3});
  up->FailAt(1);
  auto r = Ask(Query("a.test.", dnsmsg::kTypeA)).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to send dns query: boom");
  auto sent = up->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, Udp(kUp1));
}

TEST_F(ConcurrentTest, QueryWithoutDeadlineGetsTheDefaultOne) {
  clock::ManualTime manual;
  Make({kUp1});
  auto f = Ask(Query("silent.test.", dnsmsg::kTypeA));
  testutil::Advance(io, 9s);
  io.RunUntilIdle();
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io, 1s);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
  // A reply after the asker left is dropped: nobody is waiting for it any more.
  up->Reply(Answer(Query("silent.test.", dnsmsg::kTypeA), {1, 1, 1, 1}), Udp(kUp1));
  EXPECT_EQ(server->Cache()->Size(), 0u);
}

TEST_F(ConcurrentTest, StreamQueryToNoConnectionFailsAtOnce) {
  Make({kUp1}, nullptr);
  server->RemoveDest(kUp1, {});
  EXPECT_TRUE(server->Dests().empty());
  auto r = Ask(Query("a.test.", dnsmsg::kTypeA), true).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNoStreamConnection())) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("failed to send dns query: ", 0), 0u);
}

TEST_F(ConcurrentTest, RemoveDestFallsBackWhenNothingIsLeft) {
  Make({kUp1, kUp2});
  server->RemoveDest(kUp1, {kUp3});
  EXPECT_EQ(server->Dests(), std::vector<net::Destination>{Udp(kUp2)});
  server->RemoveDest(kUp2, {kUp3});
  EXPECT_EQ(server->Dests(), std::vector<net::Destination>{Udp(kUp3)});
  server->SetDests({kUp1, kUp2});
  EXPECT_EQ(server->Dests(), (std::vector<net::Destination>{Udp(kUp1), Udp(kUp2)}));
}

// A stream upstream in-process: reads framed queries and answers each with one A record whose
// last byte is the number of queries seen, recording the identifiers it saw.
struct StreamUpstream {
  std::mutex mu;
  std::vector<uint16_t> ids;
  std::vector<net::Destination> dials;
  // The first connection answers this many queries, then reads on without answering.
  size_t first_conn_answers = SIZE_MAX;

  std::shared_ptr<i::FlowHandler> Handler() {
    return std::make_shared<i::testing::FlowHandlerFunc>(
        [this](Context, net::Destination dst, i::StreamPtr rw) { return Serve(this, dst, rw); });
  }

  static boost::asio::awaitable<Error> Serve(StreamUpstream* self, net::Destination dst,
                                             i::StreamPtr rw) {
    size_t answers = SIZE_MAX;
    {
      std::lock_guard l(self->mu);
      self->dials.push_back(dst);
      if (self->dials.size() == 1) answers = self->first_conn_answers;
    }
    std::string pending;
    for (;;) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) co_return Error();
      for (const auto& b : *mb) {
        auto bytes = b.Bytes();
        pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      while (pending.size() >= 2) {
        size_t n = (static_cast<uint8_t>(pending[0]) << 8) | static_cast<uint8_t>(pending[1]);
        if (pending.size() < n + 2) break;
        auto q = dnsmsg::Unpack(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pending.data()) + 2, n));
        pending.erase(0, n + 2);
        if (!q) co_return q.error();
        uint8_t count;
        {
          std::lock_guard l(self->mu);
          self->ids.push_back(q->header.id);
          count = static_cast<uint8_t>(self->ids.size());
        }
        if (answers == 0) continue;
        --answers;
        auto wire = dnsmsg::Pack(Answer(*q, {10, 0, 0, count}));
        buf::MultiBuffer out;
        buf::Buffer b = buf::Buffer::New();
        const uint8_t len[2] = {static_cast<uint8_t>(wire->size() >> 8),
                                static_cast<uint8_t>(wire->size() & 0xff)};
        b.Write(std::as_bytes(std::span<const uint8_t>(len)));
        b.Write(std::as_bytes(std::span<const uint8_t>(*wire)));
        out.PushBack(std::move(b));
        Error err = co_await rw->WriteMultiBuffer(std::move(out));
        if (err) co_return err;
      }
    }
  }
};

TEST_F(ConcurrentTest, StreamQueriesAreRenumberedAndComeBackWithTheAskersId) {
  StreamUpstream upstream;
  Make({kUp1}, upstream.Handler());
  auto r1 = Ask(Query("a.test.", dnsmsg::kTypeA, 4242), true).get();
  ASSERT_TRUE(r1) << r1.error().Message();
  auto r2 = Ask(Query("b.test.", dnsmsg::kTypeA, 4242), true).get();
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r1->header.id, 4242);
  EXPECT_EQ(r2->header.id, 4242);
  std::lock_guard l(upstream.mu);
  EXPECT_EQ(upstream.ids, (std::vector<uint16_t>{1, 2}));
  // One pipelined connection, to the same address and port as the UDP queries, over TCP.
  ASSERT_EQ(upstream.dials.size(), 1u);
  EXPECT_EQ(upstream.dials[0], net::TCPDestination(kUp1.address, kUp1.port));
  EXPECT_TRUE(up->Sent().empty());
}

// A stream connection that stops answering is dropped once a query on it times out, and the next
// query dials a new one instead of waiting on it again.
TEST_F(ConcurrentTest, AStreamConnectionThatStopsAnsweringIsDroppedAfterOneTimeOut) {
  clock::ManualTime manual;
  StreamUpstream upstream;
  upstream.first_conn_answers = 1;
  Make({kUp1}, upstream.Handler());
  auto r1 = Ask(Query("a.test.", dnsmsg::kTypeA), true).get();
  ASSERT_TRUE(r1) << r1.error().Message();
  auto f2 = Ask(Query("b.test.", dnsmsg::kTypeA), true);
  EXPECT_FALSE(testutil::Ready(f2));
  testutil::Advance(io, 10s);
  auto r2 = f2.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(errors::Is(r2.error(), context::DeadlineExceeded())) << r2.error().Message();
  auto f3 = Ask(Query("c.test.", dnsmsg::kTypeA), true);
  const bool answered = testutil::Eventually([&] { return testutil::Ready(f3); });
  if (!answered) testutil::Advance(io, 10s);  // it waited on the silent connection
  EXPECT_TRUE(answered);
  auto r3 = f3.get();
  ASSERT_TRUE(r3) << r3.error().Message();
  std::lock_guard l(upstream.mu);
  EXPECT_EQ(upstream.dials.size(), 2u);
}

TEST_F(ConcurrentTest, StreamIdentifiersRunFrom1To65534InTurn) {
  Make({kUp1});
  EXPECT_EQ(server->NextId(), 1);
  EXPECT_EQ(server->NextId(), 2);
  for (int i = 3; i < 65534; ++i) server->NextId();
  EXPECT_EQ(server->NextId(), 65534);
  EXPECT_EQ(server->NextId(), 1);
}

// ---- raw side ----

TEST_F(ConcurrentTest, RawQueryGoesUpWithItsOwnIdAndComesBackSwapped) {
  Make({kUp1});
  ASSERT_FALSE(server->Start());
  auto q = Query("raw.test.", dnsmsg::kTypeA, 77);
  ASSERT_FALSE(io.Run(server->WritePacket(testing::QueryPacket(q))));
  io.RunUntilIdle();
  auto sent = up->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.header.id, 77);
  EXPECT_EQ(server->RawSide().InFlight(), 1u);
  // Another question under the same identifier is not the answer.
  up->Reply(Answer(Query("other.test.", dnsmsg::kTypeA, 77), {6, 6, 6, 6}), Udp(kUp1));
  up->Reply(Answer(q, {5, 5, 5, 5}), Udp(kUp1));
  auto p = io.Run(server->ReadPacket());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source, testing::kDnsAddr);
  EXPECT_EQ(p->target, testing::kAsker);
  auto r = Decode(p->payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.id, 77);
  EXPECT_EQ(r->questions.front().name, "raw.test.");
  EXPECT_EQ(server->RawSide().InFlight(), 0u);

  // The repeat is answered from the cache and never goes upstream.
  ASSERT_FALSE(io.Run(server->WritePacket(testing::QueryPacket(Query("raw.test.", 1, 78)))));
  auto hit = io.Run(server->ReadPacket());
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->target, testing::kAsker);
  EXPECT_EQ(Decode(hit->payload)->header.id, 78);
  EXPECT_EQ(up->Sent().size(), 1u);
}

TEST_F(ConcurrentTest, DecodedAskerWinsTheFirstReplyOfASharedId) {
  Make({kUp1});
  ASSERT_FALSE(server->Start());
  auto q = Query("both.test.", dnsmsg::kTypeA, 5);
  ASSERT_FALSE(io.Run(server->WritePacket(testing::QueryPacket(q))));
  auto f = Ask(q);
  up->Reply(Answer(q, {1, 1, 1, 1}), Udp(kUp1));
  ASSERT_TRUE(f.get());
  EXPECT_EQ(server->RawSide().InFlight(), 1u);
  up->Reply(Answer(q, {2, 2, 2, 2}), Udp(kUp1));
  auto p = io.Run(server->ReadPacket());
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<dnsmsg::A>(Decode(p->payload)->answers[0].data).ip,
            (std::array<uint8_t, 4>{2, 2, 2, 2}));
}

TEST_F(ConcurrentTest, The101stQueuedPacketIsRefusedAndCloseEndsReads) {
  Make({kUp1});
  // Not started: nothing takes the queued packets.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(io.Run(server->WritePacket(testing::QueryPacket(Query("q.test.", 1, i)))));
  }
  Error err = io.Run(server->WritePacket(testing::QueryPacket(Query("q.test.", 1, 100))));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "requests channel is blocked");
  server->Close();
  err = io.Run(server->WritePacket(testing::QueryPacket(Query("q.test.", 1, 101))));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "closed");
  auto r = io.Run(server->ReadPacket());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), errors::Eof()));
  EXPECT_TRUE(up->closed_);
}

TEST_F(ConcurrentTest, RawQueriesAreForgottenTenSecondsAfterTheLastRepeat) {
  clock::ManualTime manual;
  Make({kUp1});
  ASSERT_FALSE(server->Start());
  io.RunUntilIdle();
  auto q = Query("slow.test.", dnsmsg::kTypeA, 11);
  ASSERT_FALSE(io.Run(server->WritePacket(testing::QueryPacket(q))));
  io.RunUntilIdle();
  testutil::Advance(io, 8s);
  ASSERT_FALSE(io.Run(server->WritePacket(testing::QueryPacket(q))));
  io.RunUntilIdle();
  testutil::Advance(io, 4s);  // a cleaning at 10 s keeps it: the repeat came 4 s before
  io.RunUntilIdle();
  EXPECT_EQ(server->RawSide().InFlight(), 1u);
  testutil::Advance(io, 10s);
  io.RunUntilIdle();
  EXPECT_EQ(server->RawSide().InFlight(), 0u);
  // A late reply finds nothing in flight and is dropped whole.
  up->Reply(Answer(q, {1, 1, 1, 1}), Udp(kUp1));
  EXPECT_EQ(server->Cache()->Size(), 0u);
}

// How many handlers a single-threaded loop runs from a reply's arrival until its asker has it. The
// wait for the reply also ends with the asker's context (racing two waits with `||` put more rounds
// of the loop between the reply and the answer on every miss), and a reply delivered on the asker's
// own loop, as the packet dispatcher's response task delivers it, reaches the asker inside that
// call.
TEST(ConcurrentRounds, AReplyReachesItsAskerWithoutAWaitOfItsOwn) {
  struct Case {
    std::string name;
    bool deadline;       // the asker's context has a deadline of its own
    bool on_asker_loop;  // the reply is delivered by a handler on the asker's loop
    int want_rounds;     // after the reply's delivery returned
  };
  const std::vector<Case> cases = {
      {"from another thread", false, false, 1},
      {"from another thread, the asker's deadline", true, false, 1},
      {"on the asker's loop", false, true, 0},
      {"on the asker's loop, the asker's deadline", true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto up = std::make_shared<ScriptedDispatcher>();
    auto server = PlainServerOn(io, up);
    Context ctx;
    context::CancelFunc cancel;
    if (c.deadline) std::tie(ctx, cancel) = context::WithTimeout(ctx, 30s);
    const dnsmsg::Message q = Query("a.test.", dnsmsg::kTypeA, 5);
    std::optional<Result<dnsmsg::Message>> got;
    auto ask = [server, ctx, q, &got]() -> boost::asio::awaitable<void> {
      got = co_await server->HandleQuery(ctx, q, false);
    };
    boost::asio::co_spawn(io, ask(), boost::asio::detached);
    io.poll();
    ASSERT_EQ(up->Sent().size(), 1u);
    ASSERT_FALSE(got);
    const dnsmsg::Message reply = Answer(q, {1, 1, 1, 1});
    if (c.on_asker_loop) {
      std::optional<bool> had_it;
      auto deliver = [&up, &reply, &got, &had_it]() -> boost::asio::awaitable<void> {
        up->Reply(reply, Udp(kUp1));
        had_it = got.has_value();
        co_return;
      };
      boost::asio::co_spawn(io, deliver(), boost::asio::detached);
      ASSERT_EQ(io.run_one(), 1u);
      ASSERT_TRUE(had_it);
      EXPECT_TRUE(*had_it);
    } else {
      up->Reply(reply, Udp(kUp1));
    }
    int rounds = 0;
    while (!got && rounds < 50 && io.run_one() > 0) ++rounds;
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().Message();
    EXPECT_EQ((*got)->header.id, 5);
    EXPECT_EQ(rounds, c.want_rounds);
    // The reply was cached all the same.
    EXPECT_EQ(server->Cache()->Size(), 1u);
    cancel();
    server->Close();
    io.poll();
  }
}

}  // namespace
}  // namespace quarl::dns

namespace quarl::dns {
namespace {

// Queries that take the server's deadline share one timer, and each still fails at its own: ten
// seconds after its start, whatever came and went before it.
TEST_F(ConcurrentTest, QueriesWithoutDeadlineEachFailAtTheirOwn) {
  clock::ManualTime manual;
  Make({kUp1});
  auto first = Ask(Query("first.test.", dnsmsg::kTypeA));
  testutil::Advance(io, 4s);
  auto answered = Ask(Query("answered.test.", dnsmsg::kTypeA));
  up->Reply(Answer(Query("answered.test.", dnsmsg::kTypeA), {1, 1, 1, 1}), Udp(kUp1));
  ASSERT_TRUE(answered.get());
  testutil::Advance(io, 1s);
  auto second = Ask(Query("second.test.", dnsmsg::kTypeA));
  testutil::Advance(io, 5s - 1ms);
  io.RunUntilIdle();
  EXPECT_FALSE(testutil::Ready(first));
  testutil::Advance(io, 1ms);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
  testutil::Advance(io, 5s - 1ms);
  io.RunUntilIdle();
  EXPECT_FALSE(testutil::Ready(second));
  testutil::Advance(io, 1ms);
  r = second.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
  // Later queries are bounded the same way once the list had run empty.
  auto third = Ask(Query("third.test.", dnsmsg::kTypeA));
  testutil::Advance(io, 10s);
  r = third.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
}

// The asker's loop runs nothing for a query's deadline: once the answer is there the loop is idle.
// A timer of its own per query left a handler behind on every miss, to drop that timer.
TEST(ConcurrentRounds, AnAnsweredQueryLeavesNothingToRunOnItsLoop) {
  struct Case {
    std::string name;
    bool deadline;  // the asker's context has a deadline of its own
    bool idle;      // nothing is left to run once the asker has its answer
  };
  const std::vector<Case> cases = {
      {"the server's deadline", false, true},
      // Its own timer: cancelled, then dropped on the loop.
      {"the asker's deadline", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto up = std::make_shared<ScriptedDispatcher>();
    auto server = PlainServerOn(io, up);
    Context ctx;
    context::CancelFunc cancel;
    if (c.deadline) std::tie(ctx, cancel) = context::WithTimeout(ctx, 30s);
    for (const char* name : {"warm.test.", "a.test."}) {
      const dnsmsg::Message q = Query(name, dnsmsg::kTypeA, 5);
      std::optional<Result<dnsmsg::Message>> got;
      auto ask = [server, ctx, q, &got]() -> boost::asio::awaitable<void> {
        got = co_await server->HandleQuery(ctx, q, false);
      };
      io.restart();  // a loop that ran out of work stops
      boost::asio::co_spawn(io, ask(), boost::asio::detached);
      io.poll();
      ASSERT_FALSE(got);
      up->Reply(Answer(q, {1, 1, 1, 1}), Udp(kUp1));
      for (int i = 0; i < 50 && !got && io.run_one() > 0; ++i) {
      }
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got) << got->error().Message();
      // The first query may start the server's one timer; the second starts nothing.
      if (std::string(name) == "a.test.") {
        EXPECT_EQ(io.poll() == 0, c.idle);
      }
      io.poll();
    }
    cancel();
    server->Close();
    io.poll();
  }
}

}  // namespace
}  // namespace quarl::dns

namespace {
std::atomic<bool>& counting_allocations = quarl::testutil::alloc::counting;
using quarl::testutil::alloc::allocations;
}  // namespace

namespace quarl::dns {
namespace {

// What a miss takes from the heap, from the question to its answer, the scripted upstream's own
// records included: 26. The table of askers (a node, a list and its storage), the cache's look-up
// (a key), the asker's question (a second copy) and the list of servers to send to once made it
// 32.
TEST(ConcurrentCost, AMissTakesAFewAllocationsOnly) {
  boost::asio::io_context io;
  auto up = std::make_shared<ScriptedDispatcher>();
  auto server = PlainServerOn(io, up);
  size_t last = 0;
  for (const char* name : {"warm.bench.test.", "a-longer-name-than-fits-in-place.bench.test."}) {
    SCOPED_TRACE(name);
    const dnsmsg::Message q = Query(name, dnsmsg::kTypeA, 5);
    const dnsmsg::Message reply = Answer(q, {1, 1, 1, 1});
    std::optional<Result<dnsmsg::Message>> got;
    auto ask = [server, q, &got]() -> boost::asio::awaitable<void> {
      got = co_await server->HandleQuery(Context(), q, false);
    };
    auto asking = ask();
    io.restart();
    allocations = 0;
    counting_allocations = true;
    boost::asio::co_spawn(io, std::move(asking), boost::asio::detached);
    io.poll();
    up->Reply(reply, Udp(kUp1));
    for (int i = 0; i < 50 && !got && io.run_one() > 0; ++i) {
    }
    counting_allocations = false;
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().Message();
    last = allocations.load();
    io.poll();
  }
  EXPECT_LE(last, size_t{26});
  server->Close();
  io.poll();
}

}  // namespace
}  // namespace quarl::dns

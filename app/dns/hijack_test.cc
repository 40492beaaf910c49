#include "app/dns/hijack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dns/dns_test_doubles.h"
#include "app/dns/fakedns.h"
#include "app/dns/rule.h"
#include "app/dns/static.h"
#include "common/log/log.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::dns {
namespace {

using testing::ARecord;
using testing::Decode;
using testing::kAsker;
using testing::kDnsAddr;
using testing::NameSet;
using testing::Query;
using testing::QueryPacket;
using testing::StubConn;
using testing::StubServer;

std::shared_ptr<FakeDns> NewFake() {
  auto pools = NewPools({{"198.18.0.0/15", 100}});
  EXPECT_TRUE(pools.has_value());
  return std::make_shared<FakeDns>(std::move(*pools));
}

DnsRule Rule(DnsServerPtr s, std::vector<std::shared_ptr<const Condition>> cs = {}) {
  return DnsRule{std::move(cs), std::move(s)};
}

std::shared_ptr<const Condition> Types(std::vector<uint16_t> t) {
  return std::make_shared<IncludedTypesCondition>(std::move(t));
}

// The first answer's IPv4 address as text, or "" when the reply has no A answer.
std::string FirstA(const dnsmsg::Message& m) {
  for (const auto& rr : m.answers) {
    if (const auto* a = std::get_if<dnsmsg::A>(&rr.data)) {
      return net::Address::IPv4(a->ip).String();
    }
  }
  return "";
}

class HijackTest : public ::testing::Test {
 protected:
  std::shared_ptr<HijackDns> Make(std::vector<DnsRule> rules, bool fake_on = false,
                                  std::shared_ptr<const StaticDnsServer> local = nullptr) {
    h_ = std::make_shared<HijackDns>(std::move(local), std::move(rules), fake_on, io_.Executor());
    return h_;
  }
  void TearDown() override {
    if (h_) h_->Close();
    io_.Join();
  }
  Error Write(udp::Packet p) { return io_.Run(h_->WritePacket(std::move(p))); }
  // The next reply the TUN stack would read.
  Result<udp::Packet> Read() { return io_.Run(h_->ReadPacket()); }
  // Asks one query on the packet path and decodes its reply.
  Result<dnsmsg::Message> Ask(const dnsmsg::Message& q) {
    if (Error err = Write(QueryPacket(q))) return Err(err);
    auto p = Read();
    if (!p) return Err(p.error());
    EXPECT_EQ(p->source, kDnsAddr);
    EXPECT_EQ(p->target, kAsker);
    return Decode(p->payload);
  }

  testutil::IoThread io_;
  std::shared_ptr<HijackDns> h_;
};

TEST_F(HijackTest, NoMatchingRuleGetsTheEmptyReplyFromTheAskedAddress) {
  auto s = std::make_shared<StubServer>("a");
  Make({Rule(s, {Types({dnsmsg::kTypeAAAA})})});
  ASSERT_FALSE(h_->Start());
  auto r = Ask(Query("example.test.", dnsmsg::kTypeA, 4242));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->header.id, 4242);
  EXPECT_TRUE(r->header.response);
  EXPECT_EQ(r->header.rcode, dnsmsg::kRcodeSuccess);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0].name, "example.test.");
  EXPECT_TRUE(r->answers.empty());
  EXPECT_TRUE(s->Asked().empty());
}

// Which server answers, by rule order, conditions and the fake switch.
TEST_F(HijackTest, FirstMatchingRuleAnswers) {
  struct Case {
    std::string name;
    uint16_t type;
    bool fake_on;
    // "fake" for an address of the fake range, else the first A answer.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fake rule skipped while off", dnsmsg::kTypeA, false, "1.1.1.1"},
      {"fake rule answers while on", dnsmsg::kTypeA, true, "fake"},
      {"AAAA passes the A-only rule over", dnsmsg::kTypeAAAA, false, "2.2.2.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = std::make_shared<StubServer>("one", std::array<uint8_t, 4>{1, 1, 1, 1});
    auto two = std::make_shared<StubServer>("two", std::array<uint8_t, 4>{2, 2, 2, 2});
    auto catch_all = std::make_shared<StubServer>("three", std::array<uint8_t, 4>{3, 3, 3, 3});
    auto fake = NewFake();
    Make({Rule(fake, {std::make_shared<HasSrcCondition>()}), Rule(one, {Types({dnsmsg::kTypeA})}),
          Rule(two), Rule(catch_all)},
         c.fake_on);
    ASSERT_FALSE(h_->Start());
    auto r = Ask(Query("example.test.", c.type));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (c.want == "fake") {
      ASSERT_EQ(r->answers.size(), 1u);
      EXPECT_EQ(r->answers[0].ttl, 5u);
      EXPECT_TRUE(fake->IsIPInIPPool(net::ParseIPFromString(FirstA(*r))));
    } else {
      EXPECT_EQ(FirstA(*r), c.want);
    }
    // A rule without conditions ends the walk: the rule behind it is never asked.
    EXPECT_TRUE(catch_all->Asked().empty());
    h_->Close();
  }
}

TEST_F(HijackTest, SwitchingFakeDnsOnTakesEffectForTheNextQuery) {
  auto real = std::make_shared<StubServer>("real");
  auto fake = NewFake();
  Make({Rule(fake, {std::make_shared<HasSrcCondition>()}), Rule(real)});
  ASSERT_FALSE(h_->Start());
  auto before = Ask(Query("example.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(FirstA(*before), "1.2.3.4");
  h_->SetFakeDnsEnabled(true);
  EXPECT_TRUE(h_->GetFakeDnsEnabled());
  auto first = Ask(Query("example.test.", dnsmsg::kTypeA));
  auto again = Ask(Query("example.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fake->IsIPInIPPool(net::ParseIPFromString(FirstA(*first))));
  EXPECT_EQ(FirstA(*first), FirstA(*again));
  // The switch survives a change of rules.
  h_->UpdateDnsRules({Rule(fake, {std::make_shared<HasSrcCondition>()}), Rule(real)});
  EXPECT_TRUE(h_->GetFakeDnsEnabled());
}

TEST_F(HijackTest, MalformedDatagramIsDroppedWithoutReplyOrError) {
  auto s = std::make_shared<StubServer>("a");
  Make({Rule(s)});
  ASSERT_FALSE(h_->Start());
  struct Case {
    std::string name;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"short header", std::string("\x01\x02\x03", 3)},
      {"question count beyond the data",
       std::string("\x00\x01\x01\x00\x00\x05\x00\x00\x00\x00\x00\x00", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udp::Packet p{testutil::BufferOf(c.payload), kAsker, kDnsAddr};
    EXPECT_FALSE(Write(std::move(p)));
  }
  // A header without a question decodes but is dropped all the same.
  dnsmsg::Message no_question;
  no_question.header.id = 1;
  EXPECT_FALSE(Write(QueryPacket(no_question)));
  // The first reply to come out is the one to the good query behind them.
  auto r = Ask(Query("good.test.", dnsmsg::kTypeA, 99));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.id, 99);
  EXPECT_EQ(s->Asked(), std::vector<std::string>{"good.test."});
}

TEST_F(HijackTest, FullRequestQueueRefusesThe101stQuery) {
  Make({});
  // Not started: nothing takes the queries out.
  for (size_t i = 0; i < HijackDns::kQueueSize; ++i) {
    ASSERT_FALSE(Write(QueryPacket(Query("a.test.", dnsmsg::kTypeA)))) << i;
  }
  Error err = Write(QueryPacket(Query("a.test.", dnsmsg::kTypeA)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "requests channel is blocked");
}

TEST_F(HijackTest, FullReplyQueueDropsTheReplyWithAWarning) {
  log::Capture cap(log::Level::kWarn);
  Make({});
  ASSERT_FALSE(h_->Start());
  // Nobody reads: once 100 replies wait, the next one is dropped. A refused write only means the
  // worker has not caught up yet.
  size_t accepted = 0;
  while (accepted < HijackDns::kQueueSize + 1) {
    if (!Write(QueryPacket(Query("a.test.", dnsmsg::kTypeA, static_cast<uint16_t>(accepted))))) {
      ++accepted;
    } else {
      std::this_thread::yield();
    }
  }
  auto warned = [&] {
    for (const auto& l : cap.Lines()) {
      if (l.find("responses channel is blocked") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testutil::Eventually(warned));
  // The 100 queued replies are the first 100 queries'.
  for (uint16_t id = 0; id < HijackDns::kQueueSize; ++id) {
    auto p = Read();
    ASSERT_TRUE(p.has_value());
    auto r = Decode(p->payload);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.id, id);
  }
}

TEST_F(HijackTest, AfterCloseWritesAreDroppedAndReadsEnd) {
  Make({});
  ASSERT_FALSE(h_->Start());
  // A reader already waiting is woken by Close.
  auto waiting = testutil::Start(io_.NewStrand(), h_->ReadPacket());
  h_->Close();
  auto w = waiting.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(errors::Is(w.error(), errors::Eof()));
  const int64_t live = buf::LiveCount();
  EXPECT_FALSE(Write(QueryPacket(Query("a.test.", dnsmsg::kTypeA))));
  EXPECT_EQ(buf::LiveCount(), live);
  auto r = Read();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), errors::Eof()));
}

TEST_F(HijackTest, RawServerGetsTheDatagramAndItsRepliesPassUnswapped) {
  auto conn = std::make_shared<StubConn>();
  Make({Rule(conn)});
  ASSERT_FALSE(h_->Start());
  auto q = Query("raw.test.", dnsmsg::kTypeA, 11);
  ASSERT_FALSE(Write(QueryPacket(q)));
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard l(conn->mu);
    return conn->written.size() == 1;
  }));
  {
    std::lock_guard l(conn->mu);
    EXPECT_EQ(conn->written[0].source, kAsker);
    EXPECT_EQ(conn->written[0].target, kDnsAddr);
    auto got = Decode(conn->written[0].payload);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, q);
  }
  EXPECT_EQ(conn->handled.load(), 0);
  // The connection's reply is already addressed to the asker.
  auto reply = EmptyReply(q);
  udp::Packet rp{testing::Encode(reply), kDnsAddr, kAsker};
  ASSERT_TRUE(conn->replies.TryPush(rp));
  auto p = Read();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source, kDnsAddr);
  EXPECT_EQ(p->target, kAsker);
  conn->Close();
}

TEST_F(HijackTest, NewRawServerGetsAReaderAndCloseLeavesServersOpen) {
  Make({});
  ASSERT_FALSE(h_->Start());
  auto conn = std::make_shared<StubConn>();
  h_->UpdateDnsRules({Rule(conn)});
  auto reply = EmptyReply(Query("late.test.", dnsmsg::kTypeA, 12));
  udp::Packet rp{testing::Encode(reply), kDnsAddr, kAsker};
  ASSERT_TRUE(conn->replies.TryPush(rp));
  auto p = Read();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Decode(p->payload)->header.id, 12);
  // The server set owns the servers: closing the hijacker leaves them open.
  h_->Close();
  udp::Packet more{testing::Encode(reply), kDnsAddr, kAsker};
  EXPECT_TRUE(conn->replies.TryPush(more));
  conn->Close();
}

TEST_F(HijackTest, FailingServerLeavesTheQueryUnanswered) {
  auto bad = std::make_shared<StubServer>("bad", std::array<uint8_t, 4>{}, errors::New("boom"));
  auto good = std::make_shared<StubServer>("good");
  auto only_bad = std::make_shared<NameSet>(std::vector<std::string>{"bad.test"});
  Make({Rule(bad, {std::make_shared<PreferDomainCondition>(only_bad)}), Rule(good)});
  ASSERT_FALSE(h_->Start());
  ASSERT_FALSE(Write(QueryPacket(Query("bad.test.", dnsmsg::kTypeA, 1))));
  ASSERT_TRUE(testutil::Eventually([&] { return bad->Asked().size() == 1; }));
  auto r = Ask(Query("good.test.", dnsmsg::kTypeA, 2));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.id, 2);
}

TEST_F(HijackTest, ReplyLargerThanTheQueryBufferGoesOutWhole) {
  // A reply of far more than 512 bytes: no truncation to a UDP size.
  class Big final : public StubServer {
   public:
    Big() : StubServer("big") {}
    boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context, dnsmsg::Message q,
                                                                bool) override {
      dnsmsg::Message r = EmptyReply(q);
      for (uint8_t i = 0; i < 200; ++i) r.answers.push_back(ARecord("big.test.", {10, 0, 0, i}));
      co_return r;
    }
  };
  Make({Rule(std::make_shared<Big>())});
  ASSERT_FALSE(h_->Start());
  auto r = Ask(Query("big.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->answers.size(), 200u);
  EXPECT_FALSE(r->header.truncated);
}

TEST_F(HijackTest, DecodedPath) {
  auto fake = NewFake();
  auto real = std::make_shared<StubServer>("real");
  auto conn = std::make_shared<StubConn>();
  auto only_conn = std::make_shared<NameSet>(std::vector<std::string>{"conn.test"});
  Make({Rule(fake, {std::make_shared<HasSrcCondition>()}),
        Rule(conn, {std::make_shared<PreferDomainCondition>(only_conn)}),
        Rule(real, {Types({dnsmsg::kTypeA})})},
       true);
  HijackDnsToDnsServer view(h_);
  EXPECT_EQ(view.Name(), "Hijack");

  // No question.
  auto none = io_.Run(h_->HandleQuery(Context(), DnsMsgMeta{dnsmsg::Message{}, kAsker}, false));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no question in dns query");

  // The core's own look-ups (no asker) never reach the fake rule.
  auto own = io_.Run(view.HandleQuery(Context(), Query("example.test.", dnsmsg::kTypeA), true));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(FirstA(*own), "1.2.3.4");
  EXPECT_EQ(real->Tcp(), std::vector<bool>{true});

  // A client's query does.
  auto client = io_.Run(h_->HandleQuery(
      Context(), DnsMsgMeta{Query("example.test.", dnsmsg::kTypeA), kAsker}, false));
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(fake->IsIPInIPPool(net::ParseIPFromString(FirstA(*client))));

  // A raw-datagram server is asked through HandleQuery on this path.
  auto raw = io_.Run(view.HandleQuery(Context(), Query("conn.test.", dnsmsg::kTypeA), false));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(FirstA(*raw), "9.9.9.9");
  EXPECT_EQ(conn->handled.load(), 1);

  // Nothing matches an AAAA query of the core.
  auto miss =
      io_.Run(view.HandleQuery(Context(), Query("example.test.", dnsmsg::kTypeAAAA), false));
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().Message(), "all dns servers failed");
  conn->Close();
}

TEST_F(HijackTest, StaticRecordsAnswerBeforeAnyRule) {
  auto s = std::make_shared<StubServer>("a");
  google::protobuf::RepeatedPtrField<kivo::dns::Record> none;
  google::protobuf::RepeatedPtrField<std::string> texts;
  texts.Add("static.test. 300 IN A 5.6.7.8");
  auto local = std::make_shared<const StaticDnsServer>(NewStaticDnsServer(none, texts));
  Make({Rule(s)}, false, local);
  ASSERT_FALSE(h_->Start());
  auto r = Ask(Query("static.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(FirstA(*r), "5.6.7.8");
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].ttl, 300u);
  EXPECT_TRUE(s->Asked().empty());
  auto decoded = io_.Run(
      h_->HandleQuery(Context(), DnsMsgMeta{Query("static.test.", dnsmsg::kTypeA), {}}, false));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(FirstA(*decoded), "5.6.7.8");
}

TEST_F(HijackTest, UpdatedRulesAnswerTheNextQuery) {
  auto one = std::make_shared<StubServer>("one", std::array<uint8_t, 4>{1, 1, 1, 1});
  auto two = std::make_shared<StubServer>("two", std::array<uint8_t, 4>{2, 2, 2, 2});
  Make({Rule(one)});
  ASSERT_FALSE(h_->Start());
  EXPECT_EQ(FirstA(*Ask(Query("a.test.", dnsmsg::kTypeA))), "1.1.1.1");
  h_->UpdateDnsRules({Rule(two)});
  EXPECT_EQ(FirstA(*Ask(Query("a.test.", dnsmsg::kTypeA))), "2.2.2.2");
  // With no rules at all the empty reply comes back.
  h_->UpdateDnsRules({});
  EXPECT_TRUE(Ask(Query("a.test.", dnsmsg::kTypeA))->answers.empty());
}

TEST(MsgIntoBufferTest, ReusesTheBufferWhenTheReplyFitsAndReplacesItOtherwise) {
  dnsmsg::Message small = Query("a.test.", dnsmsg::kTypeA);
  dnsmsg::Message big = EmptyReply(small);
  for (int i = 0; i < 600; ++i) big.answers.push_back(ARecord("a.test.", {10, 0, 0, 1}));
  struct Case {
    std::string name;
    const dnsmsg::Message* msg;
    bool same_block;
  };
  const std::vector<Case> cases = {{"fits", &small, true}, {"beyond a pooled buffer", &big, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buf::Buffer b = testutil::BufferOf("old query bytes");
    b.Advance(3);
    const std::byte* block = b.Block().data();
    ASSERT_FALSE(MsgIntoBuffer(*c.msg, b));
    EXPECT_EQ(b.Block().data() == block, c.same_block);
    EXPECT_EQ(b.Start(), buf::kHeadroom);
    auto back = Decode(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *c.msg);
  }
}

}  // namespace
}  // namespace quarl::dns

namespace quarl::dns {
namespace {

// A query reads the rules it started with without a copy of its own, and finishes with them when
// they are replaced meanwhile.
TEST_F(HijackTest, AQuerySharesTheRulesItStartedWith) {
  class Probe final : public StubServer {
   public:
    using StubServer::StubServer;
    std::function<void()> during;
    boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                                bool tcp) override {
      if (during) during();
      co_return co_await StubServer::HandleQuery(std::move(ctx), std::move(query), tcp);
    }
  };
  auto probe = std::make_shared<Probe>("probe");
  Make({Rule(probe)});
  const long before = probe.use_count();  // the test's and the rules'
  long during = 0;
  probe->during = [&] {
    during = probe.use_count();
    h_->UpdateDnsRules({});
  };
  auto r = io_.Run(
      h_->HandleQuery(Context(), DnsMsgMeta{Query("a.test.", dnsmsg::kTypeA), kAsker}, false));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(FirstA(*r), "1.2.3.4");
  EXPECT_EQ(during, before);
  // The replaced rules went when the query ended.
  EXPECT_EQ(probe.use_count(), 1);
}

}  // namespace
}  // namespace quarl::dns

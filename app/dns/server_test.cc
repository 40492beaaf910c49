/*
 * Tests the reply helpers, the client-subnet record, the server set and the two resolver holders,
 * without any network. Stand-alone servers and resolvers defined here write down what was called
 * on them, so the tests can check order and forwarding as well as results. Coroutines are run to
 * their end by `testutil::RunCo`. `Error` converts to true when it holds a failure, so
 * `EXPECT_FALSE(s.Start())` expects success, while a `Result` converts to true when it holds a
 * value.
 */
#include "app/dns/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dns/fakedns.h"
#include "common/log/log.h"
#include "common/testutil/testutil.h"

#include <atomic>
#include <thread>

namespace quarl::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One Internet-class question with the header otherwise at its defaults; tests that care about the
// id pass one different from 7.
dnsmsg::Message Query(std::string name, uint16_t type, uint16_t id = 7) {
  dnsmsg::Message m;
  m.header.id = id;
  m.questions.push_back({std::move(name), type, dnsmsg::kClassINET});
  return m;
}

// Each row gives the query's operation code, flags and number of questions, then what must survive
// in the reply. In the third row both flags are set but the code is 2, not QUERY, so both are
// expected to be cleared; in the first row two questions go in and one comes out.
TEST(EmptyReply, HeaderAndQuestion) {
  struct Case {
    std::string what;
    uint8_t opcode;
    bool rd, cd;
    int questions;
    bool want_rd, want_cd;
    int want_questions;
  } cases[] = {
      {"query copies rd and cd", 0, true, true, 2, true, true, 1},
      {"query without flags", 0, false, false, 1, false, false, 1},
      {"other opcode drops rd and cd", 2, true, true, 1, false, false, 1},
      {"no question", 0, true, false, 0, true, false, 0},
  };
  for (const auto& c : cases) {
    dnsmsg::Message q;
    q.header.id = 0x1234;
    q.header.opcode = c.opcode;
    q.header.recursion_desired = c.rd;
    q.header.checking_disabled = c.cd;
    // The authoritative flag and a non-zero response code are set so that a reply made by copying
    // the whole header would fail the checks below.
    q.header.authoritative = true;
    q.header.rcode = 3;
    for (int i = 0; i < c.questions; ++i) {
      q.questions.push_back({"q" + std::to_string(i) + ".test.", dnsmsg::kTypeA, 1});
    }
    // An answer and an OPT record are put into the query for the same reason: neither may leak
    // into the empty reply.
    q.answers.push_back(*dnsmsg::ParseRR("x.test. 60 IN A 1.2.3.4").value());
    q.additionals.push_back(dnsmsg::MakeOPT({}, {}));
    dnsmsg::Message r = EmptyReply(q);
    EXPECT_EQ(r.header.id, 0x1234) << c.what;
    EXPECT_TRUE(r.header.response) << c.what;
    EXPECT_EQ(r.header.opcode, c.opcode) << c.what;
    EXPECT_EQ(r.header.recursion_desired, c.want_rd) << c.what;
    EXPECT_EQ(r.header.checking_disabled, c.want_cd) << c.what;
    EXPECT_TRUE(r.header.recursion_available) << c.what;
    EXPECT_FALSE(r.header.authoritative) << c.what;
    EXPECT_EQ(r.header.rcode, 0) << c.what;
    // This must stop the test on a mismatch, since the next check indexes the first question.
    ASSERT_EQ(static_cast<int>(r.questions.size()), c.want_questions) << c.what;
    if (c.want_questions > 0) {
      EXPECT_EQ(r.questions[0], q.questions[0]) << c.what;
    }
    EXPECT_TRUE(r.answers.empty() && r.authorities.empty() && r.additionals.empty()) << c.what;
  }
}

// The stored message differs from the query in id (1 against 42) and has response code 2, so the
// test shows that only the answers come from it. The TTL stays at 300: lowering it by the time
// spent in the cache is not this function's work.
TEST(MakeReply, TakesTheQueryIdAndQuestionWithStoredAnswers) {
  dnsmsg::Message stored = Query("a.test.", dnsmsg::kTypeA, 1);
  stored.header.rcode = 2;
  stored.answers.push_back(*dnsmsg::ParseRR("a.test. 300 IN A 1.2.3.4").value());
  dnsmsg::Message r = MakeReply(Query("a.test.", dnsmsg::kTypeA, 42), stored);
  EXPECT_EQ(r.header.id, 42);
  EXPECT_EQ(r.header.rcode, 0);
  EXPECT_EQ(r.answers, stored.answers);
  EXPECT_EQ(r.answers[0].ttl, 300u);
}

// The address is cut to whole bytes of the prefix: /24 leaves 24 / 8 = 3 bytes, so the final 77 is
// dropped, and /64 leaves 8 bytes, the groups 2001, 0db8, 0001 and 0002. The IPv4-mapped row must
// give family 1 and the same three bytes as plain IPv4.
TEST(AddClientIP, SubnetOptionPerFamily) {
  struct Case {
    std::string ip;
    uint16_t family;
    uint8_t prefix;
    std::vector<uint8_t> address;
  } cases[] = {
      {"192.0.2.77", 1, 24, {192, 0, 2}},
      {"::ffff:192.0.2.77", 1, 24, {192, 0, 2}},
      {"2001:db8:1:2:3:4:5:6", 2, 64, {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}},
  };
  for (const auto& c : cases) {
    dnsmsg::Message q = Query("a.test.", dnsmsg::kTypeA);
    AddClientIP(q, net::ParseIPFromString(c.ip));
    ASSERT_EQ(q.additionals.size(), 1u) << c.ip;
    const dnsmsg::RR& opt = q.additionals[0];
    EXPECT_EQ(opt.name, ".");
    EXPECT_EQ(opt.type, dnsmsg::kTypeOPT);
    // In an OPT record the class field carries the sender's UDP payload size and the TTL field
    // carries extended flags, so zeros here mean that the added record announces neither.
    EXPECT_EQ(opt.rrclass, 0);
    EXPECT_EQ(opt.ttl, 0u);
    const auto& options = std::get<dnsmsg::OPT>(opt.data).options;
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].code, dnsmsg::kEdnsClientSubnet);
    auto subnet = dnsmsg::ClientSubnet::FromOption(options[0]);
    ASSERT_TRUE(subnet) << subnet.error().Message();
    EXPECT_EQ(subnet->family, c.family) << c.ip;
    EXPECT_EQ(subnet->source_prefix, c.prefix) << c.ip;
    // The client-subnet standard requires a scope prefix of 0 in queries; only a server's reply
    // fills it in.
    EXPECT_EQ(subnet->scope_prefix, 0) << c.ip;
    EXPECT_EQ(subnet->address, c.address) << c.ip;
    // It goes on the wire as it is.
    auto wire = dnsmsg::Pack(q);
    ASSERT_TRUE(wire) << wire.error().Message();
    auto back = dnsmsg::Unpack(*wire);
    ASSERT_TRUE(back);
    // Comparing after packing and unpacking shows that the shortened address and the option
    // survive encoding unchanged.
    EXPECT_EQ(back->additionals, q.additionals);
  }
}

// An OPT record already present is neither merged nor replaced, so the count goes from 1 to 2. The
// domain and the default-constructed address then add nothing, and it stays at 2.
TEST(AddClientIP, AddsASecondOptAndIgnoresNonAddresses) {
  dnsmsg::Message q = Query("a.test.", dnsmsg::kTypeA);
  q.additionals.push_back(dnsmsg::MakeOPT({.udp_size = 1232}, {}));
  AddClientIP(q, net::ParseIPFromString("10.1.2.3"));
  EXPECT_EQ(q.additionals.size(), 2u);
  AddClientIP(q, net::Address::Domain("example.test"));
  AddClientIP(q, net::Address());
  EXPECT_EQ(q.additionals.size(), 2u);
}

TEST(EmptyDnsResolver, AnswersEmpty) {
  EmptyDnsResolver s("blackhole");
  EXPECT_EQ(s.Name(), "blackhole");
  EXPECT_FALSE(s.Start());
  EXPECT_FALSE(s.Close());
  // The query is marked as having come over a stream, which must make no difference to this
  // server.
  auto r = testutil::RunCo(s.HandleQuery(Context(), Query("x.test.", dnsmsg::kTypeMX, 5), true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.id, 5);
  EXPECT_TRUE(r->answers.empty());
  EXPECT_EQ(r->questions.size(), 1u);
}

// A server that records its lifecycle and may fail it.
class RecordingServer : public DnsServer {
 public:
  // The event list belongs to the test and must outlive the server. Several servers share one
  // list, which is what makes the order of calls between them visible.
  RecordingServer(std::string name, std::vector<std::string>* events, bool fail_start = false,
                  bool fail_close = false)
      : name_(std::move(name)), events_(events), fail_start_(fail_start), fail_close_(fail_close) {}
  Error Start() override {
    // The event is written before the failure is returned, so a failed call still appears in the
    // list.
    events_->push_back("start " + name_);
    return fail_start_ ? errors::New("start " + name_ + " failed") : Error();
  }
  Error Close() override {
    events_->push_back("close " + name_);
    return fail_close_ ? errors::New("close " + name_ + " failed") : Error();
  }
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context, dnsmsg::Message q,
                                                              bool) override {
    co_return EmptyReply(q);
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string>* events_;
  bool fail_start_, fail_close_;
};

// A group holding a fake server as its member: not consulted by the set.
class GroupServer : public RecordingServer {
 public:
  // To the set this is just another recording server; the fake server inside has no accessor
  // through which it could be reached.
  GroupServer(std::shared_ptr<FakeDns> member, std::vector<std::string>* events)
      : RecordingServer("group", events), member_(std::move(member)) {}

 private:
  std::shared_ptr<FakeDns> member_;
};

// Makes a server with a single pool of the given range, limited to 100 entries.
std::shared_ptr<FakeDns> MakeFake(const std::string& cidr) {
  auto pools = NewPools({{cidr, 100}});
  EXPECT_TRUE(pools);
  return std::make_shared<FakeDns>(*pools);
}

// Server "b" fails both calls. That "c" appears nowhere in the events proves that both loops end
// at the first failure and do not go on to later servers.
TEST(AllDnsServers, StartStopsAtTheFirstFailureAndCloseLikewise) {
  std::vector<std::string> events;
  AllDnsServers set({std::make_shared<RecordingServer>("a", &events),
                     std::make_shared<RecordingServer>("b", &events, true, true),
                     std::make_shared<RecordingServer>("c", &events)});
  Error err = set.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "start b failed");
  err = set.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "close b failed");
  EXPECT_THAT(events, ElementsAre("start a", "start b", "close a", "close b"));
}

// Unlike `Start` and `Close`, an update carries on past failures: "new2" is started although
// "new1" failed, and "old2" is closed although "old1" failed. The event order also shows that the
// new servers are up before the old ones go down.
TEST(AllDnsServers, UpdateStartsNewThenClosesOldAndLogsFailures) {
  std::vector<std::string> events;
  AllDnsServers set({std::make_shared<RecordingServer>("old1", &events, false, true),
                     std::make_shared<RecordingServer>("old2", &events)});
  // The capture has to exist before the update, or the two failures would be logged unseen.
  log::Capture capture(log::Level::kDebug);
  set.UpdateDnsServers({std::make_shared<RecordingServer>("new1", &events, true),
                        std::make_shared<RecordingServer>("new2", &events)});
  EXPECT_THAT(events, ElementsAre("start new1", "start new2", "close old1", "close old2"));
  auto servers = set.GetDnsServers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]->Name(), "new1");  // stays although it failed to start
  // The lines are joined so that the checks do not depend on how many there are or which comes
  // first.
  std::string all;
  for (const auto& l : capture.Lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("failed to start dns server"));
  EXPECT_THAT(all, HasSubstr("start new1 failed"));
  EXPECT_THAT(all, HasSubstr("failed to close dns server"));
  EXPECT_THAT(all, HasSubstr("close old1 failed"));
}

TEST(AllDnsServers, FakeQuestionsAskOnlyFakeServersOfTheSet) {
  std::vector<std::string> events;
  // A set built without servers holds an empty list, not a null pointer, so questions to it are
  // answered with false and an empty name.
  AllDnsServers empty;
  auto addr = net::ParseIPFromString("198.18.0.1");
  EXPECT_FALSE(empty.IsIPInIPPool(addr));
  EXPECT_EQ(empty.GetDomainFromFakeDNS(addr), "");

  // The group's range overlaps neither of the other two, so a hit on its address could only come
  // from looking inside the group.
  auto grouped = MakeFake("10.0.0.0/8");
  auto in_group = grouped->GetPools()->GetFakeIPv4("hidden.test");
  auto first = MakeFake("198.18.0.0/15");
  auto second = MakeFake("fc00::/18");
  auto ip4 = first->GetPools()->GetFakeIPv4("four.test");
  auto ip6 = second->GetPools()->GetFakeIPv6("six.test");
  // The IPv6 pool is in the last server, so finding its address shows that the search goes past
  // the group and past a fake server that does not know the address.
  AllDnsServers set({std::make_shared<RecordingServer>("plain", &events),
                     std::make_shared<GroupServer>(grouped, &events), first, second});
  EXPECT_TRUE(set.IsIPInIPPool(*ip4));
  EXPECT_TRUE(set.IsIPInIPPool(*ip6));
  EXPECT_EQ(set.GetDomainFromFakeDNS(*ip4), "four.test");
  EXPECT_EQ(set.GetDomainFromFakeDNS(*ip6), "six.test");
  EXPECT_FALSE(set.IsIPInIPPool(*in_group));
  EXPECT_EQ(set.GetDomainFromFakeDNS(*in_group), "");

  // After the swap to an empty list an address that was found before is unknown, so answers follow
  // the current list.
  set.UpdateDnsServers({});
  EXPECT_FALSE(set.IsIPInIPPool(*ip4));
}

// Eight threads ask without pause while this thread replaces the list 200 times. The fake server
// is in both the old and the new list, so each update also starts and closes it while it is being
// asked, and its stored name must outlast that.
TEST(AllDnsServers, LookupsRunWhileTheSetIsReplaced) {
  auto fake = MakeFake("198.18.0.0/15");
  auto ip = fake->GetPools()->GetFakeIPv4("kept.test");
  AllDnsServers set({fake});
  std::atomic<bool> stop{false};
  // Counted atomically because several readers may add to it at once, and checked only after they
  // have all ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Every set installed below holds the same fake server.
        if (!set.IsIPInIPPool(*ip) || set.GetDomainFromFakeDNS(*ip) != "kept.test") ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    set.UpdateDnsServers({std::make_shared<EmptyDnsResolver>("e"), fake});
  }
  // The flag must be set before joining, since the readers loop until they see it.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A resolver that answers every look-up with one fixed address, telling which operation ran.
class FixedResolver : public i::IPResolver, public i::ECHResolver {
 public:
  // The tag is returned as the answer, so a test can tell which resolver a look-up reached.
  explicit FixedResolver(std::string tag) : tag_(std::move(tag)) {}
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string d) override {
    co_return Answer("ip", d);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string d) override {
    co_return Answer("speed", d);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string d) override {
    co_return Answer("v4", d);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string d) override {
    co_return Answer("v6", d);
  }
  boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context, std::string d) override {
    if (d == "fail.test") co_return Err(errors::New("boom"));
    co_return std::vector<uint8_t>(tag_.begin(), tag_.end());
  }
  // The operation and the domain of the latest IP look-up, such as "v4 a.test"; ECH look-ups leave
  // it alone.
  std::string last;

 private:
  // The call is noted before the failing domain is checked, so failed look-ups are noted too. The
  // tag travels as a domain-type address, which lets a test read it back as text.
  Result<i::IPList> Answer(std::string op, const std::string& d) {
    last = op + " " + d;
    if (d == "fail.test") return Err(errors::New("boom"));
    return i::IPList{net::Address::Domain(tag_)};
  }
  std::string tag_;
};

TEST(IPResolverWrapper, EmptyForwardsAndReplaces) {
  IPResolverWrapper w;
  // A new holder has a null resolver, and a look-up must turn that into an error, not a crash.
  EXPECT_EQ(w.GetIPResolver(), nullptr);
  auto r = testutil::RunCo(w.LookupIP(Context(), "a.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ip resolver not found");

  auto internal = std::make_shared<FixedResolver>("internal");
  // The test keeps its own pointer so that it can read `last` after look-ups made through the
  // holder.
  w.UpdateIPResolver(internal);
  using Op = boost::asio::awaitable<Result<i::IPList>> (IPResolverWrapper::*)(Context, std::string);
  struct Case {
    Op op;
    std::string want;
  } cases[] = {{&IPResolverWrapper::LookupIP, "ip"},
               {&IPResolverWrapper::LookupIPv4, "v4"},
               {&IPResolverWrapper::LookupIPv6, "v6"},
               {&IPResolverWrapper::LookupIPSpeed, "speed"}};
  // Running every operation through a member pointer catches crossed forwarding: if `LookupIPv4`
  // called the IPv6 look-up, `last` would read "v6 a.test" and the check would fail. The second
  // look-up shows that the resolver's own error comes back unaltered.
  for (const auto& c : cases) {
    auto got = testutil::RunCo((w.*c.op)(Context(), "a.test"));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0].Domain(), "internal");
    EXPECT_EQ(internal->last, c.want + " a.test");
    auto failed = testutil::RunCo((w.*c.op)(Context(), "fail.test"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "boom");
  }
  // A configuration without DNS servers puts the system resolver in its place.
  w.UpdateIPResolver(std::make_shared<FixedResolver>("system"));
  auto got = testutil::RunCo(w.LookupIP(Context(), "a.test"));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Domain(), "system");
}

// The same empty and forwarding checks for the ECH holder. The resolver returns the bytes of its
// tag, so reading "ech" back shows that the byte result passes through unchanged.
TEST(ECHResolverWrapper, EmptyAndForwarding) {
  ECHResolverWrapper w;
  auto r = testutil::RunCo(w.LookupECH(Context(), "a.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ech resolver not found");
  w.UpdateECHResolver(std::make_shared<FixedResolver>("ech"));
  auto got = testutil::RunCo(w.LookupECH(Context(), "a.test"));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "ech");
  EXPECT_NE(w.GetECHResolver(), nullptr);
}

}  // namespace
}  // namespace quarl::dns

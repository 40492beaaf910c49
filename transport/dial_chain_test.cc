#include "transport/dial_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testutil/testutil.h"
#include "transport/test_fakes.h"

namespace quarl::transport {
namespace {

using namespace std::chrono_literals;
using domain::DomainStrategy;
using testing::FakeDialer;
using testing::FakeResolver;
using testing::FakeTracker;
using testing::IP;
using testing::Script;

using Starts = std::vector<std::pair<std::string, clock::Duration>>;

struct RaceCase {
  std::string name;
  DomainStrategy strategy;
  int support6;
  std::map<std::string, i::IPList> answers;
  std::map<std::string, Script> scripts;
  Starts want_starts;
  std::string want_conn;  // address of the winning connection; empty: the dial fails
  std::string want_error;
  std::vector<std::string> want_lookups;
};

class RaceTest : public ::testing::TestWithParam<RaceCase> {
 protected:
  clock::ManualTime time_;
  testutil::IoThread io_;
};

TEST_P(RaceTest, AttemptsStartAtTheirOffsetsAndTheOutcomeIsJoined) {
  const RaceCase& c = GetParam();
  auto inner = std::make_shared<FakeDialer>();
  for (const auto& [addr, s] : c.scripts) inner->Set(addr, s);
  auto dns = std::make_shared<FakeResolver>();
  dns->answers = c.answers;
  auto tracker = std::make_shared<FakeTracker>();
  tracker->support6 = c.support6;
  auto d = std::make_shared<ResolveDomainDialer>(inner, dns, tracker, c.strategy);

  auto f = testutil::Start(
      io_.NewStrand(),
      d->Dial(Context(), net::TCPDestination(net::Address::Domain("example.com"), 443)));
  for (int i = 0; i < 200 && !testutil::Ready(f); ++i) testutil::Advance(io_, 5ms);
  ASSERT_TRUE(testutil::Ready(f)) << "the dial never ended";
  auto r = f.get();

  EXPECT_EQ(inner->Starts(), c.want_starts);
  EXPECT_EQ(dns->Calls(), c.want_lookups);
  if (c.want_conn.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want_error);
  } else {
    ASSERT_TRUE(r) << r.error().Message();
    auto* conn = dynamic_cast<testing::FakeConn*>(r->get());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->address, c.want_conn);
    EXPECT_FALSE(conn->closed);
  }
  // Every attempt that was started has ended: nothing keeps dialling after the race.
  io_.Drain();
  EXPECT_EQ(inner->finished.load(), static_cast<int>(inner->Starts().size()));
}

const std::string kV4 = "192.0.2.1";
const std::string kV4b = "192.0.2.2";
const std::string kV4c = "192.0.2.3";
const std::string kV6 = "[2001:db8::1]";

INSTANTIATE_TEST_SUITE_P(
    Strategies, RaceTest,
    ::testing::Values(RaceCase{"PreferIPv4FailureDoesNotBringIPv6Forward",
                               DomainStrategy::PreferIPv4,
                               1,
                               {{"LookupIP", {IP("2001:db8::1"), IP("192.0.2.1")}}},
                               {{kV4, {Script::kFail, 40ms}}, {kV6, {Script::kConnect}}},
                               {{kV4, 0ms}, {kV6, 250ms}},
                               kV6,
                               "",
                               {"LookupIP"}},
                      RaceCase{"PreferIPv4FastConnectionNeverStartsIPv6",
                               DomainStrategy::PreferIPv4,
                               1,
                               {{"LookupIP", {IP("2001:db8::1"), IP("192.0.2.1")}}},
                               {{kV4, {Script::kConnect, 100ms}}, {kV6, {Script::kConnect}}},
                               {{kV4, 0ms}},
                               kV4,
                               "",
                               {"LookupIP"}},
                      RaceCase{"PreferIPv6HangingIPv6LosesToIPv4",
                               DomainStrategy::PreferIPv6,
                               1,
                               {{"LookupIP", {IP("192.0.2.1"), IP("2001:db8::1")}}},
                               {{kV6, {Script::kHang}}, {kV4, {Script::kConnect, 10ms}}},
                               {{kV6, 0ms}, {kV4, 250ms}},
                               kV4,
                               "",
                               {"LookupIP"}},
                      RaceCase{
                          "IPv4OnlyThreeFailuresGiveThreeLines",
                          DomainStrategy::IPv4Only,
                          1,
                          {{"LookupIPv4", {IP("192.0.2.1"), IP("192.0.2.2"), IP("192.0.2.3")}}},
                          {},
                          {{kV4, 0ms}, {kV4b, 250ms}, {kV4c, 500ms}},
                          "",
                          "dial 192.0.2.1: connection refused\ndial 192.0.2.2: connection "
                          "refused\ndial 192.0.2.3: connection refused",
                          {"LookupIPv4"}},
                      RaceCase{"OneAddressFailsUnchanged",
                               DomainStrategy::IPv4Only,
                               1,
                               {{"LookupIPv4", {IP("192.0.2.1")}}},
                               {},
                               {{kV4, 0ms}},
                               "",
                               "connection refused",
                               {"LookupIPv4"}},
                      RaceCase{"SpeedFallsBackToIPv6WhenTheFastIPv4AnswerFails",
                               DomainStrategy::Speed,
                               1,
                               {{"LookupIPSpeed", {IP("192.0.2.1"), IP("192.0.2.2")}},
                                {"LookupIPv6", {IP("2001:db8::1")}}},
                               {{kV6, {Script::kConnect}}},
                               {{kV4, 0ms}, {kV4b, 250ms}, {kV6, 250ms}},
                               kV6,
                               "",
                               {"LookupIPSpeed", "LookupIPv6"}},
                      RaceCase{"SpeedWithoutIPv6SupportRetriesIPv4",
                               DomainStrategy::Speed,
                               0,
                               {{"LookupIPSpeed", {IP("192.0.2.1"), IP("192.0.2.2")}},
                                {"LookupIPv4", {IP("192.0.2.3")}}},
                               {{kV4c, {Script::kConnect}}},
                               {{kV4, 0ms}, {kV4b, 250ms}, {kV4c, 250ms}},
                               kV4c,
                               "",
                               {"LookupIPSpeed", "LookupIPv4"}},
                      RaceCase{"PreferIPv6WithoutIPv6SupportAsksForIPv4Only",
                               DomainStrategy::PreferIPv6,
                               -1,
                               {{"LookupIPv4", {IP("192.0.2.1")}}},
                               {{kV4, {Script::kConnect}}},
                               {{kV4, 0ms}},
                               kV4,
                               "",
                               {"LookupIPv4"}},
                      RaceCase{"IPv6OnlyStaysWithoutIPv6Support",
                               DomainStrategy::IPv6Only,
                               -1,
                               {{"LookupIPv6", {IP("2001:db8::1")}}},
                               {{kV6, {Script::kConnect}}},
                               {{kV6, 0ms}},
                               kV6,
                               "",
                               {"LookupIPv6"}},
                      RaceCase{"UnresolvedDomainGoesToTheInnerDialerAsItIs",
                               DomainStrategy::PreferIPv4,
                               1,
                               {},
                               {{"example.com", {Script::kConnect}}},
                               {{"example.com", 0ms}},
                               "example.com",
                               "",
                               {"LookupIP"}}),
    [](const auto& info) { return info.param.name; });

class RaceEdgeTest : public ::testing::Test {
 protected:
  // Moves time in small steps, each letting the attempts take up what the last one woke.
  template <class F>
  void AdvanceUntil(F& f, clock::Duration limit) {
    for (clock::Duration t{}; t < limit && !testutil::Ready(f); t += 5ms) {
      testutil::Advance(io_, 5ms);
    }
  }
  clock::ManualTime time_;
  testutil::IoThread io_;
};

TEST_F(RaceEdgeTest, NoAddressIsAnError) {
  auto inner = std::make_shared<FakeDialer>();
  auto r = io_.Run(DialHappyEyeballs(Context(), {}, 443, net::Network::TCP, inner));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no ip addresses resolved");
  EXPECT_TRUE(inner->Starts().empty());
}

TEST_F(RaceEdgeTest, CallerCancelGivesItsErrorAfterTheFailuresSoFar) {
  auto inner = std::make_shared<FakeDialer>();
  inner->Set(kV4, {Script::kFail, 40ms});
  inner->Set(kV6, {Script::kHang});
  auto [ctx, cancel] = context::WithCancel(Context());
  auto f = testutil::Start(
      io_.NewStrand(),
      DialHappyEyeballs(ctx, {IP("192.0.2.1"), IP("2001:db8::1")}, 443, net::Network::TCP, inner));
  AdvanceUntil(f, 300ms);
  ASSERT_FALSE(testutil::Ready(f));
  cancel();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial 192.0.2.1: connection refused\ncontext canceled");
  EXPECT_TRUE(errors::Is(r.error(), context::Canceled()));
}

TEST_F(RaceEdgeTest, CallerCancelBeforeAnyFailureGivesTheBareContextError) {
  auto inner = std::make_shared<FakeDialer>();
  inner->Set(kV4, {Script::kHang});
  auto [ctx, cancel] = context::WithCancel(Context());
  auto f = testutil::Start(
      io_.NewStrand(),
      DialHappyEyeballs(ctx, {IP("192.0.2.1"), IP("2001:db8::1")}, 443, net::Network::TCP, inner));
  AdvanceUntil(f, 100ms);
  cancel();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), context::Canceled());
  // The second address's turn never came: it was not dialled.
  for (int i = 0; i < 100; ++i) testutil::Advance(io_, 5ms);
  EXPECT_EQ(inner->Starts(), (Starts{{kV4, 0ms}}));
}

TEST_F(RaceEdgeTest, AConnectionMadeAfterTheRaceIsClosed) {
  auto inner = std::make_shared<FakeDialer>();
  // The first attempt does not notice the cancellation and connects after the winner.
  inner->Set(kV4, {Script::kConnect, 400ms, /*deaf=*/true});
  inner->Set(kV6, {Script::kConnect, 10ms});
  auto f = testutil::Start(io_.NewStrand(),
                           DialHappyEyeballs(Context(), {IP("192.0.2.1"), IP("2001:db8::1")}, 443,
                                             net::Network::TCP, inner));
  AdvanceUntil(f, 300ms);
  ASSERT_TRUE(testutil::Ready(f));
  auto r = f.get();
  ASSERT_TRUE(r);
  for (int i = 0; i < 40; ++i) testutil::Advance(io_, 5ms);
  io_.Drain();
  auto conns = inner->Conns();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]->address, kV6);
  EXPECT_FALSE(conns[0]->closed);
  EXPECT_EQ(conns[1]->address, kV4);
  EXPECT_TRUE(conns[1]->closed) << "the late connection leaked";
}

TEST(UdpDialerTest, UdpGoesToTheSocketDialerAndTheRestToTheProtocol) {
  auto protocol = std::make_shared<FakeDialer>();
  auto socket = std::make_shared<FakeDialer>();
  protocol->Set(kV4, {Script::kConnect});
  socket->Set(kV4, {Script::kConnect});
  UdpDialer d(protocol, socket);
  testutil::IoThread io;
  ASSERT_TRUE(io.Run(d.Dial(Context(), net::UDPDestination(IP("192.0.2.1"), 53))));
  ASSERT_TRUE(io.Run(d.Dial(Context(), net::TCPDestination(IP("192.0.2.1"), 443))));
  EXPECT_EQ(socket->Starts().size(), 1u);
  EXPECT_EQ(protocol->Starts().size(), 1u);
}

}  // namespace
}  // namespace quarl::transport

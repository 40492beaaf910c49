#include "app/inbound/system/nat.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/log/log.h"

namespace quarl::system {
namespace {

using namespace std::chrono_literals;

SrcDst Pair(uint16_t sport, uint16_t dport = 443) {
  return {net::ParseIPFromString("172.19.0.1"), sport, net::ParseIPFromString("1.1.1.1"), dport};
}

const clock::TimePoint kT0 = clock::TimePoint(std::chrono::hours(1));

TEST(Nat, PortsRiseFrom10001AndWrapWithout10000Or65535) {
  Nat nat;
  // Ports are handed out in order; 65534 is the last before the wrap to 10001.
  std::vector<uint16_t> got;
  for (uint32_t i = 0; i < 65534 - 10001 + 1; ++i) {
    auto s = nat.OnSyn(Pair(uint16_t(i % 60000 + 1), uint16_t(i / 60000 + 1)), 1, kT0);
    ASSERT_TRUE(s);
    got.push_back(s->nat_port);
  }
  EXPECT_EQ(got.front(), 10001);
  EXPECT_EQ(got.back(), 65534);
  EXPECT_EQ(nat.Size(), size_t(65534 - 10001 + 1));
  // Free two ports; the next two SYNs get them, in rising order after the wrap.
  nat.Remove(nat.FindByPort(10005));
  nat.Remove(nat.FindByPort(10003));
  auto a = nat.OnSyn(Pair(7, 9), 1, kT0);
  auto b = nat.OnSyn(Pair(8, 9), 1, kT0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nat_port, 10003);
  EXPECT_EQ(b->nat_port, 10005);
}

TEST(Nat, PortTable) {
  struct Case {
    const char* name;
    std::vector<uint16_t> held;  // ports taken before the SYN (by earlier SYNs, in order)
    std::vector<uint16_t> freed;
    uint16_t want;
  };
  const std::vector<Case> cases = {
      {"first", {}, {}, 10001},
      {"next after two", {10001, 10002}, {}, 10003},
      {"a freed port is not reused before the counter comes round", {10001, 10002}, {10001}, 10003},
  };
  for (const auto& c : cases) {
    Nat nat;
    uint16_t sport = 1;
    for (size_t i = 0; i < c.held.size(); ++i) {
      auto s = nat.OnSyn(Pair(sport++), 1, kT0);
      ASSERT_EQ(s->nat_port, c.held[i]) << c.name;
    }
    for (uint16_t p : c.freed) nat.Remove(nat.FindByPort(p));
    auto s = nat.OnSyn(Pair(sport++), 1, kT0);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->nat_port, c.want) << c.name;
  }
}

TEST(Nat, RepeatedSynReusesTheSessionAndANewSynGetsANewOne) {
  Nat nat;
  auto first = nat.OnSyn(Pair(5000), 111, kT0);
  auto again = nat.OnSyn(Pair(5000), 111, kT0 + 1s);
  EXPECT_EQ(first, again) << "a retransmitted SYN keeps its port";
  auto fresh = nat.OnSyn(Pair(5000), 222, kT0 + 2s);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->nat_port, first->nat_port);
  EXPECT_EQ(nat.Get(Pair(5000)), fresh) << "the pair names the newest session";
  EXPECT_EQ(nat.FindByPort(first->nat_port), first) << "the old one is still found by its port";
  // Removing the old one leaves the pair's entry of the new one.
  nat.MarkAccepted(first);
  nat.MarkAccepted(fresh);
  nat.Remove(first);
  EXPECT_EQ(nat.Get(Pair(5000)), fresh);
  EXPECT_FALSE(nat.FindByPort(first->nat_port));
}

TEST(Nat, UnacceptedSessionsGo60SecondsAfterTheirLastSyn) {
  Nat nat;
  auto never = nat.OnSyn(Pair(1), 1, kT0);
  auto accepted = nat.OnSyn(Pair(2), 1, kT0);
  auto retried = nat.OnSyn(Pair(3), 1, kT0);
  nat.MarkAccepted(accepted);
  nat.OnSyn(Pair(3), 1, kT0 + 30s);  // retransmission
  nat.Prune(kT0 + 59s);
  EXPECT_EQ(nat.Size(), 3u);
  nat.Prune(kT0 + 60s);
  EXPECT_FALSE(nat.FindByPort(never->nat_port));
  EXPECT_FALSE(nat.Get(Pair(1)));
  EXPECT_TRUE(nat.FindByPort(accepted->nat_port)) << "accepted sessions stay";
  EXPECT_TRUE(nat.FindByPort(retried->nat_port)) << "60 s from the last SYN, not the first";
  nat.Prune(kT0 + 90s);
  EXPECT_FALSE(nat.FindByPort(retried->nat_port));
  EXPECT_EQ(nat.Size(), 1u);
}

TEST(Nat, SeventyThousandSynsThatNeverCompleteStayBounded) {
  log::Capture logs(log::Level::kError);
  Nat nat;
  clock::TimePoint t = kT0;
  for (uint32_t i = 0; i < 70000; ++i) {
    nat.OnSyn(Pair(uint16_t(i % 60000 + 1), uint16_t(i / 60000 + 1)), i, t);
    t += 100us;  // 7 s in all
  }
  const size_t ports = 65534 - 10001 + 1;
  EXPECT_EQ(nat.Size(), ports);
  EXPECT_EQ(nat.Dropped(), 70000 - ports);
  // Seven seconds of refusals, logged at most once a second.
  size_t lines = 0;
  for (const auto& l : logs.Lines()) lines += l.find("no available nat port") != std::string::npos;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 8u);
  // A minute after the last SYN the table is empty again, and a new SYN is served.
  nat.Prune(t + 60s);
  EXPECT_EQ(nat.Size(), 0u);
  EXPECT_TRUE(nat.OnSyn(Pair(9), 1, t + 61s));
}

TEST(Nat, FullTableDropsTheSynAndServesTheNextOnceAPortFrees) {
  Nat nat;
  for (uint32_t i = 0; i < 65534 - 10001 + 1; ++i) {
    auto s = nat.OnSyn(Pair(uint16_t(i % 60000 + 1), uint16_t(i / 60000 + 1)), 1, kT0);
    nat.MarkAccepted(s);
  }
  EXPECT_FALSE(nat.OnSyn(Pair(60001 % 65536, 99), 1, kT0));
  EXPECT_EQ(nat.Dropped(), 1u);
  nat.Remove(nat.FindByPort(20000));
  auto s = nat.OnSyn(Pair(1, 99), 1, kT0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nat_port, 20000);
  EXPECT_EQ(nat.Dropped(), 1u);
}

// A full table takes over the ports of ended sessions, oldest end first, instead of refusing new
// connections while the ended ones wait out their time for late packets; sessions still open keep
// theirs.
TEST(Nat, AFullTableTakesOverThePortsOfEndedSessionsOldestFirst) {
  Nat nat;
  std::vector<NatSessionPtr> all;
  for (uint32_t i = 0; i < 65534 - 10001 + 1; ++i) {
    auto s = nat.OnSyn(Pair(uint16_t(i % 60000 + 1), uint16_t(i / 60000 + 1)), 1, kT0);
    nat.MarkAccepted(s);
    all.push_back(s);
  }
  nat.MarkEnded(all[500]);  // ended first
  nat.MarkEnded(all[7]);
  nat.MarkEnded(all[500]);  // once is enough
  auto first = nat.OnSyn(Pair(1, 99), 1, kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->nat_port, all[500]->nat_port);
  EXPECT_EQ(nat.FindByPort(first->nat_port), first);
  EXPECT_EQ(nat.Get(Pair(uint16_t(500 % 60000 + 1), uint16_t(500 / 60000 + 1))), nullptr);
  auto second = nat.OnSyn(Pair(2, 99), 1, kT0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->nat_port, all[7]->nat_port);
  // No ended session is left: the next SYN is refused.
  EXPECT_FALSE(nat.OnSyn(Pair(3, 99), 1, kT0));
  EXPECT_EQ(nat.Dropped(), 1u);
  // The old session's own removal, when its time is up, leaves the new one alone.
  nat.Remove(all[500]);
  EXPECT_EQ(nat.FindByPort(first->nat_port), first);
  EXPECT_EQ(nat.Size(), size_t(65534 - 10001 + 1));
}

}  // namespace
}  // namespace quarl::system

#include "common/protocol/server_picker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "common/clock/clock.h"

namespace quarl::protocol {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ServerSpec> Server(uint16_t port,
                                   std::shared_ptr<ValidationStrategy> valid = nullptr) {
  return std::make_shared<ServerSpec>(net::TCPDestination(net::ParseAddress("127.0.0.1"), port),
                                      nullptr, std::move(valid));
}

uint16_t PortOf(const std::shared_ptr<ServerSpec>& s) {
  return s ? s->Destination().port.Value() : 0;
}

std::vector<uint16_t> Picks(ServerPicker& p, int n) {
  std::vector<uint16_t> out;
  for (int i = 0; i < n; ++i) out.push_back(PortOf(p.PickServer()));
  return out;
}

TEST(ValidationTest, Strategies) {
  clock::ManualTime time;
  auto always = AlwaysValid();
  always->Invalidate();
  EXPECT_TRUE(always->IsValid());

  auto timed = BeforeTime(clock::Now() + 5s);
  EXPECT_TRUE(timed->IsValid());
  time.Advance(5s - 1ns);
  EXPECT_TRUE(timed->IsValid());
  time.Advance(1ns);
  EXPECT_FALSE(timed->IsValid()) << "valid only while now is before the end";

  auto cut = BeforeTime(clock::Now() + 1h);
  cut->Invalidate();
  EXPECT_FALSE(cut->IsValid());
}

TEST(ServerListTest, LookupsDropInvalidServersLastTakesTheirPlace) {
  struct Case {
    const char* name;
    std::vector<bool> valid;  // one per server, ports 1, 2, 3 ...
    uint32_t index;
    uint16_t want;  // 0: none
    std::vector<uint16_t> left;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0, {}},
      {"valid at index", {true, true, true}, 1, 2, {1, 2, 3}},
      {"index past the end", {true, true}, 2, 0, {1, 2}},
      {"invalid in the middle", {true, false, true}, 1, 3, {1, 3}},
      {"invalid last", {true, false}, 1, 0, {1}},
      {"replacement invalid too", {true, false, true, false}, 1, 3, {1, 3}},
      {"all invalid", {false, false, false}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerList list;
    for (size_t i = 0; i < c.valid.size(); ++i) {
      auto s = Server(static_cast<uint16_t>(i + 1));
      if (!c.valid[i]) s = Server(static_cast<uint16_t>(i + 1), BeforeTime(clock::TimePoint()));
      list.AddServer(s);
    }
    EXPECT_EQ(PortOf(list.GetServer(c.index)), c.want);
    std::vector<uint16_t> left;
    for (uint32_t i = 0; i < list.Size(); ++i) left.push_back(PortOf(list.GetServer(i)));
    EXPECT_EQ(left, c.left);
  }
}

TEST(RoundRobinTest, CyclesInOrder) {
  RoundRobinServerPicker p;
  for (uint16_t port : {10000, 10001, 10002}) p.AddServer(Server(port));
  EXPECT_EQ(Picks(p, 7), (std::vector<uint16_t>{10000, 10001, 10002, 10000, 10001, 10002, 10000}));
}

TEST(RoundRobinTest, EmptyGivesNone) {
  RoundRobinServerPicker p;
  EXPECT_EQ(p.PickServer(), nullptr);
  EXPECT_EQ(p.PickServer(), nullptr);
  p.AddServer(Server(7));
  EXPECT_EQ(Picks(p, 2), (std::vector<uint16_t>{7, 7}));
}

TEST(RoundRobinTest, ServerAddedMidRoundJoinsTheRound) {
  RoundRobinServerPicker p;
  for (uint16_t port : {1, 2, 3}) p.AddServer(Server(port));
  EXPECT_EQ(Picks(p, 2), (std::vector<uint16_t>{1, 2}));
  p.AddServer(Server(4));
  EXPECT_EQ(Picks(p, 5), (std::vector<uint16_t>{3, 4, 1, 2, 3}));
}

TEST(RoundRobinTest, ExpiredServerIsReplacedByTheLast) {
  clock::ManualTime time;
  RoundRobinServerPicker p;
  p.AddServer(Server(1));
  p.AddServer(Server(2, BeforeTime(clock::Now() + 60s)));
  p.AddServer(Server(3));
  p.AddServer(Server(4));
  EXPECT_EQ(Picks(p, 5), (std::vector<uint16_t>{1, 2, 3, 4, 1}));
  time.Advance(60s);
  // Server 2 is met at index 1 and dropped; server 4 took its place.
  EXPECT_EQ(Picks(p, 4), (std::vector<uint16_t>{4, 3, 1, 4}));
}

TEST(RoundRobinTest, InvalidAtTheEndWrapsToTheStart) {
  RoundRobinServerPicker p;
  p.AddServer(Server(1));
  p.AddServer(Server(2));
  auto last = Server(3);
  p.AddServer(last);
  EXPECT_EQ(Picks(p, 2), (std::vector<uint16_t>{1, 2}));
  last->Invalidate();  // always valid: nothing changes
  EXPECT_EQ(PortOf(p.PickServer()), 3);

  RoundRobinServerPicker q;
  q.AddServer(Server(1));
  auto timed = Server(2, BeforeTime(clock::Now() + 1h));
  q.AddServer(timed);
  EXPECT_EQ(PortOf(q.PickServer()), 1);
  timed->Invalidate();
  EXPECT_EQ(Picks(q, 3), (std::vector<uint16_t>{1, 1, 1}));
}

TEST(RoundRobinTest, AllInvalidGivesNone) {
  RoundRobinServerPicker p;
  auto a = Server(1, BeforeTime(clock::Now() + 1h));
  auto b = Server(2, BeforeTime(clock::Now() + 1h));
  p.AddServer(a);
  p.AddServer(b);
  a->Invalidate();
  b->Invalidate();
  EXPECT_EQ(p.PickServer(), nullptr);
  p.AddServer(Server(3));
  EXPECT_EQ(Picks(p, 2), (std::vector<uint16_t>{3, 3}));
}

// Concurrent connections share the rotation: over whole rounds every server is picked equally
// often, which an unguarded index would not give.
TEST(RoundRobinTest, ConcurrentPicksShareTheRotation) {
  RoundRobinServerPicker p;
  for (uint16_t port : {1, 2, 3}) p.AddServer(Server(port));
  constexpr int kThreads = 4;
  constexpr int kPicks = 3000;
  std::vector<std::map<uint16_t, int>> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPicks; ++i) ++counts[t][PortOf(p.PickServer())];
    });
  }
  for (auto& th : threads) th.join();
  std::map<uint16_t, int> total;
  for (auto& m : counts) {
    for (auto [port, n] : m) total[port] += n;
  }
  EXPECT_EQ(total, (std::map<uint16_t, int>{{1, 4000}, {2, 4000}, {3, 4000}}));
}

}  // namespace
}  // namespace quarl::protocol

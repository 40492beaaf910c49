/*
 * Checks how the monitor turns link events, polls and clock jumps into change callbacks, and how
 * raw netlink bytes become messages. The fixture tests swap the kernel for a fake event source and
 * a scripted list of snapshots, then move a manual clock to drive the pacing. Such a test calls
 * Make, then Start, feeds events, steps time and reads the recorded callbacks, log lines and
 * snapshot count. Those recordings are shared with hooks that run on the I/O executor, so a mutex
 * guards them. The plain tests cover comparison, ignore rules, decoding, the static monitor and
 * the gateway cache, and one opens a real routing socket where the host allows it.
 */
#include "nic/netmon/monitor.h"

#include "common/clock/clock.h"
#include "common/clock/timer.h"
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace quarl::netmon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

net::Address IP(std::string_view s) { return net::ParseIPFromString(s); }

Prefix P(std::string_view addr, int bits) { return Prefix{IP(addr), bits}; }

// A snapshot of named interfaces with their prefixes (sorted by the caller).
State MakeState(const std::map<std::string, std::vector<Prefix>>& ifs,
                std::string default_route = "eth0") {
  State s;
  // Indexes follow the map's name order: eth0 and tun0 get 1 and 2, while eth1 alone gets 1.
  // Adding a name that sorts first shifts the later indexes, and Interface::Equal then sees those
  // records as changed.
  int index = 1;
  for (const auto& [name, prefixes] : ifs) {
    Interface iface;
    iface.sys = SysInterface{.index = index++, .mtu = 1500, .name = name, .flags = kFlagUp};
    s.interface[name] = iface;
    s.interface_ips[name] = prefixes;
  }
  // Set whatever the prefixes are, while have_v6 keeps its default. A test about address families
  // has to edit the flags itself.
  s.have_v4 = true;
  s.default_route_interface = std::move(default_route);
  return s;
}

// The usual starting state: eth0 is up, has index 1 and holds the default route. Tests copy it
// before editing.
const State kBase = MakeState({{"eth0", {P("192.168.1.10", 24)}}});

// Hands out the messages a test pushes; Close ends a waiting Receive with an error.
class FakeSource : public EventSource {
 public:
  explicit FakeSource(const asio::any_io_executor& ex) : strand_(ex), wake_(strand_) {}

  // The queue is touched in the posted handler, on the executor where Receive runs, so it needs no
  // mutex. The message is captured by value because the caller's copy may be gone when the handler
  // runs. Cancelling the timer wakes a waiting Receive.
  void Push(Message m) {
    asio::post(strand_, [this, m] {
      queue_.push_back(m);
      wake_.cancel();
    });
  }
  Error Close() override {
    // Counted in the call itself and not in the handler, so a test can read the number without
    // draining the executor first. It is atomic because the call and the read may come from
    // different threads.
    closes_++;
    asio::post(strand_, [this] {
      closed_ = true;
      wake_.cancel();
    });
    return {};
  }
  bool IsInterestingInterface(std::string_view) const override { return true; }
  // The next Receive fails once.
  void FailNext() {
    asio::post(strand_, [this] {
      fail_next_ = true;
      wake_.cancel();
    });
  }
  asio::awaitable<Result<Message>> Receive() override {
    for (;;) {
      // The order of the checks matters: after Close, messages still in the queue are not
      // delivered, and a requested failure comes out ahead of queued messages.
      if (closed_) co_return Err(errors::New("closed"));
      if (fail_next_) {
        // Cleared before returning, so the retry that follows reads the queue again.
        fail_next_ = false;
        co_return Err(errors::New("read failed"));
      }
      if (!queue_.empty()) {
        Message m = queue_.front();
        queue_.pop_front();
        co_return m;
      }
      // The timer serves as a condition variable: it is set to a time that never comes and ends by
      // cancellation. The loop then looks at the flags and the queue again, so a wake with nothing
      // to deliver just waits once more.
      wake_.expires_at(clock::TimePoint::max());
      // as_tuple hands the cancellation back as a value. Without it the cancelled wait would throw
      // out of Receive.
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::atomic<int> closes_{0};

 private:
  // Has to stay declared above wake_, because the constructor builds the timer from this member
  // and members are initialised in declaration order.
  asio::any_io_executor strand_;
  clock::Timer wake_;
  std::deque<Message> queue_;
  bool closed_ = false;
  bool fail_next_ = false;
};

Message AddrMsg(std::string_view ip) {
  Message m;
  m.kind = Message::Kind::kNewAddr;
  m.addr = IP(ip);
  m.if_index = 2;
  return m;
}

// A started-or-not monitor over a fake source and a scripted list of snapshots (the last one
// repeats), recording every callback and log line.
class MonitorTest : public ::testing::Test {
 protected:
  // Builds the monitor without starting it, so a test can register callbacks or queue events
  // first. The states must not be empty, as the first one is consumed while Monitor::New runs.
  void Make(std::vector<State> states, bool polling = false) {
    states_ = std::move(states);
    Monitor::Hooks hooks;
    hooks.get_state = [this]() -> Result<State> {
      std::lock_guard lock(mu_);
      // With two states, calls 0, 1, 2 and 3 return entries 0, 1, 1 and 1.
      size_t i = std::min(snapshots_, states_.size() - 1);
      // Counted before the failure check, so a failed snapshot uses up its entry in the list too.
      ++snapshots_;
      if (fail_snapshots_) return Err(errors::New("no interfaces"));
      return states_[i];
    };
    hooks.new_source = [this, polling](const asio::any_io_executor& ex,
                                       LogFunc logf) -> std::unique_ptr<EventSource> {
      if (polling) return NewPollingSource(ex, logf, 10s);
      auto s = std::make_unique<FakeSource>(ex);
      // Keeps a plain pointer for the test while the monitor takes ownership of the source. In
      // polling mode this line is not reached and source_ stays null.
      source_ = s.get();
      return s;
    };
    // The offset moves wall time without moving the timers, which is how a test imitates a machine
    // that slept.
    hooks.wall_now = [this] { return clock::WallNow() + wall_offset_.load(); };
    auto m = Monitor::New(
        io_.Executor(),
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          logs_.emplace_back(line);
        },
        hooks);
    ASSERT_TRUE(m) << m.error().Message();
    mon_ = *m;
    unregister_ = mon_->RegisterChangeCallback([this](const ChangeDelta& d) {
      std::lock_guard lock(mu_);
      deltas_.push_back(d);
    });
  }
  // Waits until the monitor's tasks have ended, because the hooks and callbacks capture this
  // fixture and would otherwise touch destroyed members. The null check covers a test whose Make
  // failed or that built no monitor.
  void TearDown() override {
    if (mon_) {
      mon_->Close();
      io_.Drain();
      EXPECT_TRUE(testutil::Eventually([&] { return mon_->RunningTasks() == 0; }));
    }
  }
  // Moves time, then lets the work that the fired timers started (an offer waking the evaluation
  // loop, a callback posted from there) run to its end.
  void Step(clock::Duration d) {
    testutil::Advance(io_, d);
    io_.Drain(6);
  }
  // Returns a copy taken under the lock, so the test can inspect it while callbacks still arrive.
  std::vector<ChangeDelta> Deltas() {
    std::lock_guard lock(mu_);
    return deltas_;
  }
  size_t Snapshots() {
    std::lock_guard lock(mu_);
    return snapshots_;
  }
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the monitor pointer goes before the I/O thread, and
  // the manual clock goes last.
  clock::ManualTime time_;
  testutil::IoThread io_;
  std::mutex mu_;
  std::vector<State> states_;
  size_t snapshots_ = 0;
  bool fail_snapshots_ = false;
  std::vector<ChangeDelta> deltas_;
  std::vector<std::string> logs_;
  std::atomic<std::chrono::system_clock::duration> wall_offset_{};
  // Not owned. Valid while the monitor keeps its source.
  FakeSource* source_ = nullptr;
  std::shared_ptr<Monitor> mon_;
  std::function<void()> unregister_;
};

// Twenty equal address messages have to end in a single delta. The steps add up to 1.5 seconds,
// enough for a second evaluation after the pause, which finds the state unchanged and reports
// nothing.
TEST_F(MonitorTest, BurstCollapsesIntoOneCallback) {
  State changed = MakeState({{"eth0", {P("192.168.1.10", 24), P("192.168.1.11", 24)}}});
  Make({kBase, changed});
  mon_->Start();
  for (int i = 0; i < 20; ++i) source_->Push(AddrMsg("192.168.1.11"));
  Step(0s);
  Step(250ms);
  Step(250ms);
  Step(1s);
  auto d = Deltas();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].major);
  EXPECT_FALSE(d[0].time_jumped);
  EXPECT_TRUE(d[0].old_state->Equal(kBase));
  EXPECT_TRUE(d[0].new_state->Equal(changed));
  EXPECT_TRUE(mon_->InterfaceState()->Equal(changed));
  // The first snapshot in New, the evaluation, and at most one more after the pause.
  EXPECT_GE(Snapshots(), 2u);
  EXPECT_LE(Snapshots(), 3u);
}

TEST_F(MonitorTest, EvaluationsArePacedByTheDebouncePause) {
  State changed = MakeState({{"eth0", {P("192.168.1.10", 24), P("192.168.1.11", 24)}}});
  // New takes the first entry and the first poll the second, which is equal, so nothing is
  // reported. The change becomes visible with the third snapshot, and its arrival shows when the
  // second evaluation ran.
  Make({kBase, kBase, changed});
  mon_->Start();
  mon_->Poll();
  Step(0s);
  EXPECT_EQ(Snapshots(), 2u);
  Step(100ms);
  mon_->Poll();
  Step(0s);
  Step(100ms);
  EXPECT_EQ(Snapshots(), 2u);  // still in the pause
  EXPECT_TRUE(Deltas().empty());
  // The steps so far add up to 200 ms. These 50 ms complete the 250 ms pause counted from the
  // first evaluation, and the poll that was held back now runs.
  Step(50ms);
  EXPECT_EQ(Snapshots(), 3u);
  ASSERT_EQ(Deltas().size(), 1u);
  EXPECT_TRUE(Deltas()[0].major);
}

TEST_F(MonitorTest, SourceErrorIsLoggedAndRetriedAfterASecond) {
  Make({kBase});
  mon_->Start();
  source_->FailNext();
  Step(0s);
  EXPECT_TRUE(Logged("monitor: error from link monitor: read failed"));
  // Queued while the pump is sleeping off the error, so it is read when the second is over. 900 ms
  // is too early, and the next 100 ms reach the retry.
  source_->Push(AddrMsg("192.168.1.11"));
  Step(900ms);
  EXPECT_EQ(Snapshots(), 1u);  // the pump still sleeps
  Step(100ms);
  EXPECT_EQ(Snapshots(), 2u);
}

TEST_F(MonitorTest, CallbacksMayCallBackIntoTheMonitor) {
  Make({kBase});
  std::atomic<int> calls{0};
  // Declared first and assigned afterwards because the callback captures it by reference to remove
  // itself. It has to be set before Start, since an event could otherwise call an empty function.
  std::function<void()> unreg;
  unreg = mon_->RegisterChangeCallback([&](const ChangeDelta& d) {
    // Runs outside the monitor's lock: these would deadlock otherwise.
    EXPECT_TRUE(d.monitor->InterfaceState());
    d.monitor->Poll();
    unreg();
    calls++;
  });
  mon_->Start();
  mon_->InjectEvent();
  Step(1s);
  // The second event would raise the count to 2 if unregistering from inside the callback had not
  // worked.
  mon_->InjectEvent();
  Step(1s);
  EXPECT_EQ(calls.load(), 1);
}

// Three messages that need no evaluation: a route in table 52, an address in the overlay range and
// an explicit ignore. The count stays at 1, the snapshot taken in New.
TEST_F(MonitorTest, IgnoredMessagesCauseNoEvaluation) {
  Make({kBase});
  mon_->Start();
  Message route;
  route.kind = Message::Kind::kNewRoute;
  route.table = 52;
  source_->Push(route);
  source_->Push(AddrMsg("100.100.1.1"));  // overlay address
  Message ign;
  ign.kind = Message::Kind::kIgnore;
  source_->Push(ign);
  Step(1s);
  EXPECT_EQ(Snapshots(), 1u);
}

TEST_F(MonitorTest, UnchangedSnapshotNotifiesNobodyUnlessForced) {
  Make({kBase});
  mon_->Start();
  mon_->Poll();
  Step(1s);
  EXPECT_EQ(Snapshots(), 2u);
  EXPECT_TRUE(Deltas().empty());

  // InjectEvent forces a callback even though the snapshot is equal. The delta then carries
  // neither the major nor the time-jump flag.
  mon_->InjectEvent();
  Step(1s);
  auto d = Deltas();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FALSE(d[0].major);
  EXPECT_FALSE(d[0].time_jumped);
}

TEST_F(MonitorTest, InjectWhilePollPendingIsLost) {
  Make({kBase});
  // Both offers land before the evaluation loop runs: the pending false flag wins.
  mon_->Poll();
  mon_->InjectEvent();
  mon_->Start();
  Step(1s);
  EXPECT_TRUE(Deltas().empty());
  // One snapshot comes from New and one from the evaluation, so the two requests were merged into
  // a single run.
  EXPECT_EQ(Snapshots(), 2u);
}

TEST_F(MonitorTest, MinorChangeIsReportedAgainAndStateKept) {
  // Differs from the base by the monitor's own tunnel and by a link-local address. Neither makes a
  // change major, but the states are not equal, so callbacks still run.
  State minor = MakeState({{"eth0", {P("192.168.1.10", 24)}}, {"tun0", {P("100.64.0.1", 32)}}});
  minor.interface_ips["eth0"].push_back(P("fe80::1", 64));
  Make({kBase, minor});
  mon_->SetTailscaleInterfaceName("tun0");
  mon_->Start();
  mon_->Poll();
  Step(1s);
  // A minor change does not replace the stored state. The same snapshot is therefore compared with
  // the base again and gives a second delta.
  mon_->Poll();
  Step(1s);
  auto d = Deltas();
  ASSERT_EQ(d.size(), 2u);
  for (const auto& x : d) EXPECT_FALSE(x.major);
  EXPECT_TRUE(mon_->InterfaceState()->Equal(kBase));
}

TEST_F(MonitorTest, FailedSnapshotIsSkipped) {
  Make({kBase, MakeState({{"eth1", {P("10.0.0.2", 8)}}}, "eth1")});
  mon_->Start();
  {
    // The flag is read by the snapshot hook on another thread, so it is changed under the same
    // mutex.
    std::lock_guard lock(mu_);
    fail_snapshots_ = true;
  }
  mon_->Poll();
  Step(1s);
  EXPECT_TRUE(Deltas().empty());
  EXPECT_TRUE(Logged("monitor: interfaces.State: no interfaces"));
  {
    std::lock_guard lock(mu_);
    fail_snapshots_ = false;
  }
  mon_->Poll();
  Step(1s);
  // The failed attempt used up the second entry, and the last entry repeats, so this poll still
  // gets the eth1 state. The change is found because the failure left the stored state alone.
  ASSERT_EQ(Deltas().size(), 1u);
  EXPECT_TRUE(Deltas()[0].major);
}

TEST_F(MonitorTest, WallClockJumpForcesMajorChange) {
  Make({kBase});
  mon_->Start();
  // Exactly 22.5 seconds between two checks is no jump.
  wall_offset_ = std::chrono::milliseconds(7500);
  Step(15s);
  Step(1s);
  EXPECT_TRUE(Deltas().empty());

  // 60 seconds of wall time within one 15-second check.
  wall_offset_ = wall_offset_.load() + std::chrono::seconds(45);
  // The steps before this one add up to 16 seconds, so 14 more reach the next check at 30 seconds.
  // 15 seconds of clock time and 45 of added offset make the 60.
  Step(14s);
  Step(1s);
  auto d = Deltas();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].major);
  EXPECT_TRUE(d[0].time_jumped);
  EXPECT_TRUE(Logged("monitor: time jumped (probably wake from sleep); synthesizing major change"));
  // Reported once.
  Step(30s);
  EXPECT_EQ(Deltas().size(), 1u);
}

TEST_F(MonitorTest, PollingFallbackPollsAtItsInterval) {
  State minor = kBase;
  // A link-local address makes the snapshot unequal without making the change major, so every poll
  // gives one more minor delta.
  minor.interface_ips["eth0"].insert(minor.interface_ips["eth0"].begin(), P("fe80::1", 64));
  Make({kBase, minor}, /*polling=*/true);
  mon_->Start();
  // Nine seconds are short of the 10-second interval. The next second completes it, and ten more
  // bring the second poll.
  Step(9s);
  EXPECT_EQ(Snapshots(), 1u);
  Step(1s);
  EXPECT_EQ(Snapshots(), 2u);
  Step(10s);
  EXPECT_EQ(Snapshots(), 3u);
  auto d = Deltas();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_FALSE(d[0].major);
  EXPECT_FALSE(d[1].major);
}

TEST_F(MonitorTest, CloseStopsEverything) {
  Make({kBase, MakeState({{"eth1", {P("10.0.0.2", 8)}}}, "eth1")});
  mon_->Start();
  // Start has counted its tasks by the time it returns, so no step is needed here.
  EXPECT_EQ(mon_->RunningTasks(), 3);
  EXPECT_FALSE(mon_->Close());
  io_.Drain();
  EXPECT_TRUE(testutil::Eventually([&] { return mon_->RunningTasks() == 0; }));
  EXPECT_EQ(source_->closes_.load(), 1);
  // Events after Close must not lead to an evaluation. The second scripted state would be a major
  // change, so a stray run would show in both the deltas and the snapshot count.
  mon_->InjectEvent();
  source_->Push(AddrMsg("10.0.0.3"));
  Step(60s);
  EXPECT_TRUE(Deltas().empty());
  EXPECT_EQ(Snapshots(), 1u);
  // Closing again succeeds without closing the source a second time, and Start on a closed monitor
  // launches nothing.
  EXPECT_FALSE(mon_->Close());
  EXPECT_EQ(source_->closes_.load(), 1);
  mon_->Start();
  EXPECT_EQ(mon_->RunningTasks(), 0);
}

TEST_F(MonitorTest, CallbacksUnregisterAndRuleDeletions) {
  Make({kBase});
  std::atomic<int> rule_calls{0};
  std::atomic<uint32_t> prio{0};
  auto unreg_rule = mon_->RegisterRuleDeleteCallback([&](uint8_t table, uint32_t p) {
    // Runs as part of handling the message, so the results are atomics that the test reads after
    // the step.
    EXPECT_EQ(table, 52);
    prio = p;
    rule_calls++;
  });
  mon_->Start();
  Message rule;
  rule.kind = Message::Kind::kRuleDeleted;
  rule.table = 52;
  rule.priority = 5270;
  source_->Push(rule);
  Step(1s);
  EXPECT_EQ(rule_calls.load(), 1);
  EXPECT_EQ(prio.load(), 5270u);
  EXPECT_EQ(Snapshots(), 1u);  // no evaluation

  unreg_rule();
  // Removes the fixture's own callback. The injected event would otherwise add a delta even
  // without a change.
  unregister_();
  source_->Push(rule);
  mon_->InjectEvent();
  Step(1s);
  EXPECT_EQ(rule_calls.load(), 1);
  EXPECT_TRUE(Deltas().empty());
}

TEST(MonitorMajorChange, Cases) {
  // eth0 stands for a normal interface and tun0 for the monitor's own tunnel, whose address
  // changes or removal must not count as major.
  State base = MakeState({{"eth0", {P("192.168.1.10", 24)}}, {"tun0", {P("100.64.0.1", 32)}}});
  struct Case {
    const char* name;
    std::function<void(State&)> edit;
    bool major;
  };
  std::vector<Case> cases = {
      {"unchanged", [](State&) {}, false},
      {"second address", [](State& s) { s.interface_ips["eth0"].push_back(P("192.168.1.20", 24)); },
       true},
      {"default route", [](State& s) { s.default_route_interface = "tun0"; }, true},
      {"v6 gained", [](State& s) { s.have_v6 = true; }, true},
      {"link-local v6 only",
       [](State& s) {
         s.interface_ips["eth0"].insert(s.interface_ips["eth0"].begin(), P("fe80::1", 64));
       },
       false},
      {"multicast and loopback",
       [](State& s) {
         s.interface_ips["eth0"].insert(s.interface_ips["eth0"].begin(), P("127.0.0.1", 8));
         s.interface_ips["eth0"].push_back(P("ff02::1", 128));
       },
       false},
      {"own interface changed", [](State& s) { s.interface_ips["tun0"] = {P("100.64.0.2", 32)}; },
       false},
      {"own interface gone",
       [](State& s) {
         s.interface.erase("tun0");
         s.interface_ips.erase("tun0");
       },
       false},
      {"interface gone",
       [](State& s) {
         s.interface.erase("eth0");
         s.interface_ips.erase("eth0");
       },
       true},
      {"interface record differs", [](State& s) { s.interface["eth0"].sys->mtu = 9000; }, true},
      {"address list missing", [](State& s) { s.interface_ips.erase("eth0"); }, true},
  };
  // The context is never run. The comparison starts no tasks, and New needs the executor only to
  // build its parts.
  asio::io_context io;
  Monitor::Hooks hooks;
  hooks.get_state = [&] { return Result<State>(base); };
  hooks.new_source = [](const asio::any_io_executor& ex, LogFunc) {
    return NewPollingSource(ex, {}, 10s);
  };
  auto m = Monitor::New(io.get_executor(), {}, hooks);
  ASSERT_TRUE(m);
  (*m)->SetTailscaleInterfaceName("tun0");
  for (const auto& c : cases) {
    State s = base;
    c.edit(s);
    EXPECT_EQ((*m)->IsMajorChangeFrom(&base, &s), c.major) << c.name;
    // Each case is tried in both directions, because gaining an interface or address must weigh
    // the same as losing it.
    EXPECT_EQ((*m)->IsMajorChangeFrom(&s, &base), c.major) << c.name << " (reversed)";
  }
  // Two missing states are no change, while a state that appears or vanishes is a major one.
  EXPECT_FALSE((*m)->IsMajorChangeFrom(nullptr, nullptr));
  EXPECT_TRUE((*m)->IsMajorChangeFrom(nullptr, &base));
  EXPECT_TRUE((*m)->IsMajorChangeFrom(&base, nullptr));
}

TEST(MonitorMessage, IgnoreRules) {
  struct Case {
    const char* name;
    Message m;
    bool ignored;
  };
  // Makes a host route with a 32-bit prefix, so that the table and the destination can be varied
  // separately.
  auto route = [](std::string_view dst, uint8_t table) {
    Message m;
    m.kind = Message::Kind::kNewRoute;
    m.dst = P(dst, 32);
    m.table = table;
    return m;
  };
  Message rule;
  rule.kind = Message::Kind::kRuleDeleted;
  Message ign;
  ign.kind = Message::Kind::kIgnore;
  std::vector<Case> cases = {
      {"unspecified", Message{}, false},
      {"ignore", ign, true},
      {"rule deleted", rule, true},
      {"lan address", AddrMsg("192.168.1.2"), false},
      {"overlay address", AddrMsg("100.64.0.1"), true},
      {"overlay top", AddrMsg("100.127.255.255"), true},
      {"excluded range", AddrMsg("100.115.92.1"), false},
      {"above overlay", AddrMsg("100.128.0.1"), false},
      {"overlay v6", AddrMsg("fd7a:115c:a1e0::1"), true},
      {"other ula", AddrMsg("fd7a:115c:a1e1::1"), false},
      {"route table 52", route("10.0.0.0", 52), true},
      {"route to overlay", route("100.100.100.100", 254), true},
      {"route main", route("10.0.0.0", 254), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Ignore(), c.ignored) << c.name;
}

// Builds one netlink message of `type` with a fixed part and attributes.
template <class Fixed>
std::vector<uint8_t> Netlink(uint16_t type, const Fixed& fixed,
                             std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs) {
  // The attributes start after the 16-byte header and the aligned fixed part. An 8-byte ifaddrmsg
  // with one 4-byte address gives 16 + 8 + 8 = 32 bytes.
  std::vector<uint8_t> out(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Fixed)));
  std::memcpy(out.data() + NLMSG_HDRLEN, &fixed, sizeof(Fixed));
  for (auto& [t, v] : attrs) {
    // The attribute length leaves out the padding, while the space reserved for it below includes
    // the padding. resize fills the gap with zeros.
    rtattr a{static_cast<uint16_t>(RTA_LENGTH(v.size())), t};
    size_t at = out.size();
    out.resize(at + RTA_SPACE(v.size()));
    std::memcpy(out.data() + at, &a, sizeof a);
    std::memcpy(out.data() + at + RTA_LENGTH(0), v.data(), v.size());
  }
  // Written last, because the total length is known only once the attributes are in place.
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(out.size());
  h.nlmsg_type = type;
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// Netlink integers travel in host byte order, so a plain copy is right.
std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(MonitorNetlink, DecodesAddressRouteAndRuleMessages) {
  // Passed to every decode call below. Whether an address counts as new depends on what earlier
  // calls left here, so the order of the steps matters.
  std::map<uint32_t, std::vector<net::Address>> cache;
  std::vector<std::string> logs;
  LogFunc logf = [&](std::string_view l) { logs.emplace_back(l); };
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_index = 3;
  auto add = Netlink(RTM_NEWADDR, ifa, {{IFA_ADDRESS, {192, 168, 1, 5}}});
  Message m = DecodeNetlink(add, cache, logf);
  EXPECT_EQ(m.kind, Message::Kind::kNewAddr);
  EXPECT_EQ(m.addr, IP("192.168.1.5"));
  EXPECT_EQ(m.if_index, 3u);
  EXPECT_FALSE(m.del);
  // A repeated announcement is dropped at the source.
  EXPECT_EQ(DecodeNetlink(add, cache, logf).kind, Message::Kind::kIgnore);
  auto del = Netlink(RTM_DELADDR, ifa, {{IFA_ADDRESS, {192, 168, 1, 5}}});
  m = DecodeNetlink(del, cache, logf);
  EXPECT_EQ(m.kind, Message::Kind::kNewAddr);
  EXPECT_TRUE(m.del);
  // Removing the last address of an interface drops its entry as well, and the same announcement
  // is then new again.
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(DecodeNetlink(add, cache, logf).kind, Message::Kind::kNewAddr);

  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = 4;
  rt.rtm_table = 254;
  auto mcast = Netlink(RTM_NEWROUTE, rt, {{RTA_DST, {224, 0, 0, 0}}, {RTA_TABLE, U32(254)}});
  EXPECT_EQ(DecodeNetlink(mcast, cache, logf).kind, Message::Kind::kIgnore);
  rt.rtm_dst_len = 8;
  auto r = Netlink(RTM_NEWROUTE, rt,
                   {{RTA_DST, {10, 0, 0, 0}},
                    {RTA_GATEWAY, {192, 168, 1, 1}},
                    {RTA_TABLE, U32(254)},
                    {RTA_OIF, U32(3)}});
  m = DecodeNetlink(r, cache, logf);
  ASSERT_EQ(m.kind, Message::Kind::kNewRoute);
  ASSERT_TRUE(m.dst);
  EXPECT_EQ(m.dst->String(), "10.0.0.0/8");
  EXPECT_EQ(m.gateway, IP("192.168.1.1"));
  EXPECT_EQ(m.table, 254);
  EXPECT_EQ(logs.back(), "RTM_NEWROUTE: src=, dst=10.0.0.0/8, gw=192.168.1.1, outif=3, table=254");
  // A deleted route decodes to the unspecified kind, which Message::Ignore does not drop, so it
  // still leads to an evaluation.
  EXPECT_EQ(DecodeNetlink(Netlink(RTM_DELROUTE, rt, {{RTA_DST, {10, 0, 0, 0}}}), cache, logf).kind,
            Message::Kind::kUnspecified);

  // Real rule messages start with a fib_rule_hdr, whose family and table fields sit at the same
  // offsets as in rtmsg.
  rtmsg rule{};
  rule.rtm_family = AF_INET;
  rule.rtm_table = 52;
  m = DecodeNetlink(Netlink(RTM_DELRULE, rule, {{FRA_PRIORITY, U32(5210)}}), cache, logf);
  EXPECT_EQ(m.kind, Message::Kind::kRuleDeleted);
  EXPECT_EQ(m.table, 52);
  EXPECT_EQ(m.priority, 5210u);
  EXPECT_EQ(DecodeNetlink(Netlink(RTM_NEWRULE, rule, {}), cache, logf).kind,
            Message::Kind::kIgnore);

  // Truncated and unknown messages lead to an evaluation, never a crash.
  std::vector<uint8_t> shortaddr = Netlink(RTM_NEWADDR, uint8_t{0}, {});
  EXPECT_EQ(DecodeNetlink(shortaddr, cache, logf).kind, Message::Kind::kUnspecified);
  EXPECT_EQ(DecodeNetlink(std::vector<uint8_t>{1, 2}, cache, logf).kind,
            Message::Kind::kUnspecified);
  EXPECT_EQ(DecodeNetlink(Netlink(uint16_t{99}, uint32_t{0}, {}), cache, logf).kind,
            Message::Kind::kUnspecified);
}

TEST(MonitorStatic, HoldsOnlyItsSnapshot) {
  Monitor::Hooks hooks;
  hooks.get_state = [] { return Result<State>(kBase); };
  // Reports a valid router on purpose: the static monitor must still answer that it knows none.
  hooks.home_router = [] { return HomeRouter{IP("192.168.1.1"), IP("192.168.1.10"), true}; };
  auto m = Monitor::NewStatic(hooks);
  ASSERT_TRUE(m->InterfaceState());
  EXPECT_TRUE(m->InterfaceState()->Equal(kBase));
  bool called = false;
  auto unreg = m->RegisterChangeCallback([&](const ChangeDelta&) { called = true; });
  unreg();
  m->Start();
  m->InjectEvent();
  EXPECT_EQ(m->RunningTasks(), 0);
  EXPECT_FALSE(m->GatewayAndSelfIP().ok);
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(called);

  // A failed snapshot leaves a static monitor with no state, whereas Monitor::New returns the
  // error.
  hooks.get_state = [] { return Result<State>(Err(errors::New("no"))); };
  EXPECT_FALSE(Monitor::NewStatic(hooks)->InterfaceState());
}

TEST(MonitorNew, FailsWhenTheFirstSnapshotFails) {
  asio::io_context io;
  Monitor::Hooks hooks;
  hooks.get_state = [] { return Result<State>(Err(errors::New("no interfaces"))); };
  auto m = Monitor::New(io.get_executor(), {}, hooks);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "no interfaces");
}

TEST(MonitorGateway, CachesUntilMajorChange) {
  asio::io_context io;
  int lookups = 0;
  std::vector<std::string> logs;
  Monitor::Hooks hooks;
  hooks.get_state = [] { return Result<State>(kBase); };
  hooks.new_source = [](const asio::any_io_executor& ex, LogFunc) {
    return NewPollingSource(ex, {}, 10s);
  };
  hooks.home_router = [&] {
    ++lookups;
    return HomeRouter{IP("192.168.1.1"), IP("192.168.1.10"), true};
  };
  auto m = Monitor::New(
      io.get_executor(), [&](std::string_view l) { logs.emplace_back(l); }, hooks);
  ASSERT_TRUE(m);
  auto a = (*m)->GatewayAndSelfIP();
  auto b = (*m)->GatewayAndSelfIP();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(b.gateway, IP("192.168.1.1"));
  EXPECT_EQ(b.self, IP("192.168.1.10"));
  // The second call is answered from the cache, so there is one lookup and one log line.
  EXPECT_EQ(lookups, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "monitor: gateway and self IP changed: gw=192.168.1.1 self=192.168.1.10");
}

TEST(MonitorSmoke, RealNetlinkSocket) {
  testutil::IoThread io;
  std::vector<std::string> logs;
  auto src = NewNetlinkSource(io.Executor(), {});
  if (!src) GTEST_SKIP() << "no routing socket here: " << src.error().Message();
  // Closes the probe socket. It only showed that the host permits one, and the monitor opens its
  // own.
  src->reset();
  auto m = Monitor::New(io.Executor(), {});
  if (!m) GTEST_SKIP() << "no interface snapshot here: " << m.error().Message();
  (*m)->Start();
  EXPECT_EQ((*m)->RunningTasks(), 3);
  EXPECT_FALSE((*m)->Close());
  // Waits for the tasks to end before the monitor and the I/O thread are destroyed.
  EXPECT_TRUE(testutil::Eventually([&] { return (*m)->RunningTasks() == 0; }));
}

}  // namespace
}  // namespace quarl::netmon

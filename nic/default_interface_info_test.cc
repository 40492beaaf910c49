#include "nic/default_interface_info.h"

#include "nic/test_snapshots.h"

#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/testutil/testutil.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quarl::nic {
namespace {

using testing::IPs;
using testing::Snapshot;

const std::vector<std::pair<std::string, int>> kIfaces = {
    {"lo", 1}, {"eth0", 2}, {"wlan0", 3}, {"KivoTun", 9}, {"utun4", 11}};

// A tracker over a hand-run executor and fake host operations.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerHooks Hooks() {
    TrackerHooks h;
    h.dns_servers = [this](uint32_t index) -> Result<std::vector<net::Address>> {
      ++dns_calls;
      auto it = dns.find(index);
      if (it == dns.end()) return Err(errors::New("no servers"));
      return it->second;
    };
    h.probe_ipv6 = [this](const std::string& name) {
      probes.push_back(name);
      if (during_probe) std::exchange(during_probe, nullptr)();
      return verdict[name];
    };
    h.has_global_ipv6 = [this](uint32_t index) -> Result<bool> {
      global_asked.push_back(index);
      return global;
    };
    h.blocking = ctx.get_executor();
    return h;
  }

  std::shared_ptr<DefaultInterfaceInfo> Make(const netmon::State* s, std::string tun = "KivoTun") {
    auto t = DefaultInterfaceInfo::Create(std::move(tun), ctx.get_executor(), s, Hooks());
    t->Register(std::make_shared<i::OnDefaultInterfaceChangedFunc>([this] { ++notified; }));
    return t;
  }

  // Runs every handler posted so far and those they post in turn.
  void Drain() {
    ctx.restart();
    ctx.run();
  }

  boost::asio::io_context ctx;
  std::map<uint32_t, std::vector<net::Address>> dns = {
      {2, IPs({"1.1.1.1", "8.8.8.8"})}, {3, IPs({"192.168.1.1"})}, {11, IPs({"10.0.0.1"})}};
  std::map<std::string, int> verdict = {{"eth0", 1}, {"wlan0", -1}, {"utun4", 1}};
  std::vector<std::string> probes;
  std::function<void()> during_probe;
  int dns_calls = 0;
  int notified = 0;
  Result<bool> global = false;
  std::vector<uint32_t> global_asked;
};

TEST_F(TrackerTest, CreationWithoutAcceptableInterfaceLeavesValuesUnknown) {
  const netmon::State none = Snapshot(kIfaces, "");
  const netmon::State utun = Snapshot(kIfaces, "utun4");
  for (const netmon::State* s : {static_cast<const netmon::State*>(nullptr), &none, &utun}) {
    auto t = Make(s);
    Drain();
    EXPECT_EQ(t->DefaultInterface4(), 0u);
    EXPECT_EQ(t->DefaultInterfaceName6(), "");
    EXPECT_TRUE(t->DefaultDns6().empty());
    EXPECT_EQ(t->SupportIPv6(), 0);
    auto g = t->HasGlobalIPv6();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), "default interface unknown");
  }
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(notified, 0);
}

TEST_F(TrackerTest, CreationAdoptsDefaultRouteAndProbes) {
  netmon::State s = Snapshot(kIfaces, "eth0");
  auto t = Make(&s);
  EXPECT_EQ(t->DefaultInterface4(), 2u);
  EXPECT_EQ(t->DefaultInterface6(), 2u);
  EXPECT_EQ(t->DefaultInterfaceName4(), "eth0");
  EXPECT_EQ(t->DefaultDns4(), IPs({"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(t->SupportIPv6(), 0);
  Drain();
  EXPECT_EQ(probes, std::vector<std::string>{"eth0"});
  EXPECT_EQ(t->SupportIPv6(), 1);
  EXPECT_EQ(notified, 1);
}

TEST_F(TrackerTest, ChangesThatAreRefusedOrChangeNothing) {
  netmon::State start = Snapshot(kIfaces, "eth0");
  auto t = Make(&start);
  Drain();
  notified = 0;
  probes.clear();
  const std::vector<net::Address> handed_out = t->DefaultDns4();

  struct Case {
    std::string name;
    std::string default_if;
  };
  dns[2] = IPs({"8.8.8.8", "1.1.1.1"});  // same servers, other order
  const Case cases[] = {
      {"through the tun", "KivoTun"},
      {"missing interface", "eth7"},
      {"no default route", ""},
      {"same index, name and servers", "eth0"},
  };
  for (const auto& c : cases) {
    t->OnChange(Snapshot(kIfaces, c.default_if));
    Drain();
    EXPECT_EQ(t->DefaultInterface4(), 2u) << c.name;
    EXPECT_EQ(t->DefaultInterfaceName4(), "eth0") << c.name;
    EXPECT_EQ(t->DefaultDns4(), handed_out) << c.name;
    EXPECT_EQ(t->SupportIPv6(), 1) << c.name;
  }
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(probes.empty());
}

TEST_F(TrackerTest, TunPrefixRefusedOnlyWhenTunNamed) {
  auto ifaces = kIfaces;
  ifaces.push_back({"KivoTun2", 12});
  dns[12] = IPs({"9.9.9.9"});
  netmon::State start = Snapshot(ifaces, "eth0");
  for (std::string tun : {"KivoTun", ""}) {
    auto t = Make(&start, tun);
    t->OnChange(Snapshot(ifaces, "KivoTun2"));
    EXPECT_EQ(t->DefaultInterfaceName4(), tun.empty() ? "KivoTun2" : "eth0") << tun;
  }
}

TEST_F(TrackerTest, UtunAdoptedByLaterChange) {
  netmon::State start = Snapshot(kIfaces, "utun4");
  auto t = Make(&start);
  EXPECT_EQ(t->DefaultInterface4(), 0u);
  t->OnChange(Snapshot(kIfaces, "utun4"));
  EXPECT_EQ(t->DefaultInterface4(), 11u);
  EXPECT_EQ(t->DefaultDns4(), IPs({"10.0.0.1"}));
}

TEST_F(TrackerTest, RenameResetsVerdictThenProbeDecides) {
  auto ifaces = kIfaces;
  netmon::State start = Snapshot(ifaces, "eth0");
  auto t = Make(&start);
  Drain();
  ASSERT_EQ(t->SupportIPv6(), 1);
  notified = 0;

  // The same index under another name.
  ifaces[1] = {"wlan0", 2};
  ifaces.erase(ifaces.begin() + 2);
  t->OnChange(Snapshot(ifaces, "wlan0"));
  EXPECT_EQ(t->DefaultInterface4(), 2u);
  EXPECT_EQ(t->DefaultInterfaceName4(), "wlan0");
  EXPECT_EQ(t->SupportIPv6(), 0);
  ctx.restart();
  ctx.poll_one();  // the probe runs before the observer was told of the change
  Drain();
  EXPECT_EQ(t->SupportIPv6(), -1);
  EXPECT_EQ(notified, 2);
}

TEST_F(TrackerTest, ServersChangeNotifiesWithoutProbe) {
  netmon::State start = Snapshot(kIfaces, "eth0");
  auto t = Make(&start);
  Drain();
  notified = 0;
  probes.clear();
  auto before = t->DefaultDns4();

  struct Case {
    std::string name;
    Result<std::vector<net::Address>> servers;
    std::vector<net::Address> want;
  };
  const Case cases[] = {
      {"one server duplicated", IPs({"1.1.1.1", "1.1.1.1", "8.8.8.8"}),
       IPs({"1.1.1.1", "1.1.1.1", "8.8.8.8"})},
      {"discovery fails", Err(errors::New("boom")), {}},
  };
  int want_notified = 0;
  for (const auto& c : cases) {
    if (c.servers) {
      dns[2] = *c.servers;
    } else {
      dns.erase(2);
    }
    t->OnChange(Snapshot(kIfaces, "eth0"));
    Drain();
    EXPECT_EQ(t->DefaultDns4(), c.want) << c.name;
    EXPECT_EQ(notified, ++want_notified) << c.name;
  }
  EXPECT_EQ(t->SupportIPv6(), 1);
  EXPECT_TRUE(probes.empty());
  // A list handed out earlier is never altered.
  EXPECT_EQ(before, IPs({"1.1.1.1", "8.8.8.8"}));
}

// A probe that answers after Close is adopted but notifies nobody: its observers' executor
// may have ended with the core that closed the tracker.
TEST_F(TrackerTest, ProbeAnsweringAfterCloseNotifiesNobody) {
  netmon::State start = Snapshot(kIfaces, "eth0");
  verdict["eth0"] = 1;
  auto t = Make(&start);
  EXPECT_FALSE(t->Close());
  Drain();
  EXPECT_EQ(probes, (std::vector<std::string>{"eth0"}));
  EXPECT_EQ(t->SupportIPv6(), 1);
  EXPECT_EQ(notified, 0);
  t->OnChange(Snapshot(kIfaces, "wlan0"));
  Drain();
  EXPECT_EQ(notified, 0);
}

TEST_F(TrackerTest, StaleProbeAnswerIsDropped) {
  netmon::State start = Snapshot(kIfaces, "eth0");
  verdict["eth0"] = -1;
  verdict["wlan0"] = 1;
  std::shared_ptr<DefaultInterfaceInfo> t;
  // The default route moves on while the probe for eth0 is still under way.
  during_probe = [&] { t->OnChange(Snapshot(kIfaces, "wlan0")); };
  t = Make(&start);
  Drain();
  EXPECT_EQ(probes, (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(t->DefaultInterfaceName4(), "wlan0");
  EXPECT_EQ(t->SupportIPv6(), 1);
  // The change and the wlan0 answer; nothing for the dropped eth0 answer.
  EXPECT_EQ(notified, 2);
}

TEST_F(TrackerTest, HasGlobalIPv6) {
  netmon::State start = Snapshot(kIfaces, "eth0");
  struct Case {
    int verdict;
    Result<bool> host;
    bool asks;
    bool want_ok;
    bool want;
  };
  const Case cases[] = {
      {1, Err(errors::New("unreadable")), false, true, true},
      {-1, true, true, true, true},
      {-1, false, true, true, false},
      {-1, Err(errors::New("unreadable")), true, false, false},
  };
  for (const auto& c : cases) {
    verdict["eth0"] = c.verdict;
    global = c.host;
    global_asked.clear();
    auto t = Make(&start);
    Drain();
    auto got = t->HasGlobalIPv6();
    EXPECT_EQ(!global_asked.empty(), c.asks) << c.verdict;
    ASSERT_EQ(bool(got), c.want_ok) << c.verdict;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.verdict;
    } else {
      EXPECT_EQ(got.error().Message(), "unreadable");
    }
    if (c.asks) {
      EXPECT_EQ(global_asked, std::vector<uint32_t>{2});
    }
  }
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : level_(log::GetLevel()), sinks_(log::GetSinks()) {
    log::SetSinks({log::NewCallbackSink(
        [this](log::Level, std::string_view line) { lines_.emplace_back(line); })});
    log::SetLevel(log::Level::kDebug);
  }
  ~LogCapture() {
    log::SetLevel(level_);
    log::SetSinks(sinks_);
  }
  // How many lines hold `text`.
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  void Clear() { lines_.clear(); }
  size_t Size() const { return lines_.size(); }

 private:
  log::Level level_;
  std::vector<log::SinkPtr> sinks_;
  std::vector<std::string> lines_;
};

TEST_F(TrackerTest, LogLines) {
  LogCapture logs;
  netmon::State utun = Snapshot(kIfaces, "utun4");
  Make(&utun);
  EXPECT_EQ(logs.Count("netmon.DefaultRoute return utun"), 1);
  EXPECT_EQ(logs.Count("netmon failed to get primary physical interface"), 1);

  netmon::State start = Snapshot(kIfaces, "eth0");
  auto t = Make(&start);
  Drain();
  logs.Clear();
  // Nothing changes: only the first line.
  t->OnChange(Snapshot(kIfaces, "eth0"));
  Drain();
  EXPECT_EQ(logs.Count("default interface changed"), 1);
  EXPECT_EQ(logs.Size(), 1u);

  logs.Clear();
  t->OnChange(Snapshot(kIfaces, "KivoTun"));
  EXPECT_EQ(logs.Count("failed to get primary physical interface"), 1);
  EXPECT_EQ(logs.Count("nic monitor"), 0);

  logs.Clear();
  dns.erase(3);
  t->OnChange(Snapshot(kIfaces, "wlan0"));
  EXPECT_EQ(logs.Count("failed to get dns servers"), 1);
  EXPECT_EQ(logs.Count("nic monitor"), 1);
}

TEST(DefaultInterfaceChangeNotifier, NotifyStartsOneTaskPerObserver) {
  boost::asio::io_context ctx;
  DefaultInterfaceChangeNotifier n(ctx.get_executor());
  std::vector<int> calls;
  auto a = std::make_shared<i::OnDefaultInterfaceChangedFunc>([&] { calls.push_back(1); });
  auto b = std::make_shared<i::OnDefaultInterfaceChangedFunc>([&] { calls.push_back(2); });
  n.Register(a);
  n.Register(b);
  n.Register(a);
  n.Register(nullptr);
  n.Unregister(a.get());
  n.Unregister(nullptr);
  n.Notify();
  EXPECT_TRUE(calls.empty());  // started, not waited for
  EXPECT_EQ(ctx.run(), 2u);
  EXPECT_EQ(calls, (std::vector<int>{2, 1}));

  calls.clear();
  n.Unregister(a.get());
  n.Notify();
  ctx.restart();
  EXPECT_EQ(ctx.run(), 1u);
  EXPECT_EQ(calls, std::vector<int>{2});
}

// A tracker started over a monitor whose snapshots and polling the test scripts. The tracker and
// its monitor run on one io thread, the discovery and the probe on another: a probe or a discovery
// that ran on the io thread would hold up the monitor and every observer behind it.
class TrackerStartTest : public ::testing::Test {
 protected:
  TrackerHooks Hooks() {
    TrackerHooks h;
    h.dns_servers = [this](uint32_t index) -> Result<std::vector<net::Address>> {
      if (!blocking.Context().get_executor().running_in_this_thread()) off_blocking = true;
      std::lock_guard l(mu);
      ++dns_calls;
      return std::vector<net::Address>{net::ParseIPFromString(fmt::format("10.0.0.{}", index))};
    };
    h.probe_ipv6 = [this](const std::string&) {
      if (!blocking.Context().get_executor().running_in_this_thread()) off_blocking = true;
      if (hold_probe) probe_released.wait();
      return 1;
    };
    h.has_global_ipv6 = [](uint32_t) -> Result<bool> { return false; };
    h.blocking = blocking.Executor();
    h.monitor.get_state = [this]() -> Result<netmon::State> {
      std::lock_guard l(mu);
      ++snapshots;
      if (fail_snapshots) return Err(errors::New("cannot list interfaces"));
      return host;
    };
    h.monitor.new_source = [](const boost::asio::any_io_executor& ex, netmon::LogFunc logf) {
      return netmon::NewPollingSource(ex, std::move(logf), std::chrono::hours(1));
    };
    return h;
  }

  std::shared_ptr<DefaultInterfaceInfo> Make(const netmon::State& start) {
    auto t = DefaultInterfaceInfo::Create("KivoTun", io.Executor(), &start, Hooks());
    t->Register(std::make_shared<i::OnDefaultInterfaceChangedFunc>([this] { ++notified; }));
    return t;
  }
  int Snapshots() {
    std::lock_guard l(mu);
    return snapshots;
  }
  void SetHost(netmon::State s) {
    std::lock_guard l(mu);
    host = std::move(s);
  }
  // Lets the io thread and the blocking thread finish what they were handed.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      io.Drain();
      blocking.Drain();
    }
  }

  clock::ManualTime time;
  testutil::IoThread io;
  testutil::IoThread blocking;
  std::mutex mu;
  netmon::State host = Snapshot(kIfaces, "wlan0");
  int snapshots = 0;
  int dns_calls = 0;
  bool fail_snapshots = false;
  std::atomic<bool> off_blocking{false};
  std::atomic<int> notified{0};
  bool hold_probe = false;
  std::promise<void> probe_release;
  std::shared_future<void> probe_released = probe_release.get_future().share();
};

TEST_F(TrackerStartTest, StartAdoptsTheHostThroughTheInjectedEvent) {
  auto t = Make(Snapshot(kIfaces, "eth0"));
  Settle();
  ASSERT_EQ(t->DefaultInterfaceName4(), "eth0");
  notified = 0;
  // Creation asks for the servers on the creating thread; from here on the blocking one works.
  off_blocking = false;
  // Nothing changes after start: the injected event alone brings the host's state in.
  EXPECT_FALSE(t->Start());
  ASSERT_TRUE(testutil::Eventually([&] { return t->DefaultInterfaceName4() == "wlan0"; }));
  EXPECT_EQ(t->DefaultInterface4(), 3u);
  EXPECT_EQ(t->DefaultDns4(), IPs({"10.0.0.3"}));
  Settle();
  EXPECT_EQ(t->SupportIPv6(), 1);
  EXPECT_EQ(notified, 2);  // the new interface, then its verdict
  EXPECT_FALSE(off_blocking) << "discovery or probe ran off the blocking executor";
  EXPECT_FALSE(t->Close());
}

TEST_F(TrackerStartTest, StartFailureIsReturnedAndValuesKept) {
  auto t = Make(Snapshot(kIfaces, "eth0"));
  Settle();
  EXPECT_FALSE(t->Close()) << "no monitor yet: nothing to close";
  {
    std::lock_guard l(mu);
    fail_snapshots = true;
  }
  Error e = t->Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "cannot list interfaces");
  Settle();
  EXPECT_EQ(t->DefaultInterfaceName4(), "eth0");
  EXPECT_FALSE(t->Close());
}

// Once closed, or once its last user let go, the tracker's monitor takes no more snapshots: the
// polling interval passes without one.
TEST_F(TrackerStartTest, CloseOrReleaseStopsTheMonitor) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "closed");
    SetHost(Snapshot(kIfaces, "wlan0"));
    auto t = Make(Snapshot(kIfaces, "eth0"));
    ASSERT_FALSE(t->Start());
    ASSERT_TRUE(testutil::Eventually([&] { return t->DefaultInterfaceName4() == "wlan0"; }));
    Settle();
    if (release) {
      t.reset();
    } else {
      EXPECT_FALSE(t->Close());
    }
    Settle();
    const int before = Snapshots();
    SetHost(Snapshot(kIfaces, "eth0"));
    testutil::Advance(io, std::chrono::hours(1));
    Settle();
    EXPECT_EQ(Snapshots(), before);
    if (t) {
      EXPECT_EQ(t->DefaultInterfaceName4(), "wlan0");
    }
  }
}

// A probe waits seconds for its connection; meanwhile readers and observers go on.
TEST_F(TrackerStartTest, PendingProbeHoldsUpNobody) {
  hold_probe = true;
  auto t = Make(Snapshot(kIfaces, "eth0"));
  // The probe for eth0 now blocks. A change of servers must still reach the observers, which run
  // on the io thread.
  auto change = [t] { t->OnChange(Snapshot(kIfaces, "utun4")); };
  boost::asio::post(io.Executor(), change);
  EXPECT_TRUE(testutil::Eventually([&] { return notified >= 1; }));
  EXPECT_EQ(t->DefaultInterfaceName4(), "utun4");
  EXPECT_EQ(t->SupportIPv6(), 0);
  probe_release.set_value();
  Settle();
  // The probe was for eth0; the interface moved on, so its answer is dropped.
  EXPECT_EQ(t->SupportIPv6(), 1) << "the probe for utun4 decides";
}

}  // namespace
}  // namespace quarl::nic

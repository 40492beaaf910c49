// The monitor and the tracker against a real kernel: a namespace with two uplinks (veth pairs to a
// peer namespace) whose default route, addresses and reachability the tests change with `ip`.
// Time here is the real clock, because what is waited for is the kernel's notification; every
// wait is for an event, bounded by a deadline.

#include "nic/default_interface_info.h"
#include "nic/netmon/monitor.h"
#include "nic/probe.h"

#include "common/testutil/netns.h"
#include "common/testutil/testutil.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarl::nic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::Netns;

// The debounce pause plus the margin that a change may take to reach the observers.
constexpr auto kReactionBound = std::chrono::milliseconds(250) + std::chrono::milliseconds(300);

// An io_context served by one thread that entered a namespace: what the code under test runs on
// there, so that its snapshots, netlink sockets and probes see that namespace.
class NsIo {
 public:
  explicit NsIo(const Netns& ns) : work_(io_.get_executor()) {
    auto t = ns.StartThread([this] { io_.run(); });
    if (t) thread_ = std::move(*t);
  }
  ~NsIo() { Stop(); }
  bool Running() const { return thread_.joinable(); }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  void Stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// What an observer saw at each notification.
struct Seen {
  uint32_t index = 0;
  std::string name;
  std::vector<net::Address> dns;
};

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_NETNS();
    auto host = Netns::Create("nicwire");
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto peer = Netns::Create("nicwire");
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    ASSERT_TRUE(testutil::AddVeth(host_.get(), "up0", peer_.get(), "pa0"));
    ASSERT_TRUE(testutil::AddVeth(host_.get(), "up1", peer_.get(), "pb0"));
    for (const char* dev : {"up0", "up1"}) {
      // Without automatic link-local addresses nothing changes on the uplinks by itself once they
      // are configured, so every change a test sees is one it made.
      ASSERT_TRUE(host_->Ip({"link", "set", "dev", dev, "addrgenmode", "none"}));
      ASSERT_TRUE(host_->Ip({"-6", "addr", "flush", "dev", dev, "scope", "link"}));
    }
    ASSERT_TRUE(host_->AddAddress("up0", "10.71.0.1/24"));
    ASSERT_TRUE(host_->AddAddress("up0", "fd71::1/64"));
    ASSERT_TRUE(host_->AddAddress("up1", "10.71.1.1/24"));
    ASSERT_TRUE(host_->AddAddress("up1", "fd71:1::1/64"));
    ASSERT_TRUE(peer_->AddAddress("pa0", "10.71.0.2/24"));
    ASSERT_TRUE(peer_->AddAddress("pa0", "fd71::2/64"));
    ASSERT_TRUE(peer_->AddAddress("pb0", "10.71.1.2/24"));
    ASSERT_TRUE(peer_->AddAddress("pb0", "fd71:1::2/64"));
    ASSERT_TRUE(host_->ReplaceRoute({"default", "via", "10.71.0.2", "dev", "up0"}));
    io_.emplace(*host_);
    blocking_.emplace(*host_);
    ASSERT_TRUE(io_->Running() && blocking_->Running());
  }

  void TearDown() override {
    if (tracker_) tracker_->Close();
    if (monitor_) monitor_->Close();
    // The monitors' tasks see their stop on the io thread, which must still run for that.
    if (monitor_) testutil::Eventually([&] { return monitor_->RunningTasks() == 0; }, 5000ms);
    if (blocking_) blocking_->Stop();
    if (io_) io_->Stop();
    tracker_.reset();
    monitor_.reset();
  }

  uint32_t HostIndex(const std::string& dev) {
    uint32_t index = 0;
    EXPECT_TRUE(host_->Run([&] { index = if_nametoindex(dev.c_str()); }));
    return index;
  }

  // A monitor of the host namespace whose callbacks are recorded. Created inside it, since the
  // routing socket belongs to the namespace of the thread that opens it.
  void StartMonitor() {
    Result<std::shared_ptr<netmon::Monitor>> m = Err(errors::New("not run"));
    ASSERT_TRUE(host_->Run([&] { m = netmon::Monitor::New(io_->Executor(), [](auto) {}); }));
    ASSERT_TRUE(m) << m.error().Message();
    monitor_ = *m;
    monitor_->RegisterChangeCallback([this](const netmon::ChangeDelta& d) {
      std::lock_guard l(mu_);
      deltas_.push_back(d);
    });
    monitor_->Start();
  }

  // A tracker of the host namespace with a scripted DNS discovery and probe, started inside it.
  void StartTracker(TrackerHooks hooks = {}) {
    if (!hooks.dns_servers) {
      hooks.dns_servers = [this](uint32_t index) -> Result<std::vector<net::Address>> {
        std::lock_guard l(mu_);
        ++dns_calls_;
        return dns_[index];
      };
    }
    if (!hooks.probe_ipv6) hooks.probe_ipv6 = [](const std::string&) { return -1; };
    if (!hooks.has_global_ipv6)
      hooks.has_global_ipv6 = [](uint32_t) -> Result<bool> { return false; };
    hooks.blocking = blocking_->Executor();
    // Creation starts the probe; the blocking thread waits until the observer is in place, so a
    // quick verdict is not told to nobody.
    std::promise<void> registered;
    boost::asio::post(blocking_->Executor(),
                      [gate = registered.get_future().share()] { gate.wait(); });
    Error started;
    ASSERT_TRUE(host_->Run([&] {
      auto snapshot = netmon::GetState();
      if (!snapshot) {
        ADD_FAILURE() << snapshot.error().Message();
        registered.set_value();
        return;
      }
      tracker_ = DefaultInterfaceInfo::Create("KivoTun", io_->Executor(), &*snapshot, hooks);
      tracker_->Register(std::make_shared<i::OnDefaultInterfaceChangedFunc>([this] {
        Seen s{tracker_->DefaultInterface4(), tracker_->DefaultInterfaceName4(),
               tracker_->DefaultDns4()};
        std::lock_guard l(mu_);
        seen_.push_back(std::move(s));
      }));
      registered.set_value();
      started = tracker_->Start();
    }));
    ASSERT_FALSE(started) << started.Message();
  }

  std::vector<netmon::ChangeDelta> Deltas() {
    std::lock_guard l(mu_);
    return deltas_;
  }
  std::vector<Seen> SeenSoFar() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Runs `ip` in the host namespace and gives when it returned.
  std::chrono::steady_clock::time_point Change(const std::vector<std::string>& args) {
    auto r = host_->Ip(args);
    EXPECT_TRUE(r) << r.error().Message();
    return std::chrono::steady_clock::now();
  }

  std::unique_ptr<Netns> host_;
  std::unique_ptr<Netns> peer_;
  std::optional<NsIo> io_;
  std::optional<NsIo> blocking_;
  std::shared_ptr<netmon::Monitor> monitor_;
  std::shared_ptr<DefaultInterfaceInfo> tracker_;

  std::mutex mu_;
  std::vector<netmon::ChangeDelta> deltas_;
  std::vector<Seen> seen_;
  std::map<uint32_t, std::vector<net::Address>> dns_;
  int dns_calls_ = 0;
};

bool HasPrefix(const netmon::State& st, const std::string& dev, const std::string& prefix) {
  auto it = st.interface_ips.find(dev);
  if (it == st.interface_ips.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const netmon::Prefix& p) { return p.String() == prefix; });
}

TEST_F(NamespaceTest, DefaultRouteMoveReachesObserversInTime) {
  const uint32_t up0 = HostIndex("up0");
  const uint32_t up1 = HostIndex("up1");
  ASSERT_NE(up0, 0u);
  ASSERT_NE(up1, 0u);
  dns_[up0] = {net::ParseIPFromString("10.71.0.53")};
  dns_[up1] = {net::ParseIPFromString("10.71.1.53")};
  StartMonitor();
  StartTracker();
  EXPECT_EQ(tracker_->DefaultInterfaceName4(), "up0");
  EXPECT_EQ(tracker_->DefaultInterface4(), up0);

  auto before = std::chrono::steady_clock::now();
  Change({"route", "replace", "default", "dev", "up1"});
  auto moved = [&] {
    for (const Seen& s : SeenSoFar()) {
      if (s.name == "up1") return true;
    }
    return false;
  };
  ASSERT_TRUE(testutil::Eventually(moved, 5000ms)) << "no notification of the new interface";
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LE(took, kReactionBound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::vector<Seen> seen = SeenSoFar();
  auto first =
      std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.name == "up1"; });
  EXPECT_EQ(first->index, up1);
  EXPECT_EQ(first->dns, dns_[up1]);
  EXPECT_EQ(tracker_->DefaultInterface6(), up1);
  // The monitor's own subscribers saw it too.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        for (const auto& d : Deltas()) {
          if (d.new_state->default_route_interface == "up1" && d.major) return true;
        }
        return false;
      },
      5000ms));
}

// A repeat of the route that is already in place changes nothing, so neither the monitor's
// subscribers nor the tracker's observers hear of it. Silence is shown by ordering rather than by a
// quiet period: after the repeat the test makes a change of its own that both report (a new
// address on the uplink, and new DNS servers for it), and the first report after the repeat must
// be that one. The monitor evaluates in order and the tracker adopts on a single blocking thread,
// so a report caused by the repeat would come first.
TEST_F(NamespaceTest, RepeatedRouteNotifiesNobody) {
  const uint32_t up1 = HostIndex("up1");
  dns_[up1] = {net::ParseIPFromString("10.71.1.53")};
  Change({"route", "replace", "default", "dev", "up1"});
  StartMonitor();
  StartTracker();
  ASSERT_EQ(tracker_->DefaultInterfaceName4(), "up1");
  // The start's injected event is forced through: wait until the tracker has handled it (it
  // changes nothing, but asks for the servers again) and until the observers heard the probe's
  // verdict (the verdict is readable before they hear it), both of which would otherwise come
  // after the repeat.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        std::lock_guard l(mu_);
        return dns_calls_ >= 2;
      },
      5000ms));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return tracker_->SupportIPv6() == -1 && !SeenSoFar().empty(); }, 5000ms));
  const size_t deltas_before = Deltas().size();
  const size_t seen_before = SeenSoFar().size();

  Change({"route", "replace", "default", "dev", "up1"});
  {
    std::lock_guard l(mu_);
    dns_[up1] = {net::ParseIPFromString("10.71.1.54")};
  }
  Change({"addr", "add", "10.71.1.77/24", "dev", "up1"});

  const std::vector<net::Address> new_servers{net::ParseIPFromString("10.71.1.54")};
  // Observers run in order on one thread: once the new servers' notification is in, one caused
  // by the repeat would be in as well.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto seen = SeenSoFar();
        return seen.size() > seen_before && seen.back().dns == new_servers;
      },
      5000ms));
  // The address change may reach the observers more than once (its address and its subnet route
  // can be evaluated apart), but a report caused by the repeat would come before it, with the old
  // servers.
  EXPECT_EQ(SeenSoFar()[seen_before].dns, new_servers) << "the repeat was notified";
  ASSERT_TRUE(testutil::Eventually([&] { return Deltas().size() > deltas_before; }, 5000ms));
  EXPECT_TRUE(HasPrefix(*Deltas()[deltas_before].new_state, "up1", "10.71.1.77/24"))
      << "the first report after the repeat is not the address change";
}

TEST_F(NamespaceTest, AddressAddedAndRemovedOnDefaultInterfaceIsSeen) {
  StartMonitor();
  struct Step {
    std::vector<std::string> command;
    std::string prefix;
    bool present;
  };
  const Step steps[] = {
      {{"addr", "add", "10.71.0.9/24", "dev", "up0"}, "10.71.0.9/24", true},
      {{"addr", "del", "10.71.0.9/24", "dev", "up0"}, "10.71.0.9/24", false},
      {{"addr", "add", "fd71::9/64", "dev", "up0", "nodad"}, "fd71::9/64", true},
      {{"addr", "del", "fd71::9/64", "dev", "up0"}, "fd71::9/64", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command[1] + " " + s.prefix);
    const size_t before = Deltas().size();
    Change(s.command);
    std::optional<netmon::ChangeDelta> seen;
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto d = Deltas();
          for (size_t i = before; i < d.size(); ++i) {
            if (HasPrefix(*d[i].new_state, "up0", s.prefix) == s.present) seen = d[i];
          }
          return seen.has_value();
        },
        5000ms));
    EXPECT_TRUE(seen->major);
    EXPECT_EQ(HasPrefix(*seen->old_state, "up0", s.prefix), !s.present);
  }
  // Each step was major, so the last one's snapshot is the accepted one.
  EXPECT_FALSE(HasPrefix(*monitor_->InterfaceState(), "up0", "fd71::9/64"));
  EXPECT_TRUE(HasPrefix(*monitor_->InterfaceState(), "up0", "fd71::1/64"));
}

// A TCP listener on an IPv6 address of the peer stands for the IPv6 internet. The kernel completes
// the handshake from the listen backlog, so nobody needs to accept.
class ProbeNamespaceTest : public NamespaceTest {
 protected:
  void Listen(const std::string& addr, uint16_t port) {
    ASSERT_TRUE(peer_->Run([&] {
      listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
      int one = 1;
      setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          listen(listener_, 16) != 0) {
        close(listener_);
        listener_ = -1;
      }
    }));
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    NamespaceTest::TearDown();
    if (listener_ >= 0) close(listener_);
  }
  int listener_ = -1;
};

TEST_F(ProbeNamespaceTest, VerdictFollowsReachability) {
  Listen("fd71:1::2", 5353);
  ASSERT_TRUE(host_->Ip({"-6", "route", "replace", "default", "via", "fd71:1::2", "dev", "up1"}));
  ASSERT_TRUE(host_->ReplaceRoute({"default", "dev", "up1"}));
  struct Case {
    std::string name;
    std::string target;
    uint16_t port;
    int verdict;
  };
  const Case cases[] = {
      {"listener behind the interface", "fd71:1::2", 5353, 1},
      {"nothing listening", "fd71:1::2", 5354, -1},
      {"address nobody holds (time-out)", "fd71:1::9", 5353, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (tracker_) tracker_->Close();
    tracker_.reset();
    {
      std::lock_guard l(mu_);
      seen_.clear();
    }
    ProbeTarget target;
    target.address = net::ParseIPFromString(c.target);
    target.port = c.port;
    target.timeout = 2000ms;
    TrackerHooks hooks;
    hooks.probe_ipv6 = [target](const std::string& name) { return ProbeIPv6Support(name, target); };
    StartTracker(hooks);
    ASSERT_EQ(tracker_->DefaultInterfaceName4(), "up1");
    ASSERT_TRUE(testutil::Eventually([&] { return tracker_->SupportIPv6() != 0; }, 5000ms));
    EXPECT_EQ(tracker_->SupportIPv6(), c.verdict);
    // The verdict is news: observers hear of it.
    EXPECT_TRUE(testutil::Eventually([&] { return !SeenSoFar().empty(); }, 5000ms));
  }
}

// The probe binds its socket to the interface: a target that only the other uplink reaches is a
// "no" for this one, even though the namespace as a whole reaches it.
TEST_F(ProbeNamespaceTest, ProbeLeavesThroughTheNamedInterface) {
  Listen("fd71::2", 5353);
  ProbeTarget target;
  target.address = net::ParseIPFromString("fd71::2");
  target.port = 5353;
  target.timeout = 2000ms;
  std::map<std::string, int> verdicts;
  ASSERT_TRUE(host_->Run([&] {
    for (const char* dev : {"up0", "up1", ""}) verdicts[dev] = ProbeIPv6Support(dev, target);
  }));
  EXPECT_EQ(verdicts["up0"], 1);
  EXPECT_EQ(verdicts["up1"], -1);
  EXPECT_EQ(verdicts[""], 1);
}

}  // namespace
}  // namespace quarl::nic

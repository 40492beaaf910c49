// The interface checks run against a real kernel, in network namespaces the tests make: a host
// namespace whose links and addresses each case sets up, and a peer namespace behind a veth pair
// whose TCP listener stands for a public IPv6 resolver.

#include "app/util/ipv6.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/testutil/netns.h"

namespace quarl::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::Netns;

// Gives each test two fresh network namespaces and helpers that act inside them. Calls that ask
// the kernel about interfaces go through Run on the right namespace, since names, indexes and
// addresses differ between the two.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_NETNS();
    auto host = Netns::Create("create");
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
    auto peer = Netns::Create("create");
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
  }
  // Also runs after a skipped or failed SetUp; listener_ is then still -1 and there is nothing to
  // close.
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
  }

  // A link of the host namespace with exactly the addresses given: no automatic link-local one.
  void AddLink(const std::string& dev, const std::string& peer_dev,
               const std::vector<std::string>& prefixes) {
    ASSERT_TRUE(testutil::AddVeth(host_.get(), dev, peer_.get(), peer_dev));
    // Automatic addresses are switched off before the flush, so that no new link-local one can
    // appear after it and turn a "no address" case into something else.
    ASSERT_TRUE(host_->Ip({"link", "set", "dev", dev, "addrgenmode", "none"}));
    ASSERT_TRUE(host_->Ip({"-6", "addr", "flush", "dev", dev}));
    for (const std::string& p : prefixes) {
      auto r = host_->AddAddress(dev, p);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  // An index means something only in its own namespace, so the lookup runs in the host one.
  // Returns 0 when there is no such device.
  uint32_t HostIndex(const std::string& dev) {
    uint32_t index = 0;
    EXPECT_TRUE(host_->Run([&] { index = if_nametoindex(dev.c_str()); }));
    return index;
  }

  // The kernel completes the handshake from the listen backlog, so nobody needs to accept.
  void ListenInPeer(const std::string& addr, uint16_t port) {
    // A socket stays in the namespace it was created in, so the listener keeps serving the peer
    // side after Run returns.
    ASSERT_TRUE(peer_->Run([&] {
      listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          listen(listener_, 16) != 0) {
        // Resetting to -1 makes the assertion below fail and keeps TearDown from closing the same
        // descriptor twice.
        close(listener_);
        listener_ = -1;
      }
    }));
    ASSERT_GE(listener_, 0);
  }

  std::unique_ptr<Netns> host_;
  std::unique_ptr<Netns> peer_;
  int listener_ = -1;
};

// The links pile up in one namespace, so each later case also tests the filter by interface: "IPv4
// only" on t4 must give false although t2 and t3 already hold counted addresses. The case with two
// IPv6 addresses shows that a rejected one does not end the search. For fe80::1 the second byte
// 0x80 masked with 0xc0 is 0x80, so it is refused; fd00::1 starts with 0xfd and passes.
TEST_F(NamespaceTest, GlobalIPv6AddressByKind) {
  struct Case {
    std::string name;
    std::vector<std::string> prefixes;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no address", {}, false},
      {"link-local only", {"fe80::1/64"}, false},
      {"unique local", {"fd00::1/64"}, true},
      {"global", {"2001:db8::1/64"}, true},
      {"IPv4 only", {"10.72.0.1/24"}, false},
      {"link-local before unique local", {"fe80::2/64", "fd00::2/64"}, true},
      {"IPv4 and link-local", {"10.72.1.1/24", "fe80::3/64"}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string dev = "t" + std::to_string(i);
    AddLink(dev, "p" + std::to_string(i), c.prefixes);
    uint32_t index = HostIndex(dev);
    ASSERT_NE(index, 0u);
    // Starts as an error, so the verdict must come from the call and not from the initial value.
    Result<bool> got = Err(errors::New("not run"));
    ASSERT_TRUE(host_->Run([&] { got = NICHasGlobalIPv6Address(index); }));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Only the asked interface counts: the links above with global addresses do not make the
  // loopback (::1 only) global.
  uint32_t lo_index = HostIndex("lo");
  Result<bool> lo = Err(errors::New("not run"));
  ASSERT_TRUE(host_->Run([&] { lo = NICHasGlobalIPv6Address(lo_index); }));
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_FALSE(*lo);
}

TEST_F(NamespaceTest, UnknownInterfaceIndexIsAnError) {
  // Starts as a success for the opposite reason: only the call can turn it into the expected
  // error.
  Result<bool> got = true;
  ASSERT_TRUE(host_->Run([&] { got = NICHasGlobalIPv6Address(4000000); }));
  ASSERT_FALSE(got);
  // Looks just for the part the function writes itself; the system's error text follows it and may
  // vary.
  EXPECT_NE(got.error().Message().find("interface index 4000000"), std::string::npos)
      << got.error().Message();
}

// Adds one working path to the namespaces: up0 with fd72::1 on the host side, pa0 with fd72::2 and
// a listener on port 5353 on the peer side.
class SupportIPv6Test : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    // A skip or a fatal assertion leaves only the base SetUp, so without this return the code
    // below would use namespaces that may be null.
    if (IsSkipped() || HasFatalFailure()) return;
    AddLink("up0", "pa0", {"fd72::1/64"});
    ASSERT_TRUE(peer_->Ip({"link", "set", "dev", "pa0", "addrgenmode", "none"}));
    ASSERT_TRUE(peer_->AddAddress("pa0", "fd72::2/64"));
    // Comes after the address is added, because binding to an address the namespace does not hold
    // fails.
    ListenInPeer("fd72::2", 5353);
    target_.address = net::ParseIPFromString("fd72::2");
    target_.port = 5353;
  }

  // Blocks until the dial succeeds or fails. It uses EXPECT because the ASSERT macros need a
  // function that returns void.
  bool Check(const std::string& dev, nic::ProbeTarget target) {
    bool got = false;
    EXPECT_TRUE(host_->Run([&] { got = NICSupportIPv6Name(dev, target); }));
    return got;
  }

  nic::ProbeTarget target_;
};

// The target address stays the same in every row; only the port or the device changes. The first
// row proves that the path works, so the false results after it come from the changed value and
// not from a broken setup.
TEST_F(SupportIPv6Test, ConnectsOnlyThroughTheNamedInterface) {
  struct Case {
    std::string name;
    std::string dev;
    uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"listener behind the interface", "up0", 5353, true},
      {"nothing listening there", "up0", 5354, false},
      {"interface without the route", "lo", 5353, false},
      {"no such interface", "nosuch0", 5353, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nic::ProbeTarget t = target_;
    t.port = c.port;
    EXPECT_EQ(Check(c.dev, t), c.want);
  }
}

TEST_F(SupportIPv6Test, FailsInTimeOnceTheRouteIsGone) {
  // Without this first success, the failure below could have a cause other than the deleted route.
  ASSERT_TRUE(Check("up0", target_));
  ASSERT_TRUE(host_->Ip({"-6", "route", "del", "fd72::/64", "dev", "up0"}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Check("up0", target_));
  // Ending before the time-out shows that the missing route itself failed the dial, not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, target_.timeout);
}

TEST_F(SupportIPv6Test, LinesOfOneCheckShareTheirId) {
  log::Capture capture(log::Level::kDebug);
  ASSERT_TRUE(Check("up0", target_));
  ASSERT_FALSE(Check("nosuch0", target_));
  std::vector<std::string> lines = capture.Lines();
  // Two checks with a start line and a result line each. It must be fatal, as the code below
  // indexes up to lines[3].
  ASSERT_EQ(lines.size(), 4u);
  struct Want {
    const char* message;
    const char* nic;
  };
  const Want want[] = {
      {"\"NICSupportIPv6 start\"", "\"nicName\":\"up0\""},
      {"\"NICSupportIPv6 yes\"", "\"nicName\":\"up0\""},
      {"\"NICSupportIPv6 start\"", "\"nicName\":\"nosuch0\""},
      {"\"NICSupportIPv6 dial error\"", "\"nicName\":\"nosuch0\""},
  };
  // Cuts out the key and its value up to the next comma: from "id":7,"nicName":"up0" it takes
  // "id":7. A line without an id gives an empty string, which is why emptiness is tested before
  // ids are compared: two missing ids would be equal.
  auto id_of = [](const std::string& line) {
    auto at = line.find("\"id\":");
    return at == std::string::npos ? std::string() : line.substr(at, line.find(',', at) - at);
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find(want[i].message), std::string::npos);
    EXPECT_NE(lines[i].find(want[i].nic), std::string::npos);
    EXPECT_FALSE(id_of(lines[i]).empty());
  }
  EXPECT_NE(lines[3].find("\"error\":"), std::string::npos);
  EXPECT_NE(lines[3].find("\"level\":\"error\""), std::string::npos);
  EXPECT_EQ(id_of(lines[0]), id_of(lines[1]));
  EXPECT_EQ(id_of(lines[2]), id_of(lines[3]));
  EXPECT_NE(id_of(lines[0]), id_of(lines[2]));
}

// ---- the notifier ----

class Observer final : public i::IPv6SupportChangeObserver {
 public:
  explicit Observer(std::function<void()> on = {}) : on_(std::move(on)) {}
  void OnIPv6SupportChanged() override {
    // Counted before the callback runs, so a call that throws is counted too.
    ++calls;
    if (on_) on_();
  }
  std::atomic<int> calls{0};

 private:
  std::function<void()> on_;
};

// Observer tasks run on io_, and only while Drain runs it on the test's own thread. A test can
// therefore look at the state between Notify and the calls.
class NotifierTest : public ::testing::Test {
 protected:
  // Runs every observer task that is due; the number of handlers that ran.
  size_t Drain() {
    // run() leaves the context stopped once it is out of work; without restart() a second Drain
    // would return 0 and run nothing.
    io_.restart();
    return io_.run();
  }
  // Must be declared before n_, whose initializer takes this context's executor.
  asio::io_context io_;
  IPv6SupportChangeNotifier n_{io_.get_executor()};
};

// a stands in the list twice, so after round 2 it has 4 calls and b has 2. The null entry must be
// dropped by Register, or its task would call through a null pointer.
TEST_F(NotifierTest, EachEntryIsCalledOncePerNotify) {
  auto a = std::make_shared<Observer>();
  auto b = std::make_shared<Observer>();
  n_.Register(a);
  n_.Register(a);
  n_.Register(b);
  n_.Register(nullptr);
  for (int round = 1; round <= 3; ++round) {
    n_.Notify();
    Drain();
    EXPECT_EQ(a->calls, 2 * round);
    EXPECT_EQ(b->calls, round);
  }
}

// The rows build on each other. The list goes from a, b, a to b, a, then to a, then to empty, and
// the last row removes from an empty list.
TEST_F(NotifierTest, UnregisterRemovesOneEntry) {
  auto a = std::make_shared<Observer>();
  auto b = std::make_shared<Observer>();
  Observer stranger;
  n_.Register(a);
  n_.Register(b);
  n_.Register(a);
  struct Case {
    const char* name;
    const i::IPv6SupportChangeObserver* remove;
    int want_a;
    int want_b;
  };
  const Case cases[] = {
      {"nothing removed yet", nullptr, 2, 1}, {"observer never registered", &stranger, 2, 1},
      {"first entry of a", a.get(), 1, 1},    {"b", b.get(), 1, 0},
      {"last entry of a", a.get(), 0, 0},     {"a once more", a.get(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove) n_.Unregister(c.remove);
    // Cleared in each row, so the wanted numbers are those of a single Notify.
    a->calls = 0;
    b->calls = 0;
    n_.Notify();
    Drain();
    EXPECT_EQ(a->calls, c.want_a);
    EXPECT_EQ(b->calls, c.want_b);
  }
}

TEST_F(NotifierTest, NotifyWithoutObserversStartsNothing) {
  n_.Notify();
  EXPECT_EQ(Drain(), 0u);
}

TEST_F(NotifierTest, NotifyDoesNotWaitAndKeepsItsObservers) {
  auto a = std::make_shared<Observer>();
  std::weak_ptr<Observer> weak = a;
  n_.Register(a);
  n_.Notify();
  EXPECT_EQ(a->calls, 0) << "called before Notify returned";
  // Unregistered and dropped by everyone else: the started task still has it.
  n_.Unregister(a.get());
  // From here the pending task holds the only reference, so the observer must live until Drain has
  // run it and be freed afterwards.
  a.reset();
  ASSERT_FALSE(weak.expired());
  Drain();
  EXPECT_TRUE(weak.expired());
}

// Both list calls take the lock exclusively, so they would block forever if observers were called
// under it. late joins after the first Notify has copied the list and is first called by the
// second.
TEST_F(NotifierTest, ObserversMayChangeTheListFromTheirCall) {
  auto late = std::make_shared<Observer>();
  std::shared_ptr<Observer> self;
  // Captured by reference because self is still empty here; a stored copy of the filled pointer
  // would make the observer own itself.
  self = std::make_shared<Observer>([&] {
    n_.Unregister(self.get());
    n_.Register(late);
  });
  n_.Register(self);
  n_.Notify();
  Drain();
  EXPECT_EQ(self->calls, 1);
  EXPECT_EQ(late->calls, 0);
  n_.Notify();
  Drain();
  EXPECT_EQ(self->calls, 1);
  EXPECT_EQ(late->calls, 1);
}

// The thrower is registered first. An exception that escaped its task would leave run() and keep
// b's task from being run by that Drain.
TEST_F(NotifierTest, ThrowingObserverDoesNotStopTheOthers) {
  auto thrower = std::make_shared<Observer>([] { throw std::runtime_error("observer failed"); });
  auto b = std::make_shared<Observer>();
  n_.Register(thrower);
  n_.Register(b);
  n_.Notify();
  EXPECT_NO_THROW(Drain());
  EXPECT_EQ(thrower->calls, 1);
  EXPECT_EQ(b->calls, 1);
}

}  // namespace
}  // namespace quarl::util

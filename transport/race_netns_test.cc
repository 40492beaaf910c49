// The address race against a real kernel: a client namespace and a server namespace joined by a
// veth pair, dual-stack addresses, and an nftables rule in the server that drops the handshakes of
// the addresses that must not answer. The staggered starts run on the manual clock; only the
// kernel's own work (a handshake that is answered) takes real time, and that is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "common/buf/socket_conn.h"
#include "common/testutil/netns.h"
#include "common/testutil/testutil.h"
#include "transport/dial_chain.h"
#include "transport/test_fakes.h"

namespace quarl::transport {
namespace {

using namespace std::chrono_literals;
using domain::DomainStrategy;
using testing::FakeResolver;
using testing::IP;

constexpr uint16_t kPort = 8080;
const char* kServer4 = "10.71.0.2";
const char* kDropped4 = "10.71.0.3";
const char* kServer6 = "fd71::2";

// Records when each address is dialled (on the clock every timer reads) and passes the dial on.
class Recorder final : public i::DialerListener {
 public:
  explicit Recorder(std::shared_ptr<SocketSetting> inner)
      : inner_(std::move(inner)), start_(clock::Now()) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override {
    {
      std::lock_guard lock(mu_);
      starts_.emplace_back(dst.address.String(), clock::Now() - start_);
    }
    co_return co_await inner_->Dial(std::move(ctx), std::move(dst));
  }
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override {
    return inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address));
  }
  std::vector<std::pair<std::string, clock::Duration>> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  std::shared_ptr<SocketSetting> inner_;
  const clock::TimePoint start_;
  std::mutex mu_;
  std::vector<std::pair<std::string, clock::Duration>> starts_;
};

class RaceNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_NETNS();
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft (package nftables) is missing";
    auto c = testutil::Netns::Create("dialchain");
    ASSERT_TRUE(c) << c.error().Message();
    auto s = testutil::Netns::Create("dialchain");
    ASSERT_TRUE(s) << s.error().Message();
    client_ = std::move(*c);
    server_ = std::move(*s);
    ASSERT_TRUE(testutil::AddVeth(client_.get(), "dca0", server_.get(), "dcb0"));
    ASSERT_TRUE(client_->AddAddress("dca0", "10.71.0.1/24"));
    ASSERT_TRUE(client_->AddAddress("dca0", "fd71::1/64"));
    ASSERT_TRUE(server_->AddAddress("dcb0", "10.71.0.2/24"));
    ASSERT_TRUE(server_->AddAddress("dcb0", "10.71.0.3/24"));
    ASSERT_TRUE(server_->AddAddress("dcb0", "fd71::2/64"));

    // The server drops every IPv6 handshake and the IPv4 ones to the second address.
    std::string rules = ::testing::TempDir() + "/dialchain-" + std::to_string(getpid()) + ".nft";
    std::ofstream(rules) << "table inet dialchain {\n"
                            "  chain in {\n"
                            "    type filter hook input priority 0;\n"
                            "    meta nfproto ipv6 tcp flags & (syn|ack) == syn drop\n"
                            "    ip daddr 10.71.0.3 tcp flags & (syn|ack) == syn drop\n"
                            "  }\n"
                            "}\n";
    auto nft = server_->Exec({"/usr/sbin/nft", "-f", rules});
    unlink(rules.c_str());
    ASSERT_EQ(nft.exit_code, 0) << nft.output;

    // A dual-stack listener in the server; the kernel completes handshakes without an accept.
    ASSERT_TRUE(server_->Run([this] {
      listen_fd_ = socket(AF_INET6, SOCK_STREAM, 0);
      int off = 0;
      setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(kPort);
      if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          listen(listen_fd_, 64) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
      }
    }));
    ASSERT_GE(listen_fd_, 0);

    // The dialling thread lives in the client namespace for the rest of the test.
    std::string path = "/run/netns/" + client_->Name();
    int entered = -1;
    boost::asio::post(io_.Context(), [&] {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      entered = fd >= 0 ? setns(fd, CLONE_NEWNET) : -1;
      if (fd >= 0) close(fd);
    });
    io_.Drain();
    ASSERT_EQ(entered, 0) << "the dialling thread could not enter the client namespace";
    ready_ = true;
  }

  void TearDown() override {
    if (listen_fd_ >= 0) close(listen_fd_);
    io_.Join();
  }

  clock::ManualTime time_;
  testutil::IoThread io_;
  std::unique_ptr<testutil::Netns> client_;
  std::unique_ptr<testutil::Netns> server_;
  int listen_fd_ = -1;
  bool ready_ = false;
};

struct NetnsCase {
  std::string name;
  DomainStrategy strategy;
  std::map<std::string, i::IPList> answers;
  std::vector<std::pair<std::string, clock::Duration>> want_starts;
  std::string want_peer;   // the address the connection reached; empty: the dial fails
  std::string want_error;  // when it fails
};

class RaceNetnsCaseTest : public RaceNetnsTest, public ::testing::WithParamInterface<NetnsCase> {};

TEST_P(RaceNetnsCaseTest, AttemptsStartAtTheirOffsets) {
  const NetnsCase& c = GetParam();
  auto dns = std::make_shared<FakeResolver>();
  dns->answers = c.answers;
  auto tracker = std::make_shared<testing::FakeTracker>();
  tracker->support6 = 1;
  auto rec = std::make_shared<Recorder>(std::make_shared<SocketSetting>());
  auto dialer = std::make_shared<ResolveDomainDialer>(rec, dns, tracker, c.strategy);

  auto f = testutil::Start(
      io_.NewStrand(),
      dialer->Dial(Context(), net::TCPDestination(net::Address::Domain("race.test"), kPort)));
  // Time moves one stagger step at a time, so each attempt starts exactly at its offset. An
  // answered handshake completes in real time: once the address that answers has started, time
  // stands still until the dial ends, however long a busy machine takes over the handshake (a
  // step meanwhile would start the next attempt, or time the answered one out). Before that, each
  // step is given a moment in which a wrong early end would show. Past the last offset nothing
  // answers any more, and only the dial time-outs remain.
  auto answerer_started = [&] {
    if (c.want_peer.empty()) return false;
    for (const auto& [address, at] : rec->Starts()) {
      if (address == c.want_peer) return true;
    }
    return false;
  };
  clock::Duration moved{};
  while (!testutil::Ready(f) && moved < 17s) {
    io_.Drain();  // the attempts due by now have started
    if (answerer_started()) {
      testutil::Eventually([&] { return testutil::Ready(f); });
      break;
    }
    if (moved < 1s) {
      if (testutil::Eventually([&] { return testutil::Ready(f); }, 200ms)) break;
    }
    testutil::Advance(io_, moved < 1s ? kHappyEyeballsDelay : 1s);
    moved += moved < 1s ? kHappyEyeballsDelay : 1s;
  }
  testutil::Eventually([&] { return testutil::Ready(f); });
  ASSERT_TRUE(testutil::Ready(f)) << "the dial never ended";
  auto r = f.get();

  auto starts = rec->Starts();
  ASSERT_EQ(starts.size(), c.want_starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i].first, c.want_starts[i].first);
    auto off = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i].second);
    auto want = std::chrono::duration_cast<std::chrono::milliseconds>(c.want_starts[i].second);
    EXPECT_LE(std::chrono::abs(off - want), 50ms)
        << starts[i].first << " started at " << off.count() << " ms";
  }
  if (c.want_peer.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want_error);
    return;
  }
  ASSERT_TRUE(r) << r.error().Message();
  auto* tcp = dynamic_cast<buf::TcpConn*>(r->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->socket().remote_endpoint().address().to_string(), c.want_peer);
}

const std::string kTimeout = "i/o timeout";

INSTANTIATE_TEST_SUITE_P(
    Strategies, RaceNetnsCaseTest,
    ::testing::Values(NetnsCase{"PreferIPv4",
                                DomainStrategy::PreferIPv4,
                                {{"LookupIP", {IP(kServer6), IP(kServer4)}}},
                                {{kServer4, 0ms}},
                                kServer4,
                                ""},
                      NetnsCase{"PreferIPv6",
                                DomainStrategy::PreferIPv6,
                                {{"LookupIP", {IP(kServer4), IP(kServer6)}}},
                                {{"[fd71::2]", 0ms}, {kServer4, 250ms}},
                                kServer4,
                                ""},
                      NetnsCase{"IPv4Only",
                                DomainStrategy::IPv4Only,
                                {{"LookupIPv4", {IP(kDropped4), IP(kDropped4), IP(kServer4)}}},
                                {{kDropped4, 0ms}, {kDropped4, 250ms}, {kServer4, 500ms}},
                                kServer4,
                                ""},
                      NetnsCase{"Speed",
                                DomainStrategy::Speed,
                                {{"LookupIPSpeed", {IP(kServer6), IP(kDropped4), IP(kServer4)}}},
                                {{"[fd71::2]", 0ms}, {kDropped4, 250ms}, {kServer4, 500ms}},
                                kServer4,
                                ""},
                      NetnsCase{"NothingAnswers",
                                DomainStrategy::PreferIPv4,
                                {{"LookupIP", {IP(kDropped4), IP(kServer6)}}},
                                {{kDropped4, 0ms}, {"[fd71::2]", 250ms}},
                                "",
                                "dial 10.71.0.3: dial tcp 10.71.0.3:8080: i/o timeout\n"
                                "dial [fd71::2]: dial tcp [fd71::2]:8080: i/o timeout"}),
    [](const auto& info) { return info.param.name; });

// The one wait here that is the kernel's: an answered handshake between two namespaces. It ends
// with the manual clock standing still, so no timer of the dial is in its way; the real-time bound
// is only there to end the test, not timed against a figure.
TEST_F(RaceNetnsTest, AnsweredHandshakeCompletesPromptly) {
  SocketSetting s;
  auto f =
      testutil::Start(io_.NewStrand(), s.Dial(Context(), net::TCPDestination(IP(kServer4), kPort)));
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(f); }));
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Message();
}

// A dropped handshake ends at the setting's dial time-out, read from the manual clock.
TEST_F(RaceNetnsTest, DroppedHandshakeEndsAtTheDialTimeout) {
  SocketSetting s;
  s.dial_timeout = 4s;
  auto f =
      testutil::Start(io_.NewStrand(), s.Dial(Context(), net::TCPDestination(IP(kServer6), kPort)));
  testutil::Advance(io_, 3900ms);
  EXPECT_FALSE(testutil::Eventually([&] { return testutil::Ready(f); }, 100ms));
  testutil::Advance(io_, 100ms);
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(f); }));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp [fd71::2]:8080: i/o timeout");
  EXPECT_TRUE(buf::IsTimeout(r.error()));
}

}  // namespace
}  // namespace quarl::transport

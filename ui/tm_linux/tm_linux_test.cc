#include "ui/tm_linux/tm_linux.h"

#include "kivo/config.pb.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/fake_loop.h"
#include "ui/tm/tm.h"
#include "ui/tm_linux/test_support.h"
#include "ui/tm_linux/tm_isolate.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace corvane::tm_linux {
namespace {

using testing::Await;
using testing::Listening;
using tm::TmStatus;

// A SOCKS inbound on loopback and the direct outbound.
kivo::TmConfig SocksConfig(uint16_t port) {
  const std::string json = R"({
    "inboundManager": {"handlers": [{
      "tag": "socks-in", "address": "127.0.0.1", "port": )" +
                           std::to_string(port) + R"(,
      "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]},
    "outbound": {"handlers": [{"outbound": {"tag": "direct",
      "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]}
  })";
  kivo::TmConfig config;
  auto status = google::protobuf::util::JsonStringToMessage(json, &config);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return config;
}

// What the core refuses: a TUN section of a mode it does not know.
kivo::TmConfig RefusedConfig(uint16_t port) {
  kivo::TmConfig config = SocksConfig(port);
  config.mutable_tun()->set_mode(static_cast<kivo::tun::Mode>(9));
  return config;
}

class TmLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = web_.Start(); !why.empty()) GTEST_SKIP() << why;
    socks_port_ = quarl::testutil::FreePort();
    ASSERT_NE(socks_port_, 0);
    listening_ = tm_.stateStream().Listen(
        [this](const tm::TmStatusChange& c) { seen_.push_back(c.status); });
  }
  void TearDown() override {
    listening_.disconnect();
    if (tm_.state() != TmStatus::disconnected) Await(loop_, tm_.stop());
    // Workers post to the loop until they end; the loop must outlive them.
    EXPECT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
  }

  // curl through the SOCKS inbound, the name resolved by the proxy; the body, or none.
  std::optional<std::string> Fetch() {
    runtime::ProcessRunner runner;
    auto r = runner.Run({"curl", "--silent", "--show-error", "--fail", "--max-time", "30",
                         "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port_),
                         "http://localhost:" + std::to_string(web_.Port()) + "/hello.txt"});
    if (!r || !r->Succeeded()) return std::nullopt;
    return r->out;
  }

  quarl::Error Start(const kivo::TmConfig& config) {
    auto r = Await(loop_, tm_.start(config, "/nonexistent/config", std::nullopt));
    return r.value_or(quarl::errors::New("the start did not end"));
  }
  quarl::Error Stop() {
    auto r = Await(loop_, tm_.stop());
    return r.value_or(quarl::errors::New("the stop did not end"));
  }
  // The statuses delivered since the last call.
  std::vector<TmStatus> Seen() {
    loop_.RunUntilIdle();
    return std::exchange(seen_, {});
  }

  runtime::FakeLoop loop_;
  testing::Nginx web_;
  uint16_t socks_port_ = 0;
  TmLinux tm_{loop_, KIVO_QUARL_SO};
  std::vector<TmStatus> seen_;
  sigc::connection listening_;
};

TEST_F(TmLinuxTest, StartServesAndStopClosesThePort) {
  EXPECT_EQ(Seen(), std::vector<TmStatus>{TmStatus::disconnected});  // replayed to a new listener

  ASSERT_FALSE(Start(SocksConfig(socks_port_)));
  EXPECT_EQ(tm_.state(), TmStatus::connected);
  EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::connecting, TmStatus::connected}));
  EXPECT_TRUE(Listening(socks_port_));
  EXPECT_EQ(Fetch(), std::string(testing::Nginx::kBody));

  // A second start is refused and leaves the running core alone.
  quarl::Error again = Start(SocksConfig(quarl::testutil::FreePort()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "Tm is not stopped");
  EXPECT_EQ(tm_.state(), TmStatus::connected);
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(Fetch(), std::string(testing::Nginx::kBody));

  ASSERT_FALSE(Stop());
  EXPECT_EQ(tm_.state(), TmStatus::disconnected);
  EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::disconnecting, TmStatus::disconnected}));
  EXPECT_FALSE(Listening(socks_port_));
  EXPECT_FALSE(Fetch());

  // Stopping again only says so.
  EXPECT_FALSE(Stop());
  EXPECT_TRUE(Seen().empty());
}

TEST_F(TmLinuxTest, RefusedConfigurationFailsWithTheCoresTextAndTheNextStartWorks) {
  Seen();
  std::optional<quarl::Error> result;
  runtime::Spawn(loop_,
                 testing::Into(tm_.start(RefusedConfig(socks_port_), "", std::nullopt), &result));
  // The status is current at once; listeners hear of it on a later turn of the loop.
  EXPECT_EQ(tm_.state(), TmStatus::connecting);
  EXPECT_TRUE(seen_.empty());
  ASSERT_TRUE(loop_.RunUntil([&] { return result.has_value(); }));
  quarl::Error err = *result;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Exception: failed to create tun : invalid tun mode: 9");
  const RemoteError* remote = AsRemoteError(err);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->description, "Exception: failed to create tun : invalid tun mode: 9");
  EXPECT_TRUE(remote->stack_trace.empty());
  EXPECT_EQ(tm_.state(), TmStatus::disconnected);
  EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::connecting, TmStatus::disconnected}));
  // The worker of the failed start has ended.
  EXPECT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
  EXPECT_FALSE(Listening(socks_port_));

  ASSERT_FALSE(Start(SocksConfig(socks_port_)));
  EXPECT_EQ(Fetch(), std::string(testing::Nginx::kBody));
  ASSERT_FALSE(Stop());
}

TEST_F(TmLinuxTest, StartStopCyclesLeaveNoThreadOrDescriptorBehind) {
  // One cycle first: the library sets up what it keeps for the process's life on its first run.
  ASSERT_FALSE(Start(SocksConfig(socks_port_)));
  ASSERT_FALSE(Stop());
  ASSERT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
  const int threads = testing::Threads();
  const int fds = testing::Descriptors();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(Start(SocksConfig(socks_port_)));
    ASSERT_TRUE(Listening(socks_port_));
    ASSERT_FALSE(Stop());
    ASSERT_FALSE(Listening(socks_port_));
  }
  // Each worker is joined on the loop once it has posted its end.
  EXPECT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
  // A thread of the first cycle may still have been on its way out when the counts were taken,
  // so fewer at the end is as good; one left behind per cycle would be twenty more.
  EXPECT_TRUE(quarl::testutil::Eventually([&] { return testing::Threads() <= threads; }))
      << testing::Threads() << " threads, " << threads << " before";
  EXPECT_TRUE(quarl::testutil::Eventually([&] { return testing::Descriptors() <= fds; }))
      << testing::Descriptors() << " descriptors, " << fds << " before";
}

// A close that comes while the worker is starting the core: the start it accepted still runs,
// and the worker stops that core before it ends, so the port is closed and the next start works.
TEST_F(TmLinuxTest, ACloseDuringAnAcceptedStartLeavesNoCore) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto spawned = Await(loop_, TmIsolate::spawn(loop_, KIVO_QUARL_SO));
    ASSERT_TRUE(spawned && *spawned);
    std::unique_ptr<TmIsolate> isolate = std::move(**spawned);
    std::optional<quarl::Error> start;
    runtime::Spawn(loop_, testing::Into(isolate->start(SocksConfig(socks_port_)), &start));
    isolate->close();
    ASSERT_TRUE(loop_.RunUntil([&] { return start.has_value(); }));
    EXPECT_EQ(start->Message(), "Isolate closed");
    isolate.reset();
    ASSERT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
    EXPECT_FALSE(Listening(socks_port_));
  }
  ASSERT_FALSE(Start(SocksConfig(socks_port_)));
  EXPECT_EQ(Fetch(), std::string(testing::Nginx::kBody));
  ASSERT_FALSE(Stop());
  EXPECT_FALSE(Listening(socks_port_));
}

// A stop while the core is starting waits for the start, then stops what it started: connecting,
// disconnecting, disconnected, and nothing left listening.
TEST_F(TmLinuxTest, AStopWhileConnectingEndsDisconnected) {
  Seen();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::optional<quarl::Error> started, stopped;
    runtime::Spawn(loop_,
                   testing::Into(tm_.start(SocksConfig(socks_port_), "", std::nullopt), &started));
    EXPECT_EQ(tm_.state(), TmStatus::connecting);
    runtime::Spawn(loop_, testing::Into(tm_.stop(), &stopped));
    // A second stop meanwhile (a double click) leaves it to the first.
    std::optional<quarl::Error> again;
    runtime::Spawn(loop_, testing::Into(tm_.stop(), &again));
    ASSERT_TRUE(loop_.RunUntil([&] { return started && stopped && again; }));
    EXPECT_FALSE(*again);
    EXPECT_TRUE(*started);  // the start did not lead to a connection
    EXPECT_FALSE(*stopped) << stopped->Message();
    EXPECT_EQ(tm_.state(), TmStatus::disconnected);
    EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::connecting, TmStatus::disconnecting,
                                             TmStatus::disconnected}));
    EXPECT_FALSE(Listening(socks_port_));
  }
  ASSERT_FALSE(Start(SocksConfig(socks_port_)));
  EXPECT_EQ(Fetch(), std::string(testing::Nginx::kBody));
  ASSERT_FALSE(Stop());
}

// The worker on its own.
class TmIsolateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
  }
  runtime::FakeLoop loop_;
};

TEST_F(TmIsolateTest, CloseFailsThePendingStartAndLaterRequestsAreRefused) {
  auto spawned = Await(loop_, TmIsolate::spawn(loop_, KIVO_QUARL_SO));
  EXPECT_EQ(TmIsolate::LiveWorkersForTesting(), 1);
  ASSERT_TRUE(spawned && *spawned);
  std::unique_ptr<TmIsolate> isolate = std::move(**spawned);

  // The start is sent, then the handle closes before any reply can arrive. (The core refuses this
  // configuration, so nothing keeps running whichever comes first in the worker.)
  std::optional<quarl::Error> pending;
  runtime::Spawn(
      loop_, testing::Into(isolate->start(RefusedConfig(quarl::testutil::FreePort())), &pending));
  EXPECT_FALSE(pending);
  EXPECT_EQ(isolate->PendingForTesting(), 1u);
  isolate->close();
  ASSERT_TRUE(loop_.RunUntil([&] { return pending.has_value(); }));
  EXPECT_EQ(*pending, IsolateClosedError());
  EXPECT_EQ(pending->Message(), "Isolate closed");

  auto after = Await(loop_, isolate->stop());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, ClosedError());
  EXPECT_EQ(after->Message(), "Closed");

  isolate->close();  // a second close does nothing
  isolate.reset();
  EXPECT_TRUE(loop_.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
}

TEST_F(TmIsolateTest, RepliesMatchTheirRequestsAndAWorkerWithoutLibraryFailsEach) {
  auto spawned = Await(loop_, TmIsolate::spawn(loop_, "/nonexistent/quarl.so"));
  ASSERT_TRUE(spawned && *spawned);
  std::unique_ptr<TmIsolate> isolate = std::move(**spawned);
  std::optional<quarl::Error> first, second;
  runtime::Spawn(loop_, testing::Into(isolate->stop(), &first));
  runtime::Spawn(loop_, testing::Into(isolate->stop(), &second));
  ASSERT_TRUE(loop_.RunUntil([&] { return first && second; }));
  for (const auto& err : {*first, *second}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("Exception: /nonexistent/quarl.so")) << err.Message();
  }
  EXPECT_EQ(isolate->PendingForTesting(), 0u);
  isolate.reset();
}

// Without a password the preparation's commands run directly; a start that fails after it, or in
// it, leaves nothing of it behind.
TEST(TmLinuxRpmTest, AFailedStartUndoesThePreparation) {
  testing::TempDir release;
  std::filesystem::create_directories(release.Path() + "/etc");
  std::ofstream(release.Path() + "/etc/rocky-release") << "Rocky Linux release 9.3\n";
  auto commands = std::make_shared<testing::RecordingRunner>();
  runtime::FakeLoop loop;
  TmLinuxOptions options{KIVO_QUARL_SO, ""};
  options.commands = commands;
  options.release_root = release.Path();
  TmLinux tm(loop, options);
  const std::vector<std::string> prepared = {
      "cat /proc/sys/net/ipv4/conf/all/rp_filter", "sysctl -w net.ipv4.conf.all.rp_filter=2",
      "firewall-cmd --add-rich-rule rule family=ipv4 source address=172.23.27.2 accept",
      "firewall-cmd --add-rich-rule rule family=ipv6 source address=fc20::2 accept"};
  const std::vector<std::string> undone = {
      "sysctl -w net.ipv4.conf.all.rp_filter=1",
      "firewall-cmd --remove-rich-rule rule family=ipv4 source address=172.23.27.2 accept",
      "firewall-cmd --remove-rich-rule rule family=ipv6 source address=fc20::2 accept"};

  // The core in this process refuses the TUN section after the system was prepared.
  auto refused =
      Await(loop, tm.start(RefusedConfig(quarl::testutil::FreePort()), "", std::nullopt));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(refused->Message(), "Exception: failed to create tun : invalid tun mode: 9");
  EXPECT_EQ(tm.state(), TmStatus::disconnected);
  std::vector<std::string> expected = prepared;
  expected.insert(expected.end(), undone.begin(), undone.end());
  EXPECT_EQ(commands->TakeLines(), expected);
  for (const auto& call : commands->Take()) EXPECT_EQ(call.input, "");

  // A preparation step that fails ends the start before any core runs, with the step's text.
  commands->Fail("family=ipv6");
  ASSERT_TRUE(loop.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
  auto failed = Await(loop, tm.start(RefusedConfig(quarl::testutil::FreePort()), "", std::nullopt));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ(failed->Message(), "failed to add allow nat ip fc20::2 in firewall");
  EXPECT_EQ(TmIsolate::LiveWorkersForTesting(), 0);
  EXPECT_EQ(tm.state(), TmStatus::disconnected);
  EXPECT_EQ(commands->TakeLines(), (std::vector<std::string>{prepared[0], prepared[1], prepared[2],
                                                             prepared[3], undone[0], undone[1]}));
  EXPECT_TRUE(loop.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
}

// The same with the real `sysctl`, in a network namespace of the test's.
TEST(TmLinuxRpmTest, AFailedStartWithoutPasswordLeavesTheReversePathFilterAsItWas) {
  testing::NetworkNamespace ns;
  if (std::string why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(ns.SetRpFilter("1"));
  testing::TempDir release;
  std::filesystem::create_directories(release.Path() + "/etc");
  std::ofstream(release.Path() + "/etc/redhat-release") << "Red Hat Enterprise Linux 9\n";
  auto commands = std::make_shared<testing::RecordingRunner>();
  commands->Forward(std::make_shared<testing::NamespaceRunner>(ns.Name()));
  runtime::FakeLoop loop;
  TmLinuxOptions options{KIVO_QUARL_SO, ""};
  options.commands = commands;
  options.release_root = release.Path();
  TmLinux tm(loop, options);
  auto refused =
      Await(loop, tm.start(RefusedConfig(quarl::testutil::FreePort()), "", std::nullopt));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(commands->TakeLines().size(), 7u);  // prepared, then undone
  EXPECT_EQ(ns.RpFilter(), "1\n");
  EXPECT_TRUE(loop.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
}

TEST(TmFacadeTest, ForwardsToTheRegisteredPlatform) {
  runtime::FakeLoop loop;
  tm::TmPlatform::resetInstanceForTesting();
  EXPECT_EQ(tm::Tm::instance().state(), TmStatus::disconnected);
  auto none = Await(loop, tm::Tm::instance().stop());
  ASSERT_TRUE(none && *none);

  ASSERT_TRUE(tm::TmPlatform::registerInstance(std::make_unique<TmLinux>(loop, KIVO_QUARL_SO)));
  EXPECT_FALSE(tm::TmPlatform::registerInstance(std::make_unique<TmLinux>(loop, KIVO_QUARL_SO)));
  auto stopped = Await(loop, tm::Tm::instance().stop());  // nothing runs: only said
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  auto refused = Await(
      loop, tm::Tm::instance().start(RefusedConfig(quarl::testutil::FreePort()), "", std::nullopt));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(refused->Message(), "Exception: failed to create tun : invalid tun mode: 9");
  EXPECT_EQ(tm::Tm::instance().state(), TmStatus::disconnected);
  tm::TmPlatform::resetInstanceForTesting();
  EXPECT_TRUE(loop.RunUntil([] { return TmIsolate::LiveWorkersForTesting() == 0; }));
}

}  // namespace
}  // namespace corvane::tm_linux

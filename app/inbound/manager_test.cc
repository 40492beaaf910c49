#include "app/inbound/manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/inbound/proxy_inbound.h"
#include "app/inbound/tcp_worker.h"
#include "app/inbound/test_servers.h"
#include "app/inbound/udp_worker.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "transport/listener/listen.h"
#include "transport/socket_setting.h"

namespace quarl::inbound {
namespace {

namespace asio = boost::asio;

// An inbound that writes what happens to it into a shared log, failing where told.
class FakeInbound final : public Inbound {
 public:
  FakeInbound(std::string tag, std::string name, std::vector<std::string>* log,
              bool fail_start = false, bool fail_close = false)
      : tag_(std::move(tag)),
        name_(std::move(name)),
        log_(log),
        fail_start_(fail_start),
        fail_close_(fail_close) {}

  Error Start() override {
    log_->push_back("start " + name_);
    return fail_start_ ? errors::New(name_ + " cannot start") : Error();
  }
  Error Close() override {
    log_->push_back("close " + name_);
    return fail_close_ ? errors::New(name_ + " cannot close") : Error();
  }
  const std::string& Tag() const override { return tag_; }
  Error AddUser(std::shared_ptr<const i::User>) override { return {}; }
  Error RemoveUser(std::shared_ptr<const i::User>) override { return {}; }
  void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport>) override {}

 private:
  std::string tag_, name_;
  std::vector<std::string>* log_;
  bool fail_start_, fail_close_;
};

struct StartCase {
  std::string name;
  std::string failing;  // names of the inbounds whose start fails
  std::vector<std::string> want_log;
  std::string want_error;
};

class ManagerStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(ManagerStartTest, StartsInTagOrder) {
  const auto& c = GetParam();
  std::vector<std::string> log;
  InboundManager m;
  // Added out of order: the table is kept by tag.
  for (std::string n : {"b", "c", "a"}) {
    ASSERT_FALSE(m.AddInbound(
        std::make_shared<FakeInbound>(n, n, &log, c.failing.find(n) != std::string::npos)));
  }
  EXPECT_TRUE(log.empty());  // a stopped manager starts nothing on add
  Error err = m.Start();
  EXPECT_EQ(log, c.want_log);
  EXPECT_EQ(err ? err.Message() : "", c.want_error);
  EXPECT_EQ(m.Running(), c.want_error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerStartTest,
    ::testing::Values(StartCase{"all_start", "", {"start a", "start b", "start c"}, ""},
                      StartCase{
                          "second_fails", "b", {"start a", "start b", "close a"}, "b cannot start"},
                      StartCase{"first_fails", "a", {"start a"}, "a cannot start"},
                      StartCase{"last_fails",
                                "c",
                                {"start a", "start b", "start c", "close a", "close b"},
                                "c cannot start"}),
    [](const auto& info) { return info.param.name; });

TEST(Manager, CloseClosesEveryInboundAndKeepsThem) {
  std::vector<std::string> log;
  InboundManager m;
  m.AddInbound(std::make_shared<FakeInbound>("a", "a", &log, false, true));
  m.AddInbound(std::make_shared<FakeInbound>("b", "b", &log));
  m.AddInbound(std::make_shared<FakeInbound>("c", "c", &log, false, true));
  ASSERT_FALSE(m.Start());
  log.clear();
  Error err = m.Close();
  EXPECT_EQ(log, (std::vector<std::string>{"close a", "close b", "close c"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to close all handlers: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("a cannot close"), std::string::npos);
  EXPECT_NE(err.Message().find("c cannot close"), std::string::npos);
  EXPECT_FALSE(m.Running());
  EXPECT_EQ(m.GetInbounds().size(), 3u);
  // All closed cleanly: no error.
  InboundManager quiet;
  quiet.AddInbound(std::make_shared<FakeInbound>("x", "x", &log));
  EXPECT_FALSE(quiet.Close());
}

struct ReplaceCase {
  std::string name;
  bool running;
  bool new_fails;
  std::vector<std::string> want_log;
  std::string want_kept;  // name of the inbound under the tag afterwards
};

class ManagerReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ManagerReplaceTest, AddWithTheSameTag) {
  const auto& c = GetParam();
  std::vector<std::string> log;
  InboundManager m;
  auto old = std::make_shared<FakeInbound>("t", "old", &log);
  m.AddInbound(old);
  if (c.running) {
    ASSERT_FALSE(m.Start());
  }
  log.clear();
  auto fresh = std::make_shared<FakeInbound>("t", "new", &log, c.new_fails);
  Error err = m.AddInbound(fresh);
  EXPECT_EQ(static_cast<bool>(err), c.new_fails);
  EXPECT_EQ(log, c.want_log);
  auto got = m.GetInbound("t");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, c.want_kept == "old" ? std::shared_ptr<Inbound>(old) : fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerReplaceTest,
    ::testing::Values(
        ReplaceCase{"running_new_first", true, false, {"start new", "close old"}, "new"},
        ReplaceCase{"running_new_fails_old_stays", true, true, {"start new"}, "old"},
        ReplaceCase{"stopped_no_start", false, false, {"close old"}, "new"}),
    [](const auto& info) { return info.param.name; });

TEST(Manager, GetAndRemoveByTag) {
  std::vector<std::string> log;
  InboundManager m;
  m.AddInbound(std::make_shared<FakeInbound>("a", "a", &log, false, true));
  m.AddInbound(std::make_shared<FakeInbound>("b", "b", &log));

  auto missing = m.GetInbound("zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "handler not found: zz");
  Error err = m.RemoveInbound("zz");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "handler not found");

  // Removed even when closing fails.
  EXPECT_FALSE(m.RemoveInbound("a"));
  EXPECT_EQ(log, (std::vector<std::string>{"close a"}));
  EXPECT_FALSE(m.GetInbound("a").has_value());
  ASSERT_EQ(m.GetInbounds().size(), 1u);
  EXPECT_EQ(m.GetInbounds()[0]->Tag(), "b");
}

// An inbound whose start runs `during` (on the starting thread) before it reports success.
class SlowInbound final : public Inbound {
 public:
  SlowInbound(std::string tag, std::function<void()> during)
      : tag_(std::move(tag)), during_(std::move(during)) {}
  Error Start() override {
    during_();
    return {};
  }
  Error Close() override { return {}; }
  const std::string& Tag() const override { return tag_; }
  Error AddUser(std::shared_ptr<const i::User>) override { return {}; }
  Error RemoveUser(std::shared_ptr<const i::User>) override { return {}; }
  void WithOnUnauthorizedRequest(std::shared_ptr<i::UnauthorizedReport>) override {}

 private:
  std::string tag_;
  std::function<void()> during_;
};

// Runs `fn` on a thread of its own and returns what it returned. One stuck on a lock ends the
// process with a message: a test that fails rather than one that hangs.
bool OnAnotherThread(std::function<bool()> fn) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  std::thread([fn = std::move(fn), done] { done->set_value(fn()); }).detach();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "a lookup or change waited for an inbound's start\n");
    std::abort();
  }
  return result.get();
}

// While an inbound starts (its listener opening on the core), other threads still look inbounds
// up: a start waits on the core, whose sessions read the table, so the table is never locked
// across it. Both for the manager's start and for a replacement's start.
TEST(Manager, LookupsDoNotWaitForAStart) {
  std::vector<std::string> log;
  InboundManager m;
  m.AddInbound(std::make_shared<FakeInbound>("other", "other", &log));
  bool looked_up = false;
  m.AddInbound(std::make_shared<SlowInbound>("slow", [&] {
    looked_up = OnAnotherThread([&] {
      return m.GetInbound("other").has_value() && m.GetInbounds().size() == 2 && !m.Running();
    });
  }));
  ASSERT_FALSE(m.Start());
  EXPECT_TRUE(looked_up);
  EXPECT_TRUE(m.Running());

  // A replacement starts before it joins the table: meanwhile lookups find the old one.
  auto old = m.GetInbound("slow");
  ASSERT_TRUE(old.has_value());
  looked_up = false;
  ASSERT_FALSE(m.AddInbound(std::make_shared<SlowInbound>("slow", [&] {
    looked_up = OnAnotherThread([&] {
      auto got = m.GetInbound("slow");
      return got.has_value() && *got == *old && m.Running();
    });
  })));
  EXPECT_TRUE(looked_up);
  auto now = m.GetInbound("slow");
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(*now, *old);
}

// A slow start holds up its own tag only: another inbound is added meanwhile, during the
// manager's start (and started with it) and during a replacement's start; one added during a
// start that then fails is closed with the rest.
TEST(Manager, AddingDoesNotWaitForAnotherInboundsStart) {
  struct Case {
    std::string name;
    bool later_fails;
    std::vector<std::string> want_added;
  };
  const std::vector<Case> cases = {
      {"manager start", false, {"start b"}},
      {"manager start that fails", true, {"start b", "close b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log, added_log;
    InboundManager m;
    bool added = false;
    m.AddInbound(std::make_shared<SlowInbound>("a-slow", [&] {
      added = OnAnotherThread(
          [&] { return !m.AddInbound(std::make_shared<FakeInbound>("b", "b", &added_log)); });
    }));
    m.AddInbound(std::make_shared<FakeInbound>("z", "z", &log, c.later_fails));
    EXPECT_EQ(static_cast<bool>(m.Start()), c.later_fails);
    EXPECT_TRUE(added);
    EXPECT_EQ(added_log, c.want_added);
    EXPECT_EQ(m.Running(), !c.later_fails);
    EXPECT_TRUE(m.GetInbound("b").has_value());
  }

  std::vector<std::string> log;
  InboundManager m;
  ASSERT_FALSE(m.Start());
  bool added = false;
  ASSERT_FALSE(m.AddInbound(std::make_shared<SlowInbound>("a-slow", [&] {
    added = OnAnotherThread([&] {
      return !m.AddInbound(std::make_shared<FakeInbound>("c", "c", &log)) &&
             m.GetInbound("c").has_value();
    });
  })));
  EXPECT_TRUE(added);
  EXPECT_EQ(log, std::vector<std::string>{"start c"});
}

std::shared_ptr<ProxyInbound> EchoInbound(const std::string& tag, uint16_t port,
                                          testutil::IoThread& io, bool with_udp = false) {
  auto in = std::make_shared<ProxyInbound>(tag);
  in->AddWorker(std::make_shared<TcpWorker>(
      net::TCPDestination(net::Address::LocalHostIP(), port),
      std::make_shared<testing::ScriptServer>(testing::Echo), tag,
      std::make_shared<transport::ConfigListener>(nullptr), io.Executor()));
  if (with_udp) {
    in->AddWorker(std::make_shared<UdpWorker>(
        net::Address::LocalHostIP(), port, std::make_shared<testing::ScriptServer>(testing::Echo),
        tag, std::make_shared<transport::SocketSetting>(), io.Executor()));
  }
  return in;
}

bool Echoes(uint16_t port) {
  asio::io_context cio;
  asio::ip::tcp::socket c(cio);
  boost::system::error_code ec;
  c.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  asio::write(c, asio::buffer("ping", 4), ec);
  char back[4];
  asio::read(c, asio::buffer(back), ec);
  return !ec && std::string(back, 4) == "ping";
}

// A replacement on the port the running inbound holds fails to start; the old one keeps serving.
TEST(ManagerPorts, ReplacementOnAHeldPortFails) {
  testutil::IoThread io(2);
  const uint16_t port = testutil::FreePort();
  InboundManager m;
  auto old = EchoInbound("socks", port, io);
  ASSERT_FALSE(m.AddInbound(old));
  ASSERT_FALSE(m.Start());
  EXPECT_TRUE(Echoes(port));
  Error err = m.AddInbound(EchoInbound("socks", port, io));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cannot create a listener on"), std::string::npos);
  EXPECT_EQ(*m.GetInbound("socks"), std::shared_ptr<Inbound>(old));
  EXPECT_TRUE(Echoes(port));
  EXPECT_FALSE(m.RemoveInbound("socks"));
  EXPECT_FALSE(Echoes(port));
}

// When the UDP worker cannot bind, the TCP worker that had started is closed before the error is
// reported, so the port is free again.
TEST(ManagerPorts, InboundClosesStartedWorkersWhenOneFails) {
  testutil::IoThread io(2);
  asio::io_context cio;
  // A UDP port whose TCP twin is free too: on a busy machine another program's connection may
  // hold the TCP side of a port the kernel hands out for UDP.
  asio::ip::udp::socket taken(cio);
  uint16_t port = 0;
  for (int attempt = 0; attempt < 100 && port == 0; ++attempt) {
    taken = asio::ip::udp::socket(cio, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t candidate = taken.local_endpoint().port();
    asio::ip::tcp::acceptor probe(cio);
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v4());
    probe.bind({asio::ip::make_address("127.0.0.1"), candidate}, ec);
    if (!ec) port = candidate;
  }
  ASSERT_NE(port, 0);
  auto in = EchoInbound("mixed", port, io, /*with_udp=*/true);
  InboundManager m;
  m.AddInbound(in);
  Error err = m.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to listen udp: ", 0), 0u) << err.Message();
  EXPECT_FALSE(m.Running());
  EXPECT_FALSE(Echoes(port));
  EXPECT_TRUE(testutil::Eventually([&] {
    asio::ip::tcp::acceptor free_again(cio);
    boost::system::error_code ec;
    free_again.open(asio::ip::tcp::v4());
    free_again.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }));
}

}  // namespace
}  // namespace quarl::inbound

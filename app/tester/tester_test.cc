#include "app/tester/tester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "app/util/test_peers.h"
#include "common/done/done.h"
#include "common/testutil/testutil.h"
#include "proxy/freedom/freedom.h"
#include "transport/dialer_factory.h"

namespace quarl::tester {
namespace {

using namespace std::chrono_literals;

class NamedOutbound final : public i::Outbound {
 public:
  explicit NamedOutbound(std::string tag) : tag_(std::move(tag)) {}
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return errors::New("not for flows");
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("not for packets");
  }
  const std::string& Tag() const override { return tag_; }

 private:
  std::string tag_;
};

class Recorder final : public ResultReporter {
 public:
  void IPv6Result(const std::string& tag, bool v) override { Add("ipv6 " + tag, v); }
  void PingResult(const std::string& tag, int64_t v) override { Add("ping " + tag, v); }
  void SpeedResult(const std::string& tag, int64_t v) override { Add("speed " + tag, v); }
  void UsableResult(const std::string& tag, bool v) override { Add("usable " + tag, v); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Add(const std::string& what, int64_t v) {
    std::lock_guard lock(mu_);
    seen_.push_back(what + " " + std::to_string(v));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class TesterTest : public ::testing::Test {
 protected:
  TesterTest() { tester->SetResultReporter(reporter); }
  clock::ManualTime time;
  testutil::IoThread io;
  std::shared_ptr<Tester> tester = std::make_shared<Tester>();
  std::shared_ptr<Recorder> reporter = std::make_shared<Recorder>();
  i::OutboundPtr node = std::make_shared<NamedOutbound>("node-1");
};

TEST_F(TesterTest, Ping) {
  struct Case {
    const char* name;
    int64_t value;
    Error err;
    int64_t want;
    std::vector<std::string> reported;
  } cases[] = {
      {"measured", 25, {}, 25, {"ping node-1 25"}},
      {"-1 without an error is reported", -1, {}, -1, {"ping node-1 -1"}},
      {"an error is not reported", 7, errors::New("boom"), -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<Tester>();
    auto r = std::make_shared<Recorder>();
    t->SetResultReporter(r);
    t->PingTestFunc = [&c](Context,
                           i::OutboundPtr) -> boost::asio::awaitable<std::pair<int64_t, Error>> {
      co_return std::pair<int64_t, Error>{c.value, c.err};
    };
    EXPECT_EQ(io.Run(t->TestPing(Context(), node)), c.want);
    EXPECT_EQ(r->Seen(), c.reported);
  }
}

TEST_F(TesterTest, IPv6) {
  struct Case {
    const char* name;
    bool value;
    Error err;
    bool want;
    std::vector<std::string> reported;
  } cases[] = {
      {"supported", true, {}, true, {"ipv6 node-1 1"}},
      {"not supported", false, {}, false, {"ipv6 node-1 0"}},
      {"an error is not reported", true, errors::New("dial"), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<Tester>();
    auto r = std::make_shared<Recorder>();
    t->SetResultReporter(r);
    t->ipv6_resolver = "2001:db8::53";
    std::string asked;
    t->IPv6TestFunc = [&](Context, i::OutboundPtr,
                          std::string server) -> boost::asio::awaitable<std::pair<bool, Error>> {
      asked = server;
      co_return std::pair<bool, Error>{c.value, c.err};
    };
    EXPECT_EQ(io.Run(t->TestIPv6(Context(), node)), c.want);
    EXPECT_EQ(asked, "2001:db8::53");
    EXPECT_EQ(r->Seen(), c.reported);
  }
}

// Speed attempts give the scripted values in turn; each failed attempt is followed by 1 s.
TEST_F(TesterTest, SpeedAttempts) {
  struct Case {
    const char* name;
    bool retry;
    std::vector<std::pair<int64_t, bool>> script;  // value, fails
    int64_t want;
    int attempts;
  } cases[] = {
      {"no retry, failure", false, {{5, true}}, -1, 1},
      {"retry, third succeeds", true, {{1, true}, {2, true}, {3000, false}}, 3000, 3},
      {"retry, -1 without an error is not retried", true, {{-1, false}}, -1, 1},
      {"retry, every attempt fails",
       true,
       {{1, true}, {1, true}, {1, true}, {1, true}, {1, true}},
       -1,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<Tester>();
    auto r = std::make_shared<Recorder>();
    t->SetResultReporter(r);
    auto calls = std::make_shared<std::atomic<int>>(0);
    t->SpeedTestFunc = [&c, calls](
                           Context, i::OutboundPtr,
                           uint32_t size) -> boost::asio::awaitable<std::pair<int64_t, Error>> {
      EXPECT_EQ(size, 1000000u);
      auto [v, fails] = c.script[size_t((*calls)++)];
      co_return std::pair<int64_t, Error>{v, fails ? errors::New("attempt failed") : Error()};
    };
    auto f = testutil::Start(io.NewStrand(), t->TestSpeed(Context(), node, 1000000, c.retry));
    int failures = 0;
    for (const auto& s : c.script) failures += s.second ? 1 : 0;
    for (int i = 0; i < failures; ++i) {
      io.Drain();
      EXPECT_FALSE(testutil::Ready(f)) << "a failed attempt is followed by a pause";
      testutil::Advance(io, 1s);
    }
    EXPECT_EQ(f.get(), c.want);
    EXPECT_EQ(calls->load(), c.attempts);
    EXPECT_EQ(r->Seen(), std::vector<std::string>{"speed node-1 " + std::to_string(c.want)});
  }
}

TEST_F(TesterTest, UsableRetriesADeadHandlerThreeTimes) {
  std::atomic<int> calls{0};
  tester->UsableTestFunc = [&](Context,
                               i::OutboundPtr) -> boost::asio::awaitable<std::pair<bool, Error>> {
    calls++;
    co_return std::pair<bool, Error>{false, errors::New("dead")};
  };
  auto f = testutil::Start(io.NewStrand(), tester->TestUsable(Context(), node, true));
  for (int i = 0; i < 3; ++i) {
    io.Drain();
    EXPECT_FALSE(testutil::Ready(f)) << "pause " << i;
    testutil::Advance(io, 1s);
  }
  EXPECT_FALSE(f.get());
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(reporter->Seen(), std::vector<std::string>{"usable node-1 0"});
}

TEST_F(TesterTest, UsableStopsAtTheFirstSuccess) {
  std::atomic<int> calls{0};
  tester->UsableTestFunc = [&](Context,
                               i::OutboundPtr) -> boost::asio::awaitable<std::pair<bool, Error>> {
    co_return std::pair<bool, Error>{++calls == 2, Error()};
  };
  auto f = testutil::Start(io.NewStrand(), tester->TestUsable(Context(), node, true));
  io.Drain();
  testutil::Advance(io, 1s);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(reporter->Seen(), std::vector<std::string>{"usable node-1 1"});
}

// Fifty callers meet on one handler while its test runs: one run, one report, one answer.
TEST_F(TesterTest, ConcurrentUsableCallersShareOneRun) {
  auto release = std::make_shared<done::Instance>();
  std::atomic<int> calls{0};
  tester->UsableTestFunc =
      [&calls, release](Context, i::OutboundPtr) -> boost::asio::awaitable<std::pair<bool, Error>> {
    calls++;
    co_await release->Wait();
    co_return std::pair<bool, Error>{true, Error()};
  };
  auto other = std::make_shared<NamedOutbound>("node-1");  // same tag, another handler
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 50; ++i) {
    results.push_back(testutil::Start(io.NewStrand(), tester->TestUsable(Context(), node, false)));
  }
  auto separate = testutil::Start(io.NewStrand(), tester->TestUsable(Context(), other, false));
  io.Drain();
  EXPECT_EQ(calls.load(), 2) << "one run for each handler object";
  release->Close();
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_TRUE(separate.get());
  EXPECT_EQ(reporter->Seen(), (std::vector<std::string>{"usable node-1 1", "usable node-1 1"}));

  // The run is over: the next test runs again.
  EXPECT_TRUE(io.Run(tester->TestUsable(Context(), node, false)));
  EXPECT_EQ(calls.load(), 3);
}

// The tests of NewTester against nginx on loopback, through the direct handler.
TEST(NewTester, ProbesThroughTheHandler) {
  util::testing::Nginx web;
  if (std::string why = web.Start(); !why.empty()) GTEST_SKIP() << why;
  web.Put("__down", std::string(200000, 'd'));
  testutil::IoThread io;
  transport::DialerFactoryImp factory({});
  auto config = std::make_shared<transport::Config>();
  i::OutboundPtr direct = std::make_shared<freedom::FreedomHandler>(
      "direct", *factory.GetDialer(config), *factory.GetPacketListener(config), nullptr);

  Settings s;
  s.usable_url = web.Url("/");
  s.speed_url_prefix = web.Url("/__down?bytes=");
  auto t = NewTester(s);
  auto r = std::make_shared<Recorder>();
  t->SetResultReporter(r);
  EXPECT_TRUE(io.Run(t->TestUsable(Context(), direct, false)));
  EXPECT_GE(io.Run(t->TestPing(Context(), direct)), 1);
  EXPECT_GT(io.Run(t->TestSpeed(Context(), direct, 200000, false)), 0);
  EXPECT_EQ(r->Seen().size(), 3u);
}

}  // namespace
}  // namespace quarl::tester

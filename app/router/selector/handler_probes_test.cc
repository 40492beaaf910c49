#include "app/router/selector/handler_probes.h"

#include <gtest/gtest.h>

#include "app/router/selector/test_fakes.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/testutil/testutil.h"

namespace quarl::selector {
namespace {

using testing::FakeCandidate;
using testing::ScriptedTester;

struct Results {
  int64_t ok, ping, speed, support6;
  bool operator==(const Results&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Results& r) {
  return os << "{ok " << r.ok << ", ping " << r.ping << ", speed " << r.speed << ", six "
            << r.support6 << "}";
}
Results Of(const OutHandler& h) { return {h.GetOk(), h.GetPing(), h.GetSpeed(), h.GetSupport6()}; }

enum class Fn { kPing, kSix, kUsable, kSpeed };

struct Case {
  const char* label;
  Fn fn;
  Results before;
  // The tester's answer: ping or speed value, or 1/0 for the yes-no tests.
  int64_t answer;
  Results after;
};

class Probes : public ::testing::TestWithParam<Case> {};

TEST_P(Probes, WriteResults) {
  const auto& c = GetParam();
  auto tester = std::make_shared<ScriptedTester>();
  tester->SetPing("h", c.answer);
  tester->SetSpeed("h", c.answer);
  tester->SetUsable("h", c.answer > 0);
  tester->SetIPv6("h", c.answer > 0);
  auto item = std::make_shared<FakeCandidate>("h", c.before.ok, c.before.ping, c.before.speed,
                                              c.before.support6);
  testutil::RunCo([&]() -> boost::asio::awaitable<void> {
    switch (c.fn) {
      case Fn::kPing:
        co_await TestHandlerPing(Context(), tester, item);
        break;
      case Fn::kSix:
        co_await TestHandler6(Context(), tester, item);
        break;
      case Fn::kUsable:
        co_await TestHandlerUsable(Context(), tester, item);
        break;
      case Fn::kSpeed:
        co_await TestHandlerSpeed(Context(), tester, item, 4096);
        break;
    }
  });
  EXPECT_EQ(Of(*item), c.after) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Probes,
    ::testing::Values(
        Case{"ping measured", Fn::kPing, {0, 0, 0, 0}, 85, {85, 85, 0, 0}},
        Case{"ping failed", Fn::kPing, {1, 30, 0, 0}, -1, {-1, -1, 0, 0}},
        Case{"sub-millisecond ping is unknown", Fn::kPing, {1, 30, 0, 0}, 0, {0, 0, 0, 0}},
        Case{"ipv6 yes marks usable", Fn::kSix, {-1, 0, 0, 0}, 1, {1, 0, 0, 1}},
        Case{"ipv6 no keeps ok", Fn::kSix, {7, 0, 0, 0}, 0, {7, 0, 0, -1}},
        Case{"usable clears failed ping and speed", Fn::kUsable, {-1, -1, -1, 0}, 1, {1, 0, 0, 0}},
        Case{"usable keeps measures", Fn::kUsable, {-1, 40, 900, 1}, 1, {1, 40, 900, 1}},
        Case{"unusable", Fn::kUsable, {1, 40, 900, 1}, 0, {-1, 40, 900, 1}},
        Case{"speed measured", Fn::kSpeed, {0, 0, 0, 0}, 5000, {5000, 0, 5000, 0}},
        Case{"speed zero fails and keeps speed", Fn::kSpeed, {1, 0, 800, 0}, 0, {-1, 0, 800, 0}},
        Case{"speed failed keeps speed", Fn::kSpeed, {1, 0, 800, 0}, -1, {-1, 0, 800, 0}}),
    [](const auto& info) { return "c" + std::to_string(info.index); });

TEST(Probes, FailedPingThenUsableQueuesANewPing) {
  auto tester = std::make_shared<ScriptedTester>();
  auto item = std::make_shared<FakeCandidate>("h");
  tester->SetPing("h", -1);
  testutil::RunCo(TestHandlerPing(Context(), tester, item));
  EXPECT_EQ(Of(*item), (Results{-1, -1, 0, 0}));
  testutil::RunCo(TestHandlerUsable(Context(), tester, item));
  // Ping back to unknown: a load under a ping strategy tests it again.
  EXPECT_EQ(Of(*item), (Results{1, 0, 0, 0}));
}

TEST(Probes, UnbuildableCandidateKeepsResultsAndLogsWhy) {
  log::Capture cap;
  auto tester = std::make_shared<ScriptedTester>();
  auto item = std::make_shared<FakeCandidate>("node-7", 5, 50, 700, 1);
  item->SetFail(true);
  testutil::RunCo([&]() -> boost::asio::awaitable<void> {
    co_await TestHandlerPing(Context(), tester, item);
    co_await TestHandler6(Context(), tester, item);
    co_await TestHandlerUsable(Context(), tester, item);
    co_await TestHandlerSpeed(Context(), tester, item, 1);
  });
  EXPECT_EQ(Of(*item), (Results{5, 50, 700, 1}));
  EXPECT_EQ(tester->Calls(ScriptedTester::kPing) + tester->Calls(ScriptedTester::kUsable) +
                tester->Calls(ScriptedTester::kSpeed) + tester->Calls(ScriptedTester::kIPv6),
            0);
  int failed = 0;
  for (const auto& line : cap.Lines()) {
    if (line.find("failed to get handler") == std::string::npos) continue;
    ++failed;
    EXPECT_NE(line.find("sid"), std::string::npos) << line;
    EXPECT_NE(line.find("node-7"), std::string::npos) << line;
    EXPECT_NE(line.find("cannot build"), std::string::npos) << line;
  }
  EXPECT_EQ(failed, 4);
}

TEST(Probes, TesterSeesTheTestLogger) {
  // The context handed to the tester carries a logger with the test's fields.
  class LoggerTester final : public Tester {
   public:
    std::vector<std::string> keys;
    boost::asio::awaitable<bool> TestIPv6(Context, i::OutboundPtr) override { co_return false; }
    boost::asio::awaitable<int64_t> TestPing(Context ctx, i::OutboundPtr) override {
      for (const auto& f : log::FromContext(ctx).Fields()) keys.push_back(f.key);
      co_return 10;
    }
    boost::asio::awaitable<int64_t> TestSpeed(Context, i::OutboundPtr, uint32_t, bool) override {
      co_return 0;
    }
    boost::asio::awaitable<bool> TestUsable(Context, i::OutboundPtr, bool) override {
      co_return false;
    }
  };
  auto tester = std::make_shared<LoggerTester>();
  testutil::RunCo(TestHandlerPing(Context(), tester, std::make_shared<FakeCandidate>("h")));
  EXPECT_EQ(tester->keys, (std::vector<std::string>{"sid", "handler"}));
}

}  // namespace
}  // namespace quarl::selector

#include "app/router/selector/strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/router/selector/test_fakes.h"

namespace quarl::selector {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeCandidate;
using testing::Names;
using Cfg = kivo::router::SelectorConfig;

struct C {
  const char* name;
  int64_t ok;
  int64_t ping;
  int64_t speed;
};

struct Case {
  const char* label;
  Cfg::SelectingStrategy strategy;
  std::vector<C> candidates;
  std::vector<std::string> want;
};

class StrategySelect : public ::testing::TestWithParam<Case> {};

TEST_P(StrategySelect, Chooses) {
  const auto& c = GetParam();
  std::vector<OutHandlerPtr> in;
  for (const auto& x : c.candidates) {
    in.push_back(std::make_shared<FakeCandidate>(x.name, x.ok, x.ping, x.speed));
  }
  EXPECT_THAT(Names(StrategyFor(c.strategy).Select(in)), ElementsAreArray(c.want)) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrategySelect,
    ::testing::Values(
        Case{"all keeps order and failures",
             Cfg::ALL,
             {{"a", -1, 0, 0}, {"b", 1, 0, 0}},
             {"a", "b"}},
        Case{"all of nothing", Cfg::ALL, {}, {}},
        Case{"all_ok usable only",
             Cfg::ALL_OK,
             {{"a", 1, 0, 0}, {"b", 0, 0, 0}, {"c", 5, 0, 0}},
             {"a", "c"}},
        Case{"all_ok untested when none usable",
             Cfg::ALL_OK,
             {{"a", -1, 0, 0}, {"b", 0, 0, 0}, {"c", 0, 0, 0}},
             {"b", "c"}},
        Case{"all_ok all failed", Cfg::ALL_OK, {{"a", -1, 0, 0}, {"b", -1, 0, 0}}, {}},
        Case{"least ping lowest, tie keeps earlier",
             Cfg::LEAST_PING,
             {{"a", 1, 80, 0}, {"b", 1, 40, 0}, {"c", 1, 40, 0}},
             {"b"}},
        Case{"least ping first usable without ping stays",
             Cfg::LEAST_PING,
             {{"a", 1, 0, 0}, {"b", 1, 40, 0}},
             {"a"}},
        Case{"least ping skips failed with low ping",
             Cfg::LEAST_PING,
             {{"a", -1, 5, 0}, {"b", 1, 40, 0}},
             {"b"}},
        Case{"least ping untested stands in",
             Cfg::LEAST_PING,
             {{"a", -1, 0, 0}, {"d", 0, 0, 0}, {"e", 0, 0, 0}},
             {"d"}},
        Case{"least ping all failed", Cfg::LEAST_PING, {{"a", -1, -1, 0}, {"b", -1, -1, 0}}, {}},
        Case{"most throughput highest, tie keeps earlier",
             Cfg::MOST_THROUGHPUT,
             {{"a", 1, 0, 500}, {"b", 1, 0, 900}, {"c", 1, 0, 900}},
             {"b"}},
        Case{"most throughput first usable without speed",
             Cfg::MOST_THROUGHPUT,
             {{"a", 1, 0, 0}, {"b", -1, 0, 5000}},
             {"a"}},
        Case{"most throughput untested stands in",
             Cfg::MOST_THROUGHPUT,
             {{"a", -1, 0, 0}, {"b", 0, 0, 0}},
             {"b"}},
        Case{"top ping within 30 percent",
             Cfg::TOP_PING,
             {{"a", 1, 100, 0}, {"b", 1, 130, 0}, {"c", 1, 131, 0}},
             {"a", "b"}},
        Case{"top ping truncates the margin",
             Cfg::TOP_PING,
             {{"a", 1, 7, 0}, {"b", 1, 9, 0}, {"c", 1, 10, 0}},
             {"a", "b"}},
        Case{"top ping leaves out failed and unmeasured",
             Cfg::TOP_PING,
             {{"a", -1, 50, 0}, {"b", 1, 0, 0}, {"c", 1, 100, 0}},
             {"c"}},
        Case{"top ping without measures takes not failed",
             Cfg::TOP_PING,
             {{"a", 1, 0, 0}, {"b", -1, 0, 0}, {"c", 0, 0, 0}},
             {"a", "c"}},
        Case{"top ping of nothing", Cfg::TOP_PING, {}, {}},
        Case{"top throughput within 70 percent",
             Cfg::TOP_THROUGHPUT,
             {{"a", 1, 0, 1000}, {"b", 1, 0, 700}, {"c", 1, 0, 699}},
             {"a", "b"}},
        Case{"top throughput usable without speed",
             Cfg::TOP_THROUGHPUT,
             {{"a", 1, 0, 0}, {"b", 0, 0, 0}, {"c", 1, 0, 0}},
             {"a", "c"}},
        Case{"top throughput ignores failed speed",
             Cfg::TOP_THROUGHPUT,
             {{"a", -1, 0, 5000}, {"b", 1, 0, 100}},
             {"b"}},
        Case{"top throughput none usable takes untested",
             Cfg::TOP_THROUGHPUT,
             {{"a", -1, 0, 0}, {"b", 0, 0, 0}},
             {"b"}},
        Case{"top throughput of nothing", Cfg::TOP_THROUGHPUT, {}, {}}),
    [](const auto& info) { return "c" + std::to_string(info.index); });

TEST(Strategy, MeasuresEachNeeds) {
  struct M {
    Cfg::SelectingStrategy s;
    bool ping, speed, usable;
  };
  for (const auto& m : std::vector<M>{{Cfg::ALL, false, false, false},
                                      {Cfg::ALL_OK, false, false, true},
                                      {Cfg::LEAST_PING, true, false, false},
                                      {Cfg::MOST_THROUGHPUT, false, true, false},
                                      {Cfg::TOP_PING, true, false, false},
                                      {Cfg::TOP_THROUGHPUT, false, true, false}}) {
    const auto& st = StrategyFor(m.s);
    EXPECT_EQ(st.Ping(), m.ping) << m.s;
    EXPECT_EQ(st.Speed(), m.speed) << m.s;
    EXPECT_EQ(st.Usable(), m.usable) << m.s;
  }
}

TEST(Strategy, UnknownValueFallsBackToAll) {
  EXPECT_EQ(&StrategyFor(static_cast<Cfg::SelectingStrategy>(42)), &StrategyFor(Cfg::ALL));
}

}  // namespace
}  // namespace quarl::selector

#include "app/router/selector/selectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/router/selector/test_fakes.h"
#include "common/testutil/testutil.h"

namespace quarl::selector {
namespace {

using ::testing::ElementsAre;
using testing::FakeCandidate;
using testing::FakeFilter;
using testing::FakeInterrupter;
using testing::FakeOutbound6;
using testing::ScriptedTester;
using Cfg = kivo::router::SelectorConfig;

class SelectionLog final : public SelectedHandlersChangeObserver {
 public:
  void OnSelectedHandlersChanged(const std::string& selector,
                                 const std::vector<std::string>& handlers) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(selector, handlers);
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> seen_;
};

class CountIPv6 final : public i::IPv6SupportChangeObserver {
 public:
  void OnIPv6SupportChanged() override { ++n; }
  std::atomic<int> n{0};
};

class SelectorsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    reg->RemoveAllSelectors();
    Settle();
    reg.reset();
    Settle();
  }
  struct Made {
    SelectorImplPtr sel;
    std::shared_ptr<FakeFilter> filter;
  };
  Made Add(const std::string& tag, std::vector<OutHandlerPtr> candidates = {}) {
    Cfg cfg;
    cfg.set_tag(tag);
    cfg.set_strategy(Cfg::ALL);
    auto f = std::make_shared<FakeFilter>();
    if (candidates.empty()) candidates.push_back(std::make_shared<FakeCandidate>(tag + "-1"));
    f->Set(std::move(candidates));
    auto s = NewSelector(cfg, io.Executor(), nullptr, tester, f, nullptr, nullptr);
    reg->AddSelector(s);
    return {s, f};
  }
  void Settle() { io.Drain(30); }

  clock::ManualTime time;
  testutil::IoThread io{1};
  std::shared_ptr<ScriptedTester> tester = std::make_shared<ScriptedTester>();
  std::shared_ptr<FakeInterrupter> interrupter = std::make_shared<FakeInterrupter>();
  std::shared_ptr<Selectors> reg = std::make_shared<Selectors>(io.Executor());
};

TEST_F(SelectorsTest, ReplaceClosesWithoutInterruptingRemoveInterrupts) {
  reg->SetSessionInterrupter(interrupter);
  auto first = Add("s");
  auto second = Add("s");
  EXPECT_TRUE(first.sel->IsClosed());
  EXPECT_FALSE(second.sel->IsClosed());
  EXPECT_EQ(reg->GetSelectorImpl("s"), second.sel);
  EXPECT_TRUE(interrupter->All().empty());

  reg->RemoveSelector("s");
  EXPECT_TRUE(second.sel->IsClosed());
  EXPECT_EQ(reg->GetSelector("s"), nullptr);
  EXPECT_THAT(interrupter->All(), ElementsAre("s"));
  // Removing what is not there changes nothing.
  reg->RemoveSelector("s");
  EXPECT_THAT(interrupter->All(), ElementsAre("s"));
}

TEST_F(SelectorsTest, StartStartsPresentAndLaterSelectors) {
  auto early = Add("early");
  Settle();
  EXPECT_EQ(early.filter->Calls(), 0);
  reg->Start();
  Settle();
  EXPECT_EQ(early.filter->Calls(), 1);
  auto late = Add("late");
  Settle();
  EXPECT_EQ(late.filter->Calls(), 1);
  EXPECT_THAT(late.sel->GetHandlersBeingUsed(), ElementsAre("late-1"));

  reg->OnHandlerChanged();
  Settle();
  EXPECT_EQ(early.filter->Calls(), 2);
  EXPECT_EQ(late.filter->Calls(), 2);
}

TEST_F(SelectorsTest, RemoveAllAndClose) {
  reg->SetSessionInterrupter(interrupter);
  reg->Start();
  auto a = Add("a");
  auto b = Add("b");
  Settle();
  reg->Close();
  EXPECT_TRUE(a.sel->IsClosed() && b.sel->IsClosed());
  EXPECT_NE(reg->GetSelector("a"), nullptr);
  auto all = interrupter->All();
  std::sort(all.begin(), all.end());
  EXPECT_THAT(all, ElementsAre("a", "b"));

  reg->RemoveAllSelectors();
  EXPECT_EQ(reg->GetSelector("a"), nullptr);
  EXPECT_EQ(reg->GetSelector("b"), nullptr);
  EXPECT_TRUE(reg->GetAllSelectors().empty());
}

TEST_F(SelectorsTest, InterrupterReachesPresentAndLaterSelectors) {
  reg->Start();
  Add("a", {std::make_shared<FakeCandidate>("x"), std::make_shared<FakeCandidate>("y")});
  Settle();
  reg->SetSessionInterrupter(interrupter);
  auto b = Add("b");
  Settle();
  reg->GetSelectorImpl("a")->Load();
  Settle();
  auto except = interrupter->Except();
  std::map<std::string, std::set<std::string>> by_tag(except.begin(), except.end());
  EXPECT_EQ(by_tag["a"], (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(by_tag["b"], (std::set<std::string>{"b-1"}));
}

TEST_F(SelectorsTest, EverySelectionNotifiesEachRegistration) {
  auto log = std::make_shared<SelectionLog>();
  reg->RegisterSelectedHandlersChangeObserver(log);
  reg->RegisterSelectedHandlersChangeObserver(log);
  reg->Start();
  auto a = Add("a");
  Settle();
  const size_t n = log->Seen().size();
  EXPECT_GE(n, 2u);
  // The same selection again still notifies.
  a.sel->SetHandlers();
  Settle();
  auto seen = log->Seen();
  ASSERT_EQ(seen.size(), n + 2);
  EXPECT_EQ(seen.back().first, "a");
  EXPECT_THAT(seen.back().second, ElementsAre("a-1"));

  reg->UnregisterSelectedHandlersChangeObserver(log.get());
  a.sel->SetHandlers();
  Settle();
  EXPECT_EQ(log->Seen().size(), n + 3);
}

TEST_F(SelectorsTest, IPv6SupportNewsIsForwarded) {
  auto count = std::make_shared<CountIPv6>();
  reg->Register(count);
  reg->Start();
  auto six = std::make_shared<FakeCandidate>("six", 1, 0, 0, 1);
  auto a = Add("a", {std::make_shared<FakeCandidate>("four", 1, 0, 0, -1)});
  Settle();
  const int after_add = count->n.load();
  EXPECT_GE(after_add, 1);
  // The selector gains an IPv6-capable handler: its news reaches the registry's observers.
  a.filter->Set({std::make_shared<FakeCandidate>("four", 1, 0, 0, -1), six});
  a.sel->Load();
  Settle();
  EXPECT_TRUE(a.sel->Support6());
  EXPECT_EQ(count->n.load(), after_add + 1);
  reg->RemoveSelector("nothing");
  Settle();
  EXPECT_EQ(count->n.load(), after_add + 2);
}

TEST_F(SelectorsTest, SpeedReportsReachEverySelector) {
  auto a = Add("a", {std::make_shared<FakeCandidate>("n1")});
  auto b = Add("b", {std::make_shared<FakeCandidate>("n1"), std::make_shared<FakeCandidate>("n2")});
  reg->Start();
  Settle();
  reg->OnHandlerSpeedChanged("n1", 777);
  for (auto& s : {a.sel, b.sel}) {
    for (auto& h : s->GetFilteredHandlers()) {
      if (h->Name() == "n1") {
        EXPECT_EQ(h->GetSpeed(), 777);
      }
    }
  }
}

}  // namespace
}  // namespace quarl::selector

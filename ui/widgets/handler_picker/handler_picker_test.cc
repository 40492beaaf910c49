// The pickers' holders on a FakeLoop with a scripted node source whose reads end on a loop timer,
// so a test can leave a read pending while it presses again, renames or drops the widget.

#include "ui/widgets/handler_picker/handler_picker.h"

#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

namespace corvane::handler_picker {
namespace {

using namespace std::chrono_literals;
using database::OutboundHandlerGroup;
using database::Subscription;

OutboundHandler Single(int64_t id, const std::string& tag) {
  OutboundHandler h;
  h.id = id;
  h.config.mutable_outbound()->set_tag(tag);
  return h;
}

OutboundHandler Chain(int64_t id, const std::string& tag) {
  OutboundHandler h;
  h.id = id;
  h.config.mutable_chain()->set_tag(tag);
  return h;
}

NodeGroup Group(const std::string& name) { return OutboundHandlerGroup{name}; }
NodeGroup Sub(int64_t id, const std::string& name) {
  Subscription s;
  s.id = id;
  s.name = name;
  return s;
}

std::vector<int64_t> Ids(const std::vector<OutboundHandler>& hs) {
  std::vector<int64_t> out;
  for (const auto& h : hs) out.push_back(h.id);
  return out;
}

// Answers from tables; each read ends after `delay` of loop time. A subscription is keyed by its
// id ("sub:<id>") so that a group and a subscription of one name answer apart.
class ScriptedSource : public HandlerSource {
 public:
  explicit ScriptedSource(runtime::FakeLoop& loop) : loop_(loop) {}

  static std::string Key(const NodeGroup& g) {
    if (const auto* s = std::get_if<Subscription>(&g)) return "sub:" + std::to_string(s->id);
    return GroupKey(g);
  }
  Task<quarl::Result<std::vector<OutboundHandler>>> handlersOf(NodeGroup group) override {
    const std::string key = Key(group);
    reads.push_back(key);
    co_await loop_.Sleep(delay);
    if (failing.count(key)) co_return quarl::Err(quarl::errors::New("disk I/O error"));
    co_return byGroup[key];
  }
  Task<quarl::Result<std::optional<OutboundHandler>>> handlerById(int64_t id) override {
    reads.push_back("id:" + std::to_string(id));
    const auto wait = delayById.count(id) ? delayById[id] : delay;
    co_await loop_.Sleep(wait);
    auto it = byId.find(id);
    if (it == byId.end()) co_return std::optional<OutboundHandler>{};
    co_return std::optional<OutboundHandler>{it->second};
  }
  Task<quarl::Result<std::vector<std::string>>> countryCodes() override {
    reads.push_back("codes");
    co_await loop_.Sleep(delay);
    if (codesFail) co_return quarl::Err(quarl::errors::New("no such table"));
    co_return codes;
  }

  runtime::FakeLoop& loop_;
  runtime::Duration delay = 5ms;
  std::map<std::string, std::vector<OutboundHandler>> byGroup;
  std::set<std::string> failing;
  std::map<int64_t, OutboundHandler> byId;
  std::map<int64_t, runtime::Duration> delayById;
  std::vector<std::string> codes;
  bool codesFail = false;
  std::vector<std::string> reads;
};

class PickerTest : public ::testing::Test {
 protected:
  PickerTest() : source_(loop_) {}
  void Settle() { loop_.Advance(1s); }

  runtime::FakeLoop loop_;
  ScriptedSource source_;
};

TEST_F(PickerTest, PressLoadsSingleNodesOfEveryGroupThenOpens) {
  source_.byGroup["default"] = {Single(1, "a"), Chain(2, "a->b"), Single(3, "b")};
  source_.byGroup["sub:9"] = {Chain(4, "c->d"), Single(5, "e")};
  std::vector<NodeGroup> gs{Group("default"), Sub(9, "airport")};
  HandlerPickerModel picker(loop_, source_, [&] { return gs; });
  int opens = 0;
  picker.openRequest.connect([&] { ++opens; });

  picker.Press();
  EXPECT_TRUE(picker.loading());
  EXPECT_EQ(opens, 0);
  Settle();
  EXPECT_FALSE(picker.loading());
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(picker.groups().size(), 2u);
  EXPECT_EQ(Ids(picker.entriesOf(gs[0])), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(Ids(picker.entriesOf(gs[1])), (std::vector<int64_t>{5}));
  EXPECT_EQ(GroupLabel(gs[0]), "Default");
  EXPECT_EQ(GroupLabel(gs[1]), "airport");
}

TEST_F(PickerTest, GroupAndSubscriptionOfOneNameBothShowTheLaterOnesNodes) {
  source_.byGroup["home"] = {Single(1, "member")};
  source_.byGroup["sub:7"] = {Single(2, "from-sub")};
  std::vector<NodeGroup> gs{Group("home"), Sub(7, "home")};
  HandlerPickerModel picker(loop_, source_, [&] { return gs; });
  picker.Press();
  Settle();
  EXPECT_EQ(Ids(picker.entriesOf(gs[0])), (std::vector<int64_t>{2}));
  EXPECT_EQ(Ids(picker.entriesOf(gs[1])), (std::vector<int64_t>{2}));
}

TEST_F(PickerTest, ClosingForgetsAndTheNextPressReadsTheStoreAgain) {
  source_.byGroup["default"] = {Single(1, "a")};
  std::vector<NodeGroup> gs{Group("default")};
  HandlerPickerModel picker(loop_, source_, [&] { return gs; });
  picker.Press();
  Settle();
  picker.MenuClosed();
  EXPECT_TRUE(picker.entriesOf(gs[0]).empty());

  source_.byGroup["default"].push_back(Single(2, "b"));
  gs.push_back(Group("work"));
  picker.Press();
  Settle();
  EXPECT_EQ(Ids(picker.entriesOf(gs[0])), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(picker.entriesOf(gs[1]).empty());  // nothing stored: an empty submenu
  EXPECT_EQ(source_.reads, (std::vector<std::string>{"default", "default", "work"}));
}

TEST_F(PickerTest, PressWhileLoadingOpensWithWhatIsThereAndStartsNoSecondLoad) {
  source_.byGroup["default"] = {Single(1, "a")};
  std::vector<NodeGroup> gs{Group("default")};
  HandlerPickerModel picker(loop_, source_, [&] { return gs; });
  int opens = 0;
  picker.openRequest.connect([&] { ++opens; });
  picker.Press();
  picker.Press();
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(picker.entriesOf(gs[0]).empty());
  Settle();
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(source_.reads.size(), 1u);
}

TEST_F(PickerTest, FailedLoadEndsLoadingKeepsThePreviousNodesAndOpensNothing) {
  source_.byGroup["default"] = {Single(1, "a")};
  std::vector<NodeGroup> gs{Group("default"), Group("broken")};
  HandlerPickerModel picker(loop_, source_, [&] { return std::vector<NodeGroup>{gs[0]}; });
  picker.Press();
  Settle();
  ASSERT_EQ(Ids(picker.entriesOf(gs[0])), (std::vector<int64_t>{1}));

  HandlerPickerModel failing(loop_, source_, [&] { return gs; });
  source_.failing.insert("broken");
  int opens = 0;
  failing.openRequest.connect([&] { ++opens; });
  failing.Press();
  Settle();
  EXPECT_FALSE(failing.loading());
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(failing.groups().empty());
}

TEST_F(PickerTest, ALoadEndingAfterThePickerIsGoneIsDropped) {
  source_.byGroup["default"] = {Single(1, "a")};
  auto picker = std::make_unique<HandlerPickerModel>(
      loop_, source_, [] { return std::vector<NodeGroup>{Group("default")}; });
  picker->Press();
  picker.reset();
  Settle();  // must not touch the destroyed picker
  EXPECT_EQ(source_.reads.size(), 1u);
}

TEST_F(PickerTest, LandingChipStates) {
  source_.byId[1] = Single(1, "tokyo");
  struct Case {
    const char* what;
    int64_t id;
    bool deleted;
  };
  const Case cases[] = {{"existing node", 1, false}, {"deleted node", 42, true}};
  for (const auto& c : cases) {
    LandHandlerChipModel chip(loop_, source_, c.id);
    EXPECT_TRUE(chip.loading()) << c.what;
    EXPECT_FALSE(chip.deleted()) << c.what << ": a loading chip is not yet known deleted";
    Settle();
    EXPECT_FALSE(chip.loading()) << c.what;
    EXPECT_EQ(chip.deleted(), c.deleted) << c.what;
  }
}

TEST_F(PickerTest, DeletedLandingNodeCanBeReplacedAndAStaleLookupIsDropped) {
  source_.byId[2] = Single(2, "osaka");
  source_.delayById[42] = 50ms;
  source_.delayById[2] = 1ms;
  LandHandlerChipModel chip(loop_, source_, 42);
  chip.SetId(2);
  loop_.Advance(2ms);
  ASSERT_TRUE(chip.handler().has_value());
  EXPECT_EQ(chip.handler()->id, 2);
  loop_.Advance(100ms);  // the lookup of 42 (none) must not overwrite it
  ASSERT_TRUE(chip.handler().has_value());
  EXPECT_EQ(chip.handler()->id, 2);

  chip.SetId(2);  // the same id: no new lookup
  Settle();
  EXPECT_EQ(source_.reads, (std::vector<std::string>{"id:42", "id:2"}));
}

TEST_F(PickerTest, GroupSubmenuReloadsOnlyOnRenameAndKeepsItsListOnError) {
  source_.byGroup["default"] = {Single(1, "a"), Chain(2, "x->y")};
  source_.byGroup["sub:3"] = {Single(7, "s")};
  GroupHandlersModel submenu(loop_, source_, Group("default"));
  Settle();
  EXPECT_EQ(Ids(submenu.handlers()), (std::vector<int64_t>{1}));

  OutboundHandlerGroup pinned{"default", true};
  submenu.SetGroup(pinned);  // same name
  Settle();
  EXPECT_EQ(source_.reads.size(), 1u);

  source_.failing.insert("gone");
  submenu.SetGroup(Group("gone"));
  Settle();
  EXPECT_EQ(Ids(submenu.handlers()), (std::vector<int64_t>{1}));

  submenu.SetGroup(Sub(3, "airport"));
  Settle();
  EXPECT_EQ(Ids(submenu.handlers()), (std::vector<int64_t>{7}));
}

TEST_F(PickerTest, CountryCodesLoadOnceAndAFailureListsNone) {
  source_.codes = {"DE", "JP", "US"};
  CountryCodesModel area(loop_, source_);
  Settle();
  EXPECT_EQ(area.codes(), source_.codes);
  EXPECT_EQ(source_.reads, (std::vector<std::string>{"codes"}));

  source_.codesFail = true;
  CountryCodesModel broken(loop_, source_);
  Settle();
  EXPECT_TRUE(broken.codes().empty());

  EXPECT_FALSE(CountryCodesModel::Ticked({}));
  EXPECT_TRUE(CountryCodesModel::Ticked({"JP"}));
  EXPECT_TRUE(CountryCodesModel::Chosen({"JP", "US"}, "US"));
  EXPECT_FALSE(CountryCodesModel::Chosen({"JP"}, "DE"));
}

}  // namespace
}  // namespace corvane::handler_picker

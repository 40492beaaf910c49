// The rule form's reads, choices and Save; the fallback cards; the rule list's actions.

#include "ui/app/routing/rule/rule_form.h"

#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::route_rule {
namespace {

using kivo::router::RouterConfig;

// Expected values are written as protobuf text and parsed here. A bad text is reported together
// with its content, but the test goes on: ASSERT_TRUE cannot be used in a function that returns a
// value.
template <class M>
M ParseText(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Messages are compared by their printed text. The printer goes by field number, not by the order
// of the input, so a rule written with rule_name first is expected back with outbound_tag first.
// Single line mode ends with a space, which is cut off so that the expected strings need none.
template <class M>
std::string OneLine(const M& m) {
  std::string out;
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  // Without this the Proxy tag "代理" would print as octal escapes and not match the literals in the
  // tests.
  p.SetUseUtf8StringEscaping(true);
  p.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

const l10n::AppLocalizations& English() { return l10n::AppLocalizations::Of(l10n::Language::en); }

// The id is what a rule's outbound_tag refers to, in decimal, while the name is only shown.
// Node(12, "tokyo") is therefore found by the tag "12" and not by "tokyo".
database::OutboundHandler Node(int64_t id, const std::string& name) {
  database::OutboundHandler h;
  h.id = id;
  h.config.mutable_outbound()->set_tag(name);
  return h;
}

database::HandlerSelector Selector(const std::string& name) {
  database::HandlerSelector s;
  s.name = name;
  return s;
}

// Reads the test ends by hand, in the order it wants.
struct GatedReads {
  explicit GatedReads(runtime::Loop& loop) : nodes(loop), selectors(loop) {}
  runtime::Completion<quarl::Result<Nodes>> nodes;
  runtime::Completion<quarl::Result<Selectors>> selectors;
  int node_reads = 0, selector_reads = 0;

  // Both lambdas keep `this`, and a started read waits on a member of this object. It must stay at
  // its address and outlive the reads of the form it was given to.
  RuleFormReads Reads() {
    RuleFormReads r;
    r.nodes = [this]() -> runtime::Task<quarl::Result<Nodes>> {
      // Counted before the wait, so the number tells how many reads were started, even while none
      // has ended.
      ++node_reads;
      co_return co_await nodes.Wait();
    };
    r.selectors = [this]() -> runtime::Task<quarl::Result<Selectors>> {
      ++selector_reads;
      co_return co_await selectors.Wait();
    };
    return r;
  }
};

class RuleFormTest : public ::testing::Test {
 protected:
  // Opens a form with both reads started but not ended: running the loop brings them to their
  // wait. The handler is connected after construction, so redraws_ counts only what follows. The
  // source stays in rule_ so that a test can check that the form left it alone, and the next Open
  // overwrites it.
  std::unique_ptr<RouteRuleForm> Open(const std::string& rule_text) {
    rule_ = ParseText<RuleConfig>(rule_text);
    auto form = std::make_unique<RouteRuleForm>(loop_, &rule_, gates_->Reads());
    form->changed.connect([this] { ++redraws_; });
    loop_.RunUntilIdle();
    return form;
  }
  // Gives the next form reads that have not ended yet. The old object is destroyed here, so call
  // this only when nothing waits on its completions any more.
  void Fresh() { gates_ = std::make_unique<GatedReads>(loop_); }
  // Both completions are set before the loop runs, so a test that cares about the order of the
  // reads completes them itself.
  void EndReads(Nodes nodes, Selectors selectors) {
    gates_->nodes.Complete(std::move(nodes));
    gates_->selectors.Complete(std::move(selectors));
    loop_.RunUntilIdle();
  }
  // Turns a refused Save into "none", so that refusals and saved rules fit in one expected string.
  std::string Save(RouteRuleForm& form) {
    std::optional<RuleConfig> r = form.formData(English());
    return r ? OneLine(*r) : "none";
  }

  runtime::FakeLoop loop_;
  // Declared after loop_ because its initializer uses the loop; it is also destroyed before it.
  std::unique_ptr<GatedReads> gates_ = std::make_unique<GatedReads>(loop_);
  RuleConfig rule_;
  int redraws_ = 0;
};

// How a stored rule opens, what reading the lists adds, and what Save returns untouched.
TEST_F(RuleFormTest, TargetsOpenAndSave) {
  // Cases that expect no message leave out the last two members, which are then empty strings. A
  // selector error needs an explicit "" for the node error before it.
  const struct {
    const char* name;
    std::string rule;
    OutboundType kind;
    std::string chosen;  // "direct", "proxy", a node or selector name, or ""
    std::string saved;
    std::string node_error, selector_error;
  } cases[] = {
      {"a node", R"(rule_name: "r" outbound_tag: "12")", OutboundType::node, "tokyo",
       R"(outbound_tag: "12" rule_name: "r")"},
      {"direct", R"(rule_name: "r" outbound_tag: "direct")", OutboundType::node, "direct",
       R"(outbound_tag: "direct" rule_name: "r")"},
      {"a deleted node", R"(rule_name: "r" outbound_tag: "99")", OutboundType::node, "", "none",
       "Select at least one node"},
      {"a name in place of an id", R"(rule_name: "r" outbound_tag: "tokyo")", OutboundType::node,
       "", "none", "Select at least one node"},
      {"proxy, not stored as a row", R"(rule_name: "r" selector_tag: "代理")",
       OutboundType::selector, "proxy", R"(selector_tag: "代理" rule_name: "r")"},
      {"a stored selector", R"(rule_name: "r" selector_tag: "fast")", OutboundType::selector,
       "fast", R"(selector_tag: "fast" rule_name: "r")"},
      {"a deleted selector", R"(rule_name: "r" selector_tag: "gone")", OutboundType::selector, "",
       "none", "", "Select at least one selector"},
      {"node and selector", R"(rule_name: "r" outbound_tag: "12" selector_tag: "fast")",
       OutboundType::selector, "fast", R"(selector_tag: "fast" rule_name: "r")"},
      {"block", R"(rule_name: "r")", OutboundType::block, "", R"(rule_name: "r")"},
      {"spaces are a name", R"(rule_name: "  " outbound_tag: "direct")", OutboundType::node,
       "direct", R"(outbound_tag: "direct" rule_name: "  ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto form = Open(c.rule);
    // "tokyo" stands second, so taking the first node would fail. The selector list also holds a
    // row named like the Proxy tag: choosing that row instead of the fixed entry would give "代理"
    // here and not "proxy".
    EndReads({Node(11, "paris"), Node(12, "tokyo")}, {Selector("代理"), Selector("fast")});
    EXPECT_EQ(form->kind(), c.kind);
    std::string chosen;
    if (c.kind == OutboundType::node && form->chosenNode() != nullptr) {
      // The fixed entries are recognised by address, not by name, because the form hands out a
      // pointer to the one shared object.
      chosen = form->chosenNode() == &directHandler() ? "direct" : form->chosenNode()->name();
    }
    if (c.kind == OutboundType::selector && form->chosenSelector() != nullptr) {
      chosen = form->chosenSelector() == &proxySelector() ? "proxy" : form->chosenSelector()->name;
    }
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(Save(*form), c.saved);
    EXPECT_EQ(form->nodeError(), c.node_error);
    EXPECT_EQ(form->selectorError(), c.selector_error);
  }
}

// Save checks step by step, and each round here removes one reason to refuse: first the name, then
// the target.
TEST_F(RuleFormTest, ANewRuleNeedsANameAndATarget) {
  // No rule is given and the reads never end in this test, so Direct has to be selectable while
  // nodes() is still null.
  RouteRuleForm form(loop_, nullptr, gates_->Reads());
  ASSERT_EQ(form.conditions().size(), 1u);
  EXPECT_EQ(form.kind(), OutboundType::node);
  EXPECT_EQ(Save(form), "none");
  EXPECT_EQ(form.nameError(), "Please enter rule name");
  EXPECT_EQ(form.nodeError(), "") << "the name is checked first";
  form.setName("n");
  EXPECT_EQ(Save(form), "none");
  EXPECT_EQ(form.nodeError(), "Select at least one node");
  form.chooseNode(directHandler());
  // The message goes away with the choice itself; no further Save is needed for that.
  EXPECT_EQ(form.nodeError(), "") << "picking an entry clears the message";
  EXPECT_EQ(Save(form), R"(outbound_tag: "direct" rule_name: "n")")
      << "an empty condition is not saved";
  EXPECT_EQ(form.nameError(), "");
}

// The stored tag "12" can only be turned into an entry once the nodes are there, so the form has
// to resolve it when that read ends, whichever read comes first and unless the user has chosen
// meanwhile.
TEST_F(RuleFormTest, ReadsEndInAnyOrderAndTheUsersChoiceStands) {
  // Selectors first, while the kind is node: no redraw for them, and the node read still picks.
  auto form = Open(R"(rule_name: "r" outbound_tag: "12")");
  EXPECT_EQ(gates_->node_reads, 1);
  EXPECT_EQ(gates_->selector_reads, 1);
  gates_->selectors.Complete(Selectors{Selector("fast")});
  loop_.RunUntilIdle();
  // The selectors are stored but not on show, as the kind is node. A redraw here would be for
  // nothing.
  EXPECT_EQ(redraws_, 0);
  EXPECT_NE(form->selectors(), nullptr);
  EXPECT_EQ(form->nodes(), nullptr);
  gates_->nodes.Complete(Nodes{Node(12, "tokyo")});
  loop_.RunUntilIdle();
  EXPECT_EQ(redraws_, 1);
  ASSERT_NE(form->chosenNode(), nullptr);
  EXPECT_EQ(form->chosenNode()->name(), "tokyo");

  // The user picks Direct before the nodes arrive: the late read does not override it.
  Fresh();
  auto second = Open(R"(rule_name: "r" outbound_tag: "12")");
  // Chosen while the node read is still open. When the list arrives it does contain node 12, the
  // stored target, and still must not replace the user's choice.
  second->chooseNode(directHandler());
  EndReads({Node(12, "tokyo")}, {});
  EXPECT_EQ(second->chosenNode(), &directHandler());
  EXPECT_EQ(Save(*second), R"(outbound_tag: "direct" rule_name: "r")");
}

// A failed read looks the same as one under way: the list stays null. Tag "12" then stays
// unresolved, and Save refuses rather than writing back a node it could not find.
TEST_F(RuleFormTest, AFailedReadLeavesOnlyTheFixedEntries) {
  auto form = Open(R"(rule_name: "r" outbound_tag: "12")");
  gates_->nodes.Complete(quarl::Err(quarl::errors::New("database is locked")));
  gates_->selectors.Complete(quarl::Err(quarl::errors::New("database is locked")));
  loop_.RunUntilIdle();
  EXPECT_EQ(form->nodes(), nullptr);
  EXPECT_EQ(form->chosenNode(), nullptr);
  EXPECT_EQ(Save(*form), "none");
}

// The form keeps one chosen node and one chosen selector side by side, and the kind only decides
// which of them Save writes. That is why Direct is still there after the detour over selector and
// block, and why the saved rule has a selector_tag but no outbound_tag.
TEST_F(RuleFormTest, SwitchingKindsKeepsBothChoices) {
  auto form = Open(R"(rule_name: "r" outbound_tag: "direct")");
  form->setKind(OutboundType::selector);
  form->chooseSelector(proxySelector());
  form->setKind(OutboundType::block);
  form->setKind(OutboundType::node);
  EXPECT_EQ(form->chosenNode(), &directHandler());
  form->setKind(OutboundType::selector);
  EXPECT_EQ(form->chosenSelector(), &proxySelector());
  EXPECT_EQ(Save(*form), R"(selector_tag: "代理" rule_name: "r")");
}

TEST_F(RuleFormTest, MatchAllHidesTheConditionsWithoutLosingThem) {
  auto form = Open(R"(rule_name: "r" outbound_tag: "direct" conditions { ipv6: true })");
  // Save leaves out the conditions while Match All is on, but the form's own list still holds
  // them, so the second Save gets the ipv6 condition back.
  form->setMatchAll(true);
  EXPECT_EQ(Save(*form), R"(outbound_tag: "direct" rule_name: "r" match_all: true)");
  form->setMatchAll(false);
  EXPECT_EQ(Save(*form), R"(outbound_tag: "direct" rule_name: "r" conditions { ipv6: true })");

  // Stored with Match All: reopened, one empty condition once it is turned off.
  auto reopened = Open(R"(rule_name: "r" outbound_tag: "direct" match_all: true)");
  EXPECT_TRUE(reopened->matchAll());
  // The stored rule had no conditions to bring back. The form offers an empty one so that there is
  // something to edit.
  reopened->setMatchAll(false);
  ASSERT_EQ(reopened->conditions().size(), 1u);
  EXPECT_TRUE(conditionIsEmpty(*reopened->conditions()[0]));
}

TEST_F(RuleFormTest, DeletingAConditionKeepsTheOthersObjects) {
  auto form = Open(
      R"(rule_name: "r" outbound_tag: "direct" conditions { inbound_tags: "a" }
         conditions { inbound_tags: "b" } conditions { inbound_tags: "c" })");
  ASSERT_EQ(form->conditions().size(), 3u);
  // Condition editors are bound to these addresses. Removing an element may shift the pointers in
  // the list but must not copy or recreate the conditions behind them.
  const Condition* third = form->conditions()[2].get();
  form->removeCondition(form->conditions()[1].get());
  ASSERT_EQ(form->conditions().size(), 2u);
  EXPECT_EQ(form->conditions()[1].get(), third) << "the third is now condition 2, same object";
  // Edits go straight into the form's object and reach the rule only through Save, which gives "c"
  // and "c2" in what is now the second condition.
  form->conditions()[1]->add_inbound_tags("c2");
  EXPECT_EQ(
      Save(*form),
      R"(outbound_tag: "direct" rule_name: "r" conditions { inbound_tags: "a" } conditions { inbound_tags: "c" inbound_tags: "c2" })");
  EXPECT_EQ(rule_.conditions_size(), 3) << "the given rule is untouched";
  EXPECT_EQ(rule_.conditions(2).inbound_tags_size(), 1);
}

TEST_F(RuleFormTest, ValidatorsCommitOnSaveAndCanRefuse) {
  auto form = Open(R"(rule_name: "" outbound_tag: "direct")");
  Condition* c = form->conditions()[0].get();
  int committed = 0;
  // Stands for a text field that writes its typed text into the condition only when Save asks for
  // it.
  const int id = form->addValidator([&] {
    c->add_app_tags("typed");
    ++committed;
    return true;
  });
  // The validators run even though the name is going to refuse, so no typed text is lost on a
  // failed Save.
  EXPECT_EQ(Save(*form), "none") << "the empty name refuses";
  EXPECT_EQ(committed, 1) << "the field still committed its text";
  form->removeValidator(id);
  form->setName("r");
  // Name and target are valid by now, so the refusal can only come from this validator.
  form->addValidator([] { return false; });
  EXPECT_EQ(Save(*form), "none");
}

// ---- fallbacks ----

TEST(FallbackTest, CardsRewriteTheirFallbacksInPlace) {
  const struct {
    const char* name;
    std::string stored;
    std::string after_start;
    bool node_chip, selector_chip;
  } cases[] = {
      {"neither tag becomes Proxy", "match_all: false", R"(selector_tag: "代理")", false, true},
      {"older tags move into the list",
       R"(outbound_tag: "direct" domain_tags: "d" dst_ip_tags: "i")",
       R"(outbound_tag: "direct" conditions { dst_ip_tags: "i" domain_tags: "d" })", true, false},
      {"the single condition moves", R"(outbound_tag: "3" condition { ipv6: true })",
       R"(outbound_tag: "3" conditions { ipv6: true })", true, false},
      {"match all drops conditions",
       R"(outbound_tag: "3" match_all: true conditions { ipv6: true })",
       R"(outbound_tag: "3" match_all: true)", true, false},
      {"last is untouched", R"(selector_tag: "s" last: true)", R"(selector_tag: "s" last: true)",
       false, true},
      {"both tags", R"(selector_tag: "s" outbound_tag: "3")",
       R"(selector_tag: "s" outbound_tag: "3")", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseText<Fallback>(c.stored);
    // Constructing the card is the only step: the rewriting into the list form happens there. The
    // card keeps a reference to `f`, which must therefore outlive it.
    FallbackCard card(f);
    EXPECT_EQ(OneLine(f), c.after_start);
    // The two chips follow the two tags independently. With both tags stored both are selected, as
    // in the last case.
    EXPECT_EQ(card.nodeChosen(), c.node_chip);
    EXPECT_EQ(card.selectorChosen(), c.selector_chip);
  }
}

TEST(FallbackTest, ChipsSwitchesAndConditions) {
  Fallback f = ParseText<Fallback>(R"(selector_tag: "s" outbound_tag: "3")");
  FallbackCard card(f);
  // Both tags are set, so each call finds its chip selected already. If it did its usual work it
  // would clear the other tag, as happens to "s" further down.
  card.selectNodeKind();
  card.selectSelectorKind();
  EXPECT_EQ(OneLine(f), R"(selector_tag: "s" outbound_tag: "3")")
      << "selected chips change nothing";

  Fallback g = ParseText<Fallback>(R"(selector_tag: "s")");
  FallbackCard proxy(g);
  // Switching kind replaces the target: the selector tag is cleared and the node side starts on
  // Direct. Going back starts on Proxy, so the earlier "s" is not restored.
  proxy.selectNodeKind();
  EXPECT_EQ(OneLine(g), R"(outbound_tag: "direct")");
  proxy.selectSelectorKind();
  EXPECT_EQ(OneLine(g), R"(selector_tag: "代理")");

  EXPECT_FALSE(proxy.ipToDomain());
  proxy.setIpToDomain(true);
  EXPECT_TRUE(g.action().ip_to_domain());
  proxy.setIpToDomain(false);
  EXPECT_TRUE(g.has_action()) << "switching off keeps the action";

  // Match All off shows one empty condition and stores nothing until it gets a value.
  proxy.setMatchAll(true);
  proxy.setMatchAll(false);
  ASSERT_EQ(proxy.conditions().size(), 1u);
  EXPECT_EQ(g.conditions_size(), 0);
  // The editor's object belongs to the card, not to the message. The edit shows up in `g` only
  // after syncConditions has copied the conditions that are not empty.
  proxy.conditions()[0]->add_domain_tags("d");
  proxy.syncConditions();
  EXPECT_EQ(g.conditions_size(), 1);
  proxy.addCondition();
  EXPECT_EQ(g.conditions_size(), 1) << "an empty condition is not stored";
  // The card held the "d" condition and the empty one. Removing the first leaves only the empty
  // one, so nothing is stored, and no separate syncConditions call is needed.
  proxy.removeCondition(proxy.conditions()[0].get());
  EXPECT_EQ(g.conditions_size(), 0);
}

TEST(FallbackTest, TargetsOfTheDropDowns) {
  Nodes nodes{Node(3, "paris")};
  Selectors selectors{Selector("fast")};
  Fallback f = ParseText<Fallback>(R"(outbound_tag: "3" selector_tag: "fast")");
  FallbackCard card(f);
  // The tag "3" needs the list to be resolved, whereas Direct and Proxy, chosen below, are found
  // with a null list too.
  EXPECT_EQ(card.currentNode(nullptr), nullptr) << "no current entry before the read";
  // The result points into the vector passed in, so it is valid only as long as that vector is
  // neither changed nor destroyed.
  EXPECT_EQ(card.currentNode(&nodes), &nodes[0]);
  EXPECT_EQ(card.currentSelector(&selectors), &selectors[0]);
  card.chooseNode(directHandler());
  // Choosing a selector leaves the outbound tag alone: both current entries are still found
  // afterwards.
  card.chooseSelector(proxySelector());
  EXPECT_EQ(card.currentNode(nullptr), &directHandler());
  EXPECT_EQ(card.currentSelector(nullptr), &proxySelector());
  card.chooseNode(nodes[0]);
  EXPECT_EQ(f.outbound_tag(), "3");
  Fallback gone = ParseText<Fallback>(R"(outbound_tag: "8")");
  // Showing the card must not repair the tag. It finds no entry for "8" but keeps the tag in the
  // message.
  EXPECT_EQ(FallbackCard(gone).currentNode(&nodes), nullptr) << "a deleted node stays unshown";
  EXPECT_EQ(gone.outbound_tag(), "8");
}

TEST_F(RuleFormTest, FallbacksAddDeleteAndSave) {
  auto form = Open(
      R"(rule_name: "r" outbound_tag: "direct" fallbacks { outbound_tag: "1" }
         fallbacks { outbound_tag: "2" domain_tags: "two" } fallbacks { selector_tag: "s3" })");
  FallbackSection& section = form->fallbacks();
  ASSERT_EQ(section.cards().size(), 3u);
  FallbackCard* second = section.cards()[1].get();
  // Removes the card and its fallback together. The other cards hold references to their messages,
  // so the messages must keep their addresses while their index changes: the second fallback moves
  // from 1 to 0.
  section.remove(section.cards()[0].get());
  ASSERT_EQ(section.cards().size(), 2u);
  EXPECT_EQ(section.cards()[0].get(), second);
  EXPECT_EQ(&second->fallback(), &form->working().fallbacks(0))
      << "the card still writes the former second fallback";
  // Index 0 is the condition that the card made from the older domain_tags "two" when it was
  // built, so the saved list reads "two", "more".
  second->conditions()[0]->add_domain_tags("more");
  second->syncConditions();
  FallbackCard& added = section.add();
  EXPECT_EQ(OneLine(added.fallback()), R"(selector_tag: "代理" match_all: true)");
  EXPECT_EQ(
      Save(*form),
      R"(outbound_tag: "direct" rule_name: "r" fallbacks { outbound_tag: "2" conditions { domain_tags: "two" domain_tags: "more" } } fallbacks { selector_tag: "s3" } fallbacks { selector_tag: "代理" match_all: true })");
  EXPECT_EQ(rule_.fallbacks_size(), 3) << "a cancelled dialog would leave the rule as it was";
}

// ---- the rule list ----

std::vector<std::string> Names(const RouterConfig& config) {
  std::vector<std::string> out;
  for (const auto& r : config.rules()) out.push_back(r.rule_name());
  return out;
}

// Parsed anew on each call, so it also serves as the untouched original to compare with.
RouterConfig ThreeRules() {
  return ParseText<RouterConfig>(
      R"(rules { rule_name: "a" } rules { rule_name: "b" } rules { rule_name: "c" })");
}

// The target is a gap in the list as it was before the drag. Moving 0 to 3 takes "a" out first, so
// it lands at index 2 and gives b, c, a. Moving 0 to 1 lands where it started, yet still counts as
// an action and calls back once.
TEST(RuleListTest, MovesCountPositionsBeforeTheRemoval) {
  const struct {
    int from, to;
    std::vector<std::string> after;
  } cases[] = {
      {0, 3, {"b", "c", "a"}}, {2, 0, {"c", "a", "b"}}, {0, 1, {"a", "b", "c"}},
      {0, 2, {"b", "a", "c"}}, {1, 1, {"a", "b", "c"}}, {2, 1, {"a", "c", "b"}},
  };
  for (const auto& c : cases) {
    RouterConfig config = ThreeRules();
    // Addresses, not names, are collected: a move that copied rules would give the right names and
    // still break the rows bound to the old objects.
    std::vector<const RuleConfig*> before;
    for (const auto& r : config.rules()) before.push_back(&r);
    int calls = 0;
    RuleList list(config, [&](const RouterConfig&) { ++calls; });
    list.move(c.from, c.to);
    EXPECT_EQ(Names(config), c.after) << c.from << "->" << c.to;
    EXPECT_EQ(calls, 1);
    for (const auto& r : config.rules()) {
      EXPECT_NE(std::find(before.begin(), before.end(), &r), before.end())
          << "rows are bound to the same objects after a move";
    }
  }
}

TEST(RuleListTest, AddReplaceDeleteEachCallOnce) {
  RouterConfig config = ThreeRules();
  std::vector<std::vector<std::string>> calls;
  // Names are copied at the time of each call, since the configuration itself changes with the
  // next action.
  RuleList list(config, [&](const RouterConfig& c) { calls.push_back(Names(c)); });
  const RuleConfig* b = &config.rules(1);
  const RuleConfig* c = &config.rules(2);
  list.add(ParseText<RuleConfig>(R"(rule_name: "new")"));
  EXPECT_EQ(Names(config), (std::vector<std::string>{"new", "a", "b", "c"}));
  list.replace(2, ParseText<RuleConfig>(R"(rule_name: "b2")"));
  EXPECT_EQ(Names(config), (std::vector<std::string>{"new", "a", "b2", "c"}));
  // After the add, "b" stood at index 2, the one replaced. Its old pointer is only compared here,
  // never read.
  EXPECT_NE(&config.rules(2), b) << "the saved rule is a new row";
  EXPECT_EQ(&config.rules(3), c) << "the other rows keep theirs";
  list.remove(0);
  list.remove(0);
  list.remove(0);
  list.remove(0);
  EXPECT_EQ(config.rules_size(), 0);
  // One for the add, one for the replace and four for the removals.
  EXPECT_EQ(calls.size(), 6u);
  list.remove(0);
  EXPECT_EQ(calls.size(), 6u) << "nothing to delete, nothing to report";
}

// The two rules print alike, so only the address can show which one moved. From 0 to gap 2 the
// first ends at index 1.
TEST(RuleListTest, EqualRulesAreSeparateRows) {
  RouterConfig config =
      ParseText<RouterConfig>(R"(rules { rule_name: "x" } rules { rule_name: "x" })");
  const RuleConfig* first = &config.rules(0);
  RuleList list(config, [](const RouterConfig&) {});
  list.move(0, 2);
  EXPECT_EQ(&config.rules(1), first);
}

TEST_F(RuleFormTest, ACancelledEditChangesAndCallsNothing) {
  RouterConfig config = ThreeRules();
  int calls = 0;
  RuleList list(config, [&](const RouterConfig&) { ++calls; });
  {
    // The form is opened on a rule inside the live configuration, and its reads are still open
    // when it is destroyed. Running the loop afterwards shows that nothing left behind reaches the
    // list.
    RouteRuleForm form(loop_, &config.rules(1), gates_->Reads());
    form.setName("changed");
    form.conditions()[0]->set_ipv6(true);
    form.fallbacks().add();
  }  // closed without Save
  loop_.RunUntilIdle();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(OneLine(config), OneLine(ThreeRules()));
}

}  // namespace
}  // namespace corvane::route_rule

// The quick additions of the session details over a recording set writer: what each value
// becomes, where it goes, the conflict snack and the core being told of new domains.

#include "ui/app/log/session_actions.h"

#include "ui/data/database/app_database.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::log {
namespace {

using kivo::common::geo::Domain;
using runtime::Task;

// Writes each addition down as a line of text, such as "S domain Full web.test". The set `rows`
// finds duplicates while `order` keeps the sequence of successful writes, so clearing `order` does
// not make a stored row new again.
class RecordingSets final : public SetWriter {
 public:
  Task<quarl::Result<std::vector<std::string>>> setNames(SetKind) override {
    co_return std::vector<std::string>{};
  }
  Task<quarl::Result<void>> addGeoDomain(std::string set, Domain d) override {
    co_return Store(set + " domain " + Domain::Type_Name(d.type()) + " " + d.value());
  }
  // Only the byte count and the prefix are kept, not the address: an IPv4 address gives "4/32" and
  // an IPv6 address "16/128". Two different IPv4 addresses in one set therefore count as a
  // duplicate here.
  Task<quarl::Result<void>> addCidr(std::string set, kivo::common::geo::CIDR c) override {
    co_return Store(set + " cidr " + std::to_string(c.ip().size()) + "/" +
                    std::to_string(c.prefix()));
  }
  Task<quarl::Result<void>> addApp(std::string set, kivo::router::AppId a) override {
    co_return Store(set + " app " + kivo::router::AppId::Type_Name(a.type()) + " " + a.value());
  }
  quarl::Result<void> Store(std::string row) {
    // Fails a single write and then resets itself. As it comes before the insert, the refused row
    // is not remembered and can be added later.
    if (fail_next) {
      fail_next = false;
      return quarl::Err(quarl::errors::New("disk I/O error"));
    }
    // The tables' uniqueness rules, as SQLite reports them.
    if (!rows.insert(row).second) {
      // Report goes by the number: with another code the duplicate would come back as kFailed and
      // show no snack.
      return quarl::Err(database::SqliteError(2067, "UNIQUE constraint failed: geo_domains.value"));
    }
    order.push_back(row);
    return {};
  }
  std::set<std::string> rows;
  std::vector<std::string> order;
  bool fail_next = false;
};

// Backs the callbacks with plain members: told_ collects what the core hears, while names_ and
// nodes_ answer the lookups. The lambdas read the maps when they are called, so a test can fill
// them after the actions are built.
class SessionActionsTest : public ::testing::Test {
 protected:
  SessionActionsTest()
      : texts_(l10n::AppLocalizations::Of(l10n::Language::en)),
        actions_(SessionActionsDeps{
            sets_, notices_, texts_,
            [this](std::string set, Domain d) { told_.push_back(set + " " + d.value()); },
            [this](std::string tag) -> Task<std::string> {
              // This lambda is a coroutine, and its captured `this` lives in the closure rather
              // than in the coroutine's frame. The closure is held by actions_, which outlives
              // each task run here.
              auto it = names_.find(tag);
              co_return it == names_.end() ? tag : it->second;
            },
            [this](int64_t id) -> Task<std::optional<std::string>> {
              auto it = nodes_.find(id);
              if (it == nodes_.end()) co_return std::nullopt;
              co_return it->second;
            }}) {
    notices_.MountMessageArea(&host_);
  }
  // Drives a task to its end on the fake loop and returns its value. The task must be able to
  // finish without outside help: if it still waits when the loop is idle, `out` is empty and the
  // dereference is undefined.
  template <class T>
  T Run(Task<T> task) {
    std::optional<T> out;
    // Captures nothing and takes the task by value, so what it needs lives in its own frame while
    // the loop runs it.
    auto wrap = [](Task<T> t, std::optional<T>* o) -> Task<void> { *o = co_await std::move(t); };
    runtime::Spawn(loop_, wrap(std::move(task), &out));
    loop_.RunUntilIdle();
    return *out;
  }

  runtime::FakeLoop loop_;
  const l10n::AppLocalizations& texts_;
  RecordingSets sets_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  std::vector<std::string> told_;
  std::map<std::string, std::string> names_;
  std::map<int64_t, std::string> nodes_;
  SessionActions actions_;
};

TEST_F(SessionActionsTest, TheOppositeRouteAndItsQuestion) {
  const BuiltInSetNames names{"Custom Direct", "Custom Proxy", "Direct", "Proxy"};
  const QuickAddTargets from_direct = TargetsFor(true, names);
  EXPECT_EQ(from_direct.domainSet, "Custom Proxy");
  EXPECT_EQ(from_direct.ipSet, "Custom Proxy");
  EXPECT_EQ(from_direct.appSet, "Proxy");
  const QuickAddTargets from_proxy = TargetsFor(false, names);
  EXPECT_EQ(from_proxy.domainSet, "Custom Direct");
  EXPECT_EQ(from_proxy.appSet, "Direct");
  EXPECT_EQ(texts_.Text(QuestionFor(true)), "Add to Proxy?");
  EXPECT_EQ(texts_.Text(QuestionFor(false)), "Add to Direct?");
  SessionInfo s;
  EXPECT_TRUE(OffersQuickAdd(s));
  // Two wordings of the refusal, one naming QUIC in capitals and one in lower case, both have to
  // be recognised.
  for (const char* e : {"XTLS rejected QUIC", "x: reject quic over hysteria2"}) {
    s.error = e;
    EXPECT_FALSE(OffersQuickAdd(s)) << e;
  }
}

TEST_F(SessionActionsTest, AnAddressBecomesAFullDomainOrASingleAddress) {
  struct Case {
    std::string dst;
    AddOutcome outcome;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"web.test", AddOutcome::kAdded, "S domain Full web.test"},
      {"10.1.2.3", AddOutcome::kAdded, "S cidr 4/32"},
      {"[2001:db8::1]", AddOutcome::kAdded, "S cidr 16/128"},
      {"not an address", AddOutcome::kNothing, ""},
  };
  for (const Case& c : cases) {
    // Only the sequence is cleared. The rows of earlier cases still count as stored, so a new case
    // must give a row of its own or it ends as a conflict.
    sets_.order.clear();
    EXPECT_EQ(Run(actions_.addAddress("S", c.dst)), c.outcome) << c.dst;
    EXPECT_EQ(sets_.order,
              c.row.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.row})
        << c.dst;
  }
  // Only the stored domain reaches the core.
  EXPECT_EQ(told_, std::vector<std::string>{"S web.test"});
}

TEST_F(SessionActionsTest, AConflictShowsTheSnackAndOtherFailuresDoNot) {
  EXPECT_EQ(Run(actions_.addAddress("Custom Direct", "web.test")), AddOutcome::kAdded);
  EXPECT_EQ(Run(actions_.addAddress("Custom Direct", "web.test")), AddOutcome::kConflict);
  ASSERT_EQ(host_.snacks.size(), 1u);
  EXPECT_EQ(host_.snacks[0].message,
            "Addition failed because the rule confilcts with an existing rule.");
  EXPECT_EQ(told_.size(), 1u);  // the conflict tells the core nothing

  sets_.fail_next = true;
  // A new address makes sure the failure comes from fail_next and not from a duplicate. The snack
  // count stays at the 1 left by the conflict above.
  EXPECT_EQ(Run(actions_.addAddress("Custom Direct", "other.test")), AddOutcome::kFailed);
  EXPECT_EQ(host_.snacks.size(), 1u);
}

TEST_F(SessionActionsTest, DomainListsAddOneRootDomainPerName) {
  // Each call in this test uses a set name of its own, since "c.example" is added more than once
  // and would conflict within one set.
  EXPECT_EQ(Run(actions_.addDomains("S", "a.example,b.example", false)), 2);
  EXPECT_EQ(sets_.order, (std::vector<std::string>{"S domain RootDomain a.example",
                                                   "S domain RootDomain b.example"}));
  EXPECT_EQ(told_, (std::vector<std::string>{"S a.example", "S b.example"}));
  // The add button does not trim; the title picker does.
  EXPECT_EQ(Run(actions_.addDomains("T", "c.example, d.example", false)), 1);
  EXPECT_EQ(Run(actions_.addDomains("U", "c.example, d.example", true)), 2);
  // The first piece is an address, not a domain name, and the piece after the comma is empty, so
  // nothing is written.
  EXPECT_EQ(Run(actions_.addDomains("V", "1.2.3.4,", true)), 0);
}

TEST_F(SessionActionsTest, AppsGoInExactOrAsKeyword) {
  EXPECT_EQ(Run(actions_.addExactApp("Direct", "/usr/bin/curl")), AddOutcome::kAdded);
  EXPECT_EQ(Run(actions_.addAppKeyword("Direct", "curl")), AddOutcome::kAdded);
  EXPECT_EQ(sets_.order, (std::vector<std::string>{"Direct app Exact /usr/bin/curl",
                                                   "Direct app Keyword curl"}));
  sets_.fail_next = true;
  // App additions log their failure without a snack, which the empty list below confirms.
  EXPECT_EQ(Run(actions_.addExactApp("Direct", "/bin/x")), AddOutcome::kFailed);
  EXPECT_TRUE(host_.snacks.empty());
}

TEST_F(SessionActionsTest, ARefusalOfIpv6NamesTheNode) {
  names_["12"] = "Tokyo";
  struct Case {
    std::string reason, want;
  };
  // For 99 the lookup hands back the tag, and the rebuilt text equals the input. The last two
  // reasons do not match the pattern and return before the lookup.
  for (const Case& c : std::vector<Case>{
           {"handler not support ipv6: 12", "handler not support ipv6: Tokyo"},
           {"handler not support ipv6:12", "handler not support ipv6: Tokyo"},
           {"handler not support ipv6: 99", "handler not support ipv6: 99"},
           {"blocked by rule", "blocked by rule"},
           {"handler not support ipv6: 12 extra", "handler not support ipv6: 12 extra"}}) {
    EXPECT_EQ(Run(actions_.formatRejectReason(c.reason)), c.want) << c.reason;
  }
}

}  // namespace
}  // namespace corvane::log

namespace corvane::log {
namespace {

TEST_F(SessionActionsTest, TheNodeRowNamesHandlersChainsAndNodes) {
  // No node has the id 99, and the cases using it depend on that.
  nodes_ = {{12, "Tokyo"}, {34, "Berlin"}, {56, "Oslo"}};
  const std::string landing = "\U0001F6EC";
  struct Case {
    std::string tag;
    std::optional<std::string> handler_name;
    std::string want;
  } cases[] = {
      {"34", "Berlin hand", "Berlin hand"},             // a name as it came
      {"34", std::nullopt, "Berlin"},                   // the node of the id
      {"12-34-56", std::nullopt, "Tokyo → Berlin → Oslo"},
      {"12-34", landing + "Berlin", "Tokyo → Berlin"},  // the landing mark means a chain
      {"34", landing + "Berlin", "Berlin"},
      {"12-99", std::nullopt, "12-99"},                 // a piece naming no node
      {"12-x", std::nullopt, "12-x"},                   // a piece that is no number
      {"99", std::nullopt, "99"},                       // no such node
      {"proxy-a", std::nullopt, "proxy-a"},
      {"abc", std::nullopt, "abc"},
  };
  // For "12-99" the name Tokyo is found first and then dropped with the failed second piece.
  // "proxy-a" takes the chain path because of its dash and stops at "proxy", whereas "abc" goes
  // through the single lookup; both end as the tag.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(actions_.nodeName(c.tag, c.handler_name)), c.want) << c.tag;
  }
}

}  // namespace
}  // namespace corvane::log

// The details of a session and of a refusal on a display: the question, the rows, the one-press
// addition turning into a disabled check mark, the conflict snack and the refusal's node name.

#include "ui/app/log/log_page/session_details_view.h"

#include "ui/data/database/app_database.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <set>

namespace corvane::log_page {
namespace {

using kivo::common::geo::Domain;
using runtime::Task;

// Keeps additions in memory as one line of text each. A std::set of such lines behaves like a
// table with a uniqueness rule, and tests compare the lines directly.
class StoredSets final : public log::SetWriter {
 public:
  Task<quarl::Result<std::vector<std::string>>> setNames(log::SetKind kind) override {
    // Read 10 ms later when asked to, as a busy database would answer.
    if (delay != nullptr) co_await delay->Sleep(std::chrono::milliseconds(10));
    switch (kind) {
      case log::SetKind::kDomain:
        co_return std::vector<std::string>{"Custom Direct", "Work"};
      case log::SetKind::kIp:
        co_return std::vector<std::string>{"Custom Direct", "Office"};
      case log::SetKind::kApp:
        co_return std::vector<std::string>{"Direct", "Games"};
    }
    // Reached only for a value outside the three kinds; the coroutine still has to return
    // something.
    co_return std::vector<std::string>{};
  }
  // The type name is part of the row, so a full domain and a root domain of the same value are
  // different entries, such as "Work Full web.test" and "Work RootDomain web.test".
  Task<quarl::Result<void>> addGeoDomain(std::string set, Domain d) override {
    co_return Store(set + " " + Domain::Type_Name(d.type()) + " " + d.value());
  }
  // Only the prefix length is recorded, so two addresses with equal prefix lengths in one set
  // count as duplicates here.
  Task<quarl::Result<void>> addCidr(std::string set, kivo::common::geo::CIDR c) override {
    co_return Store(set + " /" + std::to_string(c.prefix()));
  }
  Task<quarl::Result<void>> addApp(std::string set, kivo::router::AppId a) override {
    co_return Store(set + " app " + a.value());
  }
  // insert reports false for a row that is already present. That becomes a database error with a
  // uniqueness message, from which the conflict snack in the tests arises.
  quarl::Result<void> Store(const std::string& row) {
    if (!rows.insert(row).second) {
      return quarl::Err(database::SqliteError(2067, "UNIQUE constraint failed: geo_domains.value"));
    }
    return {};
  }
  std::set<std::string> rows;
  // Not owned; null means no delay.
  runtime::Loop* delay = nullptr;
};

class SessionDetailsViewTest : public testkit::DisplayTest {};

// A session that goes through the proxy, has a node name and carries no error, so it offers the
// quick additions and needs no node lookup. Tests change single fields to reach other branches.
log::SessionInfo Proxied(uint32_t sid) {
  log::SessionInfo s;
  s.sid = sid;
  s.tag = "7";
  s.handlerName = "Tokyo";
  s.selectorTag = "代理";
  s.dst = "web.test";
  s.resolver = "1.1.1.1";
  s.appId = "/usr/bin/curl";
  s.up = 10;
  s.down = 20;
  return s;
}

TEST_F(SessionDetailsViewTest, AProxiedSessionOffersAddToDirectAndMarksTheButton) {
  StoredSets sets;
  common::RecordingNoticeHost host;
  common::RootNotices notices;
  notices.MountMessageArea(&host);
  std::vector<std::string> told;
  // The callback records each domain it is told about and captures `told` by reference, so `told`
  // is declared before `actions`. The last dependency can be null because the session already has
  // its node name.
  log::SessionActions actions(log::SessionActionsDeps{
      sets, notices, testkit::En(),
      [&](std::string set, Domain d) { told.push_back(set + " " + d.value()); }, nullptr});
  // The session is proxied, so the direct names are the ones expected as targets: "Custom Direct"
  // for the address.
  const log::BuiltInSetNames names{"Custom Direct", "Custom Proxy", "Direct", "Proxy"};

  SessionDetailsView first(loop(), actions, testkit::En(), names, Proxied(1), false);
  first.show();
  testkit::Settle(first);
  EXPECT_EQ(first.get_title(), "Add to Direct?");
  EXPECT_EQ(first.ValueOf("Address"), "web.test");
  EXPECT_EQ(first.ValueOf("Node"), "Tokyo");
  // The fixture's selector tag is the one that the view translates.
  EXPECT_EQ(first.ValueOf("Selector"), "Proxy");
  testkit::ExpectAllNamed(first);
  testkit::Screenshot(first, "session-details");
  testkit::Click(first, "log-add-address");
  // The click only spawns the addition. The loop has to run it before the row and the button's
  // state can be checked.
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  // The add button stores the exact host as Full, not its root domain.
  EXPECT_EQ(sets.rows.count("Custom Direct Full web.test"), 1u);
  EXPECT_EQ(told, std::vector<std::string>{"Custom Direct web.test"});
  EXPECT_FALSE(testkit::Get(first, "log-add-address").get_sensitive());

  // The same press for another session of the destination breaks the uniqueness rule.
  SessionDetailsView second(loop(), actions, testkit::En(), names, Proxied(2), false);
  second.show();
  testkit::Settle(second);
  testkit::Click(second, "log-add-address");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  // Exactly one snack for both presses shows that the first, successful one raised none.
  ASSERT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].message,
            "Addition failed because the rule confilcts with an existing rule.");
  // A failed write must leave the button usable, in contrast to the first view's button.
  EXPECT_TRUE(testkit::Get(second, "log-add-address").get_sensitive());
}

// The error turns the quick additions off although the session has an address and an application.
// The set names can be empty because no add button exists to use them.
TEST_F(SessionDetailsViewTest, QuicRefusalsOfferNoQuickAddition) {
  StoredSets sets;
  common::RootNotices notices;
  log::SessionActions actions(
      log::SessionActionsDeps{sets, notices, testkit::En(), nullptr, nullptr});
  log::SessionInfo s = Proxied(3);
  s.error = "XTLS rejected QUIC";
  SessionDetailsView view(loop(), actions, testkit::En(), {}, s, false);
  view.show();
  testkit::Settle(view);
  // The question is set as title only when additions are offered.
  EXPECT_EQ(view.get_title(), "");
  EXPECT_EQ(testkit::Find(view, "log-add-address"), nullptr);
  EXPECT_EQ(testkit::Find(view, "log-add-app"), nullptr);
}

TEST_F(SessionDetailsViewTest, ARefusalShowsTheNodeNameOnceLookedUp) {
  StoredSets sets;
  common::RootNotices notices;
  log::SessionActions actions(log::SessionActionsDeps{
      sets, notices, testkit::En(), nullptr,
      [](std::string tag) -> Task<std::string> { co_return tag == "12" ? "Osaka" : tag; }});
  log::RejectEntry r;
  r.dst = "2001:db8::1";
  r.reason = "handler not support ipv6: 12";
  SessionDetailsView view(loop(), actions, testkit::En(), r);
  view.show();
  testkit::Settle(view);
  loop().RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_EQ(view.get_title(), "Reject");
  EXPECT_EQ(view.ValueOf("Address"), "2001:db8::1");
  bool found = false;
  for (Gtk::Widget* w : testkit::Descendants(view)) {
    // The reason is a plain text and not a titled row, so ValueOf can't find it and the labels are
    // searched instead.
    if (auto* l = dynamic_cast<Gtk::Label*>(w);
        l && l->get_text() == "handler not support ipv6: Osaka") {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  testkit::ExpectAllNamed(view);
}

}  // namespace
}  // namespace corvane::log_page

namespace corvane::log_page {
namespace {

TEST_F(SessionDetailsViewTest, AChainIsNamedNodeByNodeOnceLookedUp) {
  StoredSets sets;
  common::RootNotices notices;
  // Each lookup answers 10 ms later, as a busy database would.
  log::SessionActions actions(log::SessionActionsDeps{
      sets, notices, testkit::En(), nullptr, nullptr,
      [this](int64_t id) -> Task<std::optional<std::string>> {
        // The delay keeps the lookup unfinished until the test advances the time, which makes the
        // provisional text observable.
        co_await loop().Sleep(std::chrono::milliseconds(10));
        if (id == 12) co_return "Tokyo";
        if (id == 34) co_return "Berlin";
        co_return std::nullopt;
      }});
  log::SessionInfo s = Proxied(4);
  s.tag = "12-34";
  // Without a handler name the view shows the tag and starts the lookup; "12-34" is then resolved
  // as the ids 12 and 34.
  s.handlerName.reset();
  s.fallbackHandlerName = "Oslo";
  SessionDetailsView view(loop(), actions, testkit::En(), {}, s, false);
  view.show();
  testkit::Settle(view);
  // Before any time passes, the row shows the raw tag with the fallback already attached.
  EXPECT_EQ(view.ValueOf("Node"), "12-34  Fallback to Oslo");
  // Covers two lookups of 10 ms each, even when they run one after the other.
  Advance(std::chrono::milliseconds(20));
  // The fallback survives the replacement of the tag.
  EXPECT_EQ(view.ValueOf("Node"), "Tokyo → Berlin  Fallback to Oslo");
}

}  // namespace
}  // namespace corvane::log_page

namespace corvane::log_page {
namespace {

TEST_F(SessionDetailsViewTest, PickersAddToTheChosenSet) {
  StoredSets sets;
  common::RecordingNoticeHost host;
  common::RootNotices notices;
  notices.MountMessageArea(&host);
  std::vector<std::string> told;
  log::SessionActions actions(log::SessionActionsDeps{
      sets, notices, testkit::En(),
      [&](std::string set, Domain d) { told.push_back(set + " " + d.value()); }, nullptr});
  // Set before the view is built, because its constructor already starts reading the sets.
  sets.delay = &loop();
  log::SessionInfo s = Proxied(5);
  // A host below its root domain, so that the address picker and the root picker store different
  // values.
  s.dst = "cdn.web.test";
  s.appId = "/usr/bin/curl";
  // Two domains in one text, to check that a single choice stores both. The row appears because
  // the session has no sniffed domain.
  s.ipToDomain = "a.example.org, b.example.net";
  SessionDetailsView view(loop(), actions, testkit::En(), {}, s, false);
  view.show();
  testkit::Settle(view);
  // The app pickers wait for their sets; the others show their text at once.
  EXPECT_FALSE(testkit::Get(view, "log-pick-app").get_visible());
  EXPECT_EQ(testkit::Get<Gtk::Button>(view, "log-pick-root-domain").get_label(), "web.test");
  // Three reads of 10 ms each need 30 ms, so 50 ms leaves room for all of them.
  Advance(std::chrono::milliseconds(50));  // the three kinds, one after the other
  EXPECT_TRUE(testkit::Get(view, "log-pick-app").get_visible());

  // Each case names a picker, the set to choose and the exact rows that the choice must store. The
  // id picker stores the full path and the keyword picker stores just "curl".
  struct Case {
    const char* picker;
    const char* set;
    std::vector<std::string> rows;
  } cases[] = {
      {"log-pick-address-domain", "Work", {"Work Full cdn.web.test"}},
      {"log-pick-root-domain", "Work", {"Work RootDomain web.test"}},
      {"log-pick-ip-to-domain", "Work",
       {"Work RootDomain a.example.org", "Work RootDomain b.example.net"}},
      {"log-pick-app", "Games", {"Games app /usr/bin/curl"}},
      {"log-pick-app-keyword", "Games", {"Games app curl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picker);
    // Cleared for each case so that the comparison below sees only this picker's rows.
    sets.rows.clear();
    testkit::Click(view, c.picker);
    // Menu entries are named by the picker's name, a hyphen and the set, as OpenPicker builds
    // them.
    testkit::Activate(std::string(c.picker) + "-" + c.set);
    loop().RunUntilIdle();
    testkit::PumpToIdle();
    EXPECT_EQ(sets.rows, std::set<std::string>(c.rows.begin(), c.rows.end()));
  }
  // The same choice twice breaks the set's uniqueness rule: the conflict snack.
  for (int i = 0; i < 2; ++i) {
    // The table was cleared before the last case, which stored only an app row. The first pass
    // therefore succeeds and the second meets its row.
    testkit::Click(view, "log-pick-address-domain");
    testkit::Activate("log-pick-address-domain-Work");
    loop().RunUntilIdle();
    testkit::PumpToIdle();
  }
  EXPECT_EQ(sets.rows.count("Work Full cdn.web.test"), 1u);
  // Asserted rather than expected, since back() on an empty list would be undefined.
  ASSERT_FALSE(host.snacks.empty());
  EXPECT_EQ(host.snacks.back().message,
            "Addition failed because the rule confilcts with an existing rule.");
  testkit::ExpectAllNamed(view);
  testkit::Screenshot(view, "session-details-pickers");
}

}  // namespace
}  // namespace corvane::log_page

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

class StoredSets final : public log::SetWriter {
 public:
  Task<quarl::Result<void>> addGeoDomain(std::string set, Domain d) override {
    co_return Store(set + " " + Domain::Type_Name(d.type()) + " " + d.value());
  }
  Task<quarl::Result<void>> addCidr(std::string set, kivo::common::geo::CIDR c) override {
    co_return Store(set + " /" + std::to_string(c.prefix()));
  }
  Task<quarl::Result<void>> addApp(std::string set, kivo::router::AppId a) override {
    co_return Store(set + " app " + a.value());
  }
  quarl::Result<void> Store(const std::string& row) {
    if (!rows.insert(row).second) {
      return quarl::Err(database::SqliteError(2067, "UNIQUE constraint failed: geo_domains.value"));
    }
    return {};
  }
  std::set<std::string> rows;
};

class SessionDetailsViewTest : public testkit::DisplayTest {};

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
  log::SessionActions actions(log::SessionActionsDeps{
      sets, notices, testkit::En(),
      [&](std::string set, Domain d) { told.push_back(set + " " + d.value()); }, nullptr});
  const log::BuiltInSetNames names{"Custom Direct", "Custom Proxy", "Direct", "Proxy"};

  SessionDetailsView first(loop(), actions, testkit::En(), names, Proxied(1), false);
  first.show();
  testkit::Settle(first);
  EXPECT_EQ(first.get_title(), "Add to Direct?");
  EXPECT_EQ(first.ValueOf("Address"), "web.test");
  EXPECT_EQ(first.ValueOf("Node"), "Tokyo");
  EXPECT_EQ(first.ValueOf("Selector"), "Proxy");
  testkit::ExpectAllNamed(first);
  testkit::Screenshot(first, "session-details");
  testkit::Click(first, "log-add-address");
  loop().RunUntilIdle();
  testkit::PumpToIdle();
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
  ASSERT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].message,
            "Addition failed because the rule confilcts with an existing rule.");
  EXPECT_TRUE(testkit::Get(second, "log-add-address").get_sensitive());
}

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
        co_await loop().Sleep(std::chrono::milliseconds(10));
        if (id == 12) co_return "Tokyo";
        if (id == 34) co_return "Berlin";
        co_return std::nullopt;
      }});
  log::SessionInfo s = Proxied(4);
  s.tag = "12-34";
  s.handlerName.reset();
  s.fallbackHandlerName = "Oslo";
  SessionDetailsView view(loop(), actions, testkit::En(), {}, s, false);
  view.show();
  testkit::Settle(view);
  EXPECT_EQ(view.ValueOf("Node"), "12-34  Fallback to Oslo");
  Advance(std::chrono::milliseconds(20));
  EXPECT_EQ(view.ValueOf("Node"), "Tokyo → Berlin  Fallback to Oslo");
}

}  // namespace
}  // namespace corvane::log_page

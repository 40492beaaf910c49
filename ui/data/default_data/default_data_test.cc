/*
 * Runs insertDefault from start to finish against an in-memory database, preference store and
 * event recorder, and checks what a start leaves behind. Fixture holds that state, and its Run
 * plays one app start; calling Run again on the same Fixture plays the next start over the same
 * stored data. FakeDb keeps the tables as maps and sets and logs its writes in call order, so the
 * tests can compare both the final rows and the sequence of writes.
 */
#include "ui/data/default_data/default_data.h"

#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace corvane::default_data {
namespace {

using l10n::Language;
using quarl::Error;
using runtime::Task;

// The tables default data writes, with the statement forms the port promises (INSERT OR REPLACE
// of a mode, INSERT OR IGNORE of the rest), and a record of the calls.
class FakeDb final : public DefaultDataDb {
 public:
  // The call is logged before the failure check, so a failed template shows in calls too. The
  // failure returns before a table is touched, which keeps the all-or-nothing promise of the port.
  Task<Error> insertRouteModeTemplate(RouteModeTemplate t, bool setsOnly,
                                      CustomSetNames names) override {
    calls.push_back("template " + t.name);
    if (fail_template == t.name) co_return quarl::errors::New("disk I/O error");
    if (!setsOnly) {
      // Assigning over the name with a fresh number gives a replaced mode a new id: if the first
      // store gets 1, storing the same name again gets 2.
      modes[t.name] = ++last_id;
      for (const auto& s : t.dnsServers) dns_servers.insert({s.name(), s.DebugString()});
    }
    for (const auto& s : t.atomicDomainSets) domain_sets.insert(s.name);
    for (const auto& s : t.atomicIpSets) ip_sets.insert(s.name);
    for (const auto& s : t.greatDomainSets) great_domain_sets.insert(s.name);
    for (const auto& s : t.greatIpSets) great_ip_sets.insert(s.name);
    domain_sets.insert(names.customDirect);
    domain_sets.insert(names.customProxy);
    app_sets.insert(names.directApps);
    app_sets.insert(names.proxyApps);
    co_return Error();
  }
  Task<quarl::Result<std::vector<database::CustomRouteMode>>> routeModesNamed(
      std::string name) override {
    std::vector<database::CustomRouteMode> rows;
    // Gives doubled_rows + 1 copies of the row, so 1 yields two rows of one name; an unknown name
    // leaves the loop at once with no rows.
    for (int i = 0; i < doubled_rows + 1; ++i) {
      auto it = modes.find(name);
      if (it == modes.end()) break;
      database::CustomRouteMode row;
      row.id = it->second;
      row.name = name;
      rows.push_back(row);
    }
    co_return rows;
  }
  Task<quarl::Result<bool>> setExists(SetTable table, std::string name) override {
    co_return Table(table).count(name) != 0;
  }
  Task<Error> insertSet(SetTable table, std::string name) override {
    // Writes are logged but setExists leaves no trace, so the set entries in calls are exactly the
    // inserts that were made.
    calls.push_back("set " + name);
    Table(table).insert(name);
    co_return Error();
  }

  std::set<std::string>& Table(SetTable t) {
    if (t == SetTable::atomicDomainSets) return domain_sets;
    if (t == SetTable::atomicIpSets) return ip_sets;
    return app_sets;
  }

  std::map<std::string, int64_t> modes;
  std::map<std::string, std::string> dns_servers;  // name -> first configuration stored
  std::set<std::string> domain_sets, ip_sets, app_sets, great_domain_sets, great_ip_sets;
  std::vector<std::string> calls;
  int64_t last_id = 0;
  std::string fail_template;
  int doubled_rows = 0;
};

class FakeBloc final : public ProxySelectorBloc {
 public:
  void add(RoutingModeSelectionChangeEvent e) override { events.push_back(e.mode); }
  std::vector<database::CustomRouteMode> events;
};

// store must be declared before prefs, because prefs is built from *store and members are
// constructed in declaration order.
struct Fixture {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  FakeDb db;
  FakeBloc bloc;

  Error Run(Language language, const std::string& country) {
    std::optional<Error> result;
    auto run = [&]() -> Task<void> {
      Error err = co_await insertDefault(language, country, prefs, db, bloc);
      result = err;
    };
    // The coroutine reads its captures through the run closure and the locals of this function, so
    // the loop has to go idle before they leave scope.
    runtime::Spawn(loop, run());
    loop.RunUntilIdle();
    EXPECT_TRUE(result.has_value());
    return result.value_or(quarl::errors::New("did not finish"));
  }
};

std::set<std::string> Keys(const std::map<std::string, int64_t>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

TEST(DefaultDataTest, FirstStartPerLocale) {
  struct Case {
    std::string locale;
    Language language;
    std::string country;
    std::set<std::string> modes;
    std::string proxy_all;
    std::vector<std::string> direct_dns;
  };
  const std::vector<Case> cases = {
      {"zh_CN", Language::zh, "CN", {"GFW", "CN", "全局"}, "全局", {"1.1.1.1:53", "223.5.5.5:53"}},
      {"ru_RU",
       Language::ru,
       "RU",
       {"Россия заблокировала", "Россия заблокировала (все)", "Прокси Все"},
       "Прокси Все",
       {"1.1.1.1:53", "77.88.8.8:53"}},
      {"de_DE", Language::en, "DE", {"Proxy All"}, "Proxy All", {"1.1.1.1:53"}},
      {"C", Language::en, "Unknown", {"Proxy All"}, "Proxy All", {"1.1.1.1:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    Fixture f;
    ASSERT_FALSE(f.Run(c.language, c.country));
    EXPECT_EQ(Keys(f.db.modes), c.modes);
    EXPECT_EQ(f.prefs.routingMode(), c.proxy_all);
    ASSERT_EQ(f.bloc.events.size(), 1u);
    EXPECT_EQ(f.bloc.events[0].name, c.proxy_all);
    // For CN the modes get ids 1, 2 and 3 in template order, so the event must carry id 3, the row
    // of the proxy-all mode.
    EXPECT_EQ(f.bloc.events[0].id, f.db.modes.at(c.proxy_all));
    EXPECT_TRUE(f.prefs.databaseInitialized());
    const auto names = CustomSetNames::In(c.language);
    for (const auto& n : {names.customDirect, names.customProxy}) {
      EXPECT_TRUE(f.db.domain_sets.count(n)) << n;
      EXPECT_TRUE(f.db.ip_sets.count(n)) << n;
    }
    EXPECT_TRUE(f.db.app_sets.count(names.directApps));
    EXPECT_TRUE(f.db.app_sets.count(names.proxyApps));
    // Each template brings the same three server names, so even three stored templates leave three
    // rows.
    EXPECT_EQ(f.db.dns_servers.size(), 3u);
    const auto direct = default_route_mode::getDnsServerConfigs(c.language, c.country)[2];
    EXPECT_EQ(f.db.dns_servers.at(direct.name()), direct.DebugString());
    EXPECT_EQ(std::vector<std::string>(direct.plain_dns_server().addresses().begin(),
                                       direct.plain_dns_server().addresses().end()),
              c.direct_dns);
  }
}

TEST(DefaultDataTest, TemplatesInCountryOrder) {
  Fixture f;
  ASSERT_FALSE(f.Run(Language::en, "CN"));
  EXPECT_EQ(std::vector<std::string>(f.db.calls.begin(), f.db.calls.begin() + 3),
            (std::vector<std::string>{"template GFW", "template CN", "template Proxy All"}));
}

TEST(DefaultDataTest, SecondStartWritesNoTemplateAndRecreatesMissingSets) {
  Fixture f;
  ASSERT_FALSE(f.Run(Language::en, "CN"));
  f.db.calls.clear();
  // Erases the name from the domain sets only; the IP set of the same name stays, which is why one
  // insert is expected and not two.
  f.db.domain_sets.erase("Custom Proxy");
  ASSERT_FALSE(f.Run(Language::en, "CN"));
  EXPECT_EQ(f.db.calls, std::vector<std::string>{"set Custom Proxy"});
  EXPECT_EQ(f.bloc.events.size(), 1u);
}

TEST(DefaultDataTest, SwitchingLanguageAddsTheNewNamesBesideTheOld) {
  Fixture f;
  ASSERT_FALSE(f.Run(Language::en, "DE"));
  f.db.calls.clear();
  ASSERT_FALSE(f.Run(Language::zh, "DE"));
  // The order is domain sets, IP sets, then app sets, direct before proxy in each; the custom
  // names come twice because they go into two tables.
  EXPECT_EQ(f.db.calls,
            (std::vector<std::string>{"set 自定义直连", "set 自定义代理", "set 自定义直连",
                                      "set 自定义代理", "set 直连", "set 代理"}));
  EXPECT_TRUE(f.db.domain_sets.count("Custom Direct"));
  EXPECT_TRUE(f.db.domain_sets.count("自定义直连"));
  EXPECT_EQ(Keys(f.db.modes), std::set<std::string>{"Proxy All"});
}

TEST(DefaultDataTest, ChosenRoutingModeIsKept) {
  Fixture f;
  f.prefs.setRoutingMode("Mine");
  ASSERT_FALSE(f.Run(Language::en, "DE"));
  EXPECT_EQ(f.prefs.routingMode(), "Mine");
  EXPECT_TRUE(f.bloc.events.empty());
  EXPECT_TRUE(f.prefs.databaseInitialized());
}

TEST(DefaultDataTest, AddingABuiltInModeAgainReplacesTheModeOnly) {
  Fixture f;
  ASSERT_FALSE(f.Run(Language::en, "DE"));
  const int64_t first_id = f.db.modes.at("Proxy All");
  const auto dns_before = f.db.dns_servers;
  std::optional<Error> result;
  auto again = [&]() -> Task<void> {
    // The first start stored the direct server for DE with one address. The CN template carries a
    // second address under the same name, so an overwrite would show in the comparison with
    // dns_before.
    result = co_await insertDefaultRouteMode(Language::en, DefaultRouteMode::proxyAll, "CN", f.db);
  };
  runtime::Spawn(f.loop, again());
  f.loop.RunUntilIdle();
  ASSERT_TRUE(result && !*result);
  EXPECT_NE(f.db.modes.at("Proxy All"), first_id);
  // The direct server of another country is not written over the stored one.
  EXPECT_EQ(f.db.dns_servers, dns_before);
}

TEST(DefaultDataTest, FailuresLeaveTheFirstStartToRunAgain) {
  {
    Fixture f;
    // GFW comes before CN in this country's order, so failing the second template shows that an
    // earlier one stays and a later one is not stored.
    f.db.fail_template = "CN";
    Error err = f.Run(Language::en, "CN");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "disk I/O error");
    EXPECT_FALSE(f.prefs.databaseInitialized());
    EXPECT_TRUE(f.bloc.events.empty());
    EXPECT_EQ(Keys(f.db.modes), std::set<std::string>{"GFW"});  // stored before the failure
    EXPECT_NE(insertDefaultFailureText(Language::en, err)
                  .find("Failed to insert default data, please restart Kivo and add them in the "
                        "routing page. Reason: disk I/O error"),
              std::string::npos);
  }
  {
    Fixture f;
    // Two rows named Proxy All break the exactly-one rule, so the run fails before the selection
    // is sent, although the template itself was stored.
    f.db.doubled_rows = 1;
    Error err = f.Run(Language::en, "DE");
    ASSERT_TRUE(err);
    EXPECT_FALSE(f.prefs.databaseInitialized());
    EXPECT_TRUE(f.bloc.events.empty());
  }
}

}  // namespace
}  // namespace corvane::default_data

// The route mode list over a real database file: which mode is shown, what opens read-only, and
// what each write leaves in the database and tells the routing-mode state.

#include "ui/app/routing/mode/mode_list_cubit.h"

#include "ui/app/routing/repo/db_helper.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/default_data/app_database_default_data.h"
#include "ui/runtime/fake_loop.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::route_mode {
namespace {

using database::testing::TempDir;
using l10n::Language;

// Keeps each call as one line of text in order of arrival, so a test can check order, count and
// silence with a single comparison.
struct RecordingEvents final : ModeEvents {
  std::vector<std::string> calls;
  void modeChanged(const CustomRouteMode& m) override { calls.push_back("changed " + m.name); }
  void modeDeleted(const CustomRouteMode& m) override { calls.push_back("deleted " + m.name); }
};

// Work on the fake loop advances just when a test runs it. Member order matters: `loop_` is
// declared first and outlives the rest, while `list_` is declared last and is destroyed before the
// repository and events it refers to.
class ModeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<database::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop_, db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
  }
  void TearDown() override {
    // Closing ends the watch, and running the loop afterwards lets work already posted finish
    // while the members it uses still exist.
    if (list_) list_->Close();
    loop_.RunUntilIdle();
  }

  // Builds the list on first use and waits for its first rows. A test can therefore fill the
  // database and set `in_force_` or `language_` beforehand, and the choice of the first shown mode
  // sees those values.
  ModeListCubit& List() {
    if (!list_) {
      ModeListDeps deps{
          *repo_,
          [this] { return std::make_shared<default_data::AppDatabaseDefaultData>(*db_); },
          events_,
          ids_,
          [this] { return in_force_; },
          [this] { return language_; },
          [] { return std::string("US"); },
          [this](std::string text) { snacks_.push_back(std::move(text)); }};
      list_ = std::make_unique<ModeListCubit>(loop_, std::move(deps));
      list_->start();
      loop_.RunUntil([this] { return !list_->State().loading; });
      loop_.RunUntilIdle();
    }
    return *list_;
  }
  // Runs a write to its end and then until the list has caught up with the database. A failed
  // ASSERT in here leaves this helper, not the test that called it.
  void Run(runtime::Task<void> task) {
    bool done = false;
    // The lambda captures nothing and takes what it needs as parameters, because parameters are
    // kept in the coroutine's frame and captures are not.
    auto wrap = [](runtime::Task<void> t, bool* d) -> runtime::Task<void> {
      co_await std::move(t);
      *d = true;
    };
    runtime::Spawn(loop_, wrap(std::move(task), &done));
    ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
    // The watch re-runs after the commit and posts its rows.
    loop_.RunUntilIdle();
    // Equal counts show that an added or removed row has reached the state. A replacement keeps
    // the count, so there the idle runs on either side have to bring the new row in. The predicate
    // itself runs the loop, since Stored() waits for a read.
    ASSERT_TRUE(loop_.RunUntil([this] { return Stored().size() == List().State().modes.size(); }));
    loop_.RunUntilIdle();
  }
  // The optional both carries the result and marks the end of the task, so T needs no default
  // constructor.
  template <class T>
  T Await(runtime::Task<T> task) {
    std::optional<T> out;
    auto wrap = [](runtime::Task<T> t, std::optional<T>* o) -> runtime::Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, wrap(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
  std::vector<CustomRouteMode> Stored() {
    auto all = Await(repo_->getAllCustomRouteModes());
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<CustomRouteMode>{};
  }
  // Writes through the repository rather than the list, so it works before List() exists and
  // records no event. `rules` is a RouterConfig in protobuf text format; the empty default parses
  // to a config without rules.
  void AddMode(const std::string& name, const std::string& rules = "") {
    CustomRouteMode m;
    m.id = *ids_.generate();
    m.name = name;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(rules, &m.routerConfig));
    ASSERT_TRUE(Await(repo_->addCustomRouteMode(m)).has_value()) << name;
    loop_.RunUntilIdle();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& m : List().State().modes) out.push_back(m.name);
    return out;
  }
  // Gives the name rather than the index, so expectations hold when rows shift.
  std::string Shown() {
    const CustomRouteMode* m = List().State().shownMode();
    return m ? m->name : "none";
  }
  void Wait(std::function<bool()> pred) {
    ASSERT_TRUE(loop_.RunUntil(pred));
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  TempDir dir_;
  common::SnowflakeId ids_{1};
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  std::unique_ptr<repo::DbHelper> repo_;
  RecordingEvents events_;
  std::optional<std::string> in_force_;
  Language language_ = Language::en;
  std::vector<std::string> snacks_;
  std::unique_ptr<ModeListCubit> list_;
};

TEST_F(ModeListTest, AnEmptyDatabaseShowsNoMode) {
  EXPECT_FALSE(List().State().loading);
  EXPECT_TRUE(List().State().modes.empty());
  EXPECT_EQ(Shown(), "none");
}

TEST_F(ModeListTest, ShowsTheModeInForceElseTheFirstThenFollowsItsName) {
  AddMode("a");
  AddMode("b");
  // Set before the first List() call, which Shown() makes; the preference is consulted when the
  // first list arrives.
  in_force_ = "b";
  EXPECT_EQ(Shown(), "b");
  // From here the shown mode is a choice of its own: "b" is still in force, yet the list that
  // brings "c" looks for "a".
  List().show(0);
  EXPECT_EQ(Shown(), "a");
  AddMode("c");
  Wait([this] { return List().State().modes.size() == 3; });
  EXPECT_EQ(Shown(), "a") << "a new mode leaves the shown one";
}

TEST_F(ModeListTest, WithoutAModeInForceTheFirstIsShown) {
  AddMode("a");
  AddMode("b");
  // No stored mode has this name, so the search gives -1 and index 0 is taken.
  in_force_ = "gone";
  EXPECT_EQ(Shown(), "a");
}

TEST_F(ModeListTest, ReadOnlyFollowsTheInterfaceLanguage) {
  // The same name can be read-only in one language and editable in another. "GFW" is built in
  // under all three languages, and "gfw" shows that case matters.
  const struct {
    const char* name;
    Language language;
    bool read_only;
  } cases[] = {
      {"Proxy All", Language::en, true},  {"Proxy All", Language::ru, false},
      {"Прокси Все", Language::ru, true}, {"Прокси Все", Language::en, false},
      {"GFW", Language::en, true},        {"GFW", Language::ru, true},
      {"GFW", Language::zh, true},        {"CN", Language::zh, true},
      {"CN", Language::ru, true},         {"Mine", Language::en, false},
      {"gfw", Language::en, false},       {"全局", Language::zh, true},
  };
  for (const auto& c : cases) {
    // The list asks for the language at each call, so one list serves all the cases.
    language_ = c.language;
    CustomRouteMode m;
    m.name = c.name;
    EXPECT_EQ(List().readOnly(m), c.read_only) << c.name << " " << static_cast<int>(c.language);
  }
}

TEST_F(ModeListTest, DeletingTheShownModeShowsTheFirstAndTheLastLeavesNone) {
  AddMode("a");
  AddMode("b");
  AddMode("c");
  List().show(1);
  CustomRouteMode b = List().State().modes[1];
  Run(List().remove(b));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Shown(), "a");
  // The list is now a, c, so index 1 is c. Deleting a moves c to index 0, and it has to stay shown
  // there.
  List().show(1);
  Run(List().remove(List().State().modes[0]));
  EXPECT_EQ(Shown(), "c") << "deleting another mode keeps the shown one";
  Run(List().remove(List().State().modes[0]));
  EXPECT_EQ(Shown(), "none");
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"deleted b", "deleted a", "deleted c"}));
}

TEST_F(ModeListTest, SavingStoresTheRowButNotItsNameAndTellsTheState) {
  AddMode("Mine", R"(rules { rule_name: "old" })");
  // The editor copies the row, so changes to it reach the list's state just by way of the
  // database.
  ModeEditor editor(List(), *List().State().shownMode());
  // Changes the editor's copy alone. The event carries the whole row and so says "Renamed", while
  // the update passes no name and the database keeps "Mine".
  editor.row().name = "Renamed";
  kivo::router::RuleConfig rule;
  rule.set_rule_name("new");
  rule.set_outbound_tag("direct");
  // One added rule starts a save through the editor's change callback; nothing here calls save
  // directly.
  editor.rules().add(rule);
  Wait([this] { return !events_.calls.empty(); });
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"changed Renamed"}));
  std::vector<CustomRouteMode> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "Mine");
  ASSERT_EQ(stored[0].routerConfig.rules_size(), 2);
  EXPECT_EQ(stored[0].routerConfig.rules(0).rule_name(), "new");
  // The event is sent when the write ends, and the watch's list with both rules may come later.
  Wait([this] { return List().State().shownMode()->routerConfig.rules_size() == 2; });
  EXPECT_EQ(Shown(), "Mine");
}

// A write that fails is not shown, and the routing-mode state hears nothing of it.
TEST_F(ModeListTest, FailedWritesTellNobody) {
  AddMode("Mine");
  CustomRouteMode mine = List().State().modes[0];
  // Without its table the update and the delete both fail, while the state still holds the last
  // list delivered.
  auto drop = [](SQLite::Database& c) { c.exec("DROP TABLE custom_route_modes"); };
  ASSERT_TRUE(database::testing::Await(loop_, db_->Run(drop)).has_value());
  bool done = false;
  // Run() is not used here because it reads the stored modes afterwards, and that read needs the
  // dropped table.
  auto both = [](ModeListCubit* list, CustomRouteMode m, bool* d) -> runtime::Task<void> {
    co_await list->save(m);
    co_await list->remove(m);
    *d = true;
  };
  runtime::Spawn(loop_, both(&List(), mine, &done));
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  loop_.RunUntilIdle();
  EXPECT_TRUE(events_.calls.empty());
  EXPECT_TRUE(snacks_.empty());
  EXPECT_EQ(Shown(), "Mine") << "the list keeps what the database last gave";
}

TEST_F(ModeListTest, ATakenNameEndsInASnackAndChangesNothing) {
  AddMode("Mine");
  Run(List().addCustom("Mine", std::nullopt));
  ASSERT_EQ(snacks_.size(), 1u);
  // The word comes from SQLite's own constraint message: the database refuses the name, not a
  // check in addCustom.
  EXPECT_NE(snacks_[0].find("UNIQUE"), std::string::npos) << snacks_[0];
  EXPECT_EQ(Names(), (std::vector<std::string>{"Mine"}));
  EXPECT_TRUE(events_.calls.empty());
  // Ends before an id is made or a write is tried, so there is nothing to report.
  Run(List().addCustom("", std::nullopt));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Mine"})) << "an empty name adds nothing";
}

TEST_F(ModeListTest, DefaultModesReplaceAModeOfTheNameAndKeepSetsAndServers) {
  repo::DbHelper& db = *repo_;
  AddMode("Proxy All", R"(rules { rule_name: "mine" })");
  const int64_t old_id = Stored()[0].id;
  // A set and a DNS server the template also brings, as the user changed them.
  database::AtomicDomainSet custom;
  custom.name = default_route_mode::getCustomDirect(Language::en);
  // Serves as a mark: if the template's insert overwrote the set, the flag would not survive.
  custom.inverse = true;
  ASSERT_TRUE(Await(db.addAtomicDomainSet(custom)).has_value());
  kivo::dns::DnsServerConfig server;
  server.mutable_plain_dns_server()->add_addresses("127.0.0.1:53");
  ASSERT_TRUE(Await(db.addDnsServer(default_route_mode::directDnsServerName(Language::en), server))
                  .has_value());
  List();
  Run(List().addDefault(DefaultRouteMode::proxyAll));
  std::vector<CustomRouteMode> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // The row was replaced, not updated, which is why the shown mode has to be followed by name.
  EXPECT_NE(stored[0].id, old_id);
  const auto rules =
      default_route_mode::displayRouterRules(DefaultRouteMode::proxyAll, Language::en);
  ASSERT_EQ(stored[0].routerConfig.rules_size(), static_cast<int>(rules.size()));
  EXPECT_EQ(stored[0].routerConfig.rules(0).rule_name(), rules[0].rule_name());
  EXPECT_EQ(stored[0].internalDnsServers,
            default_route_mode::internalDnsServers(DefaultRouteMode::proxyAll, Language::en));
  auto sets = Await(db.getAtomicDomainSet(custom.name));
  ASSERT_TRUE(sets.has_value() && sets->has_value());
  EXPECT_TRUE((*sets)->inverse) << "an existing set is left as it was";
  auto servers = Await(db.getDnsServers());
  ASSERT_TRUE(servers.has_value());
  for (const auto& s : *servers) {
    // The template may bring other servers; the one stored beforehand is the one checked for its
    // address.
    if (s.name != default_route_mode::directDnsServerName(Language::en)) continue;
    ASSERT_TRUE(s.dnsServer.has_value());
    EXPECT_EQ(s.dnsServer->plain_dns_server().addresses(0), "127.0.0.1:53");
  }
  EXPECT_EQ(Shown(), "Proxy All") << "the shown mode follows its name to the new row";
}

TEST_F(ModeListTest, ACustomModeFromTheBlackTemplateInChinese) {
  language_ = Language::zh;
  database::AtomicDomainSet existing;
  existing.name = default_route_mode::getCustomProxy(Language::zh);
  // A mark on a set whose name the template also uses, checked at the end to show that the row was
  // not rewritten.
  existing.useBloomFilter = true;
  ASSERT_TRUE(Await(repo_->addAtomicDomainSet(existing)).has_value());
  Run(List().addCustom("我的", DefaultRouteMode::black));
  ASSERT_EQ(Names(), (std::vector<std::string>{"我的"}));
  const CustomRouteMode& mode = List().State().modes[0];
  const auto rules = default_route_mode::displayRouterRules(DefaultRouteMode::black, Language::zh);
  ASSERT_EQ(mode.routerConfig.rules_size(), static_cast<int>(rules.size()));
  for (size_t i = 0; i < rules.size(); ++i) {
    // Comparing the serialized bytes covers each field of a rule without naming them.
    EXPECT_EQ(mode.routerConfig.rules(i).SerializeAsString(), rules[i].SerializeAsString()) << i;
  }
  EXPECT_EQ(
      mode.dnsRules.rules_size(),
      static_cast<int>(default_route_mode::dnsRules(DefaultRouteMode::black, Language::zh).size()));
  EXPECT_FALSE(List().readOnly(mode));
  // The template's sets arrive beside the mode; the existing one stays as it was.
  std::vector<std::string> wanted;
  for (const auto& s :
       default_route_mode::getAtomicDomainSets(DefaultRouteMode::black, Language::zh)) {
    wanted.push_back(s.name);
  }
  // The sets are inserted by a task of their own that Run() does not wait for, so the test polls
  // until each wanted name is found once. A read that fails counts as not there yet.
  auto all_there = [&] {
    auto sets = Await(repo_->getAtomicDomainSets());
    if (!sets) return false;
    size_t found = 0;
    for (const auto& w : wanted) {
      for (const auto& s : *sets) found += s.name == w ? 1 : 0;
    }
    return found == wanted.size();
  };
  Wait(all_there);
  auto kept = Await(repo_->getAtomicDomainSet(existing.name));
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_TRUE((*kept)->useBloomFilter);
  auto servers = Await(repo_->getDnsServers());
  ASSERT_TRUE(servers.has_value());
  EXPECT_TRUE(servers->empty()) << "the template's DNS servers are not added";
}

}  // namespace
}  // namespace corvane::route_mode

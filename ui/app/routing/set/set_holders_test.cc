// The set lists and item editors over a real database file: the name checks before any write,
// "Add Set", built-in sets, renames, and what reaches the core, the geo service and the database
// when items are added, deleted and imported. The core, the API server, the geo service and the
// file picker are recording stand-ins.

#include "ui/app/routing/set/set_items.h"
#include "ui/app/routing/set/set_lists.h"

#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_config/routing_assembly.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/jobs.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace corvane::rule_set {
namespace {

using kivo::common::geo::Domain;
using kivo::router::AppId;
using runtime::Task;
using Strings = std::vector<std::string>;

// Sets just the type and value, so rules can be listed inline in loops and case tables.
Domain D(Domain::Type type, const std::string& value) {
  Domain d;
  d.set_type(type);
  d.set_value(value);
  return d;
}

// Each call becomes one line, such as "add Custom Direct direct.test". The domain's type is not
// part of it, so comparisons against calls check the set name, the value and the order.
class RecordingCore final : public DomainCore {
 public:
  Task<void> addGeoDomain(std::string set, Domain domain) override {
    calls.push_back("add " + set + " " + domain.value());
    co_return;
  }
  Task<void> removeGeoDomain(std::string set, Domain domain) override {
    calls.push_back("remove " + set + " " + domain.value());
    co_return;
  }
  Strings calls;
};

// Answers every rule file with `parsed`, or with `error` when it is set.
class RuleFileApi final : public quarl_api::ApiClientPort {
 public:
  // Every API method answers with a task of a result; the alias keeps the overrides below
  // readable.
  template <class T>
  using R = Task<quarl::Result<T>>;
  R<kivo::api::DecodeResponse> decode(std::string) override { co_return Unused(); }
  R<kivo::api::FetchSubscriptionContentResponse> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    co_return Unused();
  }
  R<kivo::api::HandlerUsableResponse> handlerUsable(kivo::api::HandlerUsableRequest) override {
    co_return Unused();
  }
  R<int64_t> rtt(kivo::api::RttTestRequest) override { co_return Unused(); }
  R<kivo::api::DownloadResponse> download(kivo::api::DownloadRequest) override {
    co_return Unused();
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  // The content is recorded before the error is looked at, so contents also counts requests that
  // are answered with a failure. The answer is a copy of parsed, which lets several imports in one
  // test receive the same rules.
  R<kivo::api::ParseClashRuleFileResponse> parseClashRuleFile(std::string content) override {
    contents.push_back(content);
    if (!error.empty()) co_return quarl::Err(quarl::errors::New(error));
    co_return parsed;
  }
  // Returns the bare error wrapper instead of a Result of one type. It converts to Result<T> for
  // whatever T the calling coroutine returns, so one helper serves methods with different
  // responses.
  static quarl::Result<void>::unexpected_type Unused() {
    return quarl::Err(quarl::errors::New("unused"));
  }

  kivo::api::ParseClashRuleFileResponse parsed;
  std::string error;
  Strings contents;
};

// Replies from inside Pick, before Pick returns, so a caller's callback has already run when
// control comes back to it. Tasks that the callback starts may still need Settle().
class AnswerPicker final : public ports::FilePicker {
 public:
  void Pick(ports::FilePickRequest request,
            std::function<void(std::optional<std::string>)> done) override {
    titles.push_back(request.title);
    done(answer);
  }
  // Without a value it plays a cancelled dialog. Tests change it between calls, since Pick reads
  // it each time.
  std::optional<std::string> answer;
  Strings titles;
};

class SetHoldersTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the provider needs the open database and the repository
  // needs the provider. Mounting the host is what lets Snacks() see the messages sent through
  // notices_.
  void SetUp() override {
    db_ = std::make_shared<database::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop_, db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
    notices_.MountMessageArea(&host_);
  }
  void TearDown() override {
    // Jobs the holders left on the database thread end before the repository goes.
    loop_.RunUntilIdle();
    // The answer itself is not used. Waiting for it puts this thread behind the jobs already
    // queued for the database.
    Query("SELECT 1");
  }

  // Both lambdas read the fixture when they are called, not when the cubit is built. A test can
  // therefore switch language_ under a living cubit, and geo_calls_ counts the requests of every
  // cubit made from these deps.
  SetListDeps Deps() {
    return SetListDeps{*repo_, notices_, [this] { return language_; }, [this] { ++geo_calls_; }};
  }
  ItemDeps Items() { return ItemDeps{*repo_, notices_, picker_, api_}; }

  // Runs a task to its end and then lets its consequences arrive, so that State(), Snacks() and
  // Query() can be checked on the next line.
  void AwaitVoid(Task<void> task) {
    bool done = false;
    // The lambda captures nothing on purpose. A coroutine does not keep its lambda's captures
    // alive, while parameters are stored in its frame, so the task and the pointer are passed as
    // arguments.
    auto wrap = [](Task<void> t, bool* d) -> Task<void> {
      co_await std::move(t);
      *d = true;
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &done));
    EXPECT_TRUE(loop_.RunUntil([&] { return done; }));
    Settle();
  }
  // Same as AwaitVoid for calls that return a Result, which has to be a success. The ASSERT macros
  // leave just this helper, so the test body itself goes on after a failure recorded here.
  template <class T>
  void Must(Task<quarl::Result<T>> task) {
    // Stays empty until the task has answered, which lets the loop tell "not finished" from
    // "finished with an error".
    std::optional<quarl::Result<T>> out;
    auto wrap = [](Task<quarl::Result<T>> t, std::optional<quarl::Result<T>>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &out));
    ASSERT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    ASSERT_TRUE(out->has_value()) << out->error().Message();
    Settle();
  }
  // Whatever is queued, the database thread's answers and the streams they wake, has run.
  void Settle() {
    loop_.RunUntilIdle();
    // The first idle run starts queued work, which may post jobs to the database thread. This
    // query waits behind those jobs, and the second idle run then delivers what they posted back.
    Query("SELECT 1");
    loop_.RunUntilIdle();
  }
  // Gives the result as text: columns are separated by a bar and each row ends with a newline, so
  // two rows of one column read "two\nuno\n".
  std::string Query(const std::string& sql) {
    return database::testing::QueryText(loop_, *db_, sql);
  }
  // Hands over the messages and empties the host, so each check sees just what was shown since the
  // previous one.
  Strings Snacks() {
    Strings out;
    for (const auto& s : host_.snacks) out.push_back(s.message);
    host_.snacks.clear();
    return out;
  }
  // Writes through the repository directly, past the list cubit's name check and its geo request.
  // Preparing a test this way shows no notice and leaves geo_calls_ at its old value.
  void Small(const std::string& name) {
    database::AtomicDomainSet s;
    s.name = name;
    Must(repo_->addAtomicDomainSet(s));
  }
  void SmallIp(const std::string& name) {
    database::AtomicIpSet s;
    s.name = name;
    Must(repo_->addAtomicIpSet(s));
  }
  void App(const std::string& name) {
    database::AppSet s;
    s.name = name;
    Must(repo_->addAppSet(s));
  }
  // The opposite name is the one a rule uses for everything the set does not match; an empty
  // string is passed where a test needs none.
  void Great(const std::string& name, const std::string& opposite) {
    kivo::geo::GreatDomainSetConfig c;
    c.set_name(name);
    c.set_opposite_name(opposite);
    Must(repo_->addGreatDomainSet(c));
  }

  // Members are destroyed from the last to the first: the owner token goes before the repository,
  // the provider and the fixture's hold on the database, and the temporary directory and the loop
  // outlast them.
  runtime::FakeLoop loop_;
  database::testing::TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{4};
  std::unique_ptr<repo::DbHelper> repo_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  l10n::Language language_ = l10n::Language::en;
  int geo_calls_ = 0;
  RecordingCore core_;
  RuleFileApi api_;
  AnswerPicker picker_;
  // Owner of the tasks that the helpers spawn.
  runtime::Lifetime life_;
};

// Returns a copy, so the row stays usable as the "old" side of an edit after the cubit has emitted
// a new list. A missing name records a failure and yields an empty row instead of stopping the
// test.
template <class Row>
Row Named(const std::vector<Row>& rows, const std::string& name) {
  for (const auto& r : rows) {
    if (r.name == name) return r;
  }
  ADD_FAILURE() << "no set " << name;
  return {};
}

database::AtomicDomainSet SmallNamed(const std::string& name) {
  database::AtomicDomainSet s;
  s.name = name;
  return s;
}
kivo::geo::GreatDomainSetConfig GreatNamed(const std::string& name, const std::string& opposite) {
  kivo::geo::GreatDomainSetConfig c;
  c.set_name(name);
  c.set_opposite_name(opposite);
  return c;
}
database::AppSet AppNamed(const std::string& name) {
  database::AppSet s;
  s.name = name;
  return s;
}

// One table of cases runs against one database, in order, so an accepted write is still there for
// the cases after it. The order matters: "other" has to be tried while it is still the opposite
// name of "big", because a later case replaces that opposite name with "a".
TEST_F(SetHoldersTest, NamesAreCheckedBeforeAnyWrite) {
  Small("a");
  Great("big", "other");
  SmallIp("ip");
  App("apps");
  DomainSetListCubit domains(loop_, Deps());
  AppSetListCubit apps(loop_, Deps());
  SetPageCubit page(loop_, Deps());
  Settle();
  // A new database holds the "Fallback" set.
  ASSERT_EQ(domains.State().smalls.size(), 2u);
  ASSERT_EQ(domains.State().greats.size(), 1u);
  // These copies stand for the set being edited. Passing one as the first argument means an edit,
  // while {} means a new set; that is why "a" may keep its own name but a second "a" is refused.
  const auto a = Named(domains.State().smalls, "a");
  const auto big = domains.State().greats[0];
  const std::string duplicate = "Set name cannot be duplicated";

  // A refused case must show the duplicate notice and leave the row counts alone. A case that is
  // not refused but has no table, the cancelled dialog, must show nothing and write nothing.
  struct Case {
    const char* what;
    // A function that makes the task, not the task itself, so that the operation begins when its
    // turn in the loop comes.
    std::function<Task<void>()> op;
    bool refused;
    std::string table;  // where an accepted name lands
    std::string name;
  };
  const std::vector<Case> cases = {
      {"a small set named as a small one", [&] { return domains.saveSmall({}, SmallNamed("a")); },
       true, "", ""},
      {"a small set named as a large one",
       [&] { return domains.saveSmall({}, SmallNamed("big")); }, true, "", ""},
      {"a small set renamed to a large one's name",
       [&] { return domains.saveSmall(a, SmallNamed("big")); }, true, "", ""},
      {"a small set keeping its own name", [&] { return domains.saveSmall(a, SmallNamed("a")); },
       false, "atomic_domain_sets", "a"},
      {"a small domain set named as an IP set",
       [&] { return domains.saveSmall({}, SmallNamed("ip")); }, false, "atomic_domain_sets", "ip"},
      {"a large set named as another's opposite",
       [&] { return domains.saveGreat({}, GreatNamed("other", "")); }, true, "", ""},
      {"a large set named as a small one",
       [&] { return domains.saveGreat({}, GreatNamed("a", "")); }, true, "", ""},
      {"a large set keeping its name, its opposite any set's name",
       [&] { return domains.saveGreat(big, GreatNamed("big", "a")); }, false,
       "great_domain_sets", "big"},
      {"an app set named as a domain set", [&] { return apps.save({}, AppNamed("a")); }, false,
       "app_sets", "a"},
      {"an app set named as an app set", [&] { return apps.save({}, AppNamed("apps")); }, true,
       "", ""},
      {"Add Set with a name any kind uses",
       [&] { return page.addSet(ClashRuleSetResult{{"https://r.example.org/x"}, "ip"}); }, true,
       "", ""},
      {"a cancelled dialog", [&] { return domains.saveSmall({}, std::nullopt); }, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The four counts come back as a single line, so comparing one string covers the four tables
    // at once.
    const std::string before = Query(
        "SELECT (SELECT count(*) FROM atomic_domain_sets), (SELECT count(*) FROM "
        "great_domain_sets), (SELECT count(*) FROM app_sets), (SELECT count(*) FROM "
        "atomic_ip_sets)");
    AwaitVoid(c.op());
    // The snacks are drained on each pass, so a notice from one case cannot be counted for the
    // next.
    EXPECT_EQ(Snacks(), c.refused ? Strings{duplicate} : Strings{});
    if (c.refused || c.table.empty()) {
      EXPECT_EQ(Query("SELECT (SELECT count(*) FROM atomic_domain_sets), (SELECT count(*) FROM "
                      "great_domain_sets), (SELECT count(*) FROM app_sets), (SELECT count(*) "
                      "FROM atomic_ip_sets)"),
                before);
    } else {
      // Exactly one row is expected. For an edit such as "a" saved as "a" this shows that the row
      // was replaced and not added a second time.
      EXPECT_EQ(Query("SELECT count(*) FROM " + c.table + " WHERE name = '" + c.name + "'"),
                "1\n");
    }
  }
  // The large set's own opposite name was any text; it is kept with its row.
  EXPECT_EQ(Query("SELECT opposite_name FROM great_domain_sets WHERE name = 'big'"), "a\n");
}

TEST_F(SetHoldersTest, AddSetWritesThreeSetsAndFetchesTheirFiles) {
  SetPageCubit page(loop_, Deps());
  Settle();
  // One dialog result with one name and one list of URLs fans out into an app set, a domain set
  // and an IP set.
  AwaitVoid(page.addSet(ClashRuleSetResult{{"https://r.example.org/x.yaml"}, "rules"}));
  EXPECT_TRUE(Snacks().empty());
  for (const char* table : {"app_sets", "atomic_domain_sets", "atomic_ip_sets"}) {
    SCOPED_TRACE(table);
    // The URL list is stored as JSON text in one column, so even a single URL appears inside
    // brackets and quotes.
    EXPECT_EQ(Query(std::string("SELECT name, clash_rule_urls FROM ") + table +
                    " WHERE name = 'rules'"),
              "rules|[\"https://r.example.org/x.yaml\"]\n");
  }
  // SQLite prints the two flags as 0, and the two IS NULL tests as 1: a set made from rule files
  // carries neither a geosite code nor a geo URL.
  EXPECT_EQ(Query("SELECT inverse, use_bloom_filter, geosite_config IS NULL, geo_url IS NULL "
                  "FROM atomic_domain_sets WHERE name = 'rules'"),
            "0|0|1|1\n");
  // Three sets are written but the geo data is asked for once, after the writes.
  EXPECT_EQ(geo_calls_, 1);
}

// The three writes are separate and not one transaction. The app set and the domain set come first
// and stay when the IP set fails.
TEST_F(SetHoldersTest, AnAddSetThatFailsMidwayKeepsWhatItWrote) {
  SetPageCubit page(loop_, Deps());
  Settle();
  // The third write fails: its table is gone (a damaged file).
  Query("DROP TABLE atomic_ip_sets");
  Settle();
  AwaitVoid(page.addSet(ClashRuleSetResult{{"https://r.example.org/y"}, "late"}));
  const Strings snacks = Snacks();
  ASSERT_EQ(snacks.size(), 1u);
  // The notice carries the database's own message, which names the table that could not be
  // written.
  EXPECT_NE(snacks[0].find("atomic_ip_sets"), std::string::npos) << snacks[0];
  EXPECT_EQ(Query("SELECT count(*) FROM app_sets WHERE name = 'late'"), "1\n");
  EXPECT_EQ(Query("SELECT count(*) FROM atomic_domain_sets WHERE name = 'late'"), "1\n");
  // The geo request comes after the last write, so a failure on the way there leaves it out.
  EXPECT_EQ(geo_calls_, 0);
}

// The counter is checked after each save, so every step shows whether that one kind of set asked
// for geo data. It goes 1, 2, 3 for a small domain set, a small IP set and an app set, then stays
// at 3 for the two large ones.
TEST_F(SetHoldersTest, GeoDataFollowsSmallAndAppSetWritesNotLargeOnes) {
  DomainSetListCubit domains(loop_, Deps());
  IpSetListCubit ips(loop_, Deps());
  AppSetListCubit apps(loop_, Deps());
  Settle();
  AwaitVoid(domains.saveSmall({}, SmallNamed("s")));
  EXPECT_EQ(geo_calls_, 1);
  database::AtomicIpSet ip;
  ip.name = "i";
  AwaitVoid(ips.saveSmall({}, ip));
  EXPECT_EQ(geo_calls_, 2);
  AwaitVoid(apps.save({}, AppNamed("x")));
  EXPECT_EQ(geo_calls_, 3);
  AwaitVoid(domains.saveGreat({}, GreatNamed("g", "")));
  kivo::geo::GreatIPSetConfig gip;
  gip.set_name("gi");
  AwaitVoid(ips.saveGreat({}, gip));
  EXPECT_EQ(geo_calls_, 3);
  // Shows that the large set was really stored, so the unchanged counter does not come from a save
  // that did nothing.
  EXPECT_EQ(Query("SELECT name FROM great_ip_sets"), "gi\n");
}

// A set's name is used in two places with different results on a rename: item rows follow the new
// name, while a large set's member list keeps the old one.
TEST_F(SetHoldersTest, RenamingASmallSetKeepsItsItemsAndTheRulesNamingIt) {
  Small("old");
  Great("big", "");
  Must(repo_->addGeoDomain("old", D(Domain::Full, "a.test")));
  kivo::geo::GreatDomainSetConfig c = GreatNamed("big", "");
  // The member is recorded by name inside the large set's config, not as a row that points at the
  // small set.
  c.add_in_names("old");
  Must(repo_->updateGreateDomainSet("big", c, "big"));
  DomainSetListCubit domains(loop_, Deps());
  Settle();
  AwaitVoid(domains.saveSmall(Named(domains.State().smalls, "old"), SmallNamed("new")));
  // The one item was added under "old" and is now found under "new", so it moved along with its
  // set.
  EXPECT_EQ(Query("SELECT domain_set_name FROM geo_domains"), "new\n");
  ASSERT_EQ(domains.State().greats.size(), 1u);
  // The rename does not rewrite configs that mention the set, so the large set still lists "old".
  EXPECT_EQ(DomainSetListCubit::ConfigOf(domains.State().greats[0]).in_names(0), "old");
}

// Covers two things the lists decide by name: which set is selected, and which sets count as built
// in. The second depends on the current language.
TEST_F(SetHoldersTest, SelectionAndBuiltInSets) {
  Small("自定义直连");
  Small("Custom Direct");
  App("Proxy");
  App("mine");
  DomainSetListCubit domains(loop_, Deps());
  AppSetListCubit apps(loop_, Deps());
  Settle();
  // The first set is selected when nothing is; a selection stays across emissions.
  EXPECT_EQ(domains.State().selected, domains.State().smalls[0].name);
  // Selects a set other than the default, then adds one more so that the stream emits again.
  // Keeping the selection would prove nothing if the first set were the selected one.
  domains.select("Custom Direct");
  Small("later");
  Settle();
  EXPECT_EQ(domains.State().selected, "Custom Direct");
  // The four are "Fallback" from the new database, the two custom ones above and "later".
  EXPECT_EQ(domains.State().smalls.size(), 4u);

  EXPECT_TRUE(domains.isBuiltIn("Custom Direct"));
  // No set of this name was stored. The check compares the name with the built-in names in the
  // current language and does not look into the list.
  EXPECT_TRUE(domains.isBuiltIn("Custom Proxy"));
  EXPECT_FALSE(domains.isBuiltIn("自定义直连"));
  EXPECT_TRUE(apps.isBuiltIn("Proxy"));
  EXPECT_TRUE(apps.isBuiltIn("Direct"));
  EXPECT_FALSE(apps.isBuiltIn("mine"));
  // The same cubits now answer for Chinese, without being rebuilt, because the language is asked
  // for on each check.
  language_ = l10n::Language::zh;
  EXPECT_TRUE(domains.isBuiltIn("自定义直连"));
  EXPECT_FALSE(domains.isBuiltIn("Custom Direct"));
  EXPECT_FALSE(apps.isBuiltIn("Proxy"));

  // A non-built-in set of the other language's name deletes.
  language_ = l10n::Language::en;
  // In English this name is an ordinary one, so the set can be removed.
  AwaitVoid(domains.removeSmall("自定义直连"));
  EXPECT_EQ(Query("SELECT count(*) FROM atomic_domain_sets WHERE name = '自定义直连'"), "0\n");
}

// An app set's removal shows before it is stored, and a rename of the selected set takes the
// selection with it.
TEST_F(SetHoldersTest, AnAppSetLeavesTheListAtOnceAndItsEditFollowsTheSelection) {
  App("one");
  App("two");
  AppSetListCubit apps(loop_, Deps());
  Settle();
  ASSERT_EQ(apps.State().selected, "one");
  // The set being renamed is the selected one. Without following the rename, the selection would
  // name a set that no longer exists.
  AwaitVoid(apps.save(apps.State().sets[0], AppNamed("uno")));
  EXPECT_EQ(apps.State().selected, "uno");
  EXPECT_EQ(Query("SELECT name FROM app_sets ORDER BY name"), "two\nuno\n");

  // Returns without a task to await, and the state is read before the loop has run again, so the
  // shorter list can only come from remove() itself.
  apps.remove("two");
  // Gone from the shown list before the database has heard of it.
  ASSERT_EQ(apps.State().sets.size(), 1u);
  EXPECT_EQ(apps.State().sets[0].name, "uno");
  Settle();
  EXPECT_EQ(Query("SELECT name FROM app_sets"), "uno\n");
}

// The core must not learn of a domain that the database refused, so each refusal is followed by a
// look at the recorded calls.
TEST_F(SetHoldersTest, ManualDomainsReachTheCoreOnlyOnceStored) {
  Small("Custom Direct");
  DomainItemsCubit items(loop_, Items(), core_, "Custom Direct");
  Settle();
  AwaitVoid(items.addManual(D(Domain::Full, "direct.test")));
  EXPECT_EQ(core_.calls, Strings{"add Custom Direct direct.test"});
  // A duplicate is refused by the database: nothing is told, nothing shown.
  AwaitVoid(items.addManual(D(Domain::Full, "direct.test")));
  EXPECT_EQ(core_.calls, Strings{"add Custom Direct direct.test"});
  EXPECT_TRUE(Snacks().empty());
  // A set that is gone refuses likewise.
  items.setName("missing");
  AwaitVoid(items.addManual(D(Domain::Full, "x.test")));
  // Still the single call from the first add; the set "missing" has no row, so the add ends before
  // the core is reached.
  EXPECT_EQ(core_.calls.size(), 1u);
  items.setName("Custom Direct");
  Settle();

  // Added in another order than the groups have, so the checks below depend on sorting by type and
  // not on the order of arrival.
  AwaitVoid(items.addManual(D(Domain::Regex, "^r")));
  AwaitVoid(items.addManual(D(Domain::Plain, "kw")));
  AwaitVoid(items.addManual(D(Domain::RootDomain, "root.test")));
  // Groups in the editor's order: Plain, RootDomain, Full, Regex.
  const auto& groups = items.State().groups;
  ASSERT_EQ(groups[0].size(), 1u);
  EXPECT_EQ(groups[0][0].geoDomain.value(), "kw");
  EXPECT_EQ(groups[1][0].geoDomain.value(), "root.test");
  EXPECT_EQ(groups[2][0].geoDomain.value(), "direct.test");
  EXPECT_EQ(groups[3][0].geoDomain.value(), "^r");

  // Drops the four recorded adds, so the next comparison holds the removal alone.
  core_.calls.clear();
  // The argument refers to a row inside the current state, which is replaced when the removal
  // reaches the stream. The editor copies the row into its tasks before that can happen.
  items.remove(groups[2][0]);
  Settle();
  EXPECT_EQ(core_.calls, Strings{"remove Custom Direct direct.test"});
  // Four domains were stored, one of each type, and one has been removed.
  EXPECT_EQ(Query("SELECT count(*) FROM geo_domains"), "3\n");
}

// An import goes to the database as one batch, so a single row that cannot be stored leaves none
// of the batch behind.
TEST_F(SetHoldersTest, ImportsStoreAllOrNothing) {
  Small("s");
  App("apps");
  DomainItemsCubit domains(loop_, Items(), core_, "s");
  AppItemsCubit apps(loop_, Items(), "apps");
  Settle();

  *api_.parsed.add_domains() = D(Domain::Full, "a.test");
  *api_.parsed.add_domains() = D(Domain::RootDomain, "b.test");
  // One message is reused for the three values; appending it to the response copies it, so a later
  // set_value does not change the earlier entries.
  AppId id;
  id.set_type(AppId::Keyword);
  for (const char* v : {"ssh", "curl", "git"}) {
    id.set_value(v);
    *api_.parsed.add_app_ids() = id;
  }
  // Both editors get the same parsed answer and take their own part: two domains for one, three
  // application ids for the other.
  AwaitVoid(domains.importContent("payload"));
  AwaitVoid(apps.importContent("payload"));
  EXPECT_TRUE(Snacks().empty());
  EXPECT_EQ(Query("SELECT count(*) FROM geo_domains"), "2\n");
  EXPECT_EQ(Query("SELECT count(*) FROM apps"), "3\n");
  // Imported domains are not told to the core.
  EXPECT_TRUE(core_.calls.empty());

  // Each case rearranges the shared API answer. The stored count stays at two throughout, so the
  // cases differ just in whether a notice appears.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool snack;
  };
  const std::vector<Case> cases = {
      {"a domain the set has, beside a new one",
       [&] {
         // The new domain is listed before the known one. The clash then comes after a row that
         // could have been stored alone, so a count of two shows that this row was dropped as
         // well.
         api_.parsed.clear_domains();
         *api_.parsed.add_domains() = D(Domain::Full, "new.test");
         *api_.parsed.add_domains() = D(Domain::Full, "a.test");
       },
       true},
      {"the same new domain twice",
       [&] {
         // Neither row is in the database beforehand; the clash lies within the batch itself.
         api_.parsed.clear_domains();
         *api_.parsed.add_domains() = D(Domain::Full, "twice.test");
         *api_.parsed.add_domains() = D(Domain::Full, "twice.test");
       },
       true},
      {"a file without domains", [&] { api_.parsed.clear_domains(); }, false},
      {"a file the core cannot parse", [&] { api_.error = "INVALID_ARGUMENT: bad rule"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before arrange(), because a failing case sets it again and it must not reach the
    // following ones.
    api_.error.clear();
    c.arrange();
    AwaitVoid(domains.importContent("payload"));
    EXPECT_EQ(Snacks().size(), c.snack ? 1u : 0u);
    EXPECT_EQ(Query("SELECT count(*) FROM geo_domains"), "2\n");
  }
  // The last case left the error set, and it would answer the next import instead of the parsed
  // rules. The application ids are still the first three, since the cases changed the domains
  // alone.
  api_.error.clear();
  // The same three applications again: the unique-row error, nothing stored.
  AwaitVoid(apps.importContent("payload"));
  const Strings snacks = Snacks();
  ASSERT_EQ(snacks.size(), 1u);
  // SQLite's text for a broken uniqueness rule contains this word, so the failure is known to come
  // from the duplicate rows and not from parsing.
  EXPECT_NE(snacks[0].find("UNIQUE"), std::string::npos) << snacks[0];
  EXPECT_EQ(Query("SELECT count(*) FROM apps"), "3\n");
}

TEST_F(SetHoldersTest, FilesArePickedForProgramsAndRuleFiles) {
  App("apps");
  AppItemsCubit apps(loop_, Items(), "apps");
  Settle();
  picker_.answer = "/usr/bin/ssh";
  // Starts its write in the background and returns, so the state is settled before the picker is
  // used again.
  apps.addProgramFile();
  Settle();
  apps.addProgramFile();  // the same program again adds nothing
  Settle();
  EXPECT_EQ(picker_.titles[0], "Select an application");
  ASSERT_EQ(apps.State().rows.size(), 1u);
  EXPECT_EQ(apps.State().rows[0].appId.type(), AppId::Exact);
  // Groups are indexed by the numeric value of the id's type, and Exact has the value 2.
  EXPECT_EQ(apps.State().groups[2].size(), 1u);
  // The row has no display name of its own, so the title is the path from the id.
  EXPECT_EQ(AppItemsCubit::Title(apps.State().rows[0]), "/usr/bin/ssh");
  EXPECT_TRUE(Snacks().empty());

  // The rule file's bytes go to the core's parser.
  const std::string file = dir_.File("rules.yaml");
  std::ofstream(file) << "payload:\n  - PROCESS-NAME,curl\n";
  picker_.answer = file;
  // The API answer holds no application ids in this test, so the import ends after parsing. What
  // is checked is the text that was sent.
  apps.importFromFile();
  Settle();
  ASSERT_EQ(api_.contents.size(), 1u);
  // Line breaks and indentation arrive unchanged; the parser gets the file's bytes as they are.
  EXPECT_EQ(api_.contents[0], "payload:\n  - PROCESS-NAME,curl\n");
  // A cancelled picker changes nothing.
  picker_.answer.reset();
  apps.importFromFile();
  apps.addProgramFile();
  Settle();
  // The count stays at one: without a path no file is read and nothing is sent for parsing.
  EXPECT_EQ(api_.contents.size(), 1u);
  EXPECT_EQ(apps.State().rows.size(), 1u);

  apps.remove(apps.State().rows[0]);
  Settle();
  EXPECT_EQ(Query("SELECT count(*) FROM apps"), "0\n");
}

// The list typed into the dialog is stored as one batch, so one known CIDR keeps the new ones
// beside it out too.
TEST_F(SetHoldersTest, CidrsAreAddedInOneStep) {
  SmallIp("ips");
  IpItemsCubit items(loop_, *repo_, "ips");
  Settle();
  // One entry per line, with IPv4 and IPv6 mixed and with or without a prefix length.
  auto three = ParseIpEntry("10.0.0.1\n10.0.0.0/24\n::1");
  ASSERT_FALSE(three.error);
  AwaitVoid(items.add(three.cidrs));
  EXPECT_EQ(items.State().rows.size(), 3u);
  // One of them again beside a new one: neither is stored, and nothing is shown.
  AwaitVoid(items.add(ParseIpEntry("10.0.0.2\n10.0.0.1").cidrs));
  EXPECT_EQ(items.State().rows.size(), 3u);
  // The same network written otherwise is another CIDR.
  AwaitVoid(items.add(ParseIpEntry("10.0.0.5/24").cidrs));
  EXPECT_EQ(items.State().rows.size(), 4u);
  EXPECT_TRUE(Snacks().empty());
  items.remove(items.State().rows[0]);
  Settle();
  EXPECT_EQ(items.State().rows.size(), 3u);
}

// Stands in for the geo service: records the files the assembly asks for and makes each one.
class TouchingGeoFiles final : public quarl_config::GeoFiles {
 public:
  explicit TouchingGeoFiles(std::string dir) : dir_(std::move(dir)) {}
  Task<quarl::Error> writeStaticGeo() override {
    calls.push_back("writeStaticGeo");
    Touch(quarl_config::SimplifiedGeositePath(dir_));
    Touch(quarl_config::SimplifiedGeoipPath(dir_));
    co_return quarl::Error();
  }
  Task<quarl::Error> downloadAndProcessGeo() override {
    calls.push_back("downloadAndProcessGeo");
    Touch(quarl_config::FullGeositePath(dir_));
    Touch(quarl_config::FullGeoipPath(dir_));
    co_return quarl::Error();
  }
  // The URL is recorded and the path is not; the path is visible later in the dumped config.
  Task<quarl::Error> downloadProxyFirst(std::string url, std::string path) override {
    calls.push_back("download " + url);
    Touch(path);
    co_return quarl::Error();
  }
  Strings calls;

 private:
  // Creates missing parent directories first, because opening an output file does not. The content
  // is a placeholder that makes the file exist and not be empty.
  static void Touch(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  std::string dir_;
};

// Sets made the way the set page makes them (forms, lists, item editors), a large set of small
// ones among them named in a rule by its opposite name, reach the core's geo section as the golden
// dump has them: every member collected once with its items and files, the large sets as written.
TEST_F(SetHoldersTest, LargeSetsOfSmallSetsReachTheCoreAsTheGoldenGeoDump) {
  // The sets are built through the same forms and cubits the page uses, so the dump also covers
  // what formData() makes of typed text.
  DomainSetListCubit domains(loop_, Deps());
  IpSetListCubit ips(loop_, Deps());
  AppSetListCubit apps(loop_, Deps());
  Settle();

  {
    // A code and a rule file URL typed but not added are saved with the set.
    SmallDomainSetForm ads(std::nullopt);
    ads.name = "Ads";
    ads.codeTyped = "category-ads-all";
    ads.urls.typed = "https://rules.example/ads.yaml";
    AwaitVoid(domains.saveSmall({}, ads.formData()));
    // A geo file of its own, an inverted match and a code are combined here, so the dump has to
    // carry the three together for one set.
    SmallDomainSetForm trackers(std::nullopt);
    trackers.name = "Trackers";
    trackers.codeTyped = "trackers";
    trackers.geoUrl = "https://geo.example/custom.dat";
    trackers.inverse = true;
    AwaitVoid(domains.saveSmall({}, trackers.formData()));
    SmallDomainSetForm allowed(std::nullopt);
    allowed.name = "Allowed";
    allowed.codeTyped = "cn";
    allowed.useBloomFilter = true;
    AwaitVoid(domains.saveSmall({}, allowed.formData()));
  }
  DomainItemsCubit items(loop_, Items(), core_, "Ads");
  Settle();
  AwaitVoid(items.addManual(D(Domain::Full, "ads.test")));
  // The same editor moves on to another set. Its earlier item stays with "Ads", since each add
  // uses the name current at that time.
  items.setName("Trackers");
  Settle();
  // Together with the Full domain given to "Ads", these cover the four kinds of domain rule.
  for (const Domain& d : {D(Domain::Plain, "track"), D(Domain::RootDomain, "tracker.test"),
                          D(Domain::Regex, "^t[0-9]+\\.test$")}) {
    AwaitVoid(items.addManual(d));
  }
  {
    // Opened without an existing set, so it describes a new one. Its members are given by name,
    // which is why the small sets were saved first.
    GreatDomainSetForm blocked(std::nullopt);
    blocked.name = "Blocked";
    blocked.oppositeName = "Not Blocked";
    blocked.Include("Ads");
    blocked.Include("Allowed");
    blocked.Include("Trackers");
    // Moved from the included list to the excluded one.
    blocked.Exclude("Allowed");
    AwaitVoid(domains.saveGreat({}, blocked.formData()));
  }

  {
    // Has no code, so its addresses come from the CIDRs added below; "CN IPs" is the opposite, a
    // code without CIDRs.
    SmallIpSetForm lan(std::nullopt);
    lan.name = "LAN";
    AwaitVoid(ips.saveSmall({}, lan.formData()));
    SmallIpSetForm cn(std::nullopt);
    cn.name = "CN IPs";
    cn.codeTyped = "cn";
    AwaitVoid(ips.saveSmall({}, cn.formData()));
  }
  IpItemsCubit cidrs(loop_, *repo_, "LAN");
  Settle();
  // A range, a single address and an IPv6 range, so both address families reach the dump.
  const IpEntryResult entry = ParseIpEntry("10.0.0.0/8\n192.168.1.1\nfd00::/8");
  ASSERT_FALSE(entry.error);
  AwaitVoid(cidrs.add(entry.cidrs));
  {
    GreatIpSetForm home(std::nullopt);
    home.name = "Home";
    home.oppositeName = "Away";
    home.Include("LAN");
    home.Exclude("CN IPs");
    AwaitVoid(ips.saveGreat({}, home.formData()));
  }

  {
    AppSetForm browsers(std::nullopt);
    browsers.name = "Browsers";
    AwaitVoid(apps.save({}, browsers.formData()));
  }
  AppItemsCubit programs(loop_, Items(), "Browsers");
  Settle();
  AppId firefox;
  firefox.set_type(AppId::Exact);
  firefox.set_value("/usr/bin/firefox");
  AwaitVoid(programs.addManual(firefox));
  // Failed saves would have left a notice by now. Refused items are merely logged, so a missing
  // one would show in the dump instead.
  ASSERT_TRUE(Snacks().empty());

  // The rules decide which sets are collected. Two of them use the opposite names "Not Blocked"
  // and "Away", which belong to no row of their own and have to be traced back to "Blocked" and
  // "Home".
  database::CustomRouteMode mode;
  mode.name = "Mode";
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(rules { rule_name: "not blocked" domain_tags: "Not Blocked" outbound_tag: "direct" }
           rules { rule_name: "away" dst_ip_tags: "Away" selector_tag: "代理" }
           rules { rule_name: "browsers" app_tags: "Browsers" outbound_tag: "direct" })pb",
      &mode.routerConfig));
  Must(repo_->addCustomRouteMode(mode));

  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  // Must equal the stored mode's name, since that is how the assembly is told which rules to use.
  prefs.setRoutingMode("Mode");
  outbound_repo::OutboundRepo outbounds(*provider_, ids_);
  TouchingGeoFiles geo(dir_.path());
  runtime::BlockingPool pool(1, "set-assembly-test");
  quarl_config::DbRoutingAssembly assembly(
      {prefs, *provider_, outbounds, geo, notices_, pool, dir_.path()});
  std::optional<quarl::Result<quarl_config::RouterGeo>> out;
  // Takes pointers as parameters instead of capturing, for the same reason as the wrappers in the
  // fixture. Both objects are locals of the test, which waits for the result before it leaves.
  auto run = [](quarl_config::DbRoutingAssembly* a,
                std::optional<quarl::Result<quarl_config::RouterGeo>>* o) -> Task<void> {
    // The geo section is built from the DNS config, so this comes first, and a failure here is
    // handed on as the final result.
    quarl::Result<kivo::dns::DnsConfig> dns = co_await a->getDnsConfig();
    if (!dns) {
      o->emplace(quarl::Err(dns.error()));
      co_return;
    }
    o->emplace(co_await a->getRouterGeoConfig(*dns));
  };
  runtime::Spawn(loop_, life_.Ref(), run(&assembly, &out));
  ASSERT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value()) << out->error().Message();
  // The general files come first, then one download per address: the rule file of "Ads" and the
  // geo file of "Trackers". The comparison is by order, and a repeated request would fail it too.
  EXPECT_EQ(geo.calls, (Strings{"writeStaticGeo", "downloadAndProcessGeo",
                                "download https://rules.example/ads.yaml",
                                "download https://geo.example/custom.dat"}));

  std::string dump;
  google::protobuf::TextFormat::Printer printer;
  // Keeps text outside ASCII readable in the golden file instead of writing it as escaped bytes.
  printer.SetUseUtf8StringEscaping(true);
  printer.PrintToString((*out)->geo, &dump);
  // The directory differs on each run, so a path like <dir>/x is dumped as $SUPPORT/x. The search
  // starts over after each replacement and ends because the replacement does not contain the
  // directory.
  for (size_t at = dump.find(dir_.path()); at != std::string::npos; at = dump.find(dir_.path())) {
    dump.replace(at, dir_.path().size(), "$SUPPORT");
  }
  const std::string name = "testdata/large_sets_geo.txt";
  // With this variable set the golden file is written anew and nothing is compared. The path is
  // relative, so it lands below the working directory of the test.
  if (std::getenv("KIVO_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    std::ofstream(name) << dump;
    return;
  }
  std::ifstream in(name);
  ASSERT_TRUE(in.good()) << name;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(dump, golden.str());
}

}  // namespace
}  // namespace corvane::rule_set

/*
 * Tests the fallback monitor with a recording store, a real geo object and a rule file in a
 * temporary folder. The fixture gives the monitor an io_context as its blocking executor, so
 * posted writes wait until the test runs it and results can be checked right after. Tests that
 * change the file path do so before NewMon, since Start reads it. The last test uses real threads
 * and the default pool instead.
 */
#include "app/fallbackmon/fallbackmon.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/geo/geo.h"
#include "app/quarlsqlite/database.h"
#include "common/log/log.h"
#include "common/testutil/testutil.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/geo/geo.pb.h"

namespace quarl::fallbackmon {
namespace {

namespace fs = std::filesystem;
using kivo::common::geo::Domain;

// Keeps each call as "domain@set" and then returns `fail`, so a call is recorded even when it is
// made to fail. No lock guards the vector, so the writes must run on one thread.
class RecordingDb final : public Db {
 public:
  Error AddGeoDomain(const std::string& domain, const std::string& set) override {
    added.push_back(domain + "@" + set);
    return fail;
  }
  std::vector<std::string> added;
  Error fail;
};

// Fills in what the monitor looks at: the id, the two places a domain can come from and the
// download counter, where a `down` of 0 means that nothing was received.
std::unique_ptr<session::Info> Session(session::ID id, net::Address target, std::string sniffed,
                                       uint64_t down) {
  auto info = std::make_unique<session::Info>();
  info->id = id;
  info->target = net::TCPDestination(std::move(target), net::Port(443));
  info->sniffed_domain = std::move(sniffed);
  info->session_down_counter = down;
  return info;
}

// A missing file reads as an empty string, so a comparison with "" also passes when there is no
// file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary folder, a geo object with the set "fallback" that already holds known.test, and a
// monitor whose writes run when the test runs `blocking_`.
class FallbackMonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fallbackmon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    kivo::geo::GeoConfig cfg;
    auto* set = cfg.add_atomic_domain_sets();
    set->set_name("fallback");
    auto* d = set->add_domains();
    d->set_type(Domain::RootDomain);
    d->set_value("known.test");
    auto g = geo::NewGeo(&cfg);
    ASSERT_TRUE(g) << g.error().Message();
    geo_ = std::shared_ptr<geo::Geo>(std::move(*g));
    setting_->db = db_;
    setting_->domain_set_name = "fallback";
    setting_->geo = geo_;
    setting_->local_file = (dir_ / "rules.txt").string();
  }
  void TearDown() override {
    // Closes the descriptor before the folder goes; mon_ is null in tests that never set it.
    if (mon_) mon_->Close();
    fs::remove_all(dir_);
  }
  void NewMon() {
    mon_ = std::make_shared<FallbackMon>(setting_, blocking_.get_executor());
    ASSERT_FALSE(mon_->Start());
  }
  // A session that fell back from `failed` and ended; the writes are run before it returns.
  void FallBackAndEnd(session::Info& info, const std::string& failed = "direct") {
    mon_->OnFallback(info, failed, "proxy");
    mon_->FlowSessionEnd(Context(), info, errors::New("reset"));
    // run() leaves the io_context stopped once its work is done; without restart() the next run()
    // would return at once and leave the posted writes undone.
    blocking_.restart();
    blocking_.run();
  }
  bool InGeo(const std::string& d) {
    auto m = geo_->MatchDomain(d, "fallback");
    return m && *m;
  }

  fs::path dir_;
  boost::asio::io_context blocking_;
  std::shared_ptr<RecordingDb> db_ = std::make_shared<RecordingDb>();
  std::shared_ptr<geo::Geo> geo_;
  std::shared_ptr<FallbackMonSetting> setting_ = std::make_shared<FallbackMonSetting>();
  std::shared_ptr<FallbackMon> mon_;
};

// All cases share one geo object, so the two that teach use different domains: one already learnt
// would match and get no line. A download of 1 is enough and 0 is not, and "direct2" shows that
// the tag is compared whole.
TEST_F(FallbackMonTest, WhichSessionsTeachADomain) {
  struct Case {
    const char* name;
    const char* failed;
    net::Address target;
    const char* sniffed;
    uint64_t down;
    const char* want;  // empty: nothing written
  } cases[] = {
      {"domain target", "direct", net::Address::Domain("Blocked.Test"), "", 10, "blocked.test"},
      {"ip target, sniffed", "direct", net::Address::IPv4({1, 2, 3, 4}), "sniffed.test", 1,
       "sniffed.test"},
      {"other failed handler", "proxy-a", net::Address::Domain("a.test"), "", 10, ""},
      {"tag only like direct", "direct2", net::Address::Domain("a.test"), "", 10, ""},
      {"nothing came back", "direct", net::Address::Domain("a.test"), "", 0, ""},
      {"no domain", "direct", net::Address::IPv4({1, 2, 3, 4}), "", 10, ""},
  };
  session::ID id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->added.clear();
    // Removed before NewMon so that Start creates the file anew; removed later, the monitor would
    // go on writing to the unlinked file.
    fs::remove(setting_->local_file);
    NewMon();
    auto info = Session(id++, c.target, c.sniffed, c.down);
    FallBackAndEnd(*info, c.failed);
    std::string want = c.want;
    if (want.empty()) {
      EXPECT_TRUE(db_->added.empty());
      EXPECT_EQ(ReadFile(setting_->local_file), "");
      continue;
    }
    EXPECT_EQ(db_->added, std::vector<std::string>{want + "@fallback"});
    EXPECT_EQ(ReadFile(setting_->local_file), "DOMAIN-SUFFIX," + want + "\n");
    EXPECT_TRUE(InGeo(want));
    EXPECT_TRUE(InGeo("www." + want));
    mon_->Close();
  }
}

// The store is written before the geo match is looked at, so its count shows each time a session
// teaches: 1 after the first end, still 1 after the repeated one, 2 after the next fallback.
TEST_F(FallbackMonTest, SessionIsForgottenAtItsEnd) {
  NewMon();
  auto info = Session(5, net::Address::Domain("a.test"), "", 10);
  FallBackAndEnd(*info);
  // Its second end (or a session that reuses the identifier) finds nothing.
  mon_->FlowSessionEnd(Context(), *info, Error());
  blocking_.restart();
  blocking_.run();
  EXPECT_EQ(db_->added.size(), 1u);
  // A packet session never falls back.
  mon_->OnFallback(*info, "direct", "proxy");
  // This hook does nothing, so the id stays noted and the FlowSessionEnd after it still teaches
  // the domain.
  mon_->PacketConnSessionEnd(Context(), *info, Error());
  mon_->FlowSessionEnd(Context(), *info, Error());
  blocking_.restart();
  blocking_.run();
  EXPECT_EQ(db_->added.size(), 2u);
}

TEST_F(FallbackMonTest, DomainAlreadyInTheSetGoesOnlyToTheStore) {
  NewMon();
  auto info = Session(1, net::Address::Domain("www.known.test"), "", 10);
  FallBackAndEnd(*info);
  EXPECT_EQ(db_->added, std::vector<std::string>{"www.known.test@fallback"});
  EXPECT_EQ(ReadFile(setting_->local_file), "");
  // Learnt once, not again.
  auto again = Session(2, net::Address::Domain("new.test"), "", 10);
  // The first end writes the line and then adds new.test to the set; the second finds the match
  // and skips the file.
  FallBackAndEnd(*again);
  FallBackAndEnd(*again);
  EXPECT_EQ(ReadFile(setting_->local_file), "DOMAIN-SUFFIX,new.test\n");
}

// With an empty path Start succeeds without opening anything, and AddDomain skips the file step
// together with the early return inside it.
TEST_F(FallbackMonTest, WithoutARuleFileTheStoreAndSetsStillLearn) {
  setting_->local_file.clear();
  NewMon();
  auto info = Session(1, net::Address::Domain("www.known.test"), "", 10);
  FallBackAndEnd(*info);
  auto other = Session(2, net::Address::Domain("other.test"), "", 10);
  FallBackAndEnd(*other);
  EXPECT_EQ(db_->added.size(), 2u);
  EXPECT_TRUE(InGeo("other.test"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FallbackMonTest, FailingStoreDoesNotStopTheOthers) {
  db_->fail = errors::New("database is locked");
  log::Capture cap(log::Level::kInfo);
  NewMon();
  auto info = Session(1, net::Address::Domain("a.test"), "", 10);
  FallBackAndEnd(*info);
  EXPECT_EQ(ReadFile(setting_->local_file), "DOMAIN-SUFFIX,a.test\n");
  EXPECT_TRUE(InGeo("a.test"));
  auto lines = cap.Lines();
  // A single line at info level also shows that the store's success message was not logged and
  // that the file and geo steps reported nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to add geo domain to fallback set"), std::string::npos);
  EXPECT_NE(lines[0].find("database is locked"), std::string::npos);
}

TEST_F(FallbackMonTest, DomainsThatWouldBreakTheRuleFileAreRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte and what follows it; as a plain C string the last entry would
  // end at "a.test", a valid name.
  const std::string bad[] = {"evil.test\nDOMAIN-SUFFIX,bank.test", "a.test\r", "a b.test",
                             "a,b.test", "a.test\0x"s};
  NewMon();
  session::ID id = 1;
  for (const std::string& d : bad) {
    SCOPED_TRACE(::testing::PrintToString(d));
    auto info = Session(id++, net::Address::IPv4({1, 2, 3, 4}), d, 10);
    FallBackAndEnd(*info);
  }
  // A sniffed domain with a line feed at the target's place too.
  auto info = Session(id++, net::Address::Domain("evil.test\nx"), "", 10);
  FallBackAndEnd(*info);
  EXPECT_TRUE(db_->added.empty());
  EXPECT_EQ(ReadFile(setting_->local_file), "");
}

// The umask is set so that the requested mode comes through whole: 0644 & ~022 is 0644, whereas a
// umask of 077 would leave 0600.
TEST_F(FallbackMonTest, RuleFileIsAppendedAndCreatedReadableByAll) {
  ::umask(022);
  {
    std::ofstream out(setting_->local_file);
    out << "DOMAIN-SUFFIX,earlier.test\n";
  }
  NewMon();
  auto info = Session(1, net::Address::Domain("a.test"), "", 10);
  FallBackAndEnd(*info);
  EXPECT_EQ(ReadFile(setting_->local_file), "DOMAIN-SUFFIX,earlier.test\nDOMAIN-SUFFIX,a.test\n");
  EXPECT_FALSE(mon_->Close());

  // The first file was made by the ofstream, so only one that Start creates itself can show the
  // mode.
  fs::remove(setting_->local_file);
  NewMon();
  struct stat st {};
  ASSERT_EQ(::stat(setting_->local_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// O_NOFOLLOW makes the open fail on the link, and the still empty target shows that nothing went
// through it.
TEST_F(FallbackMonTest, StartRefusesALinkOrAnUnopenableFile) {
  fs::path target = dir_ / "elsewhere";
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, setting_->local_file);
  auto mon = std::make_shared<FallbackMon>(setting_, blocking_.get_executor());
  Error err = mon->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(setting_->local_file), std::string::npos);
  EXPECT_EQ(ReadFile(target), "");

  // O_CREAT makes a file but not its missing parent folder, so this open fails as well.
  setting_->local_file = (dir_ / "missing" / "rules.txt").string();
  EXPECT_TRUE(std::make_shared<FallbackMon>(setting_, blocking_.get_executor())->Start());
}

// The monitor shares setting_ with the test and reads the set name at each write, so the name
// changed between the two sessions applies to the second without a new monitor.
TEST_F(FallbackMonTest, WritesIntoTheStoreFile) {
  fs::path path = dir_ / "store.db";
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE geo_domains (id INTEGER PRIMARY KEY AUTOINCREMENT, geo_domain BLOB, "
        "domain_set_name TEXT, note TEXT DEFAULT '')");
  }
  auto store = quarlsqlite::OpenSharedFile(path.string());
  ASSERT_TRUE(store) << store.error().Message();
  setting_->db = *store;
  NewMon();
  auto info = Session(1, net::Address::IPv4({1, 2, 3, 4}), "Learnt.Test", 10);
  FallBackAndEnd(*info);
  // A set name with SQL in it stays a value.
  setting_->domain_set_name = "x'); DROP TABLE geo_domains; --";
  auto other = Session(2, net::Address::Domain("other.test"), "", 10);
  FallBackAndEnd(*other);

  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT geo_domain, domain_set_name FROM geo_domains ORDER BY id");
  std::vector<std::pair<std::string, std::string>> rows;
  while (q.executeStep()) {
    Domain d;
    // The column holds an encoded rule, not text, so it is parsed back before the comparison.
    ASSERT_TRUE(d.ParseFromString(q.getColumn(0).getString()));
    EXPECT_EQ(d.type(), Domain::RootDomain);
    rows.emplace_back(d.value(), q.getColumn(1).getString());
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::make_pair(std::string("learnt.test"), std::string("fallback")));
  EXPECT_EQ(rows[1].first, "other.test");
  EXPECT_EQ(rows[1].second, setting_->domain_set_name);
  EXPECT_EQ(ReadFile(dir_ / "rules.txt"), "DOMAIN-SUFFIX,learnt.test\nDOMAIN-SUFFIX,other.test\n");
}

// Opening succeeds on a database without the table; the error comes only with the insert.
TEST_F(FallbackMonTest, StoreWithoutTheTableReportsTheError) {
  fs::path path = dir_ / "empty.db";
  SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  auto store = quarlsqlite::OpenSharedFile(path.string());
  ASSERT_TRUE(store);
  Error err = (*store)->AddGeoDomain("a.test", "fallback");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("geo_domains"), std::string::npos);
  EXPECT_FALSE(quarlsqlite::OpenSharedFile((dir_ / "missing" / "x.db").string()));
}

// Sessions end on many threads and the writes run on the shared blocking pool: every line arrives
// whole, once, and the geo set learns every domain.
TEST_F(FallbackMonTest, ConcurrentEndsWriteWholeLines) {
  // RecordingDb has no lock, and here the writes run on pool threads.
  setting_->db = nullptr;
  // No executor is given, so the writes go to the default blocking pool and not to blocking_.
  mon_ = std::make_shared<FallbackMon>(setting_);
  ASSERT_FALSE(mon_->Start());
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // The ids must differ, as the monitor tells sessions apart by them: t * 100 + i + 1 runs
        // from 1 to 400.
        auto info = Session(t * kEach + i + 1,
                            net::Address::Domain(fmt::format("host-{}-{}.test", t, i)), "", 1);
        mon_->OnFallback(*info, "direct", "proxy");
        mon_->FlowSessionEnd(Context(), *info, Error());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(setting_->local_file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  // Joining the threads only means that the writes were posted, so the test polls until 4 * 100 =
  // 400 lines are there.
  ASSERT_TRUE(testutil::Eventually([&] { return lines().size() >= kThreads * kEach; }));
  auto got = lines();
  // The pool may write in any order; sorting both sides still exposes a missing, doubled or broken
  // line.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      want.push_back(fmt::format("DOMAIN-SUFFIX,host-{}-{}.test", t, i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The set learns each domain just after its line.
  EXPECT_TRUE(
      testutil::Eventually([&] { return InGeo("host-3-99.test") && InGeo("host-0-0.test"); }));
}

}  // namespace
}  // namespace quarl::fallbackmon

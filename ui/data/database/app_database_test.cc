#include "ui/data/database/app_database.h"

#include "kivo/router/selector.pb.h"
#include "ui/data/database/testing.h"

#include <SQLiteCpp/Statement.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ui/utils/log.h"

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace corvane::database {
namespace {

using testing::Await;
using testing::Sqlite3;
using testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t Int(SQLite::Database& c, const std::string& sql) { return c.execAndGet(sql).getInt64(); }

class AppDatabaseTest : public ::testing::Test {
 protected:
  // Opens the database and waits for the opening.
  std::unique_ptr<AppDatabase> Open(OpenOptions options = {}) {
    auto db = std::make_unique<AppDatabase>(loop_, path_, std::move(options));
    auto probe = [](SQLite::Database& c) { return Int(c, "SELECT 1"); };
    Result<int64_t> one = Await(loop_, db->Run(probe));
    EXPECT_TRUE(one.has_value()) << one.error().Message();
    return db;
  }
  int64_t Query(AppDatabase& db, const std::string& sql) {
    auto read = [sql](SQLite::Database& c) { return Int(c, sql); };
    Result<int64_t> r = Await(loop_, db.Run(read));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(-1);
  }
  void Exec(AppDatabase& db, const std::string& sql) {
    auto write = [sql](SQLite::Database& c) { c.exec(sql); };
    Result<void> r = Await(loop_, db.Run(write));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  runtime::FakeLoop loop_;
  TempDir dir_;
  std::string path_ = dir_.File("quarl_database.sqlite");
};

TEST_F(AppDatabaseTest, FreshFileHasTheVersion15SchemaWalAndPrivateFiles) {
  auto db = Open();
  // While the connection is open the side files exist; all three are private.
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(Query(*db, "PRAGMA user_version"), 15);
  EXPECT_EQ(Query(*db, "PRAGMA foreign_keys"), 1);
  db.reset();

  EXPECT_EQ(Sqlite3(path_, ".schema"), ReadFile("testdata/schema_v15.sql"));
  EXPECT_EQ(Sqlite3(path_, "'PRAGMA user_version'"), "15\n");
  EXPECT_EQ(Sqlite3(path_, "'PRAGMA journal_mode'"), "wal\n");
}

TEST_F(AppDatabaseTest, ReopeningKeepsTheSchemaAndTheTriggersStayTwelve) {
  Open().reset();
  const std::string first = Sqlite3(path_, ".schema");
  Open().reset();
  EXPECT_EQ(Sqlite3(path_, ".schema"), first);
  EXPECT_EQ(Sqlite3(path_, "\"SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'\""),
            "12\n");
}

TEST_F(AppDatabaseTest, BuiltInRowsExistOnceAndComeBackWhenRenamed) {
  auto db = Open();
  EXPECT_EQ(Query(*db, "SELECT count(*) FROM outbound_handler_groups WHERE name = 'default'"), 1);
  EXPECT_EQ(Query(*db,
                  "SELECT count(*) FROM atomic_domain_sets WHERE name = 'Fallback' AND "
                  "use_bloom_filter = 0 AND inverse = 0 AND geosite_config IS NULL AND "
                  "clash_rule_urls IS NULL AND geo_url IS NULL AND updated_at IS NOT NULL"),
            1);
  auto selector = [](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT config FROM handler_selectors WHERE name = ?");
    q.bind(1, std::string(kProxySelector));
    if (!q.executeStep()) return std::string();
    return q.getColumn(0).getString();
  };
  Result<std::string> blob = Await(loop_, db->Run(selector));
  ASSERT_TRUE(blob.has_value());
  kivo::router::SelectorConfig config;
  ASSERT_TRUE(config.ParseFromString(*blob));
  EXPECT_EQ(config.strategy(), kivo::router::SelectorConfig::LEAST_PING);
  EXPECT_EQ(config.balance_strategy(), kivo::router::SelectorConfig::MEMORY);
  EXPECT_TRUE(config.filter().all());
  EXPECT_TRUE(config.tag().empty());

  // A user's change to the built-in selector survives; a renamed group is made again.
  Exec(*db, "UPDATE handler_selectors SET config = x'1801' WHERE name = '代理'");
  Exec(*db, "UPDATE outbound_handler_groups SET name = 'mine' WHERE name = 'default'");
  db.reset();
  db = Open();
  EXPECT_EQ(Query(*db, "SELECT count(*) FROM outbound_handler_groups"), 2);
  EXPECT_EQ(Query(*db, "SELECT count(*) FROM handler_selectors WHERE config = x'1801'"), 1);
}

// The stale-update triggers compare instants, whatever zone each text was written in.
TEST_F(AppDatabaseTest, StaleUpdatesAreSkippedByInstant) {
  auto db = Open();
  Exec(*db,
       "INSERT INTO dns_servers (updated_at, id, name) VALUES ('2026-01-01T09:00:00.000 +08:00', "
       "1, 'a')");  // 01:00 UTC
  struct Case {
    const char* updated_at;  // NULL: the update leaves the column alone
    bool applied;
  };
  const Case cases[] = {
      {"'2026-01-01T00:30:00.000Z'", false},       // older
      {"'2026-01-01T09:00:00.000 +08:00'", true},  // the same instant
      {"'2026-01-01T00:30:00.000 -01:00'", true},  // 01:30 UTC, though its text sorts first
      {"'2025-12-31T23:00:00.000 -03:30'", true},  // 02:30 UTC
      {"'2026-01-01T02:29:59.999Z'", false},       // older by a millisecond
      {nullptr, true},                             // no time written
      {"NULL", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "n" + std::to_string(++n);
    std::string sql = "UPDATE dns_servers SET name = '" + name + "'";
    if (c.updated_at) sql += std::string(", updated_at = ") + c.updated_at;
    Exec(*db, sql + " WHERE id = 1");
    EXPECT_EQ(Query(*db, "SELECT count(*) FROM dns_servers WHERE name = '" + name + "'"),
              c.applied ? 1 : 0)
        << (c.updated_at ? c.updated_at : "(none)");
  }
}

TEST_F(AppDatabaseTest, ATransactionIsOneJobAndRollsBackOnFailure) {
  auto db = Open();
  auto failing = [](SQLite::Database& c) -> Result<int> {
    c.exec("INSERT INTO common_ssh_keys (name) VALUES ('k')");
    return quarl::Err(quarl::errors::New("refused"));
  };
  Result<int> r = Await(loop_, db->Transaction(failing));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "refused");
  EXPECT_EQ(Query(*db, "SELECT count(*) FROM common_ssh_keys"), 0);

  auto throwing = [](SQLite::Database& c) {
    c.exec("INSERT INTO common_ssh_keys (name) VALUES ('k')");
    c.exec("INSERT INTO common_ssh_keys (name) VALUES ('k')");  // UNIQUE
  };
  Result<void> dup = Await(loop_, db->Transaction(throwing));
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().Message().find("SQLITE_CONSTRAINT, code 2067"), std::string::npos)
      << dup.error().Message();
  EXPECT_EQ(Query(*db, "SELECT count(*) FROM common_ssh_keys"), 0);

  auto good = [](SQLite::Database& c) -> Result<int64_t> {
    c.exec("INSERT INTO common_ssh_keys (name) VALUES ('k')");
    return c.getLastInsertRowid();
  };
  Result<int64_t> id = Await(loop_, db->Transaction(good));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 1);
}

TEST_F(AppDatabaseTest, JobsRunInTheOrderGiven) {
  auto db = Open();
  std::vector<int> order;
  std::vector<std::optional<Result<void>>> done(20);
  for (int i = 0; i < 20; ++i) {
    auto job = [i, &order](SQLite::Database& c) {
      c.exec("INSERT INTO common_ssh_keys (name) VALUES ('k" + std::to_string(i) + "')");
      order.push_back(i);  // the database thread is the only writer
    };
    runtime::Spawn(loop_, testing::Collect<Result<void>>(db->Run(job), &done[i]));
  }
  ASSERT_TRUE(loop_.RunUntil([&] { return done.back().has_value(); }));
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(Query(*db, "SELECT max(id) FROM common_ssh_keys WHERE name = 'k19'"), 20);
}

TEST_F(AppDatabaseTest, OpeningFailuresReachEveryJob) {
  // A file of another build's newer version is refused and left as it was.
  Sqlite3(path_, "'PRAGMA user_version = 16'");
  auto db = std::make_unique<AppDatabase>(loop_, path_);
  auto probe = [](SQLite::Database& c) { return Int(c, "SELECT 1"); };
  Result<int64_t> r = Await(loop_, db->Run(probe));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("no upgrade from version 16"), std::string::npos);
  Result<int64_t> again = Await(loop_, db->Run(probe));
  EXPECT_FALSE(again.has_value());
  db.reset();
  EXPECT_EQ(Sqlite3(path_, "'PRAGMA user_version'"), "16\n");

  // A file of random bytes names SQLite's code, which recovery looks for.
  const std::string junk = dir_.File("junk.sqlite");
  {
    std::ofstream out(junk, std::ios::binary);
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919 + 13) % 251));
  }
  AppDatabase bad(loop_, junk);
  Result<int64_t> broken = Await(loop_, bad.Run(probe));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message().find("SQLITE_NOTADB"), std::string::npos)
      << broken.error().Message();
}

TEST_F(AppDatabaseTest, AnUpgradeStepRunsInOneTransactionAndItsFailureKeepsTheVersion) {
  Open().reset();
  Sqlite3(path_, "'PRAGMA user_version = 14'");
  OpenOptions failing;
  failing.upgrade = [](SQLite::Database& c, int from) {
    EXPECT_EQ(from, 14);
    c.exec("DELETE FROM outbound_handler_groups");
    return quarl::errors::New("step failed");
  };
  {
    AppDatabase db(loop_, path_, failing);
    auto probe = [](SQLite::Database& c) { return Int(c, "SELECT 1"); };
    EXPECT_FALSE(Await(loop_, db.Run(probe)).has_value());
  }
  EXPECT_EQ(Sqlite3(path_, "'PRAGMA user_version'"), "14\n");
  EXPECT_EQ(Sqlite3(path_, "'SELECT name FROM outbound_handler_groups'"), "default\n");

  OpenOptions passing;
  passing.upgrade = [](SQLite::Database&, int) { return quarl::Error(); };
  auto db = Open(passing);
  EXPECT_EQ(Query(*db, "PRAGMA user_version"), 15);
}

// Runs `body` as an ordinary user (uid and gid 65534) in a child process, for rules that root's
// rights would hide; the child's findings, one a line (empty when every check held). The child
// makes its own loop: nothing of the parent's threads is used in it.
std::string AsOrdinaryUser(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string found;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      found = "cannot become uid 65534";
    } else {
      found = body();
    }
    (void)!::write(fds[1], found.data(), found.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string found;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) found.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) found += "the child ended by a signal\n";
  return found;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// What an opening cannot write to fails it, says why, and writes nothing; every opening narrows the
// files' modes to the owner's.
TEST(AppDatabaseFilesTest, UnwritableFilesFailWithTheirReasonAndModesAreNarrowed) {
  TempDir dir;
  ::chown(dir.path().c_str(), 65534, 65534);
  const std::string found = AsOrdinaryUser([&dir] {
    std::string out;
    auto expect = [&out](bool ok, const std::string& what) {
      if (!ok) out += what + "\n";
    };
    runtime::FakeLoop loop;
    auto open = [&loop](const std::string& path) -> Result<int64_t> {
      AppDatabase db(loop, path);
      auto probe = [](SQLite::Database& c) { return Int(c, "SELECT 1"); };
      auto r = Await(loop, db.Run(probe));
      return r ? Result<int64_t>(*r) : quarl::Err(r.error());
    };
    const std::string base = dir.path();
    struct Case {
      std::string name;
      std::function<std::string()> make;  // the database path, prepared
      std::string error_start;            // what the error begins with
    };
    const std::vector<Case> cases = {
        {"a 0400 file",
         [&] {
           const std::string p = base + "/ro/quarl_database.sqlite";
           std::filesystem::create_directories(base + "/ro");
           (void)open(p);
           ::chmod(p.c_str(), 0400);
           return p;
         },
         "The database file is read-only: " + base + "/ro/quarl_database.sqlite"},
        {"a folder at the database path",
         [&] {
           const std::string p = base + "/folder/quarl_database.sqlite";
           std::filesystem::create_directories(p);
           return p;
         },
         "The database path is not a file: " + base + "/folder/quarl_database.sqlite"},
        {"a folder where the side files cannot be made",
         [&] {
           const std::string p = base + "/nowal/quarl_database.sqlite";
           std::filesystem::create_directories(base + "/nowal");
           (void)open(p);
           ::chmod((base + "/nowal").c_str(), 0500);
           return p;
         },
         ""},
    };
    for (const Case& c : cases) {
      const std::string path = c.make();
      const std::string before = ReadFile(path);
      Result<int64_t> r = open(path);
      expect(!r.has_value(), c.name + ": the opening failed");
      if (r.has_value()) continue;
      const std::string text = r.error().Message();
      expect(text.starts_with(c.error_start), c.name + ": " + text);
      expect(c.error_start.empty() == (text.find("SQLITE_") != std::string::npos),
             c.name + ": SQLite's own text only where SQLite refused: " + text);
      expect(ReadFile(path) == before, c.name + ": the file is unchanged");
      expect(!std::filesystem::exists(path + "-wal"), c.name + ": no -wal was made");
    }
    ::chmod((base + "/nowal").c_str(), 0700);

    // Modes: narrowed to the owner's bits, never widened.
    const std::string p = base + "/modes/quarl_database.sqlite";
    std::filesystem::create_directories(base + "/modes");
    (void)open(p);
    ::chmod(p.c_str(), 0664);
    expect(open(p).has_value(), "a 0664 file opens");
    expect(ModeOf(p) == 0600, "a 0664 file is narrowed to 0600: " + std::to_string(ModeOf(p)));
    return out;
  });
  EXPECT_EQ(found, "");
}

// Hands the log lines to the test as they are written.
class LinesOutput final : public utils::LogOutput {
 public:
  explicit LinesOutput(std::function<void(const std::string&)> on_line)
      : on_line_(std::move(on_line)) {}
  void Write(utils::Level, const std::vector<std::string>& lines) override {
    for (const std::string& line : lines) on_line_(line);
  }
  void Close() override {}

 private:
  std::function<void(const std::string&)> on_line_;
};

// The built-in rows are tried five times; only a lock waits between tries. Without them the
// opening fails and the file keeps its version, so that the next opening makes them.
TEST_F(AppDatabaseTest, BuiltInRowsAreTriedFiveTimes) {
  struct Case {
    const char* refusal;
    int waits;
  };
  for (const Case& c : {Case{"refused", 0}, Case{"database is locked", 4}}) {
    Open().reset();
    ASSERT_EQ(Sqlite3(path_, std::string("\"DELETE FROM outbound_handler_groups; CREATE TRIGGER "
                                         "no_groups BEFORE INSERT ON outbound_handler_groups "
                                         "BEGIN SELECT RAISE(ABORT, '") +
                                 c.refusal + "'); END; PRAGMA user_version = 0;\""),
              "");
    std::vector<std::chrono::milliseconds> waits;
    OpenOptions options;
    options.wait = [&waits](std::chrono::milliseconds d) { waits.push_back(d); };
    {
      AppDatabase db(loop_, path_, options);
      auto probe = [](SQLite::Database& c) { return Int(c, "SELECT 1"); };
      Result<int64_t> r = Await(loop_, db.Run(probe));
      ASSERT_FALSE(r.has_value()) << c.refusal;
      EXPECT_NE(r.error().Message().find(c.refusal), std::string::npos) << r.error().Message();
    }
    EXPECT_EQ(waits,
              std::vector<std::chrono::milliseconds>(c.waits, std::chrono::milliseconds(200)))
        << c.refusal;
    EXPECT_EQ(Sqlite3(path_, "'PRAGMA user_version'"), "0\n");
    Sqlite3(path_, "'DROP TRIGGER no_groups'");
    auto db = Open();
    EXPECT_EQ(Query(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(Query(*db, "PRAGMA user_version"), 15);
    EXPECT_EQ(Query(*db, "SELECT count(*) FROM outbound_handler_groups"), 1);
    db.reset();
    std::filesystem::remove(path_);
  }
}

// Version 15 is stored only once the tables, the built-in rows and the triggers all exist.
TEST_F(AppDatabaseTest, TheVersionIsStoredOnlyWhenEveryStepSucceeded) {
  auto tables = [this] {
    return Sqlite3(path_,
                   "\"SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT "
                   "LIKE 'sqlite_%'\"");
  };
  // Three failed creations (a view where a table belongs refuses its trigger): the opening fails
  // and the file stays at version 0, with no half schema.
  ASSERT_EQ(Sqlite3(path_, "'CREATE VIEW outbound_handlers AS SELECT 1 AS id'"), "");
  std::vector<std::chrono::milliseconds> waits;
  OpenOptions options;
  options.wait = [&waits](std::chrono::milliseconds d) { waits.push_back(d); };
  {
    AppDatabase db(loop_, path_, options);
    auto probe = [](SQLite::Database& c) { return Int(c, "SELECT 1"); };
    Result<int64_t> r = Await(loop_, db.Run(probe));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("outbound_handlers"), std::string::npos)
        << r.error().Message();
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                           std::chrono::milliseconds(200)}));
  EXPECT_EQ(Sqlite3(path_, "'PRAGMA user_version'"), "0\n");
  EXPECT_EQ(tables(), "0\n");

  // The same file, mended, gets everything at the next opening.
  Sqlite3(path_, "'DROP VIEW outbound_handlers'");
  Open().reset();
  EXPECT_EQ(tables(), "21\n");
  EXPECT_EQ(Sqlite3(path_, "'PRAGMA user_version'"), "15\n");

  // A version-15 file that lost tables gets them again before the built-in rows.
  Sqlite3(path_, "'DROP TABLE outbound_handler_groups; DROP TABLE dns_servers'");
  auto db = Open();
  EXPECT_EQ(tables(), "21\n");
  EXPECT_EQ(Query(*db, "SELECT count(*) FROM outbound_handler_groups WHERE name = 'default'"), 1);
  EXPECT_EQ(Query(*db, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), 12);
}

// Damage met by any statement of the opening, not only the first read, fails it with an error that
// recovery takes for damage; a missing table is no damage.
TEST_F(AppDatabaseTest, DamageMetByAnyStatementOfTheOpeningFailsIt) {
  Open().reset();
  // The group index's page is met by the first built-in insert only.
  const std::vector<int64_t> index =
      testing::PagesOf(path_, "sqlite_autoindex_outbound_handler_groups_1");
  ASSERT_EQ(index.size(), 1u);
  testing::OverwritePages(path_, index, 7);
  {
    AppDatabase db(loop_, path_);
    auto probe = [](SQLite::Database& c) { return Int(c, "SELECT 1"); };
    Result<int64_t> r = Await(loop_, db.Run(probe));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(LooksLikeCorruptDbError(r.error().Message())) << r.error().Message();
  }
  EXPECT_FALSE(LooksLikeCorruptDbError("no such table: outbound_handlers (SQLITE_ERROR, code 1)"));
}

// The busy time-out is the connection's first statement: a lock held before the opening begins is
// waited for at the version read already, and a lock that outlasts it is waited for again.
TEST_F(AppDatabaseTest, ALockHeldBeforeTheOpeningIsWaitedForFromTheVersionRead) {
  Open().reset();
  const std::string flag = dir_.File("locked");
  FILE* holder = popen(("sqlite3 '" + path_ + "' > /dev/null 2>&1").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs(
      ("PRAGMA locking_mode = EXCLUSIVE;\nBEGIN EXCLUSIVE;\n.shell touch '" + flag + "'\n").c_str(),
      holder);
  std::fflush(holder);
  for (int i = 0; i < 1000 && !std::filesystem::exists(flag); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a peer process, polled
  }
  ASSERT_TRUE(std::filesystem::exists(flag));

  std::atomic<bool> released{false};
  std::vector<std::string> lines;
  std::mutex mu;
  auto on_line = [&](const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    }
    if (line.find("Database locked, waiting 200ms before retry") != std::string::npos &&
        !released.exchange(true)) {
      std::fputs("COMMIT;\n.quit\n", holder);
      pclose(holder);
    }
  };
  utils::Logger().Set(std::make_shared<utils::LevelLogger>(
      utils::Level::kDebug, std::make_unique<utils::SimplePrinter>(false, false),
      std::make_unique<LinesOutput>(on_line)));
  OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(50);
  options.wait = [](std::chrono::milliseconds) {};
  auto db = Open(options);
  utils::Logger().Set(nullptr);
  EXPECT_TRUE(released.load());
  EXPECT_EQ(Query(*db, "PRAGMA user_version"), 15);
  std::lock_guard<std::mutex> lock(mu);
  // The first wait was the version read's: no built-in insert failed.
  for (const std::string& l : lines)
    EXPECT_EQ(l.find("Error inserting default"), std::string::npos) << l;
}

// A shutdown ends an opening that waits on another process's lock at once, not after the busy
// time-out.
TEST_F(AppDatabaseTest, ACancelledOpeningStopsWaitingForALock) {
  Open().reset();
  const std::string flag = dir_.File("locked");
  FILE* holder = popen(("sqlite3 '" + path_ + "' > /dev/null 2>&1").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs(
      ("PRAGMA locking_mode = EXCLUSIVE;\nBEGIN EXCLUSIVE;\n.shell touch '" + flag + "'\n").c_str(),
      holder);
  std::fflush(holder);
  for (int i = 0; i < 1000 && !std::filesystem::exists(flag); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a peer process, polled
  }
  ASSERT_TRUE(std::filesystem::exists(flag));

  OpenOptions options;  // the real 10 s time-out
  options.canceller = std::make_shared<OpenCanceller>();
  const auto started = std::chrono::steady_clock::now();
  auto db = std::make_unique<AppDatabase>(loop_, path_, options);
  // The user closes the window while the opening waits. SQLite waits for a lock on the real
  // clock, so the close comes on the real clock too.
  std::thread closer([c = options.canceller] {
    // Real time on purpose: the opening is inside SQLite's real-clock lock wait by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c->Cancel();
  });
  auto probe = [](SQLite::Database& c) { return Int(c, "SELECT 1"); };
  Result<int64_t> r = Await(loop_, db->Run(probe));
  closer.join();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(took, std::chrono::seconds(5)) << r.error().Message();
  db.reset();
  std::fputs("COMMIT;\n.quit\n", holder);
  pclose(holder);
}

// Another process holds the write lock when the window opens the file: the first built-in insert
// meets "database is locked", the holder lets go when the retry line is logged, and the second
// attempt, 200 ms of loop time later, succeeds.
TEST_F(AppDatabaseTest, ALockedFileIsRetriedAfterTwoHundredMillisecondsOfLoopTime) {
  Open().reset();
  ASSERT_EQ(Sqlite3(path_, "\"DELETE FROM outbound_handler_groups\""), "");
  const std::string flag = dir_.File("locked");
  // The holder: the sqlite3 shell, reading its commands from our pipe.
  FILE* holder = popen(("sqlite3 '" + path_ + "' > /dev/null 2>&1").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs(("BEGIN IMMEDIATE;\nINSERT INTO common_ssh_keys (name) VALUES ('held');\n"
              ".shell touch '" +
              flag + "'\n")
                 .c_str(),
             holder);
  std::fflush(holder);
  for (int i = 0; i < 1000 && !std::filesystem::exists(flag); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a peer process, polled
  }
  ASSERT_TRUE(std::filesystem::exists(flag));

  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<bool> released{false};
  auto on_line = [&](const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    }
    if (line.find("Database locked, waiting 200ms before retry") != std::string::npos &&
        !released.exchange(true)) {
      std::fputs("COMMIT;\n.quit\n", holder);
      pclose(holder);  // returns once the shell has ended, its lock with it
    }
  };
  utils::Logger().Set(std::make_shared<utils::LevelLogger>(
      utils::Level::kDebug, std::make_unique<utils::SimplePrinter>(false, false),
      std::make_unique<LinesOutput>(on_line)));

  // The database thread waits on the loop's clock, not the real one.
  OpenOptions options;
  options.busy_timeout = std::chrono::milliseconds(50);
  std::atomic<int> waits{0};
  options.wait = [this, &waits](std::chrono::milliseconds d) {
    auto done = std::make_shared<std::promise<void>>();
    auto timer = std::make_shared<runtime::Timer>();
    loop_.Post([this, d, done, timer] { *timer = loop_.After(d, [done] { done->set_value(); }); });
    ++waits;
    done->get_future().wait();
  };
  AppDatabase db(loop_, path_, options);
  auto count = [](SQLite::Database& c) {
    return Int(c, "SELECT count(*) FROM outbound_handler_groups");
  };
  std::optional<Result<int64_t>> groups;
  runtime::Spawn(loop_, testing::Collect<Result<int64_t>>(db.Run(count), &groups));
  ASSERT_TRUE(loop_.RunUntil([&] { return loop_.PendingTimers() > 0; }));
  EXPECT_TRUE(released.load());
  loop_.Advance(std::chrono::milliseconds(199));
  loop_.RunUntilIdle();
  EXPECT_FALSE(groups.has_value());
  loop_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(loop_.RunUntil([&] { return groups.has_value(); }));
  utils::Logger().Set(nullptr);

  ASSERT_TRUE(groups->has_value()) << (*groups).error().Message();
  EXPECT_EQ(**groups, 1);
  EXPECT_EQ(waits.load(), 1);
  std::lock_guard<std::mutex> lock(mu);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_NE(all.find("Error inserting default (attempt 1/5)"), std::string::npos) << all;
  EXPECT_NE(all.find("database is locked"), std::string::npos) << all;
  EXPECT_EQ(all.find("attempt 2/5"), std::string::npos) << all;
  EXPECT_EQ(Query(db, "SELECT count(*) FROM common_ssh_keys WHERE name = 'held'"), 1);
  EXPECT_EQ(Query(db, "PRAGMA foreign_keys"), 1);
}

TEST(UpdateRulesTest, TheFifteenRulesFollowTheCascades) {
  struct Rule {
    const char* table;
    UpdateKind kind;
    const char* notifies;
  };
  const UpdateKind D = UpdateKind::kDelete, U = UpdateKind::kUpdate;
  const Rule want[] = {
      {"subscriptions", D, "outbound_handlers"},
      {"outbound_handler_groups", D, "outbound_handler_group_relations"},
      {"outbound_handlers", D, "outbound_handler_group_relations"},
      {"atomic_domain_sets", D, "geo_domains"},
      {"atomic_domain_sets", U, "geo_domains"},
      {"app_sets", D, "apps"},
      {"app_sets", U, "apps"},
      {"atomic_ip_sets", D, "cidrs"},
      {"atomic_ip_sets", U, "cidrs"},
      {"handler_selectors", D, "selector_handler_relations"},
      {"outbound_handlers", D, "selector_handler_relations"},
      {"handler_selectors", D, "selector_handler_group_relations"},
      {"outbound_handler_groups", D, "selector_handler_group_relations"},
      {"handler_selectors", D, "selector_subscription_relations"},
      {"subscriptions", D, "selector_subscription_relations"},
  };
  ASSERT_EQ(UpdateRules().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(UpdateRules()[i].table, want[i].table) << i;
    EXPECT_EQ(UpdateRules()[i].kind, want[i].kind) << i;
    EXPECT_EQ(UpdateRules()[i].notifies, want[i].notifies) << i;
    EXPECT_EQ(UpdateRules()[i].as, want[i].kind) << i;
  }
}

TEST(UpdateRulesTest, ANoticeWithoutKindReachesBothRules) {
  std::set<TableUpdate> got = ApplyUpdateRules({{"atomic_domain_sets", std::nullopt}});
  std::set<TableUpdate> want = {{"atomic_domain_sets", std::nullopt},
                                {"geo_domains", UpdateKind::kDelete},
                                {"geo_domains", UpdateKind::kUpdate}};
  EXPECT_EQ(got, want);
}

TEST(SchemaTest, TablesAreFoundByExactName) {
  ASSERT_EQ(AllTables().size(), 21u);
  const Table* t = TableByName("outbound_handlers");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->class_name, "OutboundHandlersTable");
  EXPECT_EQ(t->accessor, "outboundHandlers");
  EXPECT_FALSE(t->has_rowid);
  EXPECT_EQ(TableByName("Outbound_Handlers"), nullptr);
  EXPECT_EQ(TableByName("sync_operations"), nullptr);
  EXPECT_TRUE(TableByName("handler_selectors")->has_rowid);
  EXPECT_TRUE(TableByName("outbound_handler_group_relations")->has_rowid);
  EXPECT_FALSE(TableByName("dns_records")->has_rowid);
  const Column* sel = t->FindColumn("selected");
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->client_default, ClientDefault::kFalse);
  EXPECT_EQ(sel->field, "selected");
  EXPECT_EQ(t->FindColumn("speed_test_time")->field, "speedTestTime");
  EXPECT_EQ(t->FindColumn("config")->converter, "OutboundConverter");
}

TEST(DateTimeTest, LocalTextCarriesTheZoneAndMicroseconds) {
  // Run in fixed zones through TZ, restored afterwards.
  const char* saved = getenv("TZ");
  std::string keep = saved ? saved : "";
  using namespace std::chrono;
  const auto t =
      sys_days{year{2026} / 12 / 18} + hours{1} + minutes{7} + seconds{31} + milliseconds{123};
  struct Case {
    const char* tz;
    system_clock::time_point at;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", t, "2026-12-18T01:07:31.123 +00:00"},
      {"CST-8", t, "2026-12-18T09:07:31.123 +08:00"},
      {"NST+3:30", t, "2026-12-17T21:37:31.123 -03:30"},
      {"XXX+0:30", t, "2026-12-18T00:37:31.123 -00:30"},
      {"NPT-5:45", t + microseconds{456}, "2026-12-18T06:52:31.123456 +05:45"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatLocalDateTime(c.at), c.want) << c.tz;
  }
  if (saved) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace corvane::database

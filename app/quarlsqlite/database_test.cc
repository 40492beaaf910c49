/*
 * Exercises the SQLite store and its row types against real database files. The record tests need
 * no file: they build rows in memory and check staleness and configuration decoding. Tests on the
 * fixture put rows in through the fixture's file object or a raw connection, call the store, then
 * check its answers, in places through a second raw connection that bypasses the store. Several
 * failure cases also check that nothing was created or changed. The last two tests run threads
 * against the store, one for waiting on a lock and one for pooled connections.
 */
#include "app/quarlsqlite/database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/quarlsqlite/testing/ui_database.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/outbound/outbound.pb.h"

namespace quarl::quarlsqlite {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::UiDatabaseFile;

// An encoded configuration with an outbound, the form `Row` stores and the decoding cases cut
// short.
std::string OutboundBlob(const std::string& tag) {
  kivo::outbound::HandlerConfig c;
  c.mutable_outbound()->set_tag(tag);
  c.mutable_outbound()->set_address("node.test");
  c.mutable_outbound()->set_port(443);
  return c.SerializeAsString();
}

// The inner handler is tagged "hop", unlike the chain itself, so a lookup that read the wrong
// level would show up.
std::string ChainBlob(const std::string& tag) {
  kivo::outbound::HandlerConfig c;
  c.mutable_chain()->set_tag(tag);
  c.mutable_chain()->add_handlers()->set_tag("hop");
  return c.SerializeAsString();
}

// The stored tag is "node-<id>", so the display name never equals the decimal id and the two kinds
// of tag cannot be mixed up unnoticed.
OutboundHandler Row(int64_t id, double speed = 0, std::optional<int64_t> sub = std::nullopt) {
  OutboundHandler h;
  h.ID = id;
  h.Speed = speed;
  h.SubId = sub;
  h.Config = OutboundBlob("node-" + std::to_string(id));
  return h;
}

// ---- rows ----

TEST(RecordTest, Staleness) {
  // A fixed clock keeps the limits exact: age 601 gives a test time of 1699999399, and 601 > 600
  // is stale, while age 600 is not.
  constexpr int64_t kNow = 1'700'000'000;
  struct Case {
    const char* name;
    int64_t age;  // now minus the test time; the time itself when `absolute`
    bool absolute;
    bool speed_ping_old;
    bool support6_old;
  } cases[] = {
      {"just tested", 0, false, false, false},
      {"600 s old is still fresh", 600, false, false, false},
      {"601 s old is stale", 601, false, true, false},
      {"86400 s old: IPv6 still fresh", 86400, false, true, false},
      {"86401 s old: IPv6 stale", 86401, false, true, true},
      {"a time in the future is fresh", -5000, false, false, false},
      {"never tested (time 0) is stale", 0, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundHandler h;
    // For the "never tested" case the time itself is 0, which makes the age 1700000000 seconds,
    // beyond both limits.
    const int64_t t = c.absolute ? c.age : kNow - c.age;
    // All three tests share one time, so a row such as age 601 shows the different limits: speed
    // and ping are stale, IPv6 is not.
    h.SpeedTestTime = h.PingTestTime = h.Support6TestTime = t;
    // The stored values are not zero, so a 0 from a getter can only come from the staleness check.
    h.Speed = 12.5;
    h.Ping = 80;
    h.Support6 = 1;
    EXPECT_EQ(h.IsSpeedDataOld(kNow), c.speed_ping_old);
    EXPECT_EQ(h.IsPingDataOld(kNow), c.speed_ping_old);
    EXPECT_EQ(h.IsSupport6DataOld(kNow), c.support6_old);
    EXPECT_EQ(h.GetSpeed(kNow), c.speed_ping_old ? 0 : 12.5);
    EXPECT_EQ(h.GetPing(kNow), c.speed_ping_old ? 0 : 80);
    EXPECT_EQ(h.GetSupport6(kNow), c.support6_old ? 0 : 1);
  }
}

TEST(RecordTest, ToConfigAndGetTag) {
  // Sets a field but neither outbound nor chain, so the bytes are not empty and decode, yet there
  // is no tag to read or replace.
  kivo::outbound::HandlerConfig neither;
  neither.set_support_ipv6(true);
  // `GetTag` cannot tell a configuration that fails to decode from one without a tag, as both give
  // an empty string; `decodes` separates them through `ToConfig`. The truncated case keeps 5
  // bytes, which cuts inside the nested outbound, so its declared length runs past the end.
  struct Case {
    const char* name;
    std::string blob;
    std::string want_tag;  // GetTag
    bool decodes;
    std::string want_config_tag;  // tag inside ToConfig's result
  } cases[] = {
      {"outbound", OutboundBlob("Tokyo 1"), "Tokyo 1", true, "7"},
      {"chain", ChainBlob("via HK"), "via HK", true, "7"},
      {"neither outbound nor chain", neither.SerializeAsString(), "", true, ""},
      {"empty blob decodes to an empty configuration", "", "", true, ""},
      {"not an encoding", std::string("\xff\xff\xff\x01garbage", 11), "", false, ""},
      {"truncated", OutboundBlob("Tokyo 1").substr(0, 5), "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundHandler h;
    h.ID = 7;
    h.Config = c.blob;
    EXPECT_EQ(h.GetTag(), c.want_tag);
    auto config = h.ToConfig();
    ASSERT_EQ(config != nullptr, c.decodes);
    if (!config) continue;
    std::string tag = config->has_outbound() ? config->outbound().tag()
                      : config->has_chain()  ? config->chain().tag()
                                             : "";
    EXPECT_EQ(tag, c.want_config_tag);
    EXPECT_EQ(h.Config, c.blob) << "the row keeps its stored configuration";
    // Asked again after `ToConfig`, to show that the id was written into the copy and not into the
    // row.
    EXPECT_EQ(h.GetTag(), c.want_tag);
  }
}

// ---- opening ----

class DatabaseTest : public ::testing::Test {
 protected:
  // Records a failure and returns null when the file does not open, so callers assert on the
  // result before using it. It uses EXPECT because a GoogleTest ASSERT cannot return from a
  // function that has a result.
  std::shared_ptr<Database> OpenOk() {
    auto db = OpenSharedFile(file_.Path());
    EXPECT_TRUE(db) << db.error().Message();
    return db ? *db : nullptr;
  }
  // GoogleTest builds a new fixture object for each test, so rows added in one test are not added
  // by another.
  UiDatabaseFile file_;
};

TEST_F(DatabaseTest, OpensTheFileWithWalAndForeignKeys) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // WAL mode is stored in the file, so a separate connection can see it. Foreign key enforcement
  // is a setting of each connection, which is why the check below goes through `Run` instead.
  SQLite::Database raw(file_.Path(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
  // Foreign keys hold on the store's connections: a node of a subscription that does not exist
  // is refused.
  Error err = db->Run([](SQLite::Database& c) -> Error {
    // The statement throws on the violated constraint, so the return below is not reached; the
    // error checked afterwards is the exception as `Run` reports it.
    c.exec(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config, "
        "sub_id) VALUES (1, 0, '', '', '', x'', 99)");
    return {};
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("FOREIGN KEY"));
  EXPECT_FALSE(db->Close());
}

TEST_F(DatabaseTest, WrongPathsFailWithoutLeavingAFile) {
  namespace fs = std::filesystem;
  const fs::path dir = file_.Dir();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // store tries the file.
  std::ofstream(dir / "notes.txt") << "not a database, but long enough to have a header......";
  fs::create_directory(dir / "folder");
  // The link's target is a valid database, so a refusal can only be due to the link.
  fs::create_symlink(file_.Path(), dir / "link.db");
  struct Case {
    const char* name;
    fs::path path;
    bool exists_after;
  } cases[] = {
      {"missing file", dir / "missing.db", false},
      {"missing folder", dir / "no" / "such.db", false},
      {"a text file", dir / "notes.txt", true},
      {"a folder", dir / "folder", true},
      {"a symbolic link to a good file", dir / "link.db", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = OpenSharedFile(c.path.string());
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().Message(), StartsWith("failed to connect database: "));
    // `symlink_status` looks at the path itself, so the link case checks that the link is still
    // there, not its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.exists_after);
  }
  EXPECT_EQ(fs::file_size(dir / "notes.txt"), 54u) << "a refused file is left as it was";
}

// ---- reads ----

TEST_F(DatabaseTest, Reads) {
  // Node 12 belongs to this subscription, so the parent row goes in first.
  file_.AddSubscription({.ID = 3, .Name = "s", .Link = "https://p.test/s"});
  // Inserted out of order on purpose: the page check below passes only if the store sorts by id
  // rather than by insertion.
  for (int64_t id : {5, 1, 12, 3})
    file_.AddHandler(Row(id, 0, id == 12 ? std::optional<int64_t>(3) : std::nullopt));
  {
    // The inner scope closes this connection before the store opens the file.
    auto raw = file_.Open();
    raw.exec("INSERT INTO outbound_handler_groups (name) VALUES ('g'), ('empty')");
    raw.exec(
        "INSERT INTO outbound_handler_group_relations (group_name, handler_id) VALUES "
        "('g', 12), ('g', 1)");
  }
  auto db = OpenOk();
  ASSERT_TRUE(db);

  auto all = db->GetAllHandlers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);

  // By id the rows are 1, 3, 5, 12; skipping one and taking two gives 3 and 5. An offset of 4 is
  // just past the end and gives an empty page, not an error.
  auto page = db->GetBatchedHandlers(2, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, 3);
  EXPECT_EQ((*page)[1].ID, 5);
  EXPECT_TRUE(db->GetBatchedHandlers(10, 4)->empty());

  auto g = db->GetHandlersByGroup("g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 2u);
  // A group without members is a successful read with no rows.
  auto empty = db->GetHandlersByGroup("empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(db->GetHandlersByGroup("g' OR '1'='1")->empty()) << "a group name is a value";

  auto twelve = db->GetHandler(12);
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->SubId, 3);
  EXPECT_EQ(twelve->GetTag(), "node-12");
  EXPECT_EQ(db->GetHandler(5)->SubId, std::nullopt);
  EXPECT_FALSE(db->GetHandler(99));

  // A tag is the whole decimal id. Trailing letters and leading spaces are refused, the stored
  // display name "node-12" does not count, and the twenty-digit number exceeds the largest
  // int64_t, 9223372036854775807, so it must fail rather than wrap to some id.
  struct TagCase {
    const char* tag;
    std::optional<int64_t> want;
  } tags[] = {{"12", 12},
              {"1", 1},
              {"99", std::nullopt},
              {"", std::nullopt},
              {"12a", std::nullopt},
              {" 12", std::nullopt},
              {"node-12", std::nullopt},
              {"99999999999999999999", std::nullopt}};
  for (const auto& t : tags) {
    SCOPED_TRACE(t.tag);
    auto row = db->GetHandlerByTag(t.tag);
    ASSERT_EQ(row.has_value(), t.want.has_value());
    if (row) {
      EXPECT_EQ(row->ID, *t.want);
    }
  }
}

TEST_F(DatabaseTest, HighestSpeed) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // This read has no error result: an empty table gives a default row, so callers recognise "none"
  // by id 0.
  OutboundHandler none = db->GetHighestSpeedHandler();
  EXPECT_EQ(none.ID, 0);
  EXPECT_EQ(none.Speed, 0);
  EXPECT_TRUE(none.Config.empty());
  EXPECT_FALSE(none.SubId);

  // These rows arrive through the fixture after the store was opened, so the next read must go to
  // the file again.
  file_.AddHandler(Row(9, 3.5));
  file_.AddHandler(Row(4, 7.25));
  file_.AddHandler(Row(2, 7.25));
  file_.AddHandler(Row(1, 1));
  // Rows 4 and 2 share the speed 7.25, and 2 wins although it was inserted later.
  EXPECT_EQ(db->GetHighestSpeedHandler().ID, 2) << "ties go to the lower id";

  // A failing read gives the empty row too.
  db->Close();
  EXPECT_EQ(db->GetHighestSpeedHandler().ID, 0);
}

// ---- writes ----

TEST_F(DatabaseTest, UpdateHandler) {
  file_.AddHandler(Row(8));
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // The cases share row 8 and run in order. Only the first may change it, so the reads after the
  // loop also prove that the refused updates left the row alone: `Ping` is still 120 after the
  // attempt to set it to 1.5.
  struct Case {
    const char* name;
    int64_t id;
    ColumnValues values;
    std::string want_err;  // empty: success
  } cases[] = {
      {"test results",
       8,
       {{"ok", int64_t{1}},
        {"ping", int64_t{120}},
        {"ping_test_time", int64_t{1700000000}},
        {"speed", 3.75},
        {"speed_test_time", int64_t{1700000001}},
        {"support6", int64_t{1}},
        {"support6_test_time", int64_t{1700000002}}},
       ""},
      {"missing row", 77, {{"ok", int64_t{1}}}, "record not found"},
      {"a column the core does not write", 8, {{"config", int64_t{0}}}, "unknown column: config"},
      {"SQL in a column name", 8, {{"ok = 0; DROP TABLE x; --", int64_t{0}}}, "unknown column"},
      {"a double where an integer belongs", 8, {{"ping", 1.5}}, "column ping takes an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = db->UpdateHandler(c.id, c.values);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.want_err));
    }
  }
  // The missing row must match the sentinel as well as the text, so callers can test for it
  // without comparing strings.
  EXPECT_TRUE(errors::Is(db->UpdateHandler(77, {{"ok", int64_t{1}}}), ErrRecordNotFound()));
  auto row = db->GetHandler(8);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Ok, 1);
  EXPECT_EQ(row->Ping, 120);
  EXPECT_EQ(row->PingTestTime, 1700000000);
  EXPECT_EQ(row->Speed, 3.75);
  EXPECT_EQ(row->SpeedTestTime, 1700000001);
  EXPECT_EQ(row->Support6, 1);
  EXPECT_EQ(row->Support6TestTime, 1700000002);
  // Columns not named in the update keep their values.
  EXPECT_EQ(row->Config, OutboundBlob("node-8"));
  EXPECT_EQ(db->GetAllHandlers()->size(), 1u) << "the missing row was not created";
}

TEST_F(DatabaseTest, AddGeoDomain) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // The clean file has the "Fallback" domain set the monitor writes to.
  EXPECT_FALSE(db->AddGeoDomain("learnt.test", "Fallback"));
  // A repeated domain in the same set is an error for the caller, not a silent success.
  Error dup = db->AddGeoDomain("learnt.test", "Fallback");
  ASSERT_TRUE(dup);
  EXPECT_THAT(dup.Message(), HasSubstr("UNIQUE"));
  Error no_set = db->AddGeoDomain("x.test", "no such set");
  ASSERT_TRUE(no_set);
  EXPECT_THAT(no_set.Message(), HasSubstr("FOREIGN KEY"));

  SQLite::Database raw(file_.Path(), SQLite::OPEN_READONLY);
  // Reads the stored bytes directly, since the plain name given to `AddGeoDomain` has to be kept
  // as an encoded root domain.
  SQLite::Statement q(raw, "SELECT geo_domain, domain_set_name FROM geo_domains");
  std::vector<std::string> seen;
  while (q.executeStep()) {
    kivo::common::geo::Domain d;
    ASSERT_TRUE(d.ParseFromString(q.getColumn(0).getString()));
    EXPECT_EQ(d.type(), kivo::common::geo::Domain::RootDomain);
    seen.push_back(d.value() + "@" + q.getColumn(1).getString());
  }
  // An exact match of the whole table: the duplicate and the unknown set added nothing.
  EXPECT_THAT(seen, ::testing::ElementsAre("learnt.test@Fallback"));
}

TEST_F(DatabaseTest, CloseEndsTheStore) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->Close());
  // After closing, a read with a `Result` carries the error, while `GetHandler` can only answer
  // with no row.
  auto all = db->GetAllHandlers();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "database is closed");
  EXPECT_FALSE(db->GetHandler(1));
  EXPECT_FALSE(db->Close()) << "a second close is harmless";
}

// An update that finds another connection writing waits for it, up to the busy time-out: its
// check that the row exists must not leave a read open, under which SQLite refuses the write at
// once instead of waiting (seen as "database is locked" beside many readers under emulation).
TEST_F(DatabaseTest, UpdateWaitsForAnotherWriter) {
  for (int64_t id = 1; id <= 3; ++id) file_.AddHandler(Row(id));
  auto db = OpenOk();
  ASSERT_TRUE(db);
  SQLite::Database holder(file_.Path(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock now rather than at the first write, so the update below is sure
  // to start against a held lock, unless the 200 ms have already passed.
  holder.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    // Real time on purpose: the commit must come while the update waits for the lock, which no
    // event shows (should it come first, the update has nothing to wait for and passes anyway).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.exec("COMMIT");
  });
  Error err = db->UpdateHandler(2, {{"ping", int64_t{7}}});
  // Joined before any assertion that can leave the test, because destroying a joinable thread ends
  // the process.
  release.join();
  EXPECT_FALSE(err) << err.Message();
  auto row = db->GetHandler(2);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Ping, 7);
}

// Readers on many threads never fail while a writer rewrites rows, and a connection left inside a
// transaction is not handed to the next user.
TEST_F(DatabaseTest, ConcurrentReadersAndWriters) {
  for (int64_t id = 1; id <= 200; ++id) file_.AddHandler(Row(id));
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // SQLite allows one writer at a time, and this transaction keeps that lock while it is open. The
  // updates below can therefore succeed only if the transaction was really ended, not if its
  // connection was merely set aside.
  Error leak = db->Run([](SQLite::Database& c) -> Error {
    c.exec("BEGIN IMMEDIATE");
    return {};  // left open: the pool must not reuse this connection
  });
  EXPECT_FALSE(leak);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto page = db->GetBatchedHandlers(100, 50);
        // With 200 rows, a page of 100 at offset 50 is always full, and updates do not change the
        // number of rows, so a short page counts as a failure just like an error.
        if (!page || page->size() != 100) failures++;
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    // Rounds 0 to 49 touch ids 1 to 50, one write each, while the four readers keep going.
    Error err = db->UpdateHandler(1 + round % 200, {{"ping", int64_t{round}}});
    EXPECT_FALSE(err) << err.Message();
  }
  // The readers loop until this is set, so it must come before the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quarl::quarlsqlite

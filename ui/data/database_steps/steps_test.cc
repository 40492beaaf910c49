/*
 * Tests the upgrade at three levels: the table snapshots, the single steps and runner, and the
 * full opening of a file through AppDatabase. Fixture scripts build databases of the older
 * versions; the tests upgrade them and compare the outcome with the snapshots, with a freshly
 * created file and with the golden text. The text dump of a database is the common measure: it is
 * compared with golden sections after a success and with the state before the opening after a
 * failure. Fixtures and golden text are read by relative path, so the tests need the directory
 * that holds testdata as their working directory.
 */
#include "ui/data/database_steps/steps.h"

#include "kivo/common/geo/geo.pb.h"
#include "kivo/dns/dns.pb.h"
#include "kivo/geo/geo.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/router/router.pb.h"
#include "kivo/router/selector.pb.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_steps/snapshots.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace corvane::database_steps {
namespace {

using database::AppDatabase;
using database::testing::Await;
using database::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a missing fixture shows up later as an
// empty database.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Fixture(int version) { return ReadFile(fmt::format("testdata/v{}.sql", version)); }

// name -> (type, notnull, default, pk)
using ColumnInfo = std::map<std::string, std::tuple<std::string, int, std::string, int>>;

// Keyed by name, so two tables compare equal even when their columns stand in a different order,
// as may happen when one was altered and the other created whole. A missing default reads as an
// empty string, pk is the column's place in the primary key or 0, and a table that does not exist
// gives an empty map.
ColumnInfo TableInfo(SQLite::Database& c, const std::string& table) {
  ColumnInfo info;
  SQLite::Statement st(c, fmt::format("PRAGMA table_info(\"{}\")", table));
  while (st.executeStep()) {
    info[st.getColumn("name").getString()] = {
        st.getColumn("type").getString(), st.getColumn("notnull").getInt(),
        st.getColumn("dflt_value").getString(), st.getColumn("pk").getInt()};
  }
  return info;
}

// The table_info rows in column order, for comparing shapes exactly.
std::vector<std::string> OrderedInfo(SQLite::Database& c, const std::string& table) {
  // Column 0, the position, is left out because the order of the rows already carries it. A row
  // reads name|type|notnull|default|pk, for example "internal_dns_servers|TEXT|1||0".
  std::vector<std::string> rows;
  SQLite::Statement st(c, fmt::format("PRAGMA table_info(\"{}\")", table));
  while (st.executeStep()) {
    rows.push_back(fmt::format("{}|{}|{}|{}|{}", st.getColumn(1).getString(),
                               st.getColumn(2).getString(), st.getColumn(3).getInt(),
                               st.getColumn(4).getString(), st.getColumn(5).getInt()));
  }
  return rows;
}

// Leaves out SQLite's own tables, such as sqlite_sequence, which AUTOINCREMENT creates and no
// snapshot lists.
std::set<std::string> Tables(SQLite::Database& c) {
  std::set<std::string> names;
  SQLite::Statement st(c,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                       "'sqlite_%'");
  while (st.executeStep()) names.insert(st.getColumn(0).getString());
  return names;
}

// Returns a new, empty message of the type stored in that column, owned by the caller, or null for
// a column not in the map. Render then falls back to hex, so a new blob column needs an entry here
// to be readable in the golden text.
std::unique_ptr<google::protobuf::Message> MessageOf(const std::string& table,
                                                     const std::string& column) {
  static const std::map<std::string, const google::protobuf::Message*> kTypes = {
      {"outbound_handlers.config", &kivo::outbound::HandlerConfig::default_instance()},
      {"geo_domains.geo_domain", &kivo::common::geo::Domain::default_instance()},
      {"apps.app_id", &kivo::router::AppId::default_instance()},
      {"cidrs.cidr", &kivo::common::geo::CIDR::default_instance()},
      {"great_domain_sets.set", &kivo::geo::GreatDomainSetConfig::default_instance()},
      {"great_ip_sets.great_ip_set_config", &kivo::geo::GreatIPSetConfig::default_instance()},
      {"custom_route_modes.dns_rules", &kivo::dns::DnsRules::default_instance()},
      {"custom_route_modes.router_config", &kivo::router::RouterConfig::default_instance()},
      {"dns_servers.dns_server", &kivo::dns::DnsServerConfig::default_instance()},
      {"dns_servers.concurrent_dns_server", &kivo::dns::ConcurrentDnsServer::default_instance()},
      {"dns_servers.serial_dns_server", &kivo::dns::SerialDnsServer::default_instance()},
      {"dns_records.dns_record", &kivo::dns::Record::default_instance()},
      {"handler_selectors.config", &kivo::router::SelectorConfig::default_instance()},
  };
  auto it = kTypes.find(table + "." + column);
  if (it == kTypes.end()) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(it->second->New());
}

// Turns one stored value into text that is the same on every run, with blobs shown as messages
// where their type is known.
std::string Render(const std::string& table, const std::string& column, const SQLite::Column& v) {
  switch (v.getType()) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(v.getInt64());
    case SQLITE_FLOAT:
      return fmt::format("{}", v.getDouble());
    case SQLITE_TEXT: {
      std::string text = v.getString();
      // Timestamps written during the upgrade differ from run to run, so they are masked. The
      // comparison is by text: "2024-12-31" sorts below "2025" and is kept, while "2025-01-02"
      // sorts above it and becomes <now>. Fixture rows therefore show their real value only when
      // it is older.
      if (column == "updated_at" && text > "2025") return "<now>";
      return "'" + text + "'";
    }
    default: {
      const std::string bytes(static_cast<const char*>(v.getBlob()), v.getBytes());
      // Bytes that do not parse fall through to the hex form below, so damaged values can still be
      // dumped and compared.
      if (auto m = MessageOf(table, column); m && m->ParseFromString(bytes)) {
        google::protobuf::TextFormat::Printer p;
        p.SetSingleLineMode(true);
        p.SetUseUtf8StringEscaping(true);
        std::string out;
        p.PrintToString(*m, &out);
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return "{" + out + "}";
      }
      std::string hex = "x'";
      // The unsigned type makes the byte 0xff print as "ff"; a signed char would be formatted as a
      // negative number.
      for (unsigned char ch : bytes) hex += fmt::format("{:02x}", ch);
      return hex + "'";
    }
  }
}

// Files from version 6 or older get random ids in these tables during the upgrade, so the ids
// cannot be part of the golden text. The prefix matches the selector relation tables but not
// handler_selectors, whose ids are still compared.
bool RandomId(const std::string& table, const std::string& column, int from_version) {
  return from_version <= 6 && column == "id" &&
         (table == "dns_servers" || table.starts_with("selector_"));
}

// Every table's rows with columns by name and rows in a stable order; then the schema objects.
std::string Dump(SQLite::Database& c, int from_version) {
  std::string out;
  for (const std::string& table : Tables(c)) {
    std::vector<std::string> columns;
    // TableInfo is a sorted map, so the columns come out in name order whatever their order in the
    // table.
    for (const auto& [name, _] : TableInfo(c, table)) columns.push_back(name);
    out += "table " + table + "\n";
    std::vector<std::string> lines;
    std::string select;
    for (const std::string& col : columns) select += (select.empty() ? "\"" : ", \"") + col + "\"";
    // Naming the columns ties each result index to columns[i], which Render and RandomId rely on.
    SQLite::Statement st(c, fmt::format("SELECT {} FROM \"{}\"", select, table));
    while (st.executeStep()) {
      std::string line = " ";
      for (size_t i = 0; i < columns.size(); ++i) {
        std::string value = Render(table, columns[i], st.getColumn(static_cast<int>(i)));
        if (RandomId(table, columns[i], from_version)) value = "<random>";
        line += " " + columns[i] + "=" + value;
      }
      lines.push_back(line);
    }
    // Sorting comes after the masking: the random ids may change the order in which SQLite returns
    // rows, but they no longer affect the text of the lines.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out += l + "\n";
  }
  // Only names and kinds are listed, which is enough to notice an index, trigger or view lost in a
  // rebuild. Automatic indexes carry the sqlite_ prefix and are skipped.
  SQLite::Statement objects(c,
                            "SELECT type, name FROM sqlite_master WHERE type IN ('index', "
                            "'trigger', 'view') AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (objects.executeStep()) {
    out +=
        fmt::format("{} {}\n", objects.getColumn(0).getString(), objects.getColumn(1).getString());
  }
  return out;
}

// Splits the golden file into the expected dump for each starting version, the reverse of the
// headers written by the golden test.
std::map<int, std::string> ReadGolden() {
  std::map<int, std::string> sections;
  std::istringstream in(ReadFile("testdata/golden.txt"));
  std::string line;
  int current = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("== v")) {
      // For "== v12 ==" the rest after four characters is "12 ==", and stoi stops at the blank,
      // giving 12.
      current = std::stoi(line.substr(4));
      continue;
    }
    // getline drops the newline, so it is put back to match Dump exactly.
    sections[current] += line + "\n";
  }
  return sections;
}

// The script has to set user_version itself, since nothing here does and the opening decides by it
// which steps to run. The connection closes on return, before a test opens the file again.
void WriteFixture(const std::string& path, int version) {
  SQLite::Database c(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  c.exec(Fixture(version));
}

// Gives each test its own directory and loop, and fixes the time zone to UTC so that converted
// times do not depend on the machine.
class StepsTest : public ::testing::Test {
 protected:
  // Opens `path` as the application does; the opening's result.
  Error Open(const std::string& path) {
    auto db = std::make_shared<AppDatabase>(loop_, path, WithUpgradeSteps());
    // The probe runs only after the opening, so a failed upgrade comes back as this call's error.
    auto probe = [](SQLite::Database& c) { return c.execAndGet("PRAGMA user_version").getInt(); };
    Result<int> r = Await(loop_, db->Run(probe));
    db.reset();  // joins the database thread: the file is closed
    if (!r) return r.error();
    return {};
  }

  runtime::FakeLoop loop_;
  TempDir dir_;
  database::testing::ZoneScope zone_{"UTC"};
};

// The set holds pairs of text and form. Its size equals the list's only if no pair occurs twice,
// so a duplicate definition fails here. A deliberately added column definition changes both
// numbers.
TEST(SnapshotTest, SharesOneDefinitionPerDistinctColumnAndForm) {
  EXPECT_EQ(AllColumnDefs().size(), 125u);
  std::set<std::pair<std::string, bool>> texts;
  for (const ColumnDef& c : AllColumnDefs()) texts.emplace(std::string(c.sql), c.literal);
  EXPECT_EQ(texts.size(), 125u);
}

// Asking for the same table twice has to return the same pointer without raising the built count.
// Unknown names give null, and versions 1 and 16, which have no snapshot, give an empty list of
// names.
TEST(SnapshotTest, BuildsTablesOnFirstUseOnly) {
  Snapshot s(9);
  EXPECT_EQ(s.BuiltTables(), 0u);
  const SnapshotTable* a = s.Table("custom_route_modes");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(s.Table("custom_route_modes"), a);
  EXPECT_EQ(s.BuiltTables(), 1u);
  EXPECT_EQ(s.Table("no_such_table"), nullptr);
  EXPECT_EQ(Snapshot(4).Table("dns_servers"), nullptr);
  EXPECT_TRUE(Snapshot(1).TableNames().empty());
  EXPECT_TRUE(Snapshot(16).TableNames().empty());
}

// Both checks mean the same to SQLite, but the schema text differs: version 8 quotes the column
// name and version 9 does not. Unknown columns give an empty statement, and CreateSql can write
// the table under another name.
TEST(SnapshotTest, WritesBothFormsOfTheBooleanCheck) {
  Snapshot v8(8), v9(9);
  EXPECT_EQ(v8.Table("subscriptions")->Column("place_on_top")->sql,
            "\"place_on_top\" INTEGER NOT NULL DEFAULT 0 CHECK (\"place_on_top\" IN (0, 1))");
  EXPECT_EQ(v9.Table("subscriptions")->Column("place_on_top")->sql,
            "\"place_on_top\" INTEGER NOT NULL DEFAULT 0 CHECK (place_on_top IN (0, 1))");
  EXPECT_EQ(v9.Table("great_ip_sets")->AddColumnSql("nope"), "");
  EXPECT_EQ(Snapshot(10).Table("great_ip_sets")->AddColumnSql("opposite_name"),
            "ALTER TABLE \"great_ip_sets\" ADD COLUMN \"opposite_name\" TEXT NULL;");
  EXPECT_EQ(Snapshot(3).Table("app_sets")->CreateSql("tmp"),
            "CREATE TABLE IF NOT EXISTS \"tmp\" (\"name\" TEXT NOT NULL, PRIMARY KEY(name));");
}

// Pins the differences between two pairs of versions: 10 and 11 have the same shapes, and 9 adds a
// single column to 8.
TEST(SnapshotTest, NeighbouringVersionsDifferOnlyWhereTheHistorySays) {
  SQLite::Database c(":memory:", SQLite::OPEN_READWRITE);
  auto shape = [&](int version) {
    std::map<std::string, std::vector<std::string>> out;
    Snapshot s(version);
    for (std::string_view name : s.TableNames()) {
      const std::string t(name);
      // CreateSql says IF NOT EXISTS, so a table left under the same name would silently be kept
      // and its old shape reported.
      c.exec(fmt::format("DROP TABLE IF EXISTS \"{}\"", t));
      c.exec(s.Table(name)->CreateSql());
      out[t] = OrderedInfo(c, t);
      c.exec(fmt::format("DROP TABLE \"{}\"", t));
    }
    return out;
  };
  EXPECT_EQ(shape(10), shape(11));
  auto v8 = shape(8), v9 = shape(9);
  // The added column must be the last one of its table; once it is removed, the two versions have
  // to be equal.
  ASSERT_EQ(v9["custom_route_modes"].back(), "internal_dns_servers|TEXT|1||0");
  v9["custom_route_modes"].pop_back();
  EXPECT_EQ(v8, v9);
}

// The snapshot of the last version and the live table definitions are kept separately, so a change
// to one without the other fails here.
TEST(SnapshotTest, Version15MatchesTheCurrentTables) {
  SQLite::Database snap(":memory:", SQLite::OPEN_READWRITE);
  SQLite::Database current(":memory:", SQLite::OPEN_READWRITE);
  Snapshot s(15);
  // The loop walks only the current tables, so the count is what reveals an extra table in the
  // snapshot.
  ASSERT_EQ(s.TableNames().size(), database::AllTables().size());
  for (const database::Table& t : database::AllTables()) {
    const SnapshotTable* st = s.Table(t.name);
    ASSERT_NE(st, nullptr) << t.name;
    snap.exec(st->CreateSql());
    current.exec(std::string(t.create_sql));
    EXPECT_EQ(OrderedInfo(snap, std::string(t.name)), OrderedInfo(current, std::string(t.name)))
        << t.name;
  }
}

TEST(SnapshotTest, AgreesWithEveryFixture) {
  // Starts at 2 because version 1 has no snapshot to compare with.
  for (int v = 2; v <= 14; ++v) {
    SCOPED_TRACE(fmt::format("version {}", v));
    SQLite::Database fixture(":memory:", SQLite::OPEN_READWRITE);
    fixture.exec(Fixture(v));
    SQLite::Database snap(":memory:", SQLite::OPEN_READWRITE);
    Snapshot s(v);
    std::set<std::string> names;
    for (std::string_view name : s.TableNames()) {
      names.insert(std::string(name));
      snap.exec(s.Table(name)->CreateSql());
      EXPECT_EQ(OrderedInfo(snap, std::string(name)), OrderedInfo(fixture, std::string(name)))
          << name;
    }
    // Catches fixture tables that the snapshot does not know, which the loop above never visits.
    EXPECT_EQ(names, Tables(fixture));
  }
}

// Upgrades a file of every older version through the normal opening and expects the same schema as
// a new file, sound storage, no broken references and the recorded rows.
TEST_F(StepsTest, EveryFixtureUpgradesToTheCurrentSchemaAndItsGoldenRows) {
  // A file created from nothing is the reference for the schema, so the expected tables are not
  // listed here.
  const std::string fresh_path = dir_.File("fresh.db");
  ASSERT_FALSE(Open(fresh_path));
  SQLite::Database fresh(fresh_path, SQLite::OPEN_READONLY);
  // With KIVO_UPDATE_GOLDEN set, the row comparison is skipped and the golden file is rewritten,
  // while the schema and integrity checks still run.
  const bool update = std::getenv("KIVO_UPDATE_GOLDEN") != nullptr;
  const auto golden = ReadGolden();
  std::string written;
  for (int v = 1; v <= 14; ++v) {
    SCOPED_TRACE(fmt::format("from version {}", v));
    const std::string path = dir_.File(fmt::format("v{}.db", v));
    WriteFixture(path, v);
    ASSERT_FALSE(Open(path));
    SQLite::Database c(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(c.execAndGet("PRAGMA user_version").getInt(), 15);
    EXPECT_EQ(Tables(c), Tables(fresh));
    // Compared by column name, because a column added to an old table may stand elsewhere than in
    // a new one.
    for (const std::string& t : Tables(fresh)) EXPECT_EQ(TableInfo(c, t), TableInfo(fresh, t)) << t;
    EXPECT_EQ(c.execAndGet("PRAGMA integrity_check").getString(), "ok");
    SQLite::Statement fk(c, "PRAGMA foreign_key_check");
    EXPECT_FALSE(fk.executeStep()) << fk.getColumn(0).getString();
    const std::string dump = Dump(c, v);
    written += fmt::format("== v{} ==\n{}", v, dump);
    if (!update) {
      auto it = golden.find(v);
      ASSERT_NE(it, golden.end());
      EXPECT_EQ(dump, it->second);
    }
  }
  // Written after the whole loop: a failed ASSERT returns earlier and leaves the golden file as it
  // was.
  if (update) std::ofstream("testdata/golden.txt", std::ios::binary) << written;
}

// Checks the state after each single step, so an error is pinned to the step that caused it even
// if a later step would hide it.
TEST_F(StepsTest, VersionOneRunsEveryStepInOrderIntoEachSnapshot) {
  SQLite::Database c(dir_.File("v1.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  c.exec(Fixture(1));
  // Set before BEGIN, because SQLite ignores the change inside a transaction.
  c.exec("PRAGMA foreign_keys = OFF");
  c.exec("BEGIN");
  for (int v = 1; v < 15; ++v) {
    // The empty country keeps the result independent of the locale of the machine.
    Result<int> next = MigrationSteps(v, c, StepOptions{""});
    ASSERT_TRUE(next) << v << ": " << next.error().Message();
    ASSERT_EQ(*next, v + 1);
    Snapshot s(v + 1);
    std::set<std::string> names;
    for (std::string_view name : s.TableNames()) {
      names.insert(std::string(name));
      SQLite::Database snap(":memory:", SQLite::OPEN_READWRITE);
      snap.exec(s.Table(name)->CreateSql());
      EXPECT_EQ(TableInfo(c, std::string(name)), TableInfo(snap, std::string(name)))
          << "after step to " << v + 1 << ": " << name;
    }
    // Set equality also fails on a table that a step should have dropped or a temporary copy it
    // left behind.
    EXPECT_EQ(Tables(c), names) << "after step to " << v + 1;
  }
  c.exec("COMMIT");
}

TEST_F(StepsTest, RunnerRefusesUnknownVersionsAndDowngrades) {
  SQLite::Database c(":memory:", SQLite::OPEN_READWRITE);
  // 0 and 15 are the nearest values outside the valid range of 1 to 14.
  for (int v : {0, 15, 16, -1}) {
    Result<int> r = MigrationSteps(v, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("Unknown migration from {}", v));
  }
  Error err = RunSteps(c, 15, 14);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("can only upgrade"), std::string::npos);
  // Equal versions mean that there is nothing to do, which is success.
  EXPECT_FALSE(RunSteps(c, 15, 15));
  // A file whose header holds no version of ours fails its opening and keeps the header.
  const std::string odd = dir_.File("odd.db");
  {
    SQLite::Database f(odd, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    f.exec("CREATE TABLE t (x); PRAGMA user_version = -3;");
  }
  Error odd_err = Open(odd);
  ASSERT_TRUE(odd_err);
  EXPECT_EQ(odd_err.Message(), "Unknown migration from -3");
  EXPECT_EQ(SQLite::Database(odd).execAndGet("PRAGMA user_version").getInt(), -3);
  // A file from a newer release is refused by the opening and left at its version.
  const std::string path = dir_.File("v16.db");
  {
    SQLite::Database f(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    f.exec("CREATE TABLE t (x); PRAGMA user_version = 16;");
  }
  EXPECT_TRUE(Open(path));
  EXPECT_EQ(SQLite::Database(path).execAndGet("PRAGMA user_version").getInt(), 16);
}

// The version is stored along the way, so a second call can go on from where the first stopped.
TEST_F(StepsTest, RunnerStoresEachVersionItReaches) {
  SQLite::Database c(":memory:", SQLite::OPEN_READWRITE);
  c.exec(Fixture(1));
  ASSERT_FALSE(RunSteps(c, 1, 5, StepOptions{""}));
  EXPECT_EQ(c.execAndGet("PRAGMA user_version").getInt(), 5);
  EXPECT_EQ(TableInfo(c, "dns_servers").size(), 3u);
  ASSERT_FALSE(RunSteps(c, 5, 6, StepOptions{""}));
  EXPECT_EQ(c.execAndGet("PRAGMA user_version").getInt(), 6);
}

// Only the step from 14 to 15 runs for this file, and it must fail without leaving a trace.
TEST_F(StepsTest, FailingLastStepLeavesTheFileAtVersion14Unchanged) {
  const std::string path = dir_.File("v14.db");
  WriteFixture(path, 14);
  {
    SQLite::Database c(path, SQLite::OPEN_READWRITE);
    // Adding the column beforehand makes the step's own addition of it fail with SQLite's
    // duplicate column error.
    c.exec("ALTER TABLE subscriptions ADD COLUMN share_link_query_extra TEXT NOT NULL DEFAULT ''");
  }
  std::string before;
  {
    SQLite::Database c(path, SQLite::OPEN_READONLY);
    // Dumped through a connection of its own that closes before the opening, so the upgrade finds
    // the file unshared.
    before = Dump(c, 14);
  }
  Error err = Open(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("duplicate column name: share_link_query_extra"), std::string::npos)
      << err.Message();
  SQLite::Database c(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(c.execAndGet("PRAGMA user_version").getInt(), 14);
  EXPECT_EQ(Dump(c, 14), before);
}

// The stored text is valid JSON but an object, so this covers the check for a list and not the
// parser.
TEST_F(StepsTest, RouteModeThatIsNoJsonListFailsTheUpgradeAndKeepsTheFile) {
  const std::string path = dir_.File("v4.db");
  WriteFixture(path, 4);
  {
    SQLite::Database c(path, SQLite::OPEN_READWRITE);
    c.exec("UPDATE custom_route_modes SET domain_sets_proxy_dns = '{\"a\":1}' WHERE id = 2");
  }
  Error err = Open(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not a JSON array"), std::string::npos) << err.Message();
  SQLite::Database c(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(c.execAndGet("PRAGMA user_version").getInt(), 4);
  // The old column is still present, so the changes to the table were rolled back along with the
  // version.
  EXPECT_EQ(TableInfo(c, "custom_route_modes").count("domain_sets_proxy_dns"), 1u);
}

// Each case damages one stored message, expects an error naming its type, and then compares the
// whole file with its state before the opening.
TEST_F(StepsTest, UndecodableStoredValueFailsTheUpgradeAndKeepsTheFile) {
  struct Case {
    int version;
    const char* damage;
    const char* error;
  };
  // The damaged values are cut-off messages: x'0a05' announces five bytes and carries none, and
  // x'0a' ends before its length. The rows named must exist in the fixtures; otherwise the update
  // changes nothing and the upgrade succeeds.
  const Case cases[] = {
      {2, "UPDATE outbound_handlers SET config = x'ff' WHERE id = 9",
       "cannot decode kivo.outbound.OutboundHandlerConfig"},
      {2, "UPDATE geo_domains SET geo_domain = x'0a' WHERE id = 41",
       "cannot decode kivo.common.geo.Domain"},
      {1, "UPDATE apps SET app_id = x'12ff' WHERE id = 21", "cannot decode kivo.router.AppId"},
      {2, "UPDATE cidrs SET cidr = x'08' WHERE id = 30", "cannot decode kivo.common.geo.CIDR"},
      {4, "UPDATE great_domain_sets SET \"set\" = x'1a05' WHERE name = 'gd-lonely'",
       "cannot decode kivo.geo.GreatDomainSetConfig"},
      {10, "UPDATE outbound_handlers SET config = x'0a05' WHERE id = 8",
       "cannot decode kivo.outbound.HandlerConfig"},
      // Fails at the third step: the two before it are rolled back with it.
      {8, "UPDATE outbound_handlers SET config = x'0a05' WHERE id = 8",
       "cannot decode kivo.outbound.HandlerConfig"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.damage);
    const std::string path = dir_.File(fmt::format("bad{}.db", k.version));
    // Several cases share a version and so a file name, and the fixture script needs an empty
    // database to create its tables in.
    std::filesystem::remove(path);
    WriteFixture(path, k.version);
    {
      SQLite::Database c(path, SQLite::OPEN_READWRITE);
      c.exec(k.damage);
    }
    std::string before;
    {
      SQLite::Database c(path, SQLite::OPEN_READONLY);
      before = Dump(c, k.version);
    }
    Error err = Open(path);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(k.error), std::string::npos) << err.Message();
    SQLite::Database c(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(c.execAndGet("PRAGMA user_version").getInt(), k.version);
    EXPECT_EQ(Dump(c, k.version), before);
  }
}

// Reads a server's stored configuration by name. A missing row is reported with that name.
kivo::dns::DnsServerConfig StoredDns(SQLite::Database& c, const std::string& name) {
  SQLite::Statement st(c, "SELECT dns_server FROM dns_servers WHERE name = ?");
  st.bind(1, name);
  EXPECT_TRUE(st.executeStep()) << name;
  kivo::dns::DnsServerConfig config;
  const SQLite::Column col = st.getColumn(0);
  config.ParseFromString(std::string(static_cast<const char*>(col.getBlob()), col.getBytes()));
  return config;
}

// The step from 8 to 9 creates two servers. The country changes only the direct one, which gets a
// second address for CN and RU; the proxy server has the same single address in every case.
TEST_F(StepsTest, InternalDnsServersFollowTheLocaleCountry) {
  struct Case {
    std::string country;
    std::vector<std::string> direct;
  };
  const Case cases[] = {{"CN", {"1.1.1.1:53", "223.5.5.5:53"}},
                        {"RU", {"1.1.1.1:53", "77.88.8.8:53"}},
                        {"DE", {"1.1.1.1:53"}},
                        {"", {"1.1.1.1:53"}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.country);
    SQLite::Database c(":memory:", SQLite::OPEN_READWRITE);
    c.exec(Fixture(8));
    ASSERT_FALSE(RunSteps(c, 8, 9, StepOptions{k.country}));
    const auto direct = StoredDns(c, "internal-dns-direct");
    EXPECT_EQ(direct.name(), "internal-dns-direct");
    EXPECT_TRUE(direct.plain_dns_server().use_default_dns());
    EXPECT_EQ(std::vector<std::string>(direct.plain_dns_server().addresses().begin(),
                                       direct.plain_dns_server().addresses().end()),
              k.direct);
    const auto proxy = StoredDns(c, "internal-dns-proxy");
    EXPECT_FALSE(proxy.plain_dns_server().use_default_dns());
    ASSERT_EQ(proxy.plain_dns_server().addresses_size(), 1);
    EXPECT_EQ(proxy.plain_dns_server().addresses(0), "1.1.1.1:53");
    // The order of the names in the list is part of the expectation, since the text is compared
    // exactly.
    EXPECT_EQ(c.execAndGet("SELECT internal_dns_servers FROM custom_route_modes").getString(),
              "[\"internal-dns-direct\",\"internal-dns-proxy\"]");
  }
}

// An empty LC_ALL counts as unset and lets LANG decide. "C" counts as set, so the result is empty
// although LANG names RU.
TEST_F(StepsTest, LocaleCountryReadsLcAllBeforeLang) {
  struct Case {
    const char* lc_all;
    const char* lang;
    std::string country;
  };
  const Case cases[] = {{"zh_CN.UTF-8", "ru_RU.UTF-8", "CN"},
                        {nullptr, "ru_RU.UTF-8", "RU"},
                        {"", "ru_RU", "RU"},
                        {"C", "ru_RU", ""},
                        {nullptr, nullptr, ""}};
  const char* saved_all = std::getenv("LC_ALL");
  const char* saved_lang = std::getenv("LANG");
  // The values are copied because setenv and unsetenv may invalidate the text that getenv
  // returned. The saved pointers are later tested only for null, to tell a variable that was unset
  // from one that was empty.
  const std::string all_copy = saved_all ? saved_all : "", lang_copy = saved_lang ? saved_lang : "";
  for (const Case& k : cases) {
    k.lc_all ? setenv("LC_ALL", k.lc_all, 1) : unsetenv("LC_ALL");
    k.lang ? setenv("LANG", k.lang, 1) : unsetenv("LANG");
    EXPECT_EQ(LocaleCountry(), k.country)
        << (k.lc_all ? k.lc_all : "-") << " " << (k.lang ? k.lang : "-");
  }
  // Restores the environment for the tests that follow in the same process, as the default step
  // options read it.
  saved_all ? setenv("LC_ALL", all_copy.c_str(), 1) : unsetenv("LC_ALL");
  saved_lang ? setenv("LANG", lang_copy.c_str(), 1) : unsetenv("LANG");
}

// A server that already bears a built-in name is kept: the step adds just the missing one, so two
// rows remain, and the zero length shows that the existing value was not replaced.
TEST_F(StepsTest, ExistingInternalDnsServerSurvivesTheStep) {
  const std::string path = dir_.File("v8.db");
  WriteFixture(path, 8);
  {
    SQLite::Database c(path, SQLite::OPEN_READWRITE);
    c.exec("INSERT INTO dns_servers (id, name, dns_server) VALUES (50, 'internal-dns-proxy', x'')");
  }
  ASSERT_FALSE(Open(path));
  SQLite::Database c(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(
      c.execAndGet("SELECT count(*) FROM dns_servers WHERE name LIKE 'internal-dns-%'").getInt(),
      2);
  EXPECT_EQ(c.execAndGet("SELECT length(dns_server) FROM dns_servers WHERE id = 50").getInt(), 0);
}

TEST_F(StepsTest, NewDnsAndRelationIdsAreRandomNonNegativeAndDistinct) {
  const std::string path = dir_.File("v6.db");
  WriteFixture(path, 6);
  ASSERT_FALSE(Open(path));
  SQLite::Database c(path, SQLite::OPEN_READONLY);
  // One set across all four tables: six rows and six distinct values mean that no id was repeated,
  // even between tables.
  std::set<int64_t> ids;
  int rows = 0;
  for (const char* table : {"selector_handler_relations", "selector_handler_group_relations",
                            "selector_subscription_relations"}) {
    SQLite::Statement st(c, fmt::format("SELECT id FROM {}", table));
    while (st.executeStep()) {
      ++rows;
      ids.insert(st.getColumn(0).getInt64());
    }
  }
  SQLite::Statement st(c, "SELECT id FROM dns_servers WHERE name IN ('d1', 'd2')");
  while (st.executeStep()) {
    ++rows;
    ids.insert(st.getColumn(0).getInt64());
  }
  EXPECT_EQ(rows, 6);
  EXPECT_EQ(ids.size(), 6u);
  // The user's view over a rebuilt table reads the new table.
  EXPECT_EQ(c.execAndGet("SELECT count(*) FROM dns_names").getInt(), 4);
  // INDEXED BY makes the query fail if the index does not exist or cannot be used, so this proves
  // that the user's index was made again on the rebuilt table.
  EXPECT_EQ(c.execAndGet("SELECT count(*) FROM outbound_handlers INDEXED BY nodes_by_sub WHERE "
                         "sub_id = 3")
                .getInt(),
            1);
  for (int64_t id : ids) {
    // Ids have to be non-negative; the stricter bound below tells new ids from the small ones in
    // the fixture.
    EXPECT_GE(id, 0);
    EXPECT_GT(id, 1000) << "an id kept its old value";  // 1 in 2^53 to fail by chance
  }
}

// Encoding a message again could change its bytes even if its meaning stays the same, so the
// comparison is made on hex text. Row 8 already uses the current type URL and must stay identical;
// row 11 holds an old one and must change.
TEST_F(StepsTest, CurrentTypeUrlIsWrittenBackByteForByte) {
  const std::string path = dir_.File("v10.db");
  WriteFixture(path, 10);
  // Opens and closes its own connection on each call, so none is held during the upgrade.
  auto config_of = [&](int id) {
    SQLite::Database c(path, SQLite::OPEN_READONLY);
    SQLite::Statement st(c, "SELECT hex(config) FROM outbound_handlers WHERE id = ?");
    st.bind(1, id);
    EXPECT_TRUE(st.executeStep());
    return st.getColumn(0).getString();
  };
  const std::string current = config_of(8), old = config_of(11);
  ASSERT_FALSE(Open(path));
  EXPECT_EQ(config_of(8), current);
  EXPECT_NE(config_of(11), old);
}

// Calls the rebuild directly, outside a transaction and with foreign keys on, to see that it
// restores the setting it found.
TEST(RebuildTest, KeepsRowsIndexesTriggersAndViewsAndRestoresForeignKeys) {
  SQLite::Database c(":memory:", SQLite::OPEN_READWRITE);
  c.exec(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE app_sets (name TEXT NOT NULL, PRIMARY KEY(name));"
      "INSERT INTO app_sets VALUES ('a'), ('b');"
      "CREATE INDEX by_name ON app_sets (name DESC);"
      "CREATE TABLE log (x TEXT);"
      "CREATE TRIGGER gone AFTER DELETE ON app_sets BEGIN INSERT INTO log VALUES (OLD.name); END;"
      "CREATE VIEW names AS SELECT name FROM app_sets;");
  Snapshot s(7);
  // Covers all three sources of a column: name is copied from the old table, clash_rule_urls takes
  // the given expression, and updated_at is new without one and gets its default, here null.
  RebuildTable(c, *s.Table("app_sets"), {{"clash_rule_urls", "'[]'"}}, {"updated_at"});
  EXPECT_EQ(c.execAndGet("PRAGMA foreign_keys").getInt(), 1);
  // Reading through the view shows that it resolves to the rebuilt table.
  EXPECT_EQ(c.execAndGet("SELECT group_concat(name || ':' || clash_rule_urls || ':' || "
                         "ifnull(updated_at, 'null')) FROM names JOIN app_sets USING (name)")
                .getString(),
            "a:[]:null,b:[]:null");
  EXPECT_EQ(
      c.execAndGet("SELECT count(*) FROM sqlite_master WHERE name IN ('by_name', 'gone')").getInt(),
      2);
  // Being listed in the schema is not enough for the trigger; the delete shows that it fires on
  // the new table.
  c.exec("DELETE FROM app_sets WHERE name = 'a'");
  EXPECT_EQ(c.execAndGet("SELECT x FROM log").getString(), "a");
  EXPECT_TRUE(Tables(c).count("tmp_for_copy_app_sets") == 0);
}

// The mapping is more than a change of prefix, since the new name also has an anytls part. An
// empty result means that the URL should be left alone, which covers current names, a name without
// the type.googleapis.com part, and empty input.
TEST(TypeUrlTest, MapsOldNamesOnly) {
  EXPECT_EQ(NewTypeUrl("type.googleapis.com/quarl.proxy.AnytlsClientConfig"),
            "type.googleapis.com/kivo.proxy.anytls.AnytlsClientConfig");
  EXPECT_EQ(NewTypeUrl("type.googleapis.com/kivo.proxy.anytls.AnytlsClientConfig"), "");
  EXPECT_EQ(NewTypeUrl("quarl.proxy.AnytlsClientConfig"), "");
  EXPECT_EQ(NewTypeUrl(""), "");
}

}  // namespace
}  // namespace corvane::database_steps

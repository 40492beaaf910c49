/*
 * Checks the row filter, the candidates it returns and the in-memory row store against small known
 * data sets. Most filter tests build a temporary SQLite file or fill a `HandlerStore`, put
 * `RecordingDb` in front when calls must be counted or made to fail, run one selection and compare
 * ids read back from the candidates' names. `FakeFactory` stands at the far end and shows which
 * configurations a candidate hands over when its outbound is built. Expected ids follow from the
 * tag, country and sub id rules of `SqliteFile`, so a change to those rules changes the wanted
 * lists too. The store tests need no file and check order, paging, group lists and concurrent use
 * directly.
 */
#include "app/router/selector/dbfilter/dbfilter.h"

#include "app/quarlsqlite/database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/testutil/testutil.h"

namespace quarl::dbfilter {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// ---- fixtures ----

std::string EncodedConfig(const std::string& tag, bool chain = false) {
  // The tag goes into whichever message is chosen, and setting it selects that kind, so
  // `has_outbound()` is false for a chain. A chain gets no address.
  kivo::outbound::HandlerConfig c;
  if (chain) {
    c.mutable_chain()->set_tag(tag);
  } else {
    c.mutable_outbound()->set_tag(tag);
    c.mutable_outbound()->set_address("node.test");
  }
  return c.SerializeAsString();
}

// Rows 1..250 of a temporary SQLite file:
// - tag "hk-<id>" when id % 10 == 0, "jp-<id>" when id % 25 == 0 (and not % 10), else "node-<id>";
// - country "JP" when id % 50 == 0; sub_id 3 when id % 7 == 0, NULL otherwise; row 5 selected;
// - groups: "g1" holds 1, 2 and 20; "g2" holds 3.
class SqliteFile {
 public:
  // Builds the file in the constructor and closes its connection on return, so the code under test
  // opens a finished file. `rows` may be smaller than 250; the rules for tags, countries and sub
  // ids depend only on the id.
  explicit SqliteFile(int rows) {
    // Process id plus a counter gives each fixture its own path, both within one run and between
    // test processes running at once.
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("dbfilter_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".db");
    // A file left by an earlier process with the same id would make CREATE TABLE fail.
    std::filesystem::remove(path_);
    SQLite::Database db(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // One transaction around the tables and rows saves a commit per insert. It rolls back if an
    // exception leaves before `commit()`.
    SQLite::Transaction tx(db);
    db.exec(
        "CREATE TABLE outbound_handlers (id INTEGER PRIMARY KEY, selected BOOLEAN DEFAULT 0, "
        "country_code TEXT, ok INTEGER, speed REAL, speed_test_time INTEGER, ping INTEGER, "
        "ping_test_time INTEGER, sub_id INTEGER, config BLOB, sni TEXT, server_ip TEXT, "
        "support6 INTEGER, support6_test_time INTEGER, place_on_top INTEGER DEFAULT 0)");
    db.exec(
        "CREATE TABLE outbound_handler_group_relations (handler_id INTEGER REFERENCES "
        "outbound_handlers(id) ON DELETE CASCADE, group_name TEXT)");
    SQLite::Statement ins(db,
                          "INSERT INTO outbound_handlers (id, selected, country_code, ok, speed, "
                          "speed_test_time, ping, ping_test_time, sub_id, config, sni, server_ip, "
                          "support6, support6_test_time) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (int id = 1; id <= rows; ++id) {
      // The test for 10 comes first, so row 50 is "hk-50" although it also divides by 25, while
      // row 75 is "jp-75".
      std::string tag = id % 10 == 0   ? "hk-" + std::to_string(id)
                        : id % 25 == 0 ? "jp-" + std::to_string(id)
                                       : "node-" + std::to_string(id);
      std::string config = EncodedConfig(tag);
      ins.reset();
      // `reset()` keeps the bound values. Without clearing them, the sub id 3 bound for row 7
      // would still be there for row 8, which must be NULL.
      ins.clearBindings();
      ins.bind(1, id);
      ins.bind(2, id == 5);
      ins.bind(3, id % 50 == 0 ? "JP" : "US");
      ins.bind(4, 1);
      ins.bind(5, 8.0);
      ins.bind(6, int64_t{0});
      // Ping differs by row, so a result can be traced to its row: row 3 has ping 103.
      ins.bind(7, 100 + id);
      ins.bind(8, int64_t{0});
      // Left unbound for other ids, which stores NULL rather than 0.
      if (id % 7 == 0) ins.bind(9, int64_t{3});
      ins.bind(10, config.data(), static_cast<int>(config.size()));
      ins.bind(11, "");
      ins.bind(12, "");
      ins.bind(13, 1);
      ins.bind(14, int64_t{0});
      ins.exec();
    }
    // The same four relations are written whatever `rows` is, so in a file of 12 rows "g1" names
    // row 20 without there being such a row.
    db.exec(
        "INSERT INTO outbound_handler_group_relations VALUES (1,'g1'),(2,'g1'),(20,'g1'),(3,'g2')");
    tx.commit();
  }
  ~SqliteFile() {
    // The overloads taking an error code do not throw when a file is absent. The "-wal" and "-shm"
    // files exist beside a database only in SQLite's write-ahead mode.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(path_.string() + "-wal", ec);
    std::filesystem::remove(path_.string() + "-shm", ec);
  }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Counts the calls to a real source and can fail the first ones.
class RecordingDb final : public Db {
 public:
  explicit RecordingDb(DbPtr inner) : inner_(std::move(inner)) {}

  Result<std::vector<OutboundHandler>> GetAllHandlers() override {
    // The check comes before the count, so `all_calls` and `pages` hold only the calls that
    // reached the inner source.
    if (Fail()) return Err(errors::New("disk I/O error"));
    all_calls++;
    return inner_->GetAllHandlers();
  }
  Result<std::vector<OutboundHandler>> GetBatchedHandlers(int64_t size, int64_t offset) override {
    if (Fail()) return Err(errors::New("disk I/O error"));
    // The lock protects `pages`, since selections may read on another thread. Tests read the list
    // without it, after the selection has finished.
    std::lock_guard lock(mu_);
    pages.push_back({size, offset});
    return inner_->GetBatchedHandlers(size, offset);
  }
  // Passes straight through and uses up no failure: an optional has no way to report an error.
  std::optional<OutboundHandler> GetHandler(int64_t id) override { return inner_->GetHandler(id); }
  Result<std::vector<OutboundHandler>> GetHandlersByGroup(const std::string& group) override {
    if (Fail()) return Err(errors::New("disk I/O error"));
    return inner_->GetHandlersByGroup(group);
  }

  // Number of coming calls to fail. Setting it again starts a new run of failures whatever value
  // it had reached.
  std::atomic<int> failures_left{0};
  std::atomic<int> all_calls{0};
  std::vector<std::pair<int64_t, int64_t>> pages;

 private:
  // `fetch_sub` returns the value before the subtraction. With 2 left, calls see 2, 1, 0 and so
  // fail, fail, pass; later calls go below zero and keep passing.
  bool Fail() { return failures_left.fetch_sub(1) > 0; }
  std::mutex mu_;
  DbPtr inner_;
};

// An outbound that carries only a tag. Its handlers finish at once with an empty `Error`, as the
// tests look at nothing but `Tag()`.
class NamedOutbound final : public i::Outbound {
 public:
  explicit NamedOutbound(std::string tag) : tag_(std::move(tag)) {}
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
  const std::string& Tag() const override { return tag_; }

 private:
  std::string tag_;
};

// Builds an outbound tagged with the configurations' tags joined by "-", as the real factory
// tags chains; remembers what it was given.
class FakeFactory final : public i::HandlerFactory {
 public:
  Result<i::OutboundPtr> CreateHandler(
      std::span<const kivo::outbound::HandlerConfig* const> configs) override {
    std::lock_guard lock(mu);
    // Recorded before the empty check below, so a refused call is remembered as well, with an
    // empty list.
    calls.emplace_back();
    std::string tag;
    for (const auto* c : configs) {
      // A configuration that is not an outbound is read as a chain.
      std::string t = c->has_outbound() ? c->outbound().tag() : c->chain().tag();
      calls.back().push_back(t);
      // The separator is added only once there is something before it: "12", "7", "9" become
      // "12-7-9".
      tag += (tag.empty() ? "" : "-") + t;
    }
    if (configs.empty()) return Err(errors::New("no handlers in chain"));
    return std::make_shared<NamedOutbound>(tag);
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
};

FilterConfig ParseFilter(const std::string& text) {
  // A text that does not parse marks the test as failed but does not stop it, because the function
  // must still return a filter.
  FilterConfig f;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &f)) << text;
  return f;
}

std::vector<int64_t> IdsOf(const std::vector<selector::OutHandlerPtr>& hs) {
  std::vector<int64_t> ids;
  // `stoll` stops at the first character that is not a digit, so a candidate named "12-7-9" counts
  // as row 12. Sorting keeps the comparison independent of the order of the candidates.
  for (const auto& h : hs) ids.push_back(std::stoll(h->Name()));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Ids from 1 to `rows` that satisfy `p`, ascending, so that they compare directly with the result
// of `IdsOf`.
std::vector<int64_t> IdsWhere(int rows, const std::function<bool(int)>& p) {
  std::vector<int64_t> ids;
  for (int id = 1; id <= rows; ++id) {
    if (p(id)) ids.push_back(id);
  }
  return ids;
}

class DbFilterTest : public ::testing::Test {
 protected:
  // The tests that check ages to the second need a clock that does not move between their own
  // reading of the time and the candidate's.
  clock::ManualTime time_;
};

// ---- selection over a file of 250 rows ----

struct SelectCase {
  // `want` holds ids in ascending order; `want_page_offsets` holds the offsets of the batch reads
  // in the order they were made, empty when no batch may be read.
  std::string name;
  std::string filter;
  std::vector<int64_t> want;
  std::vector<int64_t> want_page_offsets;
};

TEST_F(DbFilterTest, SelectsFromSqliteFile) {
  SqliteFile file(250);
  auto sqlite = quarlsqlite::OpenSharedFile(file.Path());
  ASSERT_TRUE(sqlite) << sqlite.error().Message();
  // 250 rows in pages of 100: the pages at 0 and 100 are full, the one at 200 has 50 rows and ends
  // the scan.
  const std::vector<int64_t> full_scan = {0, 100, 200};
  // Criteria add up: a row matching one of them is enough. `all` overrides the prefix that would
  // match nothing and reads the rows in one call, hence no offsets. Tags match whole, so "node-4"
  // does not bring in row 42, whereas the sub string "-12" finds "node-12", "hk-120" and "jp-125".
  // Id 999 has no row and is simply absent. Sub id 0 does not match a NULL one. Groups use their
  // own query, so they need no scan unless another criterion is set.
  const std::vector<SelectCase> cases = {
      {"all, whatever else is set",
       R"(all: true prefixes: "none-")",
       IdsWhere(250, [](int) { return true; }),
       {}},
      {"prefix", R"(prefixes: "hk-")", IdsWhere(250, [](int id) { return id % 10 == 0; }),
       full_scan},
      {"prefix is case-sensitive", R"(prefixes: "HK-")", {}, full_scan},
      {"substring",
       R"(sub_strings: "-12")",
       {12, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129},
       full_scan},
      {"country", R"(country_codes: "JP")", {50, 100, 150, 200, 250}, full_scan},
      {"exact tag", R"(tags: "node-42" tags: "jp-75" tags: "node-4")", {4, 42, 75}, full_scan},
      {"handler ids", R"(handler_ids: 7 handler_ids: 250 handler_ids: 999)", {7, 250}, full_scan},
      {"sub ids skip rows without one", R"(sub_ids: 3 sub_ids: 0)",
       IdsWhere(250, [](int id) { return id % 7 == 0; }), full_scan},
      {"selected", R"(selected: true)", {5}, full_scan},
      {"groups alone read no page", R"(group_tags: "g1" group_tags: "g2")", {1, 2, 3, 20}, {}},
      {"group and prefix return a row once", R"(group_tags: "g1" prefixes: "hk-")",
       [] {
         // The prefix gives 10, 20, up to 250, and "g1" adds 1 and 2. Row 20 meets both criteria
         // and must appear once.
         auto ids = IdsWhere(250, [](int id) { return id % 10 == 0; });
         ids.insert(ids.begin(), {1, 2});
         std::sort(ids.begin(), ids.end());
         return ids;
       }(),
       full_scan},
      {"no criteria select nothing", "", {}, {}},
      {"inverse is not read here", R"(inverse: true)", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case starts with no pages, while the opened file is shared. The
    // factory can be null because these candidates are only named, not built.
    auto db = std::make_shared<RecordingDb>(*sqlite);
    auto filter = std::make_shared<dbFilter>(db, ParseFilter(c.filter),
                                             std::vector<OutboundHandler>{}, nullptr);
    auto hs = testutil::RunCo(filter->GetHandlers(Context()));
    ASSERT_TRUE(hs) << hs.error().Message();
    EXPECT_EQ(IdsOf(*hs), c.want);
    std::vector<int64_t> offsets;
    for (auto [size, offset] : db->pages) {
      EXPECT_EQ(size, 100);
      offsets.push_back(offset);
    }
    EXPECT_EQ(offsets, c.want_page_offsets);
  }
}

TEST_F(DbFilterTest, FullLastPageReadsOneMoreEmptyPage) {
  // A page shorter than 100 ends the scan, so 99 rows need one read, but 100 need a second, empty
  // one and 200 a third. That is rows / 100 + 1.
  for (int rows : {99, 100, 200}) {
    SCOPED_TRACE(rows);
    SqliteFile file(rows);
    auto db = std::make_shared<RecordingDb>(*quarlsqlite::OpenSharedFile(file.Path()));
    // An empty prefix matches every tag and still goes through the pages, which `all` would not
    // do.
    dbFilter filter(db, ParseFilter(R"(prefixes: "")"), {}, nullptr);
    auto hs = testutil::RunCo(filter.GetHandlers(Context()));
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->size(), static_cast<size_t>(rows));
    EXPECT_EQ(db->pages.size(), static_cast<size_t>(rows / 100 + 1));
  }
}

TEST_F(DbFilterTest, UpdatedConfigIsUsedNextTime) {
  SqliteFile file(30);
  auto db = *quarlsqlite::OpenSharedFile(file.Path());
  dbFilter filter(db, ParseFilter(R"(handler_ids: 1)"), {}, nullptr);
  EXPECT_EQ(IdsOf(*testutil::RunCo(filter.GetHandlers(Context()))), std::vector<int64_t>{1});
  // The same filter object must answer with the new criteria; nothing of the earlier selection of
  // row 1 may remain.
  filter.UpdateFilterConfig(ParseFilter(R"(prefixes: "hk-")"));
  EXPECT_EQ(IdsOf(*testutil::RunCo(filter.GetHandlers(Context()))),
            (std::vector<int64_t>{10, 20, 30}));
}

// ---- results carried by the candidates ----

struct StatsCase {
  // The last four members are what the candidate's getters must return, not what the row stores.
  std::string name;
  OutboundHandler row;
  std::vector<int64_t> land;  // ids of land rows in the store
  int64_t ok, ping, speed, support6;
};

TEST_F(DbFilterTest, CandidateResults) {
  const int64_t now = clock::UnixSeconds();
  // Times are given as ages in seconds: a negative age puts the test in the future, and an age of
  // `now` stores time 0.
  auto row = [&](int64_t ok, double speed, int64_t speed_age, int64_t ping, int64_t ping_age,
                 int64_t s6, int64_t s6_age) {
    OutboundHandler r;
    r.ID = 12;
    r.Config = EncodedConfig("n");
    r.Ok = ok;
    r.Speed = speed;
    r.SpeedTestTime = now - speed_age;
    r.Ping = ping;
    r.PingTestTime = now - ping_age;
    r.Support6 = s6;
    r.Support6TestTime = now - s6_age;
    return r;
  };
  // Ping and speed count up to 600 seconds and IPv6 support up to 86400; one second more gives 0.
  // `Ok` has no age and stays at -1 in the stale row. Speed is multiplied by 125,000, so 8 becomes
  // 1,000,000, 2.5 becomes 312,500, and 0.0000123 becomes 1.5375, cut to 1. A product too large
  // for the integer gives 0. A chain reports only the IPv6 result of its last land row, here row 9
  // with -1.
  const std::vector<StatsCase> cases = {
      {"fresh", row(1, 8, 600, 55, 600, 1, 86400), {}, 1, 55, 1'000'000, 1},
      {"just stale", row(-1, 8, 601, 55, 601, 1, 86401), {}, -1, 0, 0, 0},
      {"future times are fresh", row(1, 2.5, -100, 30, -100, -1, -100), {}, 1, 30, 312'500, -1},
      {"never tested", row(0, 8, now, 55, now, 1, now), {}, 0, 0, 0, 0},
      {"speed truncates", row(1, 0.0000123, 0, 1, 0, 1, 0), {}, 1, 1, 1, 1},
      {"speed out of range", row(1, 1e300, 0, 1, 0, 1, 0), {}, 1, 1, 0, 1},
      {"chain: only support6, from the last land row",
       row(1, 8, 0, 55, 0, 1, 0),
       {7, 9},
       0,
       0,
       0,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<HandlerStore>();
    std::vector<OutboundHandler> rows = {c.row};
    // Rows 7 and 9 are stored in each case, but make a chain only where the case lists them. Their
    // IPv6 results are opposite and equally fresh, so the value shows which of the two was used.
    OutboundHandler l7;
    l7.ID = 7;
    l7.Support6 = 1;
    l7.Support6TestTime = now;
    OutboundHandler l9 = l7;
    l9.ID = 9;
    l9.Support6 = -1;
    rows.push_back(l7);
    rows.push_back(l9);
    store->Set(rows, {});
    // With no database, the land rows must come from the store.
    auto land = ResolveLandHandlers(nullptr, c.land, store.get());
    ASSERT_TRUE(land);
    dbFilter filter(store, ParseFilter("handler_ids: 12"), *land, nullptr);
    auto hs = testutil::RunCo(filter.GetHandlers(Context()));
    ASSERT_TRUE(hs);
    ASSERT_EQ(hs->size(), 1u);
    const auto& h = (*hs)[0];
    EXPECT_EQ(h->GetOk(), c.ok);
    EXPECT_EQ(h->GetPing(), c.ping);
    EXPECT_EQ(h->GetSpeed(), c.speed);
    EXPECT_EQ(h->GetSupport6(), c.support6);
  }
}

// The same ages read from the file: times written by the user interface, read back as columns.
TEST_F(DbFilterTest, AgesFromSqliteFile) {
  SqliteFile file(250);
  const int64_t now = clock::UnixSeconds();
  {
    // This connection is closed at the end of the block, before the filter opens the file.
    SQLite::Database raw(file.Path(), SQLite::OPEN_READWRITE);
    SQLite::Statement up(raw,
                         "UPDATE outbound_handlers SET ping_test_time = ?, speed_test_time = ?, "
                         "support6_test_time = ? WHERE id = ?");
    struct Times {
      int64_t id, ping_age, speed_age, s6_age;
    };
    // The two rows sit on opposite sides of each limit, so a mix-up of the three time columns
    // would show: row 3 keeps ping and IPv6 but loses speed, row 4 keeps only speed.
    for (Times t : {Times{3, 600, 601, 86400}, Times{4, 601, 600, 86401}}) {
      up.reset();
      up.bind(1, now - t.ping_age);
      up.bind(2, now - t.speed_age);
      up.bind(3, now - t.s6_age);
      up.bind(4, t.id);
      up.exec();
    }
  }
  dbFilter filter(*quarlsqlite::OpenSharedFile(file.Path()),
                  ParseFilter("handler_ids: 3 handler_ids: 4 "
                              "handler_ids: 5"),
                  {}, nullptr);
  auto hs = testutil::RunCo(filter.GetHandlers(Context()));
  ASSERT_TRUE(hs);
  // Keyed by name, so the checks do not depend on the order of the candidates.
  std::map<std::string, std::array<int64_t, 4>> got;
  for (const auto& h : *hs) {
    got[h->Name()] = {h->GetOk(), h->GetPing(), h->GetSpeed(), h->GetSupport6()};
  }
  using R = std::array<int64_t, 4>;
  // Ping 103 is 100 plus the id, and speed 8 gives 1,000,000. Row 5 keeps its stored test times of
  // 0, too old for each limit, so only `Ok` is left.
  EXPECT_EQ(got["3"], (R{1, 103, 0, 1}));
  EXPECT_EQ(got["4"], (R{1, 0, 1'000'000, 0}));
  EXPECT_EQ(got["5"], (R{1, 0, 0, 0})) << "never tested";
}

// ---- building the candidate's outbound ----

TEST_F(DbFilterTest, LandHandlersMakeAChain) {
  SqliteFile file(20);
  auto db = *quarlsqlite::OpenSharedFile(file.Path());
  auto factory = std::make_shared<FakeFactory>();
  // The order of these ids is the order of the hops, and it appears in both the name and the list
  // given to the factory.
  auto land = ResolveLandHandlers(db, {7, 9}, nullptr);
  ASSERT_TRUE(land);
  dbFilter filter(db, ParseFilter("handler_ids: 12"), *land, factory);
  auto hs = testutil::RunCo(filter.GetHandlers(Context()));
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 1u);
  auto* h = dynamic_cast<dbHandler*>((*hs)[0].get());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Name(), "12-7-9");
  EXPECT_TRUE(h->IsChain());
  auto out = h->GetHandler();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ((*out)->Tag(), "12-7-9");
  ASSERT_EQ(factory->calls.size(), 1u);
  // The row's own configuration comes first, then the land rows. The tags are the row ids, not the
  // stored "node-12", "node-7" and "node-9".
  EXPECT_THAT(factory->calls[0], ElementsAre("12", "7", "9"));
}

TEST_F(DbFilterTest, CandidateOutboundEdgeCases) {
  auto store = std::make_shared<HandlerStore>();
  // Stored as a chain, unlike the rows of `SqliteFile`, to cover the other kind of configuration
  // when the tag is replaced.
  OutboundHandler good;
  good.ID = 4;
  good.Config = EncodedConfig("chain-name", true);
  OutboundHandler garbled;
  garbled.ID = 6;
  // The length is given explicitly; these bytes do not parse as a `HandlerConfig`.
  garbled.Config = std::string("\xff\xff\xff", 3);
  store->Set({good, garbled}, {});
  auto factory = std::make_shared<FakeFactory>();

  // A stored chain gets the row id as its tag.
  dbHandler chain(4, store, std::make_shared<const std::vector<OutboundHandler>>(), factory);
  EXPECT_FALSE(chain.IsChain());
  auto out = chain.GetHandler();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->Tag(), "4");

  // A configuration that does not decode adds nothing: alone, the factory refuses.
  dbHandler bad(6, store, std::make_shared<const std::vector<OutboundHandler>>(), factory);
  auto r = bad.GetHandler();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no handlers in chain");
  dbHandler bad_with_land(
      6, store,
      std::make_shared<const std::vector<OutboundHandler>>(std::vector<OutboundHandler>{good}),
      factory);
  // The name is put together from the ids alone, so it still contains 6, while the outbound built
  // below is tagged "4" from the one configuration that decoded.
  EXPECT_EQ(bad_with_land.Name(), "6-4");
  auto r2 = bad_with_land.GetHandler();
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)->Tag(), "4");

  // The row went away after the selection.
  store->Remove({4});
  // The same candidate built its outbound a moment ago. It reads the row again on each call, so
  // the removal shows at once.
  auto gone = chain.GetHandler();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ErrHandlerNotFound());
}

// ---- retries ----

TEST_F(DbFilterTest, RetriesTwiceThenGivesUp) {
  struct Case {
    int failures;
    bool want_ok;
  };
  // Three attempts are made in total: two failures still leave one that succeeds, three use them
  // up.
  for (Case c : {Case{0, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.failures);
    testutil::IoThread io;
    auto store = std::make_shared<HandlerStore>();
    OutboundHandler row;
    row.ID = 1;
    store->Set({row}, {});
    auto db = std::make_shared<RecordingDb>(store);
    db->failures_left = c.failures;
    // `all` makes each attempt exactly one database call, so the number of failures equals the
    // number of failed attempts.
    dbFilter filter(db, ParseFilter("all: true"), {}, nullptr);
    log::Capture capture(log::Level::kDebug);
    // Counts the captured lines containing "get handlers" in quotes, the sign that an attempt has
    // failed.
    auto errors_logged = [&] {
      int n = 0;
      for (const auto& l : capture.Lines()) n += l.find("\"get handlers\"") != std::string::npos;
      return n;
    };
    auto f = testutil::Start(io.NewStrand(), filter.GetHandlers(Context()));
    // At most two waits, because no delay follows the third failure.
    for (int k = 1; k <= std::min(c.failures, 2); ++k) {
      ASSERT_TRUE(testutil::Eventually([&] { return errors_logged() >= k; }));
      // The log line can appear before the coroutine has set its timer. Draining first makes sure
      // the timer is waiting when the clock is moved; otherwise the advance could be missed.
      io.Drain();
      EXPECT_FALSE(testutil::Ready(f)) << "gave up before the retry delay";
      // 99 ms must not be enough and the next millisecond completes the 100 ms delay, which fixes
      // its length from both sides.
      testutil::Advance(io, 99ms);
      EXPECT_EQ(db->all_calls.load(), 0);
      testutil::Advance(io, 1ms);
    }
    // This limit is in real time and only keeps a hung selection from blocking the test.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    EXPECT_EQ(bool(r), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(r.error(), ErrCannotGetHandlers());
    }
    // One line for each failed attempt, and none from a successful one.
    EXPECT_EQ(errors_logged(), c.failures);
  }
}

TEST_F(DbFilterTest, GroupAndPageErrorsAreWrapped) {
  auto store = std::make_shared<HandlerStore>();
  auto db = std::make_shared<RecordingDb>(store);
  // The filter's own configuration is empty, as `getHandlers` uses the one passed to it. Calling
  // it directly skips the retries, which would replace these messages with
  // `ErrCannotGetHandlers()`.
  dbFilter filter(db, {}, {}, nullptr);
  db->failures_left = 1;
  auto g = filter.getHandlers(ParseFilter(R"(group_tags: "g")"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "get handlers by group: disk I/O error");
  db->failures_left = 1;
  auto p = filter.getHandlers(ParseFilter(R"(prefixes: "x")"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "get batch handlers: disk I/O error");
}

TEST_F(DbFilterTest, LogsNeverCarryStoredConfiguration) {
  SqliteFile file(3);
  {
    SQLite::Database raw(file.Path(), SQLite::OPEN_READWRITE);
    // The tag makes the row selectable by prefix, and the address holds the marker looked for in
    // the log.
    kivo::outbound::HandlerConfig c;
    c.mutable_outbound()->set_tag("secret-node");
    c.mutable_outbound()->set_address("hunter2-password");
    std::string blob = c.SerializeAsString();
    SQLite::Statement up(raw, "UPDATE outbound_handlers SET config = ? WHERE id = 2");
    up.bind(1, blob.data(), static_cast<int>(blob.size()));
    up.exec();
  }
  auto db = std::make_shared<RecordingDb>(*quarlsqlite::OpenSharedFile(file.Path()));
  // Capture starts at debug level, before the selection, so the most detailed lines are checked
  // too. Building the outbound below adds the lines of that step.
  log::Capture capture(log::Level::kDebug);
  dbFilter filter(db, ParseFilter(R"(prefixes: "secret")"), {}, std::make_shared<FakeFactory>());
  auto hs = testutil::RunCo([&] { return filter.GetHandlers(Context()); });
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 1u);
  (void)(*hs)[0]->GetHandler();
  for (const auto& l : capture.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("hunter2")));
}

// ---- SQLite source ----

TEST_F(DbFilterTest, SqliteSource) {
  SqliteFile file(12);
  auto db = *quarlsqlite::OpenSharedFile(file.Path());
  // Size 5 at offset 10 of 12 rows leaves only rows 11 and 12.
  auto page = db->GetBatchedHandlers(5, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, 11);
  auto row = db->GetHandler(7);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SubId, 3);
  EXPECT_EQ(row->GetTag(), "node-7");
  // `ToConfig()` puts the row id in place of the stored tag, in a copy: `GetTag()` must still give
  // the stored name afterwards.
  EXPECT_EQ(row->ToConfig()->outbound().tag(), "7");
  EXPECT_EQ(row->GetTag(), "node-7") << "the row keeps its stored tag";
  EXPECT_EQ(db->GetHandler(8)->SubId, std::nullopt);
  EXPECT_FALSE(db->GetHandler(99));
  // A group name is a bound value, never part of the statement.
  auto odd = db->GetHandlersByGroup("g1' OR '1'='1");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
  EXPECT_EQ(db->GetHandlersByGroup("g1")->size(), 2u) << "row 20 is not in this file";
  EXPECT_EQ(db->GetAllHandlers()->size(), 12u);

  // The directory does not exist, so SQLite cannot open the file, and the failure must come back
  // as an error value.
  auto missing = quarlsqlite::OpenSharedFile("/nonexistent-dir/x/handlers.db");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to connect database: "));
}

// ---- land handlers ----

TEST_F(DbFilterTest, ResolveLandHandlers) {
  SqliteFile file(5);
  auto db = *quarlsqlite::OpenSharedFile(file.Path());
  auto store = std::make_shared<HandlerStore>();
  OutboundHandler extra;
  // Row 40 is only in the store and rows 1 to 5 only in the file, so each id shows which source
  // answered.
  extra.ID = 40;
  store->Set({extra}, {});
  struct Case {
    std::string name;
    DbPtr db;
    // A plain pointer, as the function takes it; the `store` variable above keeps the object alive
    // for the whole loop.
    HandlerStore* store;
    std::vector<int64_t> ids;
    std::vector<int64_t> want;
    std::string want_err;
  };
  // The ids 40, 2, 5 must come back in that order, although they come from two sources and are not
  // sorted. One id that cannot be found fails the whole call, even though row 2 was found.
  const std::vector<Case> cases = {
      {"none", db, store.get(), {}, {}, ""},
      {"database first, then the store, in id order", db, store.get(), {40, 2, 5}, {40, 2, 5}, ""},
      {"store only", nullptr, store.get(), {40}, {40}, ""},
      {"missing", db, store.get(), {2, 41}, {}, "land handler not found: 41"},
      {"nothing to ask", nullptr, nullptr, {1}, {}, "land handler not found: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResolveLandHandlers(c.db, c.ids, c.store);
    // An empty `want_err` marks a case that must succeed.
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r);
    std::vector<int64_t> ids;
    for (const auto& row : *r) ids.push_back(row.ID);
    EXPECT_EQ(ids, c.want);
  }
}

// ---- HandlerStore ----

kivo::outbound::OutboundHandler Proto(int64_t id, std::vector<std::string> groups = {}) {
  // The name is set although rows do not keep it, and the speed is there to be read back. Without
  // `groups` the record brings no group list, which matters to `SetFromProtos`.
  kivo::outbound::OutboundHandler h;
  h.set_id(id);
  h.set_speed(4);
  h.set_name("display name");
  for (auto& g : groups) h.add_group_tags(g);
  return h;
}

std::vector<int64_t> Ids(const Result<std::vector<OutboundHandler>>& rows) {
  std::vector<int64_t> ids;
  // Reads the result without checking it, so it is meant for the store, whose calls do not fail.
  // It sorts, so it must not be used where order is being tested.
  for (const auto& r : *rows) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(HandlerStoreTest, BatchesInIdOrder) {
  HandlerStore s;
  google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler> ps;
  // Added out of order, so the pages below prove the sorting by id.
  for (int64_t id : {5, 3, 9}) *ps.Add() = Proto(id);
  s.ReplaceFromProtos(ps);
  struct Case {
    int64_t size, offset;
    std::vector<int64_t> want;
  };
  // An offset at or past the three rows, a size of 0 or less and a negative offset all give an
  // empty page. With the largest size at offset 2, adding the two would overflow; the answer must
  // still be row 9.
  for (Case c : {Case{2, 1, {5, 9}}, Case{2, 0, {3, 5}}, Case{10, 0, {3, 5, 9}}, Case{2, 3, {}},
                 Case{2, 7, {}}, Case{0, 0, {}}, Case{-1, 0, {}}, Case{2, -1, {}},
                 Case{INT64_MAX, 2, {9}}}) {
    SCOPED_TRACE(testing::Message() << c.size << "@" << c.offset);
    auto rows = s.GetBatchedHandlers(c.size, c.offset);
    // Collected without sorting, because the order within the page is part of the check.
    std::vector<int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.want);
  }
}

// A scan in pages continues where the last page ended; a change of the rows between two pages,
// or a page before the last one, is read from the rows as they are then.
TEST(HandlerStoreTest, PagesReadTheRowsAsTheyAreWhenAsked) {
  HandlerStore s;
  google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler> ps;
  for (int64_t id = 1; id <= 10; ++id) *ps.Add() = Proto(id);
  s.ReplaceFromProtos(ps);
  google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler> more;
  *more.Add() = Proto(0);  // no id: skipped
  *more.Add() = Proto(4);
  *more.Add() = Proto(11);
  google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler> fresh;
  for (int64_t id : {20, 21, 22, 23}) *fresh.Add() = Proto(id);
  struct Step {
    std::function<void()> change;  // before the page, or none
    int64_t size, offset;
    std::vector<int64_t> want;
  };
  // The steps share one store and must run in this order. After the second page the scan would
  // continue at row 7, which the third step deletes along with row 5. The remaining rows are 1, 2,
  // 3, 4, 6, 8, 9, 10, so offset 6 now means row 9. Going back to offsets 3 and 1 must not use the
  // later position either. Adding row 11, replacing the table and removing row 20 repeat the check
  // for the other ways to change rows.
  const Step steps[] = {
      {nullptr, 3, 0, {1, 2, 3}},
      {nullptr, 3, 3, {4, 5, 6}},
      {[&] { s.Remove({5, 7}); }, 3, 6, {9, 10}},
      {nullptr, 3, 3, {4, 6, 8}},
      {nullptr, 2, 1, {2, 3}},
      {[&] { s.SetFromProtos(more); }, 3, 3, {4, 6, 8}},
      {nullptr, 3, 6, {9, 10, 11}},
      {[&] { s.ReplaceFromProtos(fresh); }, 2, 2, {22, 23}},
      {[&] { s.RemoveTags({"20", "x"}); }, 2, 2, {23}},
      {nullptr, 5, 0, {21, 22, 23}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // An empty function tests as false, so those steps read with the rows unchanged.
    if (steps[i].change) steps[i].change();
    auto rows = s.GetBatchedHandlers(steps[i].size, steps[i].offset);
    std::vector<int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.ID);
    EXPECT_EQ(ids, steps[i].want);
  }
}

TEST(HandlerStoreTest, ProtosAndGroups) {
  HandlerStore s;
  google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler> ps;
  *ps.Add() = Proto(0, {"g"});  // no id: skipped
  *ps.Add() = Proto(12, {"g", "h"});
  *ps.Add() = Proto(15, {"h"});
  auto with_sub = Proto(20);
  // Setting the field to 0 makes it present, which differs from row 12, where it was not set.
  with_sub.set_sub_id(0);
  *ps.Add() = with_sub;
  s.ReplaceFromProtos(ps);
  EXPECT_THAT(Ids(s.GetAllHandlers()), ElementsAre(12, 15, 20));
  EXPECT_THAT(Ids(s.GetHandlersByGroup("g")), ElementsAre(12));
  EXPECT_THAT(Ids(s.GetHandlersByGroup("h")), ElementsAre(12, 15));
  // Group names are compared with regard to case, and an unknown group is an empty result, not an
  // error.
  EXPECT_TRUE(s.GetHandlersByGroup("G")->empty());
  EXPECT_EQ(s.GetHandler(20)->SubId, 0) << "a present sub id of 0 stays present";
  EXPECT_EQ(s.GetHandler(12)->SubId, std::nullopt);
  EXPECT_EQ(s.GetHandler(12)->Speed, 4);

  // Set without group lists keeps the earlier ones; Replace drops them.
  google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler> again;
  *again.Add() = Proto(12);
  // Row 12 arrives without groups, which leaves its old list of "g" and "h" in place.
  s.SetFromProtos(again);
  EXPECT_THAT(Ids(s.GetHandlersByGroup("g")), ElementsAre(12));
  s.ReplaceFromProtos(again);
  EXPECT_TRUE(s.GetHandlersByGroup("g")->empty());
  EXPECT_THAT(Ids(s.GetAllHandlers()), ElementsAre(12));

  // Group lists without a row are skipped.
  s.Set({}, {{77, {"g"}}});
  EXPECT_TRUE(s.GetHandlersByGroup("g")->empty());
}

TEST(HandlerStoreTest, RemoveTags) {
  HandlerStore s;
  google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler> ps;
  for (int64_t id : {12, 13, 15}) *ps.Add() = Proto(id, {"g"});
  s.ReplaceFromProtos(ps);
  // A tag must be a number from end to end: "13x" starts with one but must not remove row 13. The
  // entries that are not ids do not stop "15", which comes after one of them.
  s.RemoveTags({"12", "abc", "15", "13x", ""});
  EXPECT_THAT(Ids(s.GetAllHandlers()), ElementsAre(13));
  EXPECT_THAT(Ids(s.GetHandlersByGroup("g")), ElementsAre(13));
}

// Readers and writers at once: every read sees a whole table.
TEST(HandlerStoreTest, ConcurrentReadersAndWriters) {
  HandlerStore s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; n < 2000; ++n) {
      google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler> ps;
      for (int64_t id = 1; id <= 10; ++id) *ps.Add() = Proto(id, {"g"});
      // Even rounds empty the table and odd ones fill it, so its size moves between 0 and 10. Any
      // other size would mean a reader saw half of a change.
      if (n % 2) {
        s.ReplaceFromProtos(ps);
      } else {
        s.Remove({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
      }
    }
    stop = true;
  });
  // Reads go on until the writer is done. The paged read is included because it moves the store's
  // saved position while the rows under it change.
  while (!stop) {
    auto n = s.GetAllHandlers()->size();
    EXPECT_TRUE(n == 0 || n == 10) << n;
    (void)s.GetBatchedHandlers(3, 4);
    (void)s.GetHandlersByGroup("g");
  }
  // A `std::thread` must be joined before it is destroyed, and the writer still uses `s` until
  // then.
  writer.join();
}

}  // namespace
}  // namespace quarl::dbfilter

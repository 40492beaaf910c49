// The subscription updater on the real UI database: what a merge leaves in the rows, and a whole
// update through the real API server from an HTTPS nginx of a test authority.

#include "ui/corvane/subscription_store.h"

#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "ui/common/notices.h"
#include "ui/data/database/testing.h"
#include "ui/http/testing/web_fake.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/fake_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace corvane {
namespace {

using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;
using kivo::outbound::OutboundHandlerConfig;
using quarl::Result;
using runtime::Task;

// The address follows from the tag, so two nodes with the same tag differ in nothing but the
// password. That is how the tests make a changed node: "b" with "old" against "b" with "new".
OutboundHandlerConfig Ss(const std::string& tag, const std::string& password) {
  OutboundHandlerConfig c;
  c.set_tag(tag);
  c.set_address(tag + ".example");
  c.set_port(443);
  kivo::proxy::shadowsocks::ShadowsocksClientConfig ss;
  ss.set_password(password);
  c.mutable_protocol()->PackFrom(ss);
  return c;
}

// Gives the same answer whatever link is asked for, so in an update of several subscriptions they
// all receive the same nodes. The calls these tests do not expect return an error.
class OneAnswerApi final : public quarl_api::ApiClientPort {
 public:
  Task<Result<kivo::api::DecodeResponse>> decode(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest r) override {
    // Overwritten by each fetch, so it shows the pairs of the last request. It also stays empty
    // when no fetch was made, which the test of the unreadable query relies on.
    extra = std::map<std::string, std::string>(r.share_link_query_extra().begin(),
                                               r.share_link_query_extra().end());
    co_return answer;
  }
  Task<Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<int64_t>> rtt(kivo::api::RttTestRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::DownloadResponse>> download(kivo::api::DownloadRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::errors::New("unused"); }
  Task<Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  kivo::api::FetchSubscriptionContentResponse answer;
  std::map<std::string, std::string> extra;
};

TEST(ShareLinkQueryExtra, JsonOrQueryText) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string stored;
    std::optional<M> want;  // none: the text does not read
  } cases[] = {
      {"", M{}},
      {"  \t", M{}},
      {R"( {"a":"1","b":2} )", M{{"a", "1"}, {"b", "2"}}},
      {"?a=1&b=x%20y", M{{"a", "1"}, {"b", "x y"}}},
      {"a=1", M{{"a", "1"}}},
      // A broken escape is an error, never an empty set of pairs that would fetch the link bare.
      {"a=%zz", std::nullopt},
      {"a=1&b=%4", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ShareLinkQueryExtraFromStored(c.stored);
    // Whether the text reads at all is settled first, because the value may be dereferenced only
    // when there is one. The stored text is printed to tell the cases apart.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.stored;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.stored;
    }
  }
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : db_(std::make_shared<database::AppDatabase>(loop_, dir_.File("db.sqlite"))),
        provider_(loop_, db_),
        ids_(1),
        repo_(provider_, ids_),
        store_(provider_, repo_, ids_) {}
  // A failed ASSERT returns from this helper alone; the calling test is marked as failed but runs
  // on.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(Await(loop_, provider_.database()->Run(run)).has_value()) << sql;
  }
  // The text has "|" between columns and a newline after each row, so a result of one count reads
  // "1\n".
  std::string Query(const std::string& sql) { return QueryText(loop_, *provider_.database(), sql); }
  // Writes the row directly, past the repository and the sync queue. The fixed values (selected,
  // DE, ok 1, test time 77) are ones a freshly fetched node would not have, so finding them after
  // a merge proves that the row was kept and not written anew.
  void Node(int64_t id, const OutboundHandlerConfig& c, int64_t ping, int64_t sub) {
    kivo::outbound::HandlerConfig h;
    *h.mutable_outbound() = c;
    std::string bytes;
    h.SerializeToString(&bytes);
    std::string hex;
    // Two digits for each byte, so that 10 becomes "0a": a blob literal needs an even number of
    // digits, and without the leading zero the bytes would shift.
    for (unsigned char ch : bytes) hex += fmt::format("{:02x}", ch);
    Exec(fmt::format(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config, ok, "
        "ping, ping_test_time, speed, sub_id) VALUES ({}, 1, 'DE', '', '192.0.2.1', x'{}', 1, {}, "
        "77, 0, {})",
        id, hex, ping, sub));
  }

  // Declaration order matters. Each member is built from those above it, and destruction runs
  // backwards, so the store and the database go before the directory that holds the file and the
  // loop they run on.
  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  outbound_repo::OutboundRepo repo_;
  DbSubscriptionStore store_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
};

TEST_F(StoreTest, AMergeKeepsTheRowsOfUnchangedNodesAndRecordsTheRun) {
  Exec(
      "INSERT INTO subscriptions (id, name, link, description, last_update, last_success_update, "
      "share_link_query_extra) VALUES (5, 'p', 'https://s.example/5', '', 0, 0, 'flag=1')");
  Node(11, Ss("a", "pw"), 120, 5);
  // Same tag and address as in the answer below but another password, so the merge must see it as
  // a different node, while "a" matches in full.
  Node(12, Ss("b", "old"), 130, 5);
  OneAnswerApi api;
  *api.answer.add_handlers() = Ss("a", "pw");
  *api.answer.add_handlers() = Ss("b", "new");
  api.answer.set_description("10 GB left");
  prefs_->setBool("autoUpdate", false);
  ui_common::AutoSubscriptionUpdater updater(loop_, api, store_, *prefs_, nullptr, nullptr);
  auto r = Await(loop_, updater.updateSub(5));
  // This says only that the run took place. Whether the subscription itself succeeded is in the
  // counts of the returned message.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->success(), 1) << r->DebugString();
  EXPECT_EQ(api.extra, (std::map<std::string, std::string>{{"flag", "1"}}));
  // Node a keeps its row and results; b is a new row; the old b is gone.
  EXPECT_EQ(Query("SELECT id, selected, country_code, ping, ok, ping_test_time, server_ip FROM "
                  "outbound_handlers WHERE id = 11"),
            "11|1|DE|120|1|77|\n");
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers WHERE id = 12"), "0\n");
  // The changed node did not take over row 12: it is one row with a new id, still under
  // subscription 5, and with ok at 0 because the old test result does not apply to the new
  // configuration.
  EXPECT_EQ(Query("SELECT count(*), min(sub_id), max(ok) FROM outbound_handlers WHERE id NOT IN "
                  "(11, 12)"),
            "1|5|0\n");
  // The equality of the two times shows that both were stored from the same run, not merely that
  // both were set.
  EXPECT_EQ(Query("SELECT description, last_success_update > 0, last_update = last_success_update "
                  "FROM subscriptions"),
            "10 GB left|1|1\n");
}

TEST_F(StoreTest, AStoredExtraQueryThatDoesNotReadFailsTheUpdateAndKeepsTheStoredValues) {
  Exec(
      "INSERT INTO subscriptions (id, name, link, description, last_update, last_success_update, "
      "share_link_query_extra) VALUES (5, 'p', 'https://s.example/5', 'old', 0, 0, 'a=%zz')");
  Node(11, Ss("a", "pw"), 120, 5);
  OneAnswerApi api;
  *api.answer.add_handlers() = Ss("b", "new");
  prefs_->setBool("autoUpdate", false);
  ui_common::AutoSubscriptionUpdater updater(loop_, api, store_, *prefs_, nullptr, nullptr);
  auto r = Await(loop_, updater.updateSub(5));
  // The call still returns a value: an unreadable query is a failure of the subscription, counted
  // in the message, not of the run.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->success(), 0) << r->DebugString();
  EXPECT_EQ(r->fail(), 1) << r->DebugString();
  // Reasons are keyed by the subscription's name, not its id. The count is asserted first because
  // at() on a missing key would abort the test program.
  ASSERT_EQ(r->error_reasons().count("p"), 1u) << r->DebugString();
  EXPECT_NE(r->error_reasons().at("p").find("extra link query"), std::string::npos);
  // Nothing was fetched without the pairs; the node, the description and the typed text stay,
  // and the run is recorded as a failure (the tile shows "Failure").
  EXPECT_TRUE(api.extra.empty());
  EXPECT_EQ(Query("SELECT id FROM outbound_handlers"), "11\n");
  // The two times part here: last_update moves because a run was made, while last_success_update
  // stays at its seeded 0.
  EXPECT_EQ(Query("SELECT description, share_link_query_extra, last_update > 0, "
                  "last_success_update FROM subscriptions"),
            "old|a=%zz|1|0\n");
}

// Stands in for cloud sync and keeps the operations handed to it, so a test can count what left
// the database. It has to report itself as enabled to stand for a service in use.
class RecordingSync final : public database::SyncService {
 public:
  bool enabled() const override { return true; }
  void sqlOperation(database::SqlOperation op) override { ops.push_back(std::move(op)); }
  size_t Count(const std::string& table, database::SqlType type) const {
    return std::count_if(ops.begin(), ops.end(),
                         [&](const auto& op) { return op.table == table && op.type == type; });
  }
  std::vector<database::SqlOperation> ops;
};

// "Update" over every subscription commits once for all of them (the lists showing them refresh
// once), and a subscription whose merge the database refuses is undone alone: its nodes stay, its
// run is recorded as a failure, and cloud sync gets nothing of what was undone.
TEST_F(StoreTest, UpdatingAllCommitsOnceAndUndoesARefusedMergeAlone) {
  for (int id : {5, 6, 7}) {
    Exec(fmt::format(
        "INSERT INTO subscriptions (id, name, link, description, last_update, last_success_update) "
        "VALUES ({0}, 's{0}', 'https://s.example/{0}', 'old', 0, 0)",
        id));
    // Node ids are ten times the subscription's (50, 60, 70), so a later check can tell a kept row
    // from a new one by arithmetic alone.
    Node(id * 10, Ss("a", "pw"), 120, id);
  }
  // Refused at the merge's last statement, after its node writes.
  Exec("CREATE TRIGGER refuse_six BEFORE UPDATE ON subscriptions WHEN NEW.id = 6 AND "
       "NEW.last_success_update <> OLD.last_success_update "
       "BEGIN SELECT RAISE(ABORT, 'refused for six'); END");
  auto sync = std::make_shared<RecordingSync>();
  // Attached after the rows are seeded and before the update, so the counts at the end belong to
  // the update.
  db_->SetSyncService(sync);
  int refreshed = 0;
  database::WatchHandle watch = db_->Watch<int>(
      {"subscriptions"}, [](SQLite::Database&) { return 0; },
      [&refreshed](Result<int>) { ++refreshed; });
  // The watch delivers once for its initial read. Waiting for that fixes the baseline at 1, so
  // that later deliveries can be put down to commits.
  loop_.RunUntil([&] { return refreshed == 1; });
  OneAnswerApi api;
  *api.answer.add_handlers() = Ss("b", "new");
  api.answer.set_description("10 GB left");
  prefs_->setBool("autoUpdate", false);
  ui_common::AutoSubscriptionUpdater updater(loop_, api, store_, *prefs_, nullptr, nullptr);
  bool done = false;
  // The lambda captures nothing and takes references as parameters, so the coroutine does not
  // depend on the closure object. The updater and the flag must outlive it, which the wait for
  // `done` ensures.
  auto all = [](ui_common::AutoSubscriptionUpdater& u, bool& done) -> Task<void> {
    co_await u.updateAllSubs();
    done = true;
  };
  runtime::Spawn(loop_, all(updater, done));
  ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  // Lets notifications still pending arrive, so that a surplus refresh would be counted and not
  // missed.
  loop_.RunUntilIdle();
  // One delivery for the initial read and one for the commit. A commit for each subscription could
  // have brought more.
  EXPECT_EQ(refreshed, 2);
  ASSERT_TRUE(updater.LastResult());
  EXPECT_EQ(updater.LastResult()->success(), 2) << updater.LastResult()->DebugString();
  EXPECT_EQ(updater.LastResult()->fail(), 1);
  ASSERT_EQ(updater.LastResult()->error_reasons().count("s6"), 1u);
  EXPECT_NE(updater.LastResult()->error_reasons().at("s6").find("refused for six"),
            std::string::npos);
  // Subscription 6 has a new last_update although its merge was refused: the trigger fires only
  // when last_success_update changes, so the time written alone after the rollback passes.
  EXPECT_EQ(Query("SELECT id, description, last_update > 0, last_success_update = last_update "
                  "FROM subscriptions ORDER BY id"),
            "5|10 GB left|1|1\n6|old|1|0\n7|10 GB left|1|1\n");
  // 5 and 7 hold the fetched node under a generated id, which gives 0; 6 still holds row 60, which
  // gives 1.
  EXPECT_EQ(Query("SELECT sub_id, id = sub_id * 10 FROM outbound_handlers ORDER BY sub_id"),
            "5|0\n6|1\n7|0\n");
  // Two inserts and two removals of nodes; one update of each subscription (a merge stores the
  // run's time with its own).
  EXPECT_EQ(sync->Count("outbound_handlers", database::SqlType::kInsert), 2u);
  EXPECT_EQ(sync->Count("outbound_handlers", database::SqlType::kDelete), 2u);
  // One for each merge of 5 and 7, and one for the time of 6 written alone. The refused update
  // adds nothing.
  EXPECT_EQ(sync->Count("subscriptions", database::SqlType::kUpdate), 3u);
}

// nginx on 127.0.0.1 over TLS with the test authority's certificate for 127.0.0.1, serving `root`.
class TlsNginx {
 public:
  ~TlsNginx() {
    // A pid of 0 means nothing was started, and must not reach kill, where 0 addresses the whole
    // process group of the test. Waiting afterwards reaps the child, so it is gone before the
    // fixture removes its directory.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Returns an empty string on success and otherwise the reason, which the caller uses to skip the
  // test. After a start that never listens, the pid stays set so that the destructor still ends
  // the process.
  std::string Start(const std::string& dir, const std::string& cert, const std::string& key) {
    const char* nginx = "/usr/sbin/nginx";
    if (::access(nginx, X_OK) != 0) return "nginx is not installed";
    std::filesystem::create_directories(dir + "/tmp");
    port_ = quarl::testutil::FreePort();
    std::ofstream conf(dir + "/nginx.conf");
    // Without daemon and master process, the spawned pid is the serving process itself, so the
    // signal in the destructor reaches it. The temporary paths are all placed under `dir`, so that
    // a plain user can run the server without its default directories.
    conf << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
         << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
         << "  scgi_temp_path " << dir << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n    ssl_certificate " << cert
         << ";\n    ssl_certificate_key " << key << ";\n    root " << dir << "/www;\n  }\n}\n";
    // Flushes the file before nginx is started and reads it.
    conf.close();
    std::vector<std::string> args = {nginx, "-c", dir + "/nginx.conf", "-p", dir};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must therefore stay unchanged until the
    // spawn. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, nginx, nullptr, nullptr, argv.data(), environ) != 0) {
      // The pid is not specified after a failed spawn, so it is reset to keep the destructor from
      // signalling a process that is not ours.
      pid_ = 0;
      return "nginx did not start";
    }
    // A successful spawn does not mean that the port is open yet, so the port is polled; otherwise
    // the first fetch could be refused.
    if (!quarl::testutil::Eventually([this] { return quarl::testutil::TcpListening(port_); })) {
      return "nginx does not listen on port " + std::to_string(port_);
    }
    return {};
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

TEST_F(StoreTest, AnUpdateThroughTheApiServerTakesAnHttpsSubscriptionAndA404KeepsItsNodes) {
  // The authority and its certificate for 127.0.0.1; the web fake itself is not used.
  http::testing::WebFake authority;
  if (std::string why = authority.Start(/*tls=*/true); !why.empty()) GTEST_SKIP() << why;
  const std::string pki = std::filesystem::path(authority.CaFile()).parent_path();
  const std::string site = dir_.File("site");
  std::filesystem::create_directories(site + "/www");
  ::chmod(site.c_str(), 0755);
  ::chmod((site + "/www").c_str(), 0755);
  const std::string links =
      http::testing::ReadText(std::string(KIVO_DECODE_CORPUS) + "/links_lf.txt");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server can hand it out.
  std::ofstream(site + "/www/sub.txt") << links;
  TlsNginx nginx;
  if (std::string why = nginx.Start(site, pki + "/leaf.pem", pki + "/leaf.key"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  http::testing::TrustOnly trust(authority.CaFile());
  // A stored node is tried for the failing subscription: its name is asked of a resolver on
  // loopback where nothing answers, never of a public one.
  ::setenv("KIVO_API_DNS_SERVERS", "127.0.0.1:9,127.0.0.1:9", 1);
  // Clears the variable however the test is left, a failed ASSERT included. It is declared before
  // the API client and so is destroyed after it, which keeps the setting in place for the client's
  // whole life.
  struct Unset {
    ~Unset() { ::unsetenv("KIVO_API_DNS_SERVERS"); }
  } unset;

  // The real API server, started as the application starts it.
  common::RootNotices notices;
  quarl_api::QuarlApiOptions o;
  o.so_path = KIVO_QUARL_SO;
  o.socket_path = dir_.File("quarlapi.sock");
  o.support_dir = dir_.File("");
  o.debug_log_dir = dir_.File("");
  quarl_api::QuarlApiClient api(loop_, o);
  quarl::Error started = Await(loop_, api.init());
  ASSERT_FALSE(started) << started.Message();

  // Both links point at the same server, but only sub.txt exists under its root; the other answers
  // 404.
  Exec(fmt::format(
      "INSERT INTO subscriptions (id, name, link, description, last_update, last_success_update, "
      "share_link_query_extra) VALUES (5, 'good', '{}', '', 0, 0, ''), "
      "(6, 'gone', '{}', 'kept', 0, 0, '')",
      nginx.Url("/sub.txt"), nginx.Url("/missing.txt")));
  Node(61, Ss("kept", "pw"), 120, 6);
  prefs_->setBool("autoUpdate", false);
  ui_common::AutoSubscriptionUpdater updater(loop_, api, store_, *prefs_, &notices, nullptr);
  // The same text decoded directly gives the expected counts, so the checks follow the corpus when
  // it changes, failed nodes included.
  auto decoded = Await(loop_, api.decode(links));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();

  auto update_all = [](ui_common::AutoSubscriptionUpdater* u) -> Task<bool> {
    co_await u->updateAllSubs();
    co_return true;
  };
  ASSERT_TRUE(Await(loop_, update_all(&updater)));
  ASSERT_TRUE(updater.LastResult().has_value());
  const auto& r = *updater.LastResult();
  EXPECT_EQ(r.success(), 1) << r.DebugString();
  EXPECT_EQ(r.fail(), 1) << r.DebugString();
  EXPECT_EQ(r.success_nodes(), decoded->handlers_size());
  EXPECT_EQ(r.failed_nodes_size(), decoded->failed_nodes_size());
  ASSERT_EQ(r.error_reasons().count("gone"), 1u) << r.DebugString();
  EXPECT_NE(r.error_reasons().at("gone").find("404"), std::string::npos);
  // The fetched subscription has the decoded nodes; the one that failed keeps what it had.
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers WHERE sub_id = 5"),
            fmt::format("{}\n", decoded->handlers_size()));
  EXPECT_EQ(Query("SELECT id FROM outbound_handlers WHERE sub_id = 6"), "61\n");
  // The good subscription has an empty description and a success time; the failed one keeps its
  // text and its 0.
  EXPECT_EQ(Query("SELECT id, last_success_update > 0, description FROM subscriptions ORDER BY id"),
            "5|1|\n6|0|kept\n");
}

}  // namespace
}  // namespace corvane

// The subscription updater on the real UI database: what a merge leaves in the rows.

#include "ui/corvane/background/subscription_store.h"

#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "ui/data/database/testing.h"
#include "ui/runtime/fake_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvane::background {
namespace {

using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;
using kivo::outbound::OutboundHandlerConfig;
using quarl::Result;
using runtime::Task;

// The same tag and password give the same node, so a stored row and the API's answer can be made
// to match or to differ in the password alone. Ss("a", "pw") is a node at a.example, port 443.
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

// Stands in for the API client: only the subscription fetch gives data. The other calls return an
// "unused" error, so an update that strayed into one of them would get a failure and no made-up
// result.
class OneAnswerApi final : public quarl_api::ApiClientPort {
 public:
  Task<Result<kivo::api::DecodeResponse>> decode(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest r) override {
    // Copied out of the request's protobuf map, whose order is not fixed, into an ordered map that
    // outlives the request and compares with ==.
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
  EXPECT_EQ(ShareLinkQueryExtraFromStored(""), M{});
  // Blanks around the object are accepted, and the number 2 comes out as the text "2".
  EXPECT_EQ(ShareLinkQueryExtraFromStored(R"( {"a":"1","b":2} )"), (M{{"a", "1"}, {"b", "2"}}));
  // The leading question mark is dropped and %20 is decoded to a space.
  EXPECT_EQ(ShareLinkQueryExtraFromStored("?a=1&b=x%20y"), (M{{"a", "1"}, {"b", "x y"}}));
  EXPECT_EQ(ShareLinkQueryExtraFromStored("a=1"), (M{{"a", "1"}}));
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : db_(std::make_shared<database::AppDatabase>(loop_, dir_.File("db.sqlite"))),
        provider_(loop_, db_),
        ids_(1),
        repo_(provider_, ids_),
        store_(provider_, repo_, ids_) {}
  // The ASSERT returns from this helper only, so the test itself runs on after a failed statement,
  // with the failure recorded and the SQL printed.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(Await(loop_, provider_.database()->Run(run)).has_value()) << sql;
  }
  std::string Query(const std::string& sql) { return QueryText(loop_, *provider_.database(), sql); }
  // Writes the row by plain SQL, past the store under test. The fixed values (selected 1, DE, ok
  // 1, test time 77) are what the merge test later looks for in a kept row.
  void Node(int64_t id, const OutboundHandlerConfig& c, int64_t ping, int64_t sub) {
    kivo::outbound::HandlerConfig h;
    *h.mutable_outbound() = c;
    std::string bytes;
    h.SerializeToString(&bytes);
    std::string hex;
    // A blob literal needs two hex digits a byte. The padding turns 0x0a into "0a", and unsigned
    // char keeps 0xff from being formatted as a negative number.
    for (unsigned char ch : bytes) hex += fmt::format("{:02x}", ch);
    Exec(fmt::format(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config, ok, "
        "ping, ping_test_time, speed, sub_id) VALUES ({}, 1, 'DE', '', '192.0.2.1', x'{}', 1, {}, "
        "77, 0, {})",
        id, hex, ping, sub));
  }

  // Members are built in this order and destroyed in reverse, so the store goes before the
  // repository, provider and database it was built on, and the loop goes last.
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
  // Both times start at 0, so a later value above 0 can only come from this run.
  Exec(
      "INSERT INTO subscriptions (id, name, link, description, last_update, last_success_update, "
      "share_link_query_extra) VALUES (5, 'p', 'https://s.example/5', '', 0, 0, 'flag=1')");
  Node(11, Ss("a", "pw"), 120, 5);
  Node(12, Ss("b", "old"), 130, 5);
  OneAnswerApi api;
  *api.answer.add_handlers() = Ss("a", "pw");
  *api.answer.add_handlers() = Ss("b", "new");
  api.answer.set_description("10 GB left");
  prefs_->setBool("autoUpdate", false);
  // The last two arguments, the notices and the tunnel status stream, are null here.
  ui_common::AutoSubscriptionUpdater updater(loop_, api, store_, *prefs_, nullptr, nullptr);
  auto r = Await(loop_, updater.updateSub(5));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The count is 1 for the one subscription, although the answer holds two nodes.
  EXPECT_EQ(r->success(), 1) << r->DebugString();
  EXPECT_EQ(api.extra, (std::map<std::string, std::string>{{"flag", "1"}}));
  // Node a keeps its row and results; b is a new row; the old b is gone.
  EXPECT_EQ(Query("SELECT id, selected, country_code, ping, ok, ping_test_time, server_ip FROM "
                  "outbound_handlers WHERE id = 11"),
            "11|1|DE|120|1|77|\n");
  // Tag, address and port of b are unchanged; the new password alone makes it another node, so row
  // 12 is removed and not rewritten.
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers WHERE id = 12"), "0\n");
  // One row is left over, so min and max are simply its values: it belongs to subscription 5, and
  // its ok is 0 because the old b's test result is not carried over.
  EXPECT_EQ(Query("SELECT count(*), min(sub_id), max(ok) FROM outbound_handlers WHERE id NOT IN "
                  "(11, 12)"),
            "1|5|0\n");
  EXPECT_EQ(Query("SELECT description, last_success_update > 0, last_update = last_success_update "
                  "FROM subscriptions"),
            "10 GB left|1|1\n");
}

}  // namespace
}  // namespace corvane::background

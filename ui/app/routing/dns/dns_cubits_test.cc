// The DNS lists over a real database file: the server list's name checks and writes, the records,
// the internal-server picker, and the fake-DNS switch with the real controller over a recording
// stand-in for the core's control service.

#include "ui/app/routing/dns/dns_cubits.h"

#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"
#include "ui/utils/log.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace corvane::dns {
namespace {

using controller::QuarlController;
using quarl::Error;
using runtime::Task;
using Strings = std::vector<std::string>;

Strings Names(const std::vector<database::DnsServer>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

kivo::dns::DnsServerConfig Config(const std::string& name, const std::string& text = "") {
  kivo::dns::DnsServerConfig c;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c));
  c.set_name(name);
  return c;
}
kivo::dns::ConcurrentDnsServer ConcurrentOf(const std::string& name, Strings members) {
  kivo::dns::ConcurrentDnsServer g;
  g.set_name(name);
  for (auto& m : members) g.add_dns_servers(m);
  return g;
}
kivo::dns::SerialDnsServer SerialOf(const std::string& name, Strings members, uint32_t interval) {
  kivo::dns::SerialDnsServer g;
  g.set_name(name);
  g.set_interval(interval);
  for (auto& m : members) g.add_dns_servers(m);
  return g;
}

class LinesOutput final : public utils::LogOutput {
 public:
  void Write(utils::Level, const std::vector<std::string>& lines) override {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) this->lines.push_back(l);
  }
  void Close() override {}
  std::mutex mu;
  Strings lines;
};

class DnsListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<database::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop_, db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
    notices_.MountMessageArea(&host_);
  }

  template <class T>
  T Await(Task<T> task) {
    std::optional<T> out;
    auto wrap = [](Task<T> t, std::optional<T>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    loop_.RunUntilIdle();
    return std::move(*out);
  }
  void AwaitVoid(Task<void> task) {
    bool done = false;
    auto wrap = [](Task<void> t, bool* d) -> Task<void> {
      co_await std::move(t);
      *d = true;
    };
    runtime::Spawn(loop_, life_.Ref(), wrap(std::move(task), &done));
    EXPECT_TRUE(loop_.RunUntil([&] { return done; }));
    loop_.RunUntilIdle();
  }
  std::string Query(const std::string& sql) {
    return database::testing::QueryText(loop_, *db_, sql);
  }
  Strings Snacks() {
    Strings out;
    for (const auto& s : host_.snacks) out.push_back(s.message);
    host_.snacks.clear();
    return out;
  }
  // The list with its three streams delivered.
  std::unique_ptr<DnsServersCubit> List() {
    auto list = std::make_unique<DnsServersCubit>(loop_, *repo_, notices_);
    // A job queued behind the streams' first reads ends after them.
    EXPECT_EQ(Query("SELECT 1"), "1\n");
    loop_.RunUntilIdle();
    return list;
  }
  // Waits until the list shows `count` servers in all.
  void Shows(DnsServersCubit& list, size_t count) {
    EXPECT_TRUE(loop_.RunUntil([&] { return list.allForSelection().size() == count; }))
        << list.allForSelection().size();
  }

  runtime::FakeLoop loop_;
  database::testing::TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{4};
  std::unique_ptr<repo::DbHelper> repo_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  runtime::Lifetime life_;
};

TEST_F(DnsListTest, NameChecksRunBeforeAnyWrite) {
  auto list = List();
  ASSERT_EQ(list->allForSelection().size(), 0u);
  AwaitVoid(list->add(Config("a", R"pb(plain_dns_server { addresses: "192.0.2.1:53" })pb")));
  AwaitVoid(list->addConcurrent(ConcurrentOf("group", {"a"})));
  AwaitVoid(list->addSerial(SerialOf("chain", {"a"}, 0)));
  Shows(*list, 3);
  EXPECT_TRUE(Snacks().empty());

  const std::string reserved = "DNS server name \"Hijack\" is reserved";
  const std::string duplicate = "Duplicate DNS server name";
  struct Case {
    const char* name;
    std::function<Task<void>(DnsServersCubit&)> op;
    Strings snacks;
  };
  const std::vector<Case> cases = {
      {"reserved, with spaces",
       [](auto& l) { return l.add(Config(" Hijack ", R"pb(go_dns_server {})pb")); },
       {reserved}},
      {"reserved as a group",
       [](auto& l) { return l.addConcurrent(ConcurrentOf("Hijack", {"a"})); },
       {reserved}},
      {"reserved on edit",
       [](auto& l) { return l.edit(l.State().singles[0], Config("Hijack")); },
       {reserved}},
      {"a single server named as a group",
       [](auto& l) { return l.add(Config("group")); },
       {duplicate}},
      {"a serial group named as a single server",
       [](auto& l) { return l.addSerial(SerialOf("a", {"a"}, 1)); },
       {duplicate}},
      {"a group renamed to another group's name",
       [](auto& l) {
         return l.editConcurrent(l.State().concurrent[0], ConcurrentOf("chain", {"a"}));
       },
       {duplicate}},
      {"a single server renamed to a group's name",
       [](auto& l) { return l.edit(l.State().singles[0], Config("chain")); },
       {duplicate}},
      {"a cancelled dialog", [](auto& l) { return l.add(std::nullopt); }, {}},
      {"a cancelled edit",
       [](auto& l) { return l.editSerial(l.State().serial[0], std::nullopt); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AwaitVoid(c.op(*list));
    EXPECT_EQ(Snacks(), c.snacks);
    EXPECT_EQ(Query("SELECT name FROM dns_servers ORDER BY name"), "a\nchain\ngroup\n");
  }
}

TEST_F(DnsListTest, OtherSpellingsOfHijackAndKeptNamesAreAccepted) {
  auto list = List();
  AwaitVoid(list->add(Config("hijack", R"pb(go_dns_server {})pb")));
  EXPECT_TRUE(Snacks().empty());
  Shows(*list, 1);
  EXPECT_EQ(Names(list->State().singles), Strings{"hijack"});

  // Keeping its own name on edit is fine, for single servers and groups.
  AwaitVoid(list->edit(list->State().singles[0], Config("hijack", R"pb(empty_dns_server {})pb")));
  AwaitVoid(list->addSerial(SerialOf("chain", {"hijack"}, 0)));
  Shows(*list, 2);
  AwaitVoid(list->editSerial(list->State().serial[0], SerialOf("chain", {"hijack"}, 5)));
  EXPECT_TRUE(Snacks().empty());
  EXPECT_TRUE(
      loop_.RunUntil([&] { return list->State().serial[0].serialDnsServer->interval() == 5; }));
  EXPECT_TRUE(list->State().singles[0].dnsServer->has_empty_dns_server());

  AwaitVoid(list->remove(list->State().singles[0]));
  EXPECT_TRUE(loop_.RunUntil([&] { return list->State().singles.empty(); }));
  EXPECT_EQ(Query("SELECT name FROM dns_servers"), "chain\n");
}

TEST_F(DnsListTest, AnEditWorksOnTheTappedRow) {
  auto list = List();
  AwaitVoid(list->add(Config("a", R"pb(plain_dns_server { addresses: "192.0.2.1:53" })pb")));
  AwaitVoid(list->add(Config("b", R"pb(go_dns_server {})pb")));
  Shows(*list, 2);
  const database::DnsServer tapped = list->State().singles[0];
  // The streams move on while the dialog is open: another writer renames the row.
  ASSERT_TRUE(Await(repo_->updateDnsServer(tapped, std::nullopt, "renamed elsewhere")));
  EXPECT_TRUE(loop_.RunUntil([&] { return list->State().singles[0].name != "a"; }));

  AwaitVoid(
      list->edit(tapped, Config("a2", R"pb(doh_dns_server { url: "https://d.example/" })pb")));
  EXPECT_TRUE(Snacks().empty());
  EXPECT_EQ(Names(list->State().singles), (Strings{"a2", "b"}));
  EXPECT_EQ(Query("SELECT name FROM dns_servers WHERE id = " + std::to_string(tapped.id)), "a2\n");
  EXPECT_TRUE(list->State().singles[0].dnsServer->has_doh_dns_server());
}

TEST_F(DnsListTest, SelectionOrderAndADeletedMemberKeptInItsGroup) {
  auto list = List();
  AwaitVoid(list->addSerial(SerialOf("s", {"x"}, 0)));
  AwaitVoid(list->add(Config("x", R"pb(go_dns_server {})pb")));
  AwaitVoid(list->addConcurrent(ConcurrentOf("c", {"x", "s"})));
  AwaitVoid(list->add(Config("y", R"pb(go_dns_server {})pb")));
  Shows(*list, 4);
  EXPECT_EQ(Names(list->allForSelection()), (Strings{"x", "y", "c", "s"}));
  EXPECT_EQ(Names(list->allForSelection("c")), (Strings{"x", "y", "s"}));

  AwaitVoid(list->remove(list->State().singles[0]));
  Shows(*list, 3);
  const auto& group = list->State().concurrent[0].concurrentDnsServer;
  ASSERT_TRUE(group);
  EXPECT_EQ(Strings(group->dns_servers().begin(), group->dns_servers().end()), (Strings{"x", "s"}));
  EXPECT_EQ(list->State().serial[0].serialDnsServer->interval(), 0u);
}

// The page opens on one whole list: the three streams' first answers make one state, not three
// (each state rebuilds the cards in view); later changes each make their own.
TEST_F(DnsListTest, AListOpensOnOneWholeStateThenFollowsEachChange) {
  auto writer = List();
  AwaitVoid(writer->add(Config("x", R"pb(go_dns_server {})pb")));
  AwaitVoid(writer->addConcurrent(ConcurrentOf("c", {"x"})));
  AwaitVoid(writer->addSerial(SerialOf("s", {"x"}, 1)));
  Shows(*writer, 3);

  DnsServersCubit list(loop_, *repo_, notices_);
  std::vector<size_t> seen;
  auto conn =
      list.Listen([&](const DnsServersState&) { seen.push_back(list.allForSelection().size()); });
  seen.clear();  // the empty state a listener gets at once
  Shows(list, 3);
  EXPECT_EQ(seen, (std::vector<size_t>{3}));

  AwaitVoid(writer->add(Config("y", R"pb(go_dns_server {})pb")));
  Shows(list, 4);
  EXPECT_EQ(seen.back(), 4u);
  conn.disconnect();
  list.Close();
  writer->Close();
}

TEST_F(DnsListTest, AFailedWriteIsShownAndTheListKeepsTheStream) {
  auto list = List();
  auto refuse = [](SQLite::Database& c) {
    c.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON dns_servers "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  };
  ASSERT_TRUE(database::testing::Await(loop_, db_->Run(refuse)).has_value());
  AwaitVoid(list->add(Config("a", R"pb(go_dns_server {})pb")));
  Strings snacks = Snacks();
  ASSERT_EQ(snacks.size(), 1u);
  EXPECT_NE(snacks[0].find("disk full"), std::string::npos) << snacks[0];
  EXPECT_TRUE(list->State().singles.empty());
  list->Close();
}

TEST_F(DnsListTest, RecordsFollowTheDatabase) {
  DnsRecordsCubit records(loop_, *repo_, notices_);
  loop_.RunUntilIdle();
  EXPECT_TRUE(records.State().empty());
  kivo::dns::Record r;
  r.set_domain(" probe.test ");
  r.add_ip("192.0.2.7");
  AwaitVoid(records.add(r));
  ASSERT_TRUE(loop_.RunUntil([&] { return records.State().size() == 1; }));
  EXPECT_EQ(records.State()[0].dnsRecord.domain(), " probe.test ");

  AwaitVoid(records.edit(records.State()[0], std::nullopt));
  r.set_proxied_domain("cdn.probe.test");
  const int64_t id = records.State()[0].id;
  AwaitVoid(records.edit(records.State()[0], r));
  ASSERT_TRUE(loop_.RunUntil(
      [&] { return records.State()[0].dnsRecord.proxied_domain() == "cdn.probe.test"; }));
  EXPECT_EQ(records.State()[0].id, id);

  AwaitVoid(records.remove(records.State()[0]));
  EXPECT_TRUE(loop_.RunUntil([&] { return records.State().empty(); }));
  EXPECT_TRUE(Snacks().empty());
  records.Close();
}

TEST_F(DnsListTest, ThePickerOffersHijackFirstThenTheServersReadOnce) {
  ASSERT_TRUE(Await(repo_->addDnsServer("a", Config("a"))));
  ASSERT_TRUE(Await(repo_->addConcurrentDnsServer("g", ConcurrentOf("g", {"a"}))));
  DnsServerPickerCubit picker(loop_, *repo_);
  EXPECT_EQ(picker.State(), Strings{"Hijack"});
  EXPECT_TRUE(loop_.RunUntil([&] { return picker.State().size() == 3; }));
  EXPECT_EQ(picker.State(), (Strings{"Hijack", "a", "g"}));
  // Read once: later servers wait for the next picker.
  ASSERT_TRUE(Await(repo_->addDnsServer("b", Config("b"))));
  loop_.RunUntilIdle();
  EXPECT_EQ(picker.State().size(), 3u);
}

// --- Fake DNS ---

class FakeDnsTest : public DnsListTest {
 protected:
  void SetUp() override {
    DnsListTest::SetUp();
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setInboundMode(tm::InboundMode::tun);
    fake_ = std::make_unique<grpc_testing::FakeGrpcService>(dir_.File("grpc.sock"));
    ASSERT_TRUE(fake_->Ok());
    builder_.config = controller::testing::ConfigWithInbounds(10801, 10800);
    commands_.Exit("resolvectl", 0);
    controller::ControllerDeps deps{loop_,
                                    platform_,
                                    builder_,
                                    *prefs_,
                                    notices_,
                                    dialogs_,
                                    proxy_,
                                    commands_,
                                    pool_,
                                    dir_.File("grpc.sock"),
                                    dir_.File("config")};
    deps.is_rpm = [] { return false; };
    deps.is_admin = [] { return true; };
    deps.write_static_geo = []() -> Task<Error> { co_return Error(); };
    deps.database = [this] { return db_.get(); };
    controller_ = std::make_unique<QuarlController>(std::move(deps));
    utils::Logger().Set(std::make_shared<utils::LevelLogger>(
        utils::Level::kDebug, std::make_unique<utils::SimplePrinter>(false, false),
        std::unique_ptr<utils::LogOutput>(log_ = new LinesOutput())));
  }
  void TearDown() override {
    utils::Logger().Set(nullptr);
    controller_.reset();
    fake_.reset();
  }
  void Connect() {
    Error err = Await(controller_->start());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(fake_->WaitForStreams("Communicate", 1));
    fake_->ClearCalls();
  }
  Strings UnaryCalls() {
    Strings out;
    for (const auto& m : fake_->Calls()) {
      if (m != "Communicate") out.push_back(m);
    }
    return out;
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_->mu);
    for (const auto& l : log_->lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  class Inbound final : public runtime::Cubit<tm::InboundMode> {
   public:
    using Cubit::Cubit;
    void Set(tm::InboundMode m) { Emit(m); }
  };

  runtime::BlockingPool pool_{1, "fake-dns-test"};
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  std::unique_ptr<grpc_testing::FakeGrpcService> fake_;
  controller::testing::FakeConfigBuilder builder_;
  controller::testing::FakePlatform platform_{loop_};
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  std::unique_ptr<QuarlController> controller_;
  LinesOutput* log_ = nullptr;
};

TEST_F(FakeDnsTest, TheCardFollowsTheInboundMode) {
  Inbound inbound(loop_, tm::InboundMode::systemProxy);
  FakeDnsCubit card(loop_, inbound, *prefs_, *controller_, notices_);
  EXPECT_EQ(card.State(), (FakeDnsState{false, true}));
  inbound.Set(tm::InboundMode::tun);
  EXPECT_EQ(card.State(), (FakeDnsState{true, true}));
  inbound.Set(tm::InboundMode::systemProxy);
  EXPECT_FALSE(card.State().visible);
}

TEST_F(FakeDnsTest, WithoutACoreOnlyThePreferenceChanges) {
  Inbound inbound(loop_, tm::InboundMode::tun);
  FakeDnsCubit card(loop_, inbound, *prefs_, *controller_, notices_);
  AwaitVoid(card.set(false));
  EXPECT_FALSE(prefs_->fakeDns());
  EXPECT_EQ(card.State(), (FakeDnsState{true, false}));
  EXPECT_TRUE(UnaryCalls().empty());
  EXPECT_EQ(builder_.builds, 0);
  EXPECT_TRUE(Snacks().empty());
}

TEST_F(FakeDnsTest, AConnectedCoreIsTold) {
  Connect();
  Inbound inbound(loop_, tm::InboundMode::tun);
  FakeDnsCubit card(loop_, inbound, *prefs_, *controller_, notices_);
  const int builds = builder_.builds;
  AwaitVoid(card.set(false));
  ASSERT_TRUE(fake_->WaitForCalls("SwitchFakeDns", 1));
  EXPECT_EQ(UnaryCalls(), Strings{"SwitchFakeDns"});
  EXPECT_GT(builder_.builds, builds) << "the stored configuration is rebuilt";
  EXPECT_FALSE(prefs_->fakeDns());
  EXPECT_TRUE(Snacks().empty());
}

TEST_F(FakeDnsTest, AFailureKeepsThePreferenceAndShowsTheSnack) {
  Connect();
  Inbound inbound(loop_, tm::InboundMode::tun);
  FakeDnsCubit card(loop_, inbound, *prefs_, *controller_, notices_);
  builder_.failure = quarl::errors::New("disk full");
  AwaitVoid(card.set(false));
  EXPECT_FALSE(prefs_->fakeDns());
  EXPECT_FALSE(card.State().enabled);
  EXPECT_EQ(Snacks(), Strings{"Failed to change fake dns"});
  EXPECT_TRUE(Logged("setFakeDns error"));
}

}  // namespace
}  // namespace corvane::dns

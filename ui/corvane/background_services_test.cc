// The API client and the background services in the application's object graph, headless, beside
// the core's entries over a fake platform: made once the database is open, once each and in the
// start-up order, the log upload started only while the user shares logs, a failed API start kept
// as the start-up error before the window exists, and the geo files a routing mode needs fetched
// from a local geo server through the geo data helper when a start asks for them.

#include "ui/corvane/background_services.h"

#include "kivo/common/geo/geo.pb.h"
#include "ui/ads/ads_provider.h"
#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/start_close/start_close_cubit.h"
#include "ui/common/notices.h"
#include "ui/corvane/app_graph.h"
#include "ui/corvane/update_prompts.h"
#include "ui/http/testing/web_fake.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/quarl_config/routing_assembly.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/ui_common/auto_subscription_updater.h"
#include "ui/ui_common/auto_update_service.h"
#include "ui/ui_common/geo_data_helper.h"
#include "ui/ui_common/log_upload_service.h"
#include "ui/ui_common/node_test_service.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The user and group ids the configuration names as the control socket's owner.
class BgIds final : public runtime::CommandRunner {
 public:
  quarl::Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                            std::string_view) override {
    runtime::CommandResult r;
    r.exit_code = 0;
    r.out = argv.size() == 2 && argv[1] == "-u" ? "1000\n" : "1001\n";
    return r;
  }
};

// Every address the services reach, on loopback: the geo sources given, the rest a port nothing
// listens on; the API server's resolvers too.
struct BgAddresses {
  explicit BgAddresses(const std::string& geosite = "http://127.0.0.1:9/geosite.dat",
                       const std::string& geoip = "http://127.0.0.1:9/geoip.dat") {
    Set("KIVO_RELEASE_FEED", "http://127.0.0.1:9/releases");
    Set("KIVO_DOWNLOAD_BASE", "http://127.0.0.1:9/files");
    Set("KIVO_LOG_ENDPOINT", "http://127.0.0.1:9/api/upload-logs");
    Set("KIVO_GEOSITE_URL", geosite);
    Set("KIVO_GEOIP_URL", geoip);
    Set("KIVO_AD_ARCHIVE", "http://127.0.0.1:9/ads.zip");
    Set("KIVO_API_DNS_SERVERS", "127.0.0.1:9,127.0.0.1:9");
    Set("KIVO_API_USABLE_URL", "http://127.0.0.1:9/");
  }
  ~BgAddresses() {
    for (const auto& k : names_) ::unsetenv(k.c_str());
  }
  void Set(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    names_.push_back(k);
  }
  std::vector<std::string> names_;
};

// The application's graph with the core's entries and the background services. `so` is linked
// where the application looks for quarl.so; empty leaves it missing, so the API start fails.
struct BgGraph {
  explicit BgGraph(const std::string& so = "") {
    char tmpl[] = "/tmp/kivo-bg-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/support");
    fs::create_directories(dir + "/cache");
    paths = std::make_unique<utils::Paths>(dir + "/support", dir + "/cache", dir + "/exe");
    if (!so.empty()) {
      const fs::path at = paths->getSoPath();
      fs::create_directories(at.parent_path());
      fs::create_symlink(so, at);
    }
    prefs.setInboundMode(tm::InboundMode::systemProxy);
    prefs.setHttpPort(20801);
    prefs.setSocksPort(20800);
  }
  ~BgGraph() {
    // The services' downloads may still wait on the node list's read: they end when it comes back
    // to this loop, which must outlive it.
    std::shared_ptr<database::AppDatabase> db = services ? GraphDatabase(*services) : nullptr;
    services.reset();
    bool returned = false;
    auto wait = [](std::shared_ptr<database::AppDatabase> d, bool* done) -> runtime::Task<void> {
      co_await DatabaseJobsReturned(std::move(d));
      *done = true;
    };
    runtime::Spawn(loop, wait(std::move(db), &returned));
    EXPECT_TRUE(loop.RunUntil([&] { return returned; }, std::chrono::seconds(30)));
    loop.RunUntilIdle();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Build() {
    core = std::make_unique<CoreValues>(CoreValues{platform, pool, commands, questions,
                                                   dir + "/support", dir + "/support", "1.0.0",
                                                   [] { return false; }, [] { return false; }});
    background =
        std::make_unique<BackgroundValues>(BackgroundValues{*paths, dir + "/docs", "1.2.3", "7"});
    services = std::make_unique<AppServices>();
    RegisterAppServices(*services,
                        AppValues{loop, *store, prefs, notices, ids, fakes.urls, fakes.clipboard,
                                  fakes.files, fakes.window,
                                  [this] {
                                    return std::make_unique<database_provider::DatabaseProvider>(
                                        loop, std::make_shared<database::AppDatabase>(loop, ""));
                                  },
                                  core.get(), background.get(), cloud.get()});
    services->Start();
  }
  int Count(const std::string& name) const {
    const auto& order = services->MadeOrder();
    return static_cast<int>(std::count(order.begin(), order.end(), name));
  }
  int At(const std::string& name) const {
    const auto& order = services->MadeOrder();
    auto it = std::find(order.begin(), order.end(), name);
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  }
  template <class T>
  T Await(runtime::Task<T> task) {
    std::optional<T> out;
    auto keep = [](runtime::Task<T> t, std::optional<T>* o) -> runtime::Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop, life.Ref(), keep(std::move(task), &out));
    EXPECT_TRUE(loop.RunUntil([&] { return out.has_value(); }, std::chrono::seconds(60)));
    return out ? std::move(*out) : T{};
  }

  runtime::FakeLoop loop;
  std::string dir;
  std::unique_ptr<utils::Paths> paths;
  runtime::BlockingPool pool{1, "bg-graph"};
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  common::RootNotices notices;
  common::SnowflakeId ids{1};
  testkit::FakePorts fakes;
  controller::testing::FakePlatform platform{loop};
  BgIds commands;
  DialogsRelay questions;
  std::unique_ptr<CoreValues> core;
  std::unique_ptr<BackgroundValues> background;
  std::unique_ptr<CloudValues> cloud;  // none: no hosted backend
  std::unique_ptr<AppServices> services;
  runtime::Lifetime life;
};

TEST(BackgroundGraph, MadeOnceEachWithTheDatabaseInStartUpOrder) {
  BgAddresses addresses;
  for (bool share : {true, false}) {
    SCOPED_TRACE(share);
    BgGraph g;
    g.prefs.setShareLog(share);
    g.Build();
    const std::string api = typeid(quarl_api::QuarlApiClient).name();
    const std::string upload = typeid(ui_common::LogUploadService).name();
    const std::string geo = typeid(ui_common::GeoDataHelper).name();
    const std::string updater = typeid(ui_common::AutoSubscriptionUpdater).name();
    const std::string ads = typeid(ads::AdsProvider).name();
    const std::string update = typeid(ui_common::AutoUpdateService).name();
    const std::string prompts = typeid(UpdatePrompts).name();
    const std::string node_tests = typeid(ui_common::NodeTestService).name();
    const std::vector<std::string> in_order = {api, upload, geo,     updater,
                                               ads, update, prompts, node_tests};

    // Before the database is open only the core's entries exist.
    EXPECT_TRUE(g.services->IsMade<controller::QuarlController>());
    for (const auto& name : in_order) EXPECT_EQ(g.At(name), -1) << name;
    EXPECT_FALSE(g.services->IsMade<database_provider::DatabaseProvider>());

    g.services->DatabaseOpened();
    const int controller = g.At(typeid(controller::QuarlController).name());
    int last = controller;
    for (const auto& name : in_order) {
      EXPECT_EQ(g.Count(name), 1) << name;
      EXPECT_GT(g.At(name), last) << name;
      last = std::max(last, g.At(name));
    }
    // A second announcement (a later database) makes nothing again.
    const size_t made = g.services->MadeOrder().size();
    g.services->DatabaseOpened();
    EXPECT_EQ(g.services->MadeOrder().size(), made);
    EXPECT_EQ(&g.services->Get<quarl_api::QuarlApiClient>(),
              &g.services->Get<quarl_api::QuarlApiClient>());

    EXPECT_EQ(g.services->Get<ui_common::LogUploadService>().Running(), share);
    // The node tests run on their schedule from the start ("autoTestNodes" is on by default).
    ASSERT_NE(g.services->Get<ui_common::NodeTestService>().task(), nullptr);
    EXPECT_TRUE(g.services->Get<ui_common::NodeTestService>().task()->waiting() ||
                g.services->Get<ui_common::NodeTestService>().task()->running());
    // The geo refresh is scheduled, the subscription updater runs its timer while the core is off.
    EXPECT_TRUE(g.services->Get<ui_common::GeoDataHelper>().ScheduledDelay().has_value());
    // Before the window: the failed API start waits as the start-up error.
    ASSERT_TRUE(g.loop.RunUntil([&] { return g.notices.startupError.has_value(); },
                                std::chrono::seconds(10)));
    EXPECT_NE(g.notices.startupError->find("quarl.so"), std::string::npos)
        << *g.notices.startupError;
  }
}

// The node list is often made over the stand-in database, before the file has opened: once the
// opened one replaces it, subscriptions stored there reach the group chips.
TEST(BackgroundGraph, TheNodeListFollowsTheDatabaseThatReplacesTheStandIn) {
  BgGraph g;
  g.Build();
  auto& nodes = g.services->Get<outbounds_bloc::OutboundBloc>();
  ASSERT_TRUE(
      g.loop.RunUntil([&] { return nodes.State().gs.size() == 1; }, std::chrono::seconds(10)));
  auto opened = std::make_shared<database::AppDatabase>(g.loop, g.dir + "/opened.sqlite");
  std::shared_ptr<database::AppDatabase> stand_in =
      g.services->Get<database_provider::DatabaseProvider>().database();
  g.services->Get<database_provider::DatabaseProvider>().SetDatabase(opened);
  database::SubscriptionsCompanion sub;
  sub.id = 9;
  sub.name = "sub1";
  sub.link = "https://s.example/9";
  sub.website = "";
  sub.description = "";
  sub.lastUpdate = 0;
  sub.lastSuccessUpdate = 0;
  auto stored = g.Await(g.services->Get<outbound_repo::OutboundRepo>().insertSubscription(sub));
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  ASSERT_TRUE(
      g.loop.RunUntil([&] { return nodes.State().gs.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(outbounds_bloc::NodeGroupName(nodes.State().gs[1]), "sub1");
}

// Cloud sync is attached to the database in use, and to the one that replaces it; the server
// screen and the logo's "Sync" reach the same service. No Secret Service: the session's storage
// is the file in the test's configuration folder.
TEST(BackgroundGraph, CloudSyncFollowsTheDatabaseInUse) {
  BgAddresses addresses;
  BgGraph g;
  addresses.Set("XDG_CONFIG_HOME", g.dir + "/config");
  addresses.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + g.dir + "/no-bus");
  g.cloud = std::make_unique<CloudValues>(CloudValues{"https://127.0.0.1:9", ""});
  g.Build();
  EXPECT_FALSE(g.services->IsMade<sync_service::SyncService>());
  g.services->DatabaseOpened();
  ASSERT_TRUE(g.services->IsMade<sync_service::SyncService>());
  auto& sync = g.services->Get<sync_service::SyncService>();
  EXPECT_EQ(&dynamic_cast<ServerSync&>(g.services->Get<server_page::ServerSyncPort>()),
            &g.services->Get<server_page::ServerSyncPort>());
  EXPECT_NE(dynamic_cast<SyncNow*>(&g.services->Get<quick_actions::SyncPort>()), nullptr);

  // Signed in with a group on: the database hands its writes to the service.
  g.store->setBool("syncNodeSub", true);
  g.services->Get<backend::AuthBloc>().SetUser(sync_service::User{"user-1", "a@example.com"});
  ASSERT_TRUE(g.loop.RunUntil([&] { return sync.enabled(); }, std::chrono::seconds(10)));
  EXPECT_EQ(GraphDatabase(*g.services)->EnabledSyncService().get(), &sync);
  auto opened = std::make_shared<database::AppDatabase>(g.loop, g.dir + "/opened.sqlite");
  g.services->Get<database_provider::DatabaseProvider>().SetDatabase(opened);
  EXPECT_EQ(opened->EnabledSyncService().get(), &sync);
  // Signed out: nothing is handed on.
  g.services->Get<backend::AuthBloc>().SetUser(std::nullopt);
  ASSERT_TRUE(g.loop.RunUntil([&] { return !sync.enabled(); }, std::chrono::seconds(10)));
  EXPECT_EQ(opened->EnabledSyncService(), nullptr);
}

// Geo files with the codes the simplified files keep, and one only the full file has.
std::string GeositeFile() {
  kivo::common::geo::GeoSiteList list;
  for (const char* code :
       {"CN", "APPLE-CN", "TLD-CN", "PRIVATE", "CATEGORY-GAMES", "GFW", "NETFLIX"}) {
    auto* e = list.add_entry();
    e->set_country_code(code);
    auto* d = e->add_domain();
    d->set_type(kivo::common::geo::Domain::RootDomain);
    d->set_value(std::string(code) == "NETFLIX" ? "netflix.example" : "site.example");
  }
  return list.SerializeAsString();
}
std::string GeoipFile() {
  kivo::common::geo::GeoIPList list;
  unsigned char third = 0;
  for (const char* code : {"CN", "PRIVATE", "TELEGRAM", "GOOGLE", "FACEBOOK", "TWITTER", "TOR"}) {
    auto* e = list.add_entry();
    e->set_country_code(code);
    auto* c = e->add_cidr();
    c->set_ip(
        std::string{static_cast<char>(198), static_cast<char>(51), static_cast<char>(third++), 0});
    c->set_prefix(24);
  }
  return list.SerializeAsString();
}

TEST(BackgroundGraph, AModeNeedingTheFullGeoFilesFetchesThemAtItsStart) {
  http::testing::WebFake web;
  if (std::string why = web.Start(/*tls=*/false); !why.empty()) GTEST_SKIP() << why;
  web.Serve("geosite.dat", GeositeFile());
  web.Serve("geoip.dat", GeoipFile());
  BgAddresses addresses(web.IpUrl("/files/geosite.dat"), web.IpUrl("/files/geoip.dat"));
  BgGraph g(KIVO_QUARL_SO);
  g.Build();

  // A mode whose set names a code only the full geosite file has; the database is not announced
  // yet: the start brings in what it needs.
  repo::DbHelper& db = g.services->Get<repo::DbHelper>();
  database::AtomicDomainSet set;
  set.name = "Streaming";
  kivo::geo::GeositeConfig geosite;
  geosite.add_codes("netflix");
  set.geositeConfig = geosite;
  ASSERT_TRUE(g.Await(db.addAtomicDomainSet(std::move(set))).has_value());
  database::CustomRouteMode mode;
  mode.id = 1;
  mode.name = "Full";
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(rules { domain_tags: "Streaming" outbound_tag: "direct" })pb", &mode.routerConfig));
  auto added = g.Await(db.addCustomRouteMode(std::move(mode)));
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  g.prefs.setRoutingMode("Full");

  auto& connect = g.services->Get<start_close::StartCloseCubit>();
  connect.start();
  ASSERT_TRUE(g.loop.RunUntil([&] { return connect.State().status == tm::QuarlStatus::connected; },
                              std::chrono::seconds(60)));
  ASSERT_EQ(g.platform.starts.size(), 1u);

  // Both full files came from the geo server; the API server cut the simplified ones from them.
  const std::string support = g.dir + "/support";
  EXPECT_EQ(http::testing::ReadText(quarl_config::FullGeositePath(support)), GeositeFile());
  EXPECT_EQ(http::testing::ReadText(quarl_config::FullGeoipPath(support)), GeoipFile());
  kivo::common::geo::GeoSiteList simplified;
  ASSERT_TRUE(simplified.ParseFromString(
      http::testing::ReadText(quarl_config::SimplifiedGeositePath(support))));
  std::vector<std::string> codes;
  for (const auto& e : simplified.entry()) codes.push_back(e.country_code());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "NETFLIX"), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "CN"), 1);
  // The started configuration reads the set from the full file.
  const auto& geo = g.platform.starts[0].config.geo();
  bool full = false;
  for (const auto& s : geo.atomic_domain_sets()) {
    if (s.name() == "Streaming")
      full = s.geosite().filepath() == quarl_config::FullGeositePath(support);
  }
  EXPECT_TRUE(full);
  connect.stop();
  ASSERT_TRUE(
      g.loop.RunUntil([&] { return connect.State().status == tm::QuarlStatus::disconnected; }));
}

}  // namespace
}  // namespace corvane

#include "ui/corvane/app_graph.h"

#include "ui/app/blocs/proxy_selector/proxy_selector_bloc.h"
#include "ui/app/controller/desktop_system_proxy.h"
#include "ui/app/home/home_layout_editor.h"
#include "ui/app/home/realtime_speed_notifier.h"
#include "ui/app/log/log_bloc.h"
#include "ui/app/log/session_actions.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/realm_server/realm_server_status_notifier.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/server/deploy/quick_deploy.h"
#include "ui/app/start_close/start_close_cubit.h"
#include "ui/common/layout.h"
#include "ui/common/validators.h"
#include "ui/corvane/file_transfer_services.h"
#include "ui/corvane/pending_quick_actions.h"
#include "ui/data/realm_server_config/realm_server_config.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/quarl_config/quarl_config_helper.h"
#include "ui/quarl_config/routing_assembly.h"
#include "ui/ui_common/downloader.h"
#include "ui/ui_common/geo_data_helper.h"
#include "ui/utils/log.h"
#include "ui/utils/realm.h"
#include "ui/utils/static_geo.h"

#include <chrono>

namespace corvane {

runtime::Task<bool> DialogsRelay::rpmNotice() {
  if (host_ == nullptr) co_return true;
  co_return co_await host_->rpmNotice();
}

runtime::Task<std::optional<controller::SudoAnswer>> DialogsRelay::sudoPassword() {
  if (host_ == nullptr) co_return std::nullopt;
  co_return co_await host_->sudoPassword();
}

namespace {

// The realm server's inbound of this start, from its stored settings.
runtime::Task<quarl::Result<kivo::inbound::ProxyInboundConfig>> RealmServerInbound(AppServices& g) {
  auto& prefs = g.Get<pref_helper::PrefHelperExtension>();
  realm_server_config::RealmServerStore store{prefs, g.Get<ssh_server::SecureStorage>()};
  auto config = co_await realm_server_config::loadLocalRealmServerConfig(
      store, prefs.uniqueDeviceId(), utils::RealmRendezvousFromEnvironment());
  if (!config) co_return quarl::Err(config.error());
  co_return realm_server_config::buildRealmServerInbound(*config);
}

runtime::Task<void> MigrateRealmServerSecrets(AppServices& g) {
  realm_server_config::RealmServerStore store{g.Get<pref_helper::PrefHelperExtension>(),
                                              g.Get<ssh_server::SecureStorage>()};
  if (quarl::Error err = co_await realm_server_config::migrateRealmServerSecrets(store)) {
    utils::Logger().E("moving the realm server's secrets failed", err.Message());
  }
}

// The routing side over the database, made at its first use: the controller and its assembly are
// made at start, before start-up has opened the database, and must not open it early.
class LazyRoutingAssembly final : public quarl_config::RoutingAssembly {
 public:
  LazyRoutingAssembly(AppServices& g, std::shared_ptr<CoreValues> c) : g_(g), c_(std::move(c)) {}

  runtime::Task<quarl::Result<kivo::dns::DnsConfig>> getDnsConfig() override {
    return Made().getDnsConfig();
  }
  runtime::Task<quarl::Result<quarl_config::RouterGeo>> getRouterGeoConfig(
      const kivo::dns::DnsConfig& dns) override {
    return Made().getRouterGeoConfig(dns);
  }
  runtime::Task<quarl::Result<kivo::router::SelectorsConfig>> getSelectorsConfig(
      const kivo::router::RouterConfig& router) override {
    return Made().getSelectorsConfig(router);
  }
  runtime::Task<quarl::Result<controller::NodeSets>> getNodeSet() override {
    return Made().getNodeSet();
  }
  runtime::Task<quarl::Result<std::vector<std::string>>> currentModeSelectors() override {
    return Made().currentModeSelectors();
  }
  runtime::Task<quarl::Result<std::optional<kivo::outbound::HandlerConfig>>> handlerById(
      int64_t id) override {
    return Made().handlerById(id);
  }
  std::string selectRoutingModeText() const override {
    return made_ ? made_->selectRoutingModeText() : RoutingAssembly::selectRoutingModeText();
  }

 private:
  quarl_config::RoutingAssembly& Made() {
    if (!made_) {
      made_ = std::make_unique<quarl_config::DbRoutingAssembly>(quarl_config::RoutingAssemblyDeps{
          g_.Get<pref_helper::PrefHelperExtension>(), g_.Get<database_provider::DatabaseProvider>(),
          g_.Get<outbound_repo::OutboundRepo>(), g_.Get<quarl_config::GeoFiles>(),
          g_.Get<common::RootNotices>(), c_->blocking, c_->support_dir});
    }
    return *made_;
  }

  AppServices& g_;
  std::shared_ptr<CoreValues> c_;
  std::unique_ptr<quarl_config::DbRoutingAssembly> made_;
};

void RegisterCore(AppServices& s, const CoreValues& core) {
  // Copied: the graph's makers run after the caller's values have gone.
  auto c = std::make_shared<CoreValues>(core);
  // The built-in simplified geo files are written here; the full files come from the geo data
  // helper and rule files from the downloader, both looked up at the call (the first start may
  // come before the database is open). Without the background services a mode that needs them
  // fails its start with "no geo file service".
  s.OnFirstUse<quarl_config::GeoFiles>([c](AppServices& g)
                                           -> std::unique_ptr<quarl_config::GeoFiles> {
    auto geo = std::make_unique<quarl_config::GeoFileFunctions>();
    geo->write_static_geo = [c] { return utils::writeStaticGeoOn(c->blocking, c->support_dir); };
    if (g.Has<ui_common::GeoDataHelper>()) {
      geo->download_and_process_geo = [&g] {
        return g.Get<ui_common::GeoDataHelper>().downloadAndProcessGeo();
      };
    }
    if (g.Has<ui_common::Downloader>()) {
      geo->download_proxy_first = [&g](std::string url, std::string path) {
        return g.Get<ui_common::Downloader>().downloadProxyFirst(std::move(url), std::move(path));
      };
    }
    return geo;
  });
  s.OnFirstUse<quarl_config::RoutingAssembly>(
      [c](AppServices& g) { return std::make_unique<LazyRoutingAssembly>(g, c); });
  s.OnFirstUse<quarl_config::QuarlConfigHelper>([c](AppServices& g) {
    return std::make_unique<quarl_config::QuarlConfigHelper>(quarl_config::ConfigHelperDeps{
        g.Get<pref_helper::PrefHelperExtension>(), g.Get<quarl_config::RoutingAssembly>(),
        c->blocking, c->commands, c->support_dir, c->version, &common::getUnusedPort,
        [] { return std::chrono::system_clock::now(); },
        [&g] { return RealmServerInbound(g); }});
  });
  s.ViewOf<controller::ConfigBuilder, quarl_config::QuarlConfigHelper>();
  s.OnFirstUse<controller::SystemProxy>([c](AppServices&) {
    return std::make_unique<controller::DesktopSystemProxy>(c->commands, c->script_dir);
  });
  s.AtStart<controller::QuarlController>([c](AppServices& g) {
    controller::ControllerDeps deps{g.Get<runtime::Loop>(),
                                    c->platform,
                                    g.Get<controller::ConfigBuilder>(),
                                    g.Get<pref_helper::PrefHelperExtension>(),
                                    g.Get<common::RootNotices>(),
                                    c->dialogs,
                                    g.Get<controller::SystemProxy>(),
                                    c->commands,
                                    c->blocking,
                                    c->support_dir + "/grpc.sock",
                                    c->support_dir + "/config"};
    deps.is_rpm = c->is_rpm;
    deps.is_admin = c->is_admin;
    deps.write_static_geo = [c] { return utils::writeStaticGeoOn(c->blocking, c->support_dir); };
    // Nodes a subscription update changed reach a running core.
    deps.subscription_updater = &g.Get<SubscriptionUpdates>();
    // The database is looked up at each use: a restore or a reset replaces it.
    deps.database = [&g]() -> database::AppDatabase* {
      return g.Get<database_provider::DatabaseProvider>().database().get();
    };
    return std::make_unique<controller::QuarlController>(std::move(deps));
  });
  // The realm server's registration, followed for the home card from the first connect.
  s.OnFirstUse<realm_server::RealmStatusCore>([](AppServices& g) {
    return std::make_unique<realm_server::ControllerRealmStatusCore>(
        g.Get<controller::QuarlController>());
  });
  s.AtStart<realm_server::RealmServerStatusNotifier>([](AppServices& g) {
    auto& prefs = g.Get<pref_helper::PrefHelperExtension>();
    // Secrets an earlier run kept in the preferences move to the secure storage; the storage is
    // opened only when there is something to move.
    if (realm_server_config::realmServerSecretsInPreferences(prefs)) {
      runtime::Spawn(g.Get<runtime::Loop>(), MigrateRealmServerSecrets(g), "realm secrets");
    }
    return std::make_unique<realm_server::RealmServerStatusNotifier>(
        g.Get<runtime::Loop>(), g.Get<realm_server::RealmStatusCore>(), prefs);
  });
  s.AtStart<log::LogCore>([c](AppServices& g) {
    auto repo = [&g]() -> outbound_repo::OutboundRepo& {
      return g.Get<outbound_repo::OutboundRepo>();
    };
    return std::make_unique<log::ControllerLogCore>(g.Get<controller::QuarlController>(),
                                                    c->platform, repo);
  });
  s.AtStart<log::LogBloc>([](AppServices& g) {
    return std::make_unique<log::LogBloc>(g.Get<runtime::Loop>(), g.Get<log::LogCore>(),
                                          g.Get<pref_helper::PrefHelperExtension>(),
                                          g.Get<common::RootNotices>());
  });
  s.OnFirstUse<home::StatsCore>([](AppServices& g) {
    auto repo = [&g]() -> outbound_repo::OutboundRepo& {
      return g.Get<outbound_repo::OutboundRepo>();
    };
    return std::make_unique<home::ControllerStatsCore>(g.Get<controller::QuarlController>(), repo);
  });
  s.OnFirstUse<home::RealtimeSpeedNotifier>([](AppServices& g) {
    return std::make_unique<home::RealtimeSpeedNotifier>(g.Get<runtime::Loop>(),
                                                         g.Get<home::StatsCore>());
  });
  // Made with the first screen that shows or changes the routing mode; it then lives for the run.
  s.OnFirstUse<proxy_selector::ProxySelectorBloc>([](AppServices& g) {
    auto bloc = std::make_unique<proxy_selector::ProxySelectorBloc>(
        g.Get<runtime::Loop>(),
        proxy_selector::ProxySelectorDeps{
            g.Get<repo::DbHelper>(), g.Get<pref_helper::PrefHelperExtension>(),
            g.Get<controller::QuarlController>(), g.Get<common::RootNotices>()});
    bloc->Add(proxy_selector::QuarlBlocInitialEvent{});
    // Made over the database that start-up opens, or over the one that replaced it: the mode in
    // force and the stored selector are read again from the new one.
    proxy_selector::ProxySelectorBloc* made = bloc.get();
    g.DatabaseChanged().connect([made] { made->Add(proxy_selector::QuarlBlocInitialEvent{}); });
    return bloc;
  });
  s.OnFirstUse<start_close::StartCloseCubit>([](AppServices& g) {
    return std::make_unique<start_close::StartCloseCubit>(
        g.Get<runtime::Loop>(), g.Get<pref_helper::PrefHelperExtension>(),
        g.Get<controller::QuarlController>(), g.Get<common::RootNotices>());
  });
  s.OnFirstUse<start_close::InboundCubit>([](AppServices& g) {
    return std::make_unique<start_close::InboundCubit>(
        g.Get<runtime::Loop>(), g.Get<pref_helper::PrefHelperExtension>(),
        g.Get<controller::QuarlController>(), g.Get<common::RootNotices>());
  });
}

}  // namespace

void RegisterAppServices(AppServices& s, const AppValues& v) {
  s.Value<runtime::Loop>(v.loop);
  s.Value<common::RootNotices>(v.notices);
  s.Value<common::SnowflakeId>(v.ids);
  s.Value<ports::UrlOpener>(v.urls);
  s.Value<ports::Clipboard>(v.clipboard);
  s.Value<ports::FilePicker>(v.files);
  s.Value<ports::WindowPort>(v.window);

  s.OnFirstUse<database_provider::DatabaseProvider>([make = v.database, &s](AppServices&) {
    std::unique_ptr<database_provider::DatabaseProvider> provider = make();
    // A restore or a reset replaces the database: what is made over it is made again.
    s.WatchDatabase(*provider);
    return provider;
  });
  s.Value<pref_helper::PreferenceStore>(v.store);
  s.Value<pref_helper::PrefHelperExtension>(v.prefs);
  // The home page's choice, hidden cards and layouts live for the run.
  s.OnFirstUse<home::HomeLayoutRepo>([](AppServices& g) {
    return std::make_unique<home::HomeLayoutRepo>(g.Get<runtime::Loop>(),
                                                  g.Get<pref_helper::PrefHelperExtension>());
  });
  s.OnFirstUse<home::HomePageCubit>([](AppServices& g) {
    return std::make_unique<home::HomePageCubit>(g.Get<runtime::Loop>(),
                                                 g.Get<pref_helper::PrefHelperExtension>());
  });
  s.OnFirstUse<home::StandardHomeWidgetVisibilityNotifier>([](AppServices& g) {
    return std::make_unique<home::StandardHomeWidgetVisibilityNotifier>(
        g.Get<runtime::Loop>(), g.Get<pref_helper::PrefHelperExtension>());
  });
  s.OnFirstUse<home::CustomHomePageLayoutProvider>([](AppServices& g) {
    return std::make_unique<home::CustomHomePageLayoutProvider>(g.Get<runtime::Loop>(),
                                                                g.Get<home::HomeLayoutRepo>());
  });
  s.OnFirstUse<outbound_repo::OutboundRepo>([](AppServices& g) {
    return std::make_unique<outbound_repo::OutboundRepo>(
        g.Get<database_provider::DatabaseProvider>(), g.Get<common::SnowflakeId>());
  });
  s.OnFirstUse<log::RepoSetWriter>([](AppServices& g) {
    auto sets = [&g]() -> repo::SetRepo& { return g.Get<repo::DbHelper>(); };
    return std::make_unique<log::RepoSetWriter>(g.Get<runtime::Loop>(), sets);
  });
  s.OnFirstUse<repo::DbHelper>([](AppServices& g) {
    return std::make_unique<repo::DbHelper>(g.Get<database_provider::DatabaseProvider>(),
                                            g.Get<common::SnowflakeId>());
  });
  s.RemadeWithDatabase<repo::DbHelper>();
  s.ViewOf<repo::SetRepo, repo::DbHelper>();
  s.ViewOf<repo::RouteRepo, repo::DbHelper>();
  s.ViewOf<repo::DnsRepo, repo::DbHelper>();
  s.ViewOf<repo::SelectorRepo, repo::DbHelper>();
  // The controller listens to it from the start; the subscription updater, made later, relays
  // its updates through it.
  s.OnFirstUse<SubscriptionUpdates>(
      [](AppServices& g) { return std::make_unique<SubscriptionUpdates>(g.Get<runtime::Loop>()); });
  if (v.core != nullptr) RegisterCore(s, *v.core);
  if (v.background != nullptr) RegisterBackgroundServices(s, *v.background);
  s.OnFirstUse<quick_actions::FileTransferStatus>(
      [](AppServices& g) -> std::unique_ptr<quick_actions::FileTransferStatus> {
        if (g.Has<file_transfer::FileTransferController>()) {
          return std::make_unique<ControllerTransferStatus>(
              g.Get<file_transfer::FileTransferController>());
        }
        return std::make_unique<PendingFileTransfer>();
      });
  if (v.background != nullptr && v.cloud != nullptr) {
    RegisterCloudServices(s, *v.cloud);
    s.OnFirstUse<quick_actions::SyncPort>([](AppServices& g) {
      return std::make_unique<SyncNow>(g.Get<sync_service::SyncService>());
    });
  } else {
    s.OnFirstUse<quick_actions::SyncPort>(
        [](AppServices&) { return std::make_unique<PendingSync>(); });
  }
  s.OnFirstUse<quick_actions::QuickActionsCubit>([](AppServices& g) {
    return std::make_unique<quick_actions::QuickActionsCubit>(
        g.Get<runtime::Loop>(), g.Get<quick_actions::FileTransferStatus>(),
        g.Get<quick_actions::SyncPort>());
  });
  s.OnFirstUse<common::MyLayout>([](AppServices&) { return std::make_unique<common::MyLayout>(); });
  s.OnFirstUse<ssh_server::SecureStorage>(
      [](AppServices&) -> std::unique_ptr<ssh_server::SecureStorage> {
        return std::make_unique<ssh_server::PlatformSecureStorage>(
            ssh_server::DefaultSecureStorageDir());
      });
  s.OnFirstUse<deploy::Deployer>(
      [](AppServices& g) { return std::make_unique<deploy::Deployer>(g.Get<runtime::Loop>()); });
}

std::shared_ptr<database::AppDatabase> GraphDatabase(AppServices& s) {
  if (!s.IsMade<database_provider::DatabaseProvider>()) return nullptr;
  return s.Get<database_provider::DatabaseProvider>().database();
}

runtime::Task<void> DatabaseJobsReturned(std::shared_ptr<database::AppDatabase> db) {
  if (!db) co_return;
  // Its jobs run in the order they were given: this one comes back after all the earlier ones.
  auto marker = [](SQLite::Database&) { return 0; };
  quarl::Result<int> ignored = co_await db->Run(std::move(marker));
  (void)ignored;
}

}  // namespace corvane

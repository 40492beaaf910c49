/*
 * Builds the application's root widget and ties the object graph to the window: page factories go
 * into the registry, and the shell, dialogs, tray and notices are mounted around it. A factory
 * runs when its route is opened, fetches its services then, and answers null where the graph lacks
 * one it tests for. Texts follow the language in the root state, which OnRootState passes on to
 * the long-lived parts. The first-frame steps wait for both the first drawn frame and
 * DatabaseReady. Leaving goes through Exit, the controller's cleanup, Finish and Quit, in that
 * order.
 */
#include "ui/corvane/root_view.h"

#include "ui/corvane/file_transfer_host_view.h"
#include "ui/app/file_transfer/file_transfer_mini_bar_view.h"
#include "ui/corvane/file_transfer_services.h"
#include "ui/corvane/realm_url_password_view.h"
#include "ui/corvane/realm_setting_host_view.h"

#include "common/log/log.h"
#include "ui/app/control/control_view.h"
#include "ui/app/control/dns_switch_view.h"
#include "ui/app/controller/quarl_controller.h"
#include "ui/app/home/home_layout_repo.h"
#include "ui/app/home/realtime_speed_notifier.h"
#include "ui/app/log/log_page/log_page_view.h"
#include "ui/app/log/session_actions.h"
#include "ui/app/outbound/add_menu_anchor_view.h"
#include "ui/app/outbound/import/node_import.h"
#include "ui/app/outbound/import/node_links.h"
#include "ui/app/outbound/import/realm_device_import.h"
#include "ui/app/outbound/realm_device_dialog_view.h"
#include "ui/app/outbound/import_dialogs_view.h"
#include "ui/app/outbound/node_editor_page_view.h"
#include "ui/app/outbound/node_menu_actions_view.h"
#include "ui/app/outbound/outbound_page/node_page_view.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/app/outbound/share/view/share_qr_view.h"
#include "ui/app/quick_actions/quick_actions_view.h"
#include "ui/app/router/routes.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/routing/screen/routing_screen_view.h"
#include "ui/app/server/server_page/server_screen_host_view.h"
#include "ui/app/settings/settings_pages_view.h"
#include "ui/backend/cloud_backup.h"
#include "ui/corvane/cloud_services.h"
#include "ui/app/start_close/start_close_cubit.h"
#include "ui/app/subscription/view/subscription_link_dialog_view.h"
#include "ui/app/subscription/view/subscription_page_view.h"
#include "ui/common/utils.h"
#include "ui/corvane/home_route_view.h"
#include "ui/corvane/subscription_services.h"
#include "ui/corvane/theme_view.h"
#include "ui/data/database_repair/schema_repair.h"
#include "ui/data/database_steps/steps.h"
#include "ui/data/default_data/default_data.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/quarl_config/routing_assembly.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/io_thread.h"
#include "ui/runtime/jobs.h"
#include "ui/spectre_json/json_file_page_view.h"
#include "ui/ui_common/geo_data_helper.h"
#include "ui/ui_common/log_upload_service.h"
#include "ui/ui_common/auto_subscription_updater.h"
#include "ui/ui_common/auto_update_service.h"
#include "ui/ui_common/node_test_service.h"
#include "ui/utils/log.h"
#include "ui/widgets/name.h"
#include "ui/widgets/outbound_handler_form/quarl_api_certificate_port.h"

#ifdef KIVO_HAVE_TRAY
#include "ui/app/tray/tray_view.h"
#endif

#include <cstdlib>

namespace corvane {
namespace {

// The realm address generation of the node forms: this device's id, the rendezvous servers of
// this run's settings. The account's realm secret comes with signing in; until then the maker's
// server is refused as generating without the secret is.
class AppRealmPort final : public outbound_handler_form::RealmPort {
 public:
  // The port keeps a reference, so the preferences must outlive it; the root view owns both the
  // port and the dependencies that name them.
  explicit AppRealmPort(pref_helper::PrefHelperExtension& prefs) : prefs_(prefs) {}
  std::string deviceId() override { return prefs_.uniqueDeviceId(); }
  utils::RealmRendezvous servers() override { return utils::RealmRendezvousFromEnvironment(); }
  runtime::Task<quarl::Result<std::string>> fetchRealmSecret() override {
    // The refusal is a failed Result from a coroutine, so the form meets it at the same await
    // where a fetched secret would arrive. The text ends with the host of the servers in use at
    // that moment.
    co_return quarl::Err(quarl::errors::New("rendezvousPassword is required for " +
                                            servers().makerRealmHost));
  }

 private:
  pref_helper::PrefHelperExtension& prefs_;
};

runtime::Task<quarl::Result<void>> StopCoreForSwap(controller::QuarlController* c) {
  // A connect under way is left to settle first; otherwise the conditional stop after it could
  // look at the state too early and the core could come up on a database that is being swapped.
  co_await c->waitForConnectedIfConnecting();
  quarl::Error err = co_await c->stopIfConnected();
  if (err) co_return quarl::Err(err);
  co_return quarl::Result<void>{};
}

runtime::Task<quarl::Result<void>> StopCoreForRepair(controller::QuarlController* c) {
  // Asks for the stop without a condition and without waiting for a connect, unlike the swap
  // above. An error becomes a failed Result, so the repair can tell that the core was not stopped.
  quarl::Error err = co_await c->stop();
  if (err) co_return quarl::Err(err);
  co_return quarl::Result<void>{};
}

// The sync panel and the cloud half of the backup panel of "Sync & Backup".
void AddCloudPanels(AppServices& g, settings::GeneralPageDeps& deps, const utils::Paths& paths) {
  backend::AuthBloc* auth = &g.Get<backend::AuthBloc>();
  // Reads the account's state at each call. The sync panel gets this function itself, so it
  // follows a sign-in or sign-out while it is open.
  auto signed_in = [auth] { return auth->State().user.has_value(); };
  deps.sync = settings::SyncPanelPorts{&g.Get<sync_service::SyncService>(),
                                       &g.Get<pref_helper::PreferenceStore>(), signed_in};
  settings::CloudBackupPanelPorts cloud;
  cloud.storage = &g.Get<ssh_server::SecureStorage>();
  cloud.notices = &g.Get<common::RootNotices>();
  cloud.l10n = &deps.l10n;
  // Called here, not handed over: the backup panel gets the answer of the moment in which the
  // page's dependencies are built.
  cloud.signed_in = signed_in();
  cloud.on_restored = [&g] {
    // IsMade, not Has: the list is told to load again just when it already exists. Asking with Has
    // would also accept a list that is registered but not in use yet.
    if (g.IsMade<outbounds_bloc::OutboundBloc>()) {
      g.Get<outbounds_bloc::OutboundBloc>().Add(outbounds_bloc::InitialEvent{});
    }
  };
  deps.cloud_backup = std::move(cloud);
  // One cloud backup over the pages' backup service, made with the first "Sync & Backup" page.
  auto made = std::make_shared<std::unique_ptr<backend::CloudBackup>>();
  const std::string cache = paths.getCacheDir();
  // The closure holds `made` by value, so its copies share one slot. The first call fills the slot
  // and keeps the address of its `backups`; later calls reuse that object and ignore their
  // argument. The first backup service must therefore live as long as the actions are used.
  deps.cloud_actions = [&g, made, auth, cache](backup_service::BackupService& backups) {
    if (!*made) {
      backend::CloudBackupPorts p;
      p.client = &g.Get<backend::BackendClient>();
      p.backups = &backups;
      p.storage = &g.Get<ssh_server::SecureStorage>();
      p.pool = &g.Get<CloudPool>().pool;
      p.auth = auth;
      p.work_dir = cache;
      // The name is taken from the clock at the time it is asked for, so it belongs to the upload
      // and not to the opening of the page.
      p.object_name = [] { return backend::CloudObjectName(std::chrono::system_clock::now()); };
      *made = std::make_unique<backend::CloudBackup>(g.Get<runtime::Loop>(), std::move(p));
    }
    // The actions hold this plain pointer. It stays valid as long as some copy of the outer
    // closure keeps the shared slot alive.
    backend::CloudBackup* c = made->get();
    settings::CloudBackupActions a;
    a.upload = [c] { return c->uploadBackup(); };
    a.latest = [c] { return c->getLatestBackup(); };
    a.restore = [c] { return c->restoreBackup(); };
    a.remove = [c] { return c->deleteBackup(); };
    return a;
  };
}

// The free subscription card over the backend's fetch secret and the subscription list.
settings::FreeSubscriptionPorts FreeSubscription(AppServices& g, common::RootNotices& notices) {
  backend::BackendClient* client = &g.Get<backend::BackendClient>();
  settings::FreeSubscriptionPorts p;
  p.backend_url = CloudValuesFromEnvironment().backend_url;
  p.get_fetch_secret = [client] { return client->callTextFunction("get_fetch_secret"); };
  p.reset_fetch_secret = [client] { return client->callTextFunction("reset_fetch_secret"); };
  outbound_repo::OutboundRepo* repo = &g.Get<outbound_repo::OutboundRepo>();
  // `name` is a parameter and so is kept in the coroutine's frame over the wait, while the
  // captured `repo` is read just before it. After the await nothing of the closure is needed any
  // more.
  p.subs_named = [repo](std::string name) -> runtime::Task<quarl::Result<std::vector<int64_t>>> {
    // Compared here too, by exact bytes: "max" is not "Max".
    auto subs = co_await repo->getAllSubs();
    if (!subs) co_return quarl::Err(subs.error());
    std::vector<int64_t> ids;
    // Names need not be unique, so all matches are returned: with ids 1 "max", 2 "Max" and 3
    // "max", asking for "max" gives 1 and 3. No match is an empty list and a success, while a
    // failed read is an error.
    for (const auto& sub : *subs) {
      if (sub.name == name) ids.push_back(sub.id);
    }
    co_return ids;
  };
  p.add_subscription = [&g](std::string name, std::string link) {
    g.Get<subscription::SubscriptionBloc>().Add(
        subscription::AddSubscriptionEvent{std::move(name), std::move(link), {}});
  };
  // The event carries the id and the new link; its other fields keep their defaults.
  p.set_link = [&g](int64_t id, std::string link) {
    subscription::SubscriptionEditedEvent e;
    e.id = id;
    e.link = std::move(link);
    g.Get<subscription::SubscriptionBloc>().Add(std::move(e));
  };
  p.notices = &notices;
  p.log_error = [](std::string line) { utils::Logger().Log(utils::Level::kError, line); };
  return p;
}

// The account page over sign-in; a failed account operation shows its text.
settings::AccountPageDeps AccountDeps(AppServices& g, common::RootNotices& notices,
                                      runtime::Loop& loop, const l10n::AppLocalizations& l10n,
                                      RootView* view) {
  backend::BackendAuth* auth = &g.Get<backend::BackendAuth>();
  common::RootNotices* n = &notices;
  runtime::Loop* lp = &loop;
  settings::AccountPorts ports;
  ports.auth = &g.Get<backend::AuthBloc>();
  // Starts an account operation without making the button's handler wait for it. It captures
  // pointers by value because the ports copy it and call it long after this function has returned.
  auto run = [lp, n](runtime::Task<quarl::Error> task, std::string name) {
    // This coroutine has no captures on purpose: its closure is gone when `run` returns, while the
    // coroutine may still be waiting. The task and the notices travel as parameters, which the
    // frame keeps.
    auto report = [](runtime::Task<quarl::Error> t, common::RootNotices* n) -> runtime::Task<void> {
      quarl::Error err = co_await std::move(t);
      // An Error tests true when it holds one, so success shows nothing here.
      if (err) n->snack(err.Message());
    };
    runtime::Spawn(*lp, report(std::move(task), n), std::move(name));
  };
  ports.sign_in_with_browser = [auth, run](std::string provider) {
    run(auth->signInWithBrowser(std::move(provider)), "browser sign-in");
  };
  ports.log_out = [auth, run] { run(auth->logOut(), "log out"); };
  ports.delete_account = [auth, run] { run(auth->deleteAccount(), "delete account"); };
  ports::UrlOpener* urls = &g.Get<ports::UrlOpener>();
  ports.open_url = [urls](std::string url) { urls->Open(url); };
  ports.terms_url = settings::TermsOfServiceUrl();
  ports.privacy_url = std::string(settings::PrivacyPolicyUrl());
  settings::AccountPageDeps deps{loop, l10n, std::move(ports)};
  // The card adds and edits through the subscription bloc, so it is left out when the graph has
  // none.
  if (g.Has<subscription::SubscriptionBloc>()) deps.free = FreeSubscription(g, notices);
  deps.email = auth;
  deps.notices = &notices;
  deps.blocked_domains = [] { return settings::LoadBlockedDomains(); };
  // The place is built anew for each dialog, so it carries the language of that moment.
  deps.place = [view] { return view->PlaceForEditors(); };
  return deps;
}

// "Contact Us", the open-source notice and "Promotion" over the graph's services.
void AddInformationPages(settings::SettingsPagesDeps& pages, AppServices* services,
                         common::RootNotices* notices, runtime::Loop* loop,
                         std::function<const l10n::AppLocalizations&()> l10n, RootView* view) {
  pages.contact = [services, notices, loop, l10n]() {
    // The texts are looked up when the page is opened, because this closure is registered once and
    // the language may change in between.
    settings::ContactPorts ports{.clipboard = &services->Get<ports::Clipboard>(),
                                 .notices = notices,
                                 .l10n = &l10n()};
    return std::optional<settings::ContactPageDeps>(
        settings::ContactPageDeps{*loop, l10n(), std::move(ports)});
  };
  pages.oss_notice = [services, notices, loop, l10n, view]() {
    settings::OssNoticePorts ports;
    ports.urls = &services->Get<ports::UrlOpener>();
    ports.notices = notices;
    ports.l10n = &l10n();
    return std::optional<settings::OssNoticePageDeps>(settings::OssNoticePageDeps{
        *loop, l10n(), std::move(ports), [view] { return view->PlaceForEditors(); }});
  };
  pages.promotion = [services, loop, l10n]() -> std::optional<settings::PromotionPageDeps> {
    // An empty answer tells the registry's caller that there is no such page in this run; the test
    // is repeated at each opening.
    if (!services->Has<ads::AdsProvider>()) return std::nullopt;
    ports::UrlOpener* urls = &services->Get<ports::UrlOpener>();
    return settings::PromotionPageDeps{*loop, l10n(), services->Get<ads::AdsProvider>(),
                                       [urls](const std::string& url) { urls->Open(url); },
                                       std::string(settings::PublishAdsUrl())};
  };
}

// The settings pages in the registry, over the graph's services.
void RegisterSettings(router::PageRegistry& registry, RootViewDeps& d, RootView* view) {
  // The closures below outlive this call. They hold pointers to what the dependencies refer to, or
  // a reference to `d` itself, which is the root view's own member and lives as long as the view.
  AppServices* services = &d.services;
  common::RootNotices* notices = &d.notices;
  runtime::Loop* loop = &d.loop;
  // Gives the texts of the current language at each call. A reference fetched once here would keep
  // the pages in the language of the start.
  auto l10n = [view]() -> const l10n::AppLocalizations& {
    return l10n::AppLocalizations::Of(view->Root().State().language);
  };
  const utils::Paths paths = utils::Paths::FromPlatform();
  auto frame_ports = [services, notices, l10n, paths, &d, view]() {
    settings::SettingFramePorts p{.urls = &services->Get<ports::UrlOpener>(),
                                  .prefs = &d.prefs,
                                  .notices = notices,
                                  .l10n = &l10n(),
                                  .paths = paths,
                                  .clean_db_asset = database_repair::CleanDbAssetPath()};
    p.repair_schema = [services, notices, l10n]() {
      database_repair::RepairPorts r;
      // Fetched when the repair is started, not when the page is built, so it is the database the
      // provider holds at that time, for instance after a restored backup.
      r.database = services->Get<database_provider::DatabaseProvider>().database();
      controller::QuarlController* c = &services->Get<controller::QuarlController>();
      r.stop_core = [c] { return StopCoreForRepair(c); };
      r.notices = notices;
      r.l10n = &l10n();
      return database_repair::RepairDatabaseSchema(std::move(r));
    };
    p.exit_app = [view] { view->Exit(); };
    p.version = "1.0.0";
    p.build = "1";
    // The demonstration figures come with the home cards; the switch is logged until then.
    p.on_demo = [] { utils::Logger().I("demo mode on"); };
    // Without an update service the pointer is not set here and keeps its default.
    if (services->Has<ui_common::AutoUpdateService>()) {
      p.updates = &services->Get<ui_common::AutoUpdateService>();
    }
    return p;
  };
  // The page supplies the pool and must keep it alive as long as these ports are in use, since its
  // address is stored.
  auto backup_ports = [services, loop, paths](runtime::BlockingPool& pool) {
    controller::QuarlController* c = &services->Get<controller::QuarlController>();
    backup_service::BackupPorts p{.pool = &pool,
                                  .provider = &services->Get<database_provider::DatabaseProvider>(),
                                  .paths = paths};
    p.stop_core = [c] { return StopCoreForSwap(c); };
    // The new file is opened with the upgrade steps attached, so a backup with an older schema
    // goes through them instead of being used as it is.
    p.open_database = [loop](const std::string& path) {
      return std::make_shared<database::AppDatabase>(*loop, path,
                                                     database_steps::WithUpgradeSteps());
    };
    return p;
  };
  auto advanced = [services, notices, loop, l10n, &d,
                   view]() -> std::optional<settings::AdvancedPageDeps> {
    // The page restarts the core and shares the proxy, so without a controller there is no page at
    // all, not one with dead switches.
    if (!services->Has<controller::QuarlController>()) return std::nullopt;
    controller::QuarlController* c = &services->Get<controller::QuarlController>();
    settings::AdvancedPorts ports{.prefs = &d.prefs,
                                  .notices = notices,
                                  .sets = &services->Get<repo::DbHelper>(),
                                  .restart = [c] { return c->restart(); }};
    // The change is spawned, so the switch returns at once and the controller's work goes on over
    // the loop.
    auto share = [c, loop] { runtime::Spawn(*loop, c->onSystemProxyChange(), "proxy share"); };
    settings::AdvancedPageDeps deps{*loop, l10n(), std::move(ports), std::move(share),
                                    [view] { return view->PlaceForEditors(); }};
    deps.hysteria_realm = [services, l10n, view] {
      // May be null when the graph has no core API, as MakeHysteriaRealmPage says; it is built
      // afresh at each call.
      return MakeHysteriaRealmPage(*services, l10n(), [view] { return view->PlaceForEditors(); });
    };
    return deps;
  };
  auto general = [services, notices, loop, l10n, paths, &d,
                  view]() -> std::optional<settings::GeneralPageDeps> {
    settings::GeneralPorts ports{.prefs = &d.prefs};
    root::RootCubit* root = &view->Root();
    ports.set_locale = [root](l10n::Language l) { root->SetLocale(l); };
    ports.set_theme = [root](pref_helper::ThemeMode m) { root->SetThemeMode(m); };
    // Each optional service sets its ports just when the graph has it. Ports that are not set stay
    // empty functions, so the page has to test them before a call.
    if (services->Has<ui_common::GeoDataHelper>()) {
      ports.geo_reset = [services] { services->Get<ui_common::GeoDataHelper>().reset(); };
    }
    if (services->Has<ui_common::NodeTestService>()) {
      ports.node_tests = [services](bool on) {
        ui_common::NodeTestService& tests = services->Get<ui_common::NodeTestService>();
        // The same port serves both directions of the switch: true starts the periodic tests,
        // false stops them.
        if (on) {
          tests.start();
        } else {
          tests.stop();
        }
      };
      ports.reset_node_interval = [services](int64_t minutes) {
        services->Get<ui_common::NodeTestService>().resetInterval(minutes);
      };
    }
    if (services->Has<quarl_config::GeoFiles>()) {
      quarl_config::GeoFiles* geo = &services->Get<quarl_config::GeoFiles>();
      ports.update_geo = [geo] { return geo->downloadAndProcessGeo(); };
      ports.restore_geo = [geo] { return geo->writeStaticGeo(); };
    }
    ports.notices = notices;
    ports.l10n = &l10n();
    if (services->Has<home::RealtimeSpeedNotifier>()) {
      home::RealtimeSpeedNotifier* speed = &services->Get<home::RealtimeSpeedNotifier>();
      // The current interval is copied as the page's starting value; later changes go the other
      // way, through `set_sampling`.
      ports.sampling_seconds = speed->sampleIntervalSeconds();
      ports.set_sampling = [speed, loop](int seconds) {
        runtime::Spawn(*loop, speed->setSampleIntervalSeconds(seconds), "sampling");
      };
    }
    settings::BackupPanelPorts backup{
        .picker = &services->Get<ports::FilePicker>(), .notices = notices, .l10n = &l10n()};
    // A restored backup replaces the data under the node list. A list that has been made is told
    // to load again; one that has not been made is left alone.
    backup.on_restored = [services] {
      if (services->IsMade<outbounds_bloc::OutboundBloc>()) {
        services->Get<outbounds_bloc::OutboundBloc>().Add(outbounds_bloc::InitialEvent{});
      }
    };
    settings::GeneralPageDeps deps{*loop, l10n(), std::move(ports), std::move(backup)};
    deps.editor_place = [view] { return view->PlaceForEditors(); };
    // Having the sync service stands for having the whole cloud side: AddCloudPanels fetches the
    // account, the backend client and the storage without testing for them.
    if (services->Has<sync_service::SyncService>()) AddCloudPanels(*services, deps, paths);
    return deps;
  };
  auto debug_log = [services, notices, loop, l10n, paths, &d,
                    view]() -> std::optional<settings::DebugLogPageDeps> {
    if (!services->Has<controller::QuarlController>()) return std::nullopt;
    controller::QuarlController* c = &services->Get<controller::QuarlController>();
    const std::string support = paths.resourceDir();
    settings::DebugLogPorts ports{.prefs = &d.prefs, .restart = [c] { return c->restart(); }};
    // The path is captured as a copy, so the switch works after this closure has returned.
    // Switching off sets an empty logger, which ends the output instead of redirecting it.
    ports.ui_logger = [loop, support](bool on) {
      if (on) {
        utils::SetDebugLoggerProduction(*loop, utils::LogDirsIn(support));
      } else {
        utils::Logger().Set(nullptr);
      }
    };
    if (services->Has<quarl_api::QuarlApiClient>()) {
      quarl_api::QuarlApiClient* api = &services->Get<quarl_api::QuarlApiClient>();
      ports.api_logger = [api, loop, support](bool on) {
        runtime::Spawn(*loop,
                       api->setLog(quarl_api::ApiLogConfig(on, support + "/debug_fenra_logs")),
                       "set log");
      };
    }
    ports.tunnel_dir = support + "/debug_tunnel_logs";
    ports.fenra_dir = support + "/debug_fenra_logs";
    if (services->Has<ui_common::LogUploadService>()) {
      ui_common::LogUploadService* upload = &services->Get<ui_common::LogUploadService>();
      ports.upload = [upload](std::string reason) {
        return upload->uploadDebugLog(std::move(reason));
      };
    }
    ports.downloads_dir = []() -> std::optional<std::string> {
      const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      // GLib answers null when the system has no download folder configured; an empty text is
      // treated alike. The page gets no folder in both cases, so it never builds a path from
      // nothing.
      if (dir == nullptr || *dir == '\0') return std::nullopt;
      return std::string(dir);
    };
    ports.notices = notices;
    ports.l10n = &l10n();
    return settings::DebugLogPageDeps{*loop, l10n(), std::move(ports),
                                      [view] { return view->PlaceForEditors(); }};
  };
  // Positional: the order of these values is the order of the struct's fields. The optional pages
  // are assigned by name afterwards.
  settings::SettingsPagesDeps pages{d.loop,
                                    view->Router(),
                                    d.window,
                                    l10n,
                                    std::move(frame_ports),
                                    std::move(backup_ports),
                                    std::move(advanced),
                                    std::move(general)};
  pages.debug_log = std::move(debug_log);
  AddInformationPages(pages, services, notices, loop, l10n, view);
  pages.privacy = [services, loop, l10n, paths, &d]() {
    settings::PrivacyPolicyPorts ports{.prefs = &d.prefs,
                                       .urls = &services->Get<ports::UrlOpener>()};
    const std::string support = paths.resourceDir();
    // Resolved once per opening and captured as a pointer, null where there is no upload service.
    // The log sharing itself works without it.
    ui_common::LogUploadService* upload = services->Has<ui_common::LogUploadService>()
                                              ? &services->Get<ui_common::LogUploadService>()
                                              : nullptr;
    // The log is started before the upload service, so its folder and logger are set up when the
    // first upload looks for them.
    ports.start_share = [loop, support, upload] {
      utils::StartShareLog(*loop, utils::LogDirsIn(support));
      if (upload) upload->start();
    };
    // Logging ends first, then the periodic upload. Both are undone together, so no timer stays
    // behind to send a log the user has stopped sharing.
    ports.stop_share = [upload] {
      utils::StopShareLog();
      if (upload) upload->stopPeriodicUpload();
    };
    return std::optional<settings::PrivacyPolicyPageDeps>(
        settings::PrivacyPolicyPageDeps{*loop, l10n(), std::move(ports)});
  };
  // Tested once, at registration, unlike the pages above that decide at each opening: without
  // sign-in the account entry stays unset.
  if (services->Has<backend::BackendAuth>()) {
    pages.account = [services, notices, loop, l10n, view]() {
      return std::optional<settings::AccountPageDeps>(
          AccountDeps(*services, *notices, *loop, l10n(), view));
    };
  }
  settings::RegisterSettingsPages(registry, std::move(pages));
}

// Shorthand for the texts of a language. The callers keep the reference, or its address, beyond
// the call.
const l10n::AppLocalizations& L(l10n::Language l) { return l10n::AppLocalizations::Of(l); }

// Pages mounted only with KIVO_TEST_ROUTES=1, for what has no screen of its own yet.
const std::vector<std::string>& TestRouteNames() {
  static const std::vector<std::string> kNames = {"language", "json-editor", "node-editor"};
  static const std::vector<std::string> kNone;
  // Both lists are static because a reference is returned. An empty list is how callers learn that
  // the test routes are off, as RegisterTestPages does.
  return router::TestRoutesEnabled() ? kNames : kNone;
}

}  // namespace

// A subscription the add menu found on the clipboard goes to the subscription bloc (which
// downloads it at once), where the graph has one.
node_import::BlocTargets::AddSubscriptionFn SubscriptionAdder(AppServices& services) {
  // An empty function means that there is nowhere to put a subscription, and it is handed on as
  // such to the import targets.
  if (!services.Has<subscription::SubscriptionBloc>()) return {};
  return [&services](std::string name, std::string link) {
    services.Get<subscription::SubscriptionBloc>().Add(
        subscription::AddSubscriptionEvent{std::move(name), std::move(link), ""});
  };
}

// What the node import is made of; the pool first, so that it goes last.
struct RootView::NodeImport {
  // Members are initialized in the order of their declaration, and the later ones take references
  // to the earlier ones: the importer uses `ui`, `targets` and `pool`, and `realm` uses `ui` and
  // `targets`. Moving a declaration could hand out a member that is not built yet. Get is used
  // without tests here, so Import must have checked the graph.
  explicit NodeImport(RootView* v)
      : ui(widgets::EditorPlace{v->d_.window, v->pages_, v->d_.services.Get<common::MyLayout>(),
                                v->d_.loop, L(v->root_.State().language)},
           v->snacks_),
        bloc(v->d_.services.Get<outbounds_bloc::OutboundBloc>()),
        targets(bloc, SubscriptionAdder(v->d_.services)),
        importer({v->d_.loop, v->d_.services.Get<outbound_repo::OutboundRepo>(),
                  v->d_.services.Get<quarl_api::QuarlApiClient>(),
                  v->d_.services.Get<ports::Clipboard>(), v->d_.services.Get<ports::FilePicker>(),
                  ui, targets, L(v->root_.State().language), &pool}),
        links(v->d_.loop, v->d_.services.Get<quarl_api::QuarlApiClient>(), ui,
              L(v->root_.State().language),
              [b = &bloc](std::vector<kivo::outbound::HandlerConfig> configs, std::string group,
                          bool replace) {
                // The parsed nodes enter the list as one event, so group and replace mode apply to
                // the whole batch.
                b->Add(outbounds_bloc::AddHandlersEvent{std::move(configs), std::move(group),
                                                        replace});
              }),
        realm(RealmDeviceDeps(v, ui, targets)) {}

  // Static because it runs inside the constructor's initializer list, when the object is not
  // complete. It gets just the two members that are ready by then, passed as arguments.
  static node_import::RealmDeviceImportDeps RealmDeviceDeps(RootView* v, outbound::GtkImportUi& ui,
                                                            node_import::ImportTargets& targets) {
    AppServices& s = v->d_.services;
    // The device service is optional and passed as a pointer, null when missing; the API client is
    // taken without a test because Import has already made sure of it.
    node_import::RealmDeviceImportDeps d{
        v->d_.loop,
        s.Has<realm_device::RealmDeviceService>() ? &s.Get<realm_device::RealmDeviceService>()
                                                  : nullptr,
        s.Get<quarl_api::QuarlApiClient>(),
        ui,
        targets,
        L(v->root_.State().language)};
    d.pickDevice = [v](std::vector<realm_device::RealmPeerDevice> devices) {
      return outbound::showRealmDeviceDialog(v->d_.window, v->d_.loop, L(v->root_.State().language),
                                             std::move(devices));
    };
    // The place is put together at each prompt, so the password form appears in the language and
    // layout of that moment.
    d.askPassword = [v] {
      return askRealmUrlPassword(widgets::EditorPlace{v->d_.window, v->pages_,
                                                      v->d_.services.Get<common::MyLayout>(),
                                                      v->d_.loop, L(v->root_.State().language)});
    };
    // The pointer is captured instead of the services, and the decryption runs on that thread,
    // away from the loop.
    runtime::JobThread* blocking = &s.Get<runtime::JobThread>();
    d.decrypt = [blocking](std::string text, std::string password) {
      return openRealmUrl(blocking, std::move(text), std::move(password));
    };
    return d;
  }

  runtime::BlockingPool pool{1, "node-import"};
  outbound::GtkImportUi ui;
  outbounds_bloc::OutboundBloc& bloc;
  node_import::BlocTargets targets;
  node_import::NodeImporter importer;
  node_import::NodeLinks links;
  // "Realm device" of the add menus.
  node_import::RealmDeviceImport realm;
};

Gtk::Widget* RootView::SubscriptionPage(AppServices& s) {
  // All three are needed: the page shows the bloc, the updater's service is a condition for it,
  // and pinning and removing go to the node list. The null is passed on to the node page, which is
  // built all the same.
  if (!s.Has<subscription::SubscriptionBloc>() || !s.Has<ui_common::AutoSubscriptionUpdater>() ||
      !s.Has<outbounds_bloc::OutboundBloc>()) {
    return nullptr;
  }
  auto* nodes = &s.Get<outbounds_bloc::OutboundBloc>();
  subscription::TileActions actions;
  // Pinning and removing are events for the node list, not for the subscription bloc, since that
  // list holds the groups the subscriptions appear as.
  actions.togglePin = [nodes](const database::Subscription& sub) {
    nodes->Add(outbounds_bloc::SubscriptionPlaceOnTopEvent{sub});
  };
  actions.remove = [nodes](const database::Subscription& sub) {
    nodes->Add(outbounds_bloc::SubscriptionDeleteEvent{sub});
  };
  // A pinned subscription joins every home layout as a card of its own.
  if (s.Has<home::HomeLayoutRepo>()) {
    auto* layouts = &s.Get<home::HomeLayoutRepo>();
    actions.addToHome = [layouts](std::string id) { layouts->addWidgetIdToHome(id); };
  }
  // The link as a QR code, for the user's other devices.
  actions.share = [this](const database::Subscription& sub) {
    widgets::EditorPlace place{d_.window, pages_, d_.services.Get<common::MyLayout>(), d_.loop,
                               L(root_.State().language)};
    // The task is tied to the view's lifetime, because its dialog sits on the view's window and
    // pages.
    runtime::Spawn(d_.loop, lifetime_.Ref(),
                   share::shareQrCode(place, sub.link, d_.services.Get<ports::Clipboard>()),
                   "share subscription");
  };
  Gtk::Widget* add = nullptr;
  // The add button stays null when the import cannot be made. `import` may be captured as a plain
  // pointer: it is made once and kept by the view.
  if (NodeImport* import = Import()) {
    add = Gtk::make_managed<outbound::AddMenuAnchor>(
        import->importer, L(root_.State().language), outbound::AddMenuLook{},
        outbound::AddMenuActions{.realmDevice = [import] { import->realm.Start(); },
                                 .inputManually = InputManually(s)});
  }
  // Positional again; the empty braces and the pointer at the end fill fields by place, so a new
  // field in the middle would shift them.
  return Gtk::make_managed<subscription::SubscriptionPageView>(subscription::SubscriptionPageDeps{
      d_.loop,
      s.Get<subscription::SubscriptionBloc>(),
      s.Get<outbound_repo::OutboundRepo>(),
      d_.prefs,
      s.Get<ControllerUpdateSettings>(),
      L(root_.State().language),
      [this] {
        return widgets::EditorPlace{d_.window, pages_, d_.services.Get<common::MyLayout>(), d_.loop,
                                    L(root_.State().language)};
      },
      std::move(actions),
      add,
      {},
      &s.Get<database_provider::DatabaseProvider>()});
}

std::function<void()> RootView::InputManually(AppServices& s) {
  // An empty function stands for an entry that cannot work in this run; the add menus receive it
  // as it is.
  if (!s.Has<outbounds_bloc::OutboundBloc>() || !s.Has<quarl_api::QuarlApiClient>()) return {};
  auto* client = &s.Get<quarl_api::QuarlApiClient>();
  std::function<void(subscription::SubscriptionFormData)> subscribe;
  // Links typed into the form need the subscription bloc. Without it `subscribe` stays empty and
  // the form still serves for nodes.
  if (s.Has<subscription::SubscriptionBloc>()) {
    auto* subs = &s.Get<subscription::SubscriptionBloc>();
    subscribe = [subs](subscription::SubscriptionFormData d) {
      subs->Add(subscription::AddSubscriptionEvent{std::move(d.name), std::move(d.link),
                                                   std::move(d.shareLinkQueryExtra)});
    };
  }
  return outbound::MakeInputManually(
      outbound::NodeMenuActionsDeps{
          d_.loop, s.Get<outbounds_bloc::OutboundBloc>(), s.Get<outbound_repo::OutboundRepo>(),
          [this] {
            return widgets::EditorPlace{d_.window, pages_, d_.services.Get<common::MyLayout>(),
                                        d_.loop, L(root_.State().language)};
          },
          std::make_shared<outbound_handler_form::QuarlApiCertificatePort>(*client, Realm()),
          nullptr,
          s.Get<ports::Clipboard>(), nullptr, std::move(subscribe)},
      lifetime_);
}

outbound_handler_form::RealmPort* RootView::Realm() {
  // Made with the first form that asks and then shared. The view owns it and callers get a plain
  // pointer, so no form may use it after the view is gone.
  if (!realm_) realm_ = std::make_unique<AppRealmPort>(d_.prefs);
  return realm_.get();
}

RootView::NodeImport* RootView::Import() {
  // Made at most once. A null answer is not remembered, so a later call tests the graph again and
  // can still succeed.
  if (import_) return import_.get();
  AppServices& s = d_.services;
  if (!s.Has<outbounds_bloc::OutboundBloc>() || !s.Has<controller::QuarlController>() ||
      !s.Has<quarl_api::QuarlApiClient>()) {
    return nullptr;
  }
  import_ = std::make_unique<NodeImport>(this);
  return import_.get();
}

void RootView::Links::AddSubscription(std::string name, std::string url) {
  AppServices& s = view->d_.services;
  // Without a subscription bloc the link goes to the port the application was given, so it is not
  // lost silently.
  if (!s.Has<subscription::SubscriptionBloc>()) {
    view->d_.links.AddSubscription(std::move(name), std::move(url));
    return;
  }
  // The dialogs and the link handler are made with the first link and kept. The handler refers to
  // `subscription_ui`, so that one is made first.
  if (!subscriptions) {
    subscription_ui = std::make_unique<subscription::GtkSubscriptionLinkUi>(
        view->d_.window, view->d_.loop, L(view->root_.State().language));
    subscriptions = std::make_unique<subscription::SubscriptionLinks>(
        view->d_.loop, *subscription_ui, [&s](subscription::AddSubscriptionEvent e) {
          s.Get<subscription::SubscriptionBloc>().Add(std::move(e));
        });
  }
  // As the stand-in port logs it: the kind alone, never the link.
  quarl::log::Info("deep link reached its port", quarl::log::F("kind", "subscription"));
  subscriptions->AddSubscription(std::move(name), std::move(url));
}

void RootView::Links::AddNodes(std::string name, std::string content, bool replace) {
  // A link can be the first thing to need the import, so this call may build it. Where the graph
  // cannot support it, the link goes on to the fallback port with its content untouched.
  if (NodeImport* import = view->Import()) {
    // As the stand-in port logs it: the kind alone, never the content.
    quarl::log::Info("deep link reached its port", quarl::log::F("kind", "nodes"),
                     quarl::log::F("replace", replace));
    import->links.AddNodes(std::move(name), std::move(content), replace);
    return;
  }
  view->d_.links.AddNodes(std::move(name), std::move(content), replace);
}

void RootView::Links::LoginCallback(std::string link) {
  AppServices& s = view->d_.services;
  // Without sign-in in the graph the callback is left to the fallback port, and neither the notice
  // nor the exchange below happens.
  if (!s.Has<backend::BackendAuth>()) {
    view->d_.links.LoginCallback(std::move(link));
    return;
  }
  quarl::log::Info("deep link reached its port", quarl::log::F("kind", "login"));
  view->d_.notices.snack("Login Success");
  // The link carries the one-time code: it goes to sign-in and to no log.
  auto complete = [](backend::BackendAuth* auth, common::RootNotices* notices,
                     std::string l) -> runtime::Task<void> {
    // The link is moved from the frame into sign-in. The coroutine has no captures, because its
    // closure ends with this function while the exchange may still run; a failure is shown as a
    // notice.
    quarl::Error err = co_await auth->completeBrowserSignIn(std::move(l));
    if (err) notices->snack(err.Message());
  };
  // Not tied to the view's lifetime, unlike most tasks here: it touches the graph's sign-in and
  // notices, not the view.
  runtime::Spawn(view->d_.loop,
                 complete(&s.Get<backend::BackendAuth>(), &view->d_.notices, std::move(link)),
                 "browser sign-in");
}

// The initializer list builds the state and the shell, and several parts take references to
// members named before them. The body then registers the pages, joins the widgets, connects the
// window and ends with the launch arguments, which need all of that in place.
RootView::RootView(RootViewDeps deps, const std::vector<std::string>& args)
    : d_(std::move(deps)),
      snacks_(d_.loop),
      router_(d_.prefs.initialLocation()),
      history_(router_,
               [prefs = &d_.prefs](const std::string& location) {
                 utils::Logger().D("set initial location: " + location);
                 // Each location the history reports is stored, and the router above starts from
                 // the stored one at the next launch.
                 prefs->setInitialLocation(location);
               }),
      root_(d_.loop,
            root::RootDeps{d_.prefs, router_, d_.services.Get<common::MyLayout>(), d_.notices,
                           links_, d_.insert_default, &default_data::insertDefaultFailureText,
                           l10n::PlatformLocale(), std::nullopt, TestRouteNames()}),
      shell_(d_.loop, router_, d_.services.Get<common::MyLayout>(), d_.prefs,
             root_.State().language,
             [this] {
               // The first frame may come after the user closed the window: a dialog opened
               // then would be a window of its own that keeps the program from ending.
               if (exiting_) return;
               dialogs_.Open<dialogs::WelcomeDialog>(d_.window, L(root_.State().language),
                                                     d_.services.Get<ports::UrlOpener>());
             }),
      branches_(router_, registry_, d_.services, &L(root_.State().language)),
      shell_page_(
          shell_, branches_, d_.window_port, [this] { Exit(); }, MakeParts()),
      outside_(router_, shell_page_, registry_, d_.services, &L(root_.State().language)),
      geometry_(d_.loop, d_.prefs, d_.window_port) {
  // The root state already refers to `links_`, but its methods follow this pointer. It must be set
  // before AddLaunch, at the end, delivers the first link.
  links_.view = this;
  fatal_.queue = &d_.startup;
  // Mounted before the pages are built, so trouble queued during the start can be shown; leaving
  // from such a notice takes the normal way through Exit.
  MountStartupNotices(d_.startup, d_.window, L(root_.State().language), [this] { Exit(); });
  widgets::Name(*this, "corvane-root");
  RegisterTestPages();
  // The node page, where the graph has its node list (it needs the core's controller).
  registry_.Register("/node", [this](const router::RouteMatch&, AppServices& s) -> Gtk::Widget* {
    // The same three services that Import needs, so the import below is available whenever the
    // page is.
    if (!s.Has<outbounds_bloc::OutboundBloc>() || !s.Has<controller::QuarlController>() ||
        !s.Has<quarl_api::QuarlApiClient>()) {
      return nullptr;
    }
    outbound_page::SelectionContext selection;
    // The mode is read when the page is made. The two flags are opposites: in manual mode the user
    // picks the nodes, otherwise the single-handler automatic mode is on.
    selection.manual = d_.prefs.proxySelectorMode() == pref_helper::ProxySelectorMode::manual;
    selection.singleHandlerAutoMode = !selection.manual;
    Gtk::Widget* add = nullptr;
    if (NodeImport* import = Import()) {
      add = Gtk::make_managed<outbound::AddMenuAnchor>(
          import->importer, L(root_.State().language), outbound::AddMenuLook{},
          outbound::AddMenuActions{.realmDevice = [import] { import->realm.Start(); },
                                   .inputManually = InputManually(s)});
    }
    auto* client = &s.Get<quarl_api::QuarlApiClient>();
    // Positional: certificate port, URL maker, clipboard and notice follow the place.
    // InputManually fills the same struct with null for the URL maker and the notice.
    outbound::NodeMenuActionsDeps menu{
        d_.loop,
        s.Get<outbounds_bloc::OutboundBloc>(),
        s.Get<outbound_repo::OutboundRepo>(),
        [this] {
          return widgets::EditorPlace{d_.window, pages_, d_.services.Get<common::MyLayout>(),
                                      d_.loop, L(root_.State().language)};
        },
        std::make_shared<outbound_handler_form::QuarlApiCertificatePort>(*client, Realm()),
        [client](std::vector<kivo::outbound::OutboundHandlerConfig> configs) {
          return client->toUrl(std::move(configs));
        },
        s.Get<ports::Clipboard>(),
        [this](std::string text) { d_.notices.snack(text); }};
    // The subscription page is built into this one as an argument and may be null; the menu
    // actions are tied to the view's lifetime like the tasks.
    auto* page = Gtk::make_managed<outbound_page::NodePageView>(outbound_page::NodePageDeps{
        d_.loop, s.Get<outbounds_bloc::OutboundBloc>(), s.Get<outbound_repo::OutboundRepo>(),
        L(root_.State().language), selection, add, std::nullopt, nullptr,
        outbound_page::Flags::kFolder, SubscriptionPage(s),
        outbound::MakeNodeMenuActions(std::move(menu), lifetime_)});
    return page;
  });
  registry_.Register("/log", [this](const router::RouteMatch&, AppServices& s) -> Gtk::Widget* {
    if (!s.Has<log::LogBloc>() || !s.Has<log::RepoSetWriter>()) return nullptr;
    const l10n::AppLocalizations& texts = L(root_.State().language);
    auto* controller = &s.Get<controller::QuarlController>();
    auto* repo = &s.Get<outbound_repo::OutboundRepo>();
    // Adding a domain talks to the core, so it is spawned and the log row's menu does not wait.
    // The loop is captured by pointer, as the page may call this long after the factory has
    // returned.
    auto tell = [loop = &d_.loop, controller](std::string set, kivo::common::geo::Domain d) {
      runtime::Spawn(*loop, controller->addGeoDomain(std::move(set), std::move(d)));
    };
    auto name = [repo](std::string tag) { return repo->getHandlerName(std::move(tag)); };
    // Two things can be missing: the read may fail, or it may succeed without finding such a
    // handler. Both give no name, so a session over a node deleted since is shown without one.
    auto node = [repo](int64_t id) -> runtime::Task<std::optional<std::string>> {
      auto found = co_await repo->getHandlerById(id);
      if (!found || !*found) co_return std::nullopt;
      co_return (*found)->name();
    };
    auto actions = std::make_unique<log::SessionActions>(log::SessionActionsDeps{
        s.Get<log::RepoSetWriter>(), d_.notices, texts, tell, name, node});
    // The built-in sets are named in the user's language, so their names are taken from the
    // current one and handed to the page to match against.
    const default_data::CustomSetNames sets =
        default_data::CustomSetNames::In(root_.State().language);
    return Gtk::make_managed<log_page::LogPageView>(
        d_.loop, s.Get<log::LogBloc>(), texts, std::move(actions),
        log::BuiltInSetNames{sets.customDirect, sets.customProxy, sets.directApps, sets.proxyApps});
  });
  registry_.Register("/server", [this](const router::RouteMatch&, AppServices& s) -> Gtk::Widget* {
    if (!s.Has<quarl_api::QuarlApiClient>()) return nullptr;
    widgets::EditorPlace place{d_.window, pages_, s.Get<common::MyLayout>(), d_.loop,
                               L(root_.State().language)};
    // The services in the first lines are required and passed by reference. The ones behind a Has
    // test are passed as pointers, null when missing, so the page must test them.
    return Gtk::make_managed<server_page::ServerScreenHost>(
        server_page::ServerScreenHostDeps{
            d_.loop, s.Get<database_provider::DatabaseProvider>(),
            s.Get<ssh_server::SecureStorage>(), s.Get<quarl_api::QuarlApiClient>(),
            s.Get<common::RootNotices>(), s.Get<common::SnowflakeId>(), &s.Get<ports::FilePicker>(),
            s.Get<deploy::Deployer>(),
            s.Has<outbounds_bloc::OutboundBloc>() ? &s.Get<outbounds_bloc::OutboundBloc>()
                                                  : nullptr,
            &s.Get<ports::Clipboard>(),
            s.Has<server_page::ServerSyncPort>() ? &s.Get<server_page::ServerSyncPort>()
                                                 : nullptr,
            s.Has<runtime::IoThread>() ? &s.Get<runtime::IoThread>() : nullptr},
        place);
  });
  registry_.Register("/route", [this](const router::RouteMatch&, AppServices& s) -> Gtk::Widget* {
    if (!s.Has<controller::QuarlController>()) return nullptr;
    auto place = [this] {
      return widgets::EditorPlace{d_.window, pages_, d_.services.Get<common::MyLayout>(), d_.loop,
                                  L(root_.State().language)};
    };
    // Reads the node list's state at each call, so the page sees groups added after it was opened;
    // without a list it sees none.
    auto groups = [&s] {
      return s.Has<outbounds_bloc::OutboundBloc>()
                 ? s.Get<outbounds_bloc::OutboundBloc>().State().gs
                 : std::vector<outbound_repo::NodeGroup>{};
    };
    routing_screen::RoutingScreenDeps deps{
        d_.loop, d_.prefs, s.Get<repo::SelectorRepo>(), s.Get<outbound_repo::OutboundRepo>(),
        s.Get<controller::QuarlController>(), d_.notices, L(root_.State().language), place, groups,
        // A pinned selector joins every home layout as a card of its own.
        [&s](std::string id) { s.Get<home::HomeLayoutRepo>().addWidgetIdToHome(id); },
        &s.Get<proxy_selector::ProxySelectorBloc>()};
    deps.routes = &s.Get<repo::DbHelper>();
    deps.databases = &s.Get<database_provider::DatabaseProvider>();
    deps.ids = &s.Get<common::SnowflakeId>();
    // The file picker and the API client are set together: reading a rule file needs both, so a
    // page that finds one can count on the other.
    if (s.Has<quarl_api::QuarlApiClient>()) {
      deps.files = &s.Get<ports::FilePicker>();
      deps.api = &s.Get<quarl_api::QuarlApiClient>();
    }
    if (s.Has<ui_common::GeoDataHelper>()) {
      ui_common::GeoDataHelper* geo = &s.Get<ui_common::GeoDataHelper>();
      deps.geo_refresh = [geo] { geo->StartMakeAvailable(false); };
    }
    return Gtk::make_managed<routing_screen::RoutingScreenView>(std::move(deps));
  });
  // Called from the body, not the initializer list: it asks the view for its router, which must
  // have been built by then, and its closures ask for the root state later.
  RegisterSettings(registry_, d_, this);
  RegisterHomePage(registry_, {d_.services, d_.window, pages_,
                               [this]() -> const l10n::AppLocalizations& {
                                 return L(root_.State().language);
                               }});
  // The nesting decides what can cover what: the pages lie in the snack overlay, and the overlay
  // is the view's one child, so notices and pushed pages appear above the shell.
  snacks_.add(outside_);
  add(snacks_);
  d_.notices.MountMessageArea(&snacks_);
  d_.notices.MountNavigator(&fatal_, &L(root_.State().language));
  // The starting theme and language are taken over by hand, because the listener connected below
  // just hears about later states. Recording the language keeps OnRootState from treating the
  // first one as a change.
  ApplyTheme(root_.State().theme);
  language_ = root_.State().language;
  conns_.push_back(root_.Listen([this](const root::RootState& s) { OnRootState(s); }));

  // The window: its place and size before it shows, this program's own title bar, and closing
  // as leaving.
  geometry_.Apply();
  // The size just asked for picks the route table and the arrangement before the first frame;
  // the first allocation then only confirms them.
  {
    const ports::Rect asked = d_.window_port.Bounds();
    width_ = asked.width;
    height_ = asked.height;
    // Called directly, not through an idle turn as in OnAllocate. If 1000 by 700 was asked for and
    // granted, the first allocation finds the same numbers and posts nothing.
    Measure();
  }
  auto* titlebar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  titlebar->set_name("corvane-titlebar");
  // Kept hidden: the window still draws its own decorations (none), and the shell's top bar or
  // drag strip moves it.
  titlebar->set_no_show_all(true);
  d_.window.set_titlebar(*titlebar);
  d_.window.set_title("kivo");
  // GTK delivers just the event kinds a window has asked for; the handlers connected below depend
  // on these masks.
  d_.window.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::KEY_PRESS_MASK | Gdk::STRUCTURE_MASK);
  // The last argument puts the handler before GTK's default one, and returning false lets the
  // event go on to it.
  conns_.push_back(d_.window.signal_configure_event().connect(
      [this](GdkEventConfigure*) {
        geometry_.OnConfigure();
        return false;
      },
      false));
  conns_.push_back(d_.window.signal_window_state_event().connect(
      [this](GdkEventWindowState*) {
        shell_page_.RefreshWindowButtons();
        return false;
      },
      false));
  conns_.push_back(d_.window.signal_delete_event().connect(
      [this](GdkEventAny*) {
        utils::Logger().D("onWindowClose");
        Exit();
        // True stops GTK's default answer, which is to destroy the window at once. Exit needs the
        // window until the controller's cleanup is done, and Quit then ends the run.
        return true;
      },
      false));
  conns_.push_back(d_.window.signal_button_press_event().connect(
      sigc::mem_fun(*this, &RootView::OnButton), false));
  conns_.push_back(
      d_.window.signal_key_press_event().connect(sigc::mem_fun(*this, &RootView::OnKey), false));
  signal_size_allocate().connect(sigc::mem_fun(*this, &RootView::OnAllocate));
  // The first frame: the first draw, then an idle turn after it.
  conns_.push_back(signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        // Drawing happens again and again, so the flag lets just the first one through. The steps
        // wait for an idle turn, when that frame has been drawn.
        if (!first_frame_) {
          first_frame_ = true;
          // Tied to this view: an idle that outlives it does not run.
          Glib::signal_idle().connect_once(sigc::mem_fun(*this, &RootView::OnFirstFrame));
        }
        return false;
      },
      false));
  show_all();
  // From here on the view can be reached by questions from outside, so the back pointers are set
  // before anything is mounted.
  questions_.view = this;
  // PushPage uses the overlay without a test, so it must be set before a dialog or the file
  // transfer can push a page.
  pages_.overlay = &snacks_;
  MountFileTransfer();
  if (d_.questions != nullptr) d_.questions->Mount(&questions_);
  updates_.view = this;
  if (d_.services.Has<UpdatePromptSlot>()) d_.services.Get<UpdatePromptSlot>().Mount(&updates_);
  StartTray();
  // Last, because a link given at launch may at once open a dialog, build the import or show a
  // notice.
  AddLaunch(args);
}

void RootView::MountFileTransfer() {
  AppServices& s = d_.services;
  if (!s.Has<file_transfer::FileTransferController>()) return;
  // The graph may hold another implementation of the status, such as PendingFileTransfer, which
  // has no `opener`. The cast is then null and no file-transfer page is mounted.
  auto* status = dynamic_cast<ControllerTransferStatus*>(&s.Get<quick_actions::FileTransferStatus>());
  if (status == nullptr) return;
  FileTransferHostDeps deps{
      d_.loop, s.Get<file_transfer::FileTransferController>(), d_.prefs, d_.notices,
      s.Get<ports::Clipboard>(), s.Get<ports::FilePicker>(), s.Get<runtime::JobThread>(),
      [this] { return PlaceForEditors(); },
      [this]() -> const l10n::AppLocalizations& { return L(root_.State().language); }};
  // Account and device list are optional; their fields keep their defaults when the graph has
  // none.
  if (s.Has<backend::AuthBloc>()) {
    backend::AuthBloc* auth = &s.Get<backend::AuthBloc>();
    deps.signedIn = [auth] { return auth->State().user.has_value(); };
  }
  if (s.Has<realm_device::RealmDeviceService>()) {
    deps.devices = &s.Get<realm_device::RealmDeviceService>();
  }
  file_transfer_ = std::make_unique<FileTransferHost>(std::move(deps));
  // The status belongs to the graph and outlives the view, so the destructor has to take this
  // callback back.
  status->opener = [this] { file_transfer_->Open(); };
  // Made after the host, since a click on it opens the host's page.
  mini_bar_ = std::make_unique<file_transfer::FileTransferMiniBar>(
      s.Get<file_transfer::FileTransferController>(), L(root_.State().language),
      [this] { file_transfer_->Open(); });
  snacks_.add_overlay(*mini_bar_);
}

RootView::~RootView() {
  // The bar is a member, not a managed widget, so it is taken out of the overlay and destroyed
  // here, before the host its click handler uses. The cast selects Gtk::Container's remove, as in
  // PopPage.
  if (mini_bar_ != nullptr) static_cast<Gtk::Container&>(snacks_).remove(*mini_bar_);
  mini_bar_.reset();
  if (file_transfer_ != nullptr) {
    // The graph lives on after the view, and a quick action could otherwise call into a view that
    // is gone.
    if (auto* status = dynamic_cast<ControllerTransferStatus*>(
            &d_.services.Get<quick_actions::FileTransferStatus>())) {
      status->opener = nullptr;
    }
  }
  // The same holds for the two mounts: null tells their owners that nobody can show a dialog now.
  if (d_.questions != nullptr) d_.questions->Mount(nullptr);
  if (d_.services.Has<UpdatePromptSlot>()) d_.services.Get<UpdatePromptSlot>().Mount(nullptr);
  tray_.reset();
  // The window is not the view's own and can still send events while the members are being
  // destroyed, so the handlers are cut off first.
  for (auto& c : conns_) c.disconnect();
  d_.notices.MountMessageArea(nullptr);
  d_.notices.MountNavigator(nullptr, nullptr);
}

shell::ShellParts RootView::MakeParts() {
  // This runs in the constructor's initializer list, as an argument for the shell page. Should the
  // shell call these factories while it is being built, the lists they append to must have been
  // declared before it.
  shell::ShellParts parts;
  parts.home_edit = HomeEditOpener({d_.services, d_.window, pages_,
                                    [this]() -> const l10n::AppLocalizations& {
                                      return L(root_.State().language);
                                    }});
  parts.quick_actions = [this](Gtk::Widget& logo) -> Gtk::Widget* {
    auto* anchor = Gtk::make_managed<quick_actions::GlobalQuicActionMenuAnchor>(
        d_.services.Get<quick_actions::QuickActionsCubit>(), L(root_.State().language), &logo);
    // The shell places the widget and the view just remembers it, so that OnRootState can give it
    // new texts when the language changes.
    quick_actions_.push_back(anchor);
    return anchor;
  };
  // The start button and the control drawer both rest on the start and close services. Without
  // them the two factories stay empty and the shell has to do without.
  if (!d_.services.Has<start_close::StartCloseCubit>()) return parts;
  parts.start_close = [this](shell::StartCloseSize size, bool raised) -> Gtk::Widget* {
    using S = start_close::StartCloseButtonSize;
    // Each size of the shell maps to the button's size of the same name; anything other than small
    // or middle becomes large.
    const S kind = size == shell::StartCloseSize::small    ? S::small
                   : size == shell::StartCloseSize::middle ? S::middle
                                                           : S::large;
    auto* button = Gtk::make_managed<start_close::StartCloseButtonView>(
        d_.services.Get<start_close::StartCloseCubit>(), kind, raised, L(root_.State().language));
    start_buttons_.push_back(button);
    return button;
  };
  parts.control = [this]() -> Gtk::Widget* {
    auto& inbound = d_.services.Get<start_close::InboundCubit>();
    std::vector<Gtk::Widget*> below;
    // The fake-DNS switch acts on the core, so it is added just where there is a controller; the
    // drawer accepts an empty list below its cards.
    if (d_.services.Has<controller::QuarlController>()) {
      below.push_back(Gtk::make_managed<control::FakeDnsView>(
          d_.loop, inbound, d_.prefs, d_.services.Get<controller::QuarlController>(), d_.notices));
    }
    auto* drawer = Gtk::make_managed<control::ControlDrawer>(
        inbound, L(root_.State().language), RoutingCards(), std::move(below));
    control_drawers_.push_back(drawer);
    return drawer;
  };
  return parts;
}

// Everything in it is looked up at the call except the references to long-lived objects, so
// callers should ask again for each dialog instead of keeping one.
widgets::EditorPlace RootView::PlaceForEditors() {
  return widgets::EditorPlace{d_.window, pages_, d_.services.Get<common::MyLayout>(), d_.loop,
                              L(root_.State().language)};
}

std::vector<Gtk::Widget*> RootView::RoutingCards() {
  AppServices& s = d_.services;
  // The repositories and the selector bloc below are fetched without tests, so this one stands for
  // them; an empty list leaves the drawer without routing cards.
  if (!s.Has<controller::QuarlController>()) return {};
  auto& bloc = s.Get<proxy_selector::ProxySelectorBloc>();
  const l10n::AppLocalizations& l = L(root_.State().language);
  auto place = [this] {
    return widgets::EditorPlace{d_.window, pages_, d_.services.Get<common::MyLayout>(), d_.loop,
                                L(root_.State().language)};
  };
  auto groups = [&s] {
    return s.Has<outbounds_bloc::OutboundBloc>() ? s.Get<outbounds_bloc::OutboundBloc>().State().gs
                                                 : std::vector<outbound_repo::NodeGroup>{};
  };
  // The route-mode card also gets the graph's database-changed signal. The null in the panel's
  // dependencies sits where the route page passes its add-to-home callback, so pinning has no
  // target here.
  return {Gtk::make_managed<routing_screen::RouteModeCard>(d_.loop, s.Get<repo::RouteRepo>(), bloc,
                                                           l, &s.DatabaseChanged()),
          Gtk::make_managed<routing_screen::ProxySelectorPanel>(
              bloc, routing_screen::RoutingScreenDeps{
                        d_.loop, d_.prefs, s.Get<repo::SelectorRepo>(),
                        s.Get<outbound_repo::OutboundRepo>(), s.Get<controller::QuarlController>(),
                        d_.notices, l, place, groups, nullptr, &bloc})};
}

void RootView::StartTray() {
#ifdef KIVO_HAVE_TRAY
  // The tray shows the core's status and toggles it, so it is not made without a controller, nor
  // in a build without tray support.
  if (!d_.services.Has<controller::QuarlController>()) return;
  Gtk::Window* window = &d_.window;
  tray_ = std::make_shared<tray::DesktopTrayView>(
      "kivo", d_.services.Get<controller::QuarlController>().statusStream(),
      d_.services.Get<start_close::StartCloseCubit>(), L(root_.State().language),
      [window] {
        // A minimized window has to be restored first; present then raises it and asks for the
        // focus.
        window->deiconify();
        window->present();
      },
      [this] { Exit(); });
#endif
}

runtime::Task<bool> RootView::Questions::rpmNotice() {
  // The view is copied into the coroutine's frame, so the rest of the body does not go through the
  // port again while it waits for the user.
  RootView* v = view;
  // A page about reverse path forwarding; a setting of the build, like the other addresses.
  const char* doc = std::getenv("KIVO_RP_FILTER_DOC");
  // A variable that is set but empty counts as not set, so the dialog always has an address to
  // open.
  std::string website = doc != nullptr && *doc != '\0'
                            ? doc
                            : "https://en.wikipedia.org/wiki/Reverse-path_forwarding";
  // The callback holds a copy that completes the same answer this coroutine waits for. The dialog
  // can therefore answer later, from its own handler, and the coroutine resumes on the loop.
  runtime::Completion<bool> answer(v->d_.loop);
  v->dialogs_.Open<dialogs::RpmNoticeDialog>(
      v->d_.window, L(v->root_.State().language), v->d_.prefs,
      v->d_.services.Get<ports::UrlOpener>(), std::move(website),
      [answer](bool okay) mutable { answer.Complete(okay); });
  co_return co_await answer.Wait();
}

runtime::Task<std::optional<controller::SudoAnswer>> RootView::Questions::sudoPassword() {
  RootView* v = view;
  widgets::EditorPlace place{v->d_.window, v->pages_, v->d_.services.Get<common::MyLayout>(),
                             v->d_.loop, L(v->root_.State().language)};
  std::optional<dialogs::SudoPassword> typed =
      co_await dialogs::ShowSudoPasswordDialog(place, v->d_.prefs);
  // Cancelling is told apart from an empty password: it gives no answer at all, while an entered
  // text, of whatever length, comes back as an answer.
  if (!typed) co_return std::nullopt;
  controller::SudoAnswer answer;
  answer.password = std::move(typed->password);
  answer.remember = typed->remember;
  co_return answer;
}

runtime::Task<std::optional<dialogs::UpdateChoice>> RootView::UpdateHost::AskUpdate(
    UpdateOffer offer, std::string version, std::string notes) {
  RootView* v = view;
  // One offer at a time: a later one while a dialog is open is dropped (the next daily check
  // makes it again).
  if (v->update_dialogs_.Current() != nullptr) co_return std::nullopt;
  // The type allows an answer without a choice, which is what closing the dialog gives.
  runtime::Completion<std::optional<dialogs::UpdateChoice>> answer(v->d_.loop);
  // A slot of their own: the welcome, or a start's question, opening meanwhile does not take the
  // offer away.
  auto& dialog = v->update_dialogs_.Open<dialogs::UpdateDialog>(
      v->d_.window,
      offer == UpdateOffer::newer ? dialogs::UpdateDialog::Kind::newer
                                  : dialogs::UpdateDialog::Kind::downloaded,
      version, notes, v->root_.State().language,
      [answer](dialogs::UpdateChoice c) mutable { answer.Complete(c); });
  // Escape or the window's close: no choice (the first answer counts, so a choice comes first).
  dialog.signal_response().connect([answer](int) mutable { answer.Complete(std::nullopt); });
  co_return co_await answer.Wait();
}

void RootView::UpdateHost::Alert(std::string text) {
  // Shares the slot with the update offer, so while this alert is the slot's current dialog
  // AskUpdate turns new offers down.
  view->update_dialogs_.Open<dialogs::AlertDialog>(view->d_.window, text);
}

const l10n::AppLocalizations& RootView::UpdateHost::Texts() {
  return L(view->root_.State().language);
}

// The page lies over the shell without replacing it, so the screen below keeps its state. The show
// call is needed because the view's show_all ran before this page existed.
void RootView::OverlayPages::PushPage(Gtk::Widget& page) {
  overlay->add_overlay(page);
  page.show();
}

void RootView::OverlayPages::PopPage(Gtk::Widget& page) {
  // The page must be one that PushPage added, since a container can remove just its own children.
  static_cast<Gtk::Container*>(overlay)->remove(page);
}

void RootView::RegisterTestPages() {
  // No names means the test routes are off; the registry then has no factory for them.
  if (TestRouteNames().empty()) return;
  registry_.Register("/test/json-editor", [this](const router::RouteMatch& m, AppServices& s) {
    auto file = m.query.find("file");
    // Without a `file` in the query the page gets an empty path; with file=a.json it gets
    // "a.json".
    return Gtk::make_managed<spectre_json::JsonFilePage>(d_.loop, s.Get<ports::Clipboard>(),
                                                         file == m.query.end() ? "" : file->second);
  });
  registry_.Register("/test/node-editor", [this](const router::RouteMatch&, AppServices& s) {
    static std::unique_ptr<outbound_handler_form::QuarlApiCertificatePort> api;
    if (!api && s.Has<quarl_api::QuarlApiClient>()) {
      api = std::make_unique<outbound_handler_form::QuarlApiCertificatePort>(
          s.Get<quarl_api::QuarlApiClient>(), Realm());
    }
    auto place = [this] {
      return widgets::EditorPlace{d_.window, pages_, d_.services.Get<common::MyLayout>(), d_.loop,
                                  L(root_.State().language)};
    };
    return Gtk::make_managed<outbound::NodeEditorPage>(place, api.get());
  });
  // One button per language the program knows, named by its code, so a test can find it without
  // depending on the label.
  registry_.Register("/test/language", [this](const router::RouteMatch&, AppServices&) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    box->set_name("test-language-page");
    box->set_valign(Gtk::ALIGN_CENTER);
    box->set_halign(Gtk::ALIGN_CENTER);
    for (l10n::Language l : l10n::kLanguages) {
      auto* b = Gtk::make_managed<Gtk::Button>(std::string(l10n::LanguageLabel(l)));
      widgets::Name(*b, "test-language-" + std::string(l10n::LanguageCode(l)));
      b->signal_clicked().connect([this, l] {
        // What the language screen does: the preference first, then the root.
        d_.prefs.setLanguage(l);
        root_.SetLocale(l);
      });
      box->pack_start(*b, Gtk::PACK_SHRINK);
    }
    auto* back = Gtk::make_managed<Gtk::Button>("←");
    widgets::Name(*back, "test-back");
    back->signal_clicked().connect([this] { router_.Pop(); });
    box->pack_start(*back, Gtk::PACK_SHRINK);
    box->show_all();
    return box;
  });
}

void RootView::OnRootState(const root::RootState& s) {
  // The theme is applied on each state, while the texts below change just when the language
  // differs, since renewing them touches each long-lived part.
  ApplyTheme(s.theme);
  if (language_ != s.language) {
    language_ = s.language;
    shell_.SetLanguage(s.language);
    branches_.SetLocalizations(&L(s.language));
    outside_.SetLocalizations(&L(s.language));
    d_.notices.SetLocalizations(&L(s.language));
    // These lists hold what the factories in MakeParts have made so far. Widgets made later take
    // the current language when they are built, so both cases are covered.
    for (auto* button : start_buttons_) button->SetTexts(L(s.language));
    for (auto* anchor : quick_actions_) anchor->SetTexts(L(s.language));
    for (auto* drawer : control_drawers_) drawer->SetTexts(L(s.language));
#ifdef KIVO_HAVE_TRAY
    if (tray_) tray_->SetTexts(L(s.language));
#endif
  }
}

void RootView::OnAllocate(Gtk::Allocation& a) {
  // Before the test below: the first allocation can equal the size the view started with.
  if (mini_bar_ != nullptr) mini_bar_->FitWidth(a.get_width());
  if (a.get_width() == width_ && a.get_height() == height_) return;
  width_ = a.get_width();
  height_ = a.get_height();
  // The route table and the arrangement change after this allocation, not inside it.
  if (measure_posted_) return;
  measure_posted_ = true;
  // This priority comes before GTK's own resizing and redrawing, so the new arrangement is chosen
  // before the next frame is drawn.
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &RootView::Measure),
                                   Glib::PRIORITY_HIGH_IDLE);
}

void RootView::Measure() {
  // Cleared first: the calls below may rearrange the widgets and cause another allocation, which
  // must be able to post its own turn.
  measure_posted_ = false;
  root_.OnMetrics(width_, height_);
  shell_.OnWidth(width_);
}

void RootView::OnFirstFrame() {
  shell_.OnFirstFrame();
  MaybeRunFirstFrameSteps();
}

void RootView::DatabaseReady(std::optional<std::string> recovery_notice) {
  database_ready_ = true;
  // The notice is stored before the steps are tried, because they may start right here if the
  // first frame has already been drawn.
  root_.SetRecoveryNotice(std::move(recovery_notice));
  MaybeRunFirstFrameSteps();
}

void RootView::MaybeRunFirstFrameSteps() {
  // The frame and the database can be ready in either order, so both callers come here and the
  // later one passes. If the database is first, its call stops at the missing frame and
  // OnFirstFrame starts the steps.
  if (!first_frame_ || !database_ready_ || root_.FirstFrameDone()) return;
  runtime::Spawn(d_.loop, lifetime_.Ref(), root_.AfterFirstFrame(), "after the first frame");
}

bool RootView::OnButton(GdkEventButton* e) {
  // GTK sends an extra double-press event after the second press. Without this test a quick double
  // click on the back button would go back three steps instead of two.
  if (e->type != GDK_BUTTON_PRESS) return false;
  if (e->button == 8) {
    utils::Logger().D("mouse back button → desktopNavigateBack");
    history_.Back();
    return true;
  }
  if (e->button == 9) {
    utils::Logger().D("mouse forward button → desktopNavigateForward");
    history_.Forward();
    return true;
  }
  return false;
}

bool RootView::OnKey(GdkEventKey* e) {
  // The mask keeps the modifiers that count for shortcuts and drops locks such as Num Lock. The
  // keys therefore work with Num Lock on, while a combination with Ctrl or Alt is left to other
  // handlers.
  const auto mods = e->state & gtk_accelerator_get_default_mod_mask();
  if (mods != 0) return false;
  if (e->keyval == GDK_KEY_Back) {
    history_.Back();
    return true;
  }
  if (e->keyval == GDK_KEY_Forward) {
    history_.Forward();
    return true;
  }
  return false;
}

void RootView::AddLaunch(const std::vector<std::string>& args) {
  // This loop just counts and logs the links. The count goes on over later calls, so it covers all
  // launches this view has received.
  for (const std::string& arg : args) {
    if (deep_link::ParseLink(arg)) {
      ++launch_links_;
      // The scheme and host only: the rest of a link may carry credentials.
      quarl::log::Info("app link", quarl::log::F("link", deep_link::LoggableLink(arg)),
                       quarl::log::F("length", arg.size()));
    }
  }
  // The root gets the whole argument list, including what is not a link, and decides for itself.
  root_.OnLaunch(args);
  // For the library's C test: how many links reached this view (never the links themselves).
  g_object_set_data(G_OBJECT(gobj()), "corvane-launch-links", GINT_TO_POINTER(launch_links_));
}

void RootView::Exit() {
  // The close button, the tray and a start-up notice all end here, and a second request can come
  // while the cleanup is running. The flag makes it one exit and also keeps the welcome dialog
  // from opening late.
  if (exiting_) return;
  exiting_ = true;
  // The geometry is written while the window still exists; waiting for a delayed write could lose
  // the last move.
  geometry_.Flush();
  // An open dialog is a window of its own, so both slots are emptied before the program tries to
  // end.
  dialogs_.Close();
  update_dialogs_.Close();
  // Without a core there is nothing to clean up, and the exit goes straight to its last step.
  if (!d_.services.Has<controller::QuarlController>()) {
    Finish();
    return;
  }
  runtime::Spawn(d_.loop, lifetime_.Ref(), Leave(this), "exit");
}

// Static, with the view as a parameter: the coroutine holds the pointer in its frame, and the
// lifetime reference given to Spawn ties it to the view.
runtime::Task<int> RootView::Leave(RootView* self) {
  // The end waits for the controller's cleanup; finishing earlier would take the graph away while
  // the core is still being stopped.
  co_await self->d_.services.Get<controller::QuarlController>().beforeExitCleanup();
  self->Finish();
  co_return 0;
}

void RootView::Finish() {
  // On the next turn: this may run inside a handler of the window or of the tray's menu.
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &RootView::Quit));
}

void RootView::Quit() {
  // The tray goes first, then the window, which ends the run (and this view with it).
  tray_.reset();
  // The callable is copied first, because calling it destroys the view and with it the member it
  // came from, while the call is still running. An empty one is skipped.
  if (auto quit = d_.quit) quit();
}

}  // namespace corvane

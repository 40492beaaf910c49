/*
 * Registers the factories for the API client and for the work that runs behind the window, such as
 * downloads, log upload, subscription and release checks and node tests. Registering makes
 * nothing: each factory runs later, fetches what it needs from the graph with Get, and in several
 * cases starts its object before handing it over. Most of them share one API client, one
 * downloader and a few threads that the graph owns. The order of the WithDatabase calls matters,
 * because an object made later goes first and may hold references to earlier ones. The factories
 * also keep a reference to the caller's Paths, which must therefore outlive the graph.
 */
#include "ui/corvane/background_services.h"

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/outbound/node_core_controller/node_core_controller.h"
#include "ui/app/outbound/outbounds_bloc/node_tests_port.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"

#include "ui/corvane/file_transfer_services.h"
#include "ui/corvane/report_log_hold.h"
#include "ui/corvane/subscription_services.h"
#include "ui/corvane/subscription_store.h"
#include "ui/corvane/update_prompts.h"
#include "ui/ui_common/auto_subscription_updater.h"

#include "ui/ads/ads_provider.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/notices.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/http/http_client.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/tm/tm.h"
#include "ui/ui_common/auto_update_service.h"
#include "ui/ui_common/downloader.h"
#include "ui/ui_common/geo_data_helper.h"
#include "ui/ui_common/log_upload_service.h"
#include "ui/ui_common/node_test_service.h"
#include "ui/utils/log.h"
#include "ui/utils/system.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

namespace corvane {

namespace {

// A variable that is set but empty counts as unset, so KIVO_AD_ARCHIVE="" still gives the
// fallback. The environment is read when a factory calls this, not at registration, and the result
// is a copy that later changes to the environment do not touch.
std::string Setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// These addresses apply only where the matching KIVO_ variable is unset or empty.
constexpr const char* kReleaseFeed = "https://api.github.com/repos/halvorn/kivo-desktop/releases";
constexpr const char* kDownloadBase = "https://download.halvorn.com/kivo/linux";
constexpr const char* kGeositeSource =
    "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat";
constexpr const char* kGeoipSource =
    "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat";
constexpr const char* kAdArchive = "https://download.halvorn.com/kivo/ads/ads.zip";
constexpr const char* kLogEndpoint = "https://api.halvorn.com/api/upload-logs";
// The endpoint's key (33 characters); a setting so that a deployment can change it.
constexpr const char* kLogSigningKey = "kivo-log-upload-signing-key-v1-01";

// Leaves an existing registration alone, so a caller that put its own T into the graph first, for
// instance a fake command runner, keeps it. T has to be named at the call, since it can't be
// deduced from a lambda.
template <class T>
void OwnedOnce(AppServices& s, std::function<std::unique_ptr<T>(AppServices&)> make) {
  if (!s.Has<T>()) s.OnFirstUse<T>(std::move(make));
}

}  // namespace

// With XDG_DOCUMENTS_DIR=/data/docs the result is /data/docs as it stands; with it unset or empty
// and HOME=/home/u it is /home/u/Documents. The folder is not created here but in the API client's
// factory.
std::string DocumentsDir() {
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d != nullptr && *d != '\0') return d;
  const char* home = std::getenv("HOME");
  // A std::string must not be built from a null pointer, so an unset HOME is turned into an empty
  // string first.
  return std::string(home != nullptr ? home : "") + "/Documents";
}

// Call it after the core's controller is registered, if there is to be one: whether the node tests
// exist is decided during this call, not at start. Only `v.paths` has to live on; the strings in
// `v` are copied.
void RegisterBackgroundServices(AppServices& s, const BackgroundValues& v) {
  // The log upload, the downloader and the release check all get this same thread from the graph,
  // and whichever is made first brings it into being.
  OwnedOnce<runtime::IoThread>(s,
                               [](AppServices&) { return std::make_unique<runtime::IoThread>(); });
  OwnedOnce<runtime::JobThread>(
      s, [](AppServices&) { return std::make_unique<runtime::JobThread>("ui-blocking"); });
  OwnedOnce<runtime::CommandRunner>(
      s, [](AppServices&) { return std::make_unique<runtime::ProcessRunner>(); });
  OwnedOnce<UpdatePromptSlot>(s, [](AppServices&) { return std::make_unique<UpdatePromptSlot>(); });

  // The lambdas below capture this by reference, which binds them to the caller's Paths object and
  // not to a copy.
  const utils::Paths& paths = v.paths;
  const std::string documents = v.documents_dir;
  s.WithDatabase<quarl_api::QuarlApiClient>([&paths, documents](AppServices& g) {
    quarl_api::QuarlApiOptions o;
    o.so_path = paths.getSoPath();
    o.socket_path = documents + "/" + quarl_api::kSocketName;
    o.support_dir = paths.resourceDir();
    // The log upload is given this same folder as its `debug_fenra_dir`, so the two paths have to
    // change together.
    o.debug_log_dir = paths.resourceDir() + "/debug_fenra_logs";
    // Asked once, as the client is made.
    o.enable_debug_log = g.Get<pref_helper::PrefHelperExtension>().enableDebugLog();
    o.notices = &g.Get<common::RootNotices>();
    // Without a platform instance the option keeps its default and the client gets no status
    // stream.
    if (tm::TmPlatform* platform = tm::TmPlatform::instance()) {
      o.status_stream = &platform->stateStream();
    }
    // The folder of the socket exists before the server listens in it.
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that can't be made doesn't end
    // the factory here. A folder that already exists is no error.
    std::filesystem::create_directories(documents, ec);
    auto client = std::make_unique<quarl_api::QuarlApiClient>(g.Get<runtime::Loop>(), o);
    // Called before the client reaches the graph, so whatever gets it from there finds its
    // start-up already begun.
    client->StartInit();
    return client;
  });

  // The file transfer: one controller for the run, so a transfer outlives its page. Secrets an
  // earlier run left in the preferences move to the secure storage when it is made.
  s.OnFirstUse<file_transfer::RealmServices>([](AppServices& g) {
    return std::make_unique<AppFileTransferRealm>(g.Get<pref_helper::PrefHelperExtension>());
  });
  s.OnFirstUse<file_transfer::FileTransferController>([documents](AppServices& g) {
    // The save folder is handed over as a function, worked out at each call. It holds its own copy
    // of the documents path, as this factory has returned by then.
    file_transfer::FileTransferDeps deps{
        g.Get<quarl_api::QuarlApiClient>(), g.Get<pref_helper::PrefHelperExtension>(),
        g.Get<ssh_server::SecureStorage>(), g.Get<file_transfer::RealmServices>(),
        [documents] { return file_transfer::defaultFileTransferSaveDir(documents); }};
    auto c = std::make_unique<file_transfer::FileTransferController>(g.Get<runtime::Loop>(),
                                                                      std::move(deps));
    c->StartMigration();
    return c;
  });

  // The node list: one for the run, made with the node page (or whoever asks first) and loaded at
  // once. It needs the core's controller, which the graph has when a core is registered.
  s.OnFirstUse<node_core_controller::ControllerNodeCore>([](AppServices& g) {
    return std::make_unique<node_core_controller::ControllerNodeCore>(
        g.Get<controller::QuarlController>());
  });
  s.OnFirstUse<outbounds_bloc::OutboundBloc>([](AppServices& g) {
    auto bloc = std::make_unique<outbounds_bloc::OutboundBloc>(outbounds_bloc::OutboundBlocDeps{
        g.Get<runtime::Loop>(), g.Get<outbound_repo::OutboundRepo>(),
        g.Get<node_core_controller::ControllerNodeCore>(),
        g.Get<pref_helper::PrefHelperExtension>(), g.Get<quarl_api::QuarlApiClient>(),
        [&g](std::string message) { g.Get<common::RootNotices>().snack(message); },
        [] {
          // Wall-clock time in whole seconds since 1970, with the fraction cut off: 1.9 seconds
          // after the epoch gives 1.
          return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
        }});
    bloc->Add(outbounds_bloc::InitialEvent{});
    // Often made before the file has opened (the home page asks for it at once), so over the
    // stand-in database: the replacing one, and a restored one, is loaded and watched anew.
    outbounds_bloc::OutboundBloc* made = bloc.get();
    // The raw pointer stays good after the return, because moving the unique_ptr into the graph
    // does not move the node list itself.
    g.DatabaseChanged().connect([made] { made->Add(outbounds_bloc::InitialEvent{}); });
    return bloc;
  });

  // Copied because the factories run after this function has returned, when `v` may be gone.
  const std::string version = v.version, build = v.build_number;
  s.WithDatabase<ui_common::LogUploadService>([&paths, version, build](AppServices& g) {
    ui_common::LogUploadOptions o;
    // The upload's folders and the report logger's folders (`LogDirsIn` below) come from this one
    // base, so both sides mean the same files.
    const std::string base = paths.resourceDir();
    o.fenra_dir = base + "/fenra_logs";
    o.tunnel_dir = base + "/tunnel_logs";
    o.debug_fenra_dir = base + "/debug_fenra_logs";
    o.debug_tunnel_dir = base + "/debug_tunnel_logs";
    o.endpoint = Setting("KIVO_LOG_ENDPOINT", kLogEndpoint);
    o.signing_key = Setting("KIVO_LOG_SIGNING_KEY", kLogSigningKey);
    o.version = version;
    o.build_number = build;
    // The three keys are sent with null values, so the object keeps its shape although no device
    // details are filled in.
    o.device_info_json = R"({"name":null,"version":null,"versionId":null})";
    runtime::Loop& loop = g.Get<runtime::Loop>();
    const utils::LogDirs dirs = utils::LogDirsIn(base);
    // One hold is shared by the three callbacks below, which must act on the same state. They own
    // it together, so it lives until the last of them is destroyed with the options.
    auto hold = std::make_shared<ReportLogHold>(loop, dirs);
    o.close_report_logger = [hold] { hold->Hold(); };
    o.open_report_logger = [hold] { hold->Resume(); };
    o.drop_report_logger = [hold] { hold->Drop(); };
    auto& prefs = g.Get<pref_helper::PrefHelperExtension>();
    // Read afresh at each call, so a changed preference counts without making the service again;
    // the check before `start()` further down happens only once.
    o.share_log = [&prefs] { return prefs.shareLog(); };
    // No platform instance counts as disconnected. With one, only the disconnected state gives
    // true, so a tunnel that is still coming up or going down gives false.
    o.core_disconnected = [] {
      tm::TmPlatform* p = tm::TmPlatform::instance();
      return p == nullptr || p->state() == tm::TmStatus::disconnected;
    };
    auto service = std::make_unique<ui_common::LogUploadService>(
        loop, g.Get<runtime::IoThread>(), g.Get<runtime::JobThread>(), std::move(o));
    // The service is made either way and can be looked up in the graph; without the user's consent
    // it is just not started.
    if (prefs.shareLog()) service->start();
    return service;
  });

  OwnedOnce<ui_common::Downloader>(s, [](AppServices& g) {
    // The usable nodes, fastest first; the downloader takes the first five.
    auto nodes = [&g]() -> runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>> {
      // A graph without the node repository gives an error result that the downloader can handle,
      // in place of a lookup of something that isn't there. As this lambda is a coroutine, its
      // capture stays in the closure and not in the coroutine's frame, so the closure has to live
      // until the task ends.
      if (!g.Has<outbound_repo::OutboundRepo>()) {
        co_return quarl::Err(quarl::errors::New("no node list"));
      }
      outbound_repo::HandlerFilter filter;
      filter.usable = true;
      filter.orderBySpeed1MBDesc = true;
      co_return co_await g.Get<outbound_repo::OutboundRepo>().getHandlers(filter);
    };
    return std::make_unique<ui_common::Downloader>(g.Get<runtime::IoThread>(),
                                                   g.Get<quarl_api::QuarlApiClient>(), nodes);
  });

  // Made when the controller first looks it up (it follows the updates).
  s.OnFirstUse<DbSubscriptionStore>([](AppServices& g) {
    return std::make_unique<DbSubscriptionStore>(g.Get<database_provider::DatabaseProvider>(),
                                                 g.Get<outbound_repo::OutboundRepo>(),
                                                 g.Get<common::SnowflakeId>());
  });
  s.WithDatabase<ui_common::GeoDataHelper>([&paths](AppServices& g) {
    // Looking the downloader up here makes it before the helper, so it also goes after the helper
    // and the reference in the lambda stays valid.
    ui_common::Downloader& downloader = g.Get<ui_common::Downloader>();
    auto download = [&downloader](std::string url, std::string dest) {
      return downloader.downloadProxyFirst(std::move(url), std::move(dest));
    };
    // The URLs the routing sets name. Without the sets nothing is swept: an error, not an empty
    // list, so that no rule file is deleted.
    auto urls = [&g]() -> runtime::Task<quarl::Result<ui_common::GeoUrls>> {
      if (!g.Has<repo::DbHelper>()) co_return quarl::Err(quarl::errors::New("no routing sets"));
      repo::DbHelper& db = g.Get<repo::DbHelper>();
      ui_common::GeoUrls out;
      // The sets only spot repeats; the vectors in `out` keep the order of first sight. Lists {x,
      // y} and {y, z} give x, y, z. Rule URLs and geo URLs are tracked apart, so one address may
      // appear in both.
      std::set<std::string> clash, geo;
      auto add = [&](const std::optional<std::vector<std::string>>& list,
                     const std::optional<std::string>& geo_url) {
        if (list) {
          for (const auto& u : *list) {
            if (clash.insert(u).second) out.clash_rule_urls.push_back(u);
          }
        }
        // An empty URL is treated like a missing one. The insert comes last in the condition, so
        // it runs only for a real URL and is true only the first time.
        if (geo_url && !geo_url->empty() && geo.insert(*geo_url).second) {
          out.geo_urls.push_back(*geo_url);
        }
      };
      auto domains = co_await db.getAtomicDomainSets();
      // A failed query ends the whole collection, here and for the two below. A partial list would
      // make the files of the unread sets look unused, and they could be swept.
      if (!domains) co_return quarl::Err(domains.error());
      for (const auto& d : *domains) add(d.clashRuleUrls, d.geoUrl);
      auto apps = co_await db.getAppSets();
      if (!apps) co_return quarl::Err(apps.error());
      // App sets carry rule lists only, hence no geo URL.
      for (const auto& a : *apps) add(a.clashRuleUrls, std::nullopt);
      auto ips = co_await db.getAtomicIpSets();
      if (!ips) co_return quarl::Err(ips.error());
      for (const auto& i : *ips) add(i.clashRuleUrls, i.geoUrl);
      co_return out;
    };
    auto helper = std::make_unique<ui_common::GeoDataHelper>(
        g.Get<runtime::Loop>(), g.Get<runtime::JobThread>(), g.Get<pref_helper::PreferenceStore>(),
        g.Get<quarl_api::QuarlApiClient>(), paths, download, urls,
        Setting("KIVO_GEOSITE_URL", kGeositeSource), Setting("KIVO_GEOIP_URL", kGeoipSource));
    helper->StartMakeAvailable(/*update=*/false);
    helper->reset();
    return helper;
  });

  s.WithDatabase<ui_common::AutoSubscriptionUpdater>([](AppServices& g) {
    // Stays null without a platform instance; the updater takes a pointer so that it can be made
    // without a status stream.
    runtime::Subject<tm::TmStatusChange>* status = nullptr;
    if (tm::TmPlatform* p = tm::TmPlatform::instance()) status = &p->stateStream();
    auto updater = std::make_unique<ui_common::AutoSubscriptionUpdater>(
        g.Get<runtime::Loop>(), g.Get<quarl_api::QuarlApiClient>(), g.Get<DbSubscriptionStore>(),
        g.Get<pref_helper::PreferenceStore>(), &g.Get<common::RootNotices>(), status);
    // The relay was made before (the controller listens to it) and goes after the updater.
    SubscriptionUpdates& relay = g.Get<SubscriptionUpdates>();
    // Passing the news through the relay lets a listener sign up before the updater exists.
    updater->AddListener([&relay] { relay.Relay(); });
    return updater;
  });

  s.WithDatabase<ads::AdsProvider>([&paths](AppServices& g) {
    ui_common::Downloader& downloader = g.Get<ui_common::Downloader>();
    auto download = [&downloader](std::string url, std::string dest) {
      return downloader.downloadProxyFirst(std::move(url), std::move(dest));
    };
    // Goes up three levels from the library: /a/b/c/quarl.so gives /a/b/c, then /a/b, then /a, and
    // so /a/ads/assets/ads. A change in the depth of the library's folder must be matched here.
    const std::string bundled = std::filesystem::path(paths.getSoPath())
                                    .parent_path()
                                    .parent_path()
                                    .parent_path()
                                    .append("ads/assets/ads")
                                    .string();
    auto provider = std::make_unique<ads::AdsProvider>(
        g.Get<runtime::Loop>(), g.Get<runtime::JobThread>(), g.Get<pref_helper::PreferenceStore>(),
        bundled, paths.resourceDir() + "/ads", Setting("KIVO_AD_ARCHIVE", kAdArchive), download);
    provider->start();
    return provider;
  });
  s.WithDatabase<ui_common::AutoUpdateService>([&paths, version](AppServices& g) {
    runtime::CommandRunner& runner = g.Get<runtime::CommandRunner>();
    auto rpm = utils::isRpm();
    auto machine = utils::arch(runner);
    ui_common::AutoUpdateOptions o;
    o.current_version = version;
    // If the package type can't be told, the system is treated as not RPM-based. In the same way
    // an unknown machine type reaches `AssetName` as an empty string.
    o.rpm = rpm && *rpm;
    o.asset_name = ui_common::AssetName(o.rpm, machine ? *machine : "");
    o.cache_dir = paths.getCacheDir();
    o.feed_url = Setting("KIVO_RELEASE_FEED", kReleaseFeed);
    o.download_base = Setting("KIVO_DOWNLOAD_BASE", kDownloadBase);
    runtime::IoThread& io = g.Get<runtime::IoThread>();
    ui_common::Downloader& downloader = g.Get<ui_common::Downloader>();
    // The installer is fetched with `download`, unlike the geo files and the ad archive, which use
    // `downloadProxyFirst`.
    auto download = [&downloader](std::string url, std::string dest) {
      return downloader.download(std::move(url), std::move(dest));
    };
    // The offer and install dialogs, once the prompts exist (they are made right after the
    // service; the first check reports on a later turn).
    auto on_newer = [&g](const ui_common::GitHubRelease& r) {
      // Asks whether the prompts are made, not whether they are registered. Until they are, a
      // release is only logged, and this callback never sets off the making of an object that
      // itself needs this service.
      if (g.IsMade<UpdatePrompts>()) {
        g.Get<UpdatePrompts>().NewerRelease(r);
      } else {
        utils::Logger().I("newer release " + r.version());
      }
    };
    // Follows the same rule as the callback above: a dialog if the prompts are made, else a log
    // line.
    auto on_ready = [&g](const ui_common::DownloadedInstaller& d) {
      if (g.IsMade<UpdatePrompts>()) {
        g.Get<UpdatePrompts>().InstallerReady(d);
      } else {
        utils::Logger().I("installer ready " + d.version);
      }
    };
    return std::make_unique<ui_common::AutoUpdateService>(
        g.Get<runtime::Loop>(), io, g.Get<runtime::JobThread>(), runner,
        g.Get<pref_helper::PreferenceStore>(), o, download, on_newer, on_ready);
  });
  // Made after the service, so that it goes first and no offer outlives the service it uses.
  s.WithDatabase<UpdatePrompts>([](AppServices& g) {
    // Stays empty when the graph has no core controller. Calling an empty std::function throws, so
    // it has to be tested before use.
    std::function<runtime::Task<quarl::Error>()> stop;
    if (g.Has<controller::QuarlController>()) {
      controller::QuarlController* c = &g.Get<controller::QuarlController>();
      // Returns a task, so the caller can wait until the tunnel is down before it goes on.
      stop = [c] { return c->stopIfConnected(); };
    }
    return std::make_unique<UpdatePrompts>(g.Get<runtime::Loop>(), g.Get<common::RootNotices>(),
                                           g.Get<UpdatePromptSlot>(),
                                           g.Get<ui_common::AutoUpdateService>(), std::move(stop));
  });
  // The periodic node tests, last: they hand the nodes to the node list, which it makes (and
  // which needs the core's controller).
  if (s.Has<controller::QuarlController>()) {
    // The surrounding check runs at registration, unlike the one in the prompts' factory, which
    // runs when the prompts are made.
    s.OnFirstUse<outbounds_bloc::BlocNodeTests>([](AppServices& g) {
      return std::make_unique<outbounds_bloc::BlocNodeTests>(g.Get<outbounds_bloc::OutboundBloc>(),
                                                             g.Get<outbound_repo::OutboundRepo>());
    });
    // Making this service pulls in a chain: the node tests, the node list, its node core and at
    // last the core's controller. That is why it may only be registered when a controller is.
    s.WithDatabase<ui_common::NodeTestService>([](AppServices& g) {
      return std::make_unique<ui_common::NodeTestService>(g.Get<runtime::Loop>(),
                                                          g.Get<outbounds_bloc::BlocNodeTests>(),
                                                          g.Get<pref_helper::PreferenceStore>());
    });
  }
  // Outside the condition above, so the subscription services are registered with or without a
  // core controller.
  RegisterSubscriptionServices(s);
}

}  // namespace corvane

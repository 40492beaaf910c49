/*
 * Registers the API client, the log upload and the release check as at-start entries, with the
 * threads and the command runner they share made on first use. Each factory runs when the graph
 * makes its entry: it fills an options struct from paths, environment settings and preferences,
 * then looks up the loop and threads it needs. The release check uses threads and a runner that
 * RegisterApiAndLogUpload registers, so those entries must be there before Start.
 */
#include "ui/corvane/background/background_services.h"

#include "ui/common/notices.h"
#include "ui/http/http_client.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/tm/tm.h"
#include "ui/ui_common/auto_update_service.h"
#include "ui/ui_common/log_upload_service.h"
#include "ui/utils/log.h"
#include "ui/utils/system.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace corvane::background {

namespace {

// A variable that is set but empty counts as unset, so the fallback applies in both cases.
std::string Setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

constexpr const char* kReleaseFeed = "https://api.github.com/repos/halvorn/kivo-desktop/releases";
constexpr const char* kDownloadBase = "https://download.halvorn.com/kivo/linux";
constexpr const char* kLogEndpoint = "https://api.halvorn.com/api/upload-logs";
// The endpoint's key (33 characters); a setting so that a deployment can change it.
constexpr const char* kLogSigningKey = "kivo-log-upload-signing-key-v1-01";

// The graph throws when a type is registered twice. This check lets an entry registered earlier
// stand, and the default made here is then not used.
template <class T>
void OwnedOnce(AppServices& s, std::function<std::unique_ptr<T>(AppServices&)> make) {
  if (!s.Has<T>()) s.OnFirstUse<T>(std::move(make));
}

}  // namespace

// The XDG variable wins when it is not empty. Otherwise HOME=/home/user gives
// /home/user/Documents.
std::string DocumentsDir() {
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d != nullptr && *d != '\0') return d;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/Documents";
}

void RegisterApiAndLogUpload(AppServices& s, const BackgroundValues& v) {
  OwnedOnce<runtime::IoThread>(s,
                               [](AppServices&) { return std::make_unique<runtime::IoThread>(); });
  OwnedOnce<runtime::JobThread>(
      s, [](AppServices&) { return std::make_unique<runtime::JobThread>("ui-blocking"); });
  OwnedOnce<runtime::CommandRunner>(
      s, [](AppServices&) { return std::make_unique<runtime::ProcessRunner>(); });

  // The factories below keep a reference to this object but copies of the strings, so the paths
  // must still exist when Start runs them.
  const utils::Paths& paths = v.paths;
  const std::string documents = v.documents_dir;
  s.AtStart<quarl_api::QuarlApiClient>([&paths, documents](AppServices& g) {
    quarl_api::QuarlApiOptions o;
    o.so_path = paths.getSoPath();
    o.socket_path = documents + "/" + quarl_api::kSocketName;
    o.support_dir = paths.resourceDir();
    o.debug_log_dir = paths.resourceDir() + "/debug_fenra_logs";
    o.enable_debug_log = g.Get<pref_helper::PrefHelperExtension>().enableDebugLog();
    o.notices = &g.Get<common::RootNotices>();
    // Without a platform instance the option keeps its default.
    if (tm::TmPlatform* platform = tm::TmPlatform::instance()) {
      o.status_stream = &platform->stateStream();
    }
    // The folder of the socket exists before the server listens in it.
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be created does not
    // end the start here.
    std::filesystem::create_directories(documents, ec);
    auto client = std::make_unique<quarl_api::QuarlApiClient>(g.Get<runtime::Loop>(), o);
    client->StartInit();
    return client;
  });

  const std::string version = v.version, build = v.build_number;
  s.AtStart<ui_common::LogUploadService>([&paths, version, build](AppServices& g) {
    ui_common::LogUploadOptions o;
    const std::string base = paths.resourceDir();
    o.fenra_dir = base + "/fenra_logs";
    o.tunnel_dir = base + "/tunnel_logs";
    o.debug_fenra_dir = base + "/debug_fenra_logs";
    o.debug_tunnel_dir = base + "/debug_tunnel_logs";
    o.endpoint = Setting("KIVO_LOG_ENDPOINT", kLogEndpoint);
    o.signing_key = Setting("KIVO_LOG_SIGNING_KEY", kLogSigningKey);
    o.version = version;
    o.build_number = build;
    o.device_info_json = R"({"name":null,"version":null,"versionId":null})";
    runtime::Loop& loop = g.Get<runtime::Loop>();
    const utils::LogDirs dirs = utils::LogDirsIn(base);
    // This and the next callback are a pair: one detaches the report logger, the other installs
    // one again over the same folders.
    o.close_report_logger = [] { utils::ReportLogger().Set(nullptr); };
    o.open_report_logger = [&loop, dirs] { utils::SetReportLogger(loop, dirs); };
    auto& prefs = g.Get<pref_helper::PrefHelperExtension>();
    // Read from the preferences at each call, so a change of the setting is seen without making
    // the service anew.
    o.share_log = [&prefs] { return prefs.shareLog(); };
    // Having no platform counts as disconnected. The instance is looked up at each call, so one
    // that appears later is taken into account.
    o.core_disconnected = [] {
      tm::TmPlatform* p = tm::TmPlatform::instance();
      return p == nullptr || p->state() == tm::TmStatus::disconnected;
    };
    auto service = std::make_unique<ui_common::LogUploadService>(
        loop, g.Get<runtime::IoThread>(), g.Get<runtime::JobThread>(), std::move(o));
    // The service is made in either case, so lookups find it, but it is started here only when the
    // user shares logs.
    if (prefs.shareLog()) service->start();
    return service;
  });
}

void RegisterReleaseCheck(AppServices& s, const BackgroundValues& v) {
  const utils::Paths& paths = v.paths;
  const std::string version = v.version;
  s.AtStart<ui_common::AutoUpdateService>([&paths, version](AppServices& g) {
    runtime::CommandRunner& runner = g.Get<runtime::CommandRunner>();
    auto rpm = utils::isRpm();
    auto machine = utils::arch(runner);
    ui_common::AutoUpdateOptions o;
    o.current_version = version;
    // True only when the check gave an answer and that answer is yes; an unknown package type is
    // treated as not RPM.
    o.rpm = rpm && *rpm;
    // An unknown architecture is passed on as an empty name.
    o.asset_name = ui_common::AssetName(o.rpm, machine ? *machine : "");
    o.cache_dir = paths.getCacheDir();
    o.feed_url = Setting("KIVO_RELEASE_FEED", kReleaseFeed);
    o.download_base = Setting("KIVO_DOWNLOAD_BASE", kDownloadBase);
    // Looked up before the service is constructed, so the graph, which destroys in reverse order,
    // drops the service before this thread.
    runtime::IoThread& io = g.Get<runtime::IoThread>();
    // Direct download; the path through the user's nodes comes with the downloader.
    auto download = [&io](std::string url, std::string dest) -> runtime::Task<quarl::Error> {
      // The address and the destination are taken by value and moved on, so the coroutine does not
      // depend on strings of its caller.
      auto get = http::DownloadToFile(std::move(url), std::move(dest));
      co_return co_await io.Run(std::move(get));
    };
    // The offer and install dialogs take these over; until then they are only logged.
    auto on_newer = [](const ui_common::GitHubRelease& r) {
      utils::Logger().I("newer release " + r.version());
    };
    auto on_ready = [](const ui_common::DownloadedInstaller& d) {
      utils::Logger().I("installer ready " + d.version);
    };
    return std::make_unique<ui_common::AutoUpdateService>(
        g.Get<runtime::Loop>(), io, g.Get<runtime::JobThread>(), runner,
        g.Get<pref_helper::PreferenceStore>(), o, download, on_newer, on_ready);
  });
}

}  // namespace corvane::background

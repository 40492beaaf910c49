#include "ui/ui_common/auto_update_service.h"

#include "ui/common/utils.h"
#include "ui/http/http_client.h"
#include "ui/utils/log.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <utility>

namespace corvane::ui_common {

using quarl::Error;
using quarl::Result;
using quarl::errors::New;
using runtime::Task;

namespace {

utils::LoggerWrapper& Log() { return utils::Logger(); }

constexpr const char* kLastCheckKey = "lastUpdateCheckTime";
constexpr const char* kSkipVersionKey = "skipVersion";
constexpr const char* kInstallerKey = "downloadedInstaller";

// The script the terminal runs; the installer's path arrives as "$1", so no text of the feed or
// of the file system is ever parsed by the shell.
constexpr const char* kDebScript =
    "echo \"Running the following command to update Kivo:\"; echo \"sudo dpkg -i $1\"; bash";
constexpr const char* kRpmScript =
    "echo \"Running the following command to update Kivo:\"; echo \"sudo dnf install $1\"; bash";

// Reads `key` of `o` as `T` when present; a present value of another type fails.
template <class T>
Result<T> Field(const nlohmann::json& o, const char* key, T fallback) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return quarl::Err(New(std::string("release field \"") + key + "\" has the wrong type"));
  }
}

}  // namespace

std::string GitHubRelease::version() const {
  std::string out;
  for (char c : tagName) {
    if (c != 'v') out.push_back(c);
  }
  return out;
}

Result<std::vector<GitHubRelease>> ParseReleases(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return quarl::Err(New("the release feed is no JSON array"));
  std::vector<GitHubRelease> out;
  for (const auto& item : doc) {
    if (!item.is_object()) return quarl::Err(New("a release is no JSON object"));
    auto tag = item.find("tag_name");
    if (tag == item.end() || !tag->is_string()) return quarl::Err(New("a release has no tag"));
    GitHubRelease r;
    r.tagName = tag->get<std::string>();
    auto name = Field<std::string>(item, "name", "");
    auto body_text = Field<std::string>(item, "body", "");
    auto pre = Field<bool>(item, "prerelease", false);
    auto draft = Field<bool>(item, "draft", false);
    auto published = Field<std::string>(item, "published_at", "");
    for (const Result<std::string>* t : {&name, &body_text, &published}) {
      if (!*t) return quarl::Err(t->error());
    }
    if (!pre) return quarl::Err(pre.error());
    if (!draft) return quarl::Err(draft.error());
    r.name = *name;
    r.body = *body_text;
    r.prerelease = *pre;
    auto assets = item.find("assets");
    if (assets != item.end() && !assets->is_null()) {
      if (!assets->is_array()) return quarl::Err(New("release assets are no JSON array"));
      for (const auto& a : *assets) {
        if (!a.is_object()) return quarl::Err(New("a release asset is no JSON object"));
        auto an = Field<std::string>(a, "name", "");
        auto url = Field<std::string>(a, "browser_download_url", "");
        auto size = Field<int64_t>(a, "size", 0);
        auto type = Field<std::string>(a, "content_type", "");
        if (!an) return quarl::Err(an.error());
        if (!url) return quarl::Err(url.error());
        if (!size) return quarl::Err(size.error());
        if (!type) return quarl::Err(type.error());
        r.assets.push_back(*an);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool IsPlainVersion(const std::string& v) {
  // One to four runs of digits joined by single dots.
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    if (i == start) return false;
    ++parts;
    if (parts > 4) return false;
    if (i == v.size()) return true;
    if (v[i] != '.') return false;
    ++i;
  }
}

std::optional<GitHubRelease> PickRelease(const std::vector<GitHubRelease>& releases,
                                         const std::string& current, const std::string& asset) {
  for (const auto& r : releases) {
    if (r.prerelease) continue;
    const std::string v = r.version();
    if (!IsPlainVersion(v)) {
      Log().W("release tag refused: " + r.tagName);
      continue;
    }
    auto newer = common::versionNewerThan(v, current);
    if (!newer || !*newer) continue;
    for (const auto& a : r.assets) {
      if (a == asset) return r;
    }
  }
  return std::nullopt;
}

std::string AssetName(bool rpm, const std::string& machine) {
  const bool arm =
      machine.find("arm64") != std::string::npos || machine.find("aarch64") != std::string::npos;
  return std::string("kivo-") + (arm ? "arm64" : "x64") + (rpm ? ".rpm" : ".deb");
}

std::vector<std::string> InstallTerminalArgs(bool rpm, const std::string& installer_path) {
  return {"--", "bash", "-c", rpm ? kRpmScript : kDebScript, "_", installer_path};
}

AutoUpdateService::AutoUpdateService(runtime::Loop& loop, runtime::IoThread& io,
                                     runtime::JobThread& blocking, runtime::CommandRunner& runner,
                                     pref_helper::PreferenceStore& prefs, AutoUpdateOptions options,
                                     DownloadFn download, NewerReleaseFn on_newer,
                                     InstallerReadyFn on_ready)
    : Notifier(loop),
      io_(io),
      blocking_(blocking),
      runner_(runner),
      prefs_(prefs),
      options_(std::move(options)),
      download_(std::move(download)),
      on_newer_(std::move(on_newer)),
      on_ready_(std::move(on_ready)) {
  Log().I("Starting auto-update service");
  auto check = [this]() { return Check(); };
  task_ = std::make_unique<PeriodicTask>(loop, prefs_, check, std::chrono::seconds(86400),
                                         kLastCheckKey);
  task_->start();
  Log().I("Checking for updates scheduled to check daily");
}

std::optional<DownloadedInstaller> AutoUpdateService::StoredInstaller() const {
  auto text = prefs_.getString(kInstallerKey);
  if (!text) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  DownloadedInstaller d;
  auto v = Field<std::string>(j, "version", "");
  auto p = Field<std::string>(j, "path", "");
  auto f = Field<std::string>(j, "newFeatures", "");
  if (!v || !p || !f) return std::nullopt;
  d.version = *v;
  d.path = *p;
  d.newFeatures = *f;
  return d;
}

Task<Result<std::optional<GitHubRelease>>> AutoUpdateService::getLatestRelease() {
  http::RequestOptions o;
  o.headers = {{"Accept", "application/vnd.github.v3+json"}};
  o.timeout = std::chrono::seconds(10);
  auto fetch = http::Fetch(options_.feed_url, std::move(o));
  auto r = co_await io_.Run(std::move(fetch));
  if (!r) co_return quarl::Err(r.error());
  if (r->status != 200) {
    co_return quarl::Err(
        New("Failed to fetch latest release. Status: " + std::to_string(r->status)));
  }
  auto releases = ParseReleases(r->body);
  if (!releases) co_return quarl::Err(releases.error());
  co_return PickRelease(*releases, options_.current_version, options_.asset_name);
}

Task<Error> AutoUpdateService::Check() {
  Log().I("Checking for updates");
  auto stored = StoredInstaller();
  if (!stored) {
    auto latest = co_await getLatestRelease();
    if (!latest) co_return latest.error();
    if (!*latest) co_return Error();
    const std::string v = (*latest)->version();
    if (v == prefs_.getString(kSkipVersionKey).value_or("")) {
      Log().D("skip this version " + v);
      co_return Error();
    }
    if (on_newer_) on_newer_(**latest);
    co_return Error();
  }
  auto newer = common::versionNewerThan(stored->version, options_.current_version);
  if (IsPlainVersion(stored->version) && newer && *newer &&
      stored->version != options_.current_version) {
    if (on_ready_) on_ready_(*stored);
    co_return Error();
  }
  DeleteLocalInstaller();
  co_return Error();
}

Task<Error> AutoUpdateService::updateToRelease(GitHubRelease release) {
  if (downloading_) {
    auto joined = *downloading_;
    co_return co_await joined.Wait();
  }
  const std::string version = release.version();
  // The version names the file and is shown in a terminal: only plain dotted digits pass.
  if (!IsPlainVersion(version)) {
    Error refused = New("refused release tag: " + release.tagName);
    Log().E("_downloadToLocal", refused.Message());
    co_return refused;
  }
  downloading_version_ = version;
  downloading_.emplace(GetLoop());
  NotifyListeners();
  const std::string url = options_.download_base + "/" + options_.asset_name;
  Log().D("Downloading installer for Linux " + url);
  const std::string dest =
      (std::filesystem::path(options_.cache_dir) / (version + "_" + options_.asset_name)).string();
  Error err = co_await download_(url, dest);
  if (!err) {
    nlohmann::json j = {{"version", version}, {"path", dest}, {"newFeatures", release.body}};
    prefs_.setString(kInstallerKey, j.dump());
    if (on_ready_) on_ready_(DownloadedInstaller{version, dest, release.body});
  } else {
    Log().E("_downloadToLocal", err.Message());
  }
  auto done = std::move(*downloading_);
  downloading_.reset();
  downloading_version_.reset();
  done.Complete(err);
  NotifyListeners();
  // The caller that started the download returns normally; those that joined get the error.
  co_return Error();
}

Task<Error> AutoUpdateService::installLocalInstaller() {
  auto stored = StoredInstaller();
  if (!stored) co_return New("No installer found");
  if (!IsPlainVersion(stored->version)) co_return New("No installer found");
  std::vector<std::string> argv{options_.terminal};
  for (auto& a : InstallTerminalArgs(options_.rpm, stored->path)) argv.push_back(std::move(a));
  auto run = [this, argv] { return runner_.Run(argv); };
  auto r = co_await blocking_.Run(run);
  if (!r) co_return r.error();
  co_return Error();
}

void AutoUpdateService::setSkipCurrentVersion() {
  auto stored = StoredInstaller();
  if (!stored) return;
  prefs_.setString(kSkipVersionKey, stored->version);
  DeleteLocalInstaller();
}

void AutoUpdateService::skipRelease(const GitHubRelease& release) {
  const std::string version = release.version();
  if (!IsPlainVersion(version)) return;
  prefs_.setString(kSkipVersionKey, version);
}

void AutoUpdateService::DeleteLocalInstaller() {
  auto stored = StoredInstaller();
  if (stored) {
    std::error_code ec;
    std::filesystem::remove(stored->path, ec);
  }
  prefs_.remove(kInstallerKey);
}

}  // namespace corvane::ui_common

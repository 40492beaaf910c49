#pragma once

// Release checks of the desktop application: once a day the release feed is read, the newest
// release that is newer than this version and has this machine's installer is offered, its
// installer is downloaded into the cache folder and remembered across restarts, and on the user's
// request a terminal shows the install command.
//
// A release's version comes from the feed's tag, which is outside input: it must be dotted digits
// (`IsPlainVersion`) before it names a file or reaches a terminal, and the installer's path reaches
// the shell only as an argument of its own, never as part of the script.
//
// Loop thread only.

#include "common/errors/errors.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/io_thread.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"
#include "ui/ui_common/periodic_task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui_common {

struct GitHubRelease {
  std::string tagName;
  std::string name;
  std::string body;
  bool prerelease = false;
  std::vector<std::string> assets;  // asset names
  // The tag without any "v".
  std::string version() const;
};

struct DownloadedInstaller {
  std::string version;
  std::string path;
  std::string newFeatures;
};

// The feed's JSON array; fails on a body or a field of the wrong type.
quarl::Result<std::vector<GitHubRelease>> ParseReleases(const std::string& body);
// The first release (feed order, newest first) that is no prerelease, is newer than `current` and
// has an asset named `asset`. Releases whose version is not plain dotted digits are passed over.
std::optional<GitHubRelease> PickRelease(const std::vector<GitHubRelease>& releases,
                                         const std::string& current, const std::string& asset);
// ^[0-9]+(\.[0-9]+){0,3}$
bool IsPlainVersion(const std::string& version);
// "kivo-x64.deb", "kivo-arm64.rpm", ...
std::string AssetName(bool rpm, const std::string& machine);
// The terminal's arguments after the program name: "--", "bash", "-c", the fixed script, "_" and
// the path, which the script reads as "$1".
std::vector<std::string> InstallTerminalArgs(bool rpm, const std::string& installer_path);

struct AutoUpdateOptions {
  std::string current_version;
  std::string asset_name;
  std::string cache_dir;
  std::string feed_url;
  std::string download_base;
  bool rpm = false;
  std::string terminal = "gnome-terminal";
};

class AutoUpdateService : public runtime::Notifier {
 public:
  // Downloads `url` to `dest`; a failure leaves nothing at `dest`.
  using DownloadFn = std::function<runtime::Task<quarl::Error>(std::string url, std::string dest)>;
  using NewerReleaseFn = std::function<void(const GitHubRelease&)>;
  using InstallerReadyFn = std::function<void(const DownloadedInstaller&)>;

  AutoUpdateService(runtime::Loop& loop, runtime::IoThread& io, runtime::JobThread& blocking,
                    runtime::CommandRunner& runner, pref_helper::PreferenceStore& prefs,
                    AutoUpdateOptions options, DownloadFn download, NewerReleaseFn on_newer,
                    InstallerReadyFn on_ready);

  runtime::Task<quarl::Result<std::optional<GitHubRelease>>> getLatestRelease();
  runtime::Task<quarl::Error> updateToRelease(GitHubRelease release);
  runtime::Task<quarl::Error> installLocalInstaller();
  void setSkipCurrentVersion();
  // "Skip this version" on an offered release that is not downloaded yet: later checks pass its
  // version over. (`setSkipCurrentVersion` alone skips only a stored installer, which would leave
  // the offer coming back every day.)
  void skipRelease(const GitHubRelease& release);

  bool Downloading() const { return downloading_.has_value(); }
  const std::optional<std::string>& downloadingVersion() const { return downloading_version_; }
  std::optional<DownloadedInstaller> StoredInstaller() const;
  PeriodicTask& task() { return *task_; }

  // The daily callback.
  runtime::Task<quarl::Error> Check();

 private:
  void DeleteLocalInstaller();

  runtime::IoThread& io_;
  runtime::JobThread& blocking_;
  runtime::CommandRunner& runner_;
  pref_helper::PreferenceStore& prefs_;
  AutoUpdateOptions options_;
  DownloadFn download_;
  NewerReleaseFn on_newer_;
  InstallerReadyFn on_ready_;
  std::unique_ptr<PeriodicTask> task_;
  std::optional<runtime::SharedCompletion<quarl::Error>> downloading_;
  std::optional<std::string> downloading_version_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::ui_common

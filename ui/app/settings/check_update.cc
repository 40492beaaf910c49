/*
 * Runs the update button: a press searches for a release, has a newer one downloaded and reports
 * errors as notices. Two flags shape the button, one set by the check itself and one copied from
 * the service whenever it signals a change.
 */
#include "ui/app/settings/check_update.h"

#include "ui/utils/log.h"

namespace corvane::settings {

using l10n::TextId;

CheckUpdateCubit::CheckUpdateCubit(runtime::Loop& loop, ui_common::AutoUpdateService& service,
                                   common::RootNotices& notices, const l10n::AppLocalizations& l10n)
    : Cubit(loop, CheckUpdateState{false, service.downloadingVersion()}),
      service_(service),
      notices_(notices),
      l10n_(l10n) {
  service_conn_ = service_.AddListener([this] { Follow(); });
}

CheckUpdateCubit::~CheckUpdateCubit() { service_conn_.disconnect(); }

void CheckUpdateCubit::Follow() {
  // Starts from the current state so that a running check keeps its flag.
  CheckUpdateState next = State();
  next.downloading = service_.downloadingVersion();
  Emit(next);
}

std::string CheckUpdateCubit::Label() const {
  if (State().downloading) {
    std::string text = l10n_.Text(TextId::kDownloadingVersion);
    // With 2.0.1 the English text becomes "Downloading 2.0.1...".
    if (size_t at = text.find("{version}"); at != std::string::npos) {
      text.replace(at, std::string_view("{version}").size(), *State().downloading);
    }
    return text;
  }
  return l10n_.Text(TextId::kSettingCheckUpdate);
}

void CheckUpdateCubit::Press() {
  if (!State().Pressable()) return;
  Start(Check(), "check update");
}

runtime::Task<void> CheckUpdateCubit::Check() {
  CheckUpdateState busy = State();
  busy.checking = true;
  Emit(busy);
  auto latest = co_await service_.getLatestRelease();
  quarl::Error err;
  if (!latest) {
    err = latest.error();
  } else if (!*latest) {
    notices_.snack(l10n_.Text(TextId::kSettingNoNewVersions));
  } else {
    // The state is read again after the wait, as Follow may have changed it; the search ends here,
    // so the button can show the download.
    CheckUpdateState downloading = State();
    downloading.checking = false;
    Emit(downloading);
    err = co_await service_.updateToRelease(**latest);
  }
  if (err) {
    utils::Logger().E("Error checking update", err.Message());
    notices_.snack(err.Message());
  }
  CheckUpdateState done = State();
  done.checking = false;
  Emit(done);
}

}  // namespace corvane::settings

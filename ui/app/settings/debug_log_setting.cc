/*
 * Holds the debug log switch and the jobs around it: restarting the core, and copying, uploading
 * or removing the log folders. Toggle is the base step, and DeleteLogs runs it with false before
 * touching a folder. The public coroutines take an OwnerRef before they wait and check it
 * afterwards, because the cubit and its ports_ may be gone by then. Each emission sets both state
 * fields, so the one not meant to change is read from State() at that moment.
 */
#include "ui/app/settings/debug_log_setting.h"

#include "ui/app/settings/advanced_setting.h"
#include "ui/utils/log.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace corvane::settings {

// The base class is initialised first, so prefs is read from the parameter before ports is moved
// into ports_. prefs must not be null.
DebugLogCubit::DebugLogCubit(runtime::Loop& loop, DebugLogPorts ports)
    : runtime::Cubit<DebugLogState>(loop, DebugLogState{ports.prefs->enableDebugLog()}),
      ports_(std::move(ports)) {}

runtime::Task<bool> DebugLogCubit::Toggle(bool on) {
  runtime::OwnerRef owner = Owner();
  ports_.prefs->setEnableDebugLog(on);
  Emit(DebugLogState{on, State().uploading});
  // The restart goes on when the page closes meanwhile; the loggers then follow the stored value
  // at the next start of the application.
  quarl::Error err = co_await RestartDetached(GetLoop(), ports_.restart);
  // The owner is tested first, since ports_ below belongs to the cubit.
  if (owner.expired() || err) co_return false;
  if (ports_.ui_logger) ports_.ui_logger(on);
  if (ports_.api_logger) ports_.api_logger(on);
  co_return true;
}

void DebugLogCubit::StartToggle(bool on) { Start(Toggle(on), "debug log toggle"); }

runtime::Task<void> DebugLogCubit::DeleteLogs() {
  runtime::OwnerRef owner = Owner();
  // False covers both a failed restart and a closed page; in either case the folders stay.
  const bool ok = co_await Toggle(false);
  if (owner.expired() || !ok) co_return;
  for (const std::string& dir : {ports_.tunnel_dir, ports_.fenra_dir}) {
    if (dir.empty()) continue;
    // The error is dropped, so trouble with the first folder does not keep the second from being
    // removed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void DebugLogCubit::StartDeleteLogs() { Start(DeleteLogs(), "delete debug logs"); }

quarl::Result<std::string> CopyDebugLogs(const std::vector<std::string>& sources,
                                         const std::string& downloads, int64_t now_ms) {
  namespace fs = std::filesystem;
  // With now_ms 1714566896789 the folder is "kivo_debug_logs_1714566896789".
  const fs::path target = fs::path(downloads) / ("kivo_debug_logs_" + std::to_string(now_ms));
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    return quarl::Err(quarl::errors::New("cannot create " + target.string() + ": " + ec.message()));
  }
  for (const std::string& source : sources) {
    // Skipping here also passes over the check of ec after the inner loop, so a missing source is
    // not reported as a read error.
    if (source.empty() || !fs::is_directory(source, ec)) continue;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Kept apart from ec, which ends the loop: an entry whose type cannot be read is skipped and
      // the rest are still copied.
      std::error_code kind;
      if (name.starts_with(".") || !it->is_regular_file(kind)) continue;
      std::error_code copied;
      fs::copy_file(it->path(), target / name, fs::copy_options::overwrite_existing, copied);
      if (copied) {
        return quarl::Err(
            quarl::errors::New("cannot copy " + it->path().string() + ": " + copied.message()));
      }
    }
    // A failure to open or advance the iterator leaves the loop early and is caught here.
    if (ec) return quarl::Err(quarl::errors::New("cannot read " + source + ": " + ec.message()));
  }
  return target.string();
}

runtime::Task<void> DebugLogCubit::Upload(std::optional<std::string> reason) {
  runtime::OwnerRef owner = Owner();
  Emit(DebugLogState{State().enabled, true});
  // An empty reason counts as none.
  std::string text = reason && !reason->empty() ? *reason : std::string(kNoReasonProvided);
  quarl::Error err;
  if (ports_.upload) err = co_await ports_.upload(std::move(text));
  if (owner.expired()) co_return;
  if (ports_.notices && ports_.l10n) {
    if (err) {
      ports_.notices->snack(ports_.l10n->Text(l10n::TextId::kDebugLogUploadFailed) + err.Message());
    } else {
      ports_.notices->snack(ports_.l10n->Text(l10n::TextId::kDebugLogUploaded));
    }
  }
  // enabled is read again after the wait, so a switch flipped during the upload is not undone.
  Emit(DebugLogState{State().enabled, false});
}

void DebugLogCubit::StartUpload(std::optional<std::string> reason) {
  Start(Upload(std::move(reason)), "upload debug logs");
}

runtime::Task<quarl::Result<std::string>> DebugLogCubit::SaveToDownload() {
  runtime::OwnerRef owner = Owner();
  std::optional<std::string> downloads;
  if (ports_.downloads_dir) downloads = ports_.downloads_dir();
  // Stands as the result when there is no downloads folder to copy into.
  quarl::Result<std::string> saved = quarl::Err(quarl::errors::New("no downloads folder"));
  if (downloads) {
    const int64_t now = ports_.now_ms ? ports_.now_ms()
                                      : std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
    // Everything is captured by value, so the copy on the pool's thread does not touch the cubit,
    // which may be destroyed meanwhile.
    auto copy = [sources = std::vector<std::string>{ports_.tunnel_dir, ports_.fenra_dir},
                 target = *downloads, now] { return CopyDebugLogs(sources, target, now); };
    if (ports_.pool) {
      saved = co_await ports_.pool->Run(std::move(copy));
    } else {
      saved = copy();
    }
  }
  // The copy has been made all the same; only the log line and the snack are left out.
  if (owner.expired()) co_return saved;
  if (!saved) {
    // The log line has one wording in every language.
    utils::Logger().E("无法保存日志：" + saved.error().Message());
  }
  if (ports_.notices && ports_.l10n) {
    if (saved) {
      ports_.notices->snack(ports_.l10n->Text(l10n::TextId::kDebugLogSavedTo) + *saved,
                            std::chrono::seconds(10));
    } else {
      ports_.notices->snack(ports_.l10n->Text(l10n::TextId::kDebugLogSaveFailed) +
                            saved.error().Message());
    }
  }
  co_return saved;
}

void DebugLogCubit::StartSaveToDownload() {
  // self is a parameter because parameters are copied into the coroutine's frame, whereas a
  // capture would vanish with this local lambda while the task still runs.
  auto run = [](DebugLogCubit* self) -> runtime::Task<void> {
    (void)co_await self->SaveToDownload();
  };
  Start(run(this), "save debug logs");
}

}  // namespace corvane::settings

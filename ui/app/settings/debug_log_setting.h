#pragma once

// The debug log entry as one holder: the switch that turns detailed logging of the core, the API
// server and the user interface on and off, the upload of both debug log folders, their copy into
// the downloads folder, and their removal. The switch's value is stored first and survives the
// application; a connected core is restarted so that it runs at the level the value calls for.
// No GTK here.

#include "common/errors/errors.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::settings {

struct DebugLogState {
  bool enabled = false;
  // An upload is under way (the button shows a progress indicator and stays pressable).
  bool uploading = false;
  bool operator==(const DebugLogState&) const = default;
};

// The reason sent when the user gave none.
inline constexpr const char* kNoReasonProvided = "no reason provided";

struct DebugLogPorts {
  pref_helper::PrefHelperExtension* prefs = nullptr;
  // The controller's restart rule.
  std::function<runtime::Task<quarl::Error>()> restart;
  // The user interface's own debug logger on (files in the fenra folder) or closed.
  std::function<void(bool on)> ui_logger;
  // The API server's logger at DEBUG into the fenra folder, or DISABLED; started, not awaited.
  std::function<void(bool on)> api_logger;
  // The two folders in the application-support directory.
  std::string tunnel_dir;  // "debug_tunnel_logs"
  std::string fenra_dir;   // "debug_fenra_logs"
  // Sends both folders with `reason` to the maker's log endpoint.
  std::function<runtime::Task<quarl::Error>(std::string reason)> upload;
  // The user's downloads folder; none on a platform without one.
  std::function<std::optional<std::string>()> downloads_dir;
  // Milliseconds since the epoch, for the name of the copy's folder.
  std::function<int64_t()> now_ms;
  // Where the copy runs, off the loop.
  runtime::BlockingPool* pool = nullptr;
  common::RootNotices* notices = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
};

// Copies the files of `sources` (in order; sub-folders and names beginning with "." left out)
// into the new folder "kivo_debug_logs_" + `now_ms` inside `downloads`, parents included.
// Returns the new folder's path. A source folder that does not exist adds nothing.
quarl::Result<std::string> CopyDebugLogs(const std::vector<std::string>& sources,
                                         const std::string& downloads, int64_t now_ms);

class DebugLogCubit : public runtime::Cubit<DebugLogState> {
 public:
  // Reads "enableDebugLog" once.
  DebugLogCubit(runtime::Loop& loop, DebugLogPorts ports);

  // Stores and shows the value, waits for the restart, then switches both loggers. A failed
  // restart ends it there (false): the stored value and the switch keep the new value, the
  // loggers stay as they were.
  runtime::Task<bool> Toggle(bool on);
  void StartToggle(bool on);

  // Turns debug logging off (restarting a connected core also when it was off already), then
  // removes the tunnel folder and the fenra folder with all they hold. Nothing is removed when
  // the restart fails; a failure while removing is not reported.
  runtime::Task<void> DeleteLogs();
  void StartDeleteLogs();

  // "Upload" once the dialog has closed: `reason` as typed, or none when it was cancelled. Marks
  // the upload busy, sends, tells how it went in the snack bar, clears the mark.
  runtime::Task<void> Upload(std::optional<std::string> reason);
  void StartUpload(std::optional<std::string> reason);

  // "Save to Download": copies both folders into a new folder of the downloads folder and shows
  // its path for 10 s; a failure is logged and shown. Returns the new folder's path.
  runtime::Task<quarl::Result<std::string>> SaveToDownload();
  void StartSaveToDownload();

 private:
  DebugLogPorts ports_;
};

}  // namespace corvane::settings

#pragma once

// The debug log entry as one holder: the switch that turns detailed logging of the core, the API
// server and the user interface on and off, and the removal of both debug log folders. The
// switch's value is stored first and survives the application; a connected core is restarted so
// that it runs at the level the value calls for. No GTK here.

#include "common/errors/errors.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <functional>
#include <string>

namespace corvane::settings {

struct DebugLogState {
  bool enabled = false;
  bool operator==(const DebugLogState&) const = default;
};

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
};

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

 private:
  DebugLogPorts ports_;
};

}  // namespace corvane::settings

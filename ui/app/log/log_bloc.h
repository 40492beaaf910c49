#pragma once

// The live connection log. One for the application, made at start-up and kept for the whole run.
// While the user has the log on and the core is connected it keeps one user-log stream open,
// turns each message into a new entry or an update of an earlier one, keeps the newest 1000
// entries in a ring, records the core's status changes between them and applies the user's
// filter. It stores the log's display switches and passes those that change what the core records
// to the core.
//
// Loop thread only. Log messages are handled strictly in order of arrival (one that waits for a
// handler's name holds back those behind it), so an entry is always in the ring before the
// updates that follow its message; updates address their session by `sid` when they write.

#include "ui/app/log/log_core.h"
#include "ui/app/log/log_entries.h"
#include "ui/common/notices.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"

#include <sigc++/connection.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::log {

struct LogState {
  bool enableLog = false;
  LogFilter filter;
  // The master ring itself while the filter is the default, else a ring of the entries it shows.
  // The ring changes in place, so every emission is a new state even when it hands over the same
  // ring again.
  std::shared_ptr<LogRing> logs;
  bool showApp = false;
  bool showHandler = false;
  bool showSessionOngoing = false;
  bool showRealtimeUsage = false;
  bool dismissSameRoute = true;
};

struct LogBlocInitialEvent {};
struct NewLogEvent {
  kivo::userlogger::UserLogMessage message;
};
struct SubstringChangedEvent {
  std::string text;
};
struct DirectPressedEvent {};
struct ProxyPressedEvent {};
struct RejectPressedEvent {};
struct ErrorOnlyPressedEvent {};
struct LogSwitchPressedEvent {
  bool value;
};
struct AppPressedEvent {
  bool value;
};
struct HandlerPressedEvent {
  bool value;
};
struct SessionOngoingPressedEvent {
  bool value;
};
struct RealtimeUsagePressedEvent {
  bool value;
};
struct DismissSameRoutePressedEvent {
  bool value;
};

class LogBloc final
    : public runtime::Bloc<LogState, LogBlocInitialEvent, NewLogEvent, SubstringChangedEvent,
                           DirectPressedEvent, ProxyPressedEvent, RejectPressedEvent,
                           ErrorOnlyPressedEvent, LogSwitchPressedEvent, AppPressedEvent,
                           HandlerPressedEvent, SessionOngoingPressedEvent,
                           RealtimeUsagePressedEvent, DismissSameRoutePressedEvent> {
 public:
  static constexpr runtime::Duration kRetryAfter = std::chrono::seconds(1);
  static constexpr runtime::Duration kSearchDebounce = std::chrono::milliseconds(500);
  static constexpr runtime::Duration kUsageEvery = std::chrono::milliseconds(250);

  LogBloc(runtime::Loop& loop, LogCore& core, pref_helper::PrefHelperExtension& prefs,
          common::RootNotices& notices);
  ~LogBloc() override;

  // Closes the log stream, then the holder.
  void Close() override;

  // For tests and the diagnostics: whether a stream is open, and whether a retry is pending.
  bool StreamOpen() const { return stream_ != nullptr; }
  bool RetryPending() const { return retry_.Active(); }

 private:
  void OnEngineStatus(tm::TmStatus status);
  bool ShouldHaveLogStream() const;
  runtime::Task<void> Subscribe();
  void OnStreamDone();
  void ScheduleRetry();
  void ClearLogStream();
  void DisconnectLogStream();

  runtime::Task<void> OnMessage(kivo::userlogger::UserLogMessage m);
  void AddNewLog(QuarlLog entry);
  // The newest session with this `sid` in the master ring, else -1.
  long FindSession(uint32_t sid) const;
  void UpdateSession(uint32_t sid, const SessionChanges& changes);
  void EmitAfterUpdate();
  std::shared_ptr<LogRing> Filtered(const LogFilter& filter) const;
  void EmitFilter(LogFilter filter);
  void AddStatus(tm::QuarlStatus status);
  void StartReset();

  LogState With(std::shared_ptr<LogRing> logs) const;

  LogCore& core_;
  pref_helper::PrefHelperExtension& prefs_;
  common::RootNotices& notices_;
  std::shared_ptr<LogRing> logs_;
  UserLogStream stream_;
  sigc::connection stream_values_;
  sigc::connection stream_done_;
  bool subscribing_ = false;
  bool error_shown_ = false;
  runtime::Timer retry_;
  std::optional<runtime::TimePoint> last_usage_emit_;
  uint64_t next_serial_ = 1;
  sigc::connection status_conn_;
};

}  // namespace corvane::log

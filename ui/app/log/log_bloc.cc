/*
 * Joins user events, engine status changes and the core's message stream into one log. A stream
 * message arrives as `NewLogEvent`, becomes an entry or an update in `OnMessage`, lands in the
 * master ring `logs_` and reaches listeners through `Emit`. The state holds that ring under the
 * default filter and a separate ring of copies otherwise, so adding and updating treat the two
 * cases apart. `Subscribe`, `OnStreamDone` and `ScheduleRetry` form a cycle that reopens the
 * stream while the engine is connected and the log is on.
 */
#include "ui/app/log/log_bloc.h"

#include "ui/utils/log.h"

#include <utility>

namespace corvane::log {
namespace {

using kivo::userlogger::UserLogMessage;
using runtime::Task;

utils::LoggerWrapper& Log() { return utils::Logger(); }

WallTime WallNow() { return quarl::clock::WallNow(); }

}  // namespace

LogBloc::LogBloc(runtime::Loop& loop, LogCore& core, pref_helper::PrefHelperExtension& prefs,
                 common::RootNotices& notices)
    : Bloc(loop, LogState{}),
      core_(core),
      prefs_(prefs),
      notices_(notices),
      logs_(std::make_shared<LogRing>(kLogCapacity)) {
  // The base starts with a state whose `logs` is null. This emission puts the ring in place before
  // a handler runs, as the handlers use `State().logs` without a check.
  LogState initial;
  initial.enableLog = prefs_.enableLog();
  initial.logs = logs_;
  initial.showApp = prefs_.showApp();
  initial.showHandler = prefs_.showHandler();
  initial.showSessionOngoing = prefs_.showSessionOngoing();
  initial.showRealtimeUsage = prefs_.showRealtimeUsage();
  initial.dismissSameRoute = prefs_.dismissSameRoute();
  Emit(std::move(initial));

  On<LogBlocInitialEvent>([this](LogBlocInitialEvent, Emitter) -> Task<void> {
    // Assigning to a sigc connection doesn't disconnect the old one, so a second initial event
    // would otherwise leave two listeners and record each status twice.
    status_conn_.disconnect();
    status_conn_ = core_.engineStatusStream().Listen(
        [this](const tm::TmStatusChange& change) { OnEngineStatus(change.status); });
    co_return;
  });
  On<NewLogEvent>([this](NewLogEvent e, Emitter) { return OnMessage(std::move(e.message)); },
                  runtime::Transformer::Sequential());
  // The debounce keeps only the newest text of a burst; the handler itself does not wait.
  On<SubstringChangedEvent>(
      [this](SubstringChangedEvent e, Emitter) -> Task<void> {
        LogFilter f = State().filter;
        f.substring = std::move(e.text);
        EmitFilter(std::move(f));
        co_return;
      },
      runtime::Transformer::Debounce(kSearchDebounce));
  On<DirectPressedEvent>([this](DirectPressedEvent, Emitter) -> Task<void> {
    // The filter is changed on a copy, and `EmitFilter` rebuilds the list from the master ring,
    // which is why entries hidden until now can come back.
    LogFilter f = State().filter;
    f.isDirectSelected = !f.isDirectSelected;
    EmitFilter(std::move(f));
    co_return;
  });
  On<ProxyPressedEvent>([this](ProxyPressedEvent, Emitter) -> Task<void> {
    LogFilter f = State().filter;
    f.isProxySelected = !f.isProxySelected;
    EmitFilter(std::move(f));
    co_return;
  });
  On<RejectPressedEvent>([this](RejectPressedEvent, Emitter) -> Task<void> {
    LogFilter f = State().filter;
    f.showReject = !f.showReject;
    EmitFilter(std::move(f));
    co_return;
  });
  On<ErrorOnlyPressedEvent>([this](ErrorOnlyPressedEvent, Emitter) -> Task<void> {
    LogFilter f = State().filter;
    f.errorOnly = !f.errorOnly;
    EmitFilter(std::move(f));
    co_return;
  });
  On<LogSwitchPressedEvent>([this](LogSwitchPressedEvent e, Emitter) -> Task<void> {
    // The preference is written first because `ShouldHaveLogStream` reads it and not the state;
    // `Subscribe` below would return at once if it still said off.
    prefs_.enableLog(e.value);
    logs_->Clear();
    LogState next =
        With(State().filter.isDefault() ? logs_ : std::make_shared<LogRing>(kLogCapacity));
    next.enableLog = e.value;
    Emit(std::move(next));
    // Without a connection there is no stream to change now; if the log is on, `OnEngineStatus`
    // subscribes once the engine connects.
    if (core_.engineStatus() != tm::TmStatus::connected) co_return;
    if (e.value) {
      Start(Subscribe(), "log subscribe");
      co_return;
    }
    // The stream is dropped before the wait, so what it would deliver while the core handles the
    // reset doesn't enter the emptied ring.
    DisconnectLogStream();
    quarl::Error err = co_await core_.resetUserLogging(false, false, false, false);
    if (err) Log().D("reset user logging error", err.Message());
  });
  On<AppPressedEvent>([this](AppPressedEvent e, Emitter) -> Task<void> {
    prefs_.setShowApp(e.value);
    LogState next = State();
    next.showApp = e.value;
    Emit(std::move(next));
    // `StartReset` reads the switches from the state, so the new value must be emitted before this
    // call.
    StartReset();
    co_return;
  });
  // The core needs no reset, since names are looked up on this side when a route message arrives.
  // Sessions logged while the switch was off stay unnamed.
  On<HandlerPressedEvent>([this](HandlerPressedEvent e, Emitter) -> Task<void> {
    prefs_.setShowHandler(e.value);
    LogState next = State();
    next.showHandler = e.value;
    Emit(std::move(next));
    co_return;
  });
  On<SessionOngoingPressedEvent>([this](SessionOngoingPressedEvent e, Emitter) -> Task<void> {
    prefs_.setShowSessionOngoing(e.value);
    LogState next = State();
    next.showSessionOngoing = e.value;
    Emit(std::move(next));
    StartReset();
    co_return;
  });
  On<RealtimeUsagePressedEvent>([this](RealtimeUsagePressedEvent e, Emitter) -> Task<void> {
    prefs_.setShowRealtimeUsage(e.value);
    LogState next = State();
    next.showRealtimeUsage = e.value;
    Emit(std::move(next));
    StartReset();
    co_return;
  });
  On<DismissSameRoutePressedEvent>([this](DismissSameRoutePressedEvent e, Emitter) -> Task<void> {
    prefs_.setDismissSameRoute(e.value);
    LogState next = State();
    next.dismissSameRoute = e.value;
    Emit(std::move(next));
    co_return;
  });

  Add(LogBlocInitialEvent{});
}

// Covers a bloc destroyed without `Close`. Running both does no harm: the connections are already
// cut and `ClearLogStream` skips a null stream.
LogBloc::~LogBloc() {
  status_conn_.disconnect();
  DisconnectLogStream();
}

void LogBloc::Close() {
  status_conn_.disconnect();
  DisconnectLogStream();
  Bloc::Close();
}

LogState LogBloc::With(std::shared_ptr<LogRing> logs) const {
  LogState next = State();
  next.logs = std::move(logs);
  return next;
}

void LogBloc::OnEngineStatus(tm::TmStatus status) {
  Log().D([status] { return "log tm status changed: " + std::string(tm::TmStatusName(status)); });
  if (!State().enableLog) return;
  switch (status) {
    case tm::TmStatus::disconnected:
      DisconnectLogStream();
      AddStatus(tm::QuarlStatus::disconnected);
      break;
    case tm::TmStatus::connecting:
      AddStatus(tm::QuarlStatus::connecting);
      break;
    case tm::TmStatus::connected:
      Start(Subscribe(), "log subscribe");
      AddStatus(tm::QuarlStatus::connected);
      break;
    case tm::TmStatus::disconnecting:
      DisconnectLogStream();
      AddStatus(tm::QuarlStatus::disconnecting);
      break;
    // No entry, and an open stream is left alone. A retry that comes due in these states opens
    // nothing, because `ShouldHaveLogStream` asks for `connected`.
    case tm::TmStatus::reconnecting:
    case tm::TmStatus::unknown:
      break;
  }
}

void LogBloc::AddStatus(tm::QuarlStatus status) {
  logs_->Add(StatusEntry{tm::QuarlStatusLog{WallNow(), status}, next_serial_++});
  // A filter other than the default never shows status entries.
  Emit(With(State().logs));
}

bool LogBloc::ShouldHaveLogStream() const {
  return core_.engineStatus() == tm::TmStatus::connected && prefs_.enableLog();
}

Task<void> LogBloc::Subscribe() {
  // A status change, the switch and the retry timer can all lead here. `subscribing_` covers the
  // wait below, during which `stream_` is still null and a second call would open another stream.
  if (stream_ || subscribing_ || IsClosed() || !ShouldHaveLogStream()) co_return;
  retry_.Cancel();
  subscribing_ = true;
  Log().D("subscribing to log stream");
  quarl::Result<UserLogStream> got = co_await core_.userLogStream();
  if (!got) {
    Log().E("subscribe error: " + got.error().Message());
    // One notice per series of failures: the flag stays set through the retries and is cleared
    // when a stream opens.
    if (!error_shown_) {
      error_shown_ = true;
      notices_.snack(got.error().Message());
    }
    ScheduleRetry();
    subscribing_ = false;
    co_return;
  }
  UserLogStream stream = std::move(*got);
  // The engine, the switch or the bloc itself may have changed during the wait, so the conditions
  // are checked again and an unwanted stream is cancelled.
  if (!ShouldHaveLogStream() || IsClosed() || stream_) {
    stream->Cancel();
    subscribing_ = false;
    co_return;
  }
  Log().D("log stream connected");
  error_shown_ = false;
  stream_ = std::move(stream);
  stream_values_ =
      stream_->Values().Listen([this](const UserLogMessage& m) { Add(NewLogEvent{m}); });
  // The stream is still emitting its end: it is let go on the next turn, not inside its signal.
  stream_done_ = stream_->Values().OnDone([this] {
    runtime::OwnerRef alive = Owner();
    GetLoop().Post([this, alive] {
      if (!alive.expired()) OnStreamDone();
    });
  });
  subscribing_ = false;
}

void LogBloc::OnStreamDone() {
  // This runs a turn after the end, when `stream_` may be gone or already be a newer, open one,
  // which must be left alone.
  if (!stream_ || !stream_->Values().IsClosed()) return;
  // Copied out first, because `ClearLogStream` destroys the stream it is read from.
  const std::optional<quarl::Error> failure = stream_->Failure();
  ClearLogStream();
  if (!failure) {
    Log().D("log stream done");
    ScheduleRetry();
    return;
  }
  // Our own cancellation ends the stream with code 1; it is no failure to report or retry.
  if (grpc_bridge::CodeOf(*failure) == grpc::StatusCode::CANCELLED) return;
  Log().E("log stream error: " + failure->Message());
  ScheduleRetry();
}

void LogBloc::ScheduleRetry() {
  retry_.Cancel();
  if (!ShouldHaveLogStream() || IsClosed()) return;
  retry_ = GetLoop().After(kRetryAfter, [this] {
    // A second has passed since the retry was planned, so both conditions are asked again.
    if (ShouldHaveLogStream() && !IsClosed()) Start(Subscribe(), "log subscribe");
  });
}

void LogBloc::ClearLogStream() {
  // The listeners go before `Cancel`, so the end that cancelling causes can't reach the done
  // handler.
  stream_values_.disconnect();
  stream_done_.disconnect();
  if (stream_) stream_->Cancel();
  stream_.reset();
}

void LogBloc::DisconnectLogStream() {
  retry_.Cancel();
  ClearLogStream();
}

void LogBloc::StartReset() {
  const LogState& s = State();
  // All inputs are parameters and none are captures: the closure dies when this function returns,
  // while the coroutine may still be waiting, and only parameters live on in its frame.
  auto reset = [](LogCore& core, bool enable, bool app, bool end, bool usage) -> Task<void> {
    quarl::Error err = co_await core.resetUserLogging(enable, app, end, usage);
    if (err) Log().D("reset user logging error", err.Message());
  };
  Start(reset(core_, s.enableLog, s.showApp, s.showSessionOngoing, s.showRealtimeUsage),
        "reset user logging");
}

Task<void> LogBloc::OnMessage(UserLogMessage m) {
  switch (m.message_case()) {
    case UserLogMessage::kRouteMessage: {
      std::optional<std::string> name;
      if (State().showHandler) name = co_await core_.getHandlerName(m.route_message().tag());
      SessionInfo entry = SessionInfo::FromRoute(m.route_message(), std::move(name));
      // Taken after the wait, since a status entry can be added meanwhile; this keeps serials
      // rising along the ring. A session dismissed below uses up its number, so gaps can occur.
      entry.serial = next_serial_++;
      if (State().dismissSameRoute) {
        // Only the newest entry of the shown ring counts. Two sessions in a row to a.com with tag
        // 7 give one entry; a refusal shown between them makes `get_if` null and both are kept.
        if (const QuarlLog* newest = State().logs->Last()) {
          const auto* last = std::get_if<SessionInfo>(newest);
          if (last != nullptr && last->dst == entry.dst && last->tag == entry.tag) co_return;
        }
      }
      AddNewLog(std::move(entry));
      co_return;
    }
    case UserLogMessage::kRejectMessage:
      AddNewLog(RejectEntry::FromReject(m.reject_message(), next_serial_++));
      co_return;
    case UserLogMessage::kSessionError: {
      const auto& e = m.session_error();
      // The session may have been dismissed or pushed out of the full ring; then nothing changes
      // and nothing is emitted.
      if (FindSession(e.sid()) < 0) co_return;
      UpdateSession(e.sid(), SessionChanges{.up = e.up(),
                                            .down = e.down(),
                                            .error = e.message(),
                                            .resolver = e.dns(),
                                            .ended = true});
      EmitAfterUpdate();
      co_return;
    }
    case UserLogMessage::kFallback: {
      // `f` points into `m`, which the coroutine's frame owns, so it stays valid across the wait
      // below.
      const auto& f = m.fallback();
      Log().D("fallback: " + f.tag());
      if (FindSession(f.sid()) < 0) co_return;
      std::string name = co_await core_.getHandlerName(f.tag());
      // The ring may have moved on while the name was looked up: address the session again.
      UpdateSession(f.sid(), SessionChanges{.fallbackTag = f.tag(), .fallbackHandlerName = name});
      EmitAfterUpdate();
      co_return;
    }
    case UserLogMessage::kSessionEnd: {
      const auto& e = m.session_end();
      if (FindSession(e.sid()) < 0) co_return;
      UpdateSession(e.sid(), SessionChanges{.up = e.up(), .down = e.down(), .ended = true});
      EmitAfterUpdate();
      co_return;
    }
    case UserLogMessage::kSessionUsage: {
      const auto& u = m.session_usage();
      // The counts are stored even when the emission is skipped below, so the next update starts
      // from current figures.
      if (FindSession(u.sid()) >= 0) {
        UpdateSession(u.sid(), SessionChanges{.up = u.up(), .down = u.down()});
      }
      if (!State().showRealtimeUsage) co_return;
      const runtime::TimePoint now = GetLoop().Now();
      // One clock serves all sessions: with messages at 0, 100, 200 and 300 ms, those at 0 and 300
      // emit.
      if (last_usage_emit_ && now - *last_usage_emit_ < kUsageEvery) co_return;
      last_usage_emit_ = now;
      EmitAfterUpdate();
      co_return;
    }
    case UserLogMessage::kErrorMessage:
    case UserLogMessage::MESSAGE_NOT_SET:
      co_return;
  }
}

void LogBloc::AddNewLog(QuarlLog entry) {
  const LogFilter& filter = State().filter;
  if (filter.isDefault()) {
    logs_->Add(std::move(entry));
    Emit(With(logs_));
    return;
  }
  const bool shown = filter.show(entry);
  // The shown ring gets a copy before the entry is moved into the master ring; the other order
  // would copy a moved-from entry.
  if (shown) State().logs->Add(entry);
  logs_->Add(std::move(entry));
  if (shown) Emit(With(State().logs));
}

long LogBloc::FindSession(uint32_t sid) const {
  return logs_->IndexOfBackwardsFunction([sid](const QuarlLog& e) {
    const auto* s = std::get_if<SessionInfo>(&e);
    return s != nullptr && s->sid == sid;
  });
}

void LogBloc::UpdateSession(uint32_t sid, const SessionChanges& changes) {
  const long i = FindSession(sid);
  if (i < 0) return;
  // `old` refers to the slot being replaced; `copyWith` has built the whole new entry before `Set`
  // writes over it.
  const auto& old = std::get<SessionInfo>(*logs_->At(static_cast<size_t>(i)));
  logs_->Set(static_cast<size_t>(i), old.copyWith(changes));
}

std::shared_ptr<LogRing> LogBloc::Filtered(const LogFilter& filter) const {
  // The master ring has the same capacity, so the copies fit and keep their order.
  auto ring = std::make_shared<LogRing>(kLogCapacity);
  for (const QuarlLog& e : *logs_) {
    if (filter.show(e)) ring->Add(e);
  }
  return ring;
}

void LogBloc::EmitAfterUpdate() {
  const LogFilter& filter = State().filter;
  // A filtered ring holds copies, so a change in the master ring shows only after a rebuild. The
  // rebuild can also bring a session into view, such as one that gains an error under errors only.
  Emit(With(filter.isDefault() ? logs_ : Filtered(filter)));
}

void LogBloc::EmitFilter(LogFilter filter) {
  // The ring is built while `filter` is still whole, as the next line moves it away.
  LogState next = With(filter.isDefault() ? logs_ : Filtered(filter));
  next.filter = std::move(filter);
  Emit(std::move(next));
}

}  // namespace corvane::log

/*
 * Turns the core's status changes into the opening and closing of a single realm stream, and
 * passes what arrives on to listeners. Opening is asynchronous, so each attempt carries the epoch
 * it began with and gives its stream up if the epoch has moved on by the time it resumes. The same
 * number guards the delayed clean-up after a stream ends.
 */
#include "ui/app/realm_server/realm_server_status_notifier.h"

#include "ui/app/controller/quarl_controller.h"
#include "ui/utils/log.h"

namespace corvane::realm_server {

using kivo::grpcservice::RealmServerStatus;
using runtime::Task;

runtime::BehaviorSubject<tm::QuarlStatus>& ControllerRealmStatusCore::statusStream() {
  return c_.statusStream();
}

tm::QuarlStatus ControllerRealmStatusCore::status() const { return c_.status(); }

Task<quarl::Result<RealmStatusStream>> ControllerRealmStatusCore::realmStatusStream() {
  return c_.realmStatusStream();
}

RealmServerStatusNotifier::RealmServerStatusNotifier(runtime::Loop& loop, RealmStatusCore& core,
                                                     pref_helper::PrefHelperExtension& prefs)
    : Notifier(loop), core_(core), prefs_(prefs) {
  // The subject repeats its latest status to a new listener: a core connected already starts
  // the stream here.
  status_conn_ = core_.statusStream().Listen([this](const tm::QuarlStatus& s) { OnStatus(s); });
}

RealmServerStatusNotifier::~RealmServerStatusNotifier() { dispose(); }

// Can be called ahead of the destructor, which then finds disposed_ set and does nothing. The last
// status is kept and listeners are not told.
void RealmServerStatusNotifier::dispose() {
  if (disposed_) return;
  disposed_ = true;
  status_conn_.disconnect();
  ++epoch_;
  StopStream();
}

// Statuses other than connected and disconnected leave stream and status alone. On a disconnect
// the status is cleared before listeners are told, so they read none.
void RealmServerStatusNotifier::OnStatus(tm::QuarlStatus status) {
  if (status == tm::QuarlStatus::connected) {
    const uint64_t epoch = ++epoch_;
    if (realmEnabled()) Start(StartStream(epoch), "realm status stream");
    return;
  }
  if (status != tm::QuarlStatus::disconnected) return;
  ++epoch_;
  StopStream();
  status_.reset();
  NotifyListeners();
}

// A failure to open is only logged: nothing retries before the next connect.
Task<void> RealmServerStatusNotifier::StartStream(uint64_t epoch) {
  StopStream();
  auto got = co_await core_.realmStatusStream();
  if (!got) {
    utils::Logger().E("failed to start realm server status stream", got.error().Message());
    co_return;
  }
  RealmStatusStream stream = std::move(*got);
  // Disconnected, connected again or disposed while it was opening.
  if (epoch != epoch_ || disposed_) {
    stream->Cancel();
    co_return;
  }
  StopStream();
  stream_ = std::move(stream);
  utils::Logger().D("started realm server status stream");
  values_conn_ = stream_->Values().Listen([this](const RealmServerStatus& s) {
    utils::Logger().D("received realm server status: " + s.ShortDebugString());
    status_ = s;
    NotifyListeners();
  });
  error_conn_ = stream_->OnError([](const quarl::Error& e) {
    utils::Logger().E("failed to listen to realm server status stream", e.Message());
  });
  done_conn_ = stream_->Values().OnDone([this, epoch] {
    utils::Logger().D("stopped realm server status stream");
    runtime::OwnerRef alive = Owner();
    // Let go of the stream on the next turn, not inside its own end signal.
    GetLoop().Post([this, alive, epoch] {
      // Expiry is tested first, since reading epoch_ needs a living notifier. If a stream of epoch
      // 3 ends and a disconnect makes it 4 before this runs, the newer state is left alone.
      if (!alive.expired() && epoch == epoch_) StopStream();
    });
  });
}

// Listeners are detached before the cancel, so nothing it sets off comes back here. Works with no
// stream open, and leaves status_ to the callers.
void RealmServerStatusNotifier::StopStream() {
  values_conn_.disconnect();
  error_conn_.disconnect();
  done_conn_.disconnect();
  if (stream_) stream_->Cancel();
  stream_.reset();
}

}  // namespace corvane::realm_server

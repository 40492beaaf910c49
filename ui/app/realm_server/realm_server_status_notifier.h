#pragma once

// Follows the registration of this device's realm server while the core is connected: on each
// "connected" (with the realm server enabled) it opens the core's realm status stream and keeps
// the last status it received; on "disconnected" it closes the stream and forgets the status.
// The switch is read at connect only: the inbound exists in the core's configuration of that
// start, so enabling while connected waits for the next start. A stream that fails keeps the
// last status (the card stays as it was rather than blinking).
//
// Loop thread only. One for the run, made by the shell.

#include "common/errors/errors.h"
#include "kivo/grpcservice/grpcservice.pb.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/grpc_bridge/grpc_bridge.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"
#include "ui/tm/quarl_status.h"

#include <sigc++/connection.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::controller {
class QuarlController;
}

namespace corvane::realm_server {

using RealmStatusStream =
    std::unique_ptr<grpc_bridge::ServerStream<kivo::grpcservice::RealmServerStatus>>;

// What the notifier needs of the core's controller.
class RealmStatusCore {
 public:
  virtual ~RealmStatusCore() = default;
  virtual runtime::BehaviorSubject<tm::QuarlStatus>& statusStream() = 0;
  virtual tm::QuarlStatus status() const = 0;
  virtual runtime::Task<quarl::Result<RealmStatusStream>> realmStatusStream() = 0;
};

class ControllerRealmStatusCore final : public RealmStatusCore {
 public:
  explicit ControllerRealmStatusCore(controller::QuarlController& c) : c_(c) {}
  runtime::BehaviorSubject<tm::QuarlStatus>& statusStream() override;
  tm::QuarlStatus status() const override;
  runtime::Task<quarl::Result<RealmStatusStream>> realmStatusStream() override;

 private:
  controller::QuarlController& c_;
};

class RealmServerStatusNotifier final : public runtime::Notifier {
 public:
  RealmServerStatusNotifier(runtime::Loop& loop, RealmStatusCore& core,
                            pref_helper::PrefHelperExtension& prefs);
  ~RealmServerStatusNotifier() override;

  bool realmEnabled() const { return prefs_.realmServerEnabled(); }
  // The last status received since the last connect; none before the first and after a
  // disconnect.
  const std::optional<kivo::grpcservice::RealmServerStatus>& status() const { return status_; }
  bool StreamOpen() const { return stream_ != nullptr; }
  void dispose();

 private:
  void OnStatus(tm::QuarlStatus status);
  runtime::Task<void> StartStream(uint64_t epoch);
  void StopStream();

  RealmStatusCore& core_;
  pref_helper::PrefHelperExtension& prefs_;
  std::optional<kivo::grpcservice::RealmServerStatus> status_;
  RealmStatusStream stream_;
  // Moves on at each connect, disconnect and disposal: a stream that opens after one of them is
  // not wanted any more.
  uint64_t epoch_ = 0;
  bool disposed_ = false;
  sigc::connection status_conn_;
  sigc::connection values_conn_;
  sigc::connection error_conn_;
  sigc::connection done_conn_;
};

}  // namespace corvane::realm_server

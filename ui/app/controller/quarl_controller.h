#pragma once

// The user interface's one owner of the core's life. Every screen that starts, stops, restarts or
// watches the core goes through `QuarlController`: it turns the platform's status into the
// user-facing `QuarlStatus` (adding `preparing`), decides whether a start runs the root process,
// points the desktop's proxy settings at the core in system-proxy mode, flushes the system DNS
// cache after a start, keeps one control channel to the running core ("grpc.sock"), follows the
// core's `Communicate` events, watches the rule-set tables so that edits reach a running core, and
// relays the user's live changes to it.
//
// Loop thread only. The operations are tasks; those that configure the running core send their
// call only while the core is connected (and, for selectors, only for the routing mode in force);
// otherwise they do nothing and the change takes effect at the next start.

#include "common/errors/errors.h"
#include "kivo/grpcservice/grpcservice.grpc.pb.h"
#include "kivo/sysproxy/sysproxy.pb.h"
#include "ui/app/controller/config_builder.h"
#include "ui/common/notices.h"
#include "ui/data/database/app_database.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/grpc_bridge/grpc_bridge.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"
#include "ui/tm/quarl_status.h"
#include "ui/tm/tm.h"

#include <sigc++/connection.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::controller {

using QuarlStatus = tm::QuarlStatus;
using Stub = kivo::grpcservice::GrpcService::Stub;

// The sudo password dialog's answer.
struct SudoAnswer {
  std::string password;
  bool remember = false;
};

// The questions a start may ask.
class ControllerDialogs {
 public:
  virtual ~ControllerDialogs() = default;
  // The reverse-path notice; true for "Okay", false for "Cancel".
  virtual runtime::Task<bool> rpmNotice() = 0;
  // The sudo password dialog; none when closed without a password.
  virtual runtime::Task<std::optional<SudoAnswer>> sudoPassword() = 0;
};

// The desktop's proxy settings.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual runtime::Task<quarl::Error> setSystemProxy(kivo::sysproxy::SysProxyConfig config) = 0;
  virtual runtime::Task<quarl::Error> removeSystemProxy() = 0;
};

// A password kept in one buffer for the run: wiped when replaced and when the holder goes, never
// written to disk or to a log.
class RememberedSecret {
 public:
  RememberedSecret() = default;
  RememberedSecret(const RememberedSecret&) = delete;
  RememberedSecret& operator=(const RememberedSecret&) = delete;
  ~RememberedSecret() { Wipe(); }
  void Set(const std::string& value);
  void Wipe();
  const std::optional<std::string>& Get() const { return value_; }

 private:
  std::optional<std::string> value_;
};

struct ControllerDeps {
  runtime::Loop& loop;
  tm::TmPlatform& platform;
  ConfigBuilder& config;
  pref_helper::PrefHelperExtension& prefs;
  common::RootNotices& notices;
  ControllerDialogs& dialogs;
  SystemProxy& proxy;
  // The DNS-cache flush runs its programs through this runner, on `blocking`.
  runtime::CommandRunner& commands;
  runtime::BlockingPool& blocking;
  // "grpc.sock" in the application-support folder, and the "config" file.
  std::string socket_path;
  std::string config_path;
  // Whether the system is RPM-based; whether the interface runs as root.
  std::function<bool()> is_rpm;
  std::function<bool()> is_admin;
  // Writes the built-in simplified geo files.
  std::function<runtime::Task<quarl::Error>()> write_static_geo;
  // The application database (none before it is open); its rule-set tables are watched.
  std::function<database::AppDatabase*()> database;
  // Announces subscription changes; may be absent.
  runtime::Notifier* subscription_updater = nullptr;
};

class QuarlController {
 public:
  explicit QuarlController(ControllerDeps deps);
  ~QuarlController();
  QuarlController(const QuarlController&) = delete;
  QuarlController& operator=(const QuarlController&) = delete;

  // Lifecycle.
  runtime::Task<quarl::Error> start();
  runtime::Task<quarl::Error> stop();
  runtime::Task<quarl::Error> restart();
  runtime::Task<quarl::Error> changeInboundMode();
  runtime::Task<quarl::Error> stopIfConnected();
  runtime::Task<void> beforeExitCleanup();
  runtime::Task<void> waitForConnectedIfConnecting();

  QuarlStatus status() const { return *status_.Value(); }
  runtime::BehaviorSubject<QuarlStatus>& statusStream() { return status_; }
  runtime::BehaviorSubject<kivo::grpcservice::HandlerBeingUsed>& handlerBeingUsedStream() {
    return handler_being_used_;
  }
  bool systemProxySet() const { return system_proxy_set_; }
  bool hasRememberedPassword() const { return remembered_.Get().has_value(); }

  // The node list's holder hears of updated handlers through this (none: nobody listens).
  void setHandlerUpdatedListener(std::function<void(int64_t id)> listener) {
    handler_updated_ = std::move(listener);
  }

  // The control channel.
  runtime::Task<quarl::Result<std::shared_ptr<Stub>>> getQuarlClient();
  template <class T>
  using Stream = std::unique_ptr<grpc_bridge::ServerStream<T>>;
  runtime::Task<quarl::Result<Stream<kivo::userlogger::UserLogMessage>>> userLogStream();
  runtime::Task<quarl::Result<Stream<kivo::grpcservice::StatsResponse>>> outboundStatsStream(
      uint32_t interval_seconds);
  runtime::Task<quarl::Result<Stream<kivo::grpcservice::RealmServerStatus>>> realmStatusStream();
  runtime::Task<quarl::Result<std::map<std::string, std::vector<std::string>>>> selectedHandlers();
  runtime::Task<quarl::Result<std::vector<std::string>>> outboundHandlers();
  runtime::Task<quarl::Result<uint32_t>> rttTest(std::string address, uint32_t port);

  // Live changes.
  runtime::Task<quarl::Error> notifyHandlerChange();
  runtime::Task<quarl::Error> handlerSelectedChange();
  runtime::Task<quarl::Error> handlerAdded();
  runtime::Task<quarl::Error> handlersRemoved();
  runtime::Task<void> updateHandlerSpeed(std::string tag, int32_t speed);
  runtime::Task<quarl::Error> selectorBalancingStrategyChange(
      std::string tag, kivo::router::SelectorConfig::BalanceStrategy strategy);
  runtime::Task<quarl::Error> selectorSelectStrategyOrLandhandlerChange(
      kivo::router::SelectorConfig selector);
  runtime::Task<quarl::Error> selectorFilterChange(kivo::router::SelectorConfig selector);
  runtime::Task<quarl::Error> selectorRemove(std::string tag);
  runtime::Task<quarl::Error> routingModeChange();
  runtime::Task<quarl::Error> resetUserLogging(bool enable, bool app_id, bool session_end,
                                               bool realtime_usage);
  runtime::Task<quarl::Error> setFakeDns(bool enable);
  runtime::Task<void> addGeoDomain(std::string domain_set_name, kivo::common::geo::Domain domain);
  runtime::Task<void> removeGeoDomain(std::string domain_set_name,
                                      kivo::common::geo::Domain domain);
  runtime::Task<void> setSubscriptionAutoUpdate(bool enable);
  runtime::Task<void> setSubscriptionInterval(int32_t interval);
  runtime::Task<void> onSystemProxyChange();

  // The DNS-cache flush of a start (public for its own tests).
  runtime::Task<void> flushDnsCache(std::optional<std::string> password);

  // The tables whose edits reach a running core, in the order they are watched.
  static constexpr std::array<const char*, 6> kWatchedTables = {"atomic_domain_sets",
                                                                "great_domain_sets",
                                                                "atomic_ip_sets",
                                                                "great_ip_sets",
                                                                "cidrs",
                                                                "apps"};

 private:
  void OnPlatformStatus(tm::TmStatus status);
  void Publish(QuarlStatus status) { status_.Add(status); }
  bool Connected() const;
  runtime::Task<bool> ConnectedAfterWait();
  runtime::Task<quarl::Error> StartSteps();
  runtime::Task<void> WaitForPlatformDisconnected();
  void OpenCommunicate();
  void CancelCommunicate();
  void OnCommunicate(const kivo::grpcservice::CommunicateMessage& m);
  void StartTableWatches();
  void CancelTableWatches();
  runtime::Task<void> UpdateGeo();
  runtime::Task<quarl::Error> RebuildConfig();
  runtime::Task<bool> IsCurrentModeSelector(std::string tag);
  void StopWithoutWaiting();
  void DropClient();
  void Snack(const std::string& text, std::optional<runtime::Duration> d = std::nullopt) {
    notices_.snack(text, d);
  }
  std::string Text(l10n::TextId id) const;

  runtime::Loop& loop_;
  tm::TmPlatform& platform_;
  ConfigBuilder& config_;
  pref_helper::PrefHelperExtension& prefs_;
  common::RootNotices& notices_;
  ControllerDialogs& dialogs_;
  SystemProxy& proxy_;
  runtime::CommandRunner& commands_;
  runtime::BlockingPool& blocking_;
  std::string socket_path_;
  std::string config_path_;
  std::function<bool()> is_rpm_;
  std::function<bool()> is_admin_;
  std::function<runtime::Task<quarl::Error>()> write_static_geo_;
  std::function<database::AppDatabase*()> database_;
  std::function<void(int64_t)> handler_updated_;

  bool system_proxy_set_ = false;
  // Counts the stops begun: a start that was pointing the desktop at the core when one began
  // takes the setting back itself, since the stop found nothing to remove yet.
  uint64_t stops_begun_ = 0;
  // Whether a start is between its first step and its last: the core may be connected while the
  // start still points the desktop at it.
  runtime::BehaviorSubject<bool> starting_{false};
  runtime::BehaviorSubject<QuarlStatus> status_{QuarlStatus::unknown};
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<Stub> client_;
  uint32_t grpc_port_ = 0;
  RememberedSecret remembered_;
  Stream<kivo::grpcservice::CommunicateMessage> communicate_;
  runtime::Timer communicate_retry_;
  runtime::BehaviorSubject<kivo::grpcservice::HandlerBeingUsed> handler_being_used_;
  std::array<std::optional<database::WatchHandle>, 6> watches_;
  bool restarting_ = false;
  // A restart was asked for while one ran; the running one makes one more cycle.
  bool restart_again_ = false;
  // The platform's last change delivered since the current start called it, if any.
  std::optional<tm::TmStatus> platform_seen_;
  sigc::connection platform_conn_;
  sigc::connection updater_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::controller

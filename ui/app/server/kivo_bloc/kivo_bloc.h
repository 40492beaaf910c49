#pragma once

// The Kivo server program on one of the user's servers, while its detail is open: a status read
// every 10 seconds (installed, version, uptime, memory), the service operations and their
// outcome, a working copy of its configuration that the editor changes and saves, and turning one
// of its inbounds into nodes.
//
// Handlers run concurrently (a refresh may land while an operation or a save runs), so each
// re-reads the current state after every remote call and acts only while it is still installed;
// an operation publishes its final state from the one it began with. After `Close` nothing is
// published and the timer is gone.

#include "common/errors/errors.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/server.pb.h"
#include "ui/app/server/server_api/server_gateway.h"
#include "ui/common/notices.h"
#include "ui/data/database/records.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::kivo_bloc {

using quarl::Error;
using quarl::Result;

struct KivoLoadingState {
  bool operator==(const KivoLoadingState&) const = default;
};
struct KivoNotInstalledState {
  bool operator==(const KivoNotInstalledState&) const = default;
};
struct KivoErrorState {
  std::string message;
  bool operator==(const KivoErrorState&) const = default;
};
struct KivoInstalledState {
  std::string version;
  std::optional<std::chrono::seconds> uptime;
  std::optional<double> memory;  // MB
  std::optional<kivo::ServerConfig> config;
  bool configUnsaved = false;
  bool isSavingConfig = false;
  std::optional<std::string> operationInProgress;
  std::optional<std::string> lastError;
  bool operator==(const KivoInstalledState& o) const;
};
using KivoState =
    std::variant<KivoLoadingState, KivoNotInstalledState, KivoErrorState, KivoInstalledState>;

enum class KivoOperation { start, stop, restart, update, uninstall };
std::string_view OperationName(KivoOperation op);

// The time from the instant `text` names (decimal seconds since the Unix epoch, white space
// around it allowed) to `now`; none for any other text.
std::optional<std::chrono::seconds> durationUntilNow(std::string_view text,
                                                     std::chrono::system_clock::time_point now);

// Where the outcome of an operation is shown (a dialog over the root navigator).
class KivoDialogs {
 public:
  virtual ~KivoDialogs() = default;
  // `error`: none on success.
  virtual void ShowOperationResult(KivoOperation op, std::optional<std::string> error) = 0;
};

// The node list: the new nodes go into `group` (the server's name), never replacing any.
class NodeSink {
 public:
  virtual ~NodeSink() = default;
  virtual void AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs,
                           std::string group) = 0;
};

inline constexpr std::chrono::seconds kRefreshEvery{10};

class KivoBloc final : public runtime::Cubit<KivoState> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  KivoBloc(runtime::Loop& loop, server_api::ServerGateway& gateway, database::SshServer row,
           common::RootNotices& notices, KivoDialogs& dialogs, NodeSink& nodes,
           Clock now = std::chrono::system_clock::now);
  ~KivoBloc() override;

  // KivoBlocInitialEvent: the 10 s timer, and a refresh at once.
  void Initial();
  void Refresh();
  void Operate(KivoOperation op);
  void AddInbound(kivo::inbound::ProxyInboundConfig inbound);
  void AddMultiInbound(kivo::inbound::MultiProxyInboundConfig inbound);
  void EditInbound(size_t index, kivo::inbound::ProxyInboundConfig inbound);
  void EditMultiInbound(size_t index, kivo::inbound::MultiProxyInboundConfig inbound);
  void RemoveInbound(std::string tag);
  void RemoveMultiInbound(std::string tag);
  void SetLoggerConfig(kivo::log::LoggerConfig log);
  void SaveConfig();
  void ReloadConfig();
  void DiscardChanges();
  void AddToNodes(
      std::variant<kivo::inbound::ProxyInboundConfig, kivo::inbound::MultiProxyInboundConfig>
          inbound);
  void Close() override;

  const database::SshServer& row() const { return row_; }

 private:
  const KivoInstalledState* Installed() const { return std::get_if<KivoInstalledState>(&State()); }
  void Edit(const std::function<void(kivo::ServerConfig&)>& change);
  void Publish(KivoState s);
  runtime::Task<void> RefreshTask();
  runtime::Task<void> OperateTask(KivoOperation op);
  runtime::Task<void> SaveTask();
  runtime::Task<void> ReadConfigTask(bool discard);
  runtime::Task<void> AddToNodesTask(
      std::variant<kivo::inbound::ProxyInboundConfig, kivo::inbound::MultiProxyInboundConfig> in);

  server_api::ServerGateway& gateway_;
  database::SshServer row_;
  common::RootNotices& notices_;
  KivoDialogs& dialogs_;
  NodeSink& nodes_;
  Clock now_;
  std::optional<kivo::ServerConfig> reference_;
  runtime::Timer timer_;
  bool active_ = true;
};

}  // namespace corvane::kivo_bloc

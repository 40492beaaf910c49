#pragma once

// What the connection log needs of the running core and of the node table: the engine's status,
// the user-log stream, the reset of what the core records, and the display names of handlers.
// The application answers it with the controller, the platform and the outbound repository
// (`ControllerLogCore`); tests with a scripted stand-in.

#include "common/errors/errors.h"
#include "kivo/userlogger/userlogger.pb.h"
#include "ui/runtime/grpc_bridge/grpc_bridge.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"
#include "ui/tm/tm.h"

#include <functional>
#include <memory>
#include <string>

namespace corvane::controller {
class QuarlController;
}
namespace corvane::outbound_repo {
class OutboundRepo;
}

namespace corvane::log {

using UserLogStream = std::unique_ptr<grpc_bridge::ServerStream<kivo::userlogger::UserLogMessage>>;

class LogCore {
 public:
  virtual ~LogCore() = default;
  // The engine's status now, and its changes (a change equal to the one before is dropped).
  virtual tm::TmStatus engineStatus() const = 0;
  virtual runtime::Subject<tm::TmStatusChange>& engineStatusStream() = 0;
  virtual runtime::Task<quarl::Result<UserLogStream>> userLogStream() = 0;
  // Does nothing while the core is not connected.
  virtual runtime::Task<quarl::Error> resetUserLogging(bool enable, bool app_id, bool session_end,
                                                       bool realtime_usage) = 0;
  // Never fails: a handler that cannot be named comes back as its tag.
  virtual runtime::Task<std::string> getHandlerName(std::string tag) = 0;
};

class ControllerLogCore final : public LogCore {
 public:
  // The repository is reached at its first use: the log is made at start, before the database.
  ControllerLogCore(controller::QuarlController& controller, tm::TmPlatform& platform,
                    std::function<outbound_repo::OutboundRepo&()> repo)
      : controller_(controller), platform_(platform), repo_(std::move(repo)) {}

  tm::TmStatus engineStatus() const override { return platform_.state(); }
  runtime::Subject<tm::TmStatusChange>& engineStatusStream() override {
    return platform_.stateStream();
  }
  runtime::Task<quarl::Result<UserLogStream>> userLogStream() override;
  runtime::Task<quarl::Error> resetUserLogging(bool enable, bool app_id, bool session_end,
                                               bool realtime_usage) override;
  runtime::Task<std::string> getHandlerName(std::string tag) override;

 private:
  controller::QuarlController& controller_;
  tm::TmPlatform& platform_;
  std::function<outbound_repo::OutboundRepo&()> repo_;
};

}  // namespace corvane::log

/*
 * Forwards the log's requests to the objects that answer them: the user-log stream and the logging
 * reset go to the controller, handler names to the repository. The tasks are handed back as
 * received, so results and errors reach the caller unchanged.
 */
#include "ui/app/log/log_core.h"

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"

namespace corvane::log {

runtime::Task<quarl::Result<UserLogStream>> ControllerLogCore::userLogStream() {
  return controller_.userLogStream();
}

runtime::Task<quarl::Error> ControllerLogCore::resetUserLogging(bool enable, bool app_id,
                                                                bool session_end,
                                                                bool realtime_usage) {
  return controller_.resetUserLogging(enable, app_id, session_end, realtime_usage);
}

runtime::Task<std::string> ControllerLogCore::getHandlerName(std::string tag) {
  return repo_().getHandlerName(std::move(tag));
}

}  // namespace corvane::log

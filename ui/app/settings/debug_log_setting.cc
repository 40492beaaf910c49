#include "ui/app/settings/debug_log_setting.h"

#include "ui/app/settings/advanced_setting.h"

#include <filesystem>
#include <system_error>

namespace corvane::settings {

DebugLogCubit::DebugLogCubit(runtime::Loop& loop, DebugLogPorts ports)
    : runtime::Cubit<DebugLogState>(loop, DebugLogState{ports.prefs->enableDebugLog()}),
      ports_(std::move(ports)) {}

runtime::Task<bool> DebugLogCubit::Toggle(bool on) {
  runtime::OwnerRef owner = Owner();
  ports_.prefs->setEnableDebugLog(on);
  Emit(DebugLogState{on});
  // The restart goes on when the page closes meanwhile; the loggers then follow the stored value
  // at the next start of the application.
  quarl::Error err = co_await RestartDetached(GetLoop(), ports_.restart);
  if (owner.expired() || err) co_return false;
  if (ports_.ui_logger) ports_.ui_logger(on);
  if (ports_.api_logger) ports_.api_logger(on);
  co_return true;
}

void DebugLogCubit::StartToggle(bool on) { Start(Toggle(on), "debug log toggle"); }

runtime::Task<void> DebugLogCubit::DeleteLogs() {
  runtime::OwnerRef owner = Owner();
  const bool ok = co_await Toggle(false);
  if (owner.expired() || !ok) co_return;
  for (const std::string& dir : {ports_.tunnel_dir, ports_.fenra_dir}) {
    if (dir.empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void DebugLogCubit::StartDeleteLogs() { Start(DeleteLogs(), "delete debug logs"); }

}  // namespace corvane::settings

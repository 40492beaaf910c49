#include "ui/app/server/kivo_bloc/kivo_status.h"

#include "ui/common/utils.h"

#include <cstdio>

namespace corvane::kivo_bloc {

using l10n::TextId;

std::string OperationText(const l10n::AppLocalizations& l10n, const std::string& name) {
  const std::pair<const char*, TextId> labels[] = {{"restart", TextId::kKivoRestart},
                                                   {"stop", TextId::kKivoStop},
                                                   {"start", TextId::kKivoStart},
                                                   {"update", TextId::kKivoUpdate},
                                                   {"uninstall", TextId::kKivoUninstall}};
  for (const auto& [n, id] : labels) {
    if (name == n) return l10n.Text(id) + "...";
  }
  return l10n.Text(TextId::kKivoProcessing) + "...";
}

ServiceCard ServiceCardFor(const KivoState& state, const l10n::AppLocalizations& l10n) {
  ServiceCard c;
  if (std::holds_alternative<KivoLoadingState>(state)) return c;
  if (std::holds_alternative<KivoNotInstalledState>(state)) {
    c.body = ServiceBody::notInstalled;
    c.text = l10n.Text(TextId::kKivoNotInstalled);
    return c;
  }
  if (const auto* e = std::get_if<KivoErrorState>(&state)) {
    c.body = ServiceBody::error;
    c.text = e->message;
    return c;
  }
  const auto& s = std::get<KivoInstalledState>(state);
  c.version = s.version;
  if (s.operationInProgress) {
    c.body = ServiceBody::operating;
    c.text = OperationText(l10n, *s.operationInProgress);
    c.actionsEnabled = false;
    for (KivoOperation op : {KivoOperation::start, KivoOperation::stop, KivoOperation::restart,
                             KivoOperation::update, KivoOperation::uninstall}) {
      if (OperationName(op) == *s.operationInProgress) c.spinning = op;
    }
    return c;
  }
  if (s.lastError) {
    c.body = ServiceBody::failed;
    c.text = *s.lastError;
    return c;
  }
  if (!s.uptime) {
    c.body = ServiceBody::stopped;
    c.text = l10n.Text(TextId::kKivoNotRunning);
    return c;
  }
  c.body = ServiceBody::running;
  c.uptime = common::formatDuration(l10n, *s.uptime);
  if (s.memory) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fMB", *s.memory);
    c.memory = buf;
  }
  return c;
}

}  // namespace corvane::kivo_bloc

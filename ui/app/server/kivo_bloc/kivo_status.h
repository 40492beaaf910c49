#pragma once

// What the remote core's service card shows for a state of `KivoBloc`: its body, its version
// line, and whether its actions can be chosen.

#include "ui/app/server/kivo_bloc/kivo_bloc.h"
#include "ui/l10n/l10n.h"

#include <optional>
#include <string>

namespace corvane::kivo_bloc {

enum class ServiceBody { loading, notInstalled, error, operating, failed, running, stopped };

struct ServiceCard {
  ServiceBody body = ServiceBody::loading;
  std::optional<std::string> version;  // the line under the title, installed only
  std::string text;    // the operation text, the error, or the not-running/not-installed text
  std::string uptime;  // running: formatDuration of the uptime
  std::string memory;  // running: "12.50MB", empty when none was reported
  bool actionsEnabled = true;
  std::optional<KivoOperation> spinning;  // the menu entry that shows a spinner
  bool operator==(const ServiceCard&) const = default;
};

// "Restart...", "Update...", ...
std::string OperationText(const l10n::AppLocalizations& l10n, const std::string& name);
ServiceCard ServiceCardFor(const KivoState& state, const l10n::AppLocalizations& l10n);

}  // namespace corvane::kivo_bloc

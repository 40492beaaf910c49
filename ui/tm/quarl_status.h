#pragma once

// The connection's status and inbound mode as the user sees them.

#include "ui/l10n/l10n.h"
#include "ui/tm/tm.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tm {

// The first six mirror `TmStatus` value for value; `preparing` is the controller's own (it builds
// the configuration and asks its questions).
enum class QuarlStatus {
  disconnected,
  connecting,
  connected,
  disconnecting,
  reconnecting,
  unknown,
  preparing
};

// The label in the given language.
std::string localizedString(QuarlStatus status, const l10n::AppLocalizations& texts);
// The status of the same name.
QuarlStatus ToQuarlStatus(TmStatus status);

// A status change as an entry of the connection log.
struct QuarlStatusLog {
  std::chrono::system_clock::time_point time;
  QuarlStatus status = QuarlStatus::unknown;
  friend bool operator==(const QuarlStatusLog&, const QuarlStatusLog&) = default;
};

// How traffic enters the core. Stored in the preference "inboundMode" as the index; `wfp` is
// offered on no platform of ours.
enum class InboundMode { tun = 0, systemProxy = 1, wfp = 2 };

std::string localizedString(InboundMode mode, const l10n::AppLocalizations& texts);
// The stored index to the mode: an absent preference is `tun`; an index out of range is none.
std::optional<InboundMode> InboundModeFromIndex(std::optional<int64_t> index);

}  // namespace corvane::tm

#include "ui/tm/quarl_status.h"

namespace corvane::tm {

std::string localizedString(QuarlStatus status, const l10n::AppLocalizations& texts) {
  using l10n::TextId;
  switch (status) {
    case QuarlStatus::disconnected:
      return texts.Text(TextId::kStatusDisconnected);
    case QuarlStatus::connecting:
      return texts.Text(TextId::kStatusConnecting);
    case QuarlStatus::connected:
      return texts.Text(TextId::kStatusConnected);
    case QuarlStatus::disconnecting:
      return texts.Text(TextId::kStatusDisconnecting);
    case QuarlStatus::reconnecting:
      return texts.Text(TextId::kStatusReconnecting);
    case QuarlStatus::unknown:
      return texts.Text(TextId::kStatusUnknown);
    case QuarlStatus::preparing:
      return texts.Text(TextId::kStatusPreparing);
  }
  return texts.Text(TextId::kStatusUnknown);
}

QuarlStatus ToQuarlStatus(TmStatus status) {
  switch (status) {
    case TmStatus::disconnected:
      return QuarlStatus::disconnected;
    case TmStatus::connecting:
      return QuarlStatus::connecting;
    case TmStatus::connected:
      return QuarlStatus::connected;
    case TmStatus::disconnecting:
      return QuarlStatus::disconnecting;
    case TmStatus::reconnecting:
      return QuarlStatus::reconnecting;
    case TmStatus::unknown:
      return QuarlStatus::unknown;
  }
  return QuarlStatus::unknown;
}

std::string localizedString(InboundMode mode, const l10n::AppLocalizations& texts) {
  switch (mode) {
    case InboundMode::tun:
      return "TUN";
    case InboundMode::systemProxy:
      return texts.Text(l10n::TextId::kSystemProxy);
    case InboundMode::wfp:
      return "WFP";
  }
  return "TUN";
}

std::optional<InboundMode> InboundModeFromIndex(std::optional<int64_t> index) {
  if (!index) return InboundMode::tun;
  switch (*index) {
    case 0:
      return InboundMode::tun;
    case 1:
      return InboundMode::systemProxy;
    case 2:
      return InboundMode::wfp;
  }
  return std::nullopt;
}

}  // namespace corvane::tm

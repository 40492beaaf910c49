/*
 * Maps a connection status to what the tray shows, as plain data without any widgets. Only the
 * first menu item and the icon depend on the status; the rest varies with the language alone.
 * Equal input gives equal items, so a caller can compare lists and skip a rebuild.
 */
#include "ui/app/tray/tray_menu.h"

namespace corvane::tray {

using l10n::TextId;
using tm::QuarlStatus;
using A = TrayItem::Action;

std::vector<TrayItem> TrayMenu(QuarlStatus status, const l10n::AppLocalizations& texts) {
  // Starts disabled and without an action; only the two settled states below enable it.
  TrayItem connection{"toggle_connection", false, "", false, A::none};
  switch (status) {
    case QuarlStatus::connected:
      connection.label = texts.Text(TextId::kDisconnect);
      connection.enabled = true;
      connection.action = A::stop;
      break;
    case QuarlStatus::disconnected:
      connection.label = texts.Text(TextId::kStartCloseButton);
      connection.enabled = true;
      connection.action = A::start;
      break;
    case QuarlStatus::connecting:
    case QuarlStatus::preparing:
      connection.label = texts.Text(TextId::kStatusConnecting);
      break;
    case QuarlStatus::disconnecting:
      connection.label = texts.Text(TextId::kStatusDisconnecting);
      break;
    case QuarlStatus::reconnecting:
      connection.label = texts.Text(TextId::kStatusReconnecting);
      break;
    case QuarlStatus::unknown:
      // The key changes here too, not just the label.
      connection.key = "unknown";
      connection.label = texts.Text(TextId::kStatusUnknown);
      break;
  }
  return {connection, TrayItem{"separator", true, "", true, A::none},
          TrayItem{"show_window", false, texts.Text(TextId::kTrayShowClient), true, A::show_window},
          TrayItem{"quit", false, texts.Text(TextId::kTrayQuit), true, A::quit}};
}

const char* TrayIconName(QuarlStatus status) {
  switch (status) {
    case QuarlStatus::connected:
    case QuarlStatus::connecting:
    case QuarlStatus::preparing:
      return kTrayIconConnected;
    // Reconnecting, disconnecting and unknown all get the outline icon.
    default:
      return kTrayIconDisconnected;
  }
}

}  // namespace corvane::tray

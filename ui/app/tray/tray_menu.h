#pragma once

// What the tray shows for a connection status: the menu, item by item, and the icon. The view
// hands the menu to the desktop's tray whole on every status and language change.

#include "ui/l10n/l10n.h"
#include "ui/tm/quarl_status.h"

#include <string>
#include <vector>

namespace corvane::tray {

struct TrayItem {
  enum class Action { none, start, stop, show_window, quit };
  std::string key;  // fixed: "toggle_connection", "unknown", "show_window", "quit"
  bool separator = false;
  std::string label;
  bool enabled = true;
  Action action = Action::none;
  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

std::vector<TrayItem> TrayMenu(tm::QuarlStatus status, const l10n::AppLocalizations& texts);

// The filled icon from `preparing` through `connected`, the outline one otherwise.
inline constexpr const char* kTrayIconConnected = "kivo-tray-connected";
inline constexpr const char* kTrayIconDisconnected = "kivo-tray-disconnected";
const char* TrayIconName(tm::QuarlStatus status);

}  // namespace corvane::tray

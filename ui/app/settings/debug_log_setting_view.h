#pragma once

// The debug log entry's page: the switch, what it is for, and the command that removes the
// debug logs. The page owns its holder.

#include "ui/app/settings/debug_log_setting.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::settings {

struct DebugLogPageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  DebugLogPorts ports;
};

class DebugLogSettingPage : public Gtk::Box {
 public:
  explicit DebugLogSettingPage(DebugLogPageDeps deps);

  DebugLogCubit& Cubit() { return cubit_; }

 private:
  void OnState(const DebugLogState& state);

  DebugLogCubit cubit_;
  widgets::SwitchRow* switch_ = nullptr;
  std::unique_ptr<widgets::PageActions> actions_;
  widgets::ScopedConnection state_;
};

}  // namespace corvane::settings

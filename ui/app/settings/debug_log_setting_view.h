#pragma once

// The debug log entry's page: the switch, what it is for, and the commands that upload, save and
// remove the debug logs. The page owns its holder.

#include "ui/app/settings/debug_log_setting.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/task.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace corvane::settings {

struct DebugLogPageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  DebugLogPorts ports;
  // Where the upload's one-field dialog opens; without it "Upload" asks nothing.
  std::function<widgets::EditorPlace()> editor_place;
};

class DebugLogSettingPage : public Gtk::Box {
 public:
  explicit DebugLogSettingPage(DebugLogPageDeps deps);

  DebugLogCubit& Cubit() { return cubit_; }

 private:
  void OnState(const DebugLogState& state);
  runtime::Task<void> AskAndUpload();

  runtime::Loop& loop_;
  DebugLogCubit cubit_;
  std::function<widgets::EditorPlace()> editor_place_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Label upload_label_;
  Gtk::Spinner upload_spin_;
  runtime::Lifetime lifetime_;
  widgets::SwitchRow* switch_ = nullptr;
  std::unique_ptr<widgets::PageActions> actions_;
  widgets::ScopedConnection state_;
};

}  // namespace corvane::settings

#pragma once

// The "Check Update" button of the settings lists, without GTK: a press asks the update service
// for the newest release for this system that is newer than the running version (a version the
// user skipped in the update dialog is offered all the same), shows "No new versions" when there
// is none, and otherwise has it downloaded; the window then offers to install it. The state
// follows the service: while it downloads, the button reads "Downloading " and the version and
// cannot be pressed.

#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"
#include "ui/ui_common/auto_update_service.h"

#include <sigc++/connection.h>

#include <optional>
#include <string>

namespace corvane::settings {

struct CheckUpdateState {
  bool checking = false;                   // the release search runs
  std::optional<std::string> downloading;  // the version the service downloads
  bool operator==(const CheckUpdateState&) const = default;
  bool Pressable() const { return !checking && !downloading; }
};

class CheckUpdateCubit : public runtime::Cubit<CheckUpdateState> {
 public:
  CheckUpdateCubit(runtime::Loop& loop, ui_common::AutoUpdateService& service,
                   common::RootNotices& notices, const l10n::AppLocalizations& l10n);
  ~CheckUpdateCubit() override;

  void Press();
  // The press itself, for tests.
  runtime::Task<void> Check();
  // The button's text when it is not checking.
  std::string Label() const;

 private:
  void Follow();

  ui_common::AutoUpdateService& service_;
  common::RootNotices& notices_;
  const l10n::AppLocalizations& l10n_;
  sigc::connection service_conn_;
};

}  // namespace corvane::settings

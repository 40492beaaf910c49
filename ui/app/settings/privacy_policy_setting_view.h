#pragma once

// The privacy entry's page: what is collected, the button to the policy and the log-sharing
// switch. The page owns its holder.

#include "ui/app/settings/privacy_policy_setting.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::settings {

struct PrivacyPolicyPageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  PrivacyPolicyPorts ports;
};

class PrivacyPolicySettingPage : public Gtk::Box {
 public:
  explicit PrivacyPolicySettingPage(PrivacyPolicyPageDeps deps);

  PrivacyPolicyCubit& Cubit() { return cubit_; }

 private:
  PrivacyPolicyCubit cubit_;
  widgets::SwitchRow* switch_ = nullptr;
  std::unique_ptr<widgets::PageActions> actions_;
  widgets::ScopedConnection state_;
};

}  // namespace corvane::settings

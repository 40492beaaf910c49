#pragma once

// The realm server's settings page: the switch, the preview card of the server configuration
// (which opens its editor), "Auto-configure", and the registration of this device for the
// user's other devices. Rules live in hysteria_realm_setting.h; this shows the holder's state and
// sends it the user's actions. The page owns its holder and its own message area.

#include "ui/app/realm_server/hysteria_realm_setting.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/notice_views.h"
#include "ui/widgets/outbound_handler_form/section.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace corvane::realm_server {

class HysteriaRealmSettingView : public Gtk::ScrolledWindow {
 public:
  HysteriaRealmSettingView(HysteriaRealmSettingCubit& cubit, const l10n::AppLocalizations& l10n,
                           std::function<widgets::EditorPlace()> editor_place,
                           outbound_handler_form::CertificatePort* api, runtime::Loop& loop);

 private:
  void OnState(const RealmSettingState& s);
  void OpenEditor();
  runtime::Task<void> Edit(widgets::EditorPlace place);

  HysteriaRealmSettingCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  std::function<widgets::EditorPlace()> editor_place_;
  outbound_handler_form::CertificatePort* api_;
  runtime::Loop& loop_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 8};
  widgets::SwitchRow enabled_;
  Gtk::Label enabled_help_;
  Gtk::Label load_error_;
  Gtk::Button card_button_;
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Image status_icon_;
  Gtk::Label card_title_;
  Gtk::Label card_state_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box auto_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button auto_configure_;
  Gtk::Spinner auto_spinner_;
  widgets::TextDivider register_divider_;
  Gtk::Label register_help_;
  widgets::TextField device_name_;
  widgets::TextField cloud_password_;
  Gtk::FlowBox actions_;
  Gtk::Button copy_;
  Gtk::Button qr_;
  Gtk::Button upload_;
  Gtk::Spinner upload_spinner_;
  ServerPreview shown_preview_;
  bool first_ = true;
  widgets::ScopedConnection state_conn_;
  runtime::Lifetime lifetime_;
};

// The page as the settings push it: its own message area around the view, and the holder.
class HysteriaRealmSettingPage : public Gtk::Box {
 public:
  // `ports.page_snack` is set to the page's own message area.
  HysteriaRealmSettingPage(runtime::Loop& loop, RealmSettingPorts ports,
                           const l10n::AppLocalizations& l10n,
                           std::function<widgets::EditorPlace()> editor_place,
                           outbound_handler_form::CertificatePort* api);
  ~HysteriaRealmSettingPage() override;
  HysteriaRealmSettingCubit& Cubit() { return *cubit_; }
  widgets::SnackOverlay& Snacks() { return snacks_; }

 private:
  widgets::SnackOverlay snacks_;
  std::unique_ptr<HysteriaRealmSettingCubit> cubit_;
  std::unique_ptr<HysteriaRealmSettingView> view_;
};

}  // namespace corvane::realm_server

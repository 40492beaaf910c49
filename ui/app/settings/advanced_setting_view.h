#pragma once

// The advanced settings page: the entries to proxy sharing, the realm server and the TUN editor,
// then the inline sections (sniffing, connections on a node switch, fallback, domain-to-IP, the
// system-proxy ports, QUIC over Hysteria, dial and policy time-outs). Rules live in
// advanced_setting.h; this only shows the holder's state and sends the user's changes.

#include "ui/app/settings/advanced_setting.h"
#include "ui/app/settings/setting_sub_page_view.h"
#include "ui/runtime/task.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::settings {

struct AdvancedEntries {
  std::function<void()> proxy_share;
  std::function<void()> hysteria_realm;
  std::function<void()> tun_settings;
};

class AdvancedSettingView : public Gtk::ScrolledWindow {
 public:
  AdvancedSettingView(AdvancedSettingCubit& cubit, const l10n::AppLocalizations& l10n,
                      AdvancedEntries entries);

 private:
  void OnState(const AdvancedState& s);
  Gtk::Button& Entry(const std::string& name, const std::string& label,
                     std::function<void()> on_tap);
  widgets::SwitchRow& Switch(AdvancedSwitch which, const std::string& name, l10n::TextId label,
                             std::optional<l10n::TextId> help);
  widgets::TextField& Field(const std::string& name, const std::string& label,
                            const std::string& help, const std::string& suffix,
                            std::function<void(const std::string&)> on_edit, bool digits_only,
                            widgets::Validator validator = {});
  void Divider();

  AdvancedSettingCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  AdvancedEntries entries_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 8};
  std::vector<std::pair<AdvancedSwitch, widgets::SwitchRow*>> switches_;
  widgets::ChoiceChip* random_ = nullptr;
  widgets::ChoiceChip* static_ = nullptr;
  Gtk::Box* ports_row_ = nullptr;
  widgets::TextField* socks_ = nullptr;
  widgets::TextField* http_ = nullptr;
  std::array<widgets::TextField*, 4> policy_{};
  bool writing_ = false;
  widgets::ScopedConnection state_conn_;
};

// What the advanced page reaches beyond its holder's ports.
struct AdvancedPageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  AdvancedPorts ports;
  // The controller's live change of the shared inbound, not waited for.
  std::function<void()> system_proxy_change;
  // Where the TUN editor opens (a dialog from 600, a page below).
  std::function<widgets::EditorPlace()> editor_place;
  // The realm server's settings page, made when its entry is tapped (managed by the caller's
  // parent once added); none: the entry does nothing.
  std::function<Gtk::Widget*()> hysteria_realm = {};
};

// The page of the advanced entry: the list, and the sharing and realm server pages opened from it
// (setting_sub_page_view.h), from which their back button (or sharing's "Save") returns to the list.
class AdvancedSettingPage : public Gtk::Stack {
 public:
  explicit AdvancedSettingPage(AdvancedPageDeps deps);

  AdvancedSettingCubit& Cubit() { return cubit_; }
  void OpenProxyShare();
  void CloseProxyShare();
  void OpenTunSettings();
  void OpenHysteriaRealm();
  void CloseHysteriaRealm();

 private:
  AdvancedPageDeps deps_;
  AdvancedSettingCubit cubit_;
  AdvancedSettingView* list_ = nullptr;
  SettingSubPage share_;
  SettingSubPage realm_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::settings

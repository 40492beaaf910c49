#include "ui/app/settings/privacy_policy_setting_view.h"
#include "ui/app/settings/setting_text_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::settings {

using l10n::TextId;

namespace {

Gtk::Label* Wrapped(const std::string& text, const char* type_class) {
  return SettingText(text, type_class);
}

}  // namespace

PrivacyPolicySettingPage::PrivacyPolicySettingPage(PrivacyPolicyPageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), cubit_(deps.loop, std::move(deps.ports)) {
  const l10n::AppLocalizations& l10n = deps.l10n;
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(16);
  set_margin_bottom(16);
  pack_start(*Wrapped(l10n.Text(TextId::kPrivacyPolicyIntro), widgets::type::kBodyMedium),
             Gtk::PACK_SHRINK);

  actions_ = std::make_unique<widgets::PageActions>(*this, "privacy");
  actions_->Add("open-policy", [this] { cubit_.OpenPolicy(); });
  auto* open = Gtk::make_managed<Gtk::Button>(l10n.Text(TextId::kSettingPrivacyPolicy));
  widgets::Name(*open, "privacy-open-policy");
  open->set_hexpand(true);
  actions_->Bind(*open, "open-policy");
  pack_start(*open, Gtk::PACK_SHRINK);

  switch_ = Gtk::make_managed<widgets::SwitchRow>(
      "privacy-share-log", l10n.Text(TextId::kPrivacyShareLog), cubit_.State().share_log,
      [this](bool on) { cubit_.SetShareLog(on); });
  pack_start(*switch_, Gtk::PACK_SHRINK);
  auto* note = Wrapped(l10n.Text(TextId::kPrivacyShareLogNote), widgets::type::kBodySmall);
  note->get_style_context()->add_class("kivo-variant");
  pack_start(*note, Gtk::PACK_SHRINK);

  state_ = cubit_.Listen([this](const PrivacyPolicyState& s) { switch_->SetActive(s.share_log); });
  show_all();
}

}  // namespace corvane::settings

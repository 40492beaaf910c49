#include "ui/app/settings/proxy_share_setting_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::settings {

using l10n::TextId;

ProxyShareSettingView::ProxyShareSettingView(pref_helper::PrefHelperExtension& prefs,
                                             const l10n::AppLocalizations& l10n,
                                             std::function<void()> on_change,
                                             std::function<void()> on_saved)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      prefs_(prefs),
      l10n_(l10n),
      on_change_(std::move(on_change)),
      on_saved_(std::move(on_saved)),
      enabled_("share-enabled", l10n.Text(TextId::kShareTitle), prefs.proxyShare(),
               [this](bool) { Refresh(); }),
      address_("share-address", l10n.Text(TextId::kShareAddress)),
      port_("share-port", l10n.Text(TextId::kSharePort)),
      udp_("share-udp-associate", l10n.Text(TextId::kShareUdpAssociate)) {
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(16);
  set_margin_bottom(16);
  const ProxyShareForm stored = StoredProxyShare(prefs);
  address_.SetText(stored.address);
  address_.entry().set_placeholder_text("0.0.0.0");
  port_.SetText(stored.port);
  port_.entry().set_placeholder_text("1080");
  port_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  udp_.SetText(stored.udp_associate);
  // Each field shows its own message of the form's check.
  using Pick = std::optional<TextId> ProxyShareErrors::*;
  for (auto [field, member] : {std::pair{&address_, Pick(&ProxyShareErrors::address)},
                               std::pair{&port_, Pick(&ProxyShareErrors::port)},
                               std::pair{&udp_, Pick(&ProxyShareErrors::udp_associate)}}) {
    field->SetValidator([this, member](const std::string&) -> std::optional<std::string> {
      std::optional<TextId> e = ValidateProxyShare(Form()).*member;
      if (!e) return std::nullopt;
      return l10n_.Text(*e);
    });
  }
  description_.set_text(l10n.Text(TextId::kShareDescription));
  description_.set_xalign(0);
  description_.set_line_wrap(true);
  description_.set_max_width_chars(60);
  description_.get_style_context()->add_class(widgets::type::kBodySmall);
  warning_.set_text(l10n.Text(TextId::kShareOpenWarning));
  warning_.set_xalign(0);
  warning_.set_line_wrap(true);
  warning_.get_style_context()->add_class("kivo-field-error");
  widgets::Name(save_, "share-save");
  save_.set_label(l10n.Text(TextId::kShareSave));
  save_.get_style_context()->add_class("suggested-action");
  save_.set_halign(Gtk::ALIGN_END);
  save_.set_size_request(100, 40);
  save_.signal_clicked().connect([this] { Save(); });
  address_.entry().signal_changed().connect([this] { Refresh(); });

  pack_start(enabled_, Gtk::PACK_SHRINK);
  pack_start(description_, Gtk::PACK_SHRINK);
  fields_.pack_start(address_, Gtk::PACK_SHRINK);
  fields_.pack_start(port_, Gtk::PACK_SHRINK);
  fields_.pack_start(udp_, Gtk::PACK_SHRINK);
  pack_start(fields_, Gtk::PACK_SHRINK);
  pack_start(warning_, Gtk::PACK_SHRINK);
  pack_start(save_, Gtk::PACK_SHRINK);
  show_all();
  fields_.set_no_show_all(true);
  warning_.set_no_show_all(true);
  Refresh();
}

ProxyShareForm ProxyShareSettingView::Form() const {
  return {enabled_.Active(), address_.Text(), port_.Text(), udp_.Text()};
}

void ProxyShareSettingView::Refresh() {
  const ProxyShareForm f = Form();
  fields_.set_visible(f.enabled);
  warning_.set_visible(ProxyShareOpenBeyondLoopback(f.enabled, f.address));
}

bool ProxyShareSettingView::Save() {
  bool ok = true;
  if (enabled_.Active()) {
    // Every shown field shows its message at once.
    for (widgets::TextField* field : {&address_, &port_, &udp_}) ok = field->Validate() && ok;
  }
  if (!ok) return false;
  if (!SaveProxyShare(prefs_, Form(), on_change_).Ok()) return false;
  if (on_saved_) on_saved_();
  return true;
}

}  // namespace corvane::settings

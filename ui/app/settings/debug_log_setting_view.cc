#include "ui/app/settings/debug_log_setting_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::settings {

using l10n::TextId;

DebugLogSettingPage::DebugLogSettingPage(DebugLogPageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), cubit_(deps.loop, std::move(deps.ports)) {
  const l10n::AppLocalizations& l10n = deps.l10n;
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(16);
  set_margin_bottom(16);

  switch_ = Gtk::make_managed<widgets::SwitchRow>(
      "debug-log-switch", l10n.Text(TextId::kSettingDebugLog), cubit_.State().enabled,
      [this](bool on) { cubit_.StartToggle(on); });
  pack_start(*switch_, Gtk::PACK_SHRINK);

  auto* explanation = Gtk::make_managed<Gtk::Label>(l10n.Text(TextId::kDebugLogExplanation));
  explanation->set_xalign(0);
  explanation->set_line_wrap(true);
  explanation->set_max_width_chars(60);
  explanation->get_style_context()->add_class(widgets::type::kBodyMedium);
  pack_start(*explanation, Gtk::PACK_SHRINK);

  actions_ = std::make_unique<widgets::PageActions>(*this, "debuglog");
  actions_->Add("delete", [this] { cubit_.StartDeleteLogs(); });
  auto* buttons = Gtk::make_managed<Gtk::FlowBox>();
  buttons->set_selection_mode(Gtk::SELECTION_NONE);
  buttons->set_column_spacing(8);
  buttons->set_row_spacing(8);
  buttons->set_homogeneous(false);
  auto* remove = Gtk::make_managed<Gtk::Button>(l10n.Text(TextId::kDebugLogDelete));
  widgets::Name(*remove, "debug-log-delete");
  actions_->Bind(*remove, "delete");
  buttons->add(*remove);
  pack_start(*buttons, Gtk::PACK_SHRINK);

  state_ = cubit_.Listen([this](const DebugLogState& s) { OnState(s); });
  show_all();
}

void DebugLogSettingPage::OnState(const DebugLogState& state) { switch_->SetActive(state.enabled); }

}  // namespace corvane::settings

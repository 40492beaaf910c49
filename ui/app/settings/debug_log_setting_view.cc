#include "ui/app/settings/debug_log_setting_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::settings {

using l10n::TextId;

DebugLogSettingPage::DebugLogSettingPage(DebugLogPageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12),
      loop_(deps.loop),
      cubit_(deps.loop, std::move(deps.ports)),
      editor_place_(std::move(deps.editor_place)),
      l10n_(deps.l10n) {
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
  actions_->Add("upload", [this] {
    runtime::Spawn(loop_, lifetime_.Ref(), AskAndUpload(), "ask upload reason");
  });
  actions_->Add("save", [this] { cubit_.StartSaveToDownload(); });
  actions_->Add("delete", [this] { cubit_.StartDeleteLogs(); });
  auto* buttons = Gtk::make_managed<Gtk::FlowBox>();
  buttons->set_selection_mode(Gtk::SELECTION_NONE);
  buttons->set_column_spacing(8);
  buttons->set_row_spacing(8);
  buttons->set_homogeneous(false);
  auto* upload = Gtk::make_managed<Gtk::Button>();
  widgets::Name(*upload, "debug-log-upload");
  upload_label_.set_text(l10n.Text(TextId::kDebugLogUpload));
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  inner->pack_start(upload_label_, Gtk::PACK_SHRINK);
  inner->pack_start(upload_spin_, Gtk::PACK_SHRINK);
  upload->add(*inner);
  actions_->Bind(*upload, "upload");
  buttons->add(*upload);
  auto* save = Gtk::make_managed<Gtk::Button>(l10n.Text(TextId::kDebugLogSaveToDownload));
  widgets::Name(*save, "debug-log-save");
  actions_->Bind(*save, "save");
  buttons->add(*save);
  auto* remove = Gtk::make_managed<Gtk::Button>(l10n.Text(TextId::kDebugLogDelete));
  widgets::Name(*remove, "debug-log-delete");
  actions_->Bind(*remove, "delete");
  buttons->add(*remove);
  pack_start(*buttons, Gtk::PACK_SHRINK);

  state_ = cubit_.Listen([this](const DebugLogState& s) { OnState(s); });
  show_all();
  upload_spin_.set_no_show_all(true);
  OnState(cubit_.State());
}

void DebugLogSettingPage::OnState(const DebugLogState& state) {
  switch_->SetActive(state.enabled);
  // The button stays pressable while an upload runs.
  upload_label_.set_visible(!state.uploading);
  upload_spin_.set_visible(state.uploading);
  upload_spin_.property_active() = state.uploading;
}

runtime::Task<void> DebugLogSettingPage::AskAndUpload() {
  std::optional<std::string> reason;
  if (editor_place_) {
    const widgets::StringFormOptions options{std::nullopt, std::nullopt, 10, false, std::nullopt};
    reason = co_await widgets::showStringForm(editor_place_(),
                                              l10n_.Text(TextId::kDebugLogUploadTitle), options);
  }
  cubit_.StartUpload(std::move(reason));
}

}  // namespace corvane::settings

#include "ui/app/settings/cloud_backup_panel_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::settings {

using l10n::TextId;

CloudBackupTopView::CloudBackupTopView(CloudBackupPanelCubit& cubit,
                                       const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), cubit_(cubit), l10n_(l10n) {
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(16);
  actions_ = std::make_unique<widgets::PageActions>(*this, "cloud");
  actions_->Add("upload", [this] { cubit_.StartUpload(); });
  actions_->Add("restore", [this] { cubit_.StartRestore(); });
  actions_->Add("delete", [this] { cubit_.StartDelete(); });
  current_.set_xalign(0);
  pack_start(current_, Gtk::PACK_SHRINK);
  struct Part {
    Gtk::Button& button;
    const char* name;
    TextId text;
    const char* style;
    const char* action;
  };
  for (Part p : {Part{upload_, "backup-upload", TextId::kBackupUpload, "kivo-tonal", "upload"},
                 Part{restore_, "backup-restore", TextId::kBackupRestore, "kivo-tonal", "restore"},
                 Part{delete_, "backup-delete-cloud", TextId::kBackupDeleteCloud,
                      "kivo-error-container", "delete"}}) {
    widgets::Name(p.button, p.name);
    p.button.set_label(l10n.Text(p.text));
    p.button.get_style_context()->add_class(p.style);
    actions_->Bind(p.button, p.action);
    p.button.set_halign(Gtk::ALIGN_START);  // alone on a line, it keeps its width
    row_.Add(p.button);
  }
  // One line where the page is wide enough, else as many lines as it takes: as one line the
  // three were the page's widest part, and in the two-pane settings the list's half is as wide as
  // the page's, so a narrow window with the page open was made wider.
  pack_start(row_, Gtk::PACK_SHRINK);
  show_all();
  // Shown by the state only, whatever shows the page around them.
  current_.set_no_show_all(true);
  row_.set_no_show_all(true);
  OnState(cubit_.State());
  state_ = cubit_.Listen([this](const CloudBackupPanelState& s) { OnState(s); });
}

void CloudBackupTopView::OnState(const CloudBackupPanelState& s) {
  std::optional<std::string> when =
      s.current_backup ? BackupTimeText(*s.current_backup) : std::nullopt;
  current_.set_visible(when.has_value());
  if (when) current_.set_text(l10n_.Text(TextId::kBackupCurrent) + " " + *when);
  row_.set_visible(s.signed_in);
  actions_->SetEnabled("upload", !s.backing_up);
  actions_->SetEnabled("restore", !s.restoring);
}

CloudBackupPasswordView::CloudBackupPasswordView(CloudBackupPanelCubit& cubit,
                                                 const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      cubit_(cubit),
      password_("backup-password", l10n.Text(TextId::kBackupPassword),
                [this, &l10n](const std::string&) -> std::optional<std::string> {
                  if (!cubit_.State().unsaved) return std::nullopt;
                  return l10n.Text(TextId::kSyncUnsaved);
                },
                l10n.Text(TextId::kBackupPasswordHelp)) {
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(8);
  actions_ = std::make_unique<widgets::PageActions>(*this, "backup-password");
  actions_->Add("save", [this] { cubit_.SavePassword(); });
  password_.SetObscured(true);
  password_.entry().set_invisible_char('*');
  password_.SetText(cubit_.State().password_text);
  password_.entry().signal_changed().connect([this] {
    typing_ = true;
    cubit_.EditPassword(password_.entry().get_text());
    typing_ = false;
  });
  pack_start(password_, Gtk::PACK_SHRINK);
  widgets::Name(save_, "backup-password-save");
  save_.set_label(l10n.Text(TextId::kSyncSave));
  save_.get_style_context()->add_class("kivo-filled");
  actions_->Bind(save_, "save");
  save_row_.pack_end(save_, Gtk::PACK_SHRINK);
  pack_start(save_row_, Gtk::PACK_SHRINK);
  show_all();
  state_ = cubit_.Listen([this](const CloudBackupPanelState& s) { OnState(s); });
}

void CloudBackupPasswordView::OnState(const CloudBackupPanelState& s) {
  // The stored password arrives after the panel is made; the user's own typing is not echoed.
  if (!typing_ && password_.Text() != s.password_text) password_.SetText(s.password_text);
  if (s.unsaved != unsaved_shown_) {
    unsaved_shown_ = s.unsaved;
    password_.Validate();
  }
}

}  // namespace corvane::settings

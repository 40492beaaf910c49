#include "ui/app/control/control_view.h"

#include "ui/app/control/control_help.h"
#include "ui/app/dialogs/dialogs_view.h"
#include "ui/widgets/name.h"

namespace corvane::control {

ControlView::ControlView(start_close::InboundCubit& inbound, const l10n::AppLocalizations& texts,
                         std::vector<Gtk::Widget*> cards, std::vector<Gtk::Widget*> below)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), texts_(&texts), inbound_(inbound, texts) {
  set_valign(Gtk::ALIGN_START);
  for (Gtk::Widget* card : cards) pack_start(*card, Gtk::PACK_SHRINK);
  pack_start(inbound_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* card : below) pack_start(*card, Gtk::PACK_SHRINK);
  // A question mark in a ring, drawn by the kit: the theme's question icon is a diamond with a
  // question mark in it, which reads as the replacement character of a missing glyph.
  help_mark_.get_style_context()->add_class("kivo-help-mark");
  help_mark_.set_halign(Gtk::ALIGN_CENTER);
  help_mark_.set_valign(Gtk::ALIGN_CENTER);
  help_.add(help_mark_);
  help_.set_relief(Gtk::RELIEF_NONE);
  help_.set_halign(Gtk::ALIGN_END);
  help_.set_tooltip_text(texts.Text(l10n::TextId::kControlHelp));
  widgets::Name(help_, "control-help");
  help_.signal_clicked().connect([this] { ShowHelp(); });
  pack_start(help_, Gtk::PACK_SHRINK);
}

void ControlView::SetTexts(const l10n::AppLocalizations& texts) {
  texts_ = &texts;
  inbound_.SetTexts(texts);
  help_.set_tooltip_text(texts.Text(l10n::TextId::kControlHelp));
}

void ControlView::ShowHelp() {
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (top == nullptr) return;
  dialog_ = std::make_unique<dialogs::InfoDialog>(*top, ControlHelpTexts(*texts_), *texts_);
  dialog_->signal_response().connect([this](int) { dialog_->hide(); });
  dialog_->show_all();
}

ControlDrawer::ControlDrawer(start_close::InboundCubit& inbound,
                             const l10n::AppLocalizations& texts, std::vector<Gtk::Widget*> cards,
                             std::vector<Gtk::Widget*> below)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      control_(inbound, texts, std::move(cards), std::move(below)) {
  get_style_context()->add_class("kivo-drawer");
  control_.set_margin_top(10);
  control_.set_margin_bottom(10);
  control_.set_margin_start(10);
  control_.set_margin_end(10);
  pack_start(control_, Gtk::PACK_EXPAND_WIDGET);
}

}  // namespace corvane::control

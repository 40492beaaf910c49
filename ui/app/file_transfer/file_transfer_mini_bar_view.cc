/*
 * Builds the card once in the constructor and from then on redraws it from the controller: a
 * change there runs OnChange, which reads the current event and side afresh and rewrites the
 * widgets. The view stores no transfer state of its own, so a missed redraw is made good by the
 * next. Presses leave by two ways, the close button to the controller and the card to the open_
 * callback. The bottom margin is apart from all this and follows the window width alone.
 */
#include "ui/app/file_transfer/file_transfer_mini_bar_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::file_transfer {

using l10n::TextId;

namespace {

// An unchanged text is not set again, and an empty one hides its label, so that it leaves no blank
// row in the card.
void ShowMiniText(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text) label.set_text(text);
  label.set_visible(!text.empty());
}

}  // namespace

FileTransferMiniBar::FileTransferMiniBar(FileTransferController& controller,
                                         const l10n::AppLocalizations& l10n,
                                         std::function<void()> open)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4),
      controller_(controller),
      l10n_(l10n),
      open_(std::move(open)) {
  widgets::Name(*this, "ft-mini-bar");
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_END);
  set_margin_start(12);
  set_margin_end(12);
  // The window width is not known here: 0 gives the larger margin, 96, until FitWidth brings the
  // real one.
  set_margin_bottom(BottomMarginFor(0));
  get_style_context()->add_class("kivo-mini-bar");
  icon_.set_valign(Gtk::ALIGN_CENTER);
  card_.pack_start(icon_, Gtk::PACK_SHRINK);
  for (Gtk::Label* l : {&title_, &filename_, &progress_text_}) {
    l->set_xalign(0);
    l->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    // Keeps the show_all below from revealing an empty label: ShowMiniText alone decides when it
    // is seen.
    l->set_no_show_all(true);
  }
  title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  filename_.get_style_context()->add_class(widgets::type::kBodyMedium);
  progress_text_.get_style_context()->add_class(widgets::type::kBodySmall);
  progress_.set_no_show_all(true);
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_.pack_start(filename_, Gtk::PACK_SHRINK);
  texts_.pack_start(progress_, Gtk::PACK_SHRINK);
  texts_.pack_start(progress_text_, Gtk::PACK_SHRINK);
  card_.pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  widgets::Name(close_, "ft-mini-close");
  close_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_.set_relief(Gtk::RELIEF_NONE);
  close_.set_valign(Gtk::ALIGN_CENTER);
  close_.set_tooltip_text(l10n.Text(TextId::kClose));
  close_.signal_clicked().connect([this] { controller_.dismissMiniBar(); });
  widgets::Name(open_button_, "ft-mini-open");
  open_button_.set_relief(Gtk::RELIEF_NONE);
  open_button_.add(card_);
  open_button_.signal_clicked().connect([this] {
    if (open_) open_();
  });
  pack_start(open_button_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(close_, Gtk::PACK_SHRINK);
  show_all();
  // Must follow show_all, which does nothing on a widget that has this flag set. From here a
  // show_all on the window passes the bar by, and OnChange decides whether it is visible.
  set_no_show_all(true);
  changed_ = controller_.AddListener([this] { OnChange(); });
  // Draws the present state now instead of at the controller's next change.
  OnChange();
}

FileTransferMiniBar::~FileTransferMiniBar() = default;

void FileTransferMiniBar::FitWidth(int window_width) {
  const int bottom = BottomMarginFor(window_width);
  if (get_margin_bottom() != bottom) set_margin_bottom(bottom);
}

void FileTransferMiniBar::OnChange() {
  if (!controller_.showMiniBar()) {
    hide();
    return;
  }
  const Event* e = controller_.miniEvent();
  icon_.set_from_icon_name(controller_.miniIsSend() ? "go-up-symbolic" : "go-down-symbolic",
                           Gtk::ICON_SIZE_LARGE_TOOLBAR);
  // Without an event, or in a state that has no label, the title falls back to kFtTitle.
  std::optional<TextId> status = e != nullptr ? statusLabel(e->state()) : std::nullopt;
  ShowMiniText(title_, l10n_.Text(status ? *status : TextId::kFtTitle));
  ShowMiniText(filename_, e != nullptr ? e->filename() : "");
  // e may be null here. The branch below dereferences it, which relies on progressOf giving no
  // value for a null event.
  std::optional<double> progress = progressOf(e);
  if (progress) {
    progress_.set_fraction(*progress);
    progress_.show();
    ShowMiniText(progress_text_, progressLabel(*e));
  } else if (e != nullptr && e->state() == Event::STATE_TRANSFERRING) {
    // No total to measure against: each report moves the bar a step.
    progress_.pulse();
    progress_.show();
    ShowMiniText(progress_text_, progressLabel(*e));
  } else {
    progress_.hide();
    ShowMiniText(progress_text_, "");
  }
  // The button hides the texts inside it from a screen reader: it reads them here.
  std::string description = title_.get_text();
  for (Gtk::Label* l : {&filename_, &progress_text_}) {
    if (l->get_visible() && !l->get_text().empty()) description += "\n" + l->get_text();
  }
  if (auto a = open_button_.get_accessible()) {
    if (a->get_description() != description) a->set_description(description);
  }
  show();
}

}  // namespace corvane::file_transfer

/*
 * Draws one button that starts or stops through the cubit, showing either an icon or a running
 * ring. Each state the cubit reports goes to Apply, which turns its status into a look and sets
 * the widgets, the error class and the bound action from that. shown_ keeps the last look applied,
 * so a state with an equal look changes nothing.
 */
#include "ui/app/start_close/start_close_button_view.h"

#include "ui/widgets/name.h"

namespace corvane::start_close {

int IconSize(StartCloseButtonSize size) {
  switch (size) {
    case StartCloseButtonSize::small:
      return 18;
    case StartCloseButtonSize::middle:
      return 24;
    case StartCloseButtonSize::large:
      return 22;
  }
  return 24;
}

namespace {

const char* NameOf(StartCloseButtonSize size) {
  switch (size) {
    case StartCloseButtonSize::small:
      return "start-close-small";
    case StartCloseButtonSize::middle:
      return "start-close-middle";
    case StartCloseButtonSize::large:
      return "start-close-large";
  }
  return "start-close";
}

const char* ClassOf(StartCloseButtonSize size) {
  switch (size) {
    case StartCloseButtonSize::small:
      return "small";
    case StartCloseButtonSize::middle:
      return "middle";
    case StartCloseButtonSize::large:
      return "large";
  }
  return "";
}

}  // namespace

// The texts are kept by pointer, so they must outlive the view or be replaced through SetTexts.
StartCloseButtonView::StartCloseButtonView(StartCloseCubit& cubit, StartCloseButtonSize size,
                                           bool raised, const l10n::AppLocalizations& texts)
    : cubit_(cubit), size_(size), texts_(&texts), actions_(*this, "connect") {
  widgets::Name(*this, NameOf(size));
  auto style = get_style_context();
  style->add_class("kivo-start-close");
  style->add_class(ClassOf(size));
  if (raised) style->add_class("raised");
  set_relief(Gtk::RELIEF_NONE);
  // A floating button keeps its own size in whatever row holds it.
  set_valign(Gtk::ALIGN_CENTER);
  // The large button keeps GTK's default fill, so it can take the whole width its parent gives it.
  if (size != StartCloseButtonSize::large) set_halign(Gtk::ALIGN_CENTER);
  set_focus_on_click(false);
  // The ring: 16 by 16, padded by 8 on every side.
  ring_.set_size_request(16, 16);
  ring_.set_margin_top(8);
  ring_.set_margin_bottom(8);
  ring_.set_margin_start(8);
  ring_.set_margin_end(8);
  box_.set_halign(Gtk::ALIGN_CENTER);
  box_.set_valign(Gtk::ALIGN_CENTER);
  box_.pack_start(icon_, Gtk::PACK_SHRINK);
  box_.pack_start(ring_, Gtk::PACK_SHRINK);
  // Only the large button shows its label; the others carry it as their tooltip.
  if (size == StartCloseButtonSize::large) box_.pack_start(label_, Gtk::PACK_SHRINK);
  add(box_);
  box_.show_all();
  // Apply alone picks which of ring and icon is visible; without these flags a later show_all on a
  // parent would show both.
  ring_.set_no_show_all(true);
  icon_.set_no_show_all(true);
  actions_.Add("start", [this] { cubit_.start(); });
  actions_.Add("stop", [this] { cubit_.stop(); });
  if (size == StartCloseButtonSize::large) {
    signal_realize().connect(
        [this] { get_window()->set_cursor(Gdk::Cursor::create(get_display(), "pointer")); });
  }
  conn_ = cubit_.Listen([this](const StartCloseState& s) { Apply(s); });
  // shown_ is still empty here, so this first call always sets everything.
  Apply(cubit_.State());
}

void StartCloseButtonView::SetTexts(const l10n::AppLocalizations& texts) {
  texts_ = &texts;
  // A look holds the label's id, not its text, so it stays equal when the language changes.
  // Without the reset Apply would return early and leave the old text.
  shown_.reset();
  Apply(cubit_.State());
}

void StartCloseButtonView::Apply(const StartCloseState& state) {
  const StartCloseLook look = LookOf(state.status);
  if (shown_ && *shown_ == look) return;
  using C = StartCloseLook::Content;
  using K = StartCloseLook::Command;
  const bool ring = look.content == C::ring;
  ring_.set_visible(ring);
  if (ring) {
    ring_.start();
  } else {
    ring_.stop();
  }
  icon_.set_visible(!ring);
  if (!ring) {
    icon_.set_from_icon_name(
        look.content == C::stop ? "media-playback-stop-symbolic" : "media-playback-start-symbolic",
        Gtk::ICON_SIZE_BUTTON);
    // The pixel size overrides ICON_SIZE_BUTTON. The large button's icon is 24 pixels with
    // default_icon_size set and 22 otherwise.
    icon_.set_pixel_size(look.default_icon_size ? 24 : IconSize(size_));
  }
  const std::string text = texts_->Text(look.label);
  label_.set_text(text);
  set_tooltip_text(text);
  auto style = get_style_context();
  if (look.error_colours) {
    style->add_class("error");
  } else {
    style->remove_class("error");
  }
  // At most one action is enabled at a time. A command that is neither start nor stop disables
  // both and leaves the button bound to start.
  actions_.SetEnabled("start", look.command == K::start);
  actions_.SetEnabled("stop", look.command == K::stop);
  actions_.Bind(*this, look.command == K::stop ? "stop" : "start");
  shown_ = look;
}

}  // namespace corvane::start_close

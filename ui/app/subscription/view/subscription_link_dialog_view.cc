/*
 * Asks whether a subscription brought by a link may be added, and turns the dialog's response into
 * an awaited bool. Confirm builds the dialog, presents it and suspends until the response handler
 * completes the answer. The dialog hides itself once answered, but stays owned by the Ui object
 * until the next question replaces it.
 */
#include "ui/app/subscription/view/subscription_link_dialog_view.h"

#include "ui/runtime/completion.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::subscription {

using l10n::TextId;

SubscriptionLinkDialog::SubscriptionLinkDialog(Gtk::Window& parent,
                                               const l10n::AppLocalizations& l10n,
                                               const SubscriptionLinkQuestion& question,
                                               std::function<void(bool)> done)
    : Gtk::Dialog(std::string(l10n.Pick("Add subscription", "Добавить подписку", "添加订阅")),
                  parent, /*modal=*/true),
      done_(std::move(done)) {
  set_name("sub-link");
  set_resizable(false);
  Gtk::Box* area = get_content_area();
  area->set_spacing(8);
  area->set_margin_start(24);
  area->set_margin_end(24);
  area->set_margin_top(16);
  area->set_margin_bottom(12);
  text_.set_text(
      std::string(l10n.Pick("A link asks to add this subscription:",
                            "Ссылка предлагает добавить подписку:", "链接请求添加以下订阅：")));
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  text_.set_max_width_chars(48);
  // Plain text, never markup: both come from the web page that opened the link.
  name_.set_text(question.name);
  name_.set_name("sub-link-name");
  name_.set_xalign(0);
  name_.set_ellipsize(Pango::ELLIPSIZE_END);
  name_.get_style_context()->add_class(widgets::type::kTitleMedium);
  host_.set_text(question.host);
  host_.set_name("sub-link-host");
  host_.set_xalign(0);
  host_.set_selectable(false);
  area->pack_start(text_, Gtk::PACK_SHRINK);
  area->pack_start(name_, Gtk::PACK_SHRINK);
  area->pack_start(host_, Gtk::PACK_SHRINK);
  Gtk::Button* no = add_button(l10n.Text(TextId::kImportNo), Gtk::RESPONSE_NO);
  widgets::Name(*no, "sub-link-no");
  Gtk::Button* yes = add_button(l10n.Text(TextId::kImportYes), Gtk::RESPONSE_YES);
  widgets::Name(*yes, "sub-link-yes");
  set_default_response(Gtk::RESPONSE_NO);
  // Any response other than Yes counts as a refusal, including the delete event that Escape and
  // the window's close button produce.
  signal_response().connect([this](int r) {
    hide();
    // The callback is moved to a local before the call, so it stays alive even if what it triggers
    // destroys the dialog and its members.
    if (auto done = std::move(done_)) done(r == Gtk::RESPONSE_YES);
  });
  show_all_children();
  // Enter answers "No" unless the user moves to "Yes".
  signal_map().connect([no] { no->grab_focus(); });
}

runtime::Task<bool> GtkSubscriptionLinkUi::Confirm(SubscriptionLinkQuestion question) {
  runtime::Completion<bool> answer(loop_);
  // The assignment destroys the dialog of an earlier question. The lambda holds its own copy of
  // the answer, and is mutable because Complete is called on that copy.
  dialog_ = std::make_unique<SubscriptionLinkDialog>(
      parent_, l10n_, question, [answer](bool yes) mutable { answer.Complete(yes); });
  dialog_->present();
  const bool yes = co_await answer.Wait();
  co_return yes;
}

}  // namespace corvane::subscription

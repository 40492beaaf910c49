/*
 * Builds the GTK dialogs of the import and turns their answers into results a coroutine can await.
 * PickGroup and Confirm each create a completion, give the dialog a callback that completes it,
 * and keep the dialog in their own frame until the answer arrives. Those dialogs hide themselves
 * before they report. The list of failed lines reports nothing back and is held by GtkImportUi
 * itself.
 */
#include "ui/app/outbound/import_dialogs_view.h"

#include "ui/runtime/completion.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::outbound {
namespace {

using l10n::TextId;

void Pad(Gtk::Dialog& dialog) {
  Gtk::Box* area = dialog.get_content_area();
  area->set_margin_start(24);
  area->set_margin_end(24);
  area->set_margin_top(12);
  area->set_spacing(10);
}

}  // namespace

// Offers two ways to an answer: an item of the menu finishes at once with an existing group, while
// a typed name has to pass ConfirmedGroupName first.
GroupPickerDialog::GroupPickerDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                                     const std::vector<node_import::GroupChoice>& groups,
                                     std::function<void(std::optional<std::string>)> done)
    : Gtk::Dialog(l10n.Text(TextId::kImportAddToGroup), parent, /*modal=*/true),
      done_(std::move(done)) {
  set_name("group-picker");
  set_resizable(false);
  Pad(*this);
  widgets::Name(name_, "group-picker-name");
  name_.set_placeholder_text(l10n.Text(TextId::kImportNewGroup));
  name_.set_width_chars(28);
  // Enter in the field takes the same path as the confirm button, including the check for a blank
  // name.
  name_.signal_activate().connect([this] { response(Gtk::RESPONSE_OK); });
  get_content_area()->pack_start(name_, Gtk::PACK_SHRINK);

  for (const auto& g : groups) {
    auto* item = Gtk::make_managed<Gtk::MenuItem>(g.label);
    widgets::Name(*item, "group-picker-" + g.name);
    // A copy for the handler: `g` refers into the caller's vector, which need not exist any more
    // when the item is chosen. The item shows the label but reports the name.
    const std::string stored = g.name;
    item->signal_activate().connect([this, stored] { Finish(stored); });
    menu_.append(*item);
  }
  menu_.show_all();
  widgets::Name(select_, "group-picker-select");
  select_.set_label(l10n.Text(TextId::kImportSelectGroup));
  select_.set_popup(menu_);
  // Without groups the menu would open empty, so the button is disabled.
  select_.set_sensitive(!groups.empty());
  get_action_area()->pack_start(select_, Gtk::PACK_SHRINK);
  Gtk::Button* confirm = add_button(l10n.Text(TextId::kConfirm), Gtk::RESPONSE_OK);
  widgets::Name(*confirm, "group-picker-confirm");
  confirm->get_style_context()->add_class("suggested-action");
  signal_response().connect([this](int r) {
    // Everything but OK is a cancel, such as Escape or closing the window.
    if (r != Gtk::RESPONSE_OK) return Finish(std::nullopt);
    // A blank name keeps the dialog open.
    if (auto name = node_import::ConfirmedGroupName(name_.get_text())) Finish(*name);
  });
  show_all_children();
}

// Ends the dialog with a name, or none for a cancel. The callback is moved out and called last: it
// lets the waiting coroutine go on, which destroys the dialog, so nothing here may touch a member
// after it.
void GroupPickerDialog::Finish(std::optional<std::string> name) {
  select_.unset_popup();
  hide();
  if (auto done = std::move(done_)) done(std::move(name));
}

FailedNodesDialog::FailedNodesDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                                     const std::vector<std::string>& lines)
    : Gtk::Dialog(l10n.Text(TextId::kImportFailedNodes), parent, /*modal=*/true) {
  set_name("failed-nodes");
  set_default_size(420, 320);
  Pad(*this);
  auto* title = Gtk::make_managed<Gtk::Label>(l10n.Text(TextId::kImportFailedNodes));
  title->set_xalign(0);
  title->get_style_context()->add_class(widgets::type::kTitleLarge);
  get_content_area()->pack_start(*title, Gtk::PACK_SHRINK);
  for (const auto& line : lines) {
    // Plain text: a line from outside is never read as markup.
    auto* row = Gtk::make_managed<Gtk::Label>(line);
    row->set_xalign(0);
    row->set_selectable(true);
    row->set_line_wrap(true);
    // Breaks inside a word where needed. Share links are long and have no spaces, and the list
    // does not scroll sideways.
    row->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    rows_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_vexpand(true);
  scroll_.add(rows_);
  get_content_area()->pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  // Hiding is enough for any response, as the object stays with its owner.
  signal_response().connect([this](int) { hide(); });
  show_all_children();
}

NodeLinkDialog::NodeLinkDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                               const node_import::NodeLinkQuestion& question,
                               std::function<void(bool)> done)
    : Gtk::Dialog(l10n.Text(TextId::kImportAddToGroup), parent, /*modal=*/true),
      done_(std::move(done)) {
  set_name("node-link");
  set_resizable(false);
  Pad(*this);
  text_.set_text(question.text);
  text_.set_name("node-link-text");
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  text_.set_max_width_chars(48);
  group_.set_text(question.group);
  group_.set_name("node-link-group");
  group_.set_xalign(0);
  group_.get_style_context()->add_class(widgets::type::kTitleMedium);
  get_content_area()->pack_start(text_, Gtk::PACK_SHRINK);
  get_content_area()->pack_start(group_, Gtk::PACK_SHRINK);
  Gtk::Button* no = add_button(l10n.Text(TextId::kImportNo), Gtk::RESPONSE_NO);
  widgets::Name(*no, "node-link-no");
  Gtk::Button* yes = add_button(l10n.Text(TextId::kImportYes), Gtk::RESPONSE_YES);
  widgets::Name(*yes, "node-link-yes");
  // Replacing is marked as destructive, so the button looks different from a plain "Yes".
  if (question.replace) yes->get_style_context()->add_class("destructive-action");
  set_default_response(Gtk::RESPONSE_NO);
  signal_response().connect([this](int r) {
    hide();
    // Only an explicit "Yes" counts; closing the window or pressing Escape reports false, the same
    // as "No".
    if (auto done = std::move(done_)) done(r == Gtk::RESPONSE_YES);
  });
  show_all_children();
  // Enter answers "No" unless the user moves to "Yes".
  signal_map().connect([no] { no->grab_focus(); });
}

void GtkImportUi::ShowSnack(node_import::ImportSnack snack) {
  widgets::Snack s;
  s.message = std::move(snack.message);
  s.duration = snack.duration;
  // The action is optional, and `onAction` is passed on only together with its label.
  if (snack.action) s.action = widgets::SnackAction{*snack.action, std::move(snack.onAction)};
  s.width = snack.width;
  snacks_.Show(std::move(s));
}

runtime::Task<std::optional<std::string>> GtkImportUi::AskRemark() {
  widgets::StringFormOptions options;
  // Only the label of the cancel button changes here.
  options.cancel_text = place_.l10n.Text(TextId::kImportSkip);
  std::optional<std::string> remark =
      co_await widgets::showStringForm(place_, place_.l10n.Text(TextId::kImportAddRemark), options);
  co_return remark;
}

runtime::Task<std::optional<std::string>> GtkImportUi::PickGroup(
    std::vector<node_import::GroupChoice> groups) {
  runtime::Completion<std::optional<std::string>> done(place_.loop);
  // The callback holds its own copy of the completion, which shares its state with the one awaited
  // below. It is mutable because the captured copy is const otherwise.
  auto finish = [done](std::optional<std::string> name) mutable { done.Complete(std::move(name)); };
  // The dialog lives in this coroutine's frame: it stays open across the wait and is destroyed
  // when the coroutine ends, answered or not.
  auto dialog = std::make_unique<GroupPickerDialog>(place_.window, place_.l10n, groups, finish);
  dialog->show();
  std::optional<std::string> name = co_await done.Wait();
  co_return name;
}

void GtkImportUi::ShowFailedNodes(std::vector<std::string> lines) {
  // Held in a member because nobody waits for this dialog. Showing a new list destroys the one
  // before, even if it is still open.
  failed_ = std::make_unique<FailedNodesDialog>(place_.window, place_.l10n, lines);
  failed_->show();
}

runtime::Task<bool> GtkImportUi::Confirm(node_import::NodeLinkQuestion question) {
  runtime::Completion<bool> done(place_.loop);
  auto finish = [done](bool yes) mutable { done.Complete(yes); };
  // As in PickGroup, the frame owns the dialog until the answer has arrived.
  auto dialog = std::make_unique<NodeLinkDialog>(place_.window, place_.l10n, question, finish);
  dialog->present();
  const bool yes = co_await done.Wait();
  co_return yes;
}

}  // namespace corvane::outbound

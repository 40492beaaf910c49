/*
 * Builds the application's modal GTK dialogs and the sudo password form. The dialog classes fill
 * their member widgets in the constructor and show only the content area, so the caller still has
 * to show the window. What the user does goes out through a callback, the URL opener or the
 * preferences; the objects passed by reference are used by signal handlers and must outlive the
 * dialog. The password form is different: it is a coroutine whose widgets live in its own frame
 * while the adaptive dialog displays them.
 */
#include "ui/app/dialogs/dialogs_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::dialogs {
namespace {

using l10n::TextId;
using widgets::Name;

void Centred(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  label.set_justify(Gtk::JUSTIFY_CENTER);
  label.set_line_wrap(true);
  // Without a width limit, a wrapping label still asks for the natural width of its text and would
  // stretch the dialog.
  label.set_max_width_chars(48);
}

// A null icon gives a button with text only.
void LinkButton(Gtk::Button& b, const std::string& text, const char* icon,
                const std::string& name) {
  b.set_label(text);
  if (icon != nullptr) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    // The pixel size takes precedence over the icon size named in the call above.
    image->set_pixel_size(24);
    b.set_image(*image);
    // GTK may otherwise hide the image of a button that also has a label, depending on the desktop
    // settings.
    b.set_always_show_image(true);
  }
  b.set_halign(Gtk::ALIGN_CENTER);
  Name(b, name);
}

}  // namespace

WelcomeDialog::WelcomeDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                             ports::UrlOpener& urls, WelcomeLinks links)
    : Gtk::Dialog("", parent, true), urls_(urls), links_(std::move(links)) {
  set_name("welcome-dialog");
  set_title(l10n.Text(TextId::kWelcomeTitle));
  set_resizable(false);
  // The title is markup for the sake of the bold tag, so the translated text is escaped; a plain
  // "&" in a translation would otherwise make the markup invalid.
  title_.set_markup("<b>" + Glib::Markup::escape_text(l10n.Text(TextId::kWelcomeTitle)) + "</b>");
  title_.get_style_context()->add_class(widgets::type::kTitleLarge);
  title_.set_name("welcome-title");
  Centred(intro_, l10n.Text(TextId::kWelcomeIntro));
  Centred(instructions_, l10n.Text(TextId::kWelcomeInstructions));
  Centred(contact_text_, l10n.Text(TextId::kWelcomeContact));
  LinkButton(source_, l10n.Text(TextId::kSourceCodeKivo), "text-x-script-symbolic",
             "welcome-source");
  LinkButton(core_source_, l10n.Text(TextId::kSourceCodeKivoCore), "text-x-script-symbolic",
             "welcome-core-source");
  // This label comes from the links the caller passed, not from the translations.
  LinkButton(channel_, links_.channel_name, "camera-video-symbolic", "welcome-channel");
  LinkButton(email_, l10n.Text(TextId::kEmail), "mail-unread-symbolic", "welcome-email");
  sources_.set_selection_mode(Gtk::SELECTION_NONE);
  sources_.set_homogeneous(false);
  sources_.set_halign(Gtk::ALIGN_CENTER);
  // The two source buttons share a line when they fit and wrap onto two when they do not.
  sources_.set_max_children_per_line(2);
  sources_.add(source_);
  sources_.add(core_source_);
  column_.set_border_width(16);
  column_.pack_start(title_, Gtk::PACK_SHRINK);
  column_.pack_start(intro_, Gtk::PACK_SHRINK);
  column_.pack_start(sources_, Gtk::PACK_SHRINK);
  column_.pack_start(instructions_, Gtk::PACK_SHRINK);
  column_.pack_start(channel_, Gtk::PACK_SHRINK);
  column_.pack_start(contact_text_, Gtk::PACK_SHRINK);
  column_.pack_start(email_, Gtk::PACK_SHRINK);
  get_content_area()->pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  // The button only emits RESPONSE_CLOSE. GTK does not hide the dialog by itself, so whoever
  // handles the response has to.
  Name(*add_button(l10n.Text(TextId::kClose), Gtk::RESPONSE_CLOSE), "welcome-close");
  source_.signal_clicked().connect([this] { urls_.Open(links_.source); });
  core_source_.signal_clicked().connect([this] { urls_.Open(links_.core_source); });
  channel_.signal_clicked().connect([this] { urls_.Open(links_.channel); });
  email_.signal_clicked().connect([this] { urls_.Open(links_.contact); });
  get_content_area()->show_all();
}

InfoDialog::InfoDialog(Gtk::Window& parent, const std::vector<std::string>& texts,
                       const l10n::AppLocalizations& l10n)
    : Gtk::Dialog("", parent, true) {
  set_name("info-dialog");
  icon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_DIALOG);
  get_content_area()->pack_start(icon_, Gtk::PACK_SHRINK);
  for (const std::string& text : texts) {
    // Managed widgets belong to the container they are packed into, so the rows go away with the
    // dialog and need no members.
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
    auto* bullet = Gtk::make_managed<Gtk::Label>();
    bullet->set_markup("<b>• </b>");
    // Keeps the bullet beside the first line when the text wraps onto several.
    bullet->set_valign(Gtk::ALIGN_START);
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_line_wrap(true);
    label->set_xalign(0);
    label->set_max_width_chars(50);
    row->pack_start(*bullet, Gtk::PACK_SHRINK);
    row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    rows_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  rows_.set_size_request(400, -1);
  rows_.set_border_width(12);
  // With no horizontal scrolling the content has to fit the width, so long texts wrap; only the
  // height scrolls.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // Lets the list grow to the height of its content up to the maximum below; otherwise the
  // scrolled area would ask for little more than its minimum.
  scroll_.set_propagate_natural_height(true);
  // Leaves 160 pixels of the parent's height free: a parent 700 high allows 540. A parent of 200
  // or less, such as a window that has no real size yet, gets the fixed 400 instead.
  scroll_.set_max_content_height(parent.get_height() > 200 ? parent.get_height() - 160 : 400);
  scroll_.add(rows_);
  get_content_area()->pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  Name(*add_button(l10n.Text(TextId::kClose), Gtk::RESPONSE_CLOSE), "info-close");
  get_content_area()->show_all();
}

AlertDialog::AlertDialog(Gtk::Window& parent, const std::string& text)
    : Gtk::Dialog("", parent, true) {
  set_name("alert-dialog");
  // Set as plain text, so "<" or "&" in a message appears as written. No button is added here;
  // Escape or the window's close control ends the dialog.
  text_.set_text(text);
  text_.set_line_wrap(true);
  text_.set_max_width_chars(50);
  text_.get_style_context()->add_class(widgets::type::kTitleMedium);
  text_.set_margin_top(20);
  text_.set_margin_bottom(20);
  text_.set_margin_start(20);
  text_.set_margin_end(20);
  get_content_area()->pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  get_content_area()->show_all();
}

namespace {

// Searches depth first and returns the first button with this name, or null. A widget that has the
// name but is not a button ends its own branch without a look at its children, and the search goes
// on with its siblings.
Gtk::Button* FindButton(Gtk::Widget& root, const Glib::ustring& name) {
  if (root.get_name() == name) return dynamic_cast<Gtk::Button*>(&root);
  auto* container = dynamic_cast<Gtk::Container*>(&root);
  if (container == nullptr) return nullptr;
  for (Gtk::Widget* child : container->get_children()) {
    if (Gtk::Button* b = FindButton(*child, name)) return b;
  }
  return nullptr;
}

}  // namespace

// The cubit, the widgets and the handlers that capture them by reference all live in the coroutine
// frame, which lasts until the awaited dialog has finished. The preferences and whatever place
// refers to must last that long too.
runtime::Task<std::optional<SudoPassword>> ShowSudoPasswordDialog(
    widgets::EditorPlace place, pref_helper::PrefHelperExtension& prefs) {
  const l10n::AppLocalizations& l10n = place.l10n;
  const l10n::SharedLocalizations& shared = l10n::SharedLocalizations::Of(l10n.language());
  SudoPasswordCubit cubit(place.loop, prefs);
  Gtk::Box form(Gtk::ORIENTATION_VERTICAL, 8);
  form.set_name("sudo-password-form");
  Gtk::Label caption(l10n.Text(TextId::kSudoPassword));
  caption.set_xalign(0);
  Gtk::Entry field;
  Name(field, "sudo-password");
  field.set_visibility(false);
  field.set_invisible_char(U'\u2022');
  field.set_placeholder_text(l10n.Text(TextId::kSudoPassword));
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 8);
  Gtk::Label remember_text(shared.Text(l10n::SharedTextId::kRememberSudoPassword));
  remember_text.set_line_wrap(true);
  remember_text.set_xalign(0);
  Gtk::Switch remember;
  Name(remember, "sudo-remember");
  // Set before the change handler is connected, so showing the stored choice does not write it
  // back.
  remember.set_active(cubit.State());
  remember.set_valign(Gtk::ALIGN_CENTER);
  row.pack_start(remember_text, Gtk::PACK_EXPAND_WIDGET);
  row.pack_start(remember, Gtk::PACK_SHRINK);
  form.pack_start(caption, Gtk::PACK_SHRINK);
  form.pack_start(field, Gtk::PACK_SHRINK);
  form.pack_start(row, Gtk::PACK_SHRINK);
  form.show_all();
  remember.property_active().signal_changed().connect(
      [&cubit, &remember] { cubit.SetRemember(remember.get_active()); });
  // Enter confirms exactly as the button does: it presses it.
  field.signal_activate().connect([&field] {
    // The confirm button belongs to the surrounding dialog or page, not to this form, so it is
    // looked up when Enter is pressed, once the form has been placed in a window. The second name
    // is tried if the first is not found; if neither is, Enter does nothing.
    Gtk::Widget* top = field.get_toplevel();
    Gtk::Button* confirm = top ? FindButton(*top, "dialog-save") : nullptr;
    if (confirm == nullptr && top) confirm = FindButton(*top, "page-save");
    if (confirm != nullptr) confirm->clicked();
  });
  auto save = [&cubit, &field](widgets::AdaptiveContext<SudoPassword>& ctx) {
    // The password is read from the field only now, and what the cubit makes of it becomes the
    // dialog's result.
    ctx.Close(cubit.Confirm(field.get_text()));
  };
  widgets::AdaptiveOptions options;
  options.title = l10n.Text(TextId::kSudoPassword);
  options.save_text = l10n.Text(TextId::kConfirm);
  std::optional<SudoPassword> result =
      co_await widgets::showMyAdaptiveDialog<SudoPassword>(place, form, save, options);
  co_return result;
}

UpdateDialog::UpdateDialog(Gtk::Window& parent, Kind kind, const std::string& version,
                           const std::string& notes, const l10n::Language language,
                           std::function<void(UpdateChoice)> on_choice)
    : Gtk::Dialog("", parent, true), on_choice_(std::move(on_choice)) {
  const l10n::SharedLocalizations& shared = l10n::SharedLocalizations::Of(language);
  set_name(kind == Kind::newer ? "update-available-dialog" : "update-downloaded-dialog");
  std::string title = shared.Text(kind == Kind::newer ? l10n::SharedTextId::kNewVersionAvailable
                                                      : l10n::SharedTextId::kNewVersionDownloaded);
  // Fills the first placeholder only: "Version {version}" with "1.2" becomes "Version 1.2". A
  // translation without the placeholder is used unchanged.
  if (size_t at = title.find("{version}"); at != std::string::npos) {
    title.replace(at, std::string_view("{version}").size(), version);
  }
  set_title(title);
  // Plain text: release notes come from outside.
  notes_.set_text(notes);
  notes_.set_line_wrap(true);
  notes_.set_xalign(0);
  notes_.set_selectable(true);
  notes_.set_name("update-notes");
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_propagate_natural_height(true);
  scroll_.set_max_content_height(400);
  scroll_.set_size_request(400, -1);
  scroll_.add(notes_);
  get_content_area()->pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  // 1 and 2 are this dialog's own response numbers and must match the handler below. GTK's
  // predefined responses are negative, so closing the window matches neither and makes no choice.
  auto* skip = add_button(shared.Text(l10n::SharedTextId::kSkipThisVersion), 1);
  Name(*skip, "update-skip");
  auto* go = add_button(kind == Kind::newer ? shared.Text(l10n::SharedTextId::kOkay)
                                            : shared.Text(l10n::SharedTextId::kInstall),
                        2);
  Name(*go, "update-proceed");
  go->get_style_context()->add_class("suggested-action");
  signal_response().connect([this](int response) {
    // Closed first: a failing action never leaves the dialog open.
    hide();
    if (response == 1 && on_choice_) on_choice_(UpdateChoice::skip);
    if (response == 2 && on_choice_) on_choice_(UpdateChoice::proceed);
  });
  get_content_area()->show_all();
}

// The answer callback runs once at most: with true for Okay, and with false for Cancel, for
// closing the window or for destroying the dialog unanswered.
RpmNoticeDialog::RpmNoticeDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                                 pref_helper::PrefHelperExtension& prefs, ports::UrlOpener& urls,
                                 std::string website, std::function<void(bool)> on_answer)
    : Gtk::Dialog("", parent, true), on_answer_(std::move(on_answer)) {
  const l10n::SharedLocalizations& shared = l10n::SharedLocalizations::Of(l10n.language());
  set_name("rpm-notice-dialog");
  text_.set_text(
      "When TUN is on, Reverse Path Forwarding mode will be set to Loose(2) and reset to what it "
      "was when disconnect. You can go to the following website to learn about Reverse Path "
      "Forwarding");
  text_.set_line_wrap(true);
  // At most 400 pixels with the margins: the text wraps at about 340.
  text_.set_max_width_chars(44);
  text_.set_xalign(0);
  website_.set_label(l10n.Text(TextId::kSettingWebsite));
  website_.set_image_from_icon_name("insert-link-symbolic", Gtk::ICON_SIZE_BUTTON);
  website_.set_always_show_image(true);
  website_.set_halign(Gtk::ALIGN_START);
  Name(website_, "rpm-notice-website");
  // The address is captured by value because the parameter ends with the constructor, while the
  // opener is captured by reference.
  website_.signal_clicked().connect([&urls, website] { urls.Open(website); });
  again_.set_label(shared.Text(l10n::SharedTextId::kDoNotShowAgain));
  // The box is the inverse of the preference: while the notice is still to be shown, it is
  // unchecked. Setting it before connecting the handler avoids writing the preference here.
  again_.set_active(!prefs.showRpmNotice());
  Name(again_, "rpm-notice-again");
  // Saved at each toggle, not on Okay, so the choice is kept even if the user then cancels.
  again_.signal_toggled().connect([this, &prefs] { prefs.setShowRpmNotice(!again_.get_active()); });
  Gtk::Box* area = get_content_area();
  area->set_spacing(12);
  area->set_margin_top(20);
  area->set_margin_start(20);
  area->set_margin_end(20);
  area->pack_start(text_, Gtk::PACK_SHRINK);
  area->pack_start(website_, Gtk::PACK_SHRINK);
  area->pack_start(again_, Gtk::PACK_SHRINK);
  Name(*add_button(l10n.Text(TextId::kCancel), Gtk::RESPONSE_CANCEL), "rpm-notice-cancel");
  auto* okay = add_button(shared.Text(l10n::SharedTextId::kOkay), Gtk::RESPONSE_OK);
  Name(*okay, "rpm-notice-okay");
  okay->get_style_context()->add_class("suggested-action");
  set_default_size(400, -1);
  set_resizable(false);
  // Anything but RESPONSE_OK counts as a refusal, including the response GTK sends when the window
  // is closed.
  signal_response().connect([this](int response) { Answer(response == Gtk::RESPONSE_OK); });
  area->show_all();
}

// Code waiting for the answer still gets one if the dialog is destroyed early. After an earlier
// answer this does nothing.
RpmNoticeDialog::~RpmNoticeDialog() { Answer(false); }

void RpmNoticeDialog::Answer(bool okay) {
  if (!on_answer_) return;
  // The callback is moved to a local and the member cleared before the call, so a nested Answer,
  // for instance from the destructor if the callback deletes the dialog, returns at the check
  // above. The explicit null is needed because a moved-from std::function is not guaranteed to be
  // empty.
  auto answer = std::move(on_answer_);
  on_answer_ = nullptr;
  answer(okay);
}

}  // namespace corvane::dialogs

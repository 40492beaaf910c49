/*
 * Builds the page's two panes and the modal dialog that picks the server for a new share address.
 * Clicks and typing go to the cubit, and what they change comes back as one whole state through
 * the listener to OnState, which writes it into the widgets. Writing to a widget can fire the same
 * signals as the user does, so applying_ is set while OnState runs and the address and device
 * handlers then do nothing. The dialog is owned by the coroutine that shows it and gives back one
 * endpoint or none.
 */
#include "ui/app/file_transfer/file_transfer_page_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::file_transfer {

using l10n::TextId;

namespace {

// Styles a label in place and returns it. Wrapping by word, then by character, lets long text
// without blanks, such as a path or a realm address, break instead of widening the page.
Gtk::Label& Text(Gtk::Label& label, const char* style, bool wrap = true) {
  label.set_xalign(0);
  label.set_line_wrap(wrap);
  if (wrap) label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.get_style_context()->add_class(style);
  return label;
}

// The label is managed, so the container it is packed into owns it. The caller must pack it and
// must not delete it.
Gtk::Label* MakeText(const std::string& text, const char* style) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  Text(*l, style);
  return l;
}

// Visibility follows the text: an empty string hides the label, so its row and the box spacing
// around it take no room. Text that has not changed is not set again.
void SetText(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text) label.set_text(text);
  label.set_visible(!text.empty());
}

// The text a button shows, also as its accessible description: the accessible name is the
// control's fixed name, so a screen reader and the scenarios read the text there.
void SetLabel(Gtk::Button& button, const std::string& text) {
  // Label and description change together, so an equal label means that the description is current
  // as well.
  if (button.get_label() == text) return;
  button.set_label(text);
  if (auto a = button.get_accessible()) a->set_description(text);
}

}  // namespace

// Packs the rows in the order they are read: status, progress bar, progress text, file name, saved
// path, error. Call it once per side, at the point in the pane where the rows belong.
void FileTransferPageView::Side::Pack(Gtk::Box& box) {
  for (Gtk::Label* l : {&progress_text, &filename, &saved_to}) {
    Text(*l, widgets::type::kBodyMedium);
  }
  Text(status, widgets::type::kTitleSmall);
  Text(error, "kivo-field-error");
  box.pack_start(status, Gtk::PACK_SHRINK);
  box.pack_start(progress, Gtk::PACK_SHRINK);
  box.pack_start(progress_text, Gtk::PACK_SHRINK);
  box.pack_start(filename, Gtk::PACK_SHRINK);
  box.pack_start(saved_to, Gtk::PACK_SHRINK);
  box.pack_start(error, Gtk::PACK_SHRINK);
  // Keeps the constructor's show_all_children from showing these rows; from then on Show alone
  // decides which of them are visible.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&status, &progress, &progress_text,
                                                           &filename, &saved_to, &error}) {
    w->set_no_show_all(true);
  }
}

// Redraws the whole side from v, so a row whose value has gone is hidden again and nothing is left
// over from an earlier transfer.
void FileTransferPageView::Side::Show(const SideView& v, const l10n::AppLocalizations& l10n) {
  SetText(status, v.status ? l10n.Text(*v.status) : "");
  progress.set_visible(v.progress.has_value());
  // A bar without a value is hidden and keeps its old fraction, which is overwritten before it
  // matters again.
  if (v.progress) progress.set_fraction(*v.progress);
  SetText(progress_text, v.progressText);
  SetText(filename, v.filename);
  // The prefix is added only when there is a path; otherwise "Saved to " alone would count as text
  // and keep the row visible.
  SetText(saved_to, v.savedTo.empty() ? "" : l10n.Text(TextId::kFtSavedTo) + v.savedTo);
  SetText(error, v.error);
}

// Builds all widgets first, then subscribes, shows them and applies the current state. The cubit
// and the localizations are held by reference, so both must outlive the view.
FileTransferPageView::FileTransferPageView(FileTransferPageCubit& cubit,
                                           const l10n::AppLocalizations& l10n,
                                           std::function<void()> minimize)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      cubit_(cubit),
      l10n_(l10n),
      minimize_(std::move(minimize)) {
  widgets::Name(*this, "file-transfer-page");
  // Opaque: the page lies over the window's content.
  get_style_context()->add_class("kivo-page");
  header_.get_style_context()->add_class("kivo-app-bar");
  header_.set_margin_start(16);
  header_.set_margin_end(8);
  header_.set_margin_top(8);
  header_.set_margin_bottom(8);
  title_.set_text(l10n.Text(TextId::kFtTitle));
  Text(title_, widgets::type::kTitleLarge, false);
  header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  minimize_button_.set_image_from_icon_name("go-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  minimize_button_.set_relief(Gtk::RELIEF_NONE);
  minimize_button_.set_tooltip_text(l10n.Text(TextId::kFtMinimize));
  widgets::Name(minimize_button_, "ft-minimize");
  // The callback may be empty, and the button then does nothing.
  minimize_button_.signal_clicked().connect([this] {
    if (minimize_) minimize_();
  });
  header_.pack_end(minimize_button_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);

  // The segment order sets the index: 0 is receive and 1 is send. OnState uses the same mapping
  // the other way, so both must change together.
  panes_ = std::make_unique<widgets::SegmentedControl>(
      "ft-pane",
      std::vector<widgets::Segment>{{"ft-pane-receive", l10n.Text(TextId::kFtReceive), ""},
                                    {"ft-pane-send", l10n.Text(TextId::kFtSend), ""}},
      0, [this](int i) { cubit_.SelectPane(i == 0 ? Pane::kReceive : Pane::kSend); });
  panes_->set_margin_start(16);
  panes_->set_margin_end(16);
  panes_->set_halign(Gtk::ALIGN_START);
  pack_start(*panes_, Gtk::PACK_SHRINK);

  BuildReceive();
  BuildSend();
  for (auto* box : {&receive_, &send_}) {
    box->set_margin_start(16);
    box->set_margin_end(16);
    box->set_margin_top(16);
    box->set_margin_bottom(16);
  }
  // No sideways scrolling: the panes get the page's width and their labels wrap to it, while
  // height may overflow and scroll.
  receive_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  send_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  receive_scroll_.add(receive_);
  send_scroll_.add(send_);
  stack_.add(receive_scroll_, "receive");
  stack_.add(send_scroll_, "send");
  pack_start(stack_, Gtk::PACK_EXPAND_WIDGET);

  // The handle is kept in a member so that the subscription lasts with the view, since the lambda
  // captures this.
  state_ = cubit_.Listen([this](const FileTransferPageState& s) { OnState(s); });
  // Must come before the first OnState: a Gtk::Stack only switches to a child that is itself
  // visible, and OnState then hides what the state does not need.
  show_all_children();
  OnState(cubit_.State());
}

FileTransferPageView::~FileTransferPageView() = default;

// Lays out the receive pane from top to bottom: intro, save folder, toggle, transfer rows, share
// address. Texts that depend on the state are left for OnState to fill.
void FileTransferPageView::BuildReceive() {
  receive_.pack_start(*MakeText(l10n_.Text(TextId::kFtReceiveIntro), widgets::type::kBodyMedium),
                      Gtk::PACK_SHRINK);
  auto* dir_row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* dir_caption = MakeText(l10n_.Text(TextId::kFtSaveFolder), widgets::type::kLabelLarge);
  dir_caption->set_line_wrap(false);
  dir_row->pack_start(*dir_caption, Gtk::PACK_SHRINK);
  Text(save_dir_, widgets::type::kBodyMedium, false);
  // Cutting in the middle keeps both the start of the path and its last folder readable.
  save_dir_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  // The same placeholder that OnState uses while saveDir is none, so the text does not change
  // until the folder has been read.
  save_dir_.set_text("…");
  dir_row->pack_start(save_dir_, Gtk::PACK_EXPAND_WIDGET);
  change_dir_.set_label(l10n_.Text(TextId::kFtChange));
  widgets::Name(change_dir_, "ft-change-folder");
  change_dir_.signal_clicked().connect([this] { cubit_.ChangeSaveDir(); });
  dir_row->pack_end(change_dir_, Gtk::PACK_SHRINK);
  receive_.pack_start(*dir_row, Gtk::PACK_SHRINK);

  widgets::Name(receive_toggle_, "ft-receive-toggle");
  receive_toggle_.set_halign(Gtk::ALIGN_START);
  receive_toggle_.get_style_context()->add_class("suggested-action");
  receive_toggle_.signal_clicked().connect([this] { cubit_.ToggleReceive(); });
  receive_.pack_start(receive_toggle_, Gtk::PACK_SHRINK);
  receive_side_.Pack(receive_);

  share_box_.pack_start(*MakeText(l10n_.Text(TextId::kFtShareAddress), widgets::type::kTitleSmall),
                        Gtk::PACK_SHRINK);
  Text(share_url_, widgets::type::kBodyMedium);
  // Lets the user select the address by hand as well as use the copy button.
  share_url_.set_selectable(true);
  share_box_.pack_start(share_url_, Gtk::PACK_SHRINK);
  auto* share_buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  regenerate_.set_label(l10n_.Text(TextId::kFtRegenerate));
  widgets::Name(regenerate_, "ft-regenerate");
  regenerate_.signal_clicked().connect([this] { cubit_.Regenerate(); });
  share_buttons->pack_start(regenerate_, Gtk::PACK_SHRINK);
  // Shown here together with the other parts of the box; OnState hides it whenever no regeneration
  // is running.
  share_buttons->pack_start(regenerate_spin_, Gtk::PACK_SHRINK);
  copy_.set_label(l10n_.Text(TextId::kFtCopy));
  widgets::Name(copy_, "ft-copy");
  copy_.signal_clicked().connect([this] { cubit_.CopyShareUrl(); });
  share_buttons->pack_start(copy_, Gtk::PACK_SHRINK);
  share_box_.pack_start(*share_buttons, Gtk::PACK_SHRINK);
  // Shown and hidden as a whole; its parts are shown once here since show_all skips it.
  share_box_.foreach([](Gtk::Widget& w) { w.show_all(); });
  share_box_.set_no_show_all(true);
  receive_.pack_start(share_box_, Gtk::PACK_SHRINK);
}

// Lays out the send pane: intro, device list, address, file, button, transfer rows. The device
// rows themselves are made in ShowDevices, once the state has some.
void FileTransferPageView::BuildSend() {
  send_.pack_start(*MakeText(l10n_.Text(TextId::kFtSendIntro), widgets::type::kBodyMedium),
                   Gtk::PACK_SHRINK);
  auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* caption = MakeText(l10n_.Text(TextId::kFtYourDevices), widgets::type::kTitleSmall);
  caption->set_line_wrap(false);
  heading->pack_start(*caption, Gtk::PACK_SHRINK);
  refresh_.set_image_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_BUTTON);
  refresh_.set_relief(Gtk::RELIEF_NONE);
  refresh_.set_tooltip_text(l10n_.Text(TextId::kFtRefreshDevices));
  widgets::Name(refresh_, "ft-refresh-devices");
  refresh_.signal_clicked().connect([this] { cubit_.LoadDevices(); });
  heading->pack_start(refresh_, Gtk::PACK_SHRINK);
  // Hidden from show_all_children, because its visibility follows devicesLoading.
  refresh_spin_.set_no_show_all(true);
  heading->pack_start(refresh_spin_, Gtk::PACK_SHRINK);
  send_.pack_start(*heading, Gtk::PACK_SHRINK);
  Text(devices_note_, widgets::type::kBodyMedium);
  devices_note_.set_no_show_all(true);
  send_.pack_start(devices_note_, Gtk::PACK_SHRINK);
  send_.pack_start(device_list_, Gtk::PACK_SHRINK);

  send_.pack_start(*MakeText(l10n_.Text(TextId::kFtRealmAddress), widgets::type::kLabelLarge),
                   Gtk::PACK_SHRINK);
  auto* address_row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  address_.set_placeholder_text(l10n_.Text(TextId::kFtRealmAddressHint));
  // A small requested width lets the row shrink in a narrow window; the packing gives the entry
  // whatever room is left.
  address_.set_width_chars(10);
  widgets::Name(address_, "ft-realm-address");
  // The signal also fires when OnState calls set_text. Without the check, that write would be sent
  // back to the cubit as if the user had typed it.
  address_.signal_changed().connect([this] {
    if (!applying_) cubit_.SetAddress(address_.get_text());
  });
  address_row->pack_start(address_, Gtk::PACK_EXPAND_WIDGET);
  clipboard_.set_label(l10n_.Text(TextId::kFtClipboard));
  widgets::Name(clipboard_, "ft-clipboard");
  clipboard_.signal_clicked().connect([this] { cubit_.PasteAddress(); });
  address_row->pack_end(clipboard_, Gtk::PACK_SHRINK);
  send_.pack_start(*address_row, Gtk::PACK_SHRINK);

  auto* file_row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* file_caption = MakeText(l10n_.Text(TextId::kFtFile), widgets::type::kLabelLarge);
  file_caption->set_line_wrap(false);
  file_row->pack_start(*file_caption, Gtk::PACK_SHRINK);
  Text(file_path_, widgets::type::kBodyMedium);
  // The line limit takes effect only on a label that both wraps and ellipsizes, so it needs the
  // wrapping set above and the ellipsis set below.
  file_path_.set_lines(2);
  file_path_.set_ellipsize(Pango::ELLIPSIZE_END);
  file_row->pack_start(file_path_, Gtk::PACK_EXPAND_WIDGET);
  add_file_.set_label(l10n_.Text(TextId::kFtAdd));
  widgets::Name(add_file_, "ft-add-file");
  add_file_.signal_clicked().connect([this] { cubit_.PickFile(); });
  file_row->pack_end(add_file_, Gtk::PACK_SHRINK);
  send_.pack_start(*file_row, Gtk::PACK_SHRINK);

  widgets::Name(send_button_, "ft-send");
  send_button_.set_halign(Gtk::ALIGN_START);
  send_button_.get_style_context()->add_class("suggested-action");
  send_button_.signal_clicked().connect([this] { cubit_.SendOrCancel(); });
  send_.pack_start(send_button_, Gtk::PACK_SHRINK);
  send_side_.Pack(send_);
}

// Updates the note, the spinner and the device rows. It is called from OnState with applying_ set,
// which it relies on when it changes the radio buttons.
void FileTransferPageView::ShowDevices(const FileTransferPageState& s) {
  // One note at a time, in order of weight: signed out, then a failed load, then an empty list.
  // While a first load runs the note stays empty, so "no devices" does not flash up before the
  // answer.
  std::string note;
  if (!s.signedIn) {
    note = l10n_.Text(TextId::kFtSignInHint);
  } else if (s.devicesError) {
    note = l10n_.Text(TextId::kFtDevicesFailed) + *s.devicesError;
  } else if (s.devices.empty() && !s.devicesLoading) {
    note = l10n_.Text(TextId::kFtNoDevices);
  }
  SetText(devices_note_, note);
  refresh_.set_sensitive(!s.devicesLoading);
  refresh_spin_.set_visible(s.devicesLoading);
  if (s.devicesLoading) {
    refresh_spin_.start();
  } else {
    refresh_spin_.stop();
  }

  std::vector<std::string> ids;
  // The rows are compared by id, name and order. A device "a1" called "Phone" gives "a1\nPhone",
  // so a rename or a new order rebuilds the list, while a progress update leaves the radio buttons
  // alone.
  for (const auto& d : s.devices) ids.push_back(d.deviceId + "\n" + d.name);
  if (ids != shown_devices_) {
    // The rows are owned by device_rows_, not by the box, so each is taken out of the box before
    // clear() destroys it.
    for (auto& row : device_rows_) device_list_.remove(*row);
    device_rows_.clear();
    // Starts a fresh group, so the new buttons do not join the one the removed rows belonged to.
    device_group_ = Gtk::RadioButton::Group();
    for (const auto& d : s.devices) {
      auto row = std::make_unique<Gtk::RadioButton>(device_group_, d.name);
      if (d.isEncrypted()) {
        row->set_image_from_icon_name("changes-prevent-symbolic", Gtk::ICON_SIZE_BUTTON);
        row->set_always_show_image(true);
        row->set_image_position(Gtk::POS_RIGHT);
      }
      widgets::Name(*row, "ft-device-" + d.deviceId);
      // The handler keeps its own copy of the id, because d refers to a state that may be replaced
      // long before the click.
      const std::string id = d.deviceId;
      row->signal_clicked().connect([this, id] {
        // Calling set_active on a radio button emits clicked too, so the check keeps a state
        // update from being taken as a choice.
        if (!applying_) cubit_.SelectDevice(id);
      });
      device_list_.pack_start(*row, Gtk::PACK_SHRINK);
      // Needed because rows are added after the constructor's show_all_children has run.
      row->show();
      device_rows_.push_back(std::move(row));
    }
    // Stored only after the rows are built, so shown_devices_ describes what is in the list.
    shown_devices_ = std::move(ids);
  }
  for (size_t i = 0; i < s.devices.size() && i < device_rows_.size(); ++i) {
    const bool selected = s.selectedDevice == s.devices[i].deviceId;
    if (device_rows_[i]->get_active() != selected) device_rows_[i]->set_active(selected);
  }
}

// Writes the whole state into the widgets and can run any number of times with the same state.
// Keep it free of early returns: applying_ would stay set and the address and device handlers
// would go silent.
void FileTransferPageView::OnState(const FileTransferPageState& s) {
  applying_ = true;
  panes_->SetSelected(s.pane == Pane::kReceive ? 0 : 1);
  stack_.set_visible_child(s.pane == Pane::kReceive ? "receive" : "send");

  const std::string dir = s.saveDir.value_or("…");
  if (save_dir_.get_text() != dir) save_dir_.set_text(dir);
  // The label names the action a click will take, not the current condition, and matches what
  // ToggleReceive does in that state.
  SetLabel(receive_toggle_, l10n_.Text(s.receiving ? TextId::kFtStopReceiving
                                                   : TextId::kFtStartReceiving));
  receive_side_.Show(s.receive, l10n_);
  // Setting a label's text drops its selection, so an unchanged address is left alone while the
  // user may be selecting it.
  if (share_url_.get_text() != s.shareUrl) share_url_.set_text(s.shareUrl);
  // No address yet means no share section at all, including its regenerate and copy buttons.
  share_box_.set_visible(!s.shareUrl.empty());
  // Off while a regeneration runs, so a second one cannot be started from this button.
  regenerate_.set_sensitive(!s.regenerating);
  regenerate_spin_.set_visible(s.regenerating);
  if (s.regenerating) {
    regenerate_spin_.start();
  } else {
    regenerate_spin_.stop();
  }

  ShowDevices(s);
  // Typed text comes back here through the cubit. Setting it again would move the cursor, so the
  // entry is written only when it differs, as after a paste or a device choice.
  if (address_.get_text() != s.address) address_.set_text(s.address);
  const std::string file = s.filePath.value_or(l10n_.Text(TextId::kFtNoFile));
  if (file_path_.get_text() != file) file_path_.set_text(file);
  SetLabel(send_button_, l10n_.Text(s.sending ? TextId::kFtCancel : TextId::kFtSend));
  send_side_.Show(s.send, l10n_);
  applying_ = false;
}

namespace {

// Asks for the public, maker or custom server and reports the answer through done_ at most once.
// It does not delete itself; it only hides, and its owner destroys it.
class RegenerateDialog final : public Gtk::Dialog {
 public:
  RegenerateDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                   utils::RealmRendezvous servers, RegenerateChoice initial,
                   std::function<void(std::optional<RealmServerEndpoint>)> done)
      : Gtk::Dialog(l10n.Text(TextId::kFtRegenerateTitle), parent, true),
        l10n_(l10n),
        servers_(std::move(servers)),
        done_(std::move(done)) {
    set_default_size(420, -1);
    set_resizable(false);
    Gtk::Box* area = get_content_area();
    area->set_spacing(8);
    area->set_margin_start(10);
    area->set_margin_end(10);
    area->set_margin_top(10);
    area->set_margin_bottom(10);
    // Dialogs are at most 450 wide: the text wraps rather than widening it.
    Gtk::Label* text = MakeText(l10n.Text(TextId::kFtRegenerateText), widgets::type::kBodyMedium);
    // Limits the natural width of the text, so the label asks for more lines instead of a wider
    // dialog.
    text->set_max_width_chars(48);
    area->pack_start(*text, Gtk::PACK_SHRINK);
    public_.set_label(servers_.publicRealmHost);
    maker_.set_label(servers_.makerRealmHost);
    custom_.set_label(l10n.Text(TextId::kFtCustomServer));
    maker_.join_group(public_);
    custom_.join_group(public_);
    widgets::Name(public_, "regenerate-public");
    widgets::Name(maker_, "regenerate-maker");
    widgets::Name(custom_, "regenerate-custom");
    for (Gtk::RadioButton* r : {&public_, &maker_, &custom_}) {
      area->pack_start(*r, Gtk::PACK_SHRINK);
      // A change of choice toggles two buttons, the one left and the one entered, so Refresh can
      // run twice. It only reads the current choice, so the repeat changes nothing.
      r->signal_toggled().connect([this] { Refresh(); });
    }
    field_.set_placeholder_text(l10n.Text(TextId::kFtCustomHint));
    field_.set_text(initial.custom);
    widgets::Name(field_, "regenerate-field");
    field_.signal_activate().connect([this] { Confirm(); });
    // Editing removes the message about the previous text. It is connected after the initial
    // set_text, so filling the field does not trigger it.
    field_.signal_changed().connect([this] { SetError(""); });
    area->pack_start(field_, Gtk::PACK_SHRINK);
    Text(error_, "kivo-field-error");
    error_.set_no_show_all(true);
    area->pack_start(error_, Gtk::PACK_SHRINK);
    auto* cancel = add_button(l10n.Text(TextId::kFtCancel), Gtk::RESPONSE_CANCEL);
    widgets::Name(*cancel, "dialog-cancel");
    auto* ok = add_button(l10n.Text(TextId::kFtRegenerate), Gtk::RESPONSE_OK);
    widgets::Name(*ok, "regenerate-confirm");
    (initial.choice == RealmServerChoice::kMaker    ? maker_
     : initial.choice == RealmServerChoice::kCustom ? custom_
                                                    : public_)
        .set_active(true);
    show_all_children();
    // Needed even after set_active: a button that is already active emits no toggled, and
    // show_all_children has just made the custom field visible.
    Refresh();
    // A response other than OK, including the one sent when the window is closed, counts as a
    // cancel.
    signal_response().connect([this](int response) {
      if (response == Gtk::RESPONSE_OK) {
        Confirm();
      } else {
        Finish(std::nullopt);
      }
    });
  }

 private:
  // Public is what remains when neither other button is active. The text is read whichever is
  // chosen, as endpointOfChoice uses it only for the custom server.
  RegenerateChoice Choice() const {
    RegenerateChoice c;
    c.choice = maker_.get_active()    ? RealmServerChoice::kMaker
               : custom_.get_active() ? RealmServerChoice::kCustom
                                      : RealmServerChoice::kPublic;
    c.custom = field_.get_text();
    return c;
  }
  // Shows the field only for the custom choice and moves the focus there. The error is cleared
  // because it belonged to the choice or text before.
  void Refresh() {
    field_.set_visible(custom_.get_active());
    if (custom_.get_active()) field_.grab_focus();
    SetError("");
  }
  void SetError(const std::string& text) { SetText(error_, text); }
  // Reached from the OK button and from Enter in the field. A text that does not parse, such as
  // "relay.example:70000", shows the error and leaves the dialog open for another try.
  void Confirm() {
    auto endpoint = endpointOfChoice(Choice(), servers_);
    if (!endpoint) {
      SetError(l10n_.Text(TextId::kFtInvalidServer));
      return;
    }
    Finish(std::move(endpoint));
  }
  // Ends the dialog with the answer. Calls after the first find done_ empty and return, so a late
  // response cannot complete the wait a second time.
  void Finish(std::optional<RealmServerEndpoint> endpoint) {
    if (!done_) return;
    // The callback is moved to a local, so it does not depend on the dialog while it runs, and no
    // member is touched after the call.
    auto done = std::move(done_);
    // A moved-from std::function is not guaranteed to be empty, and the check above depends on it
    // being so.
    done_ = nullptr;
    hide();
    done(std::move(endpoint));
  }

  // A reference, used for the error text while the dialog is open, so the localizations must
  // outlive it.
  const l10n::AppLocalizations& l10n_;
  utils::RealmRendezvous servers_;
  std::function<void(std::optional<RealmServerEndpoint>)> done_;
  Gtk::RadioButton public_, maker_, custom_;
  Gtk::Entry field_;
  Gtk::Label error_;
};

}  // namespace

// Shows the dialog and waits for its answer without blocking the loop. The parent and the
// localizations are taken by reference, so they must stay valid until the dialog is answered.
runtime::Task<std::optional<RealmServerEndpoint>> showRegenerateDialog(
    Gtk::Window& parent, runtime::Loop& loop, const l10n::AppLocalizations& l10n,
    utils::RealmRendezvous servers, RegenerateChoice initial) {
  runtime::Completion<std::optional<RealmServerEndpoint>> done(loop);
  // The lambda holds its own copy of done, and completing that copy is what ends the wait below.
  // It is mutable because captures are const otherwise.
  auto finish = [done](std::optional<RealmServerEndpoint> e) mutable { done.Complete(std::move(e)); };
  // Held in the coroutine frame, so the dialog stays alive across the wait and is destroyed when
  // the coroutine ends, after Finish has hidden it.
  auto dialog = std::make_unique<RegenerateDialog>(parent, l10n, std::move(servers),
                                                   std::move(initial), finish);
  dialog->show();
  std::optional<RealmServerEndpoint> endpoint = co_await done.Wait();
  co_return endpoint;
}

}  // namespace corvane::file_transfer

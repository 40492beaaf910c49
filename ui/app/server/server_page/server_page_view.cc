/*
 * Builds the GTK widgets of the server screen: a grid of server cards, a page of shared keys, the
 * add and edit form and the question about an unknown host key. The cubits publish a state, the
 * Apply methods copy it into the widgets, and user actions go back as calls on the cubits. Typed
 * text is the exception, as it stays in the widgets until Save collects it. Dialogs are coroutines
 * whose widgets live in the coroutine frame, so waiting for the user doesn't block the loop.
 */
#include "ui/app/server/server_page/server_page_view.h"

#include "ui/runtime/completion.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <fstream>
#include <sstream>
#include <utility>

namespace corvane::server_page {

using l10n::TextId;

namespace {

constexpr const char* kFlagDir = "/usr/share/flags/countries/16x11/";

void Caption(Gtk::Label& l, const std::string& text) {
  l.set_text(text);
  l.set_xalign(0);
  l.get_style_context()->add_class(widgets::type::kLabelMedium);
}

// The label takes no part in show_all, or a form would open with its empty error lines visible.
// ShowError is what brings it up.
void ErrorLabel(Gtk::Label& l) {
  l.set_xalign(0);
  l.get_style_context()->add_class("kivo-field-error");
  l.set_no_show_all(true);
}

// No id hides the label and leaves its old text in place. The text is set only when it differs,
// because Apply calls this on each state change and an equal text needs no new layout.
void ShowError(Gtk::Label& l, const l10n::AppLocalizations& l10n, std::optional<TextId> id) {
  if (id) {
    const std::string text = l10n.Text(*id);
    if (l.get_text() != text) l.set_text(text);
    l.show();
  } else {
    l.hide();
  }
}

}  // namespace

// Suspends until the user answers instead of running a nested main loop; the dialog and its
// widgets stay alive in the frame meanwhile. The parameters are taken by value because a reference
// could dangle by the time the task runs. Only the accept button gives true.
runtime::Task<bool> HostKeyDialogPrompt::AcceptHostKey(std::string address,
                                                       std::string fingerprint) {
  Gtk::Dialog dialog(l10n_.Text(TextId::kServerHostKeyTitle), parent_, true);
  widgets::Name(dialog, "host-key-dialog");
  Gtk::Box body(Gtk::ORIENTATION_VERTICAL, 10);
  body.set_border_width(10);
  Gtk::Label text(l10n_.Text(TextId::kServerHostKeyBody));
  text.set_line_wrap(true);
  text.set_max_width_chars(50);
  text.set_xalign(0);
  Gtk::Label where(address);
  where.set_xalign(0);
  where.get_style_context()->add_class(widgets::type::kTitleSmall);
  Gtk::Label print(fingerprint);
  print.set_selectable(true);
  print.set_xalign(0);
  widgets::Name(print, "host-key-fingerprint");
  body.pack_start(where, Gtk::PACK_SHRINK);
  body.pack_start(print, Gtk::PACK_SHRINK);
  body.pack_start(text, Gtk::PACK_SHRINK);
  dialog.get_content_area()->pack_start(body);
  Gtk::Button* no = dialog.add_button(l10n_.Text(TextId::kServerHostKeyReject), Gtk::RESPONSE_NO);
  Gtk::Button* yes = dialog.add_button(l10n_.Text(TextId::kServerHostKeyAccept), Gtk::RESPONSE_YES);
  widgets::Name(*no, "host-key-reject");
  widgets::Name(*yes, "host-key-accept");
  no->set_size_request(100, 40);
  yes->set_size_request(100, 40);
  runtime::Completion<bool> answer(loop_);
  // Closing the window or pressing Escape also arrives here, with a response other than
  // RESPONSE_YES, and so counts as a refusal. The IsCompleted check keeps a second response from
  // completing the answer twice.
  dialog.signal_response().connect([answer](int r) mutable {
    if (!answer.IsCompleted()) answer.Complete(r == Gtk::RESPONSE_YES);
  });
  dialog.show_all();
  // Set only while the question is open. It points into this coroutine's frame, so it has to be
  // cleared before the dialog is destroyed on return.
  open_ = &dialog;
  bool accepted = co_await answer.Wait();
  open_ = nullptr;
  co_return accepted;
}

// Widget names carry the row id, so for id 5 they are server-card-5, server-5-edit and
// server-5-delete, and they stay the same when the server is renamed.
ServerCardView::ServerCardView(runtime::Loop& loop, const l10n::AppLocalizations& l10n,
                               const database::SshServer& row, std::function<void()> on_tap,
                               std::function<void()> on_edit, std::function<void()> on_delete)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      clickable_(loop, "server-card-" + std::to_string(row.id), card_, std::move(on_tap),
                 {{"server-" + std::to_string(row.id) + "-edit", l10n.Text(TextId::kEdit),
                   std::move(on_edit), false},
                  {"server-" + std::to_string(row.id) + "-delete", l10n.Text(TextId::kDelete),
                   std::move(on_delete), true}}) {
  card_.get_style_context()->add_class("kivo-server-card");
  card_.set_size_request(-1, kCardHeight);
  // A flag is used only if the country maps to a name and the PNG is installed; without the file
  // check GTK would show its broken-image icon. Otherwise the card gets a neutral network icon.
  if (auto flag = FlagName(row.country);
      flag && Glib::file_test(kFlagDir + *flag + ".png", Glib::FILE_TEST_EXISTS)) {
    flag_.set(kFlagDir + *flag + ".png");
  } else {
    flag_.set_from_icon_name("network-workgroup-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  }
  flag_.set_size_request(24, 24);
  name_.set_text(row.name);
  name_.set_xalign(0);
  name_.set_ellipsize(Pango::ELLIPSIZE_END);
  name_.get_style_context()->add_class(widgets::type::kTitleSmall);
  address_.set_text(row.address);
  address_.set_xalign(0);
  address_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
  address_.get_style_context()->add_class("kivo-server-card-address");
  text_.set_valign(Gtk::ALIGN_CENTER);
  text_.pack_start(name_, Gtk::PACK_SHRINK);
  text_.pack_start(address_, Gtk::PACK_SHRINK);
  card_.pack_start(flag_, Gtk::PACK_SHRINK);
  card_.pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(clickable_, Gtk::PACK_EXPAND_WIDGET);
}

// Puts the form together once; Apply later shows, hides and fills these widgets. The switch, the
// way selector and the shared-key list report to the cubit at once, whereas the text fields are
// read by Texts() on Save.
AddServerFormView::AddServerFormView(AddServerCubit& cubit, const l10n::AppLocalizations& l10n,
                                     ports::FilePicker* files)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      cubit_(cubit),
      l10n_(l10n),
      files_(files),
      name_("server-name", l10n.name()),
      address_("server-address", l10n.Text(TextId::kServerAddress)),
      port_("server-port", l10n.Text(TextId::kServerPort)),
      user_("server-user", l10n.Text(TextId::kServerUser)),
      password_("server-password", l10n.Text(TextId::kServerPassword)),
      use_key_("server-use-ssh-key", l10n.Text(TextId::kServerUseSshKey), false,
               [this](bool on) { cubit_.SetUseSshKey(on); }),
      way_("server-key-way",
           {{"server-key-way-content", l10n.Text(TextId::kServerKeyWayContent), ""},
            {"server-key-way-global", l10n.Text(TextId::kServerKeyWayGlobal), ""}},
           0,
           [this](int i) {
             cubit_.SetWay(i == 0 ? HowToGetSshKey::content : HowToGetSshKey::global);
           }),
      pick_file_(l10n.Text(TextId::kServerSelectFromFile)),
      passphrase_("server-key-passphrase", l10n.Text(TextId::kServerKeyPassphrase)),
      shared_("server-shared-key", {}, "", [this](const std::string& id) {
        if (!id.empty()) cubit_.SelectSharedKey(id);
      }) {
  set_size_request(350, -1);
  spinner_.set_size_request(32, 32);
  pack_start(spinner_, Gtk::PACK_SHRINK);
  pack_start(form_, Gtk::PACK_SHRINK);
  port_.set_size_request(100, -1);
  // Only a hint for on-screen keyboards. Letters can still be typed or pasted, which is why Save
  // checks the port.
  port_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  password_.SetObscured(true);
  passphrase_.SetObscured(true);
  for (Gtk::Label* l :
       {&address_error_, &port_error_, &user_error_, &password_error_, &key_error_}) {
    ErrorLabel(*l);
  }
  // Stacks an error label under its field. The box is managed, so its parent container deletes it,
  // while field and error are members of the view and are only placed in it.
  auto column = [](Gtk::Box& box, Gtk::Widget& field, Gtk::Label& error, bool expand) {
    auto* c = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    c->pack_start(field, Gtk::PACK_SHRINK);
    c->pack_start(error, Gtk::PACK_SHRINK);
    box.pack_start(*c, expand ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
  };
  form_.pack_start(name_, Gtk::PACK_SHRINK);
  column(address_row_, address_, address_error_, true);
  column(address_row_, port_, port_error_, false);
  form_.pack_start(address_row_, Gtk::PACK_SHRINK);
  column(user_row_, user_, user_error_, true);
  column(user_row_, password_, password_error_, true);
  form_.pack_start(user_row_, Gtk::PACK_SHRINK);
  form_.pack_start(use_key_, Gtk::PACK_SHRINK);

  way_.set_halign(Gtk::ALIGN_CENTER);
  key_panel_.pack_start(way_, Gtk::PACK_SHRINK);
  Caption(key_caption_, l10n.Text(TextId::kServerSshKey));
  key_panel_.pack_start(key_caption_, Gtk::PACK_SHRINK);
  widgets::Name(key_, "server-ssh-key");
  key_.set_wrap_mode(Gtk::WRAP_CHAR);
  key_scroll_.add(key_);
  key_scroll_.set_size_request(-1, 5 * 18);
  key_scroll_.set_shadow_type(Gtk::SHADOW_IN);
  key_panel_.pack_start(key_scroll_, Gtk::PACK_SHRINK);
  key_panel_.pack_start(key_error_, Gtk::PACK_SHRINK);
  widgets::Name(pick_file_, "server-key-from-file");
  pick_file_.set_image_from_icon_name("folder-open-symbolic");
  pick_file_.set_always_show_image(true);
  pick_file_.set_halign(Gtk::ALIGN_START);
  pick_file_.signal_clicked().connect([this] {
    // Without a file picker the button does nothing.
    if (!files_) return;
    files_->Pick({l10n_.Text(TextId::kServerSelectFromFile), false, "", {}},
                 [this](std::optional<std::string> path) {
                   if (!path) return;
                   std::ifstream in(*path, std::ios::binary);
                   if (!in) return;  // unreadable: the field stays as it was
                   std::stringstream s;
                   s << in.rdbuf();
                   // A GTK text buffer takes only UTF-8. A file that isn't valid UTF-8, such as a
                   // key in a binary format, is passed over and the field keeps its text.
                   if (!Glib::ustring(s.str()).validate()) return;
                   key_.get_buffer()->set_text(s.str());
                 });
  });
  key_panel_.pack_start(pick_file_, Gtk::PACK_SHRINK);
  key_panel_.pack_start(passphrase_, Gtk::PACK_SHRINK);
  shared_.set_size_request(200, -1);
  shared_.set_halign(Gtk::ALIGN_START);
  key_panel_.pack_start(shared_, Gtk::PACK_SHRINK);
  form_.pack_start(key_panel_, Gtk::PACK_SHRINK);

  Caption(pub_caption_, l10n.Text(TextId::kServerPubKey));
  form_.pack_start(pub_caption_, Gtk::PACK_SHRINK);
  widgets::Name(pub_, "server-public-key");
  pub_.set_wrap_mode(Gtk::WRAP_CHAR);
  pub_scroll_.add(pub_);
  pub_scroll_.set_size_request(-1, 5 * 18);
  pub_scroll_.set_shadow_type(Gtk::SHADOW_IN);
  form_.pack_start(pub_scroll_, Gtk::PACK_SHRINK);
  pub_help_.set_text(l10n.Text(TextId::kServerPubKeyHelp));
  pub_help_.set_line_wrap(true);
  pub_help_.set_max_width_chars(45);
  pub_help_.set_lines(10);
  pub_help_.set_xalign(0);
  pub_help_.get_style_context()->add_class("kivo-field-helper");
  form_.pack_start(pub_help_, Gtk::PACK_SHRINK);

  state_conn_ = cubit_.Listen([this](const AddServerState& s) { Apply(s); });
  Apply(cubit_.State());
}

// Collects every text field, hidden ones included: a key typed before switching back to password
// login is still in here, and the cubit decides by its login method what to store. The chosen
// shared key is left out because the cubit has it already.
ServerFormTexts AddServerFormView::Texts() const {
  ServerFormTexts t;
  t.name = name_.Text();
  t.address = address_.Text();
  t.port = port_.Text();
  t.user = user_.Text();
  t.password = password_.Text();
  t.pubKey = pub_.get_buffer()->get_text();
  t.sshKey = key_.get_buffer()->get_text();
  t.passphrase = passphrase_.Text();
  return t;
}

// Brings the widgets in line with one state and may run any number of times. While the record
// loads the form is hidden, as there is nothing to edit yet; during a save it stays visible but
// takes no input, so what is shown stays what is being saved.
void AddServerFormView::Apply(const AddServerState& s) {
  spinner_.set_visible(s.loading || s.saving);
  if (s.loading || s.saving)
    spinner_.start();
  else
    spinner_.stop();
  form_.set_visible(!s.loading);
  form_.set_sensitive(!s.saving);
  // Texts are written only when revision moves. Other changes, such as a new error or a flipped
  // switch, come with texts that may be older than what the user typed: with "2222" typed over a
  // stored "22", turning on key login would otherwise put "22" back.
  if (s.revision != revision_) {
    revision_ = s.revision;
    name_.SetText(s.texts.name);
    address_.SetText(s.texts.address);
    port_.SetText(s.texts.port);
    user_.SetText(s.texts.user);
    password_.SetText(s.texts.password);
    pub_.get_buffer()->set_text(s.texts.pubKey);
    key_.get_buffer()->set_text(s.texts.sshKey);
    passphrase_.SetText(s.texts.passphrase);
  }
  const bool key_login = s.auth == database::AuthMethod::kSshKey;
  use_key_.SetActive(key_login);
  key_panel_.set_visible(key_login);
  way_.SetSelected(s.way == HowToGetSshKey::content ? 0 : 1);
  const bool content = s.way == HowToGetSshKey::content;
  key_caption_.set_visible(key_login && content);
  key_scroll_.set_visible(key_login && content);
  pick_file_.set_visible(key_login && content);
  passphrase_.set_visible(key_login && content);
  shared_.set_visible(key_login && !content);
  std::vector<widgets::DropDown::Entry> entries;
  for (const auto& n : s.sharedKeys) entries.push_back({n, n});
  shared_.SetEntries(entries, s.sharedKey.value_or(""));
  ShowError(address_error_, l10n_, s.errors.address);
  ShowError(port_error_, l10n_, s.errors.port);
  ShowError(user_error_, l10n_, s.errors.user);
  ShowError(password_error_, l10n_, s.errors.password);
  // The label sits outside the scrolled key field, so hiding that field doesn't hide it. An error
  // left from the content way must be suppressed here once the shared-key way is selected.
  ShowError(key_error_, l10n_, key_login && content ? s.errors.sshKey : std::nullopt);
}

ServerScreenView::ServerScreenView(ServerScreenDeps deps, widgets::EditorPlace place)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      deps_(std::move(deps)),
      place_(place),
      servers_(deps_.loop, deps_.provider, deps_.storage, deps_.notices),
      keys_(deps_.loop, deps_.provider, deps_.storage, deps_.notices, deps_.ids, deps_.sync),
      segments_("server-segments",
                {{"server-segment-servers", place.l10n.Text(TextId::kServerSegmentServer), ""},
                 {"server-segment-keys", place.l10n.Text(TextId::kServerSegmentKeys), ""}},
                0,
                [this](int i) {
                  servers_.SelectSegment(i == 0 ? ServerScreenSegment::servers
                                                : ServerScreenSegment::keys);
                }),
      add_server_(place.l10n.add()),
      add_key_(place.l10n.add()),
      grid_("server-grid", kCardWidth, kCardHeight, kCardGap,
            [this](size_t i) { return BuildCard(i); }) {
  set_border_width(16);
  segments_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(segments_, Gtk::PACK_SHRINK);
  for (Gtk::Button* b : {&add_server_, &add_key_}) {
    b->set_image_from_icon_name("list-add-symbolic");
    b->set_always_show_image(true);
    b->set_halign(Gtk::ALIGN_START);
    b->get_style_context()->add_class("kivo-tonal");
  }
  widgets::Name(add_server_, "server-add");
  widgets::Name(add_key_, "ssh-key-add");
  // A click handler can't wait for a coroutine, so Spawn starts the dialog task on the loop.
  // std::nullopt means a new server.
  add_server_.signal_clicked().connect(
      [this] { runtime::Spawn(deps_.loop, lifetime_.Ref(), EditServer(std::nullopt), "add"); });
  add_key_.signal_clicked().connect(
      [this] { runtime::Spawn(deps_.loop, lifetime_.Ref(), AddKey(), "add key"); });
  grid_.SetColumnRule([](int width) { return GridFor(width).columns; });
  grid_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  servers_page_.pack_start(add_server_, Gtk::PACK_SHRINK);
  servers_page_.pack_start(grid_, Gtk::PACK_EXPAND_WIDGET);
  keys_page_.pack_start(add_key_, Gtk::PACK_SHRINK);
  keys_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  keys_scroll_.add(chips_);
  chips_.set_valign(Gtk::ALIGN_START);
  keys_page_.pack_start(keys_scroll_, Gtk::PACK_EXPAND_WIDGET);
  stack_.add(servers_page_, "servers");
  stack_.add(keys_page_, "keys");
  pack_start(stack_, Gtk::PACK_EXPAND_WIDGET);
  chip_menu_ = std::make_unique<widgets::ContextMenu>(chips_);
  servers_conn_ = servers_.Listen([this](const ServersState& s) { ApplyServers(s); });
  keys_conn_ = keys_.Listen([this](const SshKeysState& s) { ApplyKeys(s); });
  ApplyServers(servers_.State());
  ApplyKeys(keys_.State());
}

ServerScreenView::~ServerScreenView() = default;

// The grid calls this for the card at an index. An index past the list gives null: with three
// servers, 3 is already out. The row is copied into the handlers, because shown_ can be replaced
// while the card still exists.
std::unique_ptr<Gtk::Widget> ServerScreenView::BuildCard(size_t index) {
  if (index >= shown_.size()) return nullptr;
  const database::SshServer row = shown_[index];
  auto tap = [this, row] {
    if (deps_.open_detail) deps_.open_detail(row);
  };
  auto edit = [this, row] { runtime::Spawn(deps_.loop, lifetime_.Ref(), EditServer(row), "edit"); };
  auto remove = [this, row] { servers_.Delete(row); };
  auto card = std::make_unique<ServerCardView>(deps_.loop, place_.l10n, row, tap, edit, remove);
  card->show_all();
  return card;
}

void ServerScreenView::ApplyServers(const ServersState& s) {
  segments_.SetSelected(s.segment == ServerScreenSegment::servers ? 0 : 1);
  stack_.set_visible_child(s.segment == ServerScreenSegment::servers ? "servers" : "keys");
  // A change of segment also arrives as a new state, and comparing the lists leaves the grid alone
  // then. shown_ must be replaced before SetCount, since the grid builds its cards through
  // BuildCard, which reads it. SetCount is called even when the length is unchanged, as after a
  // rename.
  if (s.servers != shown_) {
    shown_ = s.servers;
    grid_.SetCount(shown_.size());
  }
}

// Rebuilds all chips from the list. The buttons leave the container first, then the watchers go,
// and only then are the buttons destroyed, because each watcher was made on one of them.
void ServerScreenView::ApplyKeys(const SshKeysState& s) {
  for (auto& w : chip_widgets_) chips_.remove(*w);
  chip_watchers_.clear();
  chip_widgets_.clear();
  for (const auto& key : s.keys) {
    auto chip = std::make_unique<Gtk::Button>();
    widgets::Name(*chip, "ssh-key-" + key.name);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* name = Gtk::make_managed<Gtk::Label>(key.name);
    box->pack_start(*name, Gtk::PACK_SHRINK);
    if (key.remark && !key.remark->empty()) {
      auto* remark = Gtk::make_managed<Gtk::Label>(*key.remark);
      remark->get_style_context()->add_class(widgets::type::kBodySmall);
      remark->get_style_context()->add_class("kivo-variant");
      box->pack_start(*remark, Gtk::PACK_SHRINK);
    }
    chip->add(*box);
    chip->get_style_context()->add_class("kivo-chip");
    // A copy, because the menu opens later, when the state that key refers to may be gone.
    const database::CommonSshKey row = key;
    auto open_menu = [this, row](const widgets::PressPoint& at) {
      chip_menu_->Open(at, {{"ssh-key-" + row.name + "-delete", place_.l10n.Text(TextId::kDelete),
                             [this, row] { keys_.Delete(row); }, false}});
    };
    chip_watchers_.push_back(std::make_unique<widgets::PressWatcher>(
        *chip, deps_.loop, widgets::PressWatcher::Handlers{{}, {}, open_menu}));
    chips_.Add(*chip);
    chip_widgets_.push_back(std::move(chip));
  }
  chips_.show_all();
}

runtime::Task<void> ServerScreenView::EditServer(std::optional<database::SshServer> row) {
  AddServerCubit::Deps d{deps_.provider, deps_.storage, deps_.api,  deps_.prompt,
                         deps_.notices,  deps_.ids,     deps_.sync, {}};
  editor_ = std::make_unique<AddServerCubit>(deps_.loop, d, row);
  AddServerCubit* cubit = editor_.get();
  AddServerFormView form(*cubit, place_.l10n, deps_.files);
  form.show_all();
  form.Refresh();  // what the state hides, after show_all showed everything
  // Save is asynchronous, so the save callback can't close the dialog itself. It notes the
  // dialog's context in ctx, and the listener closes the dialog when the state says done. Until
  // the first click ctx is null. A failed check or a refused host key leaves done false and the
  // dialog open for another try.
  widgets::AdaptiveContext<bool>* ctx = nullptr;
  widgets::ScopedConnection done = cubit->Listen([&ctx](const AddServerState& s) {
    if (s.done && ctx) ctx->Close(true);
  });
  auto save = [&ctx, cubit, &form](widgets::AdaptiveContext<bool>& c) {
    ctx = &c;
    cubit->Save(form.Texts());
  };
  widgets::AdaptiveOptions options;
  options.title = place_.l10n.Text(row ? TextId::kServerEditTitle : TextId::kServerAddTitle);
  std::optional<bool> saved =
      co_await widgets::showMyAdaptiveDialog<bool>(place_, form, save, options);
  (void)saved;
  done = {};
  editor_.reset();
}

// Unlike EditServer, this dialog stores nothing while it is open: the checks run in the save
// callback, the dialog closes with the form as its result, and only then does keys_ take it. A
// cancelled dialog gives no value, and nothing is added.
runtime::Task<void> ServerScreenView::AddKey() {
  Gtk::Box form(Gtk::ORIENTATION_VERTICAL, 8);
  form.set_size_request(300, -1);
  widgets::TextField name("ssh-key-name", place_.l10n.name());
  widgets::TextField remark("ssh-key-remark", place_.l10n.Text(TextId::kServerRemark));
  Gtk::Label key_caption;
  Caption(key_caption, place_.l10n.Text(TextId::kServerSshKey));
  Gtk::TextView key;
  widgets::Name(key, "ssh-key-content");
  key.set_wrap_mode(Gtk::WRAP_CHAR);
  Gtk::ScrolledWindow key_scroll;
  key_scroll.add(key);
  key_scroll.set_size_request(-1, 5 * 18);
  key_scroll.set_shadow_type(Gtk::SHADOW_IN);
  Gtk::Label key_error;
  ErrorLabel(key_error);
  widgets::TextField passphrase("ssh-key-passphrase",
                                place_.l10n.Text(TextId::kServerKeyPassphrase));
  passphrase.SetObscured(true);
  Gtk::Label name_error;
  ErrorLabel(name_error);
  form.pack_start(name, Gtk::PACK_SHRINK);
  form.pack_start(name_error, Gtk::PACK_SHRINK);
  form.pack_start(remark, Gtk::PACK_SHRINK);
  form.pack_start(key_caption, Gtk::PACK_SHRINK);
  form.pack_start(key_scroll, Gtk::PACK_SHRINK);
  form.pack_start(key_error, Gtk::PACK_SHRINK);
  form.pack_start(passphrase, Gtk::PACK_SHRINK);
  form.show_all();
  const l10n::AppLocalizations& l10n = place_.l10n;
  // Capturing by reference works because this frame, which holds the widgets, stays suspended
  // until the dialog ends. Both errors are shown anew on each try, so the message of a corrected
  // field goes away. Close moves the form out, so nothing may read f after it.
  auto save = [&](widgets::AdaptiveContext<AddSshKeyForm>& ctx) {
    AddSshKeyForm f{name.Text(), remark.Text(), key.get_buffer()->get_text(), "",
                    passphrase.Text()};
    AddSshKeyErrors e = ValidateSshKeyForm(f);
    ShowError(name_error, l10n, e.name);
    ShowError(key_error, l10n, e.sshKey);
    if (e.Ok()) ctx.Close(std::move(f));
  };
  std::optional<AddSshKeyForm> got =
      co_await widgets::showMyAdaptiveDialog<AddSshKeyForm>(place_, form, save);
  if (got) keys_.Add(std::move(*got));
}

}  // namespace corvane::server_page

/*
 * Draws the realm settings page with GTK and passes the user's actions to the cubit. Control runs
 * in a circle: a widget's signal calls one of the cubit's methods, the cubit changes its state,
 * and OnState brings the widgets in line with it. The server editor runs as a coroutine whose
 * result goes back to the cubit as an edit. The page class joins the cubit, the view and the
 * message area, and depends on their order: ports first, then cubit, then view, and loading only
 * once the view listens.
 */
#include "ui/app/realm_server/hysteria_realm_setting_view.h"

#include "ui/app/realm_server/realm_server_config_dialog_view.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::realm_server {

using l10n::TextId;

namespace {

// A wrapped, left-aligned note. The label is managed, so the container it is packed into owns it.
Gtk::Label* Small(const std::string& text) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->get_style_context()->add_class(widgets::type::kBodySmall);
  return l;
}

// Gives a button its test and accessibility name, its label and its icon. GTK may hide the image
// of a button that also has a label, depending on the desktop's settings; set_always_show_image
// overrides that.
void Tool(Gtk::Button& b, const std::string& name, const std::string& label, const char* icon) {
  widgets::Name(b, name);
  b.set_label(label);
  b.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  b.set_always_show_image(true);
}

}  // namespace

// Builds the whole widget tree once; later changes go through OnState. The cubit, the texts and
// the loop are held by reference and must outlive the view. `api` is only handed on to the editor.
HysteriaRealmSettingView::HysteriaRealmSettingView(
    HysteriaRealmSettingCubit& cubit, const l10n::AppLocalizations& l10n,
    std::function<widgets::EditorPlace()> editor_place,
    outbound_handler_form::CertificatePort* api, runtime::Loop& loop)
    : cubit_(cubit),
      l10n_(l10n),
      editor_place_(std::move(editor_place)),
      api_(api),
      loop_(loop),
      enabled_("realm-enabled", l10n.Text(TextId::kRsEnable), false,
               [this](bool on) { cubit_.StartSetEnabled(on); }),
      register_divider_(l10n.Text(TextId::kRsRegisterCaption)),
      device_name_("realm-device-name", l10n.Text(TextId::kRsDeviceName)),
      cloud_password_("realm-cloud-password", l10n.Text(TextId::kRsCloudPassword)) {
  // With no horizontal scrolling the page can't get narrower than its content, which is why the
  // long labels below wrap or ellipsize.
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  box_.set_margin_start(16);
  box_.set_margin_end(16);
  box_.set_margin_top(16);
  box_.set_margin_bottom(16);
  add(box_);

  enabled_help_.set_text(l10n.Text(TextId::kRsEnableHelp));
  enabled_help_.set_xalign(0);
  enabled_help_.set_line_wrap(true);
  enabled_help_.get_style_context()->add_class(widgets::type::kBodySmall);
  load_error_.set_xalign(0);
  load_error_.set_line_wrap(true);
  load_error_.get_style_context()->add_class("kivo-field-error");
  // The text is fixed; OnState only shows or hides the label.
  load_error_.set_text(l10n.Text(TextId::kRsLoadFailed));

  // The preview card: one button, so a tap anywhere on it opens the editor.
  widgets::Name(card_button_, "realm-server-config");
  card_button_.set_relief(Gtk::RELIEF_NONE);
  card_button_.get_style_context()->add_class("kivo-home-card");
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  card_title_.set_text(l10n.Text(TextId::kRsServerConfiguration));
  card_title_.set_xalign(0);
  card_title_.set_ellipsize(Pango::ELLIPSIZE_END);
  card_state_.set_ellipsize(Pango::ELLIPSIZE_END);
  card_title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  titles->pack_start(card_title_, Gtk::PACK_SHRINK);
  card_state_.set_xalign(0);
  card_state_.get_style_context()->add_class(widgets::type::kBodySmall);
  titles->pack_start(card_state_, Gtk::PACK_SHRINK);
  auto* chevron = Gtk::make_managed<Gtk::Image>();
  chevron->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  header->pack_start(status_icon_, Gtk::PACK_SHRINK);
  header->pack_start(*titles, Gtk::PACK_EXPAND_WIDGET);
  header->pack_end(*chevron, Gtk::PACK_SHRINK);
  card_.pack_start(*header, Gtk::PACK_SHRINK);
  card_.pack_start(rows_, Gtk::PACK_SHRINK);
  card_.set_margin_start(8);
  card_.set_margin_end(8);
  card_.set_margin_top(6);
  card_.set_margin_bottom(6);
  // A GTK button holds a single child, so the header and the rows share one box.
  card_button_.add(card_);
  card_button_.signal_clicked().connect([this] { OpenEditor(); });

  Tool(auto_configure_, "realm-auto-configure", l10n.Text(TextId::kRsAutoConfigure),
       "starred-symbolic");
  auto_configure_.signal_clicked().connect([this] { cubit_.StartAutoConfigure(); });
  auto_spinner_.set_size_request(18, 18);
  // pack_end fills from the end, so the button packed first sits outermost and the spinner stands
  // before it.
  auto_row_.pack_end(auto_configure_, Gtk::PACK_SHRINK);
  auto_row_.pack_end(auto_spinner_, Gtk::PACK_SHRINK);

  register_help_.set_text(l10n.Text(TextId::kRsRegisterHelp));
  register_help_.set_xalign(0);
  register_help_.set_line_wrap(true);
  register_help_.get_style_context()->add_class(widgets::type::kBodySmall);
  device_name_.entry().set_placeholder_text(l10n.Text(TextId::kRsDeviceNameHint));
  // Runs for each change of the text, including one made by OnState. That does not loop, because
  // OnState leaves the field alone when it already shows the state's name.
  device_name_.entry().signal_changed().connect(
      [this] { cubit_.SetDeviceName(device_name_.Text()); });
  device_name_.entry().signal_activate().connect([this] { cubit_.FinishDeviceName(); });
  cloud_password_.SetObscured(true);

  Tool(copy_, "realm-copy", l10n.Text(TextId::kRsCopy), "edit-copy-symbolic");
  copy_.signal_clicked().connect([this] { cubit_.StartCopy(); });
  Tool(qr_, "realm-qr-code", l10n.Text(TextId::kRsQrCode), "view-grid-symbolic");
  qr_.signal_clicked().connect([this] { cubit_.StartShowQr(); });
  Tool(upload_, "realm-upload", l10n.Text(TextId::kRsUpload), "network-server-symbolic");
  upload_.get_style_context()->add_class("suggested-action");
  // The password is read from its field at the click; nothing passes it to the cubit earlier.
  upload_.signal_clicked().connect([this] { cubit_.StartUpload(cloud_password_.Text()); });
  upload_spinner_.set_size_request(18, 18);
  // The buttons wrap in a narrow pane rather than widening the page. The flow fills the page's
  // width: aligned to its end it would be given its narrowest width, a button a line.
  actions_.set_selection_mode(Gtk::SELECTION_NONE);
  actions_.set_column_spacing(8);
  actions_.set_row_spacing(8);
  actions_.set_max_children_per_line(3);
  // Spinner and button share a box so that they wrap to the next line together.
  auto* upload_box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  upload_box->pack_start(upload_spinner_, Gtk::PACK_SHRINK);
  upload_box->pack_start(upload_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&copy_, &qr_, upload_box}) {
    actions_.add(*w);
    // A FlowBox puts each added widget into a child wrapper of its own, which is the parent here,
    // so this has to follow add(). The wrapper can take the focus by default and would be an extra
    // Tab stop before the button.
    w->get_parent()->set_can_focus(false);
  }

  box_.pack_start(enabled_, Gtk::PACK_SHRINK);
  box_.pack_start(enabled_help_, Gtk::PACK_SHRINK);
  box_.pack_start(load_error_, Gtk::PACK_SHRINK);
  box_.pack_start(card_button_, Gtk::PACK_SHRINK);
  box_.pack_start(auto_row_, Gtk::PACK_SHRINK);
  box_.pack_start(register_divider_, Gtk::PACK_SHRINK);
  box_.pack_start(register_help_, Gtk::PACK_SHRINK);
  // The notes wrap, so the page takes the narrow pane of a two-pane window.
  box_.pack_start(device_name_, Gtk::PACK_SHRINK);
  box_.pack_start(*Small(l10n.Text(TextId::kRsDeviceNameHelp)), Gtk::PACK_SHRINK);
  box_.pack_start(cloud_password_, Gtk::PACK_SHRINK);
  box_.pack_start(*Small(l10n.Text(TextId::kRsCloudPasswordHelp)), Gtk::PACK_SHRINK);
  box_.pack_start(actions_, Gtk::PACK_SHRINK);
  show_all();
  // Hidden only after show_all(), which would have shown them. The no_show_all flag also keeps
  // them hidden when the page calls show_all() on everything later.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&load_error_, &auto_spinner_,
                                                           &upload_spinner_}) {
    w->set_no_show_all(true);
    w->hide();
  }
  state_conn_ = cubit_.Listen([this](const RealmSettingState& s) { OnState(s); });
  // Draws the current state at once, without waiting for the first change.
  OnState(cubit_.State());
}

// Runs on every state change, so it must be cheap and harmless to repeat. The switch and the name
// are written only when they differ, and the card is rebuilt only when its preview changed.
void HysteriaRealmSettingView::OnState(const RealmSettingState& s) {
  if (enabled_.Active() != s.enabled) enabled_.SetActive(s.enabled);
  load_error_.set_visible(s.load_error.has_value());
  // While the user types, the state comes back with the text already in the field. Writing it
  // again would reset the cursor of the entry.
  if (device_name_.Text() != s.device_name) device_name_.SetText(s.device_name);
  // `first_` forces the first drawing: a first preview equal to the default-constructed
  // `shown_preview_` would otherwise leave the card blank.
  if (first_ || !(shown_preview_ == s.preview)) {
    first_ = false;
    shown_preview_ = s.preview;
    status_icon_.set_from_icon_name(s.preview.ready ? "emblem-ok-symbolic"
                                                    : "dialog-warning-symbolic",
                                    Gtk::ICON_SIZE_BUTTON);
    auto style = status_icon_.get_style_context();
    // Classes add up on a style context, so both are removed before the current one is added.
    style->remove_class("kivo-realm-ready");
    style->remove_class("kivo-field-error");
    style->add_class(s.preview.ready ? "kivo-realm-ready" : "kivo-field-error");
    card_state_.set_text(l10n_.Text(s.preview.ready ? TextId::kRsReady : TextId::kRsNeedsSetup));
    // What the card shows, for screen readers: a button's children are not read out.
    std::string said = l10n_.Text(TextId::kRsServerConfiguration) + ": " + card_state_.get_text();
    for (const PreviewRow& r : s.preview.rows) {
      said += "; " + l10n_.Text(r.label) + ": " + (r.text ? l10n_.Text(*r.text) : r.value);
    }
    card_button_.get_accessible()->set_description(said);
    // get_children() returns a copy, so removing while looping is fine. The rows are made with
    // plain new, so removal does not free them; the delete does, along with the managed labels
    // inside.
    for (Gtk::Widget* child : rows_.get_children()) {
      rows_.remove(*child);
      delete child;
    }
    for (const PreviewRow& r : s.preview.rows) {
      auto* row = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* label = Gtk::make_managed<Gtk::Label>(l10n_.Text(r.label));
      label->set_xalign(0);
      // A common minimum width lines the values up in a column; -1 leaves the height to the label.
      label->set_size_request(92, -1);
      label->get_style_context()->add_class(widgets::type::kBodySmall);
      auto* value = Gtk::make_managed<Gtk::Label>(r.text ? l10n_.Text(*r.text) : r.value);
      value->set_xalign(0);
      value->set_ellipsize(Pango::ELLIPSIZE_END);
      // The name contains the translated label, so a lookup such as "realm-preview-Auth" depends
      // on the language.
      value->set_name("realm-preview-" + l10n_.Text(r.label));
      row->pack_start(*label, Gtk::PACK_SHRINK);
      row->pack_start(*value, Gtk::PACK_EXPAND_WIDGET);
      // Rows are made after the page's own show_all(), so each has to be shown here.
      row->show_all();
      rows_.pack_start(*row, Gtk::PACK_SHRINK);
    }
  }
  // Sharing and uploading lock each other out, so either one disables all three buttons.
  // Auto-configure has its own flag and stays usable meanwhile.
  const bool busy = s.uploading || s.sharing;
  auto_configure_.set_sensitive(!s.auto_configuring);
  auto_spinner_.set_visible(s.auto_configuring);
  if (s.auto_configuring) auto_spinner_.start(); else auto_spinner_.stop();
  copy_.set_sensitive(!busy);
  qr_.set_sensitive(!busy);
  upload_.set_sensitive(!busy);
  upload_spinner_.set_visible(s.uploading);
  if (s.uploading) upload_spinner_.start(); else upload_spinner_.stop();
}

// Does nothing until the state is loaded, since the editor would otherwise start from settings not
// yet read. The place is asked for at each opening, so it fits the window's current layout. The
// lifetime reference ties the coroutine to this view.
void HysteriaRealmSettingView::OpenEditor() {
  if (!editor_place_ || !cubit_.State().loaded) return;
  runtime::Spawn(loop_, lifetime_.Ref(), Edit(editor_place_()), "realm server editor");
}

// Works on copies of the secret and the config, so the state stays as it is while the editor is
// open. An empty result sends nothing; otherwise the cubit trims, checks and saves the edit.
// `place` is taken by value so that it lives in the coroutine's frame across the wait.
runtime::Task<void> HysteriaRealmSettingView::Edit(widgets::EditorPlace place) {
  std::string secret = cubit_.State().secret;
  kivo::proxy::hysteria::Hysteria2ServerConfig config = cubit_.State().config;
  auto shown = ShowRealmServerConfigDialog(place, std::move(secret), std::move(config), api_);
  std::optional<RealmServerConfigEdit> result = co_await std::move(shown);
  if (result) cubit_.StartApplyEdit(std::move(result->password), std::move(result->config));
}

// The message ports are filled in before the cubit takes the ports over by move.
HysteriaRealmSettingPage::HysteriaRealmSettingPage(
    runtime::Loop& loop, RealmSettingPorts ports, const l10n::AppLocalizations& l10n,
    std::function<widgets::EditorPlace()> editor_place, outbound_handler_form::CertificatePort* api)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), snacks_(loop, "realm-message-area", &l10n) {
  // The lambda keeps a plain pointer. That holds because `snacks_` is declared before the cubit
  // and so is destroyed after it.
  widgets::SnackOverlay* snacks = &snacks_;
  ports.page_snack = [snacks](const std::string& m) {
    snacks->Show({m, common::kDefaultSnackDuration, {}, false});
  };
  // Without a root message area, messages meant for it appear on the page instead.
  if (!ports.root_snack) ports.root_snack = ports.page_snack;
  cubit_ = std::make_unique<HysteriaRealmSettingCubit>(loop, std::move(ports));
  view_ = std::make_unique<HysteriaRealmSettingView>(*cubit_, l10n, std::move(editor_place), api,
                                                     loop);
  snacks_.add(*view_);
  pack_start(snacks_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  // Last, so that the view is already listening when the loaded settings arrive.
  cubit_->StartOpen();
}

HysteriaRealmSettingPage::~HysteriaRealmSettingPage() {
  // Late answers are dropped, and the view goes before its holder.
  cubit_->Close();
  // The overlay only holds the view, while `view_` owns it, so it is taken out before being
  // destroyed.
  snacks_.remove();
  view_.reset();
}

}  // namespace corvane::realm_server

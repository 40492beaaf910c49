#include "ui/app/settings/account_page_view.h"
#include "ui/app/settings/setting_text_view.h"

#include "ui/utils/log.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef KIVO_TERMS_URL
#define KIVO_TERMS_URL "https://kivo.app/terms"
#endif

namespace corvane::settings {

using l10n::TextId;

namespace {

Gtk::Label* Small(const std::string& text) {
  return SettingText(text, widgets::type::kBodySmall, true);
}

Gtk::Button* Button(const std::string& name, const std::string& label, const char* style,
                    const char* icon = nullptr) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  widgets::Name(*b, name);
  b->set_label(label);
  if (icon) {
    b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    b->set_always_show_image(true);
  }
  b->get_style_context()->add_class(style);
  return b;
}

}  // namespace

AccountPageView::AccountPageView(AccountPorts ports, const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), ports_(std::move(ports)), l10n_(l10n) {
  actions_ = std::make_unique<widgets::PageActions>(*this, "account");
  actions_->Add("email", [this] { ports_.open_email_form(); },
                static_cast<bool>(ports_.open_email_form));
  actions_->Add("google", [this] { ports_.sign_in_with_browser("google"); },
                static_cast<bool>(ports_.sign_in_with_browser));
  actions_->Add("microsoft", [this] { ports_.sign_in_with_browser("azure"); },
                static_cast<bool>(ports_.sign_in_with_browser));
  actions_->Add("logout", [this] { ports_.log_out(); }, static_cast<bool>(ports_.log_out));
  actions_->Add("delete", [this] { AskDelete(); }, static_cast<bool>(ports_.delete_account));
  actions_->Add("add-free", [this] { ports_.free_subscription->StartAdd(); },
                ports_.free_subscription != nullptr);
  actions_->Add("reset-free", [this] { ports_.free_subscription->StartReset(); },
                ports_.free_subscription != nullptr);
  Show(ports_.auth->State());
  auth_conn_ = ports_.auth->Listen([this](const sync_service::AuthState& s) { Show(s); });
  if (ports_.free_subscription) {
    free_conn_ = ports_.free_subscription->Listen(
        [this](const FreeSubscriptionState& s) { OnFreeSubscription(s); });
  }
}

AccountPageView::~AccountPageView() = default;

void AccountPageView::Show(const sync_service::AuthState& s) {
  std::optional<std::string> user = s.user ? std::optional(s.user->id) : std::nullopt;
  if (built_ && user == shown_user_) return;
  built_ = true;
  shown_user_ = user;
  if (shown_) remove(*shown_);
  add_free_ = reset_free_ = nullptr;
  shown_ = s.user ? SignedIn(*s.user) : SignIn();
  pack_start(*shown_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

Gtk::Widget* AccountPageView::SignIn() {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  page->set_valign(Gtk::ALIGN_CENTER);
  page->set_halign(Gtk::ALIGN_CENTER);
  page->set_margin_start(16);
  page->set_margin_end(16);
  auto* heading = Gtk::make_managed<Gtk::Label>(l10n_.Text(TextId::kLoginTitle));
  heading->get_style_context()->add_class(widgets::type::kTitleMedium);
  page->pack_start(*heading, Gtk::PACK_SHRINK);
  struct Entry {
    const char* name;
    TextId text;
    const char* icon;
    const char* action;
  };
  for (Entry e : {Entry{"sign-in-email", TextId::kLoginByEmail, "mail-unread-symbolic", "email"},
                  Entry{"sign-in-google", TextId::kLoginGoogle, "web-browser-symbolic", "google"},
                  Entry{"sign-in-microsoft", TextId::kLoginMicrosoft, "web-browser-symbolic",
                        "microsoft"}}) {
    Gtk::Button* b = Button(e.name, l10n_.Text(e.text), "kivo-tonal", e.icon);
    actions_->Bind(*b, e.action);
    page->pack_start(*b, Gtk::PACK_SHRINK);
  }
  const l10n::Language lang = l10n_.language();
  if (lang == l10n::Language::en || lang == l10n::Language::zh) {
    // Our own catalogue's texts, escaped; the two addresses are settings of the build.
    auto* line = Gtk::make_managed<Gtk::Label>();
    line->set_markup(Glib::Markup::escape_text(l10n_.Text(TextId::kLoginAgreeStart)) +
                     "<a href=\"terms\">" +
                     Glib::Markup::escape_text(l10n_.Text(TextId::kLoginTerms)) + "</a>" +
                     Glib::Markup::escape_text(l10n_.Text(TextId::kLoginAgreeMiddle)) +
                     "<a href=\"privacy\">" +
                     Glib::Markup::escape_text(l10n_.Text(TextId::kLoginPrivacy)) + "</a>");
    line->set_line_wrap(true);
    line->set_justify(Gtk::JUSTIFY_CENTER);
    line->set_max_width_chars(50);
    line->get_style_context()->add_class(widgets::type::kBodySmall);
    line->signal_activate_link().connect(
        [this](const Glib::ustring& which) {
          if (ports_.open_url) ports_.open_url(which == "terms" ? ports_.terms_url
                                                                : ports_.privacy_url);
          return true;
        },
        false);
    page->pack_start(*line, Gtk::PACK_SHRINK);
  }
  return page;
}

Gtk::Widget* AccountPageView::SignedIn(const sync_service::User& user) {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  page->set_margin_start(16);
  page->set_margin_end(16);
  page->set_margin_top(16);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  auto* caption = Gtk::make_managed<Gtk::Label>(l10n_.Text(TextId::kAccountEmail));
  caption->get_style_context()->add_class(widgets::type::kTitleSmall);
  auto* address = Gtk::make_managed<Gtk::Label>(user.email);
  address->set_xalign(0);
  address->set_line_wrap(true);
  address->set_line_wrap_mode(Pango::WRAP_CHAR);
  address->set_lines(2);
  address->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*caption, Gtk::PACK_SHRINK);
  row->pack_start(*address, Gtk::PACK_EXPAND_WIDGET);
  page->pack_start(*row, Gtk::PACK_SHRINK);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  Gtk::Button* logout = Button("account-logout", l10n_.Text(TextId::kAccountLogout), "kivo-error");
  Gtk::Button* del = Button("account-delete", l10n_.Text(TextId::kAccountDelete),
                            "kivo-error-container");
  actions_->Bind(*logout, "logout");
  actions_->Bind(*del, "delete");
  buttons->pack_start(*logout, Gtk::PACK_SHRINK);
  buttons->pack_start(*del, Gtk::PACK_SHRINK);
  page->pack_start(*buttons, Gtk::PACK_SHRINK);
  page->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  add_free_ = Button("free-sub-add", l10n_.Text(TextId::kFreeSubAdd), "kivo-filled");
  reset_free_ = Button("free-sub-reset", l10n_.Text(TextId::kFreeSubReset), "kivo-filled");
  actions_->Bind(*add_free_, "add-free");
  actions_->Bind(*reset_free_, "reset-free");
  add_free_->set_halign(Gtk::ALIGN_START);
  reset_free_->set_halign(Gtk::ALIGN_START);
  card->pack_start(*add_free_, Gtk::PACK_SHRINK);
  card->pack_start(*Small(l10n_.Text(TextId::kFreeSubAddHelp)), Gtk::PACK_SHRINK);
  card->pack_start(*reset_free_, Gtk::PACK_SHRINK);
  card->pack_start(*Small(l10n_.Text(TextId::kFreeSubResetHelp)), Gtk::PACK_SHRINK);
  page->pack_start(*card, Gtk::PACK_SHRINK);
  if (ports_.free_subscription) OnFreeSubscription(ports_.free_subscription->State());
  return page;
}

void AccountPageView::OnFreeSubscription(const FreeSubscriptionState& s) {
  actions_->SetEnabled("add-free", !s.adding);
  actions_->SetEnabled("reset-free", !s.resetting);
}

void AccountPageView::AskDelete() {
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  confirm_ = std::make_unique<Gtk::MessageDialog>(l10n_.Text(TextId::kAccountDelete), false,
                                                  Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
  if (top) confirm_->set_transient_for(*top);
  confirm_->set_secondary_text(l10n_.Text(TextId::kAccountDeleteConfirm));
  widgets::Name(*confirm_, "account-delete-dialog");
  widgets::Name(*confirm_->add_button(l10n_.Text(TextId::kAccountCancel), Gtk::RESPONSE_CANCEL),
                "dialog-cancel");
  widgets::Name(*confirm_->add_button(l10n_.Text(TextId::kAccountDeleteAction), Gtk::RESPONSE_OK),
                "account-delete-confirm");
  confirm_->signal_response().connect([this](int response) {
    confirm_->hide();
    if (response == Gtk::RESPONSE_OK) ports_.delete_account();
  });
  confirm_->show_all();
}

std::string TermsOfServiceUrl() { return KIVO_TERMS_URL; }

std::set<std::string, std::less<>> LoadBlockedDomains(std::string path) {
  if (path.empty()) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    path = ec ? "assets/disposable_email_blocklist.conf"
              : (exe.parent_path() / "assets" / "disposable_email_blocklist.conf").string();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    utils::Logger().Log(utils::Level::kWarning, "The disposable e-mail list was not read", path);
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseBlockedDomains(text.str());
}

AccountSettingPage::AccountSettingPage(AccountPageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), deps_(std::move(deps)) {
  AccountPorts ports = deps_.ports;
  if (deps_.free) {
    free_ = std::make_unique<FreeSubscriptionCubit>(deps_.loop, *deps_.free);
    ports.free_subscription = free_.get();
  }
  if (deps_.email && deps_.notices && deps_.place) {
    ports.open_email_form = [this] { OpenEmailForm(); };
  }
  view_ = Gtk::make_managed<AccountPageView>(std::move(ports), deps_.l10n);
  pack_start(*view_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

AccountSettingPage::~AccountSettingPage() { DropEmailForm(); }

void AccountSettingPage::OpenEmailForm() {
  if (email_frame_) return;
  std::set<std::string, std::less<>> blocked;
  if (deps_.blocked_domains) blocked = deps_.blocked_domains();
  email_cubit_ =
      std::make_unique<EmailAuthCubit>(deps_.loop, *deps_.email, *deps_.notices, std::move(blocked));
  email_view_ = std::make_unique<EmailAuthView>(*email_cubit_, deps_.l10n);
  widgets::AdaptiveOptions options;
  options.editable = false;
  options.title = deps_.l10n.Text(TextId::kLoginTitle);
  email_frame_ = std::make_unique<widgets::AdaptiveFrame>(deps_.place(), *email_view_, options,
                                                          nullptr, [this] { CloseEmailForm(); });
  if (Gtk::Dialog* dialog = email_frame_->dialog()) {
    dialog->get_accessible()->set_description(deps_.l10n.Text(TextId::kAuthLoginByEmail));
    widgets::Name(*dialog, "email-auth-dialog");
  }
  // A sign-in closes the form; no message is shown.
  email_conn_ = email_cubit_->Listen([this](const EmailAuthState& s) {
    if (s.signed_in) CloseEmailForm();
  });
}

void AccountSettingPage::CloseEmailForm() {
  if (!email_frame_) return;
  email_frame_->Dismiss();
  // Not from inside the holder's own announcement or the frame's button: the form goes once the
  // loop is idle (with this page, when the page goes first).
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &AccountSettingPage::DropEmailForm));
}

void AccountSettingPage::DropEmailForm() {
  email_conn_.Disconnect();
  email_frame_.reset();
  email_view_.reset();
  email_cubit_.reset();
}

}  // namespace corvane::settings

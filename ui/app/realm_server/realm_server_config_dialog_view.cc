/*
 * Builds the editor's fields over a working copy of the configuration and runs them as an awaited
 * dialog. The sections and the toggle write straight into that copy, while the original stays
 * untouched until a save merges the two. The items are rebuilt for each render and for each
 * validation, so what the user typed has to live in the form and never in the items. The dialog
 * coroutine owns context, form and widgets, and its callbacks hold raw pointers to them.
 */
#include "ui/app/realm_server/realm_server_config_dialog_view.h"

#include "common/strings/strings.h"
#include "common/uuid/uuid.h"
#include "ui/widgets/outbound_handler_form/view/items_view.h"

namespace corvane::realm_server {

namespace hy = kivo::proxy::hysteria;
namespace ohf = outbound_handler_form;
using l10n::TextId;

// The context is kept by reference, so it must outlive the form; callbacks set on it after this
// constructor still take effect.
RealmServerConfigForm::RealmServerConfigForm(std::string password, const hy::Hysteria2ServerConfig& config,
                                             const ohf::FormContext& ctx)
    : ctx_(ctx), original_(config), edited_(config), password_(std::move(password)) {
  // An editor for the realm needs a message to edit; an unused empty one is dropped on save.
  edited_.mutable_realm();
  // The mutable accessors create a missing submessage and hand out a place inside edited_. The
  // sections edit there, so edited_ must not be replaced while they exist.
  shared_ = std::make_unique<ohf::HysteriaSection>(
      "realm/hysteria", *edited_.mutable_quic(), *edited_.mutable_tls_config(),
      *edited_.mutable_bandwidth(), *edited_.mutable_obfs(), true, ctx_);
  realm_ = std::make_unique<ohf::HysteriaRealmConfig>("realm/realm", *edited_.mutable_realm(),
                                                       ctx_.realm != nullptr, ctx_);
}

ohf::Items RealmServerConfigForm::Build() {
  ohf::Items items;
  ohf::TextItem password = ohf::MakeText("realm/password", ctx_.T(TextId::kRsPassword), password_,
                                         ohf::Rule(ohf::NotEmpty(ctx_.T(TextId::kRsFieldRequired))));
  items.push_back(std::move(password));
  // These pointers are captured by a closure that may run long after Build() returns; they hold as
  // long as the form and its context do.
  ohf::TextState* state = password_.state.get();
  const ohf::FormContext* ctx = &ctx_;
  items.push_back(ohf::ActionItem{"realm/generate-password", ctx_.T(TextId::kRsGeneratePassword),
                                  true, false, [state, ctx] {
                                    // The new UUID goes into the text state that password_ shares
                                    // with the item, then Changed() asks for a render to show it.
                                    state->text = quarl::uuid::New().String();
                                    ctx->Changed();
                                  }});
  for (auto& item : shared_->Build()) items.push_back(std::move(item));
  hy::Hysteria2ServerConfig* edited = &edited_;
  items.push_back(ohf::ToggleItem{"realm/ignore-client-bandwidth",
                                  ctx_.T(TextId::kRsIgnoreClientBandwidth), "",
                                  edited_.ignore_client_bandwidth(),
                                  [edited](bool on) { edited->set_ignore_client_bandwidth(on); }});
  ohf::GroupItem realm;
  realm.kind = ohf::GroupItem::Kind::kDivider;
  realm.title = ctx_.T(TextId::kRsRealm);
  realm.items = realm_->Build();
  items.push_back(std::move(realm));
  return items;
}

// Validates a fresh set of items, so it judges the current state and not that of the last render.
// Trimming affects only the returned password, not the text in the field.
std::optional<RealmServerConfigEdit> RealmServerConfigForm::Result() {
  if (!ohf::ValidateItems(Build())) return std::nullopt;
  // Starting from the original each time means a save that failed earlier leaves nothing behind in
  // the next result.
  hy::Hysteria2ServerConfig out = original_;
  ohf::CommitHysteria(edited_, out);
  return RealmServerConfigEdit{std::string(quarl::strings::TrimASCIISpace(password_.text())),
                               std::move(out)};
}

runtime::Task<std::optional<RealmServerConfigEdit>> ShowRealmServerConfigDialog(
    widgets::EditorPlace place, std::string password, hy::Hysteria2ServerConfig config,
    ohf::CertificatePort* api) {
  ohf::FormContext ctx{place.l10n, place.loop, api, nullptr, nullptr,
                       api != nullptr ? api->realm() : nullptr};
  ctx.snack = [](const std::string& message) {
    if (widgets::AdaptiveFrame* f = widgets::LastEditor()) {
      f->snacks().Show({message, common::kDefaultSnackDuration, {}, false});
    }
  };
  // Declared after ctx and before body: locals end in reverse order, so the view goes before the
  // form it builds from, and the form before its context.
  RealmServerConfigForm form(std::move(password), config, ctx);
  Gtk::Box body(Gtk::ORIENTATION_VERTICAL, 0);
  body.set_name("realm-server-config");
  RealmServerConfigForm* f = &form;
  auto* view = Gtk::make_managed<ohf::ItemsView>([f] { return f->Build(); });
  view->set_size_request(390, -1);
  ctx.changed = [view] { view->RenderSoon(); };
  view->Render();
  body.pack_start(*view, Gtk::PACK_SHRINK);
  body.show_all();
  std::function<void(widgets::AdaptiveContext<RealmServerConfigEdit>&)> on_save =
      [f, view](widgets::AdaptiveContext<RealmServerConfigEdit>& c) {
        // An invalid form is rendered again and stays open with its edits; only a valid one
        // reaches Close().
        view->Render();
        std::optional<RealmServerConfigEdit> result = f->Result();
        view->Render();
        if (!result) return;
        c.Close(std::move(*result));
      };
  widgets::AdaptiveOptions options;
  options.title = place.l10n.Text(TextId::kRsServerConfiguration);
  options.save_text = place.l10n.Text(TextId::kRsSave);
  options.cancel_text = place.l10n.Text(TextId::kRsCancel);
  std::optional<RealmServerConfigEdit> result =
      co_await widgets::showMyAdaptiveDialog<RealmServerConfigEdit>(place, body, on_save, options);
  // Drops the raw view pointer, because ctx outlives the body that holds the view.
  ctx.changed = nullptr;
  co_return result;
}

}  // namespace corvane::realm_server

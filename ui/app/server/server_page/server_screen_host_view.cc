#include "ui/app/server/server_page/server_screen_host_view.h"

#include "ui/app/server/server_api/country_lookup.h"

#include "ui/utils/log.h"
#include "ui/widgets/name.h"

namespace corvane::server_page {

using l10n::TextId;

void KivoResultDialogs::ShowOperationResult(kivo_bloc::KivoOperation op,
                                            std::optional<std::string> error) {
  const TextId labels[] = {TextId::kKivoStart, TextId::kKivoStop, TextId::kKivoRestart,
                           TextId::kKivoUpdate, TextId::kKivoUninstall};
  const std::string label = l10n_.Text(labels[static_cast<int>(op)]);
  std::string title;
  if (!error) {
    title = label + " " + l10n_.Text(TextId::kKivoAppliedSuccessfully);
  } else if (op == kivo_bloc::KivoOperation::start) {
    title = l10n_.Text(TextId::kKivoFailedToStart);
  } else {
    title = label + " " + l10n_.Text(TextId::kKivoFailedToApply);
  }
  open_ = std::make_unique<Gtk::MessageDialog>(parent_, title, false,
                                               error ? Gtk::MESSAGE_ERROR : Gtk::MESSAGE_INFO,
                                               Gtk::BUTTONS_NONE, true);
  if (error) open_->set_secondary_text(*error);
  widgets::Name(*open_, "kivo-result-dialog");
  Gtk::Button* close = open_->add_button(l10n_.Text(TextId::kDetailClose), Gtk::RESPONSE_CLOSE);
  widgets::Name(*close, "kivo-result-close");
  open_->signal_response().connect([this](int) { open_->hide(); });
  open_->show_all();
}

void OutboundNodeSink::AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs,
                                   std::string group) {
  if (!bloc_) {
    utils::Logger().W("no node list: " + std::to_string(configs.size()) + " nodes not added");
    return;
  }
  bloc_->Add(outbounds_bloc::AddHandlersEvent{std::move(configs), std::move(group), false});
}

ServerScreenHost::ServerScreenHost(ServerScreenHostDeps d, widgets::EditorPlace place)
    : deps_(d),
      place_(place),
      api_(d.loop, d.client, d.io, server_api::CountryServiceFromSettings()),
      certificates_(d.client),
      prompt_(place.window, d.loop, place.l10n),
      gateway_(d.loop, d.storage, api_, prompt_),
      dialogs_(place.window, place.l10n),
      nodes_(d.outbounds) {
  ServerScreenDeps deps{d.loop,    d.provider, d.storage, api_,    prompt_,
                        d.notices, d.ids,      d.sync,    d.files, {}};
  deps.open_detail = [this](const database::SshServer& row) { OpenDetail(row); };
  view_ = std::make_unique<ServerScreenView>(deps, place);
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  stack_.add(*view_, "list");
  pack_start(stack_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

void ServerScreenHost::OpenDetail(const database::SshServer& row) {
  CloseDetail();
  server_detail::ServerDetailDeps d{
      deps_.loop, gateway_, deps_.storage,  deps_.notices,
      dialogs_,   nodes_,   deps_.deployer, [this] { CloseDetail(); }};
  d.clipboard = deps_.clipboard;
  d.certificates = &certificates_;
  detail_ = std::make_unique<server_detail::ServerDetailView>(d, place_, row);
  stack_.add(*detail_, "detail");
  detail_->show();
  stack_.set_visible_child("detail");
}

void ServerScreenHost::CloseDetail() {
  if (!detail_) return;
  stack_.set_visible_child("list");
  stack_.remove(*detail_);
  // Not inside the back button's own click: the detail goes on the next turn of the loop.
  auto* gone = detail_.release();
  deps_.loop.Post([gone] { delete gone; });
}

}  // namespace corvane::server_page

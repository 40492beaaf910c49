#pragma once

// The server screen as the shell's route /server shows it: the screen with what it needs from the
// application (the API server through the application's client, the host-key question as a
// dialog over the window), made when the route is first shown and owned by the page.

#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/app/server/deploy/quick_deploy.h"
#include "ui/app/server/kivo_bloc/kivo_bloc.h"
#include "ui/app/server/server_api/quarl_server_api.h"
#include "ui/app/server/server_detail/server_detail_view.h"
#include "ui/app/server/server_page/server_page_view.h"
#include "ui/widgets/outbound_handler_form/quarl_api_certificate_port.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::server_page {

struct ServerScreenHostDeps {
  runtime::Loop& loop;
  database_provider::DatabaseProvider& provider;
  ssh_server::SecureStorage& storage;
  quarl_api::QuarlApiClient& client;
  common::RootNotices& notices;
  common::SnowflakeId& ids;
  ports::FilePicker* files = nullptr;
  deploy::Deployer& deployer;
  // The node list, where deployed and converted nodes go; none: they are dropped (logged).
  outbounds_bloc::OutboundBloc* outbounds = nullptr;
  // The configuration editor's copy and paste; none: they do nothing.
  ports::Clipboard* clipboard = nullptr;
  // Cloud sync of the server editor's and key list's writes; none: they stay on this device.
  ServerSyncPort* sync = nullptr;
  // Where a new server's country is looked up (its card's flag); none: every card has the globe.
  runtime::IoThread* io = nullptr;
};

// New nodes as the node list's `AddHandlersEvent`, never replacing any.
class OutboundNodeSink final : public kivo_bloc::NodeSink {
 public:
  explicit OutboundNodeSink(outbounds_bloc::OutboundBloc* bloc) : bloc_(bloc) {}
  void AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs, std::string group) override;

 private:
  outbounds_bloc::OutboundBloc* bloc_;
};

// The outcome of a remote core operation as a dialog over the window.
class KivoResultDialogs final : public kivo_bloc::KivoDialogs {
 public:
  KivoResultDialogs(Gtk::Window& parent, const l10n::AppLocalizations& l10n)
      : parent_(parent), l10n_(l10n) {}
  void ShowOperationResult(kivo_bloc::KivoOperation op, std::optional<std::string> error) override;

 private:
  Gtk::Window& parent_;
  const l10n::AppLocalizations& l10n_;
  std::unique_ptr<Gtk::MessageDialog> open_;
};

class ServerScreenHost final : public Gtk::Box {
 public:
  ServerScreenHost(ServerScreenHostDeps deps, widgets::EditorPlace place);

 private:
  void OpenDetail(const database::SshServer& row);
  void CloseDetail();

  ServerScreenHostDeps deps_;
  widgets::EditorPlace place_;
  server_api::QuarlServerApi api_;
  outbound_handler_form::QuarlApiCertificatePort certificates_;
  HostKeyDialogPrompt prompt_;
  server_api::ServerGateway gateway_;
  KivoResultDialogs dialogs_;
  OutboundNodeSink nodes_;
  Gtk::Stack stack_;
  std::unique_ptr<ServerScreenView> view_;
  std::unique_ptr<server_detail::ServerDetailView> detail_;
};

}  // namespace corvane::server_page

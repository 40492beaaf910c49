#pragma once

// The server screen as the shell's route /server shows it: the screen with what it needs from the
// application (the API server through the application's client, the host-key question as a
// dialog over the window), made when the route is first shown and owned by the page.

#include "ui/app/server/server_api/quarl_server_api.h"
#include "ui/app/server/server_page/server_page_view.h"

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
};

class ServerScreenHost final : public Gtk::Box {
 public:
  ServerScreenHost(ServerScreenHostDeps deps, widgets::EditorPlace place);

 private:
  server_api::QuarlServerApi api_;
  HostKeyDialogPrompt prompt_;
  std::unique_ptr<ServerScreenView> view_;
};

}  // namespace corvane::server_page

#pragma once

// The server screen: the "Server" / "SSH Key" segments, the server cards in a grid whose columns
// follow the width (one per 240), the shared keys as chips, and the add and edit dialog of a
// server, which opens as a dialog from 600 on and as a page below.

#include "ui/app/ports/ports.h"
#include "ui/app/server/server_page/add_server_cubit.h"
#include "ui/app/server/server_page/servers_cubit.h"
#include "ui/app/server/server_page/ssh_keys_cubit.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/card_grid.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/press.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::server_page {

// Asks the user about a host key in a modal dialog ("host-key-accept" / "host-key-reject").
class HostKeyDialogPrompt final : public server_api::HostKeyPrompt {
 public:
  HostKeyDialogPrompt(Gtk::Window& parent, runtime::Loop& loop, const l10n::AppLocalizations& l10n)
      : parent_(parent), loop_(loop), l10n_(l10n) {}
  runtime::Task<bool> AcceptHostKey(std::string address, std::string fingerprint) override;
  // The dialog that is asking now, for tests.
  Gtk::Dialog* Open() { return open_; }

 private:
  Gtk::Window& parent_;
  runtime::Loop& loop_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Dialog* open_ = nullptr;
};

// One server: flag (or globe), name and address; a tap opens the detail, the menu edits or
// deletes.
class ServerCardView final : public Gtk::Box {
 public:
  ServerCardView(runtime::Loop& loop, const l10n::AppLocalizations& l10n,
                 const database::SshServer& row, std::function<void()> on_tap,
                 std::function<void()> on_edit, std::function<void()> on_delete);
  widgets::Clickable& clickable() { return clickable_; }

 private:
  Gtk::Box card_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Image flag_;
  Gtk::Box text_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label name_, address_;
  widgets::Clickable clickable_;
};

// The form of `AddServerCubit`; its fields are filled from the holder's state.
class AddServerFormView final : public Gtk::Box {
 public:
  AddServerFormView(AddServerCubit& cubit, const l10n::AppLocalizations& l10n,
                    ports::FilePicker* files);
  ServerFormTexts Texts() const;
  void Refresh() { Apply(cubit_.State()); }

 private:
  void Apply(const AddServerState& s);

  AddServerCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  ports::FilePicker* files_;
  Gtk::Spinner spinner_;
  Gtk::Box form_{Gtk::ORIENTATION_VERTICAL, 8};
  widgets::TextField name_, address_, port_, user_, password_;
  Gtk::Box address_row_{Gtk::ORIENTATION_HORIZONTAL, 8}, user_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  widgets::SwitchRow use_key_;
  Gtk::Box key_panel_{Gtk::ORIENTATION_VERTICAL, 8};
  widgets::SegmentedControl way_;
  Gtk::Label key_caption_;
  Gtk::ScrolledWindow key_scroll_;
  Gtk::TextView key_;
  Gtk::Button pick_file_;
  widgets::TextField passphrase_;
  widgets::DropDown shared_;
  Gtk::Label pub_caption_;
  Gtk::ScrolledWindow pub_scroll_;
  Gtk::TextView pub_;
  Gtk::Label pub_help_;
  std::vector<Gtk::Label*> errors_;
  Gtk::Label address_error_, port_error_, user_error_, password_error_, key_error_;
  int revision_ = -1;
  widgets::ScopedConnection state_conn_;
};

// Everything the screen's holders and editors need from the object graph.
struct ServerScreenDeps {
  runtime::Loop& loop;
  database_provider::DatabaseProvider& provider;
  ssh_server::SecureStorage& storage;
  server_api::ServerApiPort& api;
  server_api::HostKeyPrompt& prompt;
  common::RootNotices& notices;
  common::SnowflakeId& ids;
  ServerSyncPort* sync = nullptr;
  ports::FilePicker* files = nullptr;
  // Opens the detail of a server (the shell's content area or a page).
  std::function<void(const database::SshServer&)> open_detail;
};

class ServerScreenView final : public Gtk::Box {
 public:
  ServerScreenView(ServerScreenDeps deps, widgets::EditorPlace place);
  ~ServerScreenView() override;

  ServersCubit& servers() { return servers_; }
  SshKeysCubit& keys() { return keys_; }
  // The add or edit holder of the dialog that is open, for tests.
  AddServerCubit* OpenEditor() { return editor_.get(); }

 private:
  void ApplyServers(const ServersState& s);
  void ApplyKeys(const SshKeysState& s);
  runtime::Task<void> EditServer(std::optional<database::SshServer> row);
  runtime::Task<void> AddKey();
  std::unique_ptr<Gtk::Widget> BuildCard(size_t index);

  ServerScreenDeps deps_;
  widgets::EditorPlace place_;
  ServersCubit servers_;
  SshKeysCubit keys_;
  widgets::SegmentedControl segments_;
  Gtk::Stack stack_;
  Gtk::Box servers_page_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box keys_page_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Button add_server_, add_key_;
  widgets::CardGrid grid_;
  Gtk::ScrolledWindow keys_scroll_;
  widgets::ChipWrap chips_{10};
  std::vector<std::unique_ptr<Gtk::Widget>> chip_widgets_;
  std::vector<std::unique_ptr<widgets::PressWatcher>> chip_watchers_;
  std::unique_ptr<widgets::ContextMenu> chip_menu_;
  std::vector<database::SshServer> shown_;
  std::unique_ptr<AddServerCubit> editor_;
  widgets::ScopedConnection servers_conn_, keys_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::server_page

#pragma once

// The detail of one server: its card with the power buttons and the live status, the remote
// core's service card, and quick deployment; the remote core's configuration is the second tab.
// The detail owns the server's `KivoBloc` and closes it when it goes.

#include "ui/app/server/deploy/quick_deploy.h"
#include "ui/app/server/kivo_bloc/kivo_bloc.h"
#include "ui/app/server/kivo_bloc/kivo_status.h"
#include "ui/app/server/kivo_config/kivo_config.h"
#include "ui/app/server/server_detail/kivo_config_view.h"
#include "ui/app/server/server_detail/server_status_cubit.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/press.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace corvane::server_detail {

struct ServerDetailDeps {
  runtime::Loop& loop;
  server_api::ServerGateway& gateway;
  ssh_server::SecureStorage& storage;
  common::RootNotices& notices;
  kivo_bloc::KivoDialogs& dialogs;
  kivo_bloc::NodeSink& nodes;
  deploy::Deployer& deployer;
  std::function<void()> on_back;
  deploy::DeployRandom random = deploy::DeployRandom::Default();
  // The configuration editor's copy and paste; none: they do nothing.
  ports::Clipboard* clipboard = nullptr;
  // Key and certificate generation in the inbound forms; none: not offered.
  outbound_handler_form::CertificatePort* certificates = nullptr;
};

class ServerDetailView final : public Gtk::Box {
 public:
  ServerDetailView(ServerDetailDeps deps, widgets::EditorPlace place, database::SshServer row);
  ~ServerDetailView() override;

  kivo_bloc::KivoBloc& kivo() { return kivo_; }
  kivo_config::RawConfigCubit& raw_config() { return raw_config_; }
  ServerStatusCubit& status() { return status_; }

 private:
  void ApplyStatus(const ServerStatusState& s);
  void ApplyButtons(const ActionButtonsState& s);
  void ApplyKivo(const kivo_bloc::KivoState& s);
  void OpenActions();
  // The cards' arrangement for the window's width class.
  void FitTop();
  runtime::Task<void> Deploy(deploy::QuickDeployOption* kind);
  runtime::Task<void> WarnOldVersion();

  ServerDetailDeps deps_;
  widgets::EditorPlace place_;
  database::SshServer row_;
  kivo_bloc::KivoBloc kivo_;
  kivo_config::RawConfigCubit raw_config_;
  ServerStatusCubit status_;
  ServerActionButtonsCubit buttons_;
  VersionWarning warning_;
  deploy::AllInOneQuickDeploy all_in_one_;
  deploy::BasicQuickDeploy basic_;
  deploy::MasqueradeQuickDeploy masquerade_;

  Gtk::Box head_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button back_;
  widgets::SegmentedControl segments_;
  Gtk::Stack tabs_;
  Gtk::ScrolledWindow overview_scroll_;
  Gtk::Box overview_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::ScrolledWindow top_scroll_;  // sideways on a narrow window
  Gtk::Viewport top_view_{Glib::RefPtr<Gtk::Adjustment>(), Glib::RefPtr<Gtk::Adjustment>()};
  // The server card and the service card: side by side, and on a wide window one above the
  // other where the content area has no room for both.
  Gtk::FlowBox top_;
  widgets::ScopedConnection fit_top_;
  // The server card.
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box card_head_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label name_, address_;
  Gtk::Button power_, reboot_;
  Gtk::Spinner power_spin_, reboot_spin_;
  Gtk::Stack status_stack_;
  Gtk::Label connecting_;
  Gtk::Box error_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Button failed_, retry_;
  Gtk::Box gauges_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Label cpu_, memory_, storage_, traffic_;
  Gtk::LevelBar cpu_bar_, memory_bar_, storage_bar_;
  // The service card.
  Gtk::Box service_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box service_head_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label service_title_, version_;
  Gtk::Button actions_;
  Gtk::Spinner service_spin_;
  Gtk::Label service_text_, uptime_, service_memory_;
  std::unique_ptr<widgets::ContextMenu> actions_menu_;
  // Quick deploy.
  Gtk::Box deploy_head_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label deploy_title_;
  Gtk::Spinner deploy_spin_;
  Gtk::FlowBox kinds_;
  Gtk::Button kind_buttons_[3];
  // Copy and paste that do nothing, for a detail made without the application's clipboard.
  class NoClipboard final : public ports::Clipboard {
   public:
    void SetText(const std::string&) override {}
    void RequestText(std::function<void(std::optional<std::string>)> done) override {
      done(std::nullopt);
    }
  } no_clipboard_;
  Gtk::Overlay tabs_overlay_;
  std::unique_ptr<KivoConfigView> kivo_tab_;
  widgets::ScopedConnection status_conn_, buttons_conn_, kivo_conn_, deployer_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::server_detail

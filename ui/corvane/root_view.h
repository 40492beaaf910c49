#pragma once

// Corvane's root widget: the root message area over the root navigator, which shows the shell
// (and the pages that cover it). It measures the window for the route table, answers the mouse's
// side buttons with the history, runs the steps after the first frame, keeps the window's
// geometry and turns closing the window into leaving the application.

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/deep_link/deep_link.h"
#include "ui/app/dialogs/dialogs_view.h"
#include "ui/app/root/root_cubit.h"
#include "ui/app/router/router.h"
#include "ui/app/router/router_view.h"
#include "ui/app/shell/shell_cubit.h"
#include "ui/app/shell/shell_view.h"
#include "ui/app/start_close/start_close_button_view.h"
#include "ui/app/window/window_cubit.h"
#include "ui/common/notices.h"
#include "ui/corvane/app_graph.h"
#include "ui/corvane/app_services.h"
#include "ui/corvane/startup_notices_view.h"
#include "ui/corvane/update_prompts.h"
#include "ui/widgets/notice_views.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::file_transfer {
class FileTransferMiniBar;
}  // namespace corvane::file_transfer
namespace corvane::tray {
class DesktopTrayView;
}
namespace corvane::quick_actions {
class GlobalQuicActionMenuAnchor;
}
namespace corvane::control {
class ControlDrawer;
}

namespace corvane::subscription {
class SubscriptionLinkUi;
class SubscriptionLinks;
}  // namespace corvane::subscription

namespace corvane {

class FileTransferHost;

struct RootViewDeps {
  runtime::Loop& loop;
  AppServices& services;
  Gtk::Window& window;
  ports::WindowPort& window_port;
  pref_helper::PrefHelperExtension& prefs;
  common::RootNotices& notices;
  // The fatal dialog's queue; the view mounts it over the window.
  StartupNotices& startup;
  deep_link::DeepLinkPort& links;
  std::function<runtime::Task<quarl::Error>(l10n::Language)> insert_default;
  // Runs after the geometry is written and the views are gone from the screen; ends the run.
  std::function<void()> quit;
  // The start's questions, answered by this view while it is mounted; none: nobody asks.
  DialogsRelay* questions = nullptr;
};

class RootView : public Gtk::EventBox {
 public:
  RootView(RootViewDeps deps, const std::vector<std::string>& args);
  ~RootView() override;

  // The arguments of a later launch handed to this instance.
  void AddLaunch(const std::vector<std::string>& args);
  // The database is open (or replaced by a temporary one): the steps after the first frame may
  // run once the frame is there.
  void DatabaseReady(std::optional<std::string> recovery_notice);

  // Leaves the application (`exitCurrentApp`): the geometry is written, a core in TUN mode is
  // stopped and a system proxy this program set is removed, then the tray and the window go.
  void Exit();

  router::Router& Router() { return router_; }
  router::NavigationHistory& History() { return history_; }
  root::RootCubit& Root() { return root_; }
  shell::ShellCubit& Shell() { return shell_; }
  shell::ShellPage& ShellPage() { return shell_page_; }
  int LaunchLinks() const { return launch_links_; }
  tray::DesktopTrayView* Tray() { return tray_.get(); }
  // Where editors open over this window (a dialog from 600, a page below).
  widgets::EditorPlace PlaceForEditors();

 private:
  // The sudo password and the reverse-path notice, over this window.
  struct Questions final : controller::ControllerDialogs {
    RootView* view = nullptr;
    runtime::Task<bool> rpmNotice() override;
    runtime::Task<std::optional<controller::SudoAnswer>> sudoPassword() override;
  };
  // The update service's offers, over this window.
  struct UpdateHost final : UpdatePromptHost {
    RootView* view = nullptr;
    runtime::Task<std::optional<dialogs::UpdateChoice>> AskUpdate(UpdateOffer offer,
                                                                  std::string version,
                                                                  std::string notes) override;
    void Alert(std::string text) override;
    const l10n::AppLocalizations& Texts() override;
  };
  // Full-page editors over the window's content.
  struct OverlayPages final : widgets::PageHost {
    Gtk::Overlay* overlay = nullptr;
    void PushPage(Gtk::Widget& page) override;
    void PopPage(Gtk::Widget& page) override;
  };

  // The routing-mode card and the proxy selector of the control panel.
  std::vector<Gtk::Widget*> RoutingCards();
  shell::ShellParts MakeParts();
  void StartTray();
  void MountFileTransfer();
  void Finish();
  void Quit();
  static runtime::Task<int> Leave(RootView* self);

  void RegisterTestPages();
  void OnAllocate(Gtk::Allocation& a);
  void Measure();
  void OnFirstFrame();
  void MaybeRunFirstFrameSteps();
  bool OnButton(GdkEventButton* e);
  bool OnKey(GdkEventKey* e);
  void OnRootState(const root::RootState& s);

  RootViewDeps d_;
  // The connect buttons the shell places (it owns them), relabelled with the language. Before the
  // shell: it makes them while it is built.
  std::vector<start_close::StartCloseButtonView*> start_buttons_;
  std::vector<quick_actions::GlobalQuicActionMenuAnchor*> quick_actions_;
  std::vector<control::ControlDrawer*> control_drawers_;
  widgets::SnackOverlay snacks_;
  // The links of later launches: "nodes" links go to the node import, the rest to the deps' port.
  struct Links final : deep_link::DeepLinkPort {
    RootView* view = nullptr;
    void AddSubscription(std::string name, std::string url) override;
    void AddNodes(std::string name, std::string content, bool replace) override;
    void LoginCallback(std::string link) override;
    // Subscription links ask first; made at the first one.
    std::unique_ptr<subscription::SubscriptionLinkUi> subscription_ui;
    std::unique_ptr<subscription::SubscriptionLinks> subscriptions;
  } links_;
  router::Router router_;
  router::NavigationHistory history_;
  root::RootCubit root_;
  dialogs::DialogSlot dialogs_;
  dialogs::DialogSlot update_dialogs_;
  shell::ShellCubit shell_;
  router::PageRegistry registry_;
  router::BranchesView branches_;
  shell::ShellPage shell_page_;
  router::OutsideView outside_;
  window::WindowGeometry geometry_;
  // The root navigator's fatal dialog: through the start's queue, one after the other.
  struct QueuedFatal final : common::DialogHost {
    StartupNotices* queue;
    void ShowFatal(const std::string& message) override { queue->Show(message); }
  } fatal_;
  std::optional<l10n::Language> language_;
  int width_ = -1, height_ = -1;
  bool measure_posted_ = false;
  bool first_frame_ = false;
  bool database_ready_ = false;
  bool exiting_ = false;
  int launch_links_ = 0;
  Questions questions_;
  UpdateHost updates_;
  OverlayPages pages_;
  // Shared: its type is complete only where the tray is built.
  std::shared_ptr<tray::DesktopTrayView> tray_;
  std::vector<sigc::connection> conns_;
  // The file transfer page, where the graph has the controller.
  std::unique_ptr<FileTransferHost> file_transfer_;
  // Over every screen while a transfer runs with its page closed.
  std::unique_ptr<file_transfer::FileTransferMiniBar> mini_bar_;
  // The node import (the add menu's entries, "nodes" links), made on first use where the graph
  // has the node list; before the message area and the pages it shows in go.
  struct NodeImport;
  NodeImport* Import();
  std::unique_ptr<NodeImport> import_;
  // The node page's "Subscription" segment, where the graph has the subscription bloc.
  Gtk::Widget* SubscriptionPage(AppServices& services);
  // The add menus' "Input Manually": the add dialog, whose node, chain or subscription is added.
  std::function<void()> InputManually(AppServices& services);
  // The node forms' realm address generation; lives as long as the view.
  outbound_handler_form::RealmPort* Realm();
  std::unique_ptr<outbound_handler_form::RealmPort> realm_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane

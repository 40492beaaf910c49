/*
 * Collects the callbacks and services the realm settings page needs from the object graph and
 * builds the page inside a holder box. The callbacks capture pointers to the graph's services, not
 * the graph or locals of the function, so those services must outlive the page. Services the graph
 * may lack are replaced by callbacks that answer with an error, which lets the page call them
 * without a test. Work that takes time is spawned on the loop or run on the job thread.
 */
#include "ui/corvane/realm_setting_host_view.h"

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/file_transfer/file_transfer_config.h"
#include "ui/app/outbound/share/view/share_qr_view.h"
#include "ui/app/ports/ports.h"
#include "ui/app/realm_server/hysteria_realm_setting_view.h"
#include "ui/backend/backend_auth.h"
#include "ui/common/notices.h"
#include "ui/data/realm_device/realm_device.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/jobs.h"
#include "ui/utils/realm.h"
#include "ui/widgets/outbound_handler_form/quarl_api_certificate_port.h"

#include <memory>

namespace corvane {

namespace {

runtime::Task<std::string> DefaultName(runtime::JobThread* jobs) {
  // The name is looked up on the job thread, so the loop is not held up; the coroutine resumes
  // with the result.
  std::string name = co_await jobs->Run([] { return utils::defaultRealmDeviceName(); });
  co_return name;
}

runtime::Task<quarl::Error> NoDeviceList() {
  co_return quarl::errors::New("the account's device list is not available in this run");
}

// Spawned and not awaited by the page, so a failed restart can be reported just in the log.
runtime::Task<void> RestartCore(controller::QuarlController* c) {
  quarl::Error err = co_await c->restart();
  if (err) utils::Logger().E("restarting for the realm server failed", err.Message());
}


// The certificate port the editor's TLS section generates with, kept with the page.
class RealmPageHolder final : public Gtk::Box {
 public:
  explicit RealmPageHolder(quarl_api::QuarlApiClient& api)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), port(api) {}
  // The page goes first: its editor may still reach the port. Destroyed by GTK (its parent
  // going), the page has gone already and the box is no longer there to ask.
  ~RealmPageHolder() override {
    if (gobj() == nullptr) return;
    // get_children returns a list of its own, so removing while walking it is fine. The removal
    // has to happen in this body: the members, `port` among them, are destroyed right after it,
    // before the Gtk::Box base would let its children go.
    for (Gtk::Widget* child : get_children()) remove(*child);
  }
  outbound_handler_form::QuarlApiCertificatePort port;
};

}  // namespace

Gtk::Widget* MakeHysteriaRealmPage(AppServices& g, const l10n::AppLocalizations& l10n,
                                   std::function<widgets::EditorPlace()> editor_place) {
  // Tested before the Get calls below, so a graph without the core yields null and no half-built
  // page.
  if (!g.Has<quarl_api::QuarlApiClient>() || !g.Has<controller::QuarlController>()) return nullptr;
  quarl_api::QuarlApiClient* api = &g.Get<quarl_api::QuarlApiClient>();
  controller::QuarlController* controller = &g.Get<controller::QuarlController>();
  runtime::Loop* loop = &g.Get<runtime::Loop>();
  realm_server::RealmSettingPorts p;
  p.prefs = &g.Get<pref_helper::PrefHelperExtension>();
  p.secrets = &g.Get<ssh_server::SecureStorage>();
  p.l10n = &l10n;
  p.servers = [] { return utils::RealmRendezvousFromEnvironment(); };
  // The account is optional: without it the pointer is null and `signed_in` answers false. The
  // state is read at each call, so signing in later is noticed.
  backend::AuthBloc* auth = g.Has<backend::AuthBloc>() ? &g.Get<backend::AuthBloc>() : nullptr;
  p.signed_in = [auth] { return auth != nullptr && auth->State().user.has_value(); };
  if (g.Has<file_transfer::RealmServices>()) {
    file_transfer::RealmServices* realm = &g.Get<file_transfer::RealmServices>();
    p.fetch_realm_secret = [realm] { return realm->fetchRealmSecret(); };
  }
  p.generate_cert = [api](std::string domain) { return api->generateCert(std::move(domain)); };
  p.inbound_to_outbound = [api](std::string name, kivo::inbound::ProxyInboundConfig inbound) {
    return api->inboundConfigToOutboundConfig(std::move(name), std::move(inbound));
  };
  p.to_url = [api](std::vector<kivo::outbound::OutboundHandlerConfig> handlers) {
    return api->toUrl(std::move(handlers));
  };
  if (g.Has<realm_device::RealmDeviceService>()) {
    realm_device::RealmDeviceService* devices = &g.Get<realm_device::RealmDeviceService>();
    p.update_realm_device_info = [devices](std::string password, std::string name,
                                           std::string link) {
      return devices->updateRealmDeviceInfo(std::move(password), std::move(name), std::move(link));
    };
  } else {
    p.update_realm_device_info = [](std::string, std::string, std::string) {
      return NoDeviceList();
    };
  }
  p.restart = [loop, controller] { runtime::Spawn(*loop, RestartCore(controller), "realm restart"); };
  runtime::JobThread* jobs = &g.Get<runtime::JobThread>();
  p.default_device_name = [jobs] { return DefaultName(jobs); };
  ports::Clipboard* clipboard = &g.Get<ports::Clipboard>();
  p.copy = [clipboard](const std::string& text) { clipboard->SetText(text); };
  // The closure takes its own copy of `editor_place`, because the original is moved into the page
  // further down. The place is asked for when a code is shown, not when the page is made.
  p.show_qr = [loop, editor_place, clipboard](const std::string& link) {
    runtime::Spawn(*loop, share::shareQrCode(editor_place(), link, *clipboard), "realm qr");
  };
  common::RootNotices* notices = &g.Get<common::RootNotices>();
  p.root_snack = [notices](const std::string& text) { notices->snack(text); };
  if (!p.fetch_realm_secret) {
    p.fetch_realm_secret = []() -> runtime::Task<quarl::Result<std::string>> {
      co_return quarl::Err(quarl::errors::New("Not authenticated"));
    };
  }
  // The page and the certificate port it hands the editor live and go together.
  auto* holder = Gtk::make_managed<RealmPageHolder>(*api);
  auto* page = Gtk::make_managed<realm_server::HysteriaRealmSettingPage>(
      *loop, std::move(p), l10n, std::move(editor_place), &holder->port);
  holder->pack_start(*page, Gtk::PACK_EXPAND_WIDGET);
  holder->show_all();
  return holder;
}

}  // namespace corvane

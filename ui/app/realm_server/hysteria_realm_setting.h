#pragma once

// The realm server's settings page as one holder: the switch, the password and Hysteria 2
// settings being edited (a working copy: nothing reaches the stored record before a save), the
// device name and cloud password for the user's other devices, the share link built through the
// core, the upload of that link, and the one-press configuration on a rendezvous server.
//
// Saving checks what the switch needs to run: with the switch on, an empty password or a missing
// realm address is refused with its message, although the switch itself is stored first. Nothing
// here restarts the core except auto-configure: the settings take effect at the next start.
//
// No GTK here. Loop thread only.

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "ui/data/realm_server_config/realm_server_config.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::realm_server {

// One line of the preview card: its label and its value, a text of the catalogue or data.
struct PreviewRow {
  l10n::TextId label;
  std::optional<l10n::TextId> text;
  std::string value;
  bool operator==(const PreviewRow&) const = default;
};

struct ServerPreview {
  // A realm address and a password: the server can run.
  bool ready = false;
  std::vector<PreviewRow> rows;
  bool operator==(const ServerPreview&) const = default;
};

ServerPreview MakeServerPreview(const std::string& secret,
                                const kivo::proxy::hysteria::Hysteria2ServerConfig& config);

struct RealmSettingState {
  bool loaded = false;
  // Why the stored settings could not be read (the page then offers only auto-configure).
  std::optional<std::string> load_error;
  bool enabled = false;
  std::string secret;
  kivo::proxy::hysteria::Hysteria2ServerConfig config;
  std::string device_name;
  bool uploading = false;
  bool sharing = false;
  bool auto_configuring = false;
  ServerPreview preview;
};

struct RealmSettingPorts {
  pref_helper::PrefHelperExtension* prefs = nullptr;
  ssh_server::SecureStorage* secrets = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
  std::function<utils::RealmRendezvous()> servers;
  // Whether a user is signed in now.
  std::function<bool()> signed_in;
  realm_server_config::RealmSecretFetch fetch_realm_secret;
  realm_server_config::CertMaker generate_cert;
  std::function<runtime::Task<quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>(
      std::string name, kivo::inbound::ProxyInboundConfig inbound)>
      inbound_to_outbound;
  std::function<runtime::Task<quarl::Result<kivo::api::ToUrlResponse>>(
      std::vector<kivo::outbound::OutboundHandlerConfig>)>
      to_url;
  // Stores the name and link and publishes them for the signed-in user (encrypted with the
  // password when it is not empty).
  std::function<runtime::Task<quarl::Error>(std::string password, std::string name,
                                            std::string link)>
      update_realm_device_info;
  // A connected core is restarted; not waited for.
  std::function<void()> restart;
  // A name for this device, asked off the loop.
  std::function<runtime::Task<std::string>()> default_device_name;
  std::function<void(const std::string&)> copy;
  std::function<void(const std::string& link)> show_qr;
  // The page's own message area (switch and dialog) and the application's.
  std::function<void(const std::string&)> page_snack;
  std::function<void(const std::string&)> root_snack;
};

class HysteriaRealmSettingCubit : public runtime::Cubit<RealmSettingState> {
 public:
  HysteriaRealmSettingCubit(runtime::Loop& loop, RealmSettingPorts ports);

  // Reads the stored record (and, when no name is stored, asks for a default one).
  runtime::Task<void> Open();
  // Stores the switch, then saves the settings.
  runtime::Task<void> SetEnabled(bool on);
  // What the server configuration editor closed with: taken, then saved.
  runtime::Task<void> ApplyEdit(std::string password,
                                kivo::proxy::hysteria::Hysteria2ServerConfig config);
  // The device name field as typed, and its end (stored trimmed when not empty).
  void SetDeviceName(std::string name);
  void FinishDeviceName();
  runtime::Task<void> Copy();
  runtime::Task<void> ShowQr();
  runtime::Task<void> Upload(std::string cloud_password);
  runtime::Task<void> AutoConfigure();

  // Starts each of the above on the holder's lifetime.
  void StartOpen() { Start(Open(), "realm settings open"); }
  void StartSetEnabled(bool on) { Start(SetEnabled(on), "realm switch"); }
  void StartApplyEdit(std::string password, kivo::proxy::hysteria::Hysteria2ServerConfig config) {
    Start(ApplyEdit(std::move(password), std::move(config)), "realm edit");
  }
  void StartCopy() { Start(Copy(), "realm copy"); }
  void StartShowQr() { Start(ShowQr(), "realm qr"); }
  void StartUpload(std::string password) { Start(Upload(std::move(password)), "realm upload"); }
  void StartAutoConfigure() { Start(AutoConfigure(), "realm auto-configure"); }

 private:
  runtime::Task<void> Save();
  runtime::Task<std::optional<std::string>> ShareLink();
  void Publish(RealmSettingState s);
  std::string T(l10n::TextId id) const { return ports_.l10n->Text(id); }
  realm_server_config::RealmServerStore Store() const {
    return realm_server_config::RealmServerStore{*ports_.prefs, *ports_.secrets};
  }

  RealmSettingPorts ports_;
};

}  // namespace corvane::realm_server

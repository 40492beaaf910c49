#pragma once

// The realm server's configuration editor: its password (with "Generate Password"), the Hysteria 2
// server settings, "Ignore Client Bandwidth" and the realm settings, on a copy of what the page
// holds. A page below 600 pixels, a dialog from there; "Save" closes it with the trimmed password
// and the edited copy, once every field is valid.

#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "ui/runtime/task.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/outbound_handler_form/hysteria_sections.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <memory>
#include <optional>
#include <string>

namespace corvane::realm_server {

struct RealmServerConfigEdit {
  std::string password;
  kivo::proxy::hysteria::Hysteria2ServerConfig config;
};

// The editor's form, apart from its frame.
class RealmServerConfigForm final : public outbound_handler_form::Section {
 public:
  RealmServerConfigForm(std::string password, const kivo::proxy::hysteria::Hysteria2ServerConfig& config,
                        const outbound_handler_form::FormContext& ctx);
  outbound_handler_form::Items Build() override;
  // None while a field is invalid.
  std::optional<RealmServerConfigEdit> Result();

 private:
  const outbound_handler_form::FormContext& ctx_;
  kivo::proxy::hysteria::Hysteria2ServerConfig original_;
  kivo::proxy::hysteria::Hysteria2ServerConfig edited_;
  outbound_handler_form::TrackedText password_;
  std::unique_ptr<outbound_handler_form::HysteriaSection> shared_;
  std::unique_ptr<outbound_handler_form::HysteriaRealmConfig> realm_;
};

runtime::Task<std::optional<RealmServerConfigEdit>> ShowRealmServerConfigDialog(
    widgets::EditorPlace place, std::string password,
    kivo::proxy::hysteria::Hysteria2ServerConfig config,
    outbound_handler_form::CertificatePort* api);

}  // namespace corvane::realm_server

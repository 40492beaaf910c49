#pragma once

// The realm settings of a Hysteria 2 client or server: where the peer registers at (or asks) a
// rendezvous server, and how it punches through NAT. The section writes every field of the
// `RealmConfig` after each change the user makes, and nothing while it merely opens, so an
// untouched message keeps its bytes.

#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <string>

namespace corvane::outbound_handler_form {

// Whether the settings are in use: exactly when they hold a realm address.
bool hysteriaRealmEnabled(const kivo::proxy::hysteria::RealmConfig& realm);
// What switching realm off leaves: every field empty.
void clearRealmConfig(kivo::proxy::hysteria::RealmConfig& realm);

class HysteriaRealmConfig final : public Section {
 public:
  // `generate`: offer "Generate Realm URL" (servers; it needs `ctx.realm`).
  HysteriaRealmConfig(std::string prefix, kivo::proxy::hysteria::RealmConfig& message,
                      bool generate, const FormContext& ctx);
  Items Build() override;
  // Generates an address at `host` into the Realm URL field (and so into the message).
  void Generate(std::string host);
  bool busy() const { return busy_; }

 private:
  void Apply();
  runtime::Task<void> RunGenerate(std::string host);

  std::string prefix_;
  kivo::proxy::hysteria::RealmConfig& m_;
  bool generate_;
  const FormContext& ctx_;
  bool insecure_ = false, port_mapping_ = false, advanced_ = false, menu_ = false, busy_ = false;
  std::string ip_mode_ = "dual";
  TrackedText url_, local_port_, stun_servers_, stun_timeout_, punch_timeout_, heartbeat_,
      map_timeout_, map_lifetime_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::outbound_handler_form

/*
 * Turns a tls::Config into the settings a ServerHandshake runs with. Plain values are copied over,
 * while the certificate choice and the check of client chains become callbacks that run during a
 * handshake. Those callbacks capture the config by shared_ptr, so it lives as long as they do.
 */
#include "transport/security/tls/config.h"
#include "transport/security/tls/shared.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::tls13 {

Result<std::shared_ptr<ServerConfig>> ServerFromTLSConfig(
    std::shared_ptr<const tls::Config> config) {
  auto c = std::make_shared<ServerConfig>();
  if (Error e = c->SetECHKeys(config->ech_key_set)) return Err(e);
  c->alpn = config->next_protos;
  if (auto sink = tls::KeyLogSink(*config)) {
    c->key_log = [sink](std::string_view line) { sink(std::string(line).c_str()); };
  }
  // As libssl's server: with verify_client_certificate a client chain must verify against the
  // roots for client certificates, and pinning applies to it as to any peer.
  const auto& shared = config->SharedState();
  if (shared && shared->verify_client_certificate && shared->client_roots != nullptr) {
    // The deleter below frees one reference, so one is taken here first; without it the store
    // would be released under its other owner.
    X509_STORE_up_ref(shared->client_roots);
    c->client_roots.reset(shared->client_roots, X509_STORE_free);
    // Without pins verify_client stays unset and only the roots decide.
    if (!shared->pins.empty()) {
      c->verify_client = [config](const std::vector<std::string_view>& der_chain) {
        return tls::VerifyPeerCert(tls::PinnedChains(*config), der_chain);
      };
    }
  }
  c->get_certificate =
      [config](const ClientHelloInfo& info) -> Result<std::shared_ptr<const CertifiedKey>> {
    QUARL_ASSIGN_OR_RETURN(auto chosen, tls::SelectServerCertificate(*config, info.server_name));
    // An empty chain becomes a null certificate, not an error: the caller can tell "none for this
    // name" from a failed selection.
    if (chosen.chain.empty()) return std::shared_ptr<const CertifiedKey>();
    auto ck = std::make_shared<CertifiedKey>();
    ck->chain = std::move(chosen.chain);
    ck->key = std::move(chosen.key);
    return std::shared_ptr<const CertifiedKey>(std::move(ck));
  };
  return c;
}

}  // namespace quarl::tls13

#include "transport/security/tls/uclient.h"

#include <algorithm>

#include "transport/security/engine.h"
#include "transport/security/tls13/fingerprint.h"

namespace quarl::tls {

namespace pb = kivo::transport::security::tls;

Result<std::shared_ptr<tls13::ClientConfig>> UClientConfig(const TlsConfig& config,
                                                           const Config& tls_config) {
  auto c = tls13::FromTLSConfig(tls_config);
  // Tickets and the session cache are the standard client's; an imitated hello starts afresh.
  c->sessions.reset();
  c->session_key.clear();
  auto id = tls13::LookupFingerprint(config.imitate());
  if (!id) {
    return Err(errors::New(
        fmt::format("tls: no preset hello for the fingerprint \"{}\"", config.imitate())));
  }
  QUARL_ASSIGN_OR_RETURN(auto shape, tls13::ShapeOf(*id));
  if (config.nosni()) {
    // Only the extension goes: the name is still verified against the certificate.
    size_t before = shape.tmpl.extensions.size();
    std::erase_if(shape.tmpl.extensions, [](const tls13::ExtensionTemplate& e) {
      return e.type == tls13::kExtServerName;
    });
    if (shape.tmpl.extensions.size() == before) {
      return Err(errors::Wrap("tls: failed to remove the server name from the imitated hello: {}",
                              errors::New("the hello has no server name extension")));
    }
  }
  // The ALPN mode is applied before the hello is built, so that everything computed from the
  // whole hello (the padding above all) matches what is sent.
  const std::vector<std::string>& wanted = tls_config.next_protos;
  auto& exts = shape.tmpl.extensions;
  auto alpn_ext = std::find_if(exts.begin(), exts.end(), [](const tls13::ExtensionTemplate& e) {
    return e.type == tls13::kExtAlpn;
  });
  if (!wanted.empty() && alpn_ext != exts.end()) {
    if (config.force_alpn() == pb::TRANSPORT_PREFERENCE_TAKE_PRIORITY) {
      if (shape.alpn != wanted) shape.alpn = wanted;
    } else if (config.force_alpn() == pb::NO_ALPN) {
      exts.erase(alpn_ext);
    }
  }
  c->hello = std::move(shape.tmpl);
  c->alpn = std::move(shape.alpn);
  c->alps_settings = {{"h2", tls13::ChromeH2Settings()}};
  return c;
}

boost::asio::awaitable<Result<std::shared_ptr<UConn>>> GetUClient(
    const TlsConfig& config, std::shared_ptr<buf::Conn> conn,
    std::shared_ptr<const Config> tls_config) {
  auto c = UClientConfig(config, *tls_config);
  if (!c) co_return Err(c.error());
  std::shared_ptr<const tls13::ClientConfig> cc = std::move(*c);
  auto u = UConn::Client(conn, cc);
  // Unlike libssl's, this handshake runs before the connection is handed on, so no deadline of
  // the protocol over it bounds it: it is bounded here.
  auto handshake = [u] { return u->Handshake(); };
  Error err = co_await security::HandshakeWithin(conn, handshake);
  if (err) {
    co_return Err(errors::Wrap("tls: failed to complete the imitated handshake: {}", err));
  }
  co_return u;
}

}  // namespace quarl::tls

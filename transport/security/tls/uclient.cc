#include "transport/security/tls/uclient.h"

#include "transport/security/tls13/fingerprint.h"

namespace quarl::tls {

namespace pb = kivo::transport::security::tls;

namespace {

std::string AlpnBody(const std::vector<std::string>& protos) {
  std::string list;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    tls13::Put8(list, uint8_t(p.size()));
    list += p;
  }
  std::string b;
  tls13::Put16(b, uint16_t(list.size()));
  return b + list;
}

}  // namespace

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
  c->hello = std::move(shape.tmpl);
  // The hello is built with the browser's own list; the force_alpn mode then adapts it.
  c->alpn = shape.alpn;
  c->alps_settings = {{"h2", tls13::ChromeH2Settings()}};
  std::vector<std::string> wanted = tls_config.next_protos;
  pb::ForceALPN mode = config.force_alpn();
  c->on_hello = [wanted, mode](tls13::ClientHello& hello) -> Error {
    if (wanted.empty()) return Error();
    for (size_t i = 0; i < hello.extensions.size(); ++i) {
      tls13::Extension& e = hello.extensions[i];
      if (e.type != tls13::kExtAlpn) continue;
      if (mode == pb::TRANSPORT_PREFERENCE_TAKE_PRIORITY) {
        std::string body = AlpnBody(wanted);
        if (body == e.body) return Error();
        e.body = std::move(body);
      } else if (mode == pb::NO_ALPN) {
        hello.extensions.erase(hello.extensions.begin() + long(i));
      } else {
        return Error();
      }
      hello.Rebuild();
      return Error();
    }
    return Error();
  };
  return c;
}

boost::asio::awaitable<Result<std::shared_ptr<UConn>>> GetUClient(
    const TlsConfig& config, std::shared_ptr<buf::Conn> conn,
    std::shared_ptr<const Config> tls_config) {
  auto c = UClientConfig(config, *tls_config);
  if (!c) co_return Err(c.error());
  std::shared_ptr<const tls13::ClientConfig> cc = std::move(*c);
  auto u = UConn::Client(std::move(conn), cc);
  Error err = co_await u->Handshake();
  if (err) {
    co_return Err(errors::Wrap("tls: failed to complete the imitated handshake: {}", err));
  }
  co_return u;
}

}  // namespace quarl::tls

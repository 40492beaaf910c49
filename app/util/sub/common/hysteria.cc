#include <charconv>

#include "app/util/sub/common/common.h"
#include "app/util/sub/sub.h"
#include "common/net/address.h"
#include "common/serial/serial.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"

namespace quarl::sub::common {

using kivo::outbound::OutboundHandlerConfig;
using kivo::proxy::hysteria::Hysteria2ClientConfig;

namespace {

bool ParseUint32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// One port from the URL's port text, or 443 when it has none. Port 0 names no server port.
Result<kivo::common::net::PortRange> SinglePort(const std::string& text) {
  kivo::common::net::PortRange r;
  if (text.empty()) {
    r.set_from(443);
    r.set_to(443);
    return r;
  }
  auto port = net::PortFromString(text);
  if (!port) return Err(port.error());
  if (port->Value() == 0) return Err(errors::New("invalid port range"));
  r.set_from(port->Value());
  r.set_to(port->Value());
  return r;
}

void ApplyBandwidth(Hysteria2ClientConfig& c, const url::Values& q) {
  uint32_t v = 0;
  if (ParseUint32(q.Get("tx"), v)) c.mutable_bandwidth()->set_max_tx(v);
  if (ParseUint32(q.Get("rx"), v)) c.mutable_bandwidth()->set_max_rx(v);
}

void ApplyObfs(Hysteria2ClientConfig& c, const url::Values& q) {
  if (q.Get("obfs").empty()) return;
  c.mutable_obfs()->mutable_salamander()->set_password(q.Get("obfs-password"));
}

// The keys of a realm link that never fail it: a bad value is skipped.
void applyHysteriaQueryParams(Hysteria2ClientConfig& c, const url::Values& q) {
  auto* tls = c.mutable_tls_config();
  if (std::string ech = q.Get("echConfig"); !ech.empty()) {
    if (auto b = DecodeBase64As(ech, Base64Form::kStd)) tls->set_ech_config(std::move(*b));
  }
  if (q.Get("insecure") == "1") tls->set_allow_insecure(true);
  ApplyObfs(c, q);
  if (std::string pin = q.Get("pinSHA256"); !pin.empty()) {
    if (auto b = DecodeHex(pin)) {
      tls->clear_pinned_peer_certificate_chain_sha256();
      tls->add_pinned_peer_certificate_chain_sha256(std::move(*b));
    }
  }
  ApplyBandwidth(c, q);
}

Result<OutboundHandlerConfig> parseHysteriaRealmFromLink(const url::Url& u) {
  if (u.scheme != "hysteria2+realm" && u.scheme != "hysteria2+realm+http") {
    return Err(errors::New("not a valid hysteria2+realm link"));
  }
  if (u.username.empty()) return Err(errors::New("missing realm token"));
  std::string_view realm_id = u.path;
  if (realm_id.starts_with("/")) realm_id.remove_prefix(1);
  if (realm_id.empty() || realm_id.find('/') != std::string_view::npos) {
    return Err(errors::New("invalid realm name"));
  }
  url::Values q = u.Query();
  std::string auth = q.Get("auth");
  if (auth.empty()) return Err(errors::New("missing auth parameter"));

  url::Url addr;
  addr.scheme = u.scheme == "hysteria2+realm+http" ? "realm+http" : "realm";
  addr.has_authority = true;
  addr.has_user = u.has_user;
  addr.username = u.username;
  addr.has_password = u.has_password;
  addr.password = u.password;
  addr.host = u.host;
  addr.port = u.port;
  addr.path = u.path;
  addr.raw_path = u.raw_path;

  auto port = SinglePort(u.port);
  if (!port) return Err(port.error());

  Hysteria2ClientConfig c;
  auto* realm = c.mutable_realm();
  realm->set_realm_addr(addr.String());
  for (auto& s : q.GetAll("stun")) {
    if (!s.empty()) realm->add_stun_servers(std::move(s));
  }
  if (std::string lport = q.Get("lport"); !lport.empty()) {
    uint32_t v = 0;
    if (!ParseUint32(lport, v) || v < 1 || v > 65535) {
      return Err(errors::New("invalid lport parameter"));
    }
    realm->set_local_port(v);
  }
  c.set_auth(auth);
  c.mutable_tls_config()->set_server_name(q.Get("sni"));
  c.mutable_bandwidth();
  applyHysteriaQueryParams(c, q);

  OutboundHandlerConfig config;
  config.set_tag(u.fragment);
  config.set_address(u.host);
  *config.add_ports() = *port;
  *config.mutable_protocol() = serial::PackAny(c);
  return config;
}

}  // namespace

namespace {

// Where the port list of a link's host stands: [first, first + length) of the link, or length 0.
// Only the authority is searched, as the URL reader will see it (before the name, the query and
// the path), so that a "@" or ":" in a node's name never lends it ports.
std::pair<size_t, size_t> PortListSpan(std::string_view link) {
  size_t begin = 0;
  if (size_t at = link.find("://"); at != std::string_view::npos) begin = at + 3;
  std::string_view rest = link.substr(begin);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  rest = rest.substr(0, rest.find('/'));
  size_t host = 0;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) host = at + 1;
  // The colons of an IPv6 literal in brackets are not the port's.
  size_t from = host;
  if (rest.substr(host).starts_with("[")) from = rest.find(']', host);
  if (from == std::string_view::npos) return {0, 0};
  size_t colon = rest.find(':', from);
  if (colon == std::string_view::npos) return {0, 0};
  std::string_view port = rest.substr(colon + 1);
  if (port.find_first_of(",-") == std::string_view::npos) return {0, 0};
  return {begin + colon + 1, port.size()};
}

}  // namespace

namespace detail {

std::string extractHysteriaPortFromURL(std::string_view link) {
  auto [at, len] = PortListSpan(link);
  return std::string(link.substr(at, len));
}

}  // namespace detail

Result<OutboundHandlerConfig> ParseHysteriaFromLink(std::string_view link) {
  if (link.starts_with("hysteria2+realm://") || link.starts_with("hysteria2+realm+http://")) {
    auto u = url::Parse(link);
    if (!u) return Err(u.error());
    return parseHysteriaRealmFromLink(*u);
  }
  auto [at, len] = PortListSpan(link);
  std::string p(link.substr(at, len));
  std::string text(link);
  // The list is taken out so that the host ends with a bare ":" and the rest reads as a URL.
  text.erase(at, len);
  auto u = url::Parse(text);
  if (!u) return Err(u.error());
  if (u->scheme != "hysteria2" && u->scheme != "hy2") {
    return Err(errors::New("not a valid hysteria2 link"));
  }
  url::Values q = u->Query();
  OutboundHandlerConfig config;
  config.set_tag(u->fragment);
  config.set_address(u->host);
  std::string mport = q.Get("mport");
  if (!p.empty() || !mport.empty()) {
    auto ports = TryParsePorts(!p.empty() ? p : mport);
    if (!PortsUsable(ports)) return Err(errors::New("invalid port range"));
    for (const auto& r : ports) *config.add_ports() = r;
  } else {
    auto port = SinglePort(u->port);
    if (!port) return Err(port.error());
    *config.add_ports() = *port;
  }
  Hysteria2ClientConfig c;
  std::string sni = q.Get("sni");
  if (sni.empty()) sni = u->host;
  std::string auth;
  if (u->has_user) {
    auth = u->username;
    if (u->has_password) auth += ":" + u->password;
  }
  if (std::string a = q.Get("auth"); !a.empty()) auth = a;
  c.set_auth(auth);
  auto* tls = c.mutable_tls_config();
  tls->set_server_name(sni);
  c.mutable_bandwidth();
  if (std::string ech = q.Get("echConfig"); !ech.empty()) {
    auto b = DecodeBase64As(ech, Base64Form::kStd);
    if (!b) return Err(b.error());
    tls->set_ech_config(std::move(*b));
  }
  if (q.Get("insecure") == "1") tls->set_allow_insecure(true);
  ApplyObfs(c, q);
  if (std::string pin = q.Get("pinSHA256"); !pin.empty()) {
    auto b = DecodeHex(pin);
    if (!b) return Err(b.error());
    tls->add_pinned_peer_certificate_chain_sha256(std::move(*b));
    tls->set_allow_insecure(true);
  }
  ApplyBandwidth(c, q);
  *config.mutable_protocol() = serial::PackAny(c);
  return config;
}

}  // namespace quarl::sub::common

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/util/sub/common/common.h"
#include "app/util/sub/sub.h"
#include "common/clashconfig/clashconfig.h"
#include "common/log/log.h"
#include "common/serial/serial.h"
#include "common/strings/strings.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "kivo/transport/headers/http/http.pb.h"
#include "kivo/transport/headers/srtp/srtp.pb.h"
#include "kivo/transport/headers/utp/utp.pb.h"
#include "kivo/transport/headers/wechat/wechat.pb.h"
#include "kivo/transport/headers/wireguard/wireguard.pb.h"

namespace quarl::sub::common {

using kivo::outbound::OutboundHandlerConfig;
using kivo::transport::TransportConfig;

namespace {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s = s.substr(at + sep.size());
  }
  return out;
}

// A decimal integer as strconv reads one: optional sign, digits, 64 bits.
bool ParseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

int64_t IntOrZero(std::string_view s) {
  int64_t v = 0;
  return ParseInt(s, v) ? v : 0;
}

void SetPorts(OutboundHandlerConfig& config, const std::vector<kivo::common::net::PortRange>& p) {
  config.clear_ports();
  for (const auto& r : p) *config.add_ports() = r;
}

Result<kivo::transport::security::tls::TlsConfig> TlsFromQuery(const url::Values& q) {
  kivo::transport::security::tls::TlsConfig tls;
  tls.set_server_name(q.Get("sni"));
  tls.set_imitate(q.Get("fp"));
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) {
    for (auto& p : Split(alpn, ",")) tls.add_next_protocol(std::move(p));
  }
  if (q.Get("allowInsecure") == "1" || q.Get("insecure") == "1" || q.Get("allow_insecure") == "1") {
    tls.set_allow_insecure(true);
  }
  if (std::string pins = q.Get("pinSHA256"); !pins.empty()) {
    for (const auto& item : Split(pins, ",")) {
      auto pin = DecodeHex(item);
      if (!pin) {
        return Err(
            errors::Wrap("failed to decode pinned peer certificate chain sha256: {}", pin.error()));
      }
      tls.add_pinned_peer_certificate_chain_sha256(std::move(*pin));
    }
  }
  if (std::string ech = q.Get("echConfig"); !ech.empty()) {
    auto bytes = DecodeBase64As(ech, Base64Form::kStd);
    if (!bytes) return Err(errors::Wrap("failed to decode echConfig: {}", bytes.error()));
    tls.set_ech_config(std::move(*bytes));
  }
  if (q.Get("enableEch") == "1") tls.set_enable_ech(true);
  return tls;
}

Result<kivo::transport::security::reality::RealityConfig> RealityFromQuery(const url::Values& q) {
  kivo::transport::security::reality::RealityConfig r;
  r.set_server_name(q.Get("sni"));
  r.set_spider_x(q.Get("spx"));
  r.set_fingerprint(q.Get("fp"));
  std::string sid = q.Get("sid");
  r.set_sid(sid);
  // The short id has room for 8 bytes; a longer one cannot be the server's and is refused rather
  // than cut.
  if (sid.size() > 16) return Err(errors::New(fmt::format("invalid short id: {}", sid)));
  auto sid_bytes = DecodeHex(sid);
  if (!sid_bytes) return Err(sid_bytes.error());
  std::string short_id(8, '\0');
  short_id.replace(0, sid_bytes->size(), *sid_bytes);
  r.set_short_id(std::move(short_id));
  std::string pbk = q.Get("pbk");
  auto key = DecodeBase64As(pbk, Base64Form::kUrlRaw);
  if (!key) key = DecodeBase64As(pbk, Base64Form::kUrl);
  if (!key) return Err(key.error());
  r.set_public_key(std::move(*key));
  return r;
}

// "/ws?ed=2048" → "/ws" and 2048: the early-data length rides in the path's own query.
void EarlyDataFromPath(const std::string& path,
                       kivo::transport::protocols::websocket::WebsocketConfig& ws) {
  ws.set_path(path);
  ws.set_max_early_data(0);
  auto u = url::Parse(path);
  if (!u) return;
  url::Values q = u->Query();
  std::string ed = q.Get("ed");
  if (ed.empty()) return;
  ws.set_max_early_data(static_cast<int32_t>(IntOrZero(ed)));
  q.Del("ed");
  u->raw_query = q.Encode();
  u->force_query = false;
  ws.set_path(u->String());
}

}  // namespace

Error setProtocol(TransportConfig& transport, const url::Values& query) {
  std::string header_type = query.Get("header");
  std::optional<google::protobuf::Any> header;
  if (!header_type.empty()) {
    if (header_type == "none") {
    } else if (header_type == "http") {
      kivo::transport::headers::http::Config h;
      auto* req = h.mutable_request();
      req->add_uri(query.Get("path"));
      if (std::string host = query.Get("host"); !host.empty()) {
        auto* hh = req->add_header();
        hh->set_name("Host");
        hh->add_value(host);
      }
      header = serial::PackAny(h);
    } else if (header_type == "srtp") {
      header = serial::PackAny(kivo::transport::headers::srtp::Config());
    } else if (header_type == "utp") {
      header = serial::PackAny(kivo::transport::headers::utp::Config());
    } else if (header_type == "wechat-video") {
      header = serial::PackAny(kivo::transport::headers::wechat::VideoConfig());
    } else if (header_type == "wireguard") {
      header = serial::PackAny(kivo::transport::headers::wireguard::WireguardConfig());
    } else {
      return errors::New(fmt::format("unknown transport header protocol: {}", header_type));
    }
  }
  std::string type = query.Get("type");
  if (type.empty()) type = query.Get("network");
  if (type.empty() || type == "none" || type == "---") {
  } else if (type == "tcp") {
    auto* tcp = transport.mutable_tcp();
    if (header) *tcp->mutable_header_settings() = *header;
  } else if (type == "kcp") {
    auto* kcp = transport.mutable_kcp();
    kcp->set_seed(query.Get("path"));
    if (header) *kcp->mutable_header_config() = *header;
  } else if (type == "ws") {
    auto* ws = transport.mutable_websocket();
    ws->set_host(query.Get("host"));
    EarlyDataFromPath(query.Get("path"), *ws);
    ws->set_early_data_header_name("Sec-WebSocket-Protocol");
  } else if (type == "h2" || type == "http") {
    auto* h2 = transport.mutable_http();
    if (std::string host = query.Get("host"); !host.empty()) {
      for (auto& h : Split(host, ",")) h2->add_host(std::move(h));
    }
    h2->set_path(query.Get("path"));
  } else if (type == "grpc") {
    transport.mutable_grpc()->set_service_name(query.Get("serviceName"));
  } else if (type == "xhttp") {
    auto* x = transport.mutable_splithttp();
    x->set_host(query.Get("host"));
    x->set_mode(query.Get("mode"));
    x->set_path(query.Get("path"));
  } else if (type == "httpupgrade") {
    auto* ws = transport.mutable_httpupgrade()->mutable_config();
    ws->set_host(query.Get("host"));
    ws->set_path(query.Get("path"));
  } else {
    return errors::New(fmt::format("unknown transport protocol: {}", type));
  }
  return {};
}

Result<TransportConfig> getTransportConfig(const url::Values& query) {
  TransportConfig transport;
  if (Error err = setProtocol(transport, query)) return Err(err);
  std::string security = query.Get("security");
  if (security.empty() || security == "none") {
  } else if (security == "tls") {
    auto tls = TlsFromQuery(query);
    if (!tls) return Err(tls.error());
    *transport.mutable_tls() = std::move(*tls);
  } else if (security == "reality") {
    auto reality = RealityFromQuery(query);
    if (!reality) return Err(reality.error());
    *transport.mutable_reality() = std::move(*reality);
  } else {
    return Err(errors::New(fmt::format("unknown security protocol: {}", security)));
  }
  return transport;
}

void setOthers(OutboundHandlerConfig& config, const url::Values& query) {
  if (query.Get("mux") == "1") {
    config.set_enable_mux(true);
    auto* mux = config.mutable_mux_config();
    mux->set_max_concurrency(static_cast<uint32_t>(IntOrZero(query.Get("mux_max_concurrency"))));
    mux->set_max_connection(static_cast<uint32_t>(IntOrZero(query.Get("mux_max_connection"))));
  }
  if (query.Get("uot") == "1") config.set_uot(true);
}

namespace {

// The port list of a link, refused when it names no real port.
Result<std::vector<kivo::common::net::PortRange>> LinkPorts(const std::string& text,
                                                            std::string message) {
  auto ports = TryParsePorts(text);
  if (!PortsUsable(ports)) return Err(errors::New(std::move(message)));
  return ports;
}

}  // namespace

Result<OutboundHandlerConfig> ParseVlessFromLink(std::string_view link) {
  auto u = url::Parse(link);
  if (!u) return Err(u.error());
  if (u->scheme != "vless") return Err(errors::New("not a valid vless link"));
  kivo::proxy::vless::VlessClientConfig vless;
  url::Values q = u->Query();
  vless.set_id(u->username);
  vless.set_flow(q.Get("flow"));
  vless.set_encryption("none");
  auto transport = getTransportConfig(q);
  if (!transport) return Err(transport.error());
  auto ports = LinkPorts(u->port, "port invalid: " + u->port);
  if (!ports) return Err(ports.error());
  OutboundHandlerConfig config;
  *config.mutable_transport() = std::move(*transport);
  SetPorts(config, *ports);
  config.set_address(u->host);
  config.set_tag(u->fragment);
  *config.mutable_protocol() = serial::PackAny(vless);
  setOthers(config, q);
  return config;
}

namespace {

template <class Msg>
Result<OutboundHandlerConfig> TlsDefaultLink(std::string_view link, std::string_view scheme,
                                             bool others) {
  auto u = url::Parse(link);
  if (!u) return Err(u.error());
  if (u->scheme != scheme) return Err(errors::New(fmt::format("not a valid {} link", scheme)));
  Msg settings;
  settings.set_password(u->username);
  url::Values q = u->Query();
  // Without a "security" key the link means TLS; one that names a value (even empty) keeps it.
  if (q.Get("security").empty()) q.Add("security", "tls");
  auto transport = getTransportConfig(q);
  if (!transport) return Err(transport.error());
  auto ports = LinkPorts(u->port, "invalid port: " + u->port);
  if (!ports) return Err(ports.error());
  OutboundHandlerConfig config;
  *config.mutable_transport() = std::move(*transport);
  SetPorts(config, *ports);
  config.set_address(u->host);
  config.set_tag(u->fragment);
  *config.mutable_protocol() = serial::PackAny(settings);
  if (others) setOthers(config, q);
  return config;
}

}  // namespace

Result<OutboundHandlerConfig> ParseTrojan(std::string_view link) {
  return TlsDefaultLink<kivo::proxy::trojan::TrojanClientConfig>(link, "trojan", true);
}

Result<OutboundHandlerConfig> ParseAnytls(std::string_view link) {
  return TlsDefaultLink<kivo::proxy::anytls::AnytlsClientConfig>(link, "anytls", false);
}

Result<OutboundHandlerConfig> ParseSocks5FromLink(std::string_view link) {
  auto u = url::Parse(link);
  if (!u) return Err(u.error());
  if (u->scheme != "socks5") {
    return Err(errors::New(fmt::format("not a valid socks link, got {}", u->scheme)));
  }
  kivo::proxy::socks::SocksClientConfig socks;
  socks.set_name(u->username);
  socks.set_password(u->password);
  // A node without a port could only be dialled at port 0: refused like the other schemes.
  auto ports = LinkPorts(u->port, "invalid port: " + u->port);
  if (!ports) return Err(ports.error());
  OutboundHandlerConfig config;
  config.set_address(u->host);
  SetPorts(config, *ports);
  config.set_tag(u->fragment);
  *config.mutable_protocol() = serial::PackAny(socks);
  return config;
}

Result<OutboundHandlerConfig> ParseSsFromLink(std::string_view link) {
  auto u = url::Parse(link);
  if (!u) return Err(u.error());
  if (u->scheme != "ss") {
    return Err(errors::New(fmt::format("not a valid shadowsocks link, got {}", u->scheme)));
  }
  std::string method;
  std::string password;
  if (u->has_user && u->has_password) {
    method = u->username;
    password = u->password;
  } else if (u->has_user) {
    auto decoded = DecodeBase64(u->username);
    if (!decoded) return Err(errors::Wrap("failed to decode cipher:password: {}", decoded.error()));
    size_t colon = decoded->find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == decoded->size()) {
      return Err(errors::New("invalid cipher:password format"));
    }
    method = decoded->substr(0, colon);
    password = decoded->substr(colon + 1);
  } else {
    // The old form: one Base64 text covers method, password, host and port.
    std::string_view rest = link.substr(link.find("://") + 3);
    std::string_view host_part = rest.substr(0, rest.find_first_of("/?#"));
    // Standard Base64 may hold a "/", which would end the authority early; the text up to the
    // query or name is tried first when it decodes to a whole authority.
    std::string_view wide = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = DecodeBase64(wide);
    if (decoded && wide != host_part && decoded->find('@') != std::string::npos) {
      host_part = wide;
    } else {
      decoded = DecodeBase64(host_part);
    }
    if (!decoded) return Err(errors::Wrap("failed to decode host: {}", decoded.error()));
    std::string rewritten(link);
    rewritten.replace(rewritten.find(host_part), host_part.size(), *decoded);
    auto again = url::Parse(rewritten);
    if (!again) return Err(again.error());
    *u = std::move(*again);
    method = u->username;
    password = u->password;
  }
  auto ports = LinkPorts(u->port, "port invalid: " + u->port);
  if (!ports) return Err(ports.error());
  OutboundHandlerConfig config;
  using kivo::proxy::shadowsocks::ShadowsocksCipherType;
  std::optional<ShadowsocksCipherType> cipher;
  if (method == "aes-128-gcm") {
    cipher = kivo::proxy::shadowsocks::AES_128_GCM;
  } else if (method == "aes-256-gcm") {
    cipher = kivo::proxy::shadowsocks::AES_256_GCM;
  } else if (method == "chacha20-ietf-poly1305") {
    cipher = kivo::proxy::shadowsocks::CHACHA20_POLY1305;
  } else if (method == "none") {
    cipher = kivo::proxy::shadowsocks::NONE;
  }
  if (cipher) {
    kivo::proxy::shadowsocks::ShadowsocksClientConfig ss;
    ss.set_cipher_type(*cipher);
    ss.set_password(password);
    *config.mutable_protocol() = serial::PackAny(ss);
  } else if (method == "2022-blake3-aes-128-gcm" || method == "2022-blake3-aes-256-gcm" ||
             method == "2022-blake3-chacha20-poly1305") {
    kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig ss;
    ss.set_method(method);
    ss.set_key(password);
    *config.mutable_protocol() = serial::PackAny(ss);
  } else {
    return Err(errors::New(fmt::format("unsupported cipher type: {}", method)));
  }
  SetPorts(config, *ports);
  config.set_address(u->host);
  config.set_tag(u->fragment);
  return config;
}

namespace detail {

namespace {

// Numbers as a double-precision value, written the shortest way that reads back the same:
// plain digits from 1e-6 to 1e21, an exponent outside.
std::string ShortestNumber(double d) {
  char buf[400];
  double a = std::fabs(d);
  std::to_chars_result res;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  } else {
    res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  }
  return std::string(buf, res.ptr);
}

// Depth bound for the values walked by hand; JSON inside a link is one flat object.
constexpr int kMaxJsonDepth = 64;

Error Reencode(const nlohmann::json& v, std::string& out, int depth) {
  if (depth > kMaxJsonDepth) return errors::New("json: nesting too deep");
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += nlohmann::json(it.key()).dump();
        out.push_back(':');
        if (Error err = Reencode(it.value(), out, depth + 1)) return err;
      }
      out.push_back('}');
      return {};
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = Reencode(e, out, depth + 1)) return err;
      }
      out.push_back(']');
      return {};
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return errors::New("json: unsupported value");
      out += ShortestNumber(d);
      return {};
    }
    default:
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return {};
  }
}

}  // namespace

Result<std::string> RemarshalJsonObject(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Err(errors::New("invalid JSON"));
  if (!doc.is_object()) return Err(errors::New("json: not an object"));
  std::string out;
  if (Error err = Reencode(doc, out, 0)) return Err(err);
  return out;
}

}  // namespace detail

Result<VmessConfig> ParseVmessFromJSON(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Err(errors::New("invalid JSON"));
  if (!doc.is_object()) return Err(errors::New("json: cannot unmarshal into VmessConfig"));
  VmessConfig c;
  struct Field {
    const char* name;
    std::string VmessConfig::*member;
    bool numeric;
  };
  static const Field kFields[] = {
      {"v", &VmessConfig::V, true},        {"ps", &VmessConfig::Ps, false},
      {"add", &VmessConfig::Add, false},   {"port", &VmessConfig::Port, true},
      {"id", &VmessConfig::Id, false},     {"aid", &VmessConfig::Aid, true},
      {"scy", &VmessConfig::Scy, false},   {"net", &VmessConfig::Net, false},
      {"type", &VmessConfig::Type, false}, {"host", &VmessConfig::Host, false},
      {"path", &VmessConfig::Path, false}, {"tls", &VmessConfig::Tls, false},
      {"sni", &VmessConfig::Sni, false},   {"alpn", &VmessConfig::Alpn, false},
      {"fp", &VmessConfig::Fp, false},
  };
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key = it.key();
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const Field* field = nullptr;
    for (const auto& f : kFields) {
      if (key == f.name) field = &f;
    }
    if (field == nullptr || it.value().is_null()) continue;
    const auto& v = it.value();
    if (v.is_string()) {
      c.*(field->member) = v.get<std::string>();
    } else if (field->numeric && v.is_number()) {
      if (v.is_number_float()) {
        c.*(field->member) = detail::ShortestNumber(v.get<double>());
      } else {
        c.*(field->member) = v.dump();
      }
    } else {
      return Err(errors::New(
          fmt::format("json: cannot unmarshal {} into field {}", v.type_name(), field->name)));
    }
  }
  return c;
}

Result<OutboundHandlerConfig> VmessConfig::ToProxyHandlerConfig() const {
  OutboundHandlerConfig config;
  auto ports = TryParsePorts(Port);
  if (!PortsUsable(ports)) return Err(errors::New(fmt::format("invalid port: {}", Port)));
  SetPorts(config, ports);
  config.set_address(Add);
  config.set_tag(Ps);
  kivo::proxy::vmess::VmessClientConfig vmess;
  vmess.set_id(Id);
  if (!Aid.empty()) {
    int64_t aid = 0;
    if (!ParseInt(Aid, aid)) return Err(errors::New(fmt::format("invalid alterId: {}", Aid)));
    vmess.set_alter_id(static_cast<uint32_t>(aid));
  }
  using namespace kivo::proxy::vmess;
  if (Scy == "none") {
    vmess.set_security(SecurityType_NONE);
  } else if (Scy == "zero") {
    vmess.set_security(SecurityType_ZERO);
  } else if (Scy == "aes-128-gcm") {
    vmess.set_security(SecurityType_AES128_GCM);
  } else if (Scy == "chacha20-poly1305") {
    vmess.set_security(SecurityType_CHACHA20_POLY1305);
  } else {
    vmess.set_security(SecurityType_AUTO);
  }
  url::Values q;
  q.Add("type", Net);
  q.Add("header", Type);
  q.Add("path", Path);
  q.Add("host", Host);
  TransportConfig transport;
  if (Error err = setProtocol(transport, q)) return Err(err);
  if (Tls == "tls") {
    auto* tls = transport.mutable_tls();
    tls->set_server_name(Sni);
    tls->set_imitate(Fp);
    if (!Alpn.empty()) {
      for (auto& p : Split(Alpn, ",")) tls->add_next_protocol(std::move(p));
    }
  }
  *config.mutable_transport() = std::move(transport);
  *config.mutable_protocol() = serial::PackAny(vmess);
  return config;
}

namespace {

Result<OutboundHandlerConfig> ParseVmessLink(std::string_view line) {
  auto data = DecodeBase64(line.substr(std::string_view("vmess://").size()));
  if (!data) {
    log::Debug("Failed to decode vmess data", log::Err(data.error()));
    return Err(data.error());
  }
  auto json = detail::RemarshalJsonObject(*data);
  if (!json) {
    log::Debug("Failed to parse vmess JSON", log::Err(json.error()));
    return Err(json.error());
  }
  auto record = ParseVmessFromJSON(*json);
  if (!record) {
    log::Debug("Failed to parse vmess config", log::Err(record.error()));
    return Err(record.error());
  }
  auto config = record->ToProxyHandlerConfig();
  if (!config) {
    log::Debug("Failed to convert vmess to handler config", log::Err(config.error()));
  }
  return config;
}

struct Scheme {
  std::string_view prefix;
  Result<OutboundHandlerConfig> (*parse)(std::string_view);
  const char* failure;
};

const Scheme kSchemes[] = {
    {"ss://", ParseSsFromLink, "Failed to parse ss link"},
    {"trojan://", ParseTrojan, "Failed to convert trojan to handler config"},
    {"vless://", ParseVlessFromLink, "Failed to parse vless link"},
    {"hysteria2://", ParseHysteriaFromLink, "Failed to parse hysteria2 link"},
    {"hy2://", ParseHysteriaFromLink, "Failed to parse hysteria2 link"},
    {"hysteria2+realm://", ParseHysteriaFromLink, "Failed to parse hysteria2 link"},
    {"hysteria2+realm+http://", ParseHysteriaFromLink, "Failed to parse hysteria2 link"},
    {"socks5://", ParseSocks5FromLink, "Failed to parse socks link"},
    {"anytls://", ParseAnytls, "Failed to parse anytls link"},
};

}  // namespace

const Error& ErrTooManyNodes() {
  static const Error* e = new Error(errors::New("too many nodes"));
  return *e;
}

Result<DecodeResult> DecodeCommon(std::string_view text, const ExtraQuery& extra,
                                  size_t max_entries) {
  std::string decoded;
  if (text.find(':') == std::string_view::npos) {
    auto b = DecodeBase64(text);
    if (!b) return Err(errors::Wrap("failed to decode base64 content: {}", b.error()));
    decoded = std::move(*b);
    text = decoded;
  }
  std::vector<std::string> lines = Split(text, "\r\n");
  if (lines.size() == 1) lines = Split(text, "\n");
  DecodeResult result;
  for (size_t j = 0; j < lines.size(); ++j) {
    // Links carry passwords, keys and ids: they never reach a log line.
    log::Debug("decode", log::F("link", log::Redact(lines[j])));
    // Unicode white space too: lists pasted from chats and web pages carry no-break spaces.
    std::string line(clashconfig::detail::TrimSpace(lines[j]));
    if (line.empty()) continue;
    if (result.Configs.size() + result.FailedNodes.size() >= max_entries) {
      return Err(errors::Wrap("{}: more than {}", ErrTooManyNodes(), max_entries));
    }
    if (!extra.empty()) line = ApplyShareLinkQueryExtra(line, extra);
    Result<OutboundHandlerConfig> config = Err(Error());
    bool known = false;
    if (line.starts_with("vmess://")) {
      known = true;
      config = ParseVmessLink(line);
    } else {
      for (const auto& s : kSchemes) {
        if (!line.starts_with(s.prefix)) continue;
        known = true;
        config = s.parse(line);
        if (!config) log::Debug(s.failure, log::Err(config.error()));
        break;
      }
    }
    if (!known) {
      if (j == 0) {
        result.Description = line;
        continue;
      }
      log::Debug("Unknown link format: ***\n");
      result.FailedNodes.push_back(std::move(line));
      continue;
    }
    if (config && !TextFieldsAreUtf8(*config)) {
      log::Debug("Failed to parse link", log::Err(errors::New("text that is not UTF-8")));
      config = Err(errors::New("text that is not UTF-8"));
    }
    if (config) {
      result.Configs.push_back(std::move(*config));
    } else {
      result.FailedNodes.push_back(std::move(line));
    }
  }
  return result;
}

}  // namespace quarl::sub::common

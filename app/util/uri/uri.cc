#include "app/util/uri/uri.h"

#include "app/util/sub/sub.h"
#include "common/serial/serial.h"
#include "common/strings/strings.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::uri {

using kivo::outbound::OutboundHandlerConfig;
using sub::url::Values;

namespace {

template <class Msg>
Result<Msg> Unpack(const OutboundHandlerConfig& config) {
  Msg msg;
  if (!config.protocol().UnpackTo(&msg)) {
    return Err(errors::New(fmt::format("failed to unpack {}", Msg::descriptor()->full_name())));
  }
  return msg;
}

uint32_t FirstPort(const OutboundHandlerConfig& config) {
  return config.ports().empty() ? config.port() : config.ports(0).from();
}

void AddIfSet(Values& q, std::string_view key, const std::string& value) {
  if (!value.empty()) q.Set(key, value);
}

std::string Join(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(',');
    out += s;
  }
  return out;
}

// A link of the URL form: scheme://USER@HOST:PORT?QUERY#NAME.
std::string WriteLink(std::string_view scheme, const std::string& user, const std::string& host,
                      std::string port, const Values& q, const std::string& tag) {
  sub::url::Url u;
  u.scheme = std::string(scheme);
  u.has_authority = true;
  u.has_user = true;
  u.username = user;
  u.host = host;
  u.port = std::move(port);
  u.raw_query = q.Encode();
  u.fragment = tag;
  return u.String();
}

// JSON text as the VMess record is written: "<", ">" and "&" escaped as well, bytes that are not
// UTF-8 replaced.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t n = strings::Utf8Sequence(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      std::string_view seq = s.substr(i, n);
      if (seq == "\xe2\x80\xa8") {
        out += "\\u2028";
      } else if (seq == "\xe2\x80\xa9") {
        out += "\\u2029";
      } else {
        out += seq;
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// A text in double quotes with Go's escapes, for error texts.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

void addQueryParameters(Values& q, const OutboundHandlerConfig& config) {
  const auto& t = config.transport();
  if (t.has_tls()) {
    const auto& tls = t.tls();
    q.Set("security", "tls");
    AddIfSet(q, "sni", tls.server_name());
    AddIfSet(q, "fp", tls.imitate());
    AddIfSet(q, "alpn", Join(tls.next_protocol()));
    if (tls.allow_insecure()) q.Set("allowInsecure", "1");
    if (!tls.pinned_peer_certificate_chain_sha256().empty()) {
      AddIfSet(q, "pinSHA256", sub::EncodeHex(tls.pinned_peer_certificate_chain_sha256(0)));
    }
    AddIfSet(q, "echConfig", sub::EncodeBase64(tls.ech_config(), sub::Base64Form::kStd));
  } else if (t.has_reality()) {
    const auto& r = t.reality();
    q.Set("security", "reality");
    AddIfSet(q, "sni", r.server_name());
    AddIfSet(q, "sid", r.sid());
    AddIfSet(
        q, "pbk",
        !r.pbk().empty() ? r.pbk() : sub::EncodeBase64(r.public_key(), sub::Base64Form::kUrlRaw));
    AddIfSet(q, "fp", r.fingerprint());
  }
  if (t.has_websocket()) {
    q.Set("type", "ws");
    AddIfSet(q, "path", t.websocket().path());
    AddIfSet(q, "host", t.websocket().host());
  } else if (t.has_grpc()) {
    q.Set("type", "grpc");
    q.Set("serviceName", t.grpc().service_name());
  }
  if (config.enable_mux()) {
    q.Set("mux", "1");
    if (config.mux_config().max_concurrency() != 0) {
      q.Set("mux_max_concurrency", std::to_string(config.mux_config().max_concurrency()));
    }
    if (config.mux_config().max_connection() != 0) {
      q.Set("mux_max_connection", std::to_string(config.mux_config().max_connection()));
    }
  }
  if (config.uot()) q.Set("uot", "1");
}

namespace {

// Trojan and AnyTLS: a node without TLS says so, since the reader gives TLS to a link that names
// no security.
template <class Msg>
Result<std::string> ToPasswordLink(const OutboundHandlerConfig& config, std::string_view scheme) {
  auto settings = Unpack<Msg>(config);
  if (!settings) return Err(settings.error());
  Values q;
  addQueryParameters(q, config);
  if (!q.Has("security")) q.Set("security", "none");
  return WriteLink(scheme, settings->password(), config.address(),
                   std::to_string(FirstPort(config)), q, config.tag());
}

}  // namespace

Result<std::string> toTrojan(const OutboundHandlerConfig& config) {
  return ToPasswordLink<kivo::proxy::trojan::TrojanClientConfig>(config, "trojan");
}

Result<std::string> toAnytls(const OutboundHandlerConfig& config) {
  return ToPasswordLink<kivo::proxy::anytls::AnytlsClientConfig>(config, "anytls");
}

Result<std::string> toVless0(const OutboundHandlerConfig& config) {
  auto vless = Unpack<kivo::proxy::vless::VlessClientConfig>(config);
  if (!vless) return Err(vless.error());
  Values q;
  q.Set("encryption", vless->encryption());
  q.Set("flow", vless->flow());
  addQueryParameters(q, config);
  sub::url::Url base;
  base.host = config.address();
  base.port = std::to_string(FirstPort(config));
  return "vless://" + sub::url::Escape(vless->id(), sub::url::Encoding::kUserPassword) + "@" +
         base.HostPort() + "?" + q.Encode() + "#" + sub::url::QueryEscape(config.tag());
}

Result<std::string> toVmess(const OutboundHandlerConfig& config) {
  auto vmess = Unpack<kivo::proxy::vmess::VmessClientConfig>(config);
  if (!vmess) return Err(vmess.error());
  const auto& t = config.transport();
  std::string net = "tcp";
  if (t.has_websocket()) {
    net = "ws";
  } else if (t.has_http()) {
    net = "h2";
  } else if (t.has_kcp()) {
    net = "kcp";
  }
  std::vector<std::pair<std::string_view, std::string>> fields = {
      {"v", "2"},
      {"ps", config.tag()},
      {"add", config.address()},
      {"port", std::to_string(FirstPort(config))},
      {"id", vmess->id()},
      {"aid", "0"},
      {"scy", "auto"},
      {"net", net},
      {"type", "none"},
  };
  if (t.has_websocket()) fields.emplace_back("path", t.websocket().path());
  if (t.has_tls()) {
    fields.emplace_back("tls", "tls");
    fields.emplace_back("sni", t.tls().server_name());
    fields.emplace_back("alpn", Join(t.tls().next_protocol()));
    fields.emplace_back("fp", t.tls().imitate());
  }
  std::string json = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& [key, value] = fields[i];
    if (i >= 8 && value.empty()) continue;
    if (json.size() > 1) json.push_back(',');
    json += JsonString(key) + ":" + JsonString(value);
  }
  json.push_back('}');
  return "vmess://" + sub::EncodeBase64(json, sub::Base64Form::kStd);
}

Result<std::string> toShadowSocks(const OutboundHandlerConfig& config) {
  auto ss = Unpack<kivo::proxy::shadowsocks::ShadowsocksClientConfig>(config);
  if (!ss) return Err(ss.error());
  std::string method;
  switch (ss->cipher_type()) {
    case kivo::proxy::shadowsocks::AES_128_GCM:
      method = "aes-128-gcm";
      break;
    case kivo::proxy::shadowsocks::AES_256_GCM:
      method = "aes-256-gcm";
      break;
    case kivo::proxy::shadowsocks::CHACHA20_POLY1305:
      method = "chacha20-ietf-poly1305";
      break;
    case kivo::proxy::shadowsocks::NONE:
      method = "none";
      break;
    default: {
      const std::string& name =
          kivo::proxy::shadowsocks::ShadowsocksCipherType_Name(ss->cipher_type());
      return Err(errors::New(fmt::format("unknown ciper type: {}",
                                         name.empty() ? std::to_string(ss->cipher_type()) : name)));
    }
  }
  std::string user = sub::EncodeBase64(method + ":" + ss->password(), sub::Base64Form::kUrl);
  if (user.ends_with("=")) user.pop_back();
  sub::url::Url u;
  u.scheme = "ss";
  u.has_authority = true;
  u.has_user = true;
  u.username = user;
  u.host = config.address();
  u.port = std::to_string(FirstPort(config));
  u.fragment = config.tag();
  return u.String();
}

Result<std::string> toHysteria(const OutboundHandlerConfig& config) {
  auto c = Unpack<kivo::proxy::hysteria::Hysteria2ClientConfig>(config);
  if (!c) return Err(c.error());
  if (!c->realm().realm_addr().empty()) return toHysteriaRealm(config, *c);
  Values q;
  if (c->has_tls_config()) {
    const auto& tls = c->tls_config();
    AddIfSet(q, "sni", tls.server_name());
    q.Set("insecure", tls.allow_insecure() ? "1" : "0");
    if (!tls.pinned_peer_certificate_chain_sha256().empty()) {
      q.Set("pinSHA256", sub::EncodeHex(tls.pinned_peer_certificate_chain_sha256(0)));
    }
    AddIfSet(q, "echConfig", sub::EncodeBase64(tls.ech_config(), sub::Base64Form::kStd));
  }
  if (!c->obfs().salamander().password().empty()) {
    q.Set("obfs", "salamander");
    q.Set("obfs-password", c->obfs().salamander().password());
  }
  if (c->bandwidth().max_rx() != 0) q.Set("rx", std::to_string(c->bandwidth().max_rx()));
  if (c->bandwidth().max_tx() != 0) q.Set("tx", std::to_string(c->bandwidth().max_tx()));
  std::string ports = config.ports().empty() ? std::to_string(config.port())
                                             : sub::PortRangesToString(config.ports());
  return WriteLink("hysteria2", c->auth(), config.address(), ports, q, config.tag());
}

Result<std::string> toHysteriaRealm(const OutboundHandlerConfig& config,
                                    const kivo::proxy::hysteria::Hysteria2ClientConfig& c) {
  auto addr = sub::url::Parse(c.realm().realm_addr());
  if (!addr) {
    return Err(errors::Wrap("failed to parse realm addr {}: {}", Quote(c.realm().realm_addr()),
                            addr.error()));
  }
  Values q;
  AddIfSet(q, "auth", c.auth());
  AddIfSet(q, "sni", c.tls_config().server_name());
  if (c.tls_config().allow_insecure()) q.Set("insecure", "1");
  if (!c.tls_config().pinned_peer_certificate_chain_sha256().empty()) {
    q.Set("pinSHA256", sub::EncodeHex(c.tls_config().pinned_peer_certificate_chain_sha256(0)));
  }
  if (!c.obfs().salamander().password().empty()) {
    q.Set("obfs", "salamander");
    q.Set("obfs-password", c.obfs().salamander().password());
  }
  for (const auto& s : c.realm().stun_servers()) q.Add("stun", s);
  if (c.realm().local_port() != 0) q.Set("lport", std::to_string(c.realm().local_port()));
  sub::url::Url u;
  u.scheme = addr->scheme == "realm+http" ? "hysteria2+realm+http" : "hysteria2+realm";
  u.has_authority = true;
  u.has_user = addr->has_user;
  u.username = addr->username;
  u.host = addr->host;
  u.port = addr->port;
  u.path = addr->path;
  u.raw_path = addr->raw_path;
  u.raw_query = q.Encode();
  u.fragment = config.tag();
  return u.String();
}

Result<std::string> ToUrl(const OutboundHandlerConfig& config) {
  auto msg = serial::GetInstanceOf(config.protocol());
  if (!msg) return Err(errors::Wrap("failed to get proxy client config: {}", msg.error()));
  const std::string& name = (*msg)->GetDescriptor()->full_name();
  if (name == kivo::proxy::vless::VlessClientConfig::descriptor()->full_name()) {
    return toVless0(config);
  }
  if (name == kivo::proxy::vmess::VmessClientConfig::descriptor()->full_name()) {
    return toVmess(config);
  }
  if (name == kivo::proxy::trojan::TrojanClientConfig::descriptor()->full_name()) {
    return toTrojan(config);
  }
  if (name == kivo::proxy::hysteria::Hysteria2ClientConfig::descriptor()->full_name()) {
    return toHysteria(config);
  }
  if (name == kivo::proxy::anytls::AnytlsClientConfig::descriptor()->full_name()) {
    return toAnytls(config);
  }
  if (name == kivo::proxy::shadowsocks::ShadowsocksClientConfig::descriptor()->full_name()) {
    return toShadowSocks(config);
  }
  return Err(errors::New(fmt::format("unsupported proxy client config: {}", name)));
}

}  // namespace quarl::uri

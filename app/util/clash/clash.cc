#include "app/util/clash/clash.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "app/util/sub/sub.h"
#include "common/serial/serial.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::clash {

using kivo::outbound::OutboundHandlerConfig;
using kivo::transport::TransportConfig;

namespace {

// What a YAML value is. Plain scalars are typed by the YAML 1.2 core schema; quoted ones are
// texts, so 443 is a number and "443" a text.
enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMap };

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool AllDigits(std::string_view s, bool hex = false, bool oct = false) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        oct ? (c >= '0' && c <= '7')
            : (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

bool IsCoreFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == body.size();
}

Kind ScalarKind(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::kNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return Kind::kBool;
  }
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  if (AllDigits(body)) return Kind::kInt;
  if (s.starts_with("0x") && AllDigits(s.substr(2), true)) return Kind::kInt;
  if (s.starts_with("0o") && AllDigits(s.substr(2), false, true)) return Kind::kInt;
  if (IsCoreFloat(s)) return Kind::kFloat;
  return Kind::kText;
}

Kind KindOf(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return Kind::kNull;
  if (n.IsMap()) return Kind::kMap;
  if (n.IsSequence()) return Kind::kList;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == kStrTag) return Kind::kText;
  if (tag == "tag:yaml.org,2002:int") return Kind::kInt;
  if (tag == "tag:yaml.org,2002:float") return Kind::kFloat;
  if (tag == "tag:yaml.org,2002:bool") return Kind::kBool;
  if (tag == "tag:yaml.org,2002:null") return Kind::kNull;
  if (tag != "?" && !tag.empty()) return Kind::kText;
  return ScalarKind(n.Scalar());
}

// The value of an integer scalar; none when it does not fit 64 bits (it then reads as a real).
std::optional<int64_t> IntValue(const YAML::Node& n) {
  std::string_view s = n.Scalar();
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  }
  uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

double FloatValue(const YAML::Node& n) {
  std::string s = n.Scalar();
  std::string_view body = s;
  bool neg = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return neg ? -INFINITY : INFINITY;
  if (body == ".nan" || body == ".NaN" || body == ".NAN") return NAN;
  double d = 0;
  auto res = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
  if (res.ec != std::errc()) {
    if (res.ec == std::errc::result_out_of_range) return neg ? -INFINITY : INFINITY;
    return 0;
  }
  return d;
}

// An entry's value for a text key; an undefined node when there is none.
YAML::Node Get(const YAML::Node& map, std::string_view key) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (KindOf(it->first) == Kind::kText && it->first.Scalar() == key) return it->second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

bool Has(const YAML::Node& map, std::string_view key) { return Get(map, key).IsDefined(); }

std::string Text(const YAML::Node& map, std::string_view key) {
  YAML::Node v = Get(map, key);
  return KindOf(v) == Kind::kText ? v.Scalar() : std::string();
}

std::optional<bool> Bool(const YAML::Node& map, std::string_view key) {
  YAML::Node v = Get(map, key);
  if (KindOf(v) != Kind::kBool) return std::nullopt;
  const std::string& s = v.Scalar();
  return s == "true" || s == "True" || s == "TRUE";
}

std::optional<int64_t> Int(const YAML::Node& map, std::string_view key) {
  YAML::Node v = Get(map, key);
  if (KindOf(v) != Kind::kInt) return std::nullopt;
  return IntValue(v);
}

// The port a value names, before it is stored in 32 bits: the caller can refuse what would wrap.
int64_t PortValue(const YAML::Node& v) {
  switch (KindOf(v)) {
    case Kind::kInt: {
      auto i = IntValue(v);
      return i ? *i : -1;
    }
    case Kind::kFloat: {
      double d = FloatValue(v);
      if (!std::isfinite(d) || std::fabs(d) > 9e18) return -1;
      return static_cast<int64_t>(std::trunc(d));
    }
    case Kind::kText: {
      std::string_view s = v.Scalar();
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      int64_t out = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), out);
      if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
      return out;
    }
    default:
      return 0;
  }
}

bool PortInRange(int64_t p) { return p >= 1 && p <= 65535; }

// A value's default text form: numbers in decimal, booleans as true or false, texts as they are.
std::string DefaultText(const YAML::Node& v) {
  switch (KindOf(v)) {
    case Kind::kNull:
      return {};
    case Kind::kInt: {
      auto i = IntValue(v);
      return i ? std::to_string(*i) : v.Scalar();
    }
    case Kind::kBool: {
      const std::string& s = v.Scalar();
      return s == "true" || s == "True" || s == "TRUE" ? "true" : "false";
    }
    case Kind::kText:
    case Kind::kFloat:
      return v.Scalar();
    default: {
      YAML::Emitter e;
      e.SetMapFormat(YAML::Flow);
      e.SetSeqFormat(YAML::Flow);
      e << v;
      return e.good() ? std::string(e.c_str()) : std::string();
    }
  }
}

Error PortError() { return errors::New("invalid port"); }

}  // namespace

uint32_t getPort(const YAML::Node& value) { return static_cast<uint32_t>(PortValue(value)); }

Result<TransportConfig> parseTransportConfig(const YAML::Node& entry) {
  TransportConfig t;
  std::string network = Text(entry, "network");
  if (network.empty()) network = "tcp";
  if (network == "tcp") {
    t.mutable_tcp();
  } else if (network == "ws") {
    auto* ws = t.mutable_websocket();
    YAML::Node opts = Get(entry, "ws-opts");
    if (KindOf(opts) == Kind::kMap) {
      ws->set_path(Text(opts, "path"));
      if (auto ed = Int(opts, "max-early-data")) ws->set_max_early_data(static_cast<int32_t>(*ed));
      ws->set_early_data_header_name(Text(opts, "early-data-header-name"));
      YAML::Node headers = Get(opts, "headers");
      if (KindOf(headers) == Kind::kMap) {
        for (auto it = headers.begin(); it != headers.end(); ++it) {
          std::string key = DefaultText(it->first);
          if (key == "Host" && KindOf(it->second) == Kind::kText) ws->set_host(it->second.Scalar());
          auto* h = ws->add_header();
          h->set_key(key);
          h->set_value(DefaultText(it->second));
        }
      }
    }
  } else if (network == "h2") {
    auto* h2 = t.mutable_http();
    YAML::Node opts = Get(entry, "h2-opts");
    if (KindOf(opts) == Kind::kMap) {
      h2->set_path(Text(opts, "path"));
      YAML::Node host = Get(opts, "host");
      if (KindOf(host) == Kind::kList) {
        for (const auto& item : host) {
          if (KindOf(item) == Kind::kText) h2->add_host(item.Scalar());
        }
      } else if (KindOf(host) == Kind::kText) {
        h2->add_host(host.Scalar());
      }
    }
  } else if (network == "grpc") {
    auto* grpc = t.mutable_grpc();
    YAML::Node opts = Get(entry, "grpc-opts");
    if (KindOf(opts) == Kind::kMap) grpc->set_service_name(Text(opts, "grpc-service-name"));
  } else if (network == "http") {
    return Err(errors::New("http transport is not supported"));
  }

  if (Bool(entry, "tls").value_or(false) || Has(entry, "sni") || Has(entry, "servername")) {
    auto* tls = t.mutable_tls();
    std::string name = Text(entry, "servername");
    if (name.empty()) name = Text(entry, "sni");
    tls->set_server_name(name);
    if (auto insecure = Bool(entry, "skip-cert-verify")) tls->set_allow_insecure(*insecure);
    std::string fp = Text(entry, "fingerprint");
    if (KindOf(Get(entry, "client-fingerprint")) == Kind::kText) {
      fp = Text(entry, "client-fingerprint");
    }
    tls->set_imitate(fp);
    YAML::Node alpn = Get(entry, "alpn");
    if (KindOf(alpn) == Kind::kList) {
      for (const auto& item : alpn) {
        if (KindOf(item) == Kind::kText) tls->add_next_protocol(item.Scalar());
      }
    } else if (KindOf(alpn) == Kind::kText) {
      std::string_view s = alpn.Scalar();
      while (true) {
        size_t comma = s.find(',');
        tls->add_next_protocol(std::string(s.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        s = s.substr(comma + 1);
      }
    }
    YAML::Node ech = Get(entry, "ech-opts");
    if (KindOf(ech) == Kind::kMap) {
      auto config = sub::DecodeBase64As(Text(ech, "config"), sub::Base64Form::kStd);
      if (!config) return Err(errors::Wrap("failed to decode ech config: {}", config.error()));
      tls->set_ech_config(std::move(*config));
      if (auto enable = Bool(ech, "enable")) tls->set_enable_ech(*enable);
    }
  }

  YAML::Node reality = Get(entry, "reality-opts");
  if (KindOf(reality) == Kind::kMap) {
    auto* r = t.mutable_reality();
    r->set_pbk(Text(reality, "public-key"));
    r->set_sid(Text(reality, "short-id"));
    std::string name = Text(entry, "sni");
    if (name.empty()) name = Text(entry, "servername");
    r->set_server_name(name);
    std::string fp = Text(entry, "fingerprint");
    if (KindOf(Get(entry, "client-fingerprint")) == Kind::kText) {
      fp = Text(entry, "client-fingerprint");
    }
    r->set_fingerprint(fp);
  }
  return t;
}

namespace {

// Port, then the rest; every converter but Hysteria's needs a real port.
Result<OutboundHandlerConfig> Base(const YAML::Node& entry, const std::string& name) {
  int64_t port = PortValue(Get(entry, "port"));
  if (!PortInRange(port)) return Err(PortError());
  OutboundHandlerConfig config;
  config.set_tag(name);
  config.set_address(Text(entry, "server"));
  config.set_port(static_cast<uint32_t>(port));
  return config;
}

Error WithTransport(const YAML::Node& entry, OutboundHandlerConfig& config) {
  auto t = parseTransportConfig(entry);
  if (!t) return errors::Wrap("parse transport: {}", t.error());
  *config.mutable_transport() = std::move(*t);
  return {};
}

Result<OutboundHandlerConfig> parseVmess(const YAML::Node& entry, const std::string& name) {
  auto config = Base(entry, name);
  if (!config) return config;
  std::string uuid = Text(entry, "uuid");
  if (uuid.empty()) return Err(errors::New("missing uuid"));
  kivo::proxy::vmess::VmessClientConfig vmess;
  vmess.set_id(uuid);
  YAML::Node aid = Get(entry, "alterId");
  switch (KindOf(aid)) {
    case Kind::kInt:
      vmess.set_alter_id(static_cast<uint32_t>(IntValue(aid).value_or(0)));
      break;
    case Kind::kFloat: {
      double d = FloatValue(aid);
      if (std::isfinite(d) && std::fabs(d) < 9e18) {
        vmess.set_alter_id(static_cast<uint32_t>(static_cast<int64_t>(d)));
      }
      break;
    }
    case Kind::kText: {
      int64_t v = 0;
      std::string_view s = aid.Scalar();
      auto res = std::from_chars(s.data(), s.data() + s.size(), v);
      if (res.ec == std::errc() && res.ptr == s.data() + s.size()) {
        vmess.set_alter_id(static_cast<uint32_t>(v));
      }
      break;
    }
    default:
      break;
  }
  using namespace kivo::proxy::vmess;
  std::string cipher = Text(entry, "cipher");
  if (cipher == "none") {
    vmess.set_security(SecurityType_NONE);
  } else if (cipher == "zero") {
    vmess.set_security(SecurityType_ZERO);
  } else if (cipher == "aes-128-gcm") {
    vmess.set_security(SecurityType_AES128_GCM);
  } else if (cipher == "chacha20-poly1305") {
    vmess.set_security(SecurityType_CHACHA20_POLY1305);
  } else {
    vmess.set_security(SecurityType_AUTO);
  }
  if (Error err = WithTransport(entry, *config)) return Err(err);
  *config->mutable_protocol() = serial::PackAny(vmess);
  return config;
}

Result<OutboundHandlerConfig> parseVless(const YAML::Node& entry, const std::string& name) {
  auto config = Base(entry, name);
  if (!config) return config;
  std::string uuid = Text(entry, "uuid");
  if (uuid.empty()) return Err(errors::New("missing uuid"));
  kivo::proxy::vless::VlessClientConfig vless;
  vless.set_id(uuid);
  vless.set_flow(Text(entry, "flow"));
  std::string enc = Text(entry, "encryption");
  vless.set_encryption(enc.empty() ? "none" : enc);
  if (Error err = WithTransport(entry, *config)) return Err(err);
  *config->mutable_protocol() = serial::PackAny(vless);
  return config;
}

Result<OutboundHandlerConfig> parseTrojan(const YAML::Node& entry, const std::string& name) {
  auto config = Base(entry, name);
  if (!config) return config;
  std::string password = Text(entry, "password");
  if (password.empty()) return Err(errors::New("missing password"));
  kivo::proxy::trojan::TrojanClientConfig trojan;
  trojan.set_password(password);
  if (Error err = WithTransport(entry, *config)) return Err(err);
  *config->mutable_protocol() = serial::PackAny(trojan);
  return config;
}

Result<OutboundHandlerConfig> parseShadowsocks(const YAML::Node& entry, const std::string& name) {
  auto config = Base(entry, name);
  if (!config) return config;
  std::string password = Text(entry, "password");
  if (password.empty()) return Err(errors::New("missing password"));
  std::string cipher = Text(entry, "cipher");
  if (cipher.empty()) return Err(errors::New("missing cipher"));
  kivo::proxy::shadowsocks::ShadowsocksClientConfig ss;
  ss.set_password(password);
  using namespace kivo::proxy::shadowsocks;
  if (cipher == "none" || cipher == "plain") {
    ss.set_cipher_type(NONE);
  } else if (cipher == "aes-128-gcm" || cipher == "AEAD_AES_128_GCM") {
    ss.set_cipher_type(AES_128_GCM);
  } else if (cipher == "aes-256-gcm" || cipher == "AEAD_AES_256_GCM") {
    ss.set_cipher_type(AES_256_GCM);
  } else if (cipher == "chacha20-poly1305" || cipher == "AEAD_CHACHA20_POLY1305" ||
             cipher == "chacha20-ietf-poly1305") {
    ss.set_cipher_type(CHACHA20_POLY1305);
  } else {
    return Err(errors::New(fmt::format("unsupported cipher: {}", cipher)));
  }
  if (Bool(entry, "udp-over-tcp").value_or(false)) config->set_uot(true);
  if (Error err = WithTransport(entry, *config)) return Err(err);
  *config->mutable_protocol() = serial::PackAny(ss);
  return config;
}

Result<OutboundHandlerConfig> parseSocks(const YAML::Node& entry, const std::string& name) {
  auto config = Base(entry, name);
  if (!config) return config;
  kivo::proxy::socks::SocksClientConfig socks;
  socks.set_name(Text(entry, "username"));
  socks.set_password(Text(entry, "password"));
  *config->mutable_protocol() = serial::PackAny(socks);
  return config;
}

Result<OutboundHandlerConfig> parseHTTP(const YAML::Node& entry, const std::string& name) {
  auto config = Base(entry, name);
  if (!config) return config;
  kivo::proxy::http::HttpClientConfig http;
  std::string user = Text(entry, "username");
  std::string password = Text(entry, "password");
  if (!user.empty() || !password.empty()) {
    http.mutable_account()->set_username(user);
    http.mutable_account()->set_password(password);
  }
  *config->mutable_protocol() = serial::PackAny(http);
  return config;
}

Result<OutboundHandlerConfig> parseAnytls(const YAML::Node& entry, const std::string& name) {
  auto config = Base(entry, name);
  if (!config) return config;
  std::string password = Text(entry, "password");
  if (password.empty()) return Err(errors::New("missing password"));
  kivo::proxy::anytls::AnytlsClientConfig anytls;
  anytls.set_password(password);
  if (auto v = Int(entry, "idle-session-check-interval")) {
    anytls.set_idle_session_check_interval(static_cast<uint32_t>(*v));
  }
  if (auto v = Int(entry, "idle-session-timeout")) {
    anytls.set_idle_session_timeout(static_cast<uint32_t>(*v));
  }
  if (auto v = Int(entry, "min-idle-session"))
    anytls.set_min_idle_session(static_cast<uint32_t>(*v));
  if (Error err = WithTransport(entry, *config)) return Err(err);
  *config->mutable_protocol() = serial::PackAny(anytls);
  return config;
}

// "100 Mbps" and "100" give 100; anything else 0.
uint32_t Mbps(const YAML::Node& entry, std::string_view key, bool& present) {
  YAML::Node v = Get(entry, key);
  present = KindOf(v) == Kind::kText;
  if (!present) return 0;
  std::string_view s = v.Scalar();
  if (s.find("Mbps") != std::string_view::npos) s = s.substr(0, s.find(' '));
  int64_t n = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
  return static_cast<uint32_t>(n);
}

Result<OutboundHandlerConfig> parseHysteria(const YAML::Node& entry, const std::string& name) {
  OutboundHandlerConfig config;
  config.set_tag(name);
  config.set_address(Text(entry, "server"));
  int64_t port = PortValue(Get(entry, "port"));
  if (port != 0) {
    if (!PortInRange(port)) return Err(PortError());
    auto* r = config.add_ports();
    r->set_from(static_cast<uint32_t>(port));
    r->set_to(static_cast<uint32_t>(port));
  } else {
    // Without a usable port or port list the node could only be dialled at port 0.
    auto ranges = sub::TryParsePorts(Text(entry, "ports"));
    if (!sub::PortsUsable(ranges)) return Err(PortError());
    for (const auto& r : ranges) *config.add_ports() = r;
  }
  kivo::proxy::hysteria::Hysteria2ClientConfig c;
  c.mutable_bandwidth();
  c.set_auth(Text(entry, "password"));
  YAML::Node obfs = Get(entry, "obfs");
  if (KindOf(obfs) == Kind::kText && obfs.Scalar() == "salamander") {
    std::string password = Text(entry, "obfs-password");
    if (password.empty())
      return Err(errors::New("hysteria salamander obfs requires obfs-password"));
    c.mutable_obfs()->mutable_salamander()->set_password(password);
  }
  bool present = false;
  uint32_t up = Mbps(entry, "up", present);
  if (present) c.mutable_bandwidth()->set_max_tx_mbps(up);
  uint32_t down = Mbps(entry, "down", present);
  if (present) c.mutable_bandwidth()->set_max_rx_mbps(down);
  auto t = parseTransportConfig(entry);
  if (!t) return Err(errors::Wrap("parse transport: {}", t.error()));
  if (t->has_tls()) *c.mutable_tls_config() = t->tls();
  *config.mutable_protocol() = serial::PackAny(c);
  return config;
}

// A text form of any element for the failed list: empty for null, a text itself, else YAML.
std::string ElementText(const YAML::Node& v) {
  switch (KindOf(v)) {
    case Kind::kNull:
      return {};
    case Kind::kList:
    case Kind::kMap:
      return DefaultText(v);
    default:
      return v.Scalar();
  }
}

bool IsTextKeyedMap(const YAML::Node& v) {
  if (!v.IsMap()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (KindOf(it->first) != Kind::kText) return false;
  }
  return true;
}

// A known key of the document must have its kind; a wrong one fails the whole document.
Error CheckKind(const YAML::Node& root, std::string_view key, Kind want) {
  YAML::Node v = Get(root, key);
  Kind k = KindOf(v);
  if (k == Kind::kNull) return {};
  bool ok = false;
  switch (want) {
    case Kind::kInt:
      ok = k == Kind::kInt || (k == Kind::kFloat && std::trunc(FloatValue(v)) == FloatValue(v));
      break;
    case Kind::kText:
      ok = k != Kind::kList && k != Kind::kMap;
      break;
    default:
      ok = k == want;
      break;
  }
  if (ok) return {};
  auto mark = v.Mark();
  return errors::New(
      fmt::format("line {}: cannot decode {} into the kind {} expects", mark.line + 1, key, key));
}

Error CheckTextList(const YAML::Node& root, std::string_view key) {
  YAML::Node v = Get(root, key);
  Kind k = KindOf(v);
  if (k == Kind::kNull) return {};
  if (k != Kind::kList) {
    return errors::New(fmt::format("line {}: {} must be a list", v.Mark().line + 1, key));
  }
  for (const auto& item : v) {
    Kind ik = KindOf(item);
    if (ik == Kind::kList || ik == Kind::kMap) {
      return errors::New(fmt::format("line {}: {} must hold texts", item.Mark().line + 1, key));
    }
  }
  return {};
}

Error CheckDocument(const YAML::Node& root) {
  for (auto [key, kind] :
       {std::pair{"port", Kind::kInt}, std::pair{"socks-port", Kind::kInt},
        std::pair{"allow-lan", Kind::kBool}, std::pair{"mode", Kind::kText},
        std::pair{"log-level", Kind::kText}, std::pair{"external-controller", Kind::kText},
        std::pair{"proxies", Kind::kList}, std::pair{"proxy-groups", Kind::kList}}) {
    if (Error err = CheckKind(root, key, kind)) return err;
  }
  if (Error err = CheckTextList(root, "rules")) return err;
  YAML::Node dns = Get(root, "dns");
  if (KindOf(dns) == Kind::kNull) return {};
  if (KindOf(dns) != Kind::kMap) return errors::New("dns must be a mapping");
  for (auto [key, kind] :
       {std::pair{"enable", Kind::kBool}, std::pair{"ipv6", Kind::kBool},
        std::pair{"enhanced-mode", Kind::kText}, std::pair{"fake-ip-range", Kind::kText}}) {
    if (Error err = CheckKind(dns, key, kind)) return err;
  }
  for (auto key : {"default-nameserver", "nameserver", "fallback"}) {
    if (Error err = CheckTextList(dns, key)) return err;
  }
  return {};
}

}  // namespace

Result<OutboundHandlerConfig> ParseProxy(const YAML::Node& entry) {
  YAML::Node type = Get(entry, "type");
  if (KindOf(type) != Kind::kText) return Err(errors::New("missing or invalid type"));
  std::string name = Text(entry, "name");
  const std::string& t = type.Scalar();
  if (t == "ss") return parseShadowsocks(entry, name);
  if (t == "http") return parseHTTP(entry, name);
  if (t == "vless") return parseVless(entry, name);
  if (t == "vmess") return parseVmess(entry, name);
  if (t == "anytls") return parseAnytls(entry, name);
  if (t == "socks5") return parseSocks(entry, name);
  if (t == "trojan") return parseTrojan(entry, name);
  // Version 1 of Hysteria speaks another protocol: read as version 2 it could never connect.
  if (t == "hysteria2") return parseHysteria(entry, name);
  return Err(errors::New(fmt::format("unsupported proxy type: {}", t)));
}

ParsedProxies ParseProxies(YAML::Node& proxies, const ExtraQuery& extra) {
  ParsedProxies out;
  for (auto it = proxies.begin(); it != proxies.end(); ++it) {
    YAML::Node entry = *it;
    if (!IsTextKeyedMap(entry)) {
      out.failed.push_back(ElementText(entry));
      continue;
    }
    for (const auto& [k, v] : extra) {
      if (Has(entry, k)) continue;
      YAML::Node value(v);
      value.SetTag(std::string(kStrTag));
      entry.force_insert(k, value);
    }
    auto config = ParseProxy(entry);
    if (config && !sub::TextFieldsAreUtf8(*config))
      config = Err(errors::New("text that is not UTF-8"));
    if (config) {
      out.configs.push_back(std::move(*config));
      continue;
    }
    YAML::Emitter e;
    e << entry;
    out.failed.push_back(e.good() ? std::string(e.c_str()) : ElementText(entry));
  }
  return out;
}

Result<DecodeResult> ParseClashConfig(std::string_view bytes, const ExtraQuery& extra,
                                      size_t max_entries) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(bytes));
  } catch (const std::exception& e) {
    return Err(errors::New(fmt::format("failed to parse yaml: {}", e.what())));
  }
  DecodeResult result;
  try {
    Kind k = KindOf(root);
    if (k == Kind::kNull) return result;
    if (k != Kind::kMap) {
      return Err(
          errors::New(fmt::format("failed to parse yaml: line {}: cannot decode a {} into "
                                  "a configuration",
                                  root.Mark().line + 1, k == Kind::kList ? "list" : "text")));
    }
    if (Error err = CheckDocument(root)) return Err(errors::Wrap("failed to parse yaml: {}", err));
    YAML::Node proxies = Get(root, "proxies");
    if (!proxies.IsSequence()) return result;
    // An alias repeated costs the parse a pointer each but a whole node each once read.
    if (proxies.size() > max_entries) {
      return Err(errors::Wrap("{}: more than {}", sub::common::ErrTooManyNodes(), max_entries));
    }
    auto parsed = ParseProxies(proxies, extra);
    result.Configs = std::move(parsed.configs);
    result.FailedNodes = std::move(parsed.failed);
  } catch (const std::exception& e) {
    return Err(errors::New(fmt::format("failed to parse yaml: {}", e.what())));
  }
  return result;
}

}  // namespace quarl::clash

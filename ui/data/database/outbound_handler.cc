/*
 * Derives what a node shows and stores from its protobuf configuration, and moves the node between
 * a SQL row, a companion for writing, and JSON. The free functions work on one outbound, or join
 * the results for a chain; the class methods call them on the node's own configuration. A chain's
 * host and server name come from its first element, while its display address and display protocol
 * walk through all elements. Failures travel as Result values, and both readers, map and fromJson,
 * report the first one. The one derived value kept in the object is the display protocol.
 */
#include "ui/data/database/outbound_handler.h"

#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/common/validators.h"
#include "ui/data/database/field_number_json.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <limits>

namespace corvane::database {

namespace {

using kivo::outbound::HandlerConfig;
using kivo::outbound::OutboundHandlerConfig;
using quarl::Error;

constexpr std::string_view kArrow = "→";

// The element whose address and server name stand for the node: the outbound, or the chain's first.
const OutboundHandlerConfig* Front(const HandlerConfig& config) {
  if (config.has_chain()) {
    // An empty chain has no element to point at, so callers must test for null; address() and
    // sni() both turn it into an empty string.
    if (config.chain().handlers_size() == 0) return nullptr;
    return &config.chain().handlers(0);
  }
  // An unset outbound reads as protobuf's default instance, so this is never null. The pointer
  // refers into config and lives no longer than it.
  return &config.outbound();
}

// A WireGuard outbound has no address or port of its own: each peer carries its endpoint
// ("host:port"), and the node stands for its first peer's, as the node tests measure it. Empty
// for any other outbound, and for a WireGuard one without peers.
std::string WireguardEndpoint(const OutboundHandlerConfig& o) {
  kivo::proxy::wireguard::DeviceConfig wg;
  // The order matters: wg holds the peers only after the type matched and the bytes were unpacked,
  // so the peer count is tested last.
  if (!o.protocol().Is<kivo::proxy::wireguard::DeviceConfig>() || !o.protocol().UnpackTo(&wg) ||
      wg.peers_size() == 0) {
    return {};
  }
  return wg.peers(0).endpoint();
}

// The host of an outbound: its address, or a WireGuard outbound's endpoint up to its first ":"
// (an IPv6 endpoint, "[2001:db8::1]:51820", up to its closing bracket, without the brackets).
std::string HostOf(const OutboundHandlerConfig& o) {
  std::string endpoint = WireguardEndpoint(o);
  if (endpoint.empty()) return o.address();
  if (endpoint.front() == '[') {
    if (size_t close = endpoint.find(']'); close != std::string::npos) {
      // For "[2001:db8::1]:51820" the bracket closes at index 12, so 11 characters from index 1
      // give "2001:db8::1". This comes before the colon cut, which would stop inside the IPv6
      // address.
      return endpoint.substr(1, close - 1);
    }
  }
  // Without a colon, find returns npos and substr keeps the whole text: "wg.example:443" gives
  // "wg.example", and "wg.example" stays as it is.
  return endpoint.substr(0, endpoint.find(':'));
}

// Names the JSON type that was found, not the value: JSON key "id": expected a number, found
// string.
Error WrongType(std::string_view key, std::string_view expected, const nlohmann::ordered_json& j) {
  return quarl::errors::New(
      fmt::format("JSON key \"{}\": expected {}, found {}", key, expected, j.type_name()));
}

// A JSON number as an integer, toward zero; integers are taken exactly.
Error ReadInteger(const nlohmann::ordered_json& j, std::string_view key, int64_t* out) {
  // nlohmann reports an unsigned number as an integer too, so this test must come first; otherwise
  // 18446744073709551615 would reach the signed branch, which has no range check.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return WrongType(key, "a 64-bit integer", j);
    }
    *out = static_cast<int64_t>(j.get<uint64_t>());
    return {};
  }
  if (j.is_number_integer()) {
    *out = j.get<int64_t>();
    return {};
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // The bounds are 2^63, which a double holds exactly. An int64_t reaches -2^63 but only 2^63 -
    // 1, hence >= on one side and < on the other. Casting NaN, an infinity or a value out of range
    // is undefined, so the check precedes the cast, which drops the fraction: 2.9 becomes 2 and
    // -1.5 becomes -1.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
      return WrongType(key, "a 64-bit integer", j);
    }
    *out = static_cast<int64_t>(d);
    return {};
  }
  return WrongType(key, "a number", j);
}

}  // namespace

quarl::Result<std::string> getSNI(const OutboundHandlerConfig& config) {
  // The label is looked up first, so an unknown protocol fails even when the transport carries a
  // server name.
  auto label = common::getProtocolTypeFromAny(config.protocol());
  if (!label) return quarl::Err(label.error());
  if (*label == common::ProxyProtocolLabel::hysteria2) {
    kivo::proxy::hysteria::Hysteria2ClientConfig hy;
    // UnpackTo also checks the message name in the type URL, so settings labelled Hysteria 2 under
    // another name fail here instead of reading as an empty server name.
    if (!config.protocol().UnpackTo(&hy)) {
      return quarl::Err(quarl::errors::New(
          fmt::format("cannot decode {} as {}", config.protocol().type_url(),
                      kivo::proxy::hysteria::Hysteria2ClientConfig::descriptor()->full_name())));
    }
    return hy.tls_config().server_name();
  }
  if (config.transport().has_tls()) return config.transport().tls().server_name();
  if (config.transport().has_reality()) return config.transport().reality().server_name();
  return std::string();
}

std::optional<std::string> getTransportProtocol(const kivo::transport::TransportConfig& t) {
  if (t.has_websocket()) return "WS";
  if (t.has_grpc()) return "GRPC";
  if (t.has_http()) return "HTTP";
  if (t.has_kcp()) return "KCP";
  if (t.has_splithttp()) return "XHTTP";
  if (t.has_httpupgrade()) return "HTTPUPGRADE";
  return std::nullopt;
}

quarl::Result<std::string> getDisplayProtocol(const OutboundHandlerConfig& config) {
  auto label = common::getProtocolTypeFromAny(config.protocol());
  if (!label) return quarl::Err(label.error());
  std::string out(common::ProxyProtocolLabelText(*label));
  // A transport without a label adds nothing, so VMess over raw TCP with TLS reads "VMess/TLS".
  if (auto transport = getTransportProtocol(config.transport())) out += "/" + *transport;
  if (config.transport().has_tls()) {
    out += "/TLS";
  } else if (config.transport().has_reality()) {
    out += "/Reality";
  }
  return out;
}

quarl::Result<std::string> getDisplayProtocol(const HandlerConfig& config) {
  if (!config.has_chain()) return getDisplayProtocol(config.outbound());
  std::string out;
  for (int i = 0; i < config.chain().handlers_size(); ++i) {
    auto one = getDisplayProtocol(config.chain().handlers(i));
    // One failing element fails the whole chain, and no partial text is returned. A chain without
    // elements gives an empty string, not an error.
    if (!one) return one;
    if (i) out += kArrow;
    out += *one;
  }
  return out;
}

quarl::Result<OutboundHandler> OutboundHandler::map(SQLite::Statement& row,
                                                    std::string_view prefix) {
  OutboundHandler h;
  Error error;
  // Reads one column into a field of whatever type target points to. After the first failure the
  // remaining calls do nothing, so the error returned belongs to the first bad column in the order
  // of the calls below.
  auto read = [&](std::string_view column, auto* target) {
    if (error) return;
    std::string name(column);
    // With the prefix "n", the column "id" is looked up as "n.id"; a conversion error still names
    // the bare column.
    if (!prefix.empty()) name = std::string(prefix) + "." + name;
    auto v = detail::ColumnValue(row, name);
    if (!v) {
      error = v.error();
      return;
    }
    if (Error err = detail::FromSql(*v, target)) {
      error = detail::FieldError(kClassName, column, err);
    }
  };
  read("id", &h.id);
  read("selected", &h.selected);
  read("country_code", &h.countryCode);
  read("speed", &h.speed);
  read("ping", &h.ping);
  read("ok", &h.ok);
  read("server_ip", &h.serverIp);
  read("config", &h.config);
  read("speed_test_time", &h.speedTestTime);
  read("ping_test_time", &h.pingTestTime);
  read("support6", &h.support6);
  read("support6_test_time", &h.support6TestTime);
  read("updated_at", &h.updatedAt);
  read("sub_id", &h.subId);
  if (error) return quarl::Err(error);
  return h;
}

std::string OutboundHandler::name() const {
  return config.has_chain() ? config.chain().tag() : config.outbound().tag();
}

std::string OutboundHandler::address() const {
  const OutboundHandlerConfig* front = Front(config);
  return front ? HostOf(*front) : std::string();
}

std::string OutboundHandler::displayAddress() const {
  if (!config.has_chain()) {
    // A WireGuard endpoint already holds its port, so nothing is appended. Without peers the code
    // goes on to the address and port, which gives ":" when both are empty.
    std::string endpoint = WireguardEndpoint(config.outbound());
    if (!endpoint.empty()) return endpoint;
    return config.outbound().address() + ":" + common::portString(config.outbound());
  }
  std::string out;
  for (int i = 0; i < config.chain().handlers_size(); ++i) {
    if (i) out += kArrow;
    // Hops are shown as hosts without ports, unlike a single outbound.
    out += HostOf(config.chain().handlers(i));
  }
  return out;
}

quarl::Result<std::string> OutboundHandler::sni() const {
  const OutboundHandlerConfig* front = Front(config);
  if (!front) return std::string();
  return getSNI(*front);
}

quarl::Result<std::string> OutboundHandler::displayProtocol() const {
  // The kept text wins over the current config, also when fromJson supplied it. After assigning
  // config directly, take a copy with copyWith if the text has to follow.
  if (protocol_) return *protocol_;
  auto computed = getDisplayProtocol(config);
  // Only a success is kept, so a failing protocol is computed again on the next call.
  if (computed) protocol_ = *computed;
  return computed;
}

std::string OutboundHandler::countryIconAsset() const {
  if (countryCode.empty()) return {};
  std::string lower;
  // tolower is defined for unsigned char values and EOF, so a byte above 127 must not arrive as a
  // negative char.
  for (unsigned char c : countryCode) lower.push_back(static_cast<char>(std::tolower(c)));
  return "assets/icons/flags/" + lower + ".svg.vec";
}

HandlerConfig OutboundHandler::toConfig() const {
  HandlerConfig out = config;
  // Mutable access creates a missing sub-message, so the branch matters: mutable_chain on a plain
  // outbound would turn it into a chain. In a chain only its own tag changes, not those of its
  // elements.
  if (out.has_chain()) {
    out.mutable_chain()->set_tag(std::to_string(id));
  } else {
    out.mutable_outbound()->set_tag(std::to_string(id));
  }
  return out;
}

quarl::Result<OutboundHandlersCompanion> OutboundHandler::toCompanion() const {
  // Derived from config at each call, so the sni written always belongs to the configuration
  // written beside it.
  auto server_name = sni();
  if (!server_name) return quarl::Err(server_name.error());
  OutboundHandlersCompanion c;
  c.id = id;
  c.selected = selected;
  c.countryCode = countryCode;
  c.sni = *server_name;
  c.speed = speed;
  c.ping = ping;
  c.ok = ok;
  c.serverIp = serverIp;
  c.config = config;
  c.subId = subId;
  c.updatedAt = updatedAt;
  return c;
}

OutboundHandler OutboundHandler::copyWith(const Changes& ch) const {
  OutboundHandler out = *this;
  // Dropped even when only ping changes, because out began as a full copy that includes the kept
  // text.
  out.protocol_.reset();
  if (ch.config) out.config = *ch.config;
  if (ch.countryCode) out.countryCode = *ch.countryCode;
  if (ch.id) out.id = *ch.id;
  if (ch.ok) out.ok = *ch.ok;
  if (ch.ping) out.ping = *ch.ping;
  if (ch.selectInMultipleSelect) out.selectedInMultipleSelect = *ch.selectInMultipleSelect;
  if (ch.selected) out.selected = *ch.selected;
  if (ch.speed) out.speed = *ch.speed;
  if (ch.speedTesting) out.speedTesting = *ch.speedTesting;
  // An optional holding nullopt looks the same as one not given, so a subId can be replaced here
  // but not cleared.
  if (ch.subId) out.subId = *ch.subId;
  if (ch.usableTesting) out.usableTesting = *ch.usableTesting;
  return out;
}

nlohmann::ordered_json OutboundHandler::toJson() const {
  // ordered_json keeps the keys in the order they are assigned, so moving a line changes the
  // serialized text. Values such as selected, speed, ping and ok are not written, though fromJson
  // accepts them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["countryCode"] = countryCode;
  j["serverIp"] = serverIp;
  // The configuration goes in as one string that itself holds JSON; fromJson refuses a nested
  // object here.
  j["config"] = WriteFieldNumberJson(config);
  // Reads the cache without filling it, so this is null until displayProtocol has succeeded or
  // fromJson has supplied a text.
  j["protocol"] = protocol_ ? nlohmann::ordered_json(*protocol_) : nlohmann::ordered_json(nullptr);
  j["support6"] = support6;
  j["support6TestTime"] = support6TestTime;
  j["subId"] = subId ? nlohmann::ordered_json(*subId) : nlohmann::ordered_json(nullptr);
  j["updatedAt"] = detail::ToJson(updatedAt, DateJson::kIso);
  return j;
}

quarl::Result<OutboundHandler> OutboundHandler::fromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return quarl::Err(detail::NotAnObject(kClassName));
  OutboundHandler h;
  auto it = j.find("config");
  // The one required key. It is checked before the others, so its error is reported even when they
  // are wrong too.
  if (it == j.end() || it->is_null()) return quarl::Err(detail::MissingJsonKey("config"));
  if (!it->is_string()) return quarl::Err(WrongType("config", "a string", *it));
  if (auto r = ReadFieldNumberJson(it->get_ref<const std::string&>(), &h.config); !r) {
    return quarl::Err(detail::JsonKeyError("config", r.error()));
  }
  Error error;
  // Gives null for a missing key, for a JSON null, and once an error is set. The readers below set
  // error only after a non-null result, so the first failure is never overwritten, and absent keys
  // leave the defaults.
  auto value = [&](std::string_view key) -> const nlohmann::ordered_json* {
    if (error) return nullptr;
    auto found = j.find(std::string(key));
    if (found == j.end() || found->is_null()) return nullptr;
    return &*found;
  };
  auto integer = [&](std::string_view key, int64_t* out) {
    if (const auto* v = value(key)) error = ReadInteger(*v, key, out);
  };
  auto flag = [&](std::string_view key, bool* out) {
    const auto* v = value(key);
    if (!v) return;
    if (!v->is_boolean()) {
      error = WrongType(key, "a boolean", *v);
      return;
    }
    *out = v->get<bool>();
  };
  auto text = [&](std::string_view key, std::string* out) {
    const auto* v = value(key);
    if (!v) return;
    if (!v->is_string()) {
      error = WrongType(key, "a string", *v);
      return;
    }
    *out = v->get<std::string>();
  };
  integer("id", &h.id);
  text("countryCode", &h.countryCode);
  flag("selected", &h.selected);
  if (const auto* v = value("speed")) {
    // Integers count as numbers too, so 3 reads as 3.0.
    if (v->is_number()) {
      h.speed = v->get<double>();
    } else {
      error = WrongType("speed", "a number", *v);
    }
  }
  integer("ping", &h.ping);
  integer("ok", &h.ok);
  flag("speedTesting", &h.speedTesting);
  flag("usableTesting", &h.usableTesting);
  text("serverIp", &h.serverIp);
  integer("speedTestTime", &h.speedTestTime);
  integer("pingTestTime", &h.pingTestTime);
  integer("support6", &h.support6);
  integer("support6TestTime", &h.support6TestTime);
  // Presence is tested first so that a missing or null subId stays unset instead of becoming 0.
  // After a failed read 0 is stored, but the error return below discards h.
  if (value("subId")) {
    int64_t sub = 0;
    integer("subId", &sub);
    h.subId = sub;
  }
  flag("selectedInMultipleSelect", &h.selectedInMultipleSelect);
  if (const auto* v = value("updatedAt")) {
    DateTime t;
    if (Error err = detail::FromJson(*v, &t, DateJson::kIso)) {
      error = detail::JsonKeyError("updatedAt", err);
    } else {
      h.updatedAt = t;
    }
  }
  // Fills the cache, so displayProtocol returns this text without looking at config.
  if (value("protocol")) {
    std::string p;
    text("protocol", &p);
    h.protocol_ = p;
  }
  if (error) return quarl::Err(error);
  return h;
}

}  // namespace corvane::database

/*
 * Turns the settings of a server's inbound into the outbound handlers a client needs to reach it.
 * Protocol settings are converted through a table keyed by protobuf type name, using the first
 * user's credentials, and security settings become client ones with public values derived from the
 * server's certificate or key. Both entry points then combine protocols, transports and securities
 * into numbered handlers with the same address and ports. The single inbound has one transport,
 * which all its handlers carry, while the multi-inbound goes through `generate`, which chooses the
 * combinations by protocol. Nothing here keeps state between calls, apart from the constant table.
 */
#include "app/util/inbound_to_outbound.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "app/util/keys.h"
#include "common/protocol/tls/cert/cert.h"
#include "common/serial/serial.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"

namespace quarl::util {
namespace {

namespace pb = google::protobuf;
using kivo::common::net::PortRange;
using kivo::outbound::OutboundHandlerConfig;
using kivo::transport::TransportConfig;
using kivo::transport::security::reality::RealityConfig;
using kivo::transport::security::tls::TlsConfig;
using Anys = std::vector<pb::Any>;

// What a Hysteria 2 client asks the server to send at most, in Mbit/s.
constexpr uint32_t kHysteria2ClientMaxRxMbps = 240;

// One server setting to the client settings it gives (appended to `out`).
using Converter = std::function<Error(const pb::Message&, const kivo::user::UserConfig&, Anys&)>;

// The cast is not checked. It holds because a converter is found by the full name of the message's
// own type, so each entry must name the same type in its key and in its As call.
template <class Server>
const Server& As(const pb::Message& m) {
  return static_cast<const Server&>(m);
}

// Built on first use and deliberately never freed, so it stays valid while other static objects
// are destroyed at exit. An entry appends one client config per call, except Hysteria 2, which
// appends one per certificate. To support another protocol, add an entry here and check whether
// the name tests in `generate` should match its client type.
const std::unordered_map<std::string, Converter>& Converters() {
  using namespace kivo::proxy;
  static const auto* table = new std::unordered_map<std::string, Converter>{
      {socks::SocksServerConfig::descriptor()->full_name(),
       [](const pb::Message&, const kivo::user::UserConfig& u, Anys& out) {
         socks::SocksClientConfig c;
         // Socks is the one protocol here that sends the user's id; the others identify the user
         // by the secret alone.
         c.set_name(u.id());
         c.set_password(u.secret());
         out.push_back(serial::PackAny(c));
         return Error();
       }},
      {vmess::VmessServerConfig::descriptor()->full_name(),
       [](const pb::Message&, const kivo::user::UserConfig& u, Anys& out) {
         vmess::VmessClientConfig c;
         c.set_id(u.secret());
         out.push_back(serial::PackAny(c));
         return Error();
       }},
      {trojan::TrojanServerConfig::descriptor()->full_name(),
       [](const pb::Message& m, const kivo::user::UserConfig& u, Anys& out) {
         trojan::TrojanClientConfig c;
         c.set_password(u.secret());
         c.set_vision(As<trojan::TrojanServerConfig>(m).vision());
         out.push_back(serial::PackAny(c));
         return Error();
       }},
      {anytls::AnytlsServerConfig::descriptor()->full_name(),
       [](const pb::Message&, const kivo::user::UserConfig& u, Anys& out) {
         anytls::AnytlsClientConfig c;
         c.set_password(u.secret());
         out.push_back(serial::PackAny(c));
         return Error();
       }},
      {shadowsocks2022::Shadowsocks2022ServerConfig::descriptor()->full_name(),
       [](const pb::Message& m, const kivo::user::UserConfig& u, Anys& out) {
         shadowsocks2022::Shadowsocks2022ClientConfig c;
         c.set_key(u.secret());
         c.set_method(As<shadowsocks2022::Shadowsocks2022ServerConfig>(m).method());
         out.push_back(serial::PackAny(c));
         return Error();
       }},
      {shadowsocks::ShadowsocksServerConfig::descriptor()->full_name(),
       [](const pb::Message& m, const kivo::user::UserConfig& u, Anys& out) {
         shadowsocks::ShadowsocksClientConfig c;
         c.set_password(u.secret());
         c.set_cipher_type(As<shadowsocks::ShadowsocksServerConfig>(m).cipher_type());
         out.push_back(serial::PackAny(c));
         return Error();
       }},
      {hysteria::Hysteria2ServerConfig::descriptor()->full_name(),
       [](const pb::Message& m, const kivo::user::UserConfig& u, Anys& out) {
         const auto& s = As<hysteria::Hysteria2ServerConfig>(m);
         // Hysteria 2 carries its TLS settings inside the protocol config, so they are converted
         // here and not through AppendSecurity. A server with two certificates gives two client
         // configs that differ only in their TLS part.
         auto tls = serverTlsConfigToClientTlsConfig(s.tls_config());
         if (!tls) return errors::Wrap("failed to convert tls config: {}", tls.error());
         for (auto& t : *tls) {
           hysteria::Hysteria2ClientConfig c;
           *c.mutable_tls_config() = std::move(t);
           // The optional parts are copied only when set: calling the mutable accessor would mark
           // an absent part as present in the client config.
           if (s.has_quic()) *c.mutable_quic() = s.quic();
           if (s.has_obfs()) *c.mutable_obfs() = s.obfs();
           if (s.has_realm()) *c.mutable_realm() = s.realm();
           c.set_auth(u.secret());
           c.mutable_bandwidth()->set_max_rx_mbps(kHysteria2ClientMaxRxMbps);
           out.push_back(serial::PackAny(c));
         }
         return Error();
       }},
  };
  return *table;
}

// Each port becomes a range of one, and 0 is dropped: {443, 0, 8443} gives 443-443 and 8443-8443.
// Order and duplicates are kept.
std::vector<PortRange> PortRanges(const pb::RepeatedField<uint32_t>& ports) {
  std::vector<PortRange> out;
  for (uint32_t p : ports) {
    if (p == 0) continue;
    PortRange r;
    r.set_from(p);
    r.set_to(p);
    out.push_back(r);
  }
  return out;
}

// Leaves the transport unset; the callers add it where the combination has one.
OutboundHandlerConfig Handler(std::string tag, std::string_view address,
                              const std::vector<PortRange>& ports, const pb::Any& protocol) {
  OutboundHandlerConfig h;
  h.set_tag(std::move(tag));
  h.set_address(std::string(address));
  for (const auto& r : ports) *h.add_ports() = r;
  *h.mutable_protocol() = protocol;
  return h;
}

TransportConfig TlsChoice(TlsConfig tls) {
  TransportConfig t;
  *t.mutable_tls() = std::move(tls);
  return t;
}

TransportConfig RealityChoice(RealityConfig reality) {
  TransportConfig t;
  *t.mutable_reality() = std::move(reality);
  return t;
}

// A transport holding only the protocol choice of `from` (its socket settings and security stay
// behind).
TransportConfig ProtocolChoiceOf(const TransportConfig& from) {
  TransportConfig t;
  // Reflection copies whichever member of the oneof is set, so a protocol added to it later needs
  // no change here, provided that it is a message like the others. With none set the descriptor is
  // null and the result stays empty.
  const pb::OneofDescriptor* oneof = TransportConfig::descriptor()->FindOneofByName("protocol");
  const pb::Reflection* r = from.GetReflection();
  if (const pb::FieldDescriptor* f = r->GetOneofFieldDescriptor(from, oneof)) {
    t.GetReflection()->MutableMessage(&t, f)->CopyFrom(r->GetMessage(from, f));
  }
  return t;
}

// The transport of a multi-inbound's protocol entry; none for raw TCP or no choice.
std::optional<TransportConfig> TransportOf(
    const kivo::inbound::MultiProxyInboundConfig::Protocol& p) {
  using P = kivo::inbound::MultiProxyInboundConfig::Protocol;
  TransportConfig t;
  // The multi-inbound has its own oneof, so its cases are mapped by hand; a new one must be added
  // here or it counts as no transport. Raw TCP needs no entry, since `generate` also pairs each
  // security with no transport at all.
  switch (p.protocol_case()) {
    case P::kWebsocket:
      *t.mutable_websocket() = p.websocket();
      return t;
    case P::kHttp:
      *t.mutable_http() = p.http();
      return t;
    case P::kGrpc:
      *t.mutable_grpc() = p.grpc();
      return t;
    case P::kHttpupgrade:
      *t.mutable_httpupgrade() = p.httpupgrade();
      return t;
    case P::kSplithttp:
      *t.mutable_splithttp() = p.splithttp();
      return t;
    case P::kTcp:
    case P::PROTOCOL_NOT_SET:
      break;
  }
  return std::nullopt;
}

// MergeFrom overwrites single fields and appends to repeated ones. The callers pass one side with
// only a protocol choice and the other with only a security choice, so neither disturbs the other.
TransportConfig Combine(const TransportConfig& protocol, const TransportConfig& security) {
  TransportConfig t = protocol;
  t.MergeFrom(security);
  return t;
}

// Appends one entry per server certificate for TLS, or one per server name for REALITY. TLS wins
// when both flags are set, and with neither `out` is left alone and the call succeeds. On an error
// nothing has been appended.
Error AppendSecurity(const TransportConfig& from, bool tls, bool reality,
                     std::vector<TransportConfig>& out) {
  if (tls) {
    auto c = serverTlsConfigToClientTlsConfig(from.tls());
    if (!c) return errors::Wrap("failed to convert tls config: {}", c.error());
    for (auto& t : *c) out.push_back(TlsChoice(std::move(t)));
  } else if (reality) {
    auto c = serverRealityConfigToClientRealityConfig(from.reality());
    if (!c) return errors::Wrap("failed to convert reality config: {}", c.error());
    for (auto& r : *c) out.push_back(RealityChoice(std::move(r)));
  }
  return Error();
}

}  // namespace

// The result follows the order of `settings`, but need not have the same length: a setting may
// give no client config or several. The first failure discards everything converted so far.
Result<std::vector<pb::Any>> proxyProtocolToOutboundConfig(
    const pb::RepeatedPtrField<pb::Any>& settings, const kivo::user::UserConfig& user) {
  Anys out;
  for (const pb::Any& any : settings) {
    auto msg = serial::GetInstanceOf(any);
    if (!msg) return Err(errors::Wrap("failed to unmarshal protocol: {}", msg.error()));
    auto it = Converters().find((*msg)->GetDescriptor()->full_name());
    // A type without a converter is passed over, so an inbound can mix in protocols that have no
    // client form here. A setting that can't be unpacked is an error instead.
    if (it == Converters().end()) continue;
    if (Error e = it->second(**msg, user, out)) return Err(std::move(e));
  }
  return out;
}

// Gives one client config per certificate, with the certificate's own domain as server name. A
// single certificate that can't be read fails the whole call, so the caller never gets a partial
// list.
Result<std::vector<TlsConfig>> serverTlsConfigToClientTlsConfig(const TlsConfig& server) {
  if (server.certificates().empty()) return Err(errors::New("no certificates"));
  std::vector<TlsConfig> out;
  for (const auto& cert : server.certificates()) {
    const std::string& pem = cert.certificate();
    QUARL_ASSIGN_OR_RETURN(std::string domain, cert::ExtractDomainFromCertificate(pem));
    QUARL_ASSIGN_OR_RETURN(bool trusted, cert::TrustedBySystemCA(pem));
    TlsConfig c;
    // A certificate that the system's roots don't vouch for, such as a self-signed one, is pinned
    // by its hash, and the ordinary check is relaxed below through `allow_insecure`. The two
    // belong together: relaxing without the pin would accept any certificate. A trusted one gets
    // neither.
    if (!trusted) {
      QUARL_ASSIGN_OR_RETURN(std::string hash, cert::GetCertHash(pem));
      c.add_pinned_peer_certificate_chain_sha256(std::move(hash));
    }
    c.set_server_name(std::move(domain));
    c.set_allow_insecure(!trusted);
    c.set_ech_config(server.ech_config());
    out.push_back(std::move(c));
  }
  return out;
}

// The client needs the public half of the server's key pair, which is computed here, so the
// private key never enters the result. One config is made per server name; all of them share the
// public key and the short id.
Result<std::vector<RealityConfig>> serverRealityConfigToClientRealityConfig(
    const RealityConfig& server) {
  const std::string& key = server.private_key();
  // Must stay ahead of the copy below, which writes as many bytes as the key has into an array of
  // 32.
  if (key.size() != 32) {
    return Err(
        errors::Wrap("failed to generate pubkey: {}",
                     errors::New(fmt::format("bad scalar length: {}, expected 32", key.size()))));
  }
  std::array<uint8_t, 32> scalar{};
  std::copy(key.begin(), key.end(), scalar.begin());
  // The standard X25519 base point, u = 9 in little-endian order; multiplying it by the private
  // scalar gives the public key.
  constexpr std::array<uint8_t, 32> kBasePoint = {9};
  auto pub = X25519(scalar, kBasePoint);
  if (!pub) return Err(errors::Wrap("failed to generate pubkey: {}", pub.error()));
  const std::string public_key(pub->begin(), pub->end());
  // A server may accept several short ids and a client sends one, so the first is taken.
  const std::string short_id = server.short_ids().empty() ? std::string() : server.short_ids(0);
  std::vector<RealityConfig> out;
  for (const auto& name : server.server_names()) {
    RealityConfig c;
    c.set_server_name(name);
    c.set_public_key(public_key);
    c.set_short_id(short_id);
    out.push_back(std::move(c));
  }
  return out;
}

// Yields one handler for each pair of client protocol and security, or one per protocol when there
// is no security. Two protocols and a TLS config with two certificates give four handlers, tagged
// name-tag-1 to name-tag-4. Only the first user's credentials are used.
Result<OutboundConfigs> InboundConfigToOutboundConfig(
    std::string_view name, const kivo::inbound::ProxyInboundConfig& inbound,
    std::string_view address) {
  if (inbound.users().empty()) return Err(errors::New("no users"));
  // Works on a copy because `inbound` is const; the single `protocol` field goes after the
  // repeated ones and so gets the last numbers.
  pb::RepeatedPtrField<pb::Any> settings = inbound.protocols();
  *settings.Add() = inbound.protocol();
  auto protocols = proxyProtocolToOutboundConfig(settings, inbound.users(0));
  if (!protocols)
    return Err(errors::Wrap("failed to convert proxy protocol: {}", protocols.error()));
  // Reached when no setting had a converter; without this check the caller would get an empty list
  // that looks like success.
  if (protocols->empty()) return Err(errors::New("no client protocols"));

  std::vector<TransportConfig> securities;
  const TransportConfig& transport = inbound.transport();
  if (Error e =
          AppendSecurity(transport, transport.has_tls(), transport.has_reality(), securities)) {
    return Err(std::move(e));
  }

  const TransportConfig protocol_choice = ProtocolChoiceOf(transport);
  const std::vector<PortRange> ports = PortRanges(inbound.ports());
  OutboundConfigs out;
  int n = 0;
  // The counter is shared by all calls, so tags stay unique across protocols. The transport is set
  // even without a security, since the protocol choice must still reach the client.
  auto add = [&](const pb::Any& protocol, const TransportConfig* security) {
    auto h = Handler(fmt::format("{}-{}-{}", name, inbound.tag(), ++n), address, ports, protocol);
    *h.mutable_transport() = security ? Combine(protocol_choice, *security) : protocol_choice;
    out.push_back(std::move(h));
  };
  for (const pb::Any& protocol : *protocols) {
    if (securities.empty()) add(protocol, nullptr);
    for (const auto& s : securities) add(protocol, &s);
  }
  return out;
}

// Differs from the single inbound in that transports and securities are lists of alternatives
// offered on the same ports. They are gathered separately here and paired in `generate`.
Result<OutboundConfigs> MultiInboundConfigToOutboundConfig(
    std::string_view name, const kivo::inbound::MultiProxyInboundConfig& inbound,
    std::string_view address) {
  if (inbound.users().empty()) return Err(errors::New("no users"));
  auto protocols = proxyProtocolToOutboundConfig(inbound.protocols(), inbound.users(0));
  if (!protocols)
    return Err(errors::Wrap("failed to convert proxy protocol: {}", protocols.error()));

  std::vector<TransportConfig> transports;
  for (const auto& p : inbound.transport_protocols()) {
    if (auto t = TransportOf(p)) transports.push_back(std::move(*t));
  }

  std::vector<const kivo::inbound::MultiProxyInboundConfig::Security*> entries;
  for (const auto& s : inbound.security_configs()) {
    // The first entry marked `always` replaces those collected before it and ends the search, so
    // no handler is made for the other securities. The pointers refer into `inbound`, which
    // outlives them.
    if (s.always()) {
      entries = {&s};
      break;
    }
    entries.push_back(&s);
  }
  std::vector<TransportConfig> securities;
  for (const auto* s : entries) {
    // Checked only for entries that survived the selection above; one invalid entry fails the
    // whole conversion.
    if (!s->has_tls() && !s->has_reality()) return Err(errors::New("invalid security config"));
    TransportConfig choice;
    if (s->has_tls()) *choice.mutable_tls() = s->tls();
    if (s->has_reality()) *choice.mutable_reality() = s->reality();
    if (Error e = AppendSecurity(choice, s->has_tls(), s->has_reality(), securities)) {
      return Err(std::move(e));
    }
  }

  return generate(fmt::format("{}-{}", name, inbound.tag()), address, PortRanges(inbound.ports()),
                  *protocols, transports, securities);
}

// For Vmess with websocket and grpc as transports and one TLS security, the handlers are: 1 bare,
// 2 websocket with TLS, 3 grpc with TLS, 4 TLS alone. Trojan gets the last three, numbered from 1.
// A transport is never used without a security, so with no securities only the protocols that may
// go bare give handlers.
OutboundConfigs generate(std::string_view base_name, std::string_view address,
                         const std::vector<PortRange>& ports, const std::vector<pb::Any>& protocols,
                         const std::vector<TransportConfig>& transports,
                         const std::vector<TransportConfig>& securities) {
  OutboundConfigs out;
  int n = 0;
  auto add = [&](const pb::Any& protocol, const TransportConfig* transport) {
    auto h = Handler(fmt::format("{}-{}", base_name, ++n), address, ports, protocol);
    if (transport) *h.mutable_transport() = *transport;
    out.push_back(std::move(h));
  };
  for (const pb::Any& protocol : protocols) {
    const std::string_view type = serial::AnyTypeName(protocol);
    // Hysteria 2 already holds its TLS settings and gets no transport, so it skips the
    // combinations below. The match is by part of the type name and is case sensitive.
    if (type.find("Hysteria") != std::string_view::npos) {
      add(protocol, nullptr);
      continue;
    }
    // These encrypt their own traffic, so they are also offered without a transport or security.
    // The test for "Shadowsocks" covers Shadowsocks 2022 too, whose type name contains it.
    if (type.find("Shadowsocks") != std::string_view::npos ||
        type.find("Vmess") != std::string_view::npos) {
      add(protocol, nullptr);
    }
    for (const auto& t : transports) {
      for (const auto& s : securities) {
        const TransportConfig combined = Combine(t, s);
        add(protocol, &combined);
      }
    }
    // Security directly over TCP, with no transport protocol; these come after the combined ones
    // and so get the higher numbers.
    for (const auto& s : securities) add(protocol, &s);
  }
  return out;
}

}  // namespace quarl::util

#pragma once

// Turns the inbounds of the user's own server into the client handlers that reach them: one
// handler per client protocol, transport and security layer, with the server's TLS and REALITY
// settings made into client settings. A TLS client names the domain in the server's certificate
// and, when the roots of this host do not vouch for the certificate, skips the usual verification
// and pins the certificate's SHA-256 instead; a REALITY client gets the public key of the server's
// private key.
//
// Nothing here keeps state or logs; the returned messages belong to the caller.

#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "common/errors/errors.h"
#include "kivo/inbound/inbound.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/transport/security/reality/reality.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "kivo/transport/transport.pb.h"
#include "kivo/user/user.pb.h"

namespace quarl::util {

using OutboundConfigs = std::vector<kivo::outbound::OutboundHandlerConfig>;

// The handlers of a single inbound, tagged "<name>-<inbound tag>-<n>" from 1. The credentials are
// those of the inbound's first user. Errors: "no users", "no client protocols", "failed to convert
// proxy protocol: ...", "failed to convert tls config: ...", "failed to convert reality config:
// ...".
Result<OutboundConfigs> InboundConfigToOutboundConfig(
    std::string_view name, const kivo::inbound::ProxyInboundConfig& inbound,
    std::string_view address);

// The handlers of a multi-protocol listener, tagged "<name>-<inbound tag>-<n>" from 1. A message
// that was never set (its default instance) counts as an empty one. A security entry marked
// `always` is used alone. Errors as above (an empty result is not one), and "invalid security
// config" for a security entry with neither TLS nor REALITY.
Result<OutboundConfigs> MultiInboundConfigToOutboundConfig(
    std::string_view name, const kivo::inbound::MultiProxyInboundConfig& inbound,
    std::string_view address);

// The client settings, packed, for each server setting this conversion knows (SOCKS, VMess,
// Trojan, AnyTLS, Shadowsocks, Shadowsocks 2022, Hysteria 2), in order; other settings give none.
// A setting that does not unpack fails with "failed to unmarshal protocol: ...".
Result<std::vector<google::protobuf::Any>> proxyProtocolToOutboundConfig(
    const google::protobuf::RepeatedPtrField<google::protobuf::Any>& settings,
    const kivo::user::UserConfig& user);

// One client setting per certificate (its PEM text is needed; a path alone fails). "no
// certificates" when there is none.
Result<std::vector<kivo::transport::security::tls::TlsConfig>> serverTlsConfigToClientTlsConfig(
    const kivo::transport::security::tls::TlsConfig& server);

// One client setting per server name (none for none), with the X25519 public key of the private
// key and the first short id. "failed to generate pubkey: ..." for a key that is not 32 bytes.
Result<std::vector<kivo::transport::security::reality::RealityConfig>>
serverRealityConfigToClientRealityConfig(
    const kivo::transport::security::reality::RealityConfig& server);

// The handlers of a multi-inbound from its parts. Each entry of `transports` carries only a
// protocol choice and each entry of `securities` only a security choice.
OutboundConfigs generate(std::string_view base_name, std::string_view address,
                         const std::vector<kivo::common::net::PortRange>& ports,
                         const std::vector<google::protobuf::Any>& protocols,
                         const std::vector<kivo::transport::TransportConfig>& transports,
                         const std::vector<kivo::transport::TransportConfig>& securities);

}  // namespace quarl::util

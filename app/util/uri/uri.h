#pragma once

// The share-link writer: one outbound handler configuration as the link that the share-link
// reader and other clients read. SOCKS and Shadowsocks 2022 nodes have no link.

#include <string>

#include "app/util/sub/url.h"
#include "common/errors/errors.h"
#include "kivo/outbound/outbound.pb.h"

namespace kivo::proxy::hysteria {
class Hysteria2ClientConfig;
}  // namespace kivo::proxy::hysteria

namespace quarl::uri {

// "failed to get proxy client config: %w" when the settings do not unpack;
// "unsupported proxy client config: %T" (the message's full name) for a protocol without a link.
Result<std::string> ToUrl(const kivo::outbound::OutboundHandlerConfig& config);

Result<std::string> toVless0(const kivo::outbound::OutboundHandlerConfig& config);
Result<std::string> toVmess(const kivo::outbound::OutboundHandlerConfig& config);
Result<std::string> toTrojan(const kivo::outbound::OutboundHandlerConfig& config);
Result<std::string> toAnytls(const kivo::outbound::OutboundHandlerConfig& config);
Result<std::string> toShadowSocks(const kivo::outbound::OutboundHandlerConfig& config);
Result<std::string> toHysteria(const kivo::outbound::OutboundHandlerConfig& config);
Result<std::string> toHysteriaRealm(const kivo::outbound::OutboundHandlerConfig& config,
                                    const kivo::proxy::hysteria::Hysteria2ClientConfig& client);

// The security, transport, multiplexing and UDP-over-TCP keys of VLESS, Trojan and AnyTLS links.
void addQueryParameters(sub::url::Values& query,
                        const kivo::outbound::OutboundHandlerConfig& config);

}  // namespace quarl::uri

#pragma once

// The share-link reader: blocks of text holding share links (pasted, downloaded, read from a QR
// code) turned into outbound handler configurations, one per link, with the lines that gave none.
// Everything here works on its arguments only and may run on any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/sub/url.h"
#include "common/errors/errors.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/transport/transport.pb.h"

namespace quarl::sub::common {

using ExtraQuery = std::map<std::string, std::string>;

struct DecodeResult {
  std::vector<kivo::outbound::OutboundHandlerConfig> Configs;
  // The first line when it is not a link (a provider's status line), else empty.
  std::string Description;
  // The lines that gave no configuration, trimmed and with the extra query applied.
  std::vector<std::string> FailedNodes;
};

// "too many nodes": the text holds more entries (nodes and lines that gave none) than the reader
// may keep; it stops there, so that a hostile body costs the memory of that many and no more.
const Error& ErrTooManyNodes();

// Reads every line of `text` (Base64 of the lines when the text holds no ":"). Fails as a whole
// only with "failed to decode base64 content: %v", or ErrTooManyNodes() past `max_entries`; a line
// that fails is listed and the rest read.
Result<DecodeResult> DecodeCommon(std::string_view text, const ExtraQuery& extra,
                                  size_t max_entries = SIZE_MAX);

// The JSON record inside a VMess link, every value as text.
struct VmessConfig {
  std::string V, Ps, Add, Port, Id, Aid, Scy, Net, Type, Host, Path, Tls, Sni, Alpn, Fp;

  Result<kivo::outbound::OutboundHandlerConfig> ToProxyHandlerConfig() const;
};

// Keys matched without regard to letter case; "v", "port" and "aid" take a number or a text, the
// rest only a text; null leaves a key unset.
Result<VmessConfig> ParseVmessFromJSON(std::string_view json);

Result<kivo::outbound::OutboundHandlerConfig> ParseSsFromLink(std::string_view link);
Result<kivo::outbound::OutboundHandlerConfig> ParseTrojan(std::string_view link);
Result<kivo::outbound::OutboundHandlerConfig> ParseVlessFromLink(std::string_view link);
Result<kivo::outbound::OutboundHandlerConfig> ParseSocks5FromLink(std::string_view link);
Result<kivo::outbound::OutboundHandlerConfig> ParseAnytls(std::string_view link);
// hysteria2://, hy2:// (a port list may stand in the host), hysteria2+realm://,
// hysteria2+realm+http://.
Result<kivo::outbound::OutboundHandlerConfig> ParseHysteriaFromLink(std::string_view link);

// The transport and security keys of a link's query.
Result<kivo::transport::TransportConfig> getTransportConfig(const url::Values& query);
// The transport protocol ("type", else "network") and its header ("header") of a query.
Error setProtocol(kivo::transport::TransportConfig& transport, const url::Values& query);
// "mux", "mux_max_concurrency", "mux_max_connection" and "uot".
void setOthers(kivo::outbound::OutboundHandlerConfig& config, const url::Values& query);

// The link with every key of `extra` set to its value in the query (replacing the link's own
// values); VMess, realm and unreadable links come back unchanged.
std::string ApplyShareLinkQueryExtra(std::string_view link, const ExtraQuery& extra);

namespace detail {
// The port-list text of a Hysteria 2 link's host, empty when it holds a single port or none.
std::string extractHysteriaPortFromURL(std::string_view link);
// The re-encoding VMess JSON goes through: numbers become doubles written in their shortest form.
Result<std::string> RemarshalJsonObject(std::string_view json);
}  // namespace detail

}  // namespace quarl::sub::common

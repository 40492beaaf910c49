#pragma once

// Clash configurations: a YAML document whose "proxies" list holds one mapping per node. Only the
// proxies are imported; a wrongly typed known key fails the document, a bad entry fails only
// itself and is listed with its YAML text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/sub/common/common.h"
#include "common/errors/errors.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/transport/transport.pb.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace quarl::clash {

using sub::common::DecodeResult;
using sub::common::ExtraQuery;

// "failed to parse yaml: %w" for a document that is not a mapping of the known kinds;
// sub::common::ErrTooManyNodes() for more than `max_entries` proxies, before any is read.
Result<DecodeResult> ParseClashConfig(std::string_view bytes, const ExtraQuery& extra,
                                      size_t max_entries = SIZE_MAX);

struct ParsedProxies {
  std::vector<kivo::outbound::OutboundHandlerConfig> configs;
  std::vector<std::string> failed;
};
// Every element in order: converted, or listed among the failed entries as its YAML text (with
// the extra keys it was given). Entries are changed in place by the extra keys.
ParsedProxies ParseProxies(YAML::Node& proxies, const ExtraQuery& extra);

Result<kivo::outbound::OutboundHandlerConfig> ParseProxy(const YAML::Node& entry);
Result<kivo::transport::TransportConfig> parseTransportConfig(const YAML::Node& entry);

// The port a value gives: an integer as it is, a real truncated, a decimal text; 0 for none.
uint32_t getPort(const YAML::Node& value);

}  // namespace quarl::clash

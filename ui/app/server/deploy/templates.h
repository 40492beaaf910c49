#pragma once

// The server configuration templates the quick-deployment kinds fill. Every placeholder is a whole
// JSON or YAML value ("__UUID__"), never part of a text, so a filled value is written by the
// parser's own writer and cannot change the document's shape, whatever it holds.

#include "common/errors/errors.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace corvane::deploy {

// Two cores: the Reru server (VMess on five ports, Shadowsocks on five, VLESS Vision with TLS)
// and the Hysteria 2 server.
extern const std::string_view k1ReruJson;
extern const std::string_view k1HysteriaYaml;
// Reality/XHTTP: VLESS REALITY on 443 (Vision and split HTTP) and VMess split HTTP for a CDN.
extern const std::string_view k2ReruJson;

// `text` with every string value equal to a key of `values` replaced by its value; a placeholder
// left anywhere (unfilled, or inside a longer text or a key) fails, so no half-filled
// configuration reaches a server.
quarl::Result<std::string> FillJsonTemplate(std::string_view text,
                                            const std::map<std::string, nlohmann::json>& values);
quarl::Result<std::string> FillYamlTemplate(std::string_view text,
                                            const std::map<std::string, std::string>& values);

}  // namespace corvane::deploy

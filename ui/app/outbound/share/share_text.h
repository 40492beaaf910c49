#pragma once

// What sharing nodes hands on: for this program, the node bundle text (URL-safe base64 with
// padding of an encoded `HandlerConfigs`: nodes and chains alike, read back whole by every import,
// made without the core); for other clients, the nodes' share links as the core writes them,
// joined with CR LF (chains have no link and are left out).

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "ui/runtime/task.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::share {

// Base64 in the URL-safe alphabet, with "=" padding.
std::string EncodeBase64Url(std::string_view bytes);

std::string NodeBundleText(const std::vector<kivo::outbound::HandlerConfig>& configs);

using ToUrlFn = std::function<runtime::Task<quarl::Result<kivo::api::ToUrlResponse>>(
    std::vector<kivo::outbound::OutboundHandlerConfig>)>;

// The text to share. For other clients the core's failure fails it (nothing is shown then);
// nodes the core could not write are left out.
runtime::Task<quarl::Result<std::string>> ShareText(
    std::vector<kivo::outbound::HandlerConfig> configs, bool forKivoClients, ToUrlFn toUrl);

}  // namespace corvane::share

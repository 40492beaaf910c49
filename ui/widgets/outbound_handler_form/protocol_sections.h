#pragma once

// The protocol sections of the handler form: one per client protocol, each editing the protocol's
// client message, which the form owns. Texts show the message when the section is made; a rule
// writes its field when the text is accepted and differs from what the section first showed, so
// saving an untouched section leaves the message as it was. Menus and switches write at once.

#include "ui/common/validators.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::outbound_handler_form {

// The VLESS flow choice.
enum class VlessFlow { xtlsRprxVision, xtlsRprxVisionUdp443, none };
// "", "xtls-rprx-vision", "xtls-rprx-vision-udp443"; any other text fails with
// "Invalid VlessFlow: " and the text.
quarl::Result<VlessFlow> VlessFlowFromString(std::string_view text);
std::string_view VlessFlowToString(VlessFlow flow);

// The three Shadowsocks 2022 methods, in menu order; the first is the default.
inline constexpr std::string_view kSs2022Methods[] = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"};

// The defaults of a new AnyTLS node: check interval, idle timeout (seconds), minimum idle sessions.
inline constexpr uint32_t kAnytlsCheckInterval = 30;
inline constexpr uint32_t kAnytlsIdleTimeout = 30;
inline constexpr uint32_t kAnytlsMinIdle = 5;

// The section of `protocol` over `message` (the protocol's client message). `is_new`: the form was
// opened without a stored node, so the defaults the section fills in are written into the message.
// `is_new` also holds for a protocol other than the stored node's: it starts from its defaults.
std::unique_ptr<Section> MakeProtocolSection(common::ProxyProtocolLabel protocol,
                                             google::protobuf::Message& message, bool is_new,
                                             const FormContext& ctx);

}  // namespace corvane::outbound_handler_form

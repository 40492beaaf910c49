#pragma once

// Turns the configuration of one proxy inbound into a proxy inbound that is ready to start: one
// TCP worker per configured port (and a UDP worker where a server takes datagrams), and the
// protocol servers that serve what the workers accept. Nothing listens until the inbound starts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "app/inbound/proxy_inbound.h"
#include "app/inbound/server.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/task/task.h"
#include "kivo/inbound/inbound.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/user/user.pb.h"
#include "proxy/inbound_build.h"

namespace quarl::i {
class Handler;
class IPResolver;
class TimeoutSetting;
}  // namespace quarl::i
namespace quarl::transport {
class DialerFactory;
}  // namespace quarl::transport

namespace quarl::create::inbound {

// One server of an inbound and what it says when it starts on a port beyond loopback.
struct ServerEntry {
  std::shared_ptr<proxy::ProxyServer> server;
  // Warns that anyone who reaches `listen` may use the server; none for a server that demands a
  // password.
  std::function<void(const net::Address& listen)> warn_if_open;
};

// The servers of an inbound's protocol settings, in the order of the settings, and the first
// kind among them that this build knows but cannot run (none: empty).
struct Servers {
  std::vector<ServerEntry> servers;
  std::string not_supported;
  // The Hysteria 2 server settings, the last ones when there are several.
  std::optional<kivo::proxy::hysteria::Hysteria2ServerConfig> hysteria2;
};

// Each setting goes to the factory its message type is registered with in `registry`
// (builtin.h: BuiltinInbounds when null). "failed to get instance of ProxyServerConfig: <err>"
// for settings that do not decode, "unknown proxy server config: <type>" for settings of no
// inbound server.
Result<Servers> getServers(  // NOLINT(readability-identifier-naming)
    const google::protobuf::RepeatedPtrField<kivo::user::UserConfig>& users,
    const google::protobuf::RepeatedPtrField<google::protobuf::Any>& protocols,
    std::shared_ptr<i::Handler> handler, std::shared_ptr<const i::TimeoutSetting> timeouts,
    const proxy::InboundRegistry* registry = nullptr);

// Builds the inbound. `config` is changed: its `protocol` joins the end of `protocols`, and an
// empty `address` becomes "0.0.0.0". The listen address must be an IP literal or "localhost".
// `resolver` and `dialer_factory` serve a Hysteria 2 inbound only. The workers listen on `ex` (the
// core's control loop, whose worker loops then take the sessions). The sessions' contexts derive
// from `base`, the instance's (see common/conntrack). The servers come from `servers`
// (BuiltinInbounds when null). Servers of settings the core knows but cannot run yet fail with
// "... is not supported yet".
Result<std::shared_ptr<quarl::inbound::ProxyInbound>> NewInbound(
    kivo::inbound::ProxyInboundConfig& config, std::shared_ptr<i::Handler> handler,
    std::shared_ptr<const i::TimeoutSetting> timeouts, std::shared_ptr<i::IPResolver> resolver,
    std::shared_ptr<transport::DialerFactory> dialer_factory, task::Executor ex,
    Context base = Context(), const proxy::InboundRegistry* servers = nullptr);

}  // namespace quarl::create::inbound

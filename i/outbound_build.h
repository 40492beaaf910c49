#pragma once

// What an outbound protocol's package is given to turn its configuration message into its
// objects, and what it gives back. The central builder decodes the handler's protocol message,
// looks it up in an OutboundRegistry and calls the protocol's factory with an OutboundBuild.
//
// Ownership: an OutboundBuild lives for one factory call; the factory copies what its objects
// keep (the shared pointers). `handler` points into the configuration the builder was given. The
// lazy steps (ports, packet_listener, server_picker) may be called any number of times during the
// call and each returns new objects.

#include <functional>
#include <memory>

#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/registry.h"

namespace kivo::outbound {
class OutboundHandlerConfig;
}  // namespace kivo::outbound

namespace quarl::protocol {
class Account;
class ServerPicker;
}  // namespace quarl::protocol

namespace quarl::i {

class Dialer;
class Handler;
class IPResolver;
class Outbound;
class PacketListener;
class PortSelector;
class TimeoutSetting;

struct OutboundBuild {
  // The handler's settings besides the protocol: tag, address, ports, domain strategy. Never null.
  const kivo::outbound::OutboundHandlerConfig* handler = nullptr;
  // The server address of the handler.
  net::Address address;
  // The handler's transport, ready to dial its server.
  std::shared_ptr<Dialer> dialer;
  // The port picker of the handler's ranges and strategy; a bad range is an error.
  std::function<Result<std::shared_ptr<PortSelector>>()> ports;
  // A packet listener over the handler's transport; with `apply_domain_strategy` off the listener
  // leaves names to the protocol, which applies the strategy itself.
  std::function<Result<std::shared_ptr<PacketListener>>(bool apply_domain_strategy)>
      packet_listener;
  // One server per configured port, each with `account`, picked in turn.
  std::function<Result<std::shared_ptr<protocol::ServerPicker>>(
      std::shared_ptr<const protocol::Account> account)>
      server_picker;
  // The resolver the handler's dialers resolve names with; may be null.
  std::shared_ptr<IPResolver> dialer_resolver;
  // The process policy (it outlives every handler).
  const TimeoutSetting* policy = nullptr;
  std::shared_ptr<IPResolver> ip_resolver;                      // may be null
  std::shared_ptr<IPResolver> ip_resolver_for_request_address;  // may be null
  bool hysteria2_reject_quic = false;
};

// A protocol client, which the builder wraps in a proxy handler (mux, UDP over TCP), or an
// outbound that is complete by itself. Exactly one is set.
struct OutboundProduct {
  std::shared_ptr<Handler> client;
  std::shared_ptr<Outbound> outbound;
};

using OutboundRegistry = Registry<OutboundProduct, OutboundBuild>;

}  // namespace quarl::i

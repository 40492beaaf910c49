#pragma once

// Turns the configuration of one outbound handler (a node) into a working outbound: one proxy
// handler around its protocol client, or a chain in which every entry reaches its server through
// the entry before it. Building only creates objects; whoever holds the result starts and closes
// it, and a chain starts and closes its entries.

#include <memory>
#include <string>
#include <vector>

#include "app/create/outbound/clients.h"
#include "app/outbound/port_selector.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "common/protocol/server_picker.h"
#include "common/task/task.h"
#include "i/dns.h"
#include "i/handler.h"
#include "i/outbound_build.h"
#include "i/timeout.h"
#include "kivo/outbound/outbound.pb.h"
#include "transport/dialer_factory.h"

namespace quarl::create::outbound {

// What every build takes besides the configuration.
struct HandlerBuildSettings {
  std::shared_ptr<transport::DialerFactory> dialer_factory;
  // The process policy (it outlives every handler).
  const i::TimeoutSetting* policy = nullptr;
  std::shared_ptr<i::IPResolver> ip_resolver;                      // may be null
  std::shared_ptr<i::ECHResolver> ech_resolver;                    // may be null
  std::shared_ptr<i::IPResolver> ip_resolver_for_request_address;  // may be null
  bool hysteria2_reject_quic = false;
  // The handler comes from the configuration the user wrote, not from a subscription or share
  // link: only then does its security honour key log and certificate file paths.
  bool user_written = false;
  // Where the handlers run their own periodic work (the mux cleanup).
  task::Executor executor;
  // The mux and UDP over TCP wrappers. Null: BuiltInClients().
  const ProtocolClients* clients = nullptr;
  // The protocols, by configuration message. Null: BuiltinOutbounds().
  const i::OutboundRegistry* outbounds = nullptr;
};

// Entries in reverse order of the configuration: handlers[0] is the last configured entry, whose
// client every flow of the chain goes to.
class ChainHandler final : public i::Outbound, public common::Runnable {
 public:
  ChainHandler(std::string tag, std::vector<i::OutboundPtr> handlers)
      : tag_(std::move(tag)), handlers_(std::move(handlers)) {}

  const std::string& Tag() const override { return tag_; }
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override {
    return handlers_.front()->HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override {
    return handlers_.front()->HandlePacketConn(std::move(ctx), std::move(dst), std::move(rw));
  }

  // Starts the entries from the first configured one on; the first error ends the start.
  Error Start() override;
  // Closes every entry, the last configured one first, and returns the first error.
  Error Close() override;

  const std::vector<i::OutboundPtr>& Handlers() const noexcept { return handlers_; }

 private:
  const std::string tag_;
  const std::vector<i::OutboundPtr> handlers_;
};

Result<i::OutboundPtr> NewHandler(const kivo::outbound::HandlerConfig& config,
                                  const HandlerBuildSettings& settings);
// Null config: "outbound handler config is nil".
Result<i::OutboundPtr> NewOutHandler(const kivo::outbound::OutboundHandlerConfig* config,
                                     const HandlerBuildSettings& settings);
// Null config or no entries: "no handlers in chain".
Result<std::shared_ptr<ChainHandler>> NewChainHandler(
    const kivo::outbound::ChainHandlerConfig* config, const HandlerBuildSettings& settings);

// The port ranges of a handler: `ports`, else [port, port] when port is set, else none. A range
// that ends below its start, or past 65535, is refused.
Result<std::vector<::quarl::outbound::PortRange>> PortRangesOf(
    const kivo::outbound::OutboundHandlerConfig& config);

// A random selector over the handler's ranges, or a one-port selector when its strategy says so.
Result<std::shared_ptr<i::PortSelector>> GetPortSelector(
    const kivo::outbound::OutboundHandlerConfig& config);

struct OnePortStrategySeconds {
  uint32_t interval = 0;
  uint32_t min_interval = 0;
  uint32_t max_interval = 0;
  bool set = false;
};
OnePortStrategySeconds GetOnePortStrategySeconds(
    const kivo::outbound::OutboundHandlerConfig& config);

// The servers of a VMess node in order: every port of every range (port 0 skipped), else `port`.
Result<std::shared_ptr<protocol::ServerPicker>> GetServerPicker(
    std::shared_ptr<const protocol::Account> account, const std::string& address, uint32_t port,
    const std::vector<::quarl::outbound::PortRange>& ports);

}  // namespace quarl::create::outbound

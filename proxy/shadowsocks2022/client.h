#pragma once

// The Shadowsocks 2022 client: carries flows and UDP sessions to one server. It holds only its
// settings and method; every flow dials its own connection and every packet session its own
// socket, closed when the call that opened them returns.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/dial.h"
#include "i/handler.h"
#include "proxy/shadowsocks2022/outbound_config.h"
#include "proxy/shadowsocks2022/protocol.h"

namespace quarl::shadowsocks2022 {

// Address, PortPicker, Key, Method, Dialer.
using ClientSettings = OutboundSettings;

// How long the request waits for the flow's first data, so that salt, header and first data leave
// in one write.
inline constexpr clock::Duration kFirstPayloadWait = std::chrono::milliseconds(10);

class Outbound final : public i::Handler {
 public:
  Outbound(ClientSettings settings, Method method)
      : settings_(std::move(settings)), method_(std::move(method)) {}

  // TCP destinations relay through a request and response stream; UDP destinations carry the
  // flow's buffers as datagrams to the destination.
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  // Each packet goes to its own target; `dst` names only the server's network.
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;

  const Method& GetMethod() const { return method_; }

 private:
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(const Context& ctx,
                                                                  net::Network network);
  boost::asio::awaitable<Error> HandleUDPFlow(Context ctx, net::Destination dst, i::StreamPtr rw);

  const ClientSettings settings_;
  const Method method_;
};

// "unknown method <m>", "missing psk", "create method: <cause>".
Result<std::shared_ptr<Outbound>> NewClient(ClientSettings settings);
// NewClient as the outbound builder's maker.
Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings);

}  // namespace quarl::shadowsocks2022

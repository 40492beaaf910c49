#pragma once

// The Shadowsocks client: carries flows and UDP sessions to one server. It holds only settings;
// every flow owns its connection and every session its socket, closed when the call that opened
// them returns (or, for ProxyDial and ListenPacket, when the caller closes the result).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "i/dial.h"
#include "i/handler.h"
#include "i/user.h"
#include "proxy/shadowsocks/config.h"

namespace quarl::shadowsocks {

struct ClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::shared_ptr<const MemoryAccount> account;
  std::shared_ptr<i::Dialer> dialer;
};

// How long the request waits for the client's first data, so that salt, address and data leave
// in one write.
inline constexpr clock::Duration kFirstPayloadWait = std::chrono::milliseconds(10);

class Client final : public i::Handler, public i::ProxyDialer {
 public:
  explicit Client(ClientSettings settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  // "target not specified" for a destination without address or network.
  boost::asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> ProxyDial(
      Context ctx, net::Destination dst, buf::MultiBuffer initial) override;
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context ctx,
                                                                             net::Destination dst);

 private:
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Network network);
  // Dial with the "dial ok" line, its local address under `addr_key`.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialLogged(const Context& ctx,
                                                                        net::Network network,
                                                                        std::string_view addr_key);
  boost::asio::awaitable<Error> HandleTCPFlow(Context ctx, net::Destination dst, i::StreamPtr rw);
  boost::asio::awaitable<Error> HandleUDPFlow(Context ctx, net::Destination dst, i::StreamPtr rw);

  const ClientSettings settings_;
};

}  // namespace quarl::shadowsocks

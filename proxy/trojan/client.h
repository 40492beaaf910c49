#pragma once

// The Trojan client: carries flows and UDP sessions to one server. It holds only settings; every
// flow and session dials a connection of its own, closed when the call that opened it returns
// (or, for ProxyDial and ListenPacket, when the caller closes the result).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "common/vision/vconn.h"
#include "i/dial.h"
#include "i/handler.h"
#include "i/user.h"
#include "proxy/trojan/protocol.h"

namespace quarl::trojan {

struct ClientSettings {
  net::Address address;
  std::shared_ptr<i::PortSelector> port_picker;
  std::shared_ptr<const MemoryAccount> account;
  std::shared_ptr<i::Dialer> dialer;
  // Stream flows and UDP sessions run over a Vision connection (never ProxyDial and ListenPacket,
  // whose users expect the plain stream).
  bool vision = false;
  // Where the Vision connection finds the security layer to read beneath; the TLS layers of the
  // transport when empty.
  vision::FindSecurityLayer find_security;
};

// How long a flow waits for the client's first data, so that the request header and that data
// leave in one write (one record of the security layer).
inline constexpr clock::Duration kFirstPayloadWait = std::chrono::milliseconds(10);

class Client final : public i::Handler, public i::ProxyDialer {
 public:
  explicit Client(ClientSettings settings) : settings_(std::move(settings)) {}

  // "target not specified" for a destination without address or network; nothing is dialled.
  // The header leaves with the user's first data, or alone once the wait for it has passed with
  // nothing, so that a target that speaks first is reached.
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  // The header leaves before this returns, in front of `initial` when it holds bytes.
  boost::asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> ProxyDial(
      Context ctx, net::Destination dst, buf::MultiBuffer initial) override;
  // The header leaves with the first packet written.
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context ctx,
                                                                             net::Destination dst);

 private:
  // The server connection; "failed to find an available destination, <cause>" when the dialer
  // fails. With `log_dial` the "trojan dialed ok" line names the local address.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(const Context& ctx,
                                                                  bool log_dial);

  // `conn`, or a Vision connection over it for `dst` when the settings ask for one.
  std::shared_ptr<buf::Conn> MaybeVision(const Context& ctx, std::shared_ptr<buf::Conn> conn,
                                         const net::Destination& dst) const;

  const ClientSettings settings_;
};

}  // namespace quarl::trojan

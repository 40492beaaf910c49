#pragma once

// The SOCKS 5 outbound. Every operation opens a control connection to the server through the
// client's dialer and runs the client handshake under the policy's handshake time-out; streams then
// travel over the control connection, datagrams over a second, UDP connection to the relay address
// the server returned (a relay bound to 0.0.0.0 or :: is reached at the server's own address).
// A client holds no connections between operations.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/buf/io.h"
#include "common/net/address.h"
#include "common/protocol/headers.h"
#include "common/udp/packet.h"
#include "i/dial.h"
#include "i/dns.h"
#include "i/handler.h"
#include "i/timeout.h"

namespace quarl::socks {

struct ClientSettings {
  net::Destination ServerDest;  // network TCP
  std::string User;             // empty for no authentication
  std::string Secret;
  std::shared_ptr<const i::TimeoutSetting> Policy;
  bool DelayAuthWrite = false;
  std::shared_ptr<i::IPResolver> DNS;  // consulted by no operation
  std::shared_ptr<i::Dialer> Dialer;
};

class Client final : public i::Handler, public i::ProxyDialer {
 public:
  explicit Client(ClientSettings settings) : settings_(std::move(settings)) {}

  // A TCP target is relayed over the control connection; a UDP target (datagrams carried as a
  // stream, one buffer per datagram) over the server's UDP relay.
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  // Each packet is sent through the relay to its own target; a target given as a domain goes out
  // with a domain address in the SOCKS header, for the server to resolve.
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  // Writes the initial data before it returns; the caller owns and closes the connection.
  boost::asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> ProxyDial(
      Context ctx, net::Destination dst, buf::MultiBuffer initial) override;
  // Closing the result closes the control connection, then the UDP connection.
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context ctx,
                                                                             net::Destination dst);

  const ClientSettings& Settings() const { return settings_; }

 private:
  boost::asio::awaitable<Result<std::optional<net::Destination>>> Handshake(
      const Context& ctx, protocol::RequestHeader request, buf::Conn& conn) const;
  // The server's UDP relay, with the "dial ok" line.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialRelay(
      const Context& ctx, net::Destination relay) const;
  protocol::RequestHeader RequestFor(const net::Destination& dst) const;
  protocol::RequestHeader AssociateRequest() const;

  const ClientSettings settings_;
};

}  // namespace quarl::socks

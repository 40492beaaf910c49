#pragma once

// The direct outbound: carries flows and UDP sessions from this host straight to their
// destinations, and opens raw ICMP sockets for the TUN's echo handling. It holds no state of its
// own: every flow owns one connection and every UDP session one socket, each closed when the call
// that opened it returns; a raw ICMP socket belongs to whoever asked for it. A UDP flow whose dial
// gave a connected socket and whose client side is a datagram port (i::DatagramPort) under layers
// that can all be unwrapped runs without a relay: it attaches to the port and only reads replies.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <unordered_map>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "i/dial.h"
#include "i/dns.h"
#include "i/handler.h"

namespace quarl::freedom {

class FreedomHandler final : public i::ICMPOutbound {
 public:
  // `dns` resolves the domain targets of UDP packets; it may be null (the private handlers of the
  // DNS service send to IP addresses only), and then such a packet ends its session.
  FreedomHandler(std::string tag, std::shared_ptr<i::Dialer> dialer,
                 std::shared_ptr<i::PacketListener> packet_listener,
                 std::shared_ptr<i::IPResolver> dns);

  const std::string& Tag() const override { return tag_; }
  bool SupportsICMP() const override { return true; }

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> OpenICMP(
      Context ctx, net::Destination dst) override;

 private:
  const std::string tag_;
  const std::shared_ptr<i::Dialer> dialer_;
  const std::shared_ptr<i::PacketListener> packet_listener_;
  const std::shared_ptr<i::IPResolver> dns_;
};

// A UDP session's socket whose outgoing packets may name domains: each domain is resolved once per
// session (IPv4 first, IPv6 only when IPv4 has no address) and the answer kept for the rest of the
// session. Incoming datagrams pass unchanged, so replies carry the IP address they came from.
// Writes come from one task only (the map takes no lock).
class DomainToIpPacketConn final : public udp::UdpConn {
 public:
  DomainToIpPacketConn(std::shared_ptr<udp::UdpConn> conn, std::shared_ptr<i::IPResolver> dns,
                       Context ctx)
      : conn_(std::move(conn)), dns_(std::move(dns)), ctx_(std::move(ctx)) {}

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override { return conn_->ReadPacket(); }
  // "failed to resolve domain %s, %w" when a lookup fails, "no ip found for domain %s" when
  // neither family has an address; the packet's payload is released in every case.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  Error Close() override { return conn_->Close(); }

 private:
  boost::asio::awaitable<Result<net::Address>> Resolve(const net::Address& domain);

  const std::shared_ptr<udp::UdpConn> conn_;
  const std::shared_ptr<i::IPResolver> dns_;
  const Context ctx_;
  std::unordered_map<net::Address, net::Address> domain_to_ip_;
};

}  // namespace quarl::freedom

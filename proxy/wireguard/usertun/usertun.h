#pragma once

// The in-process tunnel device: a netif of the process's user-space TCP/IP stack (lwIP) holding
// the tunnel's addresses, whose packets go to and come from the WireGuard device instead of a
// kernel interface, and on which the outbound opens its TCP and UDP connections. The stack's
// routes send every destination through this netif (connections are bound to it), and it takes
// packets addressed to the tunnel's own addresses.
//
// lwIP keeps its own congestion control; there is no option to choose one.
//
// Threads: lwIP calls `on_packet` under its core lock on whichever thread made it send: the
// receiver must only hand the packet on (post it to its loop). Write and the dials are safe from
// any thread.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::lwip {
class Netif;
class UdpPcb;
}  // namespace quarl::lwip

namespace quarl::wireguard::usertun {

class Net {
 public:
  // At most one IPv4 and one IPv6 address are used (the first of each family); the errors are
  // "CreateNIC: %v" and "AddProtocolAddress(%v): %v".
  static Result<std::unique_ptr<Net>> New(const std::vector<net::Address>& addresses, uint32_t mtu,
                                          std::function<void(buf::Buffer)> on_packet);
  ~Net();

  uint32_t MTU() const { return mtu_; }
  bool HasV4() const { return has_v4_; }
  bool HasV6() const { return has_v6_; }
  // One IP packet from the WireGuard device into the stack: "address family not supported by
  // protocol" unless its version is 4 or 6; an empty packet is skipped.
  Error Write(std::span<const uint8_t> packet);
  // Stops handing packets out and removes the netif (its connections end).
  void Close();

  boost::asio::awaitable<Result<std::shared_ptr<buf::DdlReaderWriter>>> DialTCP(net::Address ip,
                                                                                uint16_t port);
  // A UDP connection to the address and port: each buffer written is one datagram, each buffer
  // read one datagram from that address and port.
  Result<std::shared_ptr<buf::DdlReaderWriter>> DialUDP(net::Address ip, uint16_t port);

 private:
  Net() = default;
  std::unique_ptr<lwip::Netif> netif_;
  std::shared_ptr<std::function<void(buf::Buffer)>> on_packet_;
  uint32_t mtu_ = 0;
  bool has_v4_ = false, has_v6_ = false;
};

}  // namespace quarl::wireguard::usertun

#pragma once

// The client side of a packet session whose client addresses fake IPs: each packet the client
// sends to a fake IP goes to the real IP of that fake IP's domain, and each answer from that real
// IP reaches the client from the fake IP again. Answers from a domain are given an IP source.
//
// The reading side (uplink) and the writing side (downlink) run at the same time in two tasks.
// `m` is the reading side's; the real-to-fake map is filled by the reading side and read by the
// writing side; the domain map is the writing side's. All three are bounded (kMaxEntries), so a
// client that walks through many addresses cannot grow them without end. The real-to-fake map
// drops an entry only after `m` has dropped the fake IP that made it (both are filled in step and
// `m` takes more entries), so an answer always finds the fake IP that its request went out to.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "app/dispatcher/hooks/bounded_map.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "i/dns.h"

namespace quarl::hooks {

// "failed to find domain for a fake ip": the pool no longer knows the fake IP.
const Error& ErrFakeIpDomainNotFound();
// "failed to find ip for a domain": the fake IP's domain resolved to no address.
const Error& ErrDomainIpNotFound();

class RealIpPacketConn final : public udp::PacketReaderWriter {
 public:
  // Past this many entries a map drops its oldest; the reading side warns as its map reaches it.
  static constexpr size_t kMaxEntries = 1024;

  // `family` picks the lookups: IPv6 ones for IPv6, IPv4 ones otherwise. Without a pool nothing is
  // a fake IP; without a resolver no domain has an address.
  RealIpPacketConn(std::shared_ptr<udp::PacketReaderWriter> rw,
                   std::shared_ptr<i::FakeDnsPool> fake_dns, std::shared_ptr<i::IPResolver> dns,
                   Context ctx, net::AddressFamily family);

  // A packet from the client, its fake-IP target replaced by the real IP. Fails with the read's
  // error, ErrFakeIpDomainNotFound(), ErrDomainIpNotFound() or the resolver's error.
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  // An answer to the client, its source turned back into the fake IP, or a domain source into an
  // IP. An answer whose domain source resolves to nothing is dropped with a warning, and the write
  // counts as done.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;

  const std::shared_ptr<udp::PacketReaderWriter>& Inner() const noexcept { return rw_; }
  net::AddressFamily Family() const noexcept { return address_family_; }

 private:
  boost::asio::awaitable<Result<i::IPList>> Lookup(std::string domain);

  std::shared_ptr<udp::PacketReaderWriter> rw_;
  BoundedMap<net::Address, net::Address> m_;
  BoundedMap<net::Address, net::Address> real_ip_to_fake_ip_;
  BoundedMap<net::Address, net::Address> domain_to_real_ip_;
  std::shared_ptr<i::FakeDnsPool> fake_dns_;
  std::shared_ptr<i::IPResolver> dns_;
  Context ctx_;
  net::AddressFamily address_family_;
};

}  // namespace quarl::hooks

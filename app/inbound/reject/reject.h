#pragma once

// Refusing IPv6 flows whose outbound cannot reach IPv6. The first packet of every new TCP
// connection (the SYN) and of every new UDP source is looked at; when the outbound the routing
// rules would pick says it does not support IPv6, the flow is answered at once with a TCP reset
// or an ICMPv6 "port unreachable", and the rejection goes into the user log. Every doubt (not
// IPv6, a fake IP, the inbound's own translation address, a router error, an outbound that does
// not tell) lets the packet pass.

#include <memory>
#include <string>

#include "app/inbound/system/system.h"
#include "i/dns.h"
#include "i/router.h"

namespace quarl::userlogger {
class UserLogger;
}  // namespace quarl::userlogger

namespace quarl::reject {

class Rejector final : public system::PacketRejector {
 public:
  explicit Rejector(std::string inbound_tag) : inbound_tag_(std::move(inbound_tag)) {}

  // Filled in once the router, the user log and the DNS servers exist.
  void SetRouter(std::shared_ptr<i::Router> r) { router_ = std::move(r); }
  void SetUserLogger(std::shared_ptr<userlogger::UserLogger> l) { user_logger_ = std::move(l); }
  void SetFakeDnsPool(std::shared_ptr<i::FakeDnsPool> p) { fake_dns_ = std::move(p); }
  void SetNatIp6(net::Address a) { nat_ip6_ = std::move(a); }

  boost::asio::awaitable<buf::Buffer> Reject(std::span<const uint8_t> packet) override;

 private:
  std::string inbound_tag_;
  std::shared_ptr<i::Router> router_;
  std::shared_ptr<userlogger::UserLogger> user_logger_;
  std::shared_ptr<i::FakeDnsPool> fake_dns_;
  net::Address nat_ip6_;
};

}  // namespace quarl::reject

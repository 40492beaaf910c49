#pragma once

// Settles where a session really goes before routing: a fake IP becomes the domain it stands for,
// a sniffed domain may replace the target, and a domain target may be resolved to an IP. A packet
// session whose client addresses fake IPs gets a RealIpPacketConn in front of it, so that every
// packet is translated, not just the first.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher/hooks.h"
#include "common/context/context.h"
#include "common/session/session.h"
#include "i/dns.h"
#include "i/handler.h"

namespace quarl::sniff {
class Sniffer;
}  // namespace quarl::sniff

namespace quarl::hooks {

class RewriteDestinationHook final : public dispatcher::BeforeHandlerSelectionHook {
 public:
  struct Options {
    // Sniff every session to an IP.
    bool sniff = false;
    // Without one no session is sniffed here.
    std::shared_ptr<const sniff::Sniffer> sniffer;
    // Sniffed protocols (by prefix or suffix of the protocol name) whose domain replaces the
    // target; a non-empty list also has every session to an IP sniffed.
    std::vector<std::string> destination_override;
    // Both may be null (no DNS in the client).
    std::shared_ptr<i::FakeDnsPool> fake_dns;
    std::shared_ptr<i::IPResolver> dns;
    // Resolve a domain target to its first IPv6 (else, with the second, IPv4) address.
    bool change_domain_to_ipv6 = false;
    bool change_domain_to_ipv4 = false;
  };

  explicit RewriteDestinationHook(Options options) : options_(std::move(options)) {}

  // Never fails a session: failed look-ups and sniffs leave the target as it was.
  boost::asio::awaitable<dispatcher::HookResult> BeforeHandlerSelection(
      Context ctx, session::Info& info, i::SessionStream rw) override;

  const Options& options() const noexcept { return options_; }
  // Sets the fake-IP pools and the resolver once the DNS servers exist; only while the client is
  // built, before any session.
  void SetDns(std::shared_ptr<i::FakeDnsPool> fake_dns, std::shared_ptr<i::IPResolver> dns) {
    options_.fake_dns = std::move(fake_dns);
    options_.dns = std::move(dns);
  }

 private:
  Options options_;
};

}  // namespace quarl::hooks

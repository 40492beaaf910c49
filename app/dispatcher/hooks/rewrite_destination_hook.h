#pragma once

// Settles where a session really goes before routing: a fake IP becomes the domain it stands for,
// a sniffed domain may replace the target, and a domain target may be resolved to an IP. A packet
// session whose client addresses fake IPs gets a RealIpPacketConn in front of it, so that every
// packet is translated, not just the first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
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
  // At once unless the session may need a fake IP looked up, a sniff or a resolution.
  std::optional<dispatcher::HookResult> BeforeHandlerSelectionAtOnce(
      const Context& ctx, session::Info& info, i::SessionStream& rw,
      const boost::asio::any_io_executor& ex) override;

  const Options& options() const noexcept { return options_; }
  // Sets the fake-IP pools and the resolver once the DNS servers exist; only while the client is
  // built, before any session.
  void SetDns(std::shared_ptr<i::FakeDnsPool> fake_dns, std::shared_ptr<i::IPResolver> dns) {
    options_.fake_dns = std::move(fake_dns);
    options_.dns = std::move(dns);
  }

 private:
  // Whether this session may have to wait here: a target in the fake-IP pool, one to sniff, or a
  // domain to resolve (also one a sniffed domain could put in place).
  bool MayWait(const session::Info& info) const;
  // The sniffed domain replaces the target when its protocol is overridden or the fake IP had no
  // domain.
  void OverrideTarget(const Context& ctx, session::Info& info, bool unresolved_fake_ip) const;
  // A packet session whose client may address fake IPs gets every packet translated.
  void WrapPackets(const Context& ctx, const session::Info& info, i::SessionStream& rw) const;

  Options options_;
};

}  // namespace quarl::hooks

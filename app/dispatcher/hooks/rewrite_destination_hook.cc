#include "app/dispatcher/hooks/rewrite_destination_hook.h"

#include <algorithm>
#include <utility>

#include "app/dispatcher/hooks/real_ip_packet_conn.h"
#include "app/sniff/sniff.h"
#include "common/log/log_context.h"
#include "common/strmatcher/strmatcher.h"
#include "common/udp/packet.h"

namespace quarl::hooks {

namespace {

bool TargetIsIP(const session::Info& info) { return static_cast<bool>(info.GetTargetIP()); }

bool ProtocolOverridden(const std::string& protocol, const std::vector<std::string>& names) {
  if (protocol.empty()) return false;
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return protocol.starts_with(name) || protocol.ends_with(name);
  });
}

}  // namespace

boost::asio::awaitable<dispatcher::HookResult> RewriteDestinationHook::BeforeHandlerSelection(
    Context ctx, session::Info& info, i::SessionStream rw) {
  const log::Logger logger = log::FromContext(ctx);

  bool unresolved_fake_ip = false;
  if (options_.fake_dns && TargetIsIP(info) &&
      options_.fake_dns->IsIPInIPPool(info.target.address)) {
    std::string domain = options_.fake_dns->GetDomainFromFakeDNS(info.target.address);
    if (!domain.empty()) {
      logger.Debug("fake ip found", log::F("domain", domain));
      if (Result<std::string> normal = strmatcher::ToDomain(domain)) {
        domain = std::move(*normal);
      } else {
        logger.Error("failed to convert to domain", log::Err(normal.error()),
                     log::F("domain", domain));
      }
      info.fake_ip = info.target.address;
      info.target.address = net::ParseAddress(domain);
    } else {
      logger.Debug("fake ip but domain not found", log::F("ip", info.target.address));
      unresolved_fake_ip = true;
    }
  }

  const bool to_ip = TargetIsIP(info);
  const bool wants_sniff = (to_ip && !options_.destination_override.empty()) ||
                           unresolved_fake_ip || (options_.sniff && to_ip);
  if (options_.sniffer && !info.sniffed && info.target.port != net::Port(53) && wants_sniff) {
    sniff::Sniffer::Sniffed sniffed = co_await options_.sniffer->Sniff(ctx, info, rw);
    // The sniff's reader-writer replays what it read, so it replaces ours whatever the outcome.
    if (!std::visit([](const auto& p) { return p == nullptr; }, sniffed.rw)) {
      rw = std::move(sniffed.rw);
    }
    if (sniffed.err || info.protocol.empty()) {
      logger.Debug("sniff failed", log::Err(sniffed.err));
    } else {
      logger.Debug("sniff result", log::F("protocol", info.protocol),
                   log::F("domain", info.sniffed_domain));
    }
  }

  OverrideTarget(ctx, info, unresolved_fake_ip);

  if (options_.dns && info.target.address.IsDomain() &&
      (options_.change_domain_to_ipv6 || options_.change_domain_to_ipv4)) {
    std::string domain(info.target.address.Domain());
    Result<i::IPList> ips;
    if (options_.change_domain_to_ipv6) {
      ips = co_await options_.dns->LookupIPv6(ctx, std::move(domain));
    } else {
      ips = co_await options_.dns->LookupIPv4(ctx, std::move(domain));
    }
    if (ips && !ips->empty()) info.target.address = ips->front();
  }

  WrapPackets(ctx, info, rw);
  co_return dispatcher::HookResult{std::move(ctx), std::move(rw), Error()};
}

bool RewriteDestinationHook::MayWait(const session::Info& info) const {
  const bool to_ip = TargetIsIP(info);
  if (options_.fake_dns && to_ip && options_.fake_dns->IsIPInIPPool(info.target.address)) {
    return true;
  }
  const bool wants_sniff = to_ip && (!options_.destination_override.empty() || options_.sniff);
  if (options_.sniffer && !info.sniffed && info.target.port != net::Port(53) && wants_sniff) {
    return true;
  }
  return options_.dns && (options_.change_domain_to_ipv6 || options_.change_domain_to_ipv4) &&
         (info.target.address.IsDomain() || !info.sniffed_domain.empty());
}

std::optional<dispatcher::HookResult> RewriteDestinationHook::BeforeHandlerSelectionAtOnce(
    const Context& ctx, session::Info& info, i::SessionStream& rw,
    const boost::asio::any_io_executor&) {
  if (MayWait(info)) return std::nullopt;
  // With no fake IP, no sniff and no look-up, what is left of the awaitable form is this.
  OverrideTarget(ctx, info, false);
  WrapPackets(ctx, info, rw);
  return dispatcher::HookResult{ctx, std::move(rw), Error()};
}

void RewriteDestinationHook::OverrideTarget(const Context& ctx, session::Info& info,
                                            bool unresolved_fake_ip) const {
  if (info.sniffed_domain.empty() ||
      !(unresolved_fake_ip || ProtocolOverridden(info.protocol, options_.destination_override))) {
    return;
  }
  log::FromContext(ctx).Debug("replace destination", log::F("original dest", info.target),
                              log::F("sniff domain", info.sniffed_domain));
  info.target.address = net::ParseAddress(info.sniffed_domain);
}

void RewriteDestinationHook::WrapPackets(const Context& ctx, const session::Info& info,
                                         i::SessionStream& rw) const {
  if (auto* packets = std::get_if<i::PacketStreamPtr>(&rw);
      packets && *packets && options_.fake_dns && options_.dns) {
    const net::AddressFamily family =
        info.source.address.IsIPv6() ? net::AddressFamily::IPv6 : net::AddressFamily::IPv4;
    rw = i::PacketStreamPtr(std::make_shared<RealIpPacketConn>(
        std::move(*packets), options_.fake_dns, options_.dns, ctx, family));
  }
}

}  // namespace quarl::hooks

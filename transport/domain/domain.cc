#include "transport/domain/domain.h"

#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/rand/rand.h"

namespace quarl::domain {

boost::asio::awaitable<i::IPList> GetIPs(Context ctx, std::string domain, DomainStrategy strategy,
                                         std::shared_ptr<i::IPResolver> resolver) {
  if (!resolver) co_return i::IPList{};
  Result<i::IPList> r;
  switch (strategy) {
    case DomainStrategy::PreferIPv4:
    case DomainStrategy::PreferIPv6: {
      auto start = clock::Now();
      r = co_await resolver->LookupIP(ctx, domain);
      log::Debug("DnsDialer look up domain", log::F("domain", domain),
                 log::F("cost", clock::Now() - start));
      if (!r) break;
      i::IPList v4;
      i::IPList v6;
      for (const auto& ip : *r) {
        (net::IPAddress(ip.IP()).IsIPv4() ? v4 : v6).push_back(ip);
      }
      i::IPList out;
      auto pick = [](const i::IPList& l) { return l[rand::Intn(static_cast<int64_t>(l.size()))]; };
      const i::IPList& first = strategy == DomainStrategy::PreferIPv4 ? v4 : v6;
      const i::IPList& second = strategy == DomainStrategy::PreferIPv4 ? v6 : v4;
      if (!first.empty()) out.push_back(pick(first));
      if (!second.empty()) out.push_back(pick(second));
      co_return out;
    }
    case DomainStrategy::IPv4Only:
      r = co_await resolver->LookupIPv4(ctx, domain);
      break;
    case DomainStrategy::IPv6Only:
      r = co_await resolver->LookupIPv6(ctx, domain);
      break;
    case DomainStrategy::Speed:
      r = co_await resolver->LookupIPSpeed(ctx, domain);
      log::Debug("DnsDialer look up speed", log::F("domain", domain));
      break;
    default:
      log::Error("unknown domain strategy", log::F("strategy", static_cast<int32_t>(strategy)));
      co_return i::IPList{};
  }
  if (!r) {
    log::Debug("failed to look up domain", log::F("domain", domain), log::Err(r.error()));
    co_return i::IPList{};
  }
  co_return std::move(*r);
}

}  // namespace quarl::domain

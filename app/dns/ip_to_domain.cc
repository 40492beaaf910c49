#include "app/dns/ip_to_domain.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include "app/dns/rule.h"
#include "common/clock/clock.h"
#include "common/dns/message/message.h"

namespace quarl::dns {

void IPToDomain::Entry::Add(DomainAndResolver p, int64_t now) {
  std::unique_lock l(lock);
  std::erase_if(pairs, [now](const DomainAndResolver& d) { return d.expire_at < now; });
  for (auto& d : pairs) {
    if (d.domain == p.domain && d.resolver == p.resolver) {
      d.expire_at = p.expire_at;
      return;
    }
  }
  if (pairs.size() >= kMaxDomainAndResolversPerIp) pairs.pop_back();
  pairs.insert(pairs.begin(), std::move(p));
}

void IPToDomain::SetDomain(const dnsmsg::Message& reply, const net::Address& resolver) {
  bool address_question =
      std::any_of(reply.questions.begin(), reply.questions.end(), [](const dnsmsg::Question& q) {
        return q.type == dnsmsg::kTypeA || q.type == dnsmsg::kTypeAAAA;
      });
  if (!address_question) return;
  for (const auto& rr : reply.answers) {
    net::Address ip;
    if (const auto* a = std::get_if<dnsmsg::A>(&rr.data); a && rr.type == dnsmsg::kTypeA) {
      ip = net::Address::IPv4(a->ip);
    } else if (const auto* aaaa = std::get_if<dnsmsg::AAAA>(&rr.data);
               aaaa && rr.type == dnsmsg::kTypeAAAA) {
      ip = net::Address::IPv6(aaaa->ip);
    } else {
      continue;
    }
    std::shared_ptr<Entry> e;
    if (auto found = cache_.Get(ip)) {
      e = std::move(*found);
    } else {
      e = std::make_shared<Entry>();
      e->pairs.reserve(kMaxDomainAndResolversPerIp);
      cache_.Put(ip, e);
    }
    int64_t now = clock::UnixSeconds();
    e->Add({TrimTrailingDot(rr.name), resolver, now + static_cast<int64_t>(rr.ttl)}, now);
  }
}

std::shared_ptr<IPToDomain::Entry> IPToDomain::Find(const net::Address& ip) const {
  auto found = cache_.Get(ip);
  return found ? std::move(*found) : nullptr;
}

std::vector<std::string> IPToDomain::GetDomain(const net::Address& ip) const {
  std::vector<std::string> out;
  auto e = Find(ip);
  if (!e) return out;
  std::shared_lock l(e->lock);
  for (const auto& d : e->pairs) {
    if (std::find(out.begin(), out.end(), d.domain) == out.end()) out.push_back(d.domain);
  }
  return out;
}

std::vector<net::Address> IPToDomain::GetResolvers(std::string_view domain,
                                                   const net::Address& ip) const {
  std::vector<net::Address> out;
  auto e = Find(ip);
  if (!e) return out;
  std::shared_lock l(e->lock);
  for (const auto& d : e->pairs) {
    if (d.domain == domain) out.push_back(d.resolver);
  }
  return out;
}

}  // namespace quarl::dns

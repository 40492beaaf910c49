#include "app/dns/internal_resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <variant>

#include "app/dns/static.h"
#include "common/clock/clock.h"
#include "common/context/wait.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "common/sync/wait_queue.h"

namespace quarl::dns {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

dnsmsg::Message QuestionFor(const std::string& domain, uint16_t type) {
  dnsmsg::Message q;
  q.header.recursion_desired = true;
  q.questions.push_back({dnsmsg::Fqdn(domain), type, dnsmsg::kClassINET});
  return q;
}

clock::Duration Elapsed(clock::TimePoint start) { return clock::Now() - start; }

}  // namespace

void InternalDns::SetResolver(std::shared_ptr<i::DnsResolver> resolver) {
  std::lock_guard lock(mu_);
  resolver_ = std::move(resolver);
}

std::shared_ptr<i::DnsResolver> InternalDns::Resolver() const {
  std::lock_guard lock(mu_);
  return resolver_;
}

Result<std::shared_ptr<i::DnsResolver>> InternalDns::Current() const {
  auto r = Resolver();
  if (!r) return Err(errors::New("internal resolver is not set"));
  return r;
}

asio::awaitable<Result<i::IPList>> InternalDns::LookupOne(Context ctx, std::string domain,
                                                          bool v6) {
  if (static_dns_) {
    uint16_t type = v6 ? dnsmsg::kTypeAAAA : dnsmsg::kTypeA;
    if (auto reply = static_dns_->ReplyFor(QuestionFor(domain, type))) {
      i::IPList ips;
      for (const auto& rr : reply->answers) {
        if (rr.type != type) continue;
        if (const auto* a = std::get_if<dnsmsg::A>(&rr.data)) {
          ips.push_back(net::Address::IPv4(a->ip));
        } else if (const auto* aaaa = std::get_if<dnsmsg::AAAA>(&rr.data)) {
          ips.push_back(net::Address::IPv6(aaaa->ip));
        }
      }
      co_return ips;
    }
  }
  auto r = Current();
  if (!r) co_return Err(r.error());
  if (v6) co_return co_await (*r)->LookupIPv6(std::move(ctx), std::move(domain));
  co_return co_await (*r)->LookupIPv4(std::move(ctx), std::move(domain));
}

asio::awaitable<Result<i::IPList>> InternalDns::LookupIPv4(Context ctx, std::string domain) {
  co_return co_await LookupOne(std::move(ctx), std::move(domain), false);
}

asio::awaitable<Result<i::IPList>> InternalDns::LookupIPv6(Context ctx, std::string domain) {
  co_return co_await LookupOne(std::move(ctx), std::move(domain), true);
}

asio::awaitable<Result<i::IPList>> InternalDns::LookupIP(Context ctx, std::string domain) {
  const auto start = clock::Now();
  auto [v4, v6] = co_await (LookupOne(ctx, domain, false) && LookupOne(ctx, domain, true));
  i::IPList out;
  if (!v4) {
    log::Debug("LookupIPv4 failed", log::Err(v4.error()), log::F("duration", Elapsed(start)));
  } else {
    log::Debug("LookupIPv4 finished", log::F("duration", Elapsed(start)),
               log::F("ipv4s", v4->size()));
    out = std::move(*v4);
  }
  if (!v6) {
    log::Debug("LookupIPv6 failed", log::Err(v6.error()), log::F("duration", Elapsed(start)));
  } else {
    log::Debug("LookupIPv6 finished", log::F("duration", Elapsed(start)),
               log::F("ipv6s", v6->size()));
    out.insert(out.end(), v6->begin(), v6->end());
  }
  co_return out;
}

namespace {

// What the two racing look-ups of LookupIPSpeed report to the waiting caller.
struct SpeedRace {
  sync::WaitQueue queue;  // its lock guards the fields below
  std::optional<i::IPList> result;
  int failures = 0;
};

asio::awaitable<void> RaceOne(std::shared_ptr<InternalDns> self, std::shared_ptr<SpeedRace> race,
                              Context ctx, std::string domain, bool v6) {
  Result<i::IPList> r = Err(Error());
  if (v6) {
    r = co_await self->LookupIPv6(ctx, domain);
  } else {
    r = co_await self->LookupIPv4(ctx, domain);
  }
  std::lock_guard lock(race->queue.Mutex());
  if (r && !r->empty()) {
    log::Debug(v6 ? "lookup ipv6 success" : "lookup ipv4 success", log::F("host", domain),
               log::F("count", r->size()));
    if (!race->result) race->result = std::move(*r);
  } else {
    if (!r) log::Debug(v6 ? "lookup ipv6 failed" : "lookup ipv4 failed", log::Err(r.error()));
    ++race->failures;
  }
  race->queue.WakeAll();
}

}  // namespace

asio::awaitable<Result<i::IPList>> InternalDns::LookupIPSpeed(Context ctx, std::string domain) {
  auto [race_ctx, cancel] = context::WithCancel(ctx);
  auto race = std::make_shared<SpeedRace>();
  auto ex = co_await asio::this_coro::executor;
  // The loser may still run after this call returns: it holds what it uses.
  task::Spawn(ex, RaceOne(shared_from_this(), race, race_ctx, domain, false), "lookup ipv4");
  task::Spawn(ex, RaceOne(shared_from_this(), race, race_ctx, domain, true), "lookup ipv6");
  auto settled = [p = race.get()] { return p->result.has_value() || p->failures >= 2; };
  Result<i::IPList> out = Err(errors::New("both A and AAAA lookup failed"));
  for (;;) {
    {
      std::lock_guard lock(race->queue.Mutex());
      if (race->result) {
        out = std::move(*race->result);
        break;
      }
      if (race->failures >= 2) break;
    }
    auto r = co_await (race->queue.AsyncWait(settled, asio::as_tuple(asio::use_awaitable)) ||
                       ctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
      out = Err(ctx.Err() ? ctx.Err() : task::ErrCanceled());
      break;
    }
  }
  cancel();
  co_return out;
}

asio::awaitable<Result<std::vector<uint8_t>>> InternalDns::LookupECH(Context ctx,
                                                                     std::string domain) {
  if (static_dns_) {
    std::string fqdn = dnsmsg::Fqdn(domain);
    if (auto reply = static_dns_->ReplyFor(QuestionFor(domain, dnsmsg::kTypeHTTPS))) {
      for (const auto& rr : reply->answers) {
        if (rr.type != dnsmsg::kTypeHTTPS || rr.name != fqdn) continue;
        const auto* svcb = std::get_if<dnsmsg::SVCB>(&rr.data);
        if (!svcb) continue;
        if (auto ech = svcb->ECH()) co_return std::move(*ech);
      }
    }
  }
  auto r = Current();
  if (!r) co_return Err(r.error());
  co_return co_await (*r)->LookupECH(std::move(ctx), std::move(domain));
}

}  // namespace quarl::dns

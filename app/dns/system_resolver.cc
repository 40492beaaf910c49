#include "app/dns/system_resolver.h"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstring>

#include "common/context/wait.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/net/host_lookup.h"
#include "common/task/task.h"

namespace quarl::dns {

namespace {

struct PendingLookup {
  done::Instance done;
  Result<i::IPList> result;
};

}  // namespace

struct PlatformResolver::Shared {
  LookupFn fn;
  size_t max_in_flight = 0;
  std::atomic<size_t> in_flight{0};
};

namespace {

boost::asio::awaitable<Result<i::IPList>> LookupFamily(
    std::shared_ptr<PlatformResolver::Shared> shared, Context ctx, std::string domain, int family) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A name with a NUL byte would be cut short by the C call and answer for another name.
  if (domain.find('\0') != std::string::npos) {
    co_return Err(errors::New("lookup: invalid domain name"));
  }
  if (ctx.Done()) co_return Err(ctx.Err());
  if (shared->in_flight.fetch_add(1) >= shared->max_in_flight) {
    shared->in_flight.fetch_sub(1);
    co_return Err(errors::New("lookup " + domain + ": too many system lookups in flight"));
  }
  auto pending = std::make_shared<PendingLookup>();
  // The platform call cannot be interrupted: it finishes on the blocking pool while the asker may
  // already have gone on its context.
  auto work = [shared, pending, domain, family] {
    Result<i::IPList> r = shared->fn(domain, family);
    pending->result = std::move(r);
    shared->in_flight.fetch_sub(1);
    pending->done.Close();
  };
  const task::Executor pool = task::BlockingOf(co_await boost::asio::this_coro::executor);
  boost::asio::post(pool, std::move(work));
  auto which = co_await (pending->done.Wait() || ctx.Wait());
  if (which.index() == 1 && !pending->done.Done()) co_return Err(ctx.Err());
  co_return pending->result;
}

bool MappedOrV4(const net::Address& ip) { return ip.IsIP() && net::IPAddress(ip.IP()).IsIPv4(); }

}  // namespace

PlatformResolver::PlatformResolver() : PlatformResolver(net::LookupHost) {}

PlatformResolver::PlatformResolver(LookupFn fn, size_t max_in_flight)
    : shared_(std::make_shared<Shared>()) {
  shared_->fn = std::move(fn);
  shared_->max_in_flight = max_in_flight;
}

size_t PlatformResolver::InFlight() const { return shared_->in_flight.load(); }

boost::asio::awaitable<Result<i::IPList>> PlatformResolver::LookupIP(Context ctx,
                                                                     std::string domain) {
  return LookupFamily(shared_, std::move(ctx), std::move(domain), AF_UNSPEC);
}
boost::asio::awaitable<Result<i::IPList>> PlatformResolver::LookupIPSpeed(Context ctx,
                                                                          std::string domain) {
  return LookupFamily(shared_, std::move(ctx), std::move(domain), AF_UNSPEC);
}
boost::asio::awaitable<Result<i::IPList>> PlatformResolver::LookupIPv4(Context ctx,
                                                                       std::string domain) {
  return LookupFamily(shared_, std::move(ctx), std::move(domain), AF_INET);
}
boost::asio::awaitable<Result<i::IPList>> PlatformResolver::LookupIPv6(Context ctx,
                                                                       std::string domain) {
  return LookupFamily(shared_, std::move(ctx), std::move(domain), AF_INET6);
}

GoDnsResolver::GoDnsResolver() : GoDnsResolver(Options{}) {}

GoDnsResolver::GoDnsResolver(Options options)
    : resolver_(options.resolver ? std::move(options.resolver)
                                 : std::make_shared<PlatformResolver>()),
      cache_(std::move(options.cache)),
      ip_to_domain_(std::move(options.ip_to_domain)),
      rewriter_(std::move(options.rewriter)),
      name_(std::move(options.name)) {}

Error GoDnsResolver::Start() {
  if (cache_) return cache_->Start();
  return {};
}

Error GoDnsResolver::Close() {
  if (cache_) return cache_->Close();
  return {};
}

boost::asio::awaitable<Result<dnsmsg::Message>> GoDnsResolver::HandleQuery(Context ctx,
                                                                           dnsmsg::Message query,
                                                                           bool) {
  if (query.questions.empty()) co_return Err(errors::New("no question in dns query"));
  const dnsmsg::Question q = query.questions.front();
  if (q.type != dnsmsg::kTypeA && q.type != dnsmsg::kTypeAAAA) {
    co_return Err(errors::New("only A and AAAA queries are supported"));
  }
  if (cache_) {
    if (auto stored = cache_->Get(q)) co_return MakeReply(query, *stored);
  }
  std::string host = q.name;
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  bool v4 = q.type == dnsmsg::kTypeA;
  // One co_await per statement: g++ 12 destroys the temporaries of a co_await inside a
  // conditional expression twice.
  Result<i::IPList> ips;
  if (v4) {
    ips = co_await resolver_->LookupIPv4(ctx, host);
  } else {
    ips = co_await resolver_->LookupIPv6(ctx, host);
  }
  if (!ips) co_return Err(ips.error());
  dnsmsg::Message reply = EmptyReply(query);
  for (const auto& ip : *ips) {
    if (!ip.IsIP() || MappedOrV4(ip) != v4) continue;
    dnsmsg::RR rr;
    rr.name = q.name;
    rr.type = q.type;
    rr.rrclass = dnsmsg::kClassINET;
    rr.ttl = 60;
    if (v4) {
      dnsmsg::A a;
      std::memcpy(a.ip.data(), net::IPAddress(ip.IP()).IP().data(), 4);
      rr.data = a;
    } else {
      dnsmsg::AAAA a;
      std::memcpy(a.ip.data(), ip.IP().data(), 16);
      rr.data = a;
    }
    reply.answers.push_back(std::move(rr));
  }
  if (rewriter_) rewriter_->Rewrite(reply);
  if (ip_to_domain_ && !reply.answers.empty()) ip_to_domain_(reply);
  if (cache_) cache_->Set(reply);
  log::Debug("go dns resolver replied", log::F("host", host),
             log::F("answers", reply.answers.size()));
  co_return reply;
}

namespace {
Result<i::IPList> Logged(const std::string& domain, Result<i::IPList> r) {
  if (r) log::Debug("lookup ip", log::F("host", domain), log::F("ips", r->size()));
  return r;
}
}  // namespace

boost::asio::awaitable<Result<i::IPList>> GoDnsResolver::LookupIP(Context ctx, std::string domain) {
  auto r = co_await resolver_->LookupIP(std::move(ctx), domain);
  co_return Logged(domain, std::move(r));
}

boost::asio::awaitable<Result<i::IPList>> GoDnsResolver::LookupIPSpeed(Context ctx,
                                                                       std::string domain) {
  auto r = co_await resolver_->LookupIP(std::move(ctx), domain);
  co_return Logged(domain, std::move(r));
}

boost::asio::awaitable<Result<i::IPList>> GoDnsResolver::LookupIPv4(Context ctx,
                                                                    std::string domain) {
  auto r = co_await resolver_->LookupIPv4(std::move(ctx), domain);
  co_return Logged(domain, std::move(r));
}

boost::asio::awaitable<Result<i::IPList>> GoDnsResolver::LookupIPv6(Context ctx,
                                                                    std::string domain) {
  auto r = co_await resolver_->LookupIPv6(std::move(ctx), domain);
  co_return Logged(domain, std::move(r));
}

boost::asio::awaitable<Result<i::IPList>> GoDnsResolver::LookupIPPrefer4(Context ctx,
                                                                         std::string domain) {
  auto v4 = co_await resolver_->LookupIPv4(ctx, domain);
  if (!v4) co_return v4;
  if (!v4->empty()) co_return v4;
  co_return co_await resolver_->LookupIPv6(std::move(ctx), std::move(domain));
}

}  // namespace quarl::dns

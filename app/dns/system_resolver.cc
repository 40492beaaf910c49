#include "app/dns/system_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstring>

#include "common/context/wait.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/task/task.h"

namespace quarl::dns {

namespace {

Result<i::IPList> GetAddrInfo(const std::string& domain, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(domain.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Err(errors::New("lookup " + domain + ": " + gai_strerror(rc)));
  i::IPList out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    net::Address a;
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      a = net::Address::IPv4(ip);
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> ip;
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      a = net::Address::IPv6(ip);
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  return out;
}

struct PendingLookup {
  done::Instance done;
  Result<i::IPList> result;
};

boost::asio::awaitable<Result<i::IPList>> LookupFamily(Context ctx, std::string domain,
                                                       int family) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A name with a NUL byte would be cut short by the C call and answer for another name.
  if (domain.find('\0') != std::string::npos) {
    co_return Err(errors::New("lookup " + domain + ": invalid domain name"));
  }
  if (ctx.Done()) co_return Err(ctx.Err());
  auto pending = std::make_shared<PendingLookup>();
  // getaddrinfo cannot be interrupted: it finishes on the blocking pool while the asker may
  // already have gone on its context.
  auto work = [pending, domain, family] {
    pending->result = GetAddrInfo(domain, family);
    pending->done.Close();
  };
  boost::asio::post(task::BlockingPool(), std::move(work));
  auto which = co_await (pending->done.Wait() || ctx.Wait());
  if (which.index() == 1 && !pending->done.Done()) co_return Err(ctx.Err());
  co_return pending->result;
}

bool MappedOrV4(const net::Address& ip) { return ip.IsIP() && net::IPAddress(ip.IP()).IsIPv4(); }

}  // namespace

boost::asio::awaitable<Result<i::IPList>> PlatformResolver::LookupIP(Context ctx,
                                                                     std::string domain) {
  return LookupFamily(std::move(ctx), std::move(domain), AF_UNSPEC);
}
boost::asio::awaitable<Result<i::IPList>> PlatformResolver::LookupIPSpeed(Context ctx,
                                                                          std::string domain) {
  return LookupFamily(std::move(ctx), std::move(domain), AF_UNSPEC);
}
boost::asio::awaitable<Result<i::IPList>> PlatformResolver::LookupIPv4(Context ctx,
                                                                       std::string domain) {
  return LookupFamily(std::move(ctx), std::move(domain), AF_INET);
}
boost::asio::awaitable<Result<i::IPList>> PlatformResolver::LookupIPv6(Context ctx,
                                                                       std::string domain) {
  return LookupFamily(std::move(ctx), std::move(domain), AF_INET6);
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
  auto ips =
      v4 ? co_await resolver_->LookupIPv4(ctx, host) : co_await resolver_->LookupIPv6(ctx, host);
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

Result<std::shared_ptr<i::DnsResolver>> DefaultCfResolver() {
  return Err(errors::New("default ech resolver is not supported yet"));
}

}  // namespace quarl::dns

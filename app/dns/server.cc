#include "app/dns/server.h"

#include "common/log/log.h"

namespace quarl::dns {

Error AllDnsServers::Start() {
  for (const auto& s : dns_servers_) {
    if (Error err = s->Start()) return err;
  }
  return {};
}

Error AllDnsServers::Close() {
  for (const auto& s : dns_servers_) {
    if (Error err = s->Close()) return err;
  }
  return {};
}

void AllDnsServers::UpdateDnsServers(std::vector<DnsServerPtr> servers) {
  for (const auto& s : servers) {
    if (Error err = s->Start()) log::Error("failed to start dns server", log::Err(err));
  }
  std::vector<DnsServerPtr> old;
  {
    std::unique_lock lock(lock_);
    old.swap(dns_servers_);
    dns_servers_ = std::move(servers);
  }
  for (const auto& s : old) {
    if (Error err = s->Close()) log::Warn("failed to close dns server", log::Err(err));
  }
}

std::vector<DnsServerPtr> AllDnsServers::GetDnsServers() const {
  std::shared_lock lock(lock_);
  return dns_servers_;
}

bool AllDnsServers::IsIPInIPPool(const net::Address&) { return false; }

std::string AllDnsServers::GetDomainFromFakeDNS(const net::Address&) { return {}; }

std::shared_ptr<i::IPResolver> IPResolverWrapper::GetIPResolver() const {
  std::lock_guard lock(mu_);
  return resolver_;
}

void IPResolverWrapper::UpdateIPResolver(std::shared_ptr<i::IPResolver> resolver) {
  std::lock_guard lock(mu_);
  resolver_.swap(resolver);
}

namespace {
Error IPResolverNotFound() { return errors::New("ip resolver not found"); }
}  // namespace

boost::asio::awaitable<Result<i::IPList>> IPResolverWrapper::LookupIP(Context ctx,
                                                                      std::string domain) {
  auto r = GetIPResolver();
  if (!r) co_return Err(IPResolverNotFound());
  co_return co_await r->LookupIP(std::move(ctx), std::move(domain));
}

boost::asio::awaitable<Result<i::IPList>> IPResolverWrapper::LookupIPv4(Context ctx,
                                                                        std::string domain) {
  auto r = GetIPResolver();
  if (!r) co_return Err(IPResolverNotFound());
  co_return co_await r->LookupIPv4(std::move(ctx), std::move(domain));
}

boost::asio::awaitable<Result<i::IPList>> IPResolverWrapper::LookupIPv6(Context ctx,
                                                                        std::string domain) {
  auto r = GetIPResolver();
  if (!r) co_return Err(IPResolverNotFound());
  co_return co_await r->LookupIPv6(std::move(ctx), std::move(domain));
}

boost::asio::awaitable<Result<i::IPList>> IPResolverWrapper::LookupIPSpeed(Context ctx,
                                                                           std::string domain) {
  auto r = GetIPResolver();
  if (!r) co_return Err(IPResolverNotFound());
  co_return co_await r->LookupIPSpeed(std::move(ctx), std::move(domain));
}

std::shared_ptr<i::ECHResolver> ECHResolverWrapper::GetECHResolver() const {
  std::lock_guard lock(mu_);
  return resolver_;
}

void ECHResolverWrapper::UpdateECHResolver(std::shared_ptr<i::ECHResolver> resolver) {
  std::lock_guard lock(mu_);
  resolver_.swap(resolver);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> ECHResolverWrapper::LookupECH(
    Context ctx, std::string domain) {
  auto r = GetECHResolver();
  if (!r) co_return Err(errors::New("ech resolver not found"));
  co_return co_await r->LookupECH(std::move(ctx), std::move(domain));
}

}  // namespace quarl::dns

#include "transport/host_resolver.h"

#include <sys/socket.h>

#include "common/net/host_lookup.h"
#include "common/task/task.h"

namespace quarl::transport {

namespace {

boost::asio::awaitable<Result<i::IPList>> LookupFamily(std::string domain, int family) {
  auto run = [domain = std::move(domain), family] { return net::LookupHost(domain, family); };
  co_return co_await task::RunBlocking(run);
}

}  // namespace

boost::asio::awaitable<Result<i::IPList>> HostResolver::LookupIP(Context, std::string domain) {
  return LookupFamily(std::move(domain), AF_UNSPEC);
}
boost::asio::awaitable<Result<i::IPList>> HostResolver::LookupIPSpeed(Context, std::string domain) {
  return LookupFamily(std::move(domain), AF_UNSPEC);
}
boost::asio::awaitable<Result<i::IPList>> HostResolver::LookupIPv4(Context, std::string domain) {
  return LookupFamily(std::move(domain), AF_INET);
}
boost::asio::awaitable<Result<i::IPList>> HostResolver::LookupIPv6(Context, std::string domain) {
  return LookupFamily(std::move(domain), AF_INET6);
}

const std::shared_ptr<i::IPResolver>& DefaultHostResolver() {
  static const std::shared_ptr<i::IPResolver> r = std::make_shared<HostResolver>();
  return r;
}

}  // namespace quarl::transport

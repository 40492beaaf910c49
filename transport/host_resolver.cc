#include "transport/host_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "common/task/task.h"

namespace quarl::transport {

namespace {

Result<i::IPList> Lookup(const std::string& domain, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(domain.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Err(errors::New("lookup " + domain + ": " + gai_strerror(rc)));
  }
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

boost::asio::awaitable<Result<i::IPList>> LookupFamily(std::string domain, int family) {
  auto run = [domain = std::move(domain), family] { return Lookup(domain, family); };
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

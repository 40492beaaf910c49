// Arbitrary bytes as the start of an HTTP/1 session and as a Host value: no read past the data,
// and an accepted host is a lower-case, non-empty name, an IPv6 address without brackets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/protocol/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  auto got = quarl::http::SniffHTTP1Host(in);
  if (got) {
    // A bracketed IP loses its brackets; a value that only looks bracketed stays a domain.
    if (got->host.empty() ||
        (quarl::net::ParseIPFromString(got->host).IsIPv6() && got->host.front() == '[')) {
      std::abort();
    }
    for (char c : got->host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  } else if (got.error().Message().empty()) {
    std::abort();
  }
  auto dest = quarl::http::ParseHost(std::string_view(reinterpret_cast<const char*>(data), size),
                                     quarl::net::Port(80));
  if (dest && dest->network != quarl::net::Network::TCP) std::abort();
  if (!dest && dest.error().Message().empty()) std::abort();
  return 0;
}

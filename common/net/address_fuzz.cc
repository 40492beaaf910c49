// Address and destination parsing take text from configurations, share links and peers.
// Properties: no crash; an IP that parses prints a text that parses back to the same address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/net/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quarl::net;
  Address ip = ParseIPFromString(text);
  if (ip) {
    if (!ip.IsIP()) std::abort();
    if (ParseIPFromString(ip.String()) != ip) std::abort();
    if (IPAddress(ip.IP()).IsIPv4() != ip.IsIPv4()) std::abort();
  }
  auto d = ParseDestination(text);
  if (d) {
    (void)d->NetAddr();
    (void)d->Hash();
  }
  (void)PortFromString(text);
  auto hp = SplitHostPort(text);
  if (hp && (hp->first.size() + hp->second.size() > text.size())) std::abort();
  return 0;
}

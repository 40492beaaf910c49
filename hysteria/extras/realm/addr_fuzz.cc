// Arbitrary texts through the realm address parser: nothing crashes, and an address it accepts
// holds what the parser promises (a token, one path segment as realm id, a port in range).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hysteria/extras/realm/addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = quarl::realm::ParseAddr(text);
  if (!a) return 0;
  if (a->token.empty() || a->realm_id.empty() || a->host.empty()) std::abort();
  if (a->realm_id.find('/') != std::string::npos) std::abort();
  int port = std::atoi(a->port.c_str());
  if (port < 1 || port > 65535) std::abort();
  if (a->local_port < 0 || a->local_port > 65535) std::abort();
  return 0;
}

// Arbitrary bytes as the start of a TLS session and as a bare handshake message: no read past the
// data, and what is accepted as a server name holds what the sniffer promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/protocol/tls/tls.h"

namespace {

void CheckName(const std::string& name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= 0x20) std::abort();
  }
  if (!name.empty() && name.back() == '.') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  auto got = quarl::tls::SniffTLS(in);
  if (got) {
    CheckName(got->domain);
    if (got->Protocol() != "tls") std::abort();
  } else if (got.error().Message().empty()) {
    std::abort();
  }
  quarl::tls::SniffHeader h;
  if (auto err = quarl::tls::ReadClientHello(in, &h)) {
    if (!h.domain.empty()) std::abort();
  } else {
    CheckName(h.domain);
  }
  return 0;
}

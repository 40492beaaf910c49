// The server handshake fed hostile client flights: segments of [level, length (2 bytes), bytes]
// handed to Provide until one fails. The server takes P-256 and X25519MLKEM768 only, so most
// hellos that parse ask for a retry and the second hello's cookie path is reached too.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/security/tls13/server_handshake.h"

using namespace quarl::tls13;

namespace {

std::shared_ptr<const CertifiedKey> SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  auto ck = std::make_shared<CertifiedKey>();
  ck->chain = {std::string(reinterpret_cast<char*>(der), size_t(n))};
  ck->key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  OPENSSL_free(der);
  X509_free(x);
  return ck;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<ServerConfig> config = [] {
    auto c = std::make_shared<ServerConfig>();
    c->certificates = {SelfSigned()};
    c->groups = {kSecp256r1, kX25519MLKEM768};
    c->alpn = {"h2", "http/1.1"};
    c->cookie_key = std::string(32, '\x05');
    // Offered tickets are parsed and tried, and a completed handshake issues one.
    c->session_tickets = 1;
    c->ticket_key = std::string(32, '\x06');
    c->random = [](std::span<uint8_t> out) { std::memset(out.data(), 7, out.size()); };
    // A fixed key, so that a recorded client flight stays valid across runs.
    c->key_for = [](uint16_t g) { return MakeKeyExchange(g, std::string(32, '\x02')); };
    // The same cookie for the same state, so a recorded second hello stays valid too.
    c->seal_cookie = [](std::string_view state) { return std::string(state); };
    c->open_cookie = [](std::string_view cookie) -> std::optional<std::string> {
      return std::string(cookie);
    };
    return c;
  }();
  ServerHandshake hs(config);
  size_t i = 0;
  while (i + 3 <= size) {
    Level level = Level(data[i] % 4);
    size_t len = std::min(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
    std::string_view bytes(reinterpret_cast<const char*>(data + i + 3), len);
    i += 3 + len;
    if (hs.Provide(level, bytes)) break;
    hs.Events().clear();
    if (hs.Done() && (data[0] & 0x80) != 0) hs.UpdateKeys(true);
  }
  return 0;
}

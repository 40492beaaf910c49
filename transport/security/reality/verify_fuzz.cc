// Hostile certificate chains for the REALITY certificate check: nothing may crash or read out of
// bounds, and no chain is accepted as the server's own unless its leaf carries the HMAC of its
// Ed25519 key under the shared key. Seeds in fuzz_seeds/verify: a REALITY certificate with its
// shared key, an ordinary certificate, and the two as a chain.

#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/security/reality/uclient.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<X509_STORE> EmptyRoots() {
  static auto* s = new std::shared_ptr<X509_STORE>(X509_STORE_new(), quarl::tls13::X509StoreFree());
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::reality;
  // The input: a 32-byte key, then certificates, each a 2-byte length and its bytes.
  if (size < 32) return 0;
  std::string key(reinterpret_cast<const char*>(data), 32);
  std::vector<std::string> certs;
  size_t i = 32;
  while (i + 2 <= size && certs.size() < 4) {
    size_t n = size_t(data[i]) << 8 | data[i + 1];
    i += 2;
    n = std::min(n, size - i);
    certs.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  std::vector<std::string_view> chain(certs.begin(), certs.end());
  UConn u;
  u.AuthKey = key;
  u.ServerName = "fuzz.test";
  u.roots = EmptyRoots();
  quarl::Error e = u.VerifyPeerCertificate(chain);
  if (u.Verified) {
    Check(!e);
    // Accepted as the server's: the leaf's signature must be the HMAC.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certs[0].data());
    X509* x = d2i_X509(nullptr, &p, long(certs[0].size()));
    Check(x != nullptr);
    EVP_PKEY* k = X509_get0_pubkey(x);
    unsigned char pub[32];
    size_t pl = 32;
    Check(k != nullptr && EVP_PKEY_get_raw_public_key(k, pub, &pl) == 1 && pl == 32);
    unsigned char mac[64];
    unsigned int ml = 0;
    HMAC(EVP_sha512(), key.data(), 32, pub, pl, mac, &ml);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    Check(sig != nullptr && ASN1_STRING_length(sig) == 64 &&
          std::memcmp(ASN1_STRING_get0_data(sig), mac, 64) == 0);
    X509_free(x);
  } else {
    // With no trusted roots nothing else may pass.
    Check(bool(e));
  }
  return 0;
}

#include "transport/security/reality/server_auth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "transport/security/tls13/hello.h"

namespace quarl::reality {

namespace {

constexpr size_t kSidSize = 32;
// Where the session id sits in a hello message: header (4), version (2), random (32), length (1).
constexpr size_t kSidOffset = 4 + 2 + 32 + 1;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string HkdfSha256(std::string_view secret, std::string_view salt, std::string_view info) {
  std::string out(32, '\0');
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t n = out.size();
  bool ok = pctx != nullptr && EVP_PKEY_derive_init(pctx) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, U(salt), int(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, U(secret), int(secret.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, U(info), int(info.size())) == 1 &&
            EVP_PKEY_derive(pctx, reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok || n != 32) return {};
  return out;
}

// AES-256-GCM open of ciphertext || tag.
bool Open(std::string_view key, std::string_view nonce, std::string_view sealed,
          std::string_view aad, std::string& plain) {
  if (sealed.size() < 16) return false;
  size_t len = sealed.size() - 16;
  plain.assign(len, '\0');
  std::string tag(sealed.substr(len));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  bool ok = c != nullptr &&
            EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, U(key), U(nonce)) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, U(aad), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, o, &n, U(sealed), int(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, o + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  ERR_clear_error();
  return ok;
}

// "x.y.z" as three bytes; false for anything else.
bool ParseVersion(std::string_view s, std::array<uint8_t, 3>& out) {
  size_t part = 0;
  int value = -1;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (value < 0 || part >= 3) return false;
      out[part++] = uint8_t(value);
      value = -1;
    } else if (s[i] >= '0' && s[i] <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (s[i] - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return part == 3;
}

}  // namespace

Result<HelloAuth> AuthenticateHello(const ServerSettings& s, std::string_view hello,
                                    int64_t now_ms) {
  using tls13::Reader;
  if (hello.size() < 4 || uint8_t(hello[0]) != 1) return Err(errors::New("not a client hello"));
  Reader r(hello.substr(4));
  uint16_t version = 0;
  std::string_view random, sid, suites, comp, exts;
  if (!r.U16(version) || !r.Bytes(32, random) || !r.Vec8(sid) || !r.Vec16(suites) ||
      !r.Vec8(comp) || !r.Vec16(exts) || !r.Empty()) {
    return Err(errors::New("malformed client hello"));
  }
  if (sid.size() != kSidSize) return Err(errors::New("session id is not 32 bytes"));
  std::string server_name;
  std::string_view share;
  bool tls13 = false;
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    if (!e.U16(t) || !e.Vec16(b)) return Err(errors::New("malformed client hello"));
    Reader br(b);
    std::string_view list;
    if (t == tls13::kExtServerName && br.Vec16(list)) {
      Reader l(list);
      uint8_t type = 0;
      std::string_view name;
      if (l.U8(type) && type == 0 && l.Vec16(name)) server_name = std::string(name);
    } else if (t == tls13::kExtKeyShare && br.Vec16(list)) {
      Reader l(list);
      uint16_t g = 0;
      std::string_view key;
      while (l.U16(g) && l.Vec16(key)) {
        if (g == tls13::kX25519 && key.size() == 32) share = key;
      }
    } else if (t == tls13::kExtSupportedVersions && br.Vec8(list)) {
      Reader l(list);
      uint16_t v = 0;
      while (l.U16(v)) tls13 = tls13 || v == 0x0304;
    }
  }
  if (!tls13) return Err(errors::New("not a TLS 1.3 hello"));
  if (!s.server_names.contains(server_name)) {
    return Err(errors::New("server name not in server_names: " + server_name));
  }
  if (share.empty()) return Err(errors::New("no X25519 key share"));

  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> ours(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(s.private_key),
                                   s.private_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(share), share.size()), EVP_PKEY_free);
  std::string shared(32, '\0');
  size_t n = shared.size();
  EVP_PKEY_CTX* d = ours ? EVP_PKEY_CTX_new(ours.get(), nullptr) : nullptr;
  bool ok = d != nullptr && peer && EVP_PKEY_derive_init(d) == 1 &&
            EVP_PKEY_derive_set_peer(d, peer.get()) == 1 &&
            EVP_PKEY_derive(d, reinterpret_cast<unsigned char*>(shared.data()), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(d);
  ERR_clear_error();
  if (!ok || std::all_of(shared.begin(), shared.end(), [](char c) { return c == 0; })) {
    return Err(errors::New("no shared key"));
  }
  HelloAuth auth;
  auth.auth_key = HkdfSha256(shared, random.substr(0, 20), "REALITY");
  OPENSSL_cleanse(shared.data(), shared.size());
  if (auth.auth_key.empty()) return Err(errors::New("no shared key"));
  std::string aad(hello);
  std::fill(aad.begin() + kSidOffset, aad.begin() + kSidOffset + kSidSize, '\0');
  std::string plain;
  if (!Open(auth.auth_key, random.substr(20, 12), sid, aad, plain) || plain.size() != 16) {
    return Err(errors::New("session id does not open"));
  }
  std::copy_n(plain.begin(), 3, auth.client_version.begin());
  auth.unix_time = uint32_t(uint8_t(plain[4])) << 24 | uint32_t(uint8_t(plain[5])) << 16 |
                   uint32_t(uint8_t(plain[6])) << 8 | uint8_t(plain[7]);
  std::copy_n(plain.begin() + 8, kShortIdSize, auth.short_id.begin());
  auth.server_name = server_name;

  std::array<uint8_t, 3> bound{};
  if (!s.min_client_ver.empty() &&
      (!ParseVersion(s.min_client_ver, bound) || auth.client_version < bound)) {
    return Err(errors::New("client version below min_client_ver"));
  }
  if (!s.max_client_ver.empty() &&
      (!ParseVersion(s.max_client_ver, bound) || auth.client_version > bound)) {
    return Err(errors::New("client version above max_client_ver"));
  }
  if (s.max_time_diff.count() != 0) {
    int64_t diff = now_ms - int64_t(auth.unix_time) * 1000;
    if (diff < 0) diff = -diff;
    if (diff > s.max_time_diff.count())
      return Err(errors::New("client time off by more than max_time_diff"));
  }
  if (!s.short_ids.contains(auth.short_id)) return Err(errors::New("short id not in short_ids"));
  return auth;
}

Result<std::shared_ptr<const tls13::CertifiedKey>> AuthCertificate(std::string_view auth_key,
                                                                   std::string_view name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return Err(errors::New("REALITY: no Ed25519 key"));
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  ASN1_INTEGER_set(X509_get_serialNumber(x),
                   long(serial[0] & 0x7f) << 24 | serial[1] << 16 | serial[2] << 8 | serial[3]);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  std::string cn = name.empty() ? std::string("reality") : std::string(name);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, U(cn), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  unsigned char pub[32];
  size_t pl = sizeof pub;
  unsigned char mac[64];
  unsigned int ml = 0;
  bool ok =
      len > 64 && EVP_PKEY_get_raw_public_key(key, pub, &pl) == 1 && pl == 32 &&
      HMAC(EVP_sha512(), auth_key.data(), int(auth_key.size()), pub, pl, mac, &ml) != nullptr &&
      ml == 64;
  auto ck = std::make_shared<tls13::CertifiedKey>();
  if (ok) {
    // The Ed25519 signature is the last 64 bytes of the certificate.
    std::memcpy(der + len - 64, mac, 64);
    ck->chain = {std::string(reinterpret_cast<char*>(der), size_t(len))};
  }
  OPENSSL_free(der);
  ERR_clear_error();
  if (!ok) return Err(errors::New("REALITY: failed to make the certificate"));
  ck->key = std::move(owned);
  return std::shared_ptr<const tls13::CertifiedKey>(std::move(ck));
}

std::shared_ptr<tls13::ServerConfig> AuthServerConfig(const ServerSettings& s,
                                                      const HelloAuth& auth) {
  auto c = std::make_shared<tls13::ServerConfig>();
  c->alpn = s.next_protos;
  c->key_log = s.key_log;
  c->fallback_schemes = {0x0807};
  std::string key = auth.auth_key;
  std::string name = auth.server_name;
  c->get_certificate = [key, name](const tls13::ClientHelloInfo&) {
    return AuthCertificate(key, name);
  };
  return c;
}

}  // namespace quarl::reality

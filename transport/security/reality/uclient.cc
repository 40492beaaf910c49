#include "transport/security/reality/uclient.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "common/clock/clock.h"
#include "common/clock/timer.h"
#include "common/crypto/nonce.h"
#include "common/log/log.h"
#include "transport/security/engine.h"
#include "transport/security/tls13/fingerprint.h"
#include "transport/security/tls13/verify_name.h"

namespace quarl::reality {

namespace asio = boost::asio;

namespace {

// The scheme of an Ed25519 CertificateVerify, which a REALITY server signs with whatever the
// browser's hello listed.
constexpr uint16_t kEd25519Scheme = 0x0807;
constexpr size_t kSessionIdSize = 32;
// Where the session id sits in the encoded hello: message header (4), version (2), random (32),
// session id length (1).
constexpr size_t kSessionIdOffset = 39;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string Sha256Hkdf(std::string_view secret, std::string_view salt, std::string_view info,
                       size_t len) {
  std::string out(len, '\0');
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = pctx != nullptr && EVP_PKEY_derive_init(pctx) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                        int(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, reinterpret_cast<const unsigned char*>(secret.data()),
                                       int(secret.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        int(info.size())) == 1;
  size_t n = len;
  ok = ok && EVP_PKEY_derive(pctx, reinterpret_cast<unsigned char*>(out.data()), &n) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok || n != len) return {};
  return out;
}

// AES-256-GCM: ciphertext followed by the 16-byte tag.
std::string Seal(std::string_view key, std::string_view nonce, std::string_view plain,
                 std::string_view aad) {
  std::string out(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok =
      c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        int(aad.size())) == 1 &&
      EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        int(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return {};
  return out;
}

// Seals the session id into the hello: the version, the time and the short id, under AuthKey.
Error SealSessionId(tls13::ClientHello& hello, UConn& u, const RealityConfig& config,
                    const tls13::HelloID& id, const UClientOptions& opts) {
  hello.session_id.assign(kSessionIdSize, '\0');
  hello.Rebuild();
  std::string plain(kSessionIdSize, '\0');
  std::copy(kRealityClientVersion.begin(), kRealityClientVersion.end(), plain.begin());
  plain[3] = 0;
  uint32_t now = uint32_t(clock::UnixSeconds());
  plain[4] = char(now >> 24);
  plain[5] = char(now >> 16);
  plain[6] = char(now >> 8);
  plain[7] = char(now);
  const std::string& sid = config.short_id();
  std::copy_n(sid.begin(), std::min(sid.size(), kShortIdSize), plain.begin() + 8);

  const std::string& pub = config.public_key();
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), pub.size()));
  if (!peer) {
    ERR_clear_error();
    return errors::Wrap(
        "REALITY: failed to parse the public key: {}",
        errors::New(fmt::format("invalid X25519 public key of {} bytes", pub.size())));
  }
  std::string priv = hello.X25519PrivateKey();
  if (priv.empty()) {
    return errors::New(
        fmt::format("Current fingerprint {}{} does not support TLS 1.3, REALITY "
                    "handshake cannot establish.",
                    id.client, id.version));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> ours(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), priv.size()));
  std::string shared(32, '\0');
  size_t n = shared.size();
  EVP_PKEY_CTX* dctx = ours ? EVP_PKEY_CTX_new(ours.get(), nullptr) : nullptr;
  bool ok = dctx != nullptr && EVP_PKEY_derive_init(dctx) == 1 &&
            EVP_PKEY_derive_set_peer(dctx, peer.get()) == 1 &&
            EVP_PKEY_derive(dctx, reinterpret_cast<unsigned char*>(shared.data()), &n) == 1;
  EVP_PKEY_CTX_free(dctx);
  ERR_clear_error();
  // A low-order public key gives no secret (all zero): nothing to authenticate with.
  if (!ok || n != 32 || std::all_of(shared.begin(), shared.end(), [](char c) { return c == 0; })) {
    return errors::New("REALITY: SharedKey == nil");
  }
  u.AuthKey = Sha256Hkdf(shared, std::string_view(hello.random).substr(0, 20), "REALITY", 32);
  OPENSSL_cleanse(shared.data(), shared.size());
  if (u.AuthKey.size() != 32) return errors::New("REALITY: SharedKey == nil");

  if (opts.on_session_id) opts.on_session_id(std::string_view(plain).substr(0, 16));
  std::string sealed = Seal(u.AuthKey, std::string_view(hello.random).substr(20, 12),
                            std::string_view(plain).substr(0, 16), hello.Encoded());
  if (sealed.size() != kSessionIdSize) return errors::New("REALITY: failed to seal the session id");
  hello.session_id = sealed;
  hello.Rebuild();
  if (hello.Encoded().compare(kSessionIdOffset, kSessionIdSize, sealed) != 0) {
    return errors::New("REALITY: the hello has no room for the session id");
  }
  return Error();
}

Error VerifyChain(X509_STORE* roots, const std::vector<std::string_view>& der,
                  const std::string& name) {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  for (std::string_view d : der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(d.data());
    X509* x = d2i_X509(nullptr, &p, long(d.size()));
    if (x == nullptr || p != reinterpret_cast<const unsigned char*>(d.data()) + d.size()) {
      X509_free(x);
      ERR_clear_error();
      return errors::New("tls: failed to parse certificate from server");
    }
    certs.emplace_back(x);
  }
  if (certs.empty()) return errors::New("tls: failed to verify certificate: no certificate");
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i].get());
  int ok = 0;
  int code = X509_V_ERR_UNSPECIFIED;
  Error name_err;
  if (ctx != nullptr && untrusted != nullptr &&
      X509_STORE_CTX_init(ctx, roots, certs[0].get(), untrusted) == 1) {
    X509_STORE_CTX_set_default(ctx, "ssl_server");
    X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
    name_err = tls13::SetVerifyName(p, name);
    if (!name_err) {
      ok = X509_verify_cert(ctx);
      code = X509_STORE_CTX_get_error(ctx);
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (name_err) return name_err;
  if (ok != 1) {
    return errors::New(
        fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(code)));
  }
  return Error();
}

std::shared_ptr<X509_STORE> SystemRoots() {
  static auto* roots = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr) X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return new std::shared_ptr<X509_STORE>(s, tls13::X509StoreFree());
  }();
  return *roots;
}

}  // namespace

const Error& ErrInvalidConnection() {
  static const Error* e = new Error(
      errors::NewTyped(0, "REALITY: processed invalid connection", security::ErrConnHandedOver()));
  return *e;
}

Error UConn::VerifyPeerCertificate(const std::vector<std::string_view>& der_chain) {
  if (der_chain.empty()) return errors::New("tls: failed to verify certificate: no certificate");
  std::string_view leaf = der_chain.front();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, long(leaf.size())));
  if (cert && AuthKey.size() == 32) {
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key != nullptr && EVP_PKEY_is_a(key, "ED25519") == 1) {
      unsigned char pub[32];
      size_t pub_len = sizeof(pub);
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, cert.get());
      if (EVP_PKEY_get_raw_public_key(key, pub, &pub_len) == 1 && pub_len == 32 && sig != nullptr &&
          ASN1_STRING_length(sig) == 64) {
        unsigned char mac[64];
        unsigned int mac_len = 0;
        if (HMAC(EVP_sha512(), AuthKey.data(), int(AuthKey.size()), pub, pub_len, mac, &mac_len) !=
                nullptr &&
            mac_len == 64 && CRYPTO_memcmp(mac, ASN1_STRING_get0_data(sig), 64) == 0) {
          Verified = true;
          ERR_clear_error();
          return Error();
        }
      }
    }
  }
  ERR_clear_error();
  log::Warn("get a certificate from a non-reality server");
  std::shared_ptr<X509_STORE> store = roots ? roots : SystemRoots();
  if (!store) return errors::New("tls: failed to verify certificate: no roots");
  return VerifyChain(store.get(), der_chain, ServerName);
}

Result<std::shared_ptr<tls13::ClientConfig>> UClientConfig(const RealityConfig& config,
                                                           const std::shared_ptr<UConn>& uconn,
                                                           UClientOptions opts) {
  auto id = tls13::LookupFingerprint(config.fingerprint());
  if (!id) {
    return Err(errors::New("REALITY: failed to get fingerprint: " + config.fingerprint()));
  }
  auto shape = tls13::ShapeOf(*id);
  if (!shape) return Err(shape.error());
  auto c = std::make_shared<tls13::ClientConfig>();
  c->server_name = uconn->ServerName;
  c->alpn = shape->alpn;
  c->hello = std::move(shape->tmpl);
  c->alps_settings = {{"h2", tls13::ChromeH2Settings()}};
  // The callback verifies: the REALITY certificate is no chain at all.
  c->insecure_skip_verify = true;
  c->extra_verify_schemes = {kEd25519Scheme};
  c->key_log = KeyLogWriterFromConfig(config);
  std::weak_ptr<UConn> weak = uconn;
  c->verify_peer = [weak](const std::vector<std::string_view>& chain) {
    auto u = weak.lock();
    if (!u) return errors::New("REALITY: the handshake has ended");
    return u->VerifyPeerCertificate(chain);
  };
  c->on_hello = [weak, config, id = *id, opts](tls13::ClientHello& hello) {
    auto u = weak.lock();
    if (!u) return errors::New("REALITY: the handshake has ended");
    return SealSessionId(hello, *u, config, id, opts);
  };
  return c;
}

asio::awaitable<Result<std::shared_ptr<UConn>>> UClient(std::shared_ptr<buf::Conn> conn,
                                                        const RealityConfig& config,
                                                        net::Destination dest,
                                                        UClientOptions opts) {
  auto u = std::make_shared<UConn>();
  u->roots = opts.roots;
  u->ServerName = config.server_name();
  if (u->ServerName.empty()) u->ServerName = dest.address.String();
  auto cc = UClientConfig(config, u, opts);
  if (!cc) co_return Err(cc.error());
  u->Conn = tls13::Conn::Client(conn, std::move(*cc));
  // The handshake runs before the connection is handed on: no deadline of the protocol over it
  // bounds it, so it is bounded here.
  auto handshake = [u] { return u->Conn->Handshake(); };
  Error err = co_await security::HandshakeWithin(conn, handshake);
  if (err) co_return Err(err);
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("REALITY", log::F("localAddr", conn->LocalAddr().NetAddr()),
               log::F("verified", u->Verified));
  }
  if (u->Verified) co_return u;

  auto ex = co_await asio::this_coro::executor;
  auto id = tls13::LookupFingerprint(config.fingerprint());
  SpiderSettings s;
  s.server_name = u->ServerName;
  s.spider_x = config.spider_x();
  for (int i = 0; i < kSpiderYSize && i < config.spider_y_size(); ++i)
    s.spider_y[i] = config.spider_y(i);
  s.user_agent = id ? id->client : std::string();
  s.limits = opts.spider;
  s.paths = opts.paths;
  StartSpider(ex, u->Conn, std::move(s));
  int64_t delay = crypto::RandBetween(config.spider_y_size() > 8 ? config.spider_y(8) : 0,
                                      config.spider_y_size() > 9 ? config.spider_y(9) : 0);
  if (opts.on_delay) opts.on_delay();
  if (delay > 0) {
    clock::Timer t(ex, std::chrono::milliseconds(delay));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Err(ErrInvalidConnection());
}

}  // namespace quarl::reality

/*
 * Supplies the TLS 1.3 key exchanges, the HKDF steps and the running transcript hash on top of
 * OpenSSL. MakeKeyExchange turns a group number into a KeyExchange, whose Shared() secret goes
 * through HkdfExtract and then ExpandLabel to become keys. Transcript gives the hashes bound into
 * those keys; it can collect messages before the hash is known, but SetHash must come before any
 * sum. An empty `private_raw` asks for a fresh random key, and bytes given there fix it.
 */
#include "transport/security/tls13/keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <array>

#include "common/crypto/primitives/x25519.h"
#include "transport/security/tls13/hybrid.h"

namespace quarl::tls13 {

namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Holds the EVP_sha256 and EVP_sha384 functions themselves, not their results, which lets the
// table be constexpr.
constexpr std::array<Suite, 3> kSuites = {{
    {kAes128GcmSha256, EVP_sha256, 16, false},
    {kAes256GcmSha384, EVP_sha384, 32, false},
    {kChacha20Poly1305Sha256, EVP_sha256, 32, true},
}};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// The first derive call only asks for the length, the second fills the buffer. The 1 passed with
// the peer key has OpenSSL validate it, and every failure gives the same error.
Result<std::string> Derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Err(errors::New("tls: handshake: bad key share"));
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return Err(errors::New("tls: handshake: bad key share"));
  }
  out.resize(len);
  return out;
}

class X25519 final : public KeyExchange {
 public:
  explicit X25519(PkeyPtr k) : key_(std::move(k)) {
    // Read once and kept, since Public() returns a reference.
    pub_.resize(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub_.data()), &n);
  }
  uint16_t Group() const override { return kX25519; }
  const std::string& Public() const override { return pub_; }
  std::string PrivateRaw() const override {
    std::string out(32, '\0');
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  EVP_PKEY* Key() const override { return key_.get(); }
  Result<std::string> Shared(std::string_view peer) const override {
    // The peer's length is not looked at here but passed on; a result without a value becomes the
    // handshake error.
    auto shared = crypto::X25519Shared(key_.get(), {U(peer), peer.size()});
    if (!shared) return Err(errors::New("tls: handshake: bad key share"));
    return std::string(reinterpret_cast<const char*>(shared->data()), shared->size());
  }

 private:
  PkeyPtr key_;
  std::string pub_;
};

class Nist final : public KeyExchange {
 public:
  Nist(uint16_t group, PkeyPtr k, size_t scalar_len)
      : group_(group), key_(std::move(k)), scalar_len_(scalar_len) {
    // The call with no buffer gives the size of the encoded point, 65 bytes for an uncompressed
    // P-256 key. Shared() later uses this size as the length a peer must have.
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
    pub_.resize(n);
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                    reinterpret_cast<unsigned char*>(pub_.data()), n, &n);
  }
  uint16_t Group() const override { return group_; }
  const std::string& Public() const override { return pub_; }
  std::string PrivateRaw() const override {
    // Starting from null makes OpenSSL allocate the number, which is ours to free; BN_clear_free
    // also wipes it and accepts null.
    BIGNUM* bn = nullptr;
    std::string out(scalar_len_, '\0');
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1) {
      // Pads with zeros on the left, so a P-256 scalar with a zero top byte still gives 32 bytes.
      BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), int(out.size()));
    }
    BN_clear_free(bn);
    return out;
  }
  EVP_PKEY* Key() const override { return key_.get(); }
  Result<std::string> Shared(std::string_view peer) const override {
    // Only the uncompressed form is allowed in TLS 1.3.
    if (peer.size() != pub_.size() || peer.empty() || peer[0] != 4) {
      return Err(errors::New("tls: handshake: bad key share"));
    }
    PkeyPtr p(EVP_PKEY_new());
    // The empty key first needs the curve from our own key; only then can the peer's bytes be
    // decoded as a point on it.
    if (!p || EVP_PKEY_copy_parameters(p.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(p.get(), U(peer), peer.size()) != 1) {
      return Err(errors::New("tls: handshake: bad key share"));
    }
    return Derive(key_.get(), p.get());
  }

 private:
  uint16_t group_;
  PkeyPtr key_;
  size_t scalar_len_;
  std::string pub_;
};

// Builds a key pair from a private scalar alone. The public point is worked out as scalar times
// generator, as both go into the new key. Gives null if a step fails.
PkeyPtr NistFromScalar(const char* curve, int nid, std::string_view scalar) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  BIGNUM* priv = BN_bin2bn(U(scalar), int(scalar.size()), nullptr);
  EC_POINT* pt = g ? EC_POINT_new(g) : nullptr;
  PkeyPtr out;
  std::string pub;
  if (g && priv && pt && EC_POINT_mul(g, pt, priv, nullptr, nullptr, nullptr) == 1) {
    size_t n = EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    pub.resize(n);
    EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED,
                       reinterpret_cast<unsigned char*>(pub.data()), n, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    // The builder keeps pointers to `curve`, `priv` and `pub` and copies the data only in
    // OSSL_PARAM_BLD_to_param, so they must live until then.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* k = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params) == 1) {
      out.reset(k);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
  // Reached on failure too; these functions accept null.
  EC_POINT_free(pt);
  BN_clear_free(priv);
  EC_GROUP_free(g);
  return out;
}

}  // namespace

// Points into the static table, so there is nothing to free; an unknown id gives null.
const Suite* SuiteById(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), U(data), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// An empty input stands for a hash-length run of zeros, as TLS 1.3 wants where there is no salt or
// no pre-shared key.
std::string HkdfExtract(const EVP_MD* md, std::string_view salt, std::string_view ikm) {
  std::string zeros(size_t(EVP_MD_get_size(md)), '\0');
  if (salt.empty()) salt = zeros;
  if (ikm.empty()) ikm = zeros;
  return Hmac(md, salt, ikm);
}

// Builds the HkdfLabel structure, then runs HKDF-Expand. For "finished" with no context and len 32
// the info is 00 20, 0e (6 + 8 = 14), "tls13 finished", 00. The label with its prefix and the
// context each have a one-byte length, so neither may pass 255 bytes.
std::string ExpandLabel(const EVP_MD* md, std::string_view secret, std::string_view label,
                        std::string_view context, size_t len) {
  std::string info;
  info.push_back(char(len >> 8));
  info.push_back(char(len));
  info.push_back(char(6 + label.size()));
  info += "tls13 ";
  info += label;
  info.push_back(char(context.size()));
  info += context;
  std::string out;
  std::string t;
  // Each block takes in the one before it and a one-byte counter from 1, which limits `len` to 255
  // blocks. With SHA-256, 48 bytes take two blocks, 64 bytes, cut to 48.
  for (unsigned char i = 1; out.size() < len; ++i) {
    t = Hmac(md, secret, t + info + char(i));
    out += t;
  }
  out.resize(len);
  return out;
}

void Transcript::Add(std::string_view msg) {
  if (ctx_) {
    EVP_DigestUpdate(ctx_.get(), msg.data(), msg.size());
  } else {
    // The ClientHello is made before the server picks a suite, so its bytes wait here until the
    // hash is known.
    pending_ += msg;
  }
}

// Starts a new hash from the waiting messages. A second call drops what was hashed before, which
// RestartWithMessageHash relies on.
void Transcript::SetHash(const EVP_MD* md) {
  md_ = md;
  ctx_.reset(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  EVP_DigestUpdate(ctx_.get(), pending_.data(), pending_.size());
  pending_.clear();
}

std::string Transcript::SumWith(std::string_view more) const {
  // Finalising ends a context, so a copy is finalised and the running hash can go on; `more` goes
  // into the copy alone. ctx_ must already be set.
  std::unique_ptr<EVP_MD_CTX, CtxFree> c(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(c.get(), ctx_.get());
  if (!more.empty()) EVP_DigestUpdate(c.get(), more.data(), more.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c.get(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Transcript::Sum() const { return SumWith({}); }

// After a HelloRetryRequest, TLS 1.3 replaces the first ClientHello by a message of type 254
// holding its hash: fe 00 00 20 and 32 bytes for SHA-256. Call it while the transcript holds just
// that hello. The sum must be taken before SetHash throws the old state away.
void Transcript::RestartWithMessageHash() {
  std::string h = Sum();
  std::string msg;
  msg.push_back(char(254));
  msg.push_back(0);
  msg.push_back(0);
  msg.push_back(char(h.size()));
  msg += h;
  SetHash(md_);
  Add(msg);
}

Result<std::shared_ptr<KeyExchange>> MakeKeyExchange(uint16_t group, std::string_view private_raw) {
  switch (group) {
    case kX25519: {
      PkeyPtr k;
      if (private_raw.empty()) {
        k.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
      } else if (private_raw.size() == 32) {
        k.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(private_raw), 32));
      }
      // A private key of any length but 0 or 32 leaves `k` null and ends here too.
      if (!k) return Err(errors::New("tls: failed to make an X25519 key"));
      return std::shared_ptr<KeyExchange>(std::make_shared<X25519>(std::move(k)));
    }
    case kSecp256r1:
    case kSecp384r1:
    case kSecp521r1: {
      const char* curve = group == kSecp256r1 ? "P-256" : group == kSecp384r1 ? "P-384" : "P-521";
      int nid = group == kSecp256r1   ? NID_X9_62_prime256v1
                : group == kSecp384r1 ? NID_secp384r1
                                      : NID_secp521r1;
      // 521 bits round up to 66 bytes.
      size_t len = group == kSecp256r1 ? 32 : group == kSecp384r1 ? 48 : 66;
      PkeyPtr k;
      if (private_raw.empty()) {
        k.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
      } else {
        k = NistFromScalar(curve, nid, private_raw);
      }
      if (!k) return Err(errors::New(fmt::format("tls: failed to make a {} key", curve)));
      return std::shared_ptr<KeyExchange>(std::make_shared<Nist>(group, std::move(k), len));
    }
    case kX25519MLKEM768:
    case kX25519Kyber768Draft00:
      // Comes back into this function for the X25519 half, with kX25519, so the recursion is one
      // step deep.
      return MakeHybridKeyExchange(group, private_raw);
    default:
      return Err(errors::New(fmt::format("tls: no key exchange for group 0x{:04x}", group)));
  }
}

}  // namespace quarl::tls13

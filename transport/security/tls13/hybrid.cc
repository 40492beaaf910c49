/*
 * Pairs an X25519 exchange with a KEM of the 768 size and joins the two halves by plain
 * concatenation, leaving any mixing to the key schedule. The client makes its key with
 * MakeHybridKeyExchange, sends Public() and later gives the server's share to Shared(); the server
 * does its whole part in one call of AnswerHybridShare and keeps no state. Both sides take the
 * order of parts from X25519First and the KEM flavour from VariantOf, so these must stay in step
 * with the peer. The X25519 half comes from MakeKeyExchange, which in turn sends the hybrid groups
 * here.
 */
#include "transport/security/tls13/hybrid.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/crypto/primitives/mlkem.h"

namespace quarl::tls13 {

namespace mlkem = crypto::mlkem768;

namespace {

const uint8_t* U(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Whatever is not kX25519MLKEM768 maps to round 3, so callers must have passed IsHybridGroup
// first.
mlkem::Variant VariantOf(uint16_t group) {
  return group == kX25519MLKEM768 ? mlkem::Variant::kMlKem : mlkem::Variant::kKyberRound3;
}

// Whether the group's parts go X25519 first.
bool X25519First(uint16_t group) { return group == kX25519Kyber768Draft00; }

Error BadShare() { return errors::New("tls: handshake: bad key share"); }

class Hybrid final : public KeyExchange {
 public:
  // The key pair is worked out from the seed alone. The spans have fixed sizes, so `seed` must
  // already hold kSeedSize bytes; MakeHybridKeyExchange sees to that.
  Hybrid(uint16_t group, std::string seed, std::shared_ptr<KeyExchange> x25519)
      : group_(group), seed_(std::move(seed)), x25519_(std::move(x25519)) {
    std::string ek(mlkem::kEncapsKeySize, '\0');
    dk_.resize(mlkem::kDecapsKeySize);
    mlkem::KeyGen(std::span<const uint8_t, mlkem::kSeedSize>(U(seed_), mlkem::kSeedSize),
                  std::span<uint8_t, mlkem::kEncapsKeySize>(U(ek), mlkem::kEncapsKeySize),
                  std::span<uint8_t, mlkem::kDecapsKeySize>(U(dk_), mlkem::kDecapsKeySize),
                  VariantOf(group));
    pub_ = X25519First(group) ? x25519_->Public() + ek : ek + x25519_->Public();
  }
  ~Hybrid() override {
    // std::string does not clear its memory when freed, and OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(seed_.data(), seed_.size());
    OPENSSL_cleanse(dk_.data(), dk_.size());
  }
  uint16_t Group() const override { return group_; }
  const std::string& Public() const override { return pub_; }
  // The same layout that MakeHybridKeyExchange takes as `private_raw`, so the result can rebuild
  // this key.
  std::string PrivateRaw() const override {
    return X25519First(group_) ? x25519_->PrivateRaw() + seed_ : seed_ + x25519_->PrivateRaw();
  }
  // No single EVP_PKEY holds both halves, so users of Key() must be ready for null.
  EVP_PKEY* Key() const override { return nullptr; }
  Result<std::string> Shared(std::string_view peer) const override {
    // The length is all a client can check of a ciphertext.
    if (peer.size() != kHybridServerShareSize) return Err(BadShare());
    const bool x_first = X25519First(group_);
    // In the 1120 bytes the X25519 part sits at 1088..1119 for the ML-KEM-first group and at 0..31
    // for the draft. The exact size check above keeps these cuts and the fixed-size spans below in
    // range.
    std::string_view x_part = x_first ? peer.substr(0, 32) : peer.substr(mlkem::kCiphertextSize);
    std::string_view ct = x_first ? peer.substr(32) : peer.substr(0, mlkem::kCiphertextSize);
    auto x = x25519_->Shared(x_part);
    if (!x) return x;
    std::string k(mlkem::kSharedSize, '\0');
    // Nothing is reported for an altered ciphertext: k just comes out different from the server's.
    mlkem::Decaps(std::span<const uint8_t, mlkem::kDecapsKeySize>(U(dk_), mlkem::kDecapsKeySize),
                  std::span<const uint8_t, mlkem::kCiphertextSize>(U(ct), mlkem::kCiphertextSize),
                  std::span<uint8_t, mlkem::kSharedSize>(U(k), mlkem::kSharedSize),
                  VariantOf(group_));
    std::string out = x_first ? *x + k : k + *x;
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(x->data(), x->size());
    return out;
  }

 private:
  uint16_t group_;
  std::string seed_;
  std::string dk_;
  std::shared_ptr<KeyExchange> x25519_;
  std::string pub_;
};

}  // namespace

bool IsHybridGroup(uint16_t group) {
  return group == kX25519MLKEM768 || group == kX25519Kyber768Draft00;
}

Result<std::shared_ptr<KeyExchange>> MakeHybridKeyExchange(uint16_t group,
                                                           std::string_view private_raw) {
  if (!IsHybridGroup(group)) {
    return Err(errors::New(fmt::format("tls: no key exchange for group 0x{:04x}", group)));
  }
  std::string seed(mlkem::kSeedSize, '\0');
  // Stays empty when no private bytes are given, which makes MakeKeyExchange draw a fresh X25519
  // key.
  std::string_view x_raw;
  if (private_raw.empty()) {
    if (RAND_priv_bytes(U(seed), int(seed.size())) != 1) {
      return Err(errors::New("tls: failed to make an ML-KEM key"));
    }
  } else if (private_raw.size() == kHybridPrivateSize) {
    const bool x_first = X25519First(group);
    // Of the 96 bytes, the draft has the X25519 key at 0..31 and the seed at 32..95; the other
    // group has the seed at 0..63 and the key at 64..95.
    seed = std::string(x_first ? private_raw.substr(32) : private_raw.substr(0, mlkem::kSeedSize));
    x_raw = x_first ? private_raw.substr(0, 32) : private_raw.substr(mlkem::kSeedSize);
  } else {
    return Err(errors::New("tls: failed to make an ML-KEM key"));
  }
  QUARL_ASSIGN_OR_RETURN(auto x, MakeKeyExchange(kX25519, x_raw));
  return std::shared_ptr<KeyExchange>(
      std::make_shared<Hybrid>(group, std::move(seed), std::move(x)));
}

Result<HybridAnswer> AnswerHybridShare(uint16_t group, std::string_view client_share,
                                       std::string_view server_raw) {
  if (!IsHybridGroup(group)) {
    return Err(errors::New(fmt::format("tls: no key exchange for group 0x{:04x}", group)));
  }
  // Must come before the cuts below, which rely on the exact length.
  if (client_share.size() != kHybridClientShareSize) return Err(BadShare());
  if (!server_raw.empty() && server_raw.size() != 64) {
    return Err(errors::New("tls: failed to make an ML-KEM key"));
  }
  const bool x_first = X25519First(group);
  std::string_view ek =
      x_first ? client_share.substr(32) : client_share.substr(0, mlkem::kEncapsKeySize);
  std::string_view x_peer =
      x_first ? client_share.substr(0, 32) : client_share.substr(mlkem::kEncapsKeySize);
  std::string m(mlkem::kMessageSize, '\0');
  std::string_view x_raw;
  if (server_raw.empty()) {
    if (RAND_priv_bytes(U(m), int(m.size())) != 1) {
      return Err(errors::New("tls: failed to make an ML-KEM key"));
    }
  } else {
    m = std::string(x_first ? server_raw.substr(32) : server_raw.substr(0, 32));
    x_raw = x_first ? server_raw.substr(0, 32) : server_raw.substr(32);
  }
  // A new X25519 key is made for each answer unless `server_raw` fixes it.
  QUARL_ASSIGN_OR_RETURN(auto x, MakeKeyExchange(kX25519, x_raw));
  QUARL_ASSIGN_OR_RETURN(std::string x_shared, x->Shared(x_peer));
  std::string ct(mlkem::kCiphertextSize, '\0');
  std::string k(mlkem::kSharedSize, '\0');
  bool ok = mlkem::Encaps(
      std::span<const uint8_t, mlkem::kEncapsKeySize>(U(ek), mlkem::kEncapsKeySize),
      std::span<const uint8_t, mlkem::kMessageSize>(U(m), mlkem::kMessageSize),
      std::span<uint8_t, mlkem::kCiphertextSize>(U(ct), mlkem::kCiphertextSize),
      std::span<uint8_t, mlkem::kSharedSize>(U(k), mlkem::kSharedSize), VariantOf(group));
  // Wiped before `ok` is looked at, so a refused encapsulation key does not leave the message
  // behind.
  OPENSSL_cleanse(m.data(), m.size());
  if (!ok) return Err(BadShare());
  HybridAnswer a;
  a.share = x_first ? x->Public() + ct : ct + x->Public();
  a.shared = x_first ? x_shared + k : k + x_shared;
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(x_shared.data(), x_shared.size());
  return a;
}

}  // namespace quarl::tls13

#pragma once

// The TLS 1.3 key schedule (HKDF with the hash of the cipher suite), the cipher suites this client
// speaks, the running transcript hash, and the key exchanges of the groups it can offer.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace quarl::tls13 {

inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChacha20Poly1305Sha256 = 0x1303;

struct Suite {
  uint16_t id;
  const EVP_MD* (*md)();
  size_t key_len;
  bool chacha;
  size_t HashLen() const { return size_t(EVP_MD_get_size(md())); }
};
// The suite with this id, or null for one this client does not speak.
const Suite* SuiteById(uint16_t id);

std::string Digest(const EVP_MD* md, std::string_view data);
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data);
// HKDF-Extract; an empty salt or key stands for zeros of the hash's length.
std::string HkdfExtract(const EVP_MD* md, std::string_view salt, std::string_view ikm);
// HKDF-Expand-Label with the "tls13 " prefix.
std::string ExpandLabel(const EVP_MD* md, std::string_view secret, std::string_view label,
                        std::string_view context, size_t len);
// Derive-Secret: the label expanded over a transcript hash.
inline std::string DeriveSecret(const EVP_MD* md, std::string_view secret, std::string_view label,
                                std::string_view transcript_hash) {
  return ExpandLabel(md, secret, label, transcript_hash, size_t(EVP_MD_get_size(md)));
}

// The running hash of the handshake messages. Before the suite is known it keeps the messages
// themselves, since the hash is chosen by the server.
class Transcript {
 public:
  Transcript() = default;
  Transcript(Transcript&&) = default;
  Transcript& operator=(Transcript&&) = default;
  void Add(std::string_view msg);
  // Fixes the hash; what was added so far is hashed at once.
  void SetHash(const EVP_MD* md);
  // The hash of everything added so far (the running state is kept).
  std::string Sum() const;
  // The hash of everything added so far followed by `more`, without adding it.
  std::string SumWith(std::string_view more) const;
  const EVP_MD* Md() const { return md_; }
  // Replaces what was added by the synthetic message_hash message (after a retry request).
  void RestartWithMessageHash();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  const EVP_MD* md_ = nullptr;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  std::string pending_;
};

// Named groups.
inline constexpr uint16_t kSecp256r1 = 0x0017;
inline constexpr uint16_t kSecp384r1 = 0x0018;
inline constexpr uint16_t kSecp521r1 = 0x0019;
inline constexpr uint16_t kX25519 = 0x001d;
inline constexpr uint16_t kX448 = 0x001e;
inline constexpr uint16_t kX25519MLKEM768 = 0x11ec;
inline constexpr uint16_t kX25519Kyber768Draft00 = 0x6399;

// One side's ephemeral key for one group. The hybrid post-quantum groups are in hybrid.h.
class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  virtual uint16_t Group() const = 0;
  // The key share sent to the peer.
  virtual const std::string& Public() const = 0;
  // The private key in its raw form (32 bytes for X25519, the scalar for NIST curves).
  virtual std::string PrivateRaw() const = 0;
  // The private key (null for kinds that are not one libcrypto key).
  virtual EVP_PKEY* Key() const = 0;
  // The shared secret with the peer's key share.
  virtual Result<std::string> Shared(std::string_view peer) const = 0;
};

// A fresh key for `group`, or one made from `private_raw` when it is not empty (fixed keys for
// tests and replays; see hybrid.h for the hybrid groups' form); an error for a group without a key
// exchange here.
Result<std::shared_ptr<KeyExchange>> MakeKeyExchange(uint16_t group,
                                                     std::string_view private_raw = {});

}  // namespace quarl::tls13

#pragma once

// The ciphers the chunk streams seal with: AEADs (AES-GCM, ChaCha20-Poly1305) and AES stream
// modes, over OpenSSL's EVP and libgcrypt. ChaCha20-Poly1305 runs on libgcrypt, whose one-pass form
// is faster (OpenSSL's mode where libgcrypt refuses it); AES-GCM runs on whichever form is
// faster on this CPU (OpenSSL's, libgcrypt's, or libgcrypt's counter mode with a GHASH of our own).
// Each object keeps one keyed context for its whole life and only changes the nonce per message, so
// sealing a chunk costs no allocation and no key schedule. None of them is safe for concurrent use:
// one object serves one direction of one stream.

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::crypto {

// An authenticated cipher. `dst` of Seal needs plaintext.size() + Overhead() bytes and `dst` of
// Open ciphertext.size() - Overhead(); either may start where its input starts (in place), but
// must not overlap it otherwise.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual int NonceSize() const = 0;
  virtual int Overhead() const = 0;
  // The sealed bytes (ciphertext and tag), a prefix of `dst`.
  virtual Result<std::span<std::byte>> Seal(std::span<std::byte> dst,
                                            std::span<const std::byte> nonce,
                                            std::span<const std::byte> plaintext,
                                            std::span<const std::byte> additional_data) = 0;
  // Seal of the fragments joined, without joining them first: the plaintext goes straight from
  // where it lies (buffers of a stream) into `dst`, which must not overlap any fragment. This one
  // joins them in `dst` and seals in place; ciphers that can take a message in slices do better.
  virtual Result<std::span<std::byte>> SealGathered(
      std::span<std::byte> dst, std::span<const std::byte> nonce,
      std::span<const std::span<const std::byte>> fragments,
      std::span<const std::byte> additional_data);
  // The plaintext, a prefix of `dst`; ErrOpen() when the message is not authentic.
  virtual Result<std::span<std::byte>> Open(std::span<std::byte> dst,
                                            std::span<const std::byte> nonce,
                                            std::span<const std::byte> ciphertext,
                                            std::span<const std::byte> additional_data) = 0;
  // Open of the fragments joined (the tag may be split between them), into a `dst` that overlaps
  // none of them. This one joins them in `dst`, which then needs room for the tag too.
  virtual Result<std::span<std::byte>> OpenGathered(
      std::span<std::byte> dst, std::span<const std::byte> nonce,
      std::span<const std::span<const std::byte>> fragments,
      std::span<const std::byte> additional_data);
  // Seals the fragments joined where they lie: each holds its own ciphertext afterwards, and the
  // tag (Overhead() bytes) goes to `tag`, which overlaps none of them. This one joins them in a
  // block of its own and copies back; ciphers that take a message in slices do better.
  virtual Error SealInPlace(std::span<const std::byte> nonce,
                            std::span<const std::span<std::byte>> fragments,
                            std::span<const std::byte> additional_data, std::span<std::byte> tag);
  // Open of the fragments joined (the tag may be split between them) into the `dsts` one after
  // another, which together hold at least the plaintext and overlap no fragment, or are the
  // fragments themselves, each cut to the plaintext where the tag begins (opened in place); the
  // plaintext's length. This one joins them in a block of its own and copies out.
  virtual Result<size_t> OpenScattered(std::span<const std::span<std::byte>> dsts,
                                       std::span<const std::byte> nonce,
                                       std::span<const std::span<const std::byte>> fragments,
                                       std::span<const std::byte> additional_data);
};

// "cipher: message authentication failed": a sealed message that was cut, changed, or sealed
// with another key, nonce or additional data.
const Error& ErrOpen();

// The total length of the spans.
template <class Span>
size_t Total(std::span<const Span> spans) {
  size_t n = 0;
  for (auto s : spans) n += s.size();
  return n;
}

// Copies the fragments one after another to the front of `dst`; gives their total length, or the
// error `too_small` when they do not fit.
template <class Fragment>
Result<size_t> Gather(std::span<std::byte> dst, std::span<const Fragment> fragments,
                      const char* too_small) {
  size_t n = 0;
  for (auto fragment : fragments) {
    if (dst.size() < n + fragment.size()) return Err(errors::New(too_small));
    if (!fragment.empty()) std::memcpy(dst.data() + n, fragment.data(), fragment.size());
    n += fragment.size();
  }
  return n;
}

// Spreads `plain` over `dsts` in order; gives its length, or an error when they hold less.
Result<size_t> CopyScattered(std::span<const std::span<std::byte>> dsts,
                             std::span<const std::byte> plain);

// AES-GCM with the standard 12-byte nonce and 16-byte tag; keys of 16, 24 or 32 bytes. It runs on
// the library that is faster on this CPU (PreferredAesGcmBackend); the bytes are the same on both.
Result<std::shared_ptr<AEAD>> NewAesGcm(std::span<const std::byte> key);

// The libraries AES-GCM can run on.
// kGcryptGhash: libgcrypt's AES counter mode with the GHASH of ghash.h (x86_64 with AVX2 and
// VPCLMULQDQ only).
enum class AesGcmBackend { kOpenssl, kGcrypt, kGcryptGhash };
// The one NewAesGcm takes on this CPU, chosen once for the process.
AesGcmBackend PreferredAesGcmBackend();
// AES-GCM on the given library, for tests and benchmarks that hold the two against each other; an
// error when that library cannot run it here.
Result<std::shared_ptr<AEAD>> NewAesGcmOn(AesGcmBackend backend, std::span<const std::byte> key);
// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag.
Result<std::shared_ptr<AEAD>> NewChacha20Poly1305(std::span<const std::byte> key);

// A key stream applied to bytes. `dst` and `src` have the same length and are either the same
// bytes or do not overlap.
class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  virtual void XORKeyStream(std::span<std::byte> dst, std::span<const std::byte> src) = 0;
};

// An AES key that stream modes are built from (the key length picks AES-128, -192 or -256).
class AesBlock {
 public:
  static Result<AesBlock> New(std::span<const std::byte> key);
  AesBlock(AesBlock&&) noexcept = default;
  AesBlock& operator=(AesBlock&&) noexcept = default;
  ~AesBlock();

  static constexpr int kBlockSize = 16;
  std::span<const std::byte> Key() const { return key_; }

 private:
  explicit AesBlock(std::vector<std::byte> key) : key_(std::move(key)) {}
  std::vector<std::byte> key_;
};

// Builds a stream cipher from a block cipher and an IV of one block.
using StreamMaker = std::function<Result<std::shared_ptr<StreamCipher>>(
    const AesBlock& block, std::span<const std::byte> iv)>;

// The CFB (128-bit feedback) encrypter and decrypter.
Result<std::shared_ptr<StreamCipher>> NewCfbEncrypter(const AesBlock& block,
                                                      std::span<const std::byte> iv);
Result<std::shared_ptr<StreamCipher>> NewCfbDecrypter(const AesBlock& block,
                                                      std::span<const std::byte> iv);

Result<std::shared_ptr<StreamCipher>> NewAesStreamMethod(std::span<const std::byte> key,
                                                         std::span<const std::byte> iv,
                                                         const StreamMaker& maker);
// AES-CFB over the key and IV.
Result<std::shared_ptr<StreamCipher>> NewAesEncryptionStream(std::span<const std::byte> key,
                                                             std::span<const std::byte> iv);
Result<std::shared_ptr<StreamCipher>> NewAesDecryptionStream(std::span<const std::byte> key,
                                                             std::span<const std::byte> iv);

}  // namespace quarl::crypto

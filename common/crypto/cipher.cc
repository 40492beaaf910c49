#include "common/crypto/cipher.h"

#include <gcrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/bytespool/bytespool.h"
#include "common/crypto/cpu.h"
#include "common/crypto/ghash.h"

namespace quarl::crypto {
namespace {

enum CipherId : size_t {
  kAes128Gcm,
  kAes192Gcm,
  kAes256Gcm,
  kChacha20Poly1305,
  kAes128Cfb,
  kAes192Cfb,
  kAes256Cfb,
  kCipherCount,
};

// Fetching resolves the provider's implementation by name under a lock; done once for the
// process, not once per stream.
const EVP_CIPHER* Fetched(CipherId id) {
  static const std::array<EVP_CIPHER*, kCipherCount> all = [] {
    static constexpr std::array<const char*, kCipherCount> kNames = {
        "AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "ChaCha20-Poly1305",
        "AES-128-CFB", "AES-192-CFB", "AES-256-CFB"};
    std::array<EVP_CIPHER*, kCipherCount> a{};
    for (size_t i = 0; i < kCipherCount; ++i) a[i] = EVP_CIPHER_fetch(nullptr, kNames[i], nullptr);
    return a;
  }();
  return all[id];
}

constexpr int kAeadNonceSize = 12;
constexpr int kAeadTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::span<const std::byte> s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::span<std::byte> s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error InvalidKeySize(size_t n) {
  return errors::New(fmt::format("crypto/aes: invalid key size {}", n));
}

// A context holding the key schedule; later inits only change the nonce (or IV) and direction.
Result<CtxPtr> KeyedContext(const EVP_CIPHER* cipher, std::span<const std::byte> key, int enc,
                            std::span<const std::byte> iv = {}) {
  if (cipher == nullptr) return Err(errors::New("cipher not available in this OpenSSL"));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Err(errors::New("out of memory"));
  if (EVP_CipherInit_ex2(ctx.get(), cipher, U(key), iv.empty() ? nullptr : U(iv), enc, nullptr) !=
      1) {
    return Err(errors::New("cipher initialisation failed"));
  }
  return ctx;
}

// OpenSSL's own AEAD modes (AES-GCM, and ChaCha20-Poly1305 where libgcrypt's below is not
// available): one context, the nonce changed per message.
class EvpAeadEngine {
 public:
  explicit EvpAeadEngine(CtxPtr ctx) : ctx_(std::move(ctx)) {}

  bool Begin(std::span<const std::byte> nonce, std::span<const std::byte> ad, bool seal) {
    int len = 0;
    return EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, U(nonce), seal ? 1 : 0, nullptr) == 1 &&
           (ad.empty() || EVP_CipherUpdate(ctx_.get(), nullptr, &len, U(ad), int(ad.size())) == 1);
  }
  // Both modes are stream modes inside: an update puts out exactly what it takes in.
  bool Update(unsigned char* out, const unsigned char* in, size_t n) {
    int len = 0;
    return EVP_CipherUpdate(ctx_.get(), out, &len, in, int(n)) == 1 && size_t(len) == n;
  }
  bool SealTag(unsigned char* tag) {
    std::array<unsigned char, kAeadTagSize> none;  // the final step puts out nothing
    int len = 0;
    return EVP_CipherFinal_ex(ctx_.get(), none.data(), &len) == 1 && len == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag) == 1;
  }
  bool OpenTag(const unsigned char* tag) {
    std::array<unsigned char, kAeadTagSize> none;
    int len = 0;
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                               const_cast<unsigned char*>(tag)) == 1 &&
           EVP_CipherFinal_ex(ctx_.get(), none.data(), &len) == 1 && len == 0;
  }

 private:
  CtxPtr ctx_;
};

// libgcrypt, when the process may use it: initialised here unless something else in the process
// has done so already.
bool GcryptReady() {
  static const bool ready = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

struct GcryClose {
  void operator()(gcry_cipher_hd_t h) const noexcept { gcry_cipher_close(h); }
};
using GcryPtr = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, GcryClose>;

// A libgcrypt handle of `algo` in `mode` keyed with `key`; an error when libgcrypt is not usable or
// refuses the cipher (FIPS mode may).
Result<GcryPtr> GcryptKeyed(int algo, int mode, std::span<const std::byte> key) {
  if (!GcryptReady()) return Err(errors::New("libgcrypt not available"));
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, algo, mode, 0) != 0)
    return Err(errors::New("cipher not available in this libgcrypt"));
  GcryPtr owned(h);
  if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
    return Err(errors::New("cipher initialisation failed"));
  }
  return owned;
}

// Whether AES-GCM runs faster on libgcrypt than on OpenSSL on this CPU: the one place that decides.
// OpenSSL 3.0's AES-GCM is its stitched AES-NI loop, 128 bits at a time, on every x86_64 CPU;
// libgcrypt 1.10 runs AES 256 bits wide with VAES (and AVX2) and its GHASH with PCLMUL beside it.
// Measured on AMD Zen 3 (AVX2, VAES, VPCLMULQDQ, no AVX-512) through this file's AEAD
// (chunk_stream_bench BM_AesGcmSeal/Open, AES-128, medians of 7 on a shared machine), libgcrypt
// against OpenSSL in GB/s: a full TLS 1.3 record sealed 3.47 against 2.30 (1.5x) and opened 4.55
// against 3.60 (1.26x); a 16383-byte Shadowsocks chunk 3.38 / 2.32 and 4.51 / 3.48; an 8114-byte
// chunk 3.20 / 2.08 and 4.35 / 3.52; 1 KiB 1.85 / 0.97 and 2.91 / 1.60; a sealed 2-byte length in
// half the time (about 250 against 500 ns). AES-256 alike. Without VAES libgcrypt has no wide form
// and OpenSSL's stitched loop is the better one, so those CPUs keep OpenSSL. OpenSSL from 3.1 has a
// VAES form of its own for AVX-512, not measured here: with such an OpenSSL an AVX-512 CPU keeps
// it. Other architectures keep OpenSSL (on arm64 both use the ARMv8 crypto extensions; only
// correctness was checked there).
// On those CPUs libgcrypt's GHASH (PCLMUL, one 128-bit lane) was the larger part of its AES-GCM:
// in a TLS client's bulk upload it took 18.5% of the process against 10% for the VAES counter
// mode. Where AVX2 and VPCLMULQDQ are there too, AES-GCM takes that counter mode with the GHASH of
// ghash.h (GcryptCtrGhashEngine). Measured the same way (medians of 5 on a machine under load),
// libgcrypt's counter mode with our GHASH against libgcrypt's GCM in GB/s: a full TLS 1.3 record
// sealed 6.32 against 4.40 and opened 4.46 against 3.23; an 8114-byte chunk 6.29 / 3.67 and
// 6.09 / 3.71; 1 KiB 4.57 / 2.89 and 2.94 / 1.89; a sealed 2-byte length 145 against 213 ns. A
// loop of our own doing the AES (VAES) and the GHASH in one pass was slower than both apart on
// this CPU (AES and the carry-less multiplies share its vector units), and was dropped.
bool GcryptAesGcmFaster() {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !CpuHasVaes() || !__builtin_cpu_supports("vpclmulqdq")) {
    return false;
  }
  if (__builtin_cpu_supports("avx512f") && OpenSSL_version_num() >= 0x30100000L) return false;
  if (!GcryptReady()) return false;
  // libgcrypt takes its wide AES form only where it was built with it and the CPU and the kernel
  // allow it; it says so in its list of hardware features.
  char* list = gcry_get_config(0, "hwflist");
  if (list == nullptr) return false;
  const bool wide = std::strstr(list, ":intel-vaes-vpclmul:") != nullptr;
  gcry_free(list);
  return wide;
#else
  return false;
#endif
}

// An AEAD mode of libgcrypt: ChaCha20-Poly1305 (see NewChacha20Poly1305) or AES-GCM (see
// AesGcmOnGcrypt).
class GcryptAeadEngine {
 public:
  explicit GcryptAeadEngine(GcryPtr h) : h_(std::move(h)) {}

  bool Begin(std::span<const std::byte> nonce, std::span<const std::byte> ad, bool seal) {
    seal_ = seal;
    return gcry_cipher_reset(h_.get()) == 0 &&
           gcry_cipher_setiv(h_.get(), nonce.data(), nonce.size()) == 0 &&
           (ad.empty() || gcry_cipher_authenticate(h_.get(), ad.data(), ad.size()) == 0);
  }
  // Slices may be of any length; the key stream and the MAC carry on across them.
  bool Update(unsigned char* out, const unsigned char* in, size_t n) {
    const unsigned char* from = in == out ? nullptr : in;
    const size_t from_len = from == nullptr ? 0 : n;
    return (seal_ ? gcry_cipher_encrypt(h_.get(), out, n, from, from_len)
                  : gcry_cipher_decrypt(h_.get(), out, n, from, from_len)) == 0;
  }
  bool SealTag(unsigned char* tag) { return gcry_cipher_gettag(h_.get(), tag, kAeadTagSize) == 0; }
  // Compared in constant time by libgcrypt.
  bool OpenTag(const unsigned char* tag) {
    return gcry_cipher_checktag(h_.get(), tag, kAeadTagSize) == 0;
  }

 private:
  GcryPtr h_;
  bool seal_ = true;
};

// AES-GCM from libgcrypt's AES counter mode and the GHASH of ghash.h, for CPUs where libgcrypt's
// own GCM is held back by its GHASH (see GcryptAesGcmFaster). With a 12-byte nonce the counter
// block starts at nonce || 1 and no message of GCM's limit carries out of its low 32 bits, so
// libgcrypt's 128-bit counter runs exactly as GCM's 32-bit one.
class GcryptCtrGhashEngine {
 public:
  static Result<GcryptCtrGhashEngine> New(GcryPtr ctr) {
    // H, the encrypted zero block: the key stream of a zero counter over zeros.
    std::array<std::byte, 16> h{};
    if (gcry_cipher_setctr(ctr.get(), h.data(), h.size()) != 0 ||
        gcry_cipher_encrypt(ctr.get(), h.data(), h.size(), nullptr, 0) != 0) {
      return Err(errors::New("cipher initialisation failed"));
    }
    GcryptCtrGhashEngine e(std::move(ctr), std::make_unique<Ghash>(std::span(h)));
    OPENSSL_cleanse(h.data(), h.size());
    return e;
  }
  GcryptCtrGhashEngine(GcryptCtrGhashEngine&&) = default;
  ~GcryptCtrGhashEngine() { OPENSSL_cleanse(mask_.data(), mask_.size()); }

  bool Begin(std::span<const std::byte> nonce, std::span<const std::byte> ad, bool seal) {
    seal_ = seal;
    ad_len_ = ad.size();
    text_len_ = 0;
    std::array<std::byte, 16> counter{};
    std::memcpy(counter.data(), nonce.data(), nonce.size());
    counter[15] = std::byte{1};
    // The first counter block masks the tag; the message takes the ones after it.
    mask_.fill(std::byte{0});
    if (gcry_cipher_setctr(h_.get(), counter.data(), counter.size()) != 0 ||
        gcry_cipher_encrypt(h_.get(), mask_.data(), mask_.size(), nullptr, 0) != 0) {
      return false;
    }
    ghash_->Reset();
    ghash_->Update(ad);
    ghash_->Pad();
    return true;
  }
  bool Update(unsigned char* out, const unsigned char* in, size_t n) {
    const unsigned char* from = in == out ? nullptr : in;
    const size_t from_len = from == nullptr ? 0 : n;
    text_len_ += n;
    if (seal_) {
      if (gcry_cipher_encrypt(h_.get(), out, n, from, from_len) != 0) return false;
      ghash_->Update({reinterpret_cast<const std::byte*>(out), n});
      return true;
    }
    ghash_->Update({reinterpret_cast<const std::byte*>(in), n});
    return gcry_cipher_decrypt(h_.get(), out, n, from, from_len) == 0;
  }
  bool SealTag(unsigned char* tag) {
    Tag(tag);
    return true;
  }
  bool OpenTag(const unsigned char* tag) {
    std::array<unsigned char, kAeadTagSize> want;
    Tag(want.data());
    const bool ok = CRYPTO_memcmp(want.data(), tag, want.size()) == 0;
    OPENSSL_cleanse(want.data(), want.size());
    return ok;
  }

 private:
  GcryptCtrGhashEngine(GcryPtr h, std::unique_ptr<Ghash> ghash)
      : h_(std::move(h)), ghash_(std::move(ghash)) {}

  void Tag(unsigned char* out) {
    std::array<std::byte, 16> s;
    ghash_->Final(ad_len_, text_len_, s.data());
    for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i] ^ mask_[i]);
  }

  GcryPtr h_;  // AES in counter mode
  std::unique_ptr<Ghash> ghash_;
  std::array<std::byte, 16> mask_{};  // the encrypted first counter block
  size_t ad_len_ = 0;
  size_t text_len_ = 0;
  bool seal_ = true;
};

// An AEAD with a 12-byte nonce and a 16-byte tag over an engine that seals or opens one message
// in slices: Begin, Update for each slice, then SealTag or OpenTag.
template <class Engine>
class SlicedAead final : public AEAD {
 public:
  explicit SlicedAead(Engine engine) : engine_(std::move(engine)) {}

  int NonceSize() const override { return kAeadNonceSize; }
  int Overhead() const override { return kAeadTagSize; }

  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, std::span<const std::byte> nonce,
                                    std::span<const std::byte> plaintext,
                                    std::span<const std::byte> ad) override {
    return SealGathered(dst, nonce, {&plaintext, 1}, ad);
  }

  Result<std::span<std::byte>> SealGathered(std::span<std::byte> dst,
                                            std::span<const std::byte> nonce,
                                            std::span<const std::span<const std::byte>> fragments,
                                            std::span<const std::byte> ad) override {
    const size_t n = Total(fragments);
    if (Error e = StartSeal(nonce, n, ad, dst.size() >= n + kAeadTagSize)) return Err(e);
    // The fragments land one behind another.
    if (!UpdateWhole(U(dst), fragments, n)) return Err(errors::New("AEAD seal failed"));
    if (!engine_.SealTag(U(dst) + n)) return Err(errors::New("AEAD seal failed"));
    return dst.first(n + kAeadTagSize);
  }

  Result<std::span<std::byte>> Open(std::span<std::byte> dst, std::span<const std::byte> nonce,
                                    std::span<const std::byte> ciphertext,
                                    std::span<const std::byte> ad) override {
    return OpenGathered(dst, nonce, {&ciphertext, 1}, ad);
  }

  Result<std::span<std::byte>> OpenGathered(std::span<std::byte> dst,
                                            std::span<const std::byte> nonce,
                                            std::span<const std::span<const std::byte>> fragments,
                                            std::span<const std::byte> ad) override {
    std::array<unsigned char, kAeadTagSize> tag;
    auto started = StartOpen(nonce, fragments, ad, dst.size(), tag);
    if (!started) return Err(started.error());
    const size_t n = *started;
    if (!UpdateWhole(U(dst), fragments, n)) return Err(ErrOpen());
    if (!engine_.OpenTag(tag.data())) return Err(ErrOpen());
    return dst.first(n);
  }

  Error SealInPlace(std::span<const std::byte> nonce,
                    std::span<const std::span<std::byte>> fragments, std::span<const std::byte> ad,
                    std::span<std::byte> tag) override {
    if (Error e = StartSeal(nonce, Total(fragments), ad, tag.size() >= size_t(kAeadTagSize))) {
      return e;
    }
    for (auto fragment : fragments) {
      if (fragment.empty()) continue;
      if (!engine_.Update(U(fragment), U(fragment), fragment.size()))
        return errors::New("AEAD seal failed");
    }
    if (!engine_.SealTag(U(tag))) return errors::New("AEAD seal failed");
    return Error();
  }

  Result<size_t> OpenScattered(std::span<const std::span<std::byte>> dsts,
                               std::span<const std::byte> nonce,
                               std::span<const std::span<const std::byte>> fragments,
                               std::span<const std::byte> ad) override {
    std::array<unsigned char, kAeadTagSize> tag;
    auto started = StartOpen(nonce, fragments, ad, Total(dsts), tag);
    if (!started) return Err(started.error());
    const size_t n = *started;
    // Walks the sealed fragments and the destinations side by side, one update per overlap.
    size_t left = n;
    size_t d = 0;     // the destination being filled
    size_t d_at = 0;  // how much of it is filled
    for (auto fragment : fragments) {
      size_t at = 0;
      while (left > 0 && at < fragment.size()) {
        while (d_at == dsts[d].size()) {
          ++d;
          d_at = 0;
        }
        const size_t take = std::min({left, fragment.size() - at, dsts[d].size() - d_at});
        if (!engine_.Update(U(dsts[d]) + d_at, U(fragment) + at, take)) return Err(ErrOpen());
        at += take;
        d_at += take;
        left -= take;
      }
      if (left == 0) break;
    }
    if (!engine_.OpenTag(tag.data())) return Err(ErrOpen());
    return n;
  }

 private:
  // Runs the first `n` bytes of `fragments` through the engine into `out`, one behind another, in
  // updates of whole 64-byte blocks (counted from the message's start) but for the last: where a
  // fragment ends inside a block, that block is put together here first. An update that ends
  // inside a block leaves libgcrypt's ChaCha20-Poly1305 off its one-pass path for the rest of the
  // message, and a stream chunk is mostly two fragments (the tail of one read buffer and the head
  // of the next) split at no particular byte.
  bool UpdateWhole(unsigned char* out, std::span<const std::span<const std::byte>> fragments,
                   size_t n) {
    constexpr size_t kBlock = 64;  // ChaCha20's block; a multiple of AES's and Poly1305's
    std::array<unsigned char, kBlock> carry;
    size_t held = 0;  // bytes in `carry`
    size_t left = n;
    for (auto fragment : fragments) {
      const unsigned char* p = U(fragment);
      size_t len = std::min(left, fragment.size());
      left -= len;
      if (held > 0) {
        const size_t take = std::min(kBlock - held, len);
        if (take > 0) std::memcpy(carry.data() + held, p, take);
        held += take;
        p += take;
        len -= take;
        if (held < kBlock) continue;
        if (!engine_.Update(out, carry.data(), kBlock)) return false;
        out += kBlock;
        held = 0;
      }
      // The last fragment goes in whole; a middle one up to its last whole block.
      const size_t whole = left == 0 ? len : len - len % kBlock;
      if (whole > 0) {
        if (!engine_.Update(out, p, whole)) return false;
        out += whole;
      }
      // An empty fragment's pointer may be null, which memcpy must not see even for no bytes.
      if (len > whole) std::memcpy(carry.data(), p + whole, len - whole);
      held = len - whole;
      if (left == 0) break;
    }
    return held == 0 || engine_.Update(out, carry.data(), held);
  }

  // Checks the nonce and the sizes (`fits`: the destination has room for the sealed message) and
  // begins sealing `n` bytes.
  Error StartSeal(std::span<const std::byte> nonce, size_t n, std::span<const std::byte> ad,
                  bool fits) {
    if (nonce.size() != kAeadNonceSize) return errors::New("incorrect nonce length given to AEAD");
    if (n > size_t(INT_MAX) - kAeadTagSize || ad.size() > size_t(INT_MAX))
      return errors::New("message too large");
    if (!fits) return errors::New("seal destination too small");
    if (!engine_.Begin(nonce, ad, true)) return errors::New("AEAD seal failed");
    return Error();
  }

  // Checks the sizes against `room`, copies the tag out from behind the ciphertext (opened in
  // place, the plaintext may be written over where the tag lies) and begins opening; gives the
  // plaintext's length.
  Result<size_t> StartOpen(std::span<const std::byte> nonce,
                           std::span<const std::span<const std::byte>> fragments,
                           std::span<const std::byte> ad, size_t room,
                           std::array<unsigned char, kAeadTagSize>& tag) {
    if (nonce.size() != kAeadNonceSize)
      return Err(errors::New("incorrect nonce length given to AEAD"));
    const size_t total = Total(fragments);
    if (total < size_t(kAeadTagSize) || total > size_t(INT_MAX) || ad.size() > size_t(INT_MAX)) {
      return Err(ErrOpen());
    }
    const size_t n = total - kAeadTagSize;
    if (room < n) return Err(errors::New("open destination too small"));
    size_t off = 0;
    for (auto fragment : fragments) {
      const size_t end = off + fragment.size();
      if (end > n) {
        const size_t from = std::max(off, n);
        std::memcpy(tag.data() + (from - n), fragment.data() + (from - off), end - from);
      }
      off = end;
    }
    if (!engine_.Begin(nonce, ad, false)) return Err(ErrOpen());
    return n;
  }

  Engine engine_;
};

class EvpStream final : public StreamCipher {
 public:
  explicit EvpStream(CtxPtr ctx) : ctx_(std::move(ctx)) {}
  void XORKeyStream(std::span<std::byte> dst, std::span<const std::byte> src) override {
    // CFB carries its position inside the context, so slices continue one stream.
    size_t done = 0;
    while (done < src.size()) {
      const int n = int(std::min<size_t>(src.size() - done, INT_MAX / 2));
      int len = 0;
      EVP_CipherUpdate(ctx_.get(), U(dst) + done, &len, U(src) + done, n);
      done += size_t(n);
    }
  }

 private:
  CtxPtr ctx_;
};

Result<std::shared_ptr<StreamCipher>> NewCfb(const AesBlock& block, std::span<const std::byte> iv,
                                             int enc) {
  if (iv.size() != AesBlock::kBlockSize) {
    return Err(errors::New(fmt::format("IV length must equal block size: {}", iv.size())));
  }
  CipherId id;
  switch (block.Key().size()) {
    case 16:
      id = kAes128Cfb;
      break;
    case 24:
      id = kAes192Cfb;
      break;
    case 32:
      id = kAes256Cfb;
      break;
    default:
      return Err(InvalidKeySize(block.Key().size()));
  }
  QUARL_ASSIGN_OR_RETURN(CtxPtr ctx, KeyedContext(Fetched(id), block.Key(), enc, iv));
  return std::make_shared<EvpStream>(std::move(ctx));
}

}  // namespace

Result<std::span<std::byte>> AEAD::SealGathered(
    std::span<std::byte> dst, std::span<const std::byte> nonce,
    std::span<const std::span<const std::byte>> fragments,
    std::span<const std::byte> additional_data) {
  QUARL_ASSIGN_OR_RETURN(size_t n, Gather(dst, fragments, "seal destination too small"));
  return Seal(dst, nonce, dst.first(n), additional_data);
}

Result<std::span<std::byte>> AEAD::OpenGathered(
    std::span<std::byte> dst, std::span<const std::byte> nonce,
    std::span<const std::span<const std::byte>> fragments,
    std::span<const std::byte> additional_data) {
  QUARL_ASSIGN_OR_RETURN(size_t n, Gather(dst, fragments, "open destination too small"));
  return Open(dst, nonce, dst.first(n), additional_data);
}

Error AEAD::SealInPlace(std::span<const std::byte> nonce,
                        std::span<const std::span<std::byte>> fragments,
                        std::span<const std::byte> additional_data, std::span<std::byte> tag) {
  const size_t overhead = size_t(Overhead());
  if (tag.size() < overhead) return errors::New("seal destination too small");
  const size_t n = Total(fragments);
  bytespool::Block joined(n + overhead);
  std::span<std::byte> all = joined.Bytes().first(n + overhead);
  if (auto gathered = Gather(all, fragments, "seal destination too small"); !gathered) {
    return gathered.error();
  }
  auto sealed = Seal(all, nonce, all.first(n), additional_data);
  if (!sealed) return sealed.error();
  if (sealed->size() != n + overhead) return errors::New("AEAD seal failed");
  if (auto copied = CopyScattered(fragments, all.first(n)); !copied) return copied.error();
  std::memcpy(tag.data(), all.data() + n, overhead);
  return Error();
}

Result<size_t> AEAD::OpenScattered(std::span<const std::span<std::byte>> dsts,
                                   std::span<const std::byte> nonce,
                                   std::span<const std::span<const std::byte>> fragments,
                                   std::span<const std::byte> additional_data) {
  const size_t total = Total(fragments);
  bytespool::Block joined(total);
  std::span<std::byte> all = joined.Bytes().first(total);
  auto plain = OpenGathered(all, nonce, fragments, additional_data);
  if (!plain) return Err(plain.error());
  return CopyScattered(dsts, *plain);
}

Result<size_t> CopyScattered(std::span<const std::span<std::byte>> dsts,
                             std::span<const std::byte> plain) {
  if (Total(dsts) < plain.size()) return Err(errors::New("open destination too small"));
  size_t at = 0;
  for (auto dst : dsts) {
    const size_t take = std::min(dst.size(), plain.size() - at);
    if (take > 0) std::memcpy(dst.data(), plain.data() + at, take);
    at += take;
  }
  return plain.size();
}

const Error& ErrOpen() {
  static const Error e = errors::New("cipher: message authentication failed");
  return e;
}

Result<std::shared_ptr<AEAD>> NewAesGcmOn(AesGcmBackend backend, std::span<const std::byte> key) {
  CipherId id;
  int gcry_algo;
  switch (key.size()) {
    case 16:
      id = kAes128Gcm;
      gcry_algo = GCRY_CIPHER_AES128;
      break;
    case 24:
      id = kAes192Gcm;
      gcry_algo = GCRY_CIPHER_AES192;
      break;
    case 32:
      id = kAes256Gcm;
      gcry_algo = GCRY_CIPHER_AES256;
      break;
    default:
      return Err(InvalidKeySize(key.size()));
  }
  if (backend == AesGcmBackend::kGcryptGhash) {
    if (!Ghash::Supported()) return Err(errors::New("GHASH needs AVX2 and VPCLMULQDQ"));
    QUARL_ASSIGN_OR_RETURN(GcryPtr h, GcryptKeyed(gcry_algo, GCRY_CIPHER_MODE_CTR, key));
    QUARL_ASSIGN_OR_RETURN(GcryptCtrGhashEngine engine, GcryptCtrGhashEngine::New(std::move(h)));
    return std::make_shared<SlicedAead<GcryptCtrGhashEngine>>(std::move(engine));
  }
  if (backend == AesGcmBackend::kGcrypt) {
    QUARL_ASSIGN_OR_RETURN(GcryPtr h, GcryptKeyed(gcry_algo, GCRY_CIPHER_MODE_GCM, key));
    return std::make_shared<SlicedAead<GcryptAeadEngine>>(GcryptAeadEngine(std::move(h)));
  }
  QUARL_ASSIGN_OR_RETURN(CtxPtr ctx, KeyedContext(Fetched(id), key, 1));
  return std::make_shared<SlicedAead<EvpAeadEngine>>(EvpAeadEngine(std::move(ctx)));
}

AesGcmBackend PreferredAesGcmBackend() {
  static const AesGcmBackend preferred = !GcryptAesGcmFaster() ? AesGcmBackend::kOpenssl
                                         : Ghash::Supported()  ? AesGcmBackend::kGcryptGhash
                                                               : AesGcmBackend::kGcrypt;
  return preferred;
}

Result<std::shared_ptr<AEAD>> NewAesGcm(std::span<const std::byte> key) {
  const AesGcmBackend preferred = PreferredAesGcmBackend();
  if (preferred == AesGcmBackend::kGcryptGhash) {
    if (auto aead = NewAesGcmOn(AesGcmBackend::kGcryptGhash, key)) return aead;
  }
  if (preferred != AesGcmBackend::kOpenssl) {
    if (auto aead = NewAesGcmOn(AesGcmBackend::kGcrypt, key)) return aead;
    // A libgcrypt that refuses the mode (FIPS mode may) leaves OpenSSL's; a bad key is refused
    // there alike.
  }
  return NewAesGcmOn(AesGcmBackend::kOpenssl, key);
}

Result<std::shared_ptr<AEAD>> NewChacha20Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return Err(errors::New("chacha20poly1305: bad key length"));
  if (auto h = GcryptKeyed(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, key)) {
    return std::make_shared<SlicedAead<GcryptAeadEngine>>(GcryptAeadEngine(std::move(*h)));
  }
  // A libgcrypt that refuses ChaCha20 (FIPS mode) leaves OpenSSL's own mode, the slower one on
  // both architectures (see GcryptAeadEngine).
  QUARL_ASSIGN_OR_RETURN(CtxPtr ctx, KeyedContext(Fetched(kChacha20Poly1305), key, 1));
  return std::make_shared<SlicedAead<EvpAeadEngine>>(EvpAeadEngine(std::move(ctx)));
}

Result<AesBlock> AesBlock::New(std::span<const std::byte> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Err(InvalidKeySize(key.size()));
  return AesBlock(std::vector<std::byte>(key.begin(), key.end()));
}

AesBlock::~AesBlock() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::shared_ptr<StreamCipher>> NewCfbEncrypter(const AesBlock& block,
                                                      std::span<const std::byte> iv) {
  return NewCfb(block, iv, 1);
}

Result<std::shared_ptr<StreamCipher>> NewCfbDecrypter(const AesBlock& block,
                                                      std::span<const std::byte> iv) {
  return NewCfb(block, iv, 0);
}

Result<std::shared_ptr<StreamCipher>> NewAesStreamMethod(std::span<const std::byte> key,
                                                         std::span<const std::byte> iv,
                                                         const StreamMaker& maker) {
  QUARL_ASSIGN_OR_RETURN(AesBlock block, AesBlock::New(key));
  return maker(block, iv);
}

Result<std::shared_ptr<StreamCipher>> NewAesEncryptionStream(std::span<const std::byte> key,
                                                             std::span<const std::byte> iv) {
  return NewAesStreamMethod(key, iv, NewCfbEncrypter);
}

Result<std::shared_ptr<StreamCipher>> NewAesDecryptionStream(std::span<const std::byte> key,
                                                             std::span<const std::byte> iv) {
  return NewAesStreamMethod(key, iv, NewCfbDecrypter);
}

}  // namespace quarl::crypto

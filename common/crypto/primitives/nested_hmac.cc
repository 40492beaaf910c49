#include "common/crypto/primitives/nested_hmac.h"

#include <openssl/evp.h>

#include <memory>
#include <new>
#include <vector>

namespace quarl::crypto {
namespace {

constexpr size_t kBlockSize = 64;

// One instance of a level's hash function, fed in slices like any hash.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Update(std::span<const uint8_t> data) = 0;
  virtual Sha256Digest Final() = 0;
};

class Sha256Hasher final : public Hasher {
 public:
  Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  void Update(std::span<const uint8_t> data) override {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) throw std::bad_alloc();
  }
  Sha256Digest Final() override {
    Sha256Digest d;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &n) != 1 || n != d.size()) {
      throw std::bad_alloc();
    }
    return d;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::unique_ptr<Hasher> NewHasher(std::span<const std::span<const uint8_t>> keys);

// HMAC keyed with keys.back() over the hash function of the levels below it. Every time it needs
// a fresh instance of that function (the inner hash, the outer hash, hashing a long key) it makes
// a new one.
class HmacHasher final : public Hasher {
 public:
  explicit HmacHasher(std::span<const std::span<const uint8_t>> keys)
      : below_(keys.first(keys.size() - 1)) {
    std::span<const uint8_t> key = keys.back();
    Sha256Digest hashed_key;
    if (key.size() > kBlockSize) {
      auto h = NewHasher(below_);
      h->Update(key);
      hashed_key = h->Final();
      key = hashed_key;
    }
    std::fill(pad_.begin(), pad_.end(), 0);
    std::copy(key.begin(), key.end(), pad_.begin());
    std::array<uint8_t, kBlockSize> ipad;
    for (size_t i = 0; i < kBlockSize; ++i) ipad[i] = pad_[i] ^ 0x36;
    inner_ = NewHasher(below_);
    inner_->Update(ipad);
  }

  void Update(std::span<const uint8_t> data) override { inner_->Update(data); }

  Sha256Digest Final() override {
    Sha256Digest inner = inner_->Final();
    std::array<uint8_t, kBlockSize> opad;
    for (size_t i = 0; i < kBlockSize; ++i) opad[i] = pad_[i] ^ 0x5C;
    auto outer = NewHasher(below_);
    outer->Update(opad);
    outer->Update(inner);
    return outer->Final();
  }

 private:
  std::span<const std::span<const uint8_t>> below_;
  std::array<uint8_t, kBlockSize> pad_;  // the key, zero-padded to one block
  std::unique_ptr<Hasher> inner_;
};

std::unique_ptr<Hasher> NewHasher(std::span<const std::span<const uint8_t>> keys) {
  if (keys.empty()) return std::make_unique<Sha256Hasher>();
  return std::make_unique<HmacHasher>(keys);
}

}  // namespace

Sha256Digest NestedHmacSha256(std::span<const std::span<const uint8_t>> keys,
                              std::span<const uint8_t> message) {
  auto h = NewHasher(keys);
  h->Update(message);
  return h->Final();
}

Sha256Digest VMessKDF(std::span<const uint8_t> key,
                      std::span<const std::span<const uint8_t>> path) {
  // A header derivation has four path elements; keep those off the heap.
  constexpr size_t kInline = 8;
  std::array<std::span<const uint8_t>, kInline> small;
  std::vector<std::span<const uint8_t>> large;
  std::span<std::span<const uint8_t>> keys;
  if (path.size() + 1 <= kInline) {
    keys = std::span(small).first(path.size() + 1);
  } else {
    large.resize(path.size() + 1);
    keys = large;
  }
  keys[0] = AsBytes(kVMessKDFSalt);
  std::copy(path.begin(), path.end(), keys.begin() + 1);
  return NestedHmacSha256(keys, key);
}

Sha256Digest VMessKDF(std::span<const uint8_t> key,
                      std::initializer_list<std::span<const uint8_t>> path) {
  return VMessKDF(key, std::span(path.begin(), path.size()));
}

}  // namespace quarl::crypto

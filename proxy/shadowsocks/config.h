#pragma once

// The Shadowsocks account: the cipher, the master key derived from the password and the optional
// filter of salts already seen. One account serves every connection of a handler; it is only read
// after it is made, except the filter, which locks itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/crypto/auth.h"
#include "common/crypto/cipher.h"
#include "common/errors/errors.h"
#include "common/protocol/headers.h"
#include "i/user.h"

namespace quarl::shadowsocks {

// The values of the schema's cipher enum.
enum class CipherType : int32_t {
  kAes128Gcm = 0,
  kAes256Gcm = 1,
  kChacha20Poly1305 = 2,
  kNone = 3
};

using Key = std::span<const std::byte>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual int32_t KeySize() const = 0;
  // The salt size.
  virtual int32_t IVSize() const = 0;
  virtual bool IsAEAD() const = 0;
  // Streams that seal or open with a subkey of `key` and the salt `iv`.
  virtual Result<std::shared_ptr<buf::Writer>> NewEncryptionWriter(
      Key key, std::span<const std::byte> iv, std::shared_ptr<buf::Writer> writer) const = 0;
  virtual Result<std::shared_ptr<buf::Reader>> NewDecryptionReader(
      Key key, std::span<const std::byte> iv, std::shared_ptr<buf::Reader> reader) const = 0;
  virtual Result<std::shared_ptr<buf::ByteWriter>> NewEncryptionWriterIO(
      Key key, std::span<const std::byte> iv, std::shared_ptr<buf::ByteWriter> writer) const = 0;
  virtual Result<std::shared_ptr<buf::ByteReader>> NewDecryptionReaderIO(
      Key key, std::span<const std::byte> iv, std::shared_ptr<buf::ByteReader> reader) const = 0;
  // `b` holds the salt followed by the plaintext; the plaintext is sealed in place and the tag
  // appended.
  virtual Error EncodePacket(Key key, buf::Buffer& b) const = 0;
  // `b` holds one datagram; on success it is narrowed to the plaintext behind the salt.
  virtual Error DecodePacket(Key key, buf::Buffer& b) const = 0;
};

using AEADAuthCreator =
    std::function<Result<std::shared_ptr<crypto::AEAD>>(std::span<const std::byte> subkey)>;

class AEADCipher final : public Cipher {
 public:
  AEADCipher(int32_t key_bytes, int32_t iv_bytes, AEADAuthCreator creator)
      : key_bytes_(key_bytes), iv_bytes_(iv_bytes), creator_(std::move(creator)) {}

  int32_t KeySize() const override { return key_bytes_; }
  int32_t IVSize() const override { return iv_bytes_; }
  bool IsAEAD() const override { return true; }
  Result<std::shared_ptr<buf::Writer>> NewEncryptionWriter(
      Key key, std::span<const std::byte> iv, std::shared_ptr<buf::Writer> writer) const override;
  Result<std::shared_ptr<buf::Reader>> NewDecryptionReader(
      Key key, std::span<const std::byte> iv, std::shared_ptr<buf::Reader> reader) const override;
  Result<std::shared_ptr<buf::ByteWriter>> NewEncryptionWriterIO(
      Key key, std::span<const std::byte> iv,
      std::shared_ptr<buf::ByteWriter> writer) const override;
  Result<std::shared_ptr<buf::ByteReader>> NewDecryptionReaderIO(
      Key key, std::span<const std::byte> iv,
      std::shared_ptr<buf::ByteReader> reader) const override;
  Error EncodePacket(Key key, buf::Buffer& b) const override;
  Error DecodePacket(Key key, buf::Buffer& b) const override;

  // An authenticator over the subkey of `key` for this salt, its nonce counting up from zero.
  Result<std::shared_ptr<crypto::AEADAuthenticator>> CreateAuthenticator(
      Key key, std::span<const std::byte> iv) const;

 private:
  int32_t key_bytes_;
  int32_t iv_bytes_;
  AEADAuthCreator creator_;
};

// Everything in the clear.
class NoneCipher final : public Cipher {
 public:
  int32_t KeySize() const override { return 0; }
  int32_t IVSize() const override { return 0; }
  bool IsAEAD() const override { return false; }
  Result<std::shared_ptr<buf::Writer>> NewEncryptionWriter(
      Key, std::span<const std::byte>, std::shared_ptr<buf::Writer> writer) const override {
    return writer;
  }
  Result<std::shared_ptr<buf::Reader>> NewDecryptionReader(
      Key, std::span<const std::byte>, std::shared_ptr<buf::Reader> reader) const override {
    return reader;
  }
  Result<std::shared_ptr<buf::ByteWriter>> NewEncryptionWriterIO(
      Key, std::span<const std::byte>, std::shared_ptr<buf::ByteWriter> writer) const override {
    return writer;
  }
  Result<std::shared_ptr<buf::ByteReader>> NewDecryptionReaderIO(
      Key, std::span<const std::byte>, std::shared_ptr<buf::ByteReader> reader) const override {
    return reader;
  }
  Error EncodePacket(Key, buf::Buffer&) const override { return Error(); }
  Error DecodePacket(Key, buf::Buffer&) const override { return Error(); }
};

// The cipher of a schema value; "Unsupported cipher." for any other.
Result<std::shared_ptr<const Cipher>> GetCipher(int32_t cipher_type);

// OpenSSL's EVP_BytesToKey with MD5, no salt and one round, cut at the first multiple of 16 bytes
// that reaches `key_size` (16 bytes for a size of 0).
std::vector<std::byte> PasswordToCipherKey(std::string_view password, int32_t key_size);

// HKDF with SHA-1 of the master key and the salt, info "ss-subkey", as long as the key.
Result<std::vector<std::byte>> DeriveSubkey(Key key, std::span<const std::byte> salt);

// Remembers what it was shown.
class GeneralizedReplayFilter {
 public:
  virtual ~GeneralizedReplayFilter() = default;
  // True when `data` was not seen before; it is remembered from then on.
  virtual bool Check(std::span<const std::byte> data) = 0;
  virtual int64_t Interval() const = 0;
};

// A ring of Bloom filters: salts are added to the current filter, and once it has taken more than
// its share the next one is cleared and takes over, so the oldest salts are forgotten first and
// memory stays fixed.
class BloomRing final : public GeneralizedReplayFilter {
 public:
  static constexpr int kSlots = 10;
  static constexpr int64_t kCapacity = 1'000'000;
  static constexpr double kFalsePositiveRate = 1e-6;

  BloomRing(int slots = kSlots, int64_t capacity = kCapacity,
            double false_positive_rate = kFalsePositiveRate);

  bool Check(std::span<const std::byte> data) override;
  int64_t Interval() const override { return 9999999; }

 private:
  struct Filter {
    std::vector<uint64_t> bits;
    int64_t count = 0;
  };
  bool Test(const Filter& f, uint64_t h1, uint64_t h2) const;
  void Add(Filter& f, uint64_t h1, uint64_t h2);

  std::mutex mu_;
  std::vector<Filter> filters_;
  size_t current_ = 0;
  int64_t per_filter_;
  uint64_t bit_count_;
  int hashes_;
};

class MemoryAccount final : public protocol::Account {
 public:
  MemoryAccount(std::shared_ptr<const i::User> user, std::shared_ptr<const Cipher> cipher,
                std::vector<std::byte> key, std::shared_ptr<GeneralizedReplayFilter> filter,
                bool reduced_iv_entropy)
      : user_(std::move(user)),
        cipher_(std::move(cipher)),
        key_(std::move(key)),
        replay_filter_(std::move(filter)),
        reduced_iv_entropy_(reduced_iv_entropy) {}

  const std::shared_ptr<const i::User>& User() const noexcept { return user_; }
  const Cipher& GetCipher() const noexcept { return *cipher_; }
  Key KeyBytes() const noexcept { return key_; }
  bool ReducedIVEntropy() const noexcept { return reduced_iv_entropy_; }
  const std::shared_ptr<GeneralizedReplayFilter>& ReplayFilter() const noexcept {
    return replay_filter_;
  }

  // "IV is not unique" when the filter has seen the salt; none without a filter.
  Error CheckIV(std::span<const std::byte> iv) const;
  bool Equals(const protocol::Account& other) const override;

 private:
  std::shared_ptr<const i::User> user_;
  std::shared_ptr<const Cipher> cipher_;
  std::vector<std::byte> key_;
  std::shared_ptr<GeneralizedReplayFilter> replay_filter_;
  bool reduced_iv_entropy_;
};

// "failed to get cipher: %w" for an unknown cipher. The filter is made only with `iv_check`.
Result<std::shared_ptr<MemoryAccount>> NewMemoryAccount(std::shared_ptr<const i::User> user,
                                                        int32_t cipher_type,
                                                        bool reduced_iv_entropy, bool iv_check);

// Replaces the first six bytes by printable characters drawn with a generator seeded by their
// CRC-32, so that a salt's start looks like text.
void RemapToPrintable(std::span<std::byte> six);

}  // namespace quarl::shadowsocks

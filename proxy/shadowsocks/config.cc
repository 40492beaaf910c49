#include "proxy/shadowsocks/config.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "common/crypto/nonce.h"
#include "common/crypto/primitives/checksum.h"

namespace quarl::shadowsocks {

namespace {

// The most payload one chunk of a stream may carry (its length field has 14 bits).
constexpr int32_t kMaxPayload = 0x3FFF;

// Uniform table of 92 printable characters: every letter and digit, and the punctuation marks
// but the double quote and the backslash, which need escaping in most text formats.
constexpr std::string_view kPrintable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "!#$%&'()*+,-./:;<=>?@[]^_`{|}~";
static_assert(kPrintable.size() == 92);

std::shared_ptr<crypto::AEADAuthenticator> Authenticator(std::shared_ptr<crypto::AEAD> aead) {
  return std::make_shared<crypto::AEADAuthenticator>(std::move(aead),
                                                     crypto::GenerateInitialAEADNonce());
}

uint64_t Fnv(std::span<const std::byte> data, uint64_t basis) {
  return crypto::Fnv1a64(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                         basis);
}

}  // namespace

Result<std::shared_ptr<crypto::AEADAuthenticator>> AEADCipher::CreateAuthenticator(
    Key key, std::span<const std::byte> iv) const {
  auto subkey = DeriveSubkey(key.first(std::min<size_t>(key.size(), key_bytes_)), iv);
  if (!subkey) return Err(subkey.error());
  auto aead = creator_(*subkey);
  OPENSSL_cleanse(subkey->data(), subkey->size());
  if (!aead) return Err(aead.error());
  return Authenticator(std::move(*aead));
}

Result<std::shared_ptr<buf::Writer>> AEADCipher::NewEncryptionWriter(
    Key key, std::span<const std::byte> iv, std::shared_ptr<buf::Writer> writer) const {
  auto auth = CreateAuthenticator(key, iv);
  if (!auth) return Err(auth.error());
  auto size = std::make_shared<crypto::AEADChunkSizeParser>(*auth);
  // Chunks up to the format's payload limit rather than a pooled buffer's: when a read brings more
  // than one buffer, half the seals (each chunk costs two, its length and its payload).
  const int32_t max_chunk = size->SizeBytes() + kMaxPayload + (*auth)->Overhead();
  return std::static_pointer_cast<buf::Writer>(
      crypto::NewAuthenticationWriter(*auth, std::move(size), std::move(writer),
                                      crypto::TransferType::kStream, nullptr, max_chunk));
}

Result<std::shared_ptr<buf::Reader>> AEADCipher::NewDecryptionReader(
    Key key, std::span<const std::byte> iv, std::shared_ptr<buf::Reader> reader) const {
  auto auth = CreateAuthenticator(key, iv);
  if (!auth) return Err(auth.error());
  auto size = std::make_shared<crypto::AEADChunkSizeParser>(*auth);
  return std::static_pointer_cast<buf::Reader>(std::make_shared<crypto::AuthenticationReader>(
      *auth, std::move(size), crypto::AnyReader(std::move(reader)).Buffered(),
      crypto::TransferType::kStream));
}

Result<std::shared_ptr<buf::ByteWriter>> AEADCipher::NewEncryptionWriterIO(
    Key key, std::span<const std::byte> iv, std::shared_ptr<buf::ByteWriter> writer) const {
  auto auth = CreateAuthenticator(key, iv);
  if (!auth) return Err(auth.error());
  auto size = std::make_shared<crypto::AEADChunkSizeParser>(*auth);
  const int32_t max_chunk = size->SizeBytes() + kMaxPayload + (*auth)->Overhead();
  return std::static_pointer_cast<buf::ByteWriter>(
      crypto::NewAuthenticationWriterIO(*auth, std::move(size), std::move(writer),
                                        crypto::TransferType::kStream, nullptr, max_chunk));
}

Result<std::shared_ptr<buf::ByteReader>> AEADCipher::NewDecryptionReaderIO(
    Key key, std::span<const std::byte> iv, std::shared_ptr<buf::ByteReader> reader) const {
  auto auth = CreateAuthenticator(key, iv);
  if (!auth) return Err(auth.error());
  auto size = std::make_shared<crypto::AEADChunkSizeParser>(*auth);
  return std::static_pointer_cast<buf::ByteReader>(crypto::NewAuthenticationReaderIO(
      *auth, std::move(size), std::move(reader), crypto::TransferType::kStream));
}

Error AEADCipher::EncodePacket(Key key, buf::Buffer& b) const {
  if (b.Len() < iv_bytes_) return errors::New("insufficient data: " + std::to_string(b.Len()));
  auto auth = CreateAuthenticator(key, b.Bytes().first(iv_bytes_));
  if (!auth) return auth.error();
  const int32_t overhead = (*auth)->Overhead();
  if (b.Available() < overhead) return errors::New("buffer too small");
  std::span<std::byte> plain = b.Bytes().subspan(iv_bytes_);
  std::span<std::byte> dst(plain.data(), plain.size() + overhead);
  auto sealed = (*auth)->Seal(dst, plain);
  if (!sealed) return sealed.error();
  b.Extend(overhead);
  return Error();
}

Error AEADCipher::DecodePacket(Key key, buf::Buffer& b) const {
  if (b.Len() <= iv_bytes_) return errors::New("insufficient data: " + std::to_string(b.Len()));
  auto auth = CreateAuthenticator(key, b.Bytes().first(iv_bytes_));
  if (!auth) return auth.error();
  if (b.Len() - iv_bytes_ < (*auth)->Overhead()) return crypto::ErrOpen();
  std::span<std::byte> sealed = b.Bytes().subspan(iv_bytes_);
  auto plain = (*auth)->Open(sealed, sealed);
  if (!plain) return plain.error();
  b.Advance(iv_bytes_);
  b.Truncate(int32_t(plain->size()));
  return Error();
}

Result<std::shared_ptr<const Cipher>> GetCipher(int32_t cipher_type) {
  switch (static_cast<CipherType>(cipher_type)) {
    case CipherType::kAes128Gcm:
      return std::make_shared<const AEADCipher>(
          16, 16, [](std::span<const std::byte> k) { return crypto::NewAesGcm(k); });
    case CipherType::kAes256Gcm:
      return std::make_shared<const AEADCipher>(
          32, 32, [](std::span<const std::byte> k) { return crypto::NewAesGcm(k); });
    case CipherType::kChacha20Poly1305:
      return std::make_shared<const AEADCipher>(
          32, 32, [](std::span<const std::byte> k) { return crypto::NewChacha20Poly1305(k); });
    case CipherType::kNone:
      return std::make_shared<const NoneCipher>();
  }
  return Err(errors::New("Unsupported cipher."));
}

std::vector<std::byte> PasswordToCipherKey(std::string_view password, int32_t key_size) {
  std::vector<std::byte> key;
  unsigned char digest[MD5_DIGEST_LENGTH];
  std::vector<unsigned char> input;
  do {
    input.assign(
        key.empty()
            ? nullptr
            : reinterpret_cast<const unsigned char*>(key.data()) + key.size() - MD5_DIGEST_LENGTH,
        key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data()) + key.size());
    input.insert(input.end(), password.begin(), password.end());
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
    const auto* d = reinterpret_cast<const std::byte*>(digest);
    key.insert(key.end(), d, d + MD5_DIGEST_LENGTH);
  } while (int32_t(key.size()) < key_size);
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(digest, sizeof(digest));
  return key;
}

Result<std::vector<std::byte>> DeriveSubkey(Key key, std::span<const std::byte> salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Err(errors::New("hkdf is not available"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!kctx) return Err(errors::New("hkdf is not available"));
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::byte*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::byte*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info) - 1),
      OSSL_PARAM_construct_end()};
  std::vector<std::byte> out(key.size());
  const int ok =
      EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return Err(errors::New("hkdf failed"));
  return out;
}

BloomRing::BloomRing(int slots, int64_t capacity, double false_positive_rate)
    : filters_(std::max(slots, 1)) {
  per_filter_ = std::max<int64_t>(capacity / int64_t(filters_.size()), 1);
  const double ln2 = std::log(2.0);
  const double bits = -double(per_filter_) * std::log(false_positive_rate) / (ln2 * ln2);
  bit_count_ = std::max<uint64_t>(uint64_t(std::ceil(bits)), 64);
  hashes_ = std::max(1, int(std::round(bits / double(per_filter_) * ln2)));
  for (Filter& f : filters_) f.bits.assign((bit_count_ + 63) / 64, 0);
}

bool BloomRing::Test(const Filter& f, uint64_t h1, uint64_t h2) const {
  for (int i = 0; i < hashes_; ++i) {
    const uint64_t bit = (h1 + uint64_t(i) * h2) % bit_count_;
    if (!(f.bits[bit / 64] & (uint64_t(1) << (bit % 64)))) return false;
  }
  return true;
}

void BloomRing::Add(Filter& f, uint64_t h1, uint64_t h2) {
  for (int i = 0; i < hashes_; ++i) {
    const uint64_t bit = (h1 + uint64_t(i) * h2) % bit_count_;
    f.bits[bit / 64] |= uint64_t(1) << (bit % 64);
  }
  ++f.count;
}

bool BloomRing::Check(std::span<const std::byte> data) {
  const uint64_t h1 = Fnv(data, crypto::kFnv64OffsetBasis);
  // An odd step visits distinct bits for every index.
  const uint64_t h2 = Fnv(data, 0x9E3779B97F4A7C15ull) | 1;
  std::lock_guard lock(mu_);
  for (const Filter& f : filters_) {
    if (Test(f, h1, h2)) return false;
  }
  // A filter takes its share and one more before the ring moves on.
  if (filters_[current_].count > per_filter_) {
    current_ = (current_ + 1) % filters_.size();
    Filter& next = filters_[current_];
    std::fill(next.bits.begin(), next.bits.end(), 0);
    next.count = 0;
  }
  Add(filters_[current_], h1, h2);
  return true;
}

Error MemoryAccount::CheckIV(std::span<const std::byte> iv) const {
  if (!replay_filter_) return Error();
  if (!replay_filter_->Check(iv)) return errors::New("IV is not unique");
  return Error();
}

bool MemoryAccount::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o && std::ranges::equal(o->key_, key_);
}

Result<std::shared_ptr<MemoryAccount>> NewMemoryAccount(std::shared_ptr<const i::User> user,
                                                        int32_t cipher_type,
                                                        bool reduced_iv_entropy, bool iv_check) {
  auto cipher = GetCipher(cipher_type);
  if (!cipher) return Err(errors::Wrap("failed to get cipher: {}", cipher.error()));
  std::vector<std::byte> key =
      PasswordToCipherKey(user ? user->Secret() : std::string(), (*cipher)->KeySize());
  std::shared_ptr<GeneralizedReplayFilter> filter;
  if (iv_check) filter = std::make_shared<BloomRing>();
  return std::make_shared<MemoryAccount>(std::move(user), std::move(*cipher), std::move(key),
                                         std::move(filter), reduced_iv_entropy);
}

void RemapToPrintable(std::span<std::byte> six) {
  const uint32_t seed =
      crypto::Crc32(std::span(reinterpret_cast<const uint8_t*>(six.data()), six.size()));
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> pick(0, kPrintable.size() - 1);
  for (std::byte& b : six) b = std::byte(kPrintable[pick(gen)]);
}

}  // namespace quarl::shadowsocks

/*
 * Seals and opens the token of a server's Retry with OpenSSL's AES-256-GCM. SealRetryToken packs
 * the time and the two ids, encrypts them behind a nonce from the caller's `random` and appends
 * the tag. OpenRetryToken checks the size, then the tag, then parses, then judges the age, so no
 * field is used before the tag has matched. The two share nothing but the byte layout, which has
 * to change in both together.
 */
#include "transport/quic/endpoint/retry_token.h"

#include <openssl/evp.h>

#include <memory>

namespace quarl::quic::endpoint {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Counts from the clock's own epoch, so sealing and opening must read the same clock; fractions of
// a millisecond are dropped.
int64_t Millis(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

const Error& ErrInvalidRetryToken() {
  static const Error e = errors::New("quic: invalid retry token");
  return e;
}
const Error& ErrRetryTokenExpired() {
  static const Error e = errors::New("quic: retry token expired");
  return e;
}

std::string SealRetryToken(std::span<const uint8_t, 32> key, std::string_view address,
                           const RetryToken& t, clock::TimePoint now,
                           const std::function<void(std::span<uint8_t>)>& random) {
  std::string plain;
  uint64_t ms = uint64_t(Millis(now));
  for (int i = 7; i >= 0; --i) plain.push_back(char(ms >> (8 * i)));
  for (const wire::ConnectionId* id : {&t.original_dcid, &t.retry_scid}) {
    plain.push_back(char(id->size()));
    plain.append(reinterpret_cast<const char*>(id->Span().data()), id->size());
  }
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  // GCM breaks down if a nonce repeats under one key, so `random` has to give different bytes on
  // each call.
  random(std::span<uint8_t>(o, kNonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // An update without an output buffer feeds the address as additional data, which must come
  // before the plaintext. The nonce length is not set because 12 bytes is GCM's default.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(address.data()),
                        int(address.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                        int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), o + kNonce + plain.size()) !=
          1) {
    // An empty string is the one sign of failure; the caller has to check for it.
    return {};
  }
  return out;
}

Result<RetryToken> OpenRetryToken(std::span<const uint8_t, 32> key, std::string_view address,
                                  wire::Bytes token, clock::TimePoint now,
                                  clock::Duration lifetime) {
  // Time, and two ids of at least their length bytes.
  if (token.size() < kNonce + 8 + 2 + kTag || token.size() > kNonce + 8 + 42 + kTag) {
    return Err(ErrInvalidRetryToken());
  }
  // Between 10 and 50 after the check above (78 - 12 - 16 = 50), so the decrypted bytes fit in
  // `plain`.
  size_t sealed = token.size() - kNonce - kTag;
  std::array<uint8_t, 64> plain{};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  std::array<uint8_t, kTag> tag{};
  std::copy(token.end() - kTag, token.end(), tag.begin());
  // The plaintext is written before DecryptFinal compares the tag, so `plain` must not be read
  // until this whole chain has succeeded.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), token.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(address.data()),
                        int(address.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, token.data() + kNonce, int(sealed)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    return Err(ErrInvalidRetryToken());
  }
  uint64_t ms = 0;
  for (size_t i = 0; i < 8; ++i) ms = (ms << 8) | plain[i];
  size_t at = 8;
  RetryToken t;
  for (wire::ConnectionId* id : {&t.original_dcid, &t.retry_scid}) {
    if (at >= sealed) return Err(ErrInvalidRetryToken());
    size_t n = plain[at++];
    if (n > wire::kMaxConnectionIdLen || at + n > sealed) return Err(ErrInvalidRetryToken());
    *id = wire::ConnectionId(wire::Bytes(plain.data() + at, n));
    at += n;
  }
  if (at != sealed) return Err(ErrInvalidRetryToken());
  // A negative age means an issue time ahead of `now` and counts as expired. An age equal to the
  // lifetime still opens: with 10 s, 10000 ms passes and 10001 ms does not.
  int64_t age = Millis(now) - int64_t(ms);
  if (age < 0 || age > std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count()) {
    return Err(ErrRetryTokenExpired());
  }
  return t;
}

}  // namespace quarl::quic::endpoint

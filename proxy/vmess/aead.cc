/*
 * Builds the sealed VMess request header and the key-derivation and AES-128-GCM helpers it rests
 * on. SealVMessAEADHeader draws the time and the random bytes from Entropy and hands them to
 * SealVMessAEADHeaderWith, which adds no randomness of its own, so equal arguments give equal
 * bytes. That function makes the auth id first, because the id then feeds the derivation of both
 * keys and both nonces and is the additional data of both seals. No state is shared between calls;
 * errors come back as Result, and a failed block cipher call throws std::bad_alloc.
 */
#include "proxy/vmess/aead.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "common/crypto/cipher.h"
#include "common/crypto/primitives/checksum.h"
#include "common/protocol/id.h"
#include "common/rand/rand.h"

namespace quarl::vmess {

namespace {

std::span<const std::byte> AsStd(std::span<const uint8_t> s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The cast to unsigned keeps the shifts plain for a negative time too. The shift runs 56, 48, down
// to 0, so a time of 258 is written as six zero bytes, then 01 02.
void PutBE64(uint8_t* p, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}

void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One AES-128 block, no chaining.
Key16 EncryptBlock(const Key16& key, const Key16& block) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Key16 out{};
  int n = 0;
  // With padding off, one full 16-byte block comes out of EVP_EncryptUpdate whole and nothing
  // stays pending, so there is no EVP_EncryptFinal_ex call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), int(block.size())) != 1) {
    throw std::bad_alloc();  // only an allocation failure makes a fixed-size ECB call fail
  }
  return out;
}

}  // namespace

Entropy DefaultEntropy() {
  return Entropy{[](std::span<uint8_t> out) { return rand::CryptoFill(out); },
                 [] { return protocol::NowTime(); }};
}

crypto::Sha256Digest KDF(std::span<const uint8_t> key,
                         std::initializer_list<std::span<const uint8_t>> path) {
  return crypto::VMessKDF(key, path);
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  auto d = KDF(key, path);
  Key16 out;
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

std::array<uint8_t, 12> KDF12(std::span<const uint8_t> key,
                              std::initializer_list<std::span<const uint8_t>> path) {
  // KDF16 and KDF12 cut the same digest from its front, so with one path the nonce would equal the
  // first 12 bytes of the key. Callers must give the key and the nonce different labels.
  auto d = KDF(key, path);
  std::array<uint8_t, 12> out;
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

Key16 CreateAuthID(const Key16& cmd_key, int64_t time, std::array<uint8_t, 4> random) {
  Key16 plain{};
  PutBE64(plain.data(), time);
  std::memcpy(plain.data() + 8, random.data(), 4);
  // The checksum covers bytes 0 to 11, the time and the random part, so both must be in place
  // before this line.
  PutBE32(plain.data() + 12, crypto::Crc32(std::span<const uint8_t>(plain.data(), 12)));
  return EncryptBlock(KDF16(cmd_key, {crypto::AsBytes(kAuthIDEncryptionLabel)}), plain);
}

Result<std::vector<uint8_t>> GcmSeal(const Key16& key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> plaintext,
                                     std::span<const uint8_t> additional_data) {
  auto aead = crypto::NewAesGcm(AsStd(key));
  if (!aead) return Err(aead.error());
  // GCM keeps the plaintext's length and appends a 16-byte tag: the 2-byte header length seals to
  // 18 bytes.
  std::vector<uint8_t> out(plaintext.size() + 16);
  auto sealed = (*aead)->Seal(std::as_writable_bytes(std::span(out)), AsStd(nonce),
                              AsStd(plaintext), AsStd(additional_data));
  if (!sealed) return Err(sealed.error());
  return out;
}

Result<std::vector<uint8_t>> GcmOpen(const Key16& key, std::span<const uint8_t> nonce,
                                     std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> additional_data) {
  // Anything shorter than the tag cannot open, and the subtraction below would wrap to a huge
  // size. Exactly 16 bytes is allowed and stands for an empty plaintext.
  if (sealed.size() < 16) return Err(crypto::ErrOpen());
  auto aead = crypto::NewAesGcm(AsStd(key));
  if (!aead) return Err(aead.error());
  std::vector<uint8_t> out(sealed.size() - 16);
  auto opened = (*aead)->Open(std::as_writable_bytes(std::span(out)), AsStd(nonce), AsStd(sealed),
                              AsStd(additional_data));
  if (!opened) return Err(opened.error());
  return out;
}

Result<std::vector<uint8_t>> SealVMessAEADHeaderWith(const Key16& cmd_key,
                                                     std::span<const uint8_t> header, int64_t time,
                                                     std::array<uint8_t, 4> auth_random,
                                                     std::array<uint8_t, 8> nonce) {
  // The length travels in two bytes, so 65535 is the largest that fits; a 300-byte header is
  // written as 01 2C.
  if (header.size() > 0xFFFF) return Err(errors::New("header too long"));
  const Key16 auth_id = CreateAuthID(cmd_key, time, auth_random);
  const std::span<const uint8_t> id(auth_id), n(nonce);
  const uint8_t len[2] = {uint8_t(header.size() >> 8), uint8_t(header.size())};

  // The auth id and the nonce are part of each derivation path, so keys change from header to
  // header, and the four labels keep the length's key and nonce apart from the header's.
  auto sealed_len =
      GcmSeal(KDF16(cmd_key, {crypto::AsBytes("VMess Header AEAD Key_Length"), id, n}),
              KDF12(cmd_key, {crypto::AsBytes("VMess Header AEAD Nonce_Length"), id, n}), len, id);
  if (!sealed_len) return Err(sealed_len.error());
  auto sealed_header =
      GcmSeal(KDF16(cmd_key, {crypto::AsBytes("VMess Header AEAD Key"), id, n}),
              KDF12(cmd_key, {crypto::AsBytes("VMess Header AEAD Nonce"), id, n}), header, id);
  if (!sealed_header) return Err(sealed_header.error());

  std::vector<uint8_t> out;
  // 58 is 16 for the auth id, 2 + 16 for the sealed length, 8 for the nonce and 16 for the
  // header's tag; a 100-byte header gives 158 bytes.
  out.reserve(header.size() + 58);
  out.insert(out.end(), auth_id.begin(), auth_id.end());
  out.insert(out.end(), sealed_len->begin(), sealed_len->end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed_header->begin(), sealed_header->end());
  return out;
}

Result<std::vector<uint8_t>> SealVMessAEADHeader(const Key16& cmd_key,
                                                 std::span<const uint8_t> header,
                                                 const Entropy& entropy) {
  // The order of draws is fixed: time, four bytes, then eight. With a seeded source, swapping the
  // two random draws would change the output.
  const int64_t now = entropy.now();
  std::array<uint8_t, 4> auth_random;
  if (Error e = entropy.random(auth_random)) return Err(e);
  std::array<uint8_t, 8> nonce;
  if (Error e = entropy.random(nonce)) return Err(e);
  return SealVMessAEADHeaderWith(cmd_key, header, now, auth_random, nonce);
}

}  // namespace quarl::vmess

#pragma once

// Test helpers: the key schedule and sealing done with OpenSSL's own calls, apart from the code
// under test, so that the bytes the client writes can be checked against an independent result.

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarl::shadowsocks::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes MasterKey(const std::string& password, int key_size) {
  Bytes key(size_t(key_size), 0);
  if (EVP_BytesToKey(key_size == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), EVP_md5(), nullptr,
                     reinterpret_cast<const unsigned char*>(password.data()), int(password.size()),
                     1, key.data(), nullptr) <= 0) {
    throw std::runtime_error("EVP_BytesToKey");
  }
  return key;
}

// HKDF through the EVP_PKEY interface (the code under test uses EVP_KDF).
inline Bytes Subkey(const Bytes& key, const Bytes& salt) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(key.size());
  size_t len = out.size();
  const std::string info = "ss-subkey";
  const bool ok =
      EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha1()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), int(salt.size())) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), int(key.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(info.data()),
                                  int(info.size())) > 0 &&
      EVP_PKEY_derive(pctx, out.data(), &len) > 0;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) throw std::runtime_error("hkdf");
  return out;
}

inline const EVP_CIPHER* AeadOf(int cipher_type) {
  switch (cipher_type) {
    case 0:
      return EVP_aes_128_gcm();
    case 1:
      return EVP_aes_256_gcm();
    default:
      return EVP_chacha20_poly1305();
  }
}

inline Bytes Nonce(uint64_t n) {
  Bytes nonce(12, 0);
  for (int i = 0; i < 8; ++i) nonce[size_t(i)] = uint8_t(n >> (8 * i));
  return nonce;
}

// Seals `plain` with the subkey and the nonce number `n`: ciphertext followed by the 16-byte tag.
inline Bytes Seal(int cipher_type, const Bytes& subkey, uint64_t n, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes nonce = Nonce(n);
  Bytes out(plain.size() + 16);
  int len = 0;
  int fin = 0;
  bool ok = EVP_EncryptInit_ex(c, AeadOf(cipher_type), nullptr, nullptr, nullptr) > 0 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) > 0 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, subkey.data(), nonce.data()) > 0 &&
            EVP_EncryptUpdate(c, out.data(), &len, plain.data(), int(plain.size())) > 0 &&
            EVP_EncryptFinal_ex(c, out.data() + len, &fin) > 0 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) > 0;
  EVP_CIPHER_CTX_free(c);
  if (!ok) throw std::runtime_error("seal");
  return out;
}

// Opens ciphertext and tag; false when it is not authentic.
inline bool Open(int cipher_type, const Bytes& subkey, uint64_t n, const uint8_t* sealed,
                 size_t sealed_len, Bytes& plain) {
  if (sealed_len < 16) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes nonce = Nonce(n);
  plain.assign(sealed_len - 16, 0);
  int len = 0;
  int fin = 0;
  Bytes tag(sealed + sealed_len - 16, sealed + sealed_len);
  bool ok = EVP_DecryptInit_ex(c, AeadOf(cipher_type), nullptr, nullptr, nullptr) > 0 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) > 0 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, subkey.data(), nonce.data()) > 0 &&
            EVP_DecryptUpdate(c, plain.data(), &len, sealed, int(sealed_len - 16)) > 0 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) > 0 &&
            EVP_DecryptFinal_ex(c, plain.data() + len, &fin) > 0;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The plaintext chunks of one direction of a stream (salt first), opened independently; stops at
// the first chunk that is incomplete. `ok` turns false on a chunk that is not authentic.
inline std::vector<Bytes> OpenChunks(int cipher_type, const Bytes& master, const Bytes& stream,
                                     bool& ok) {
  const size_t salt_len = cipher_type == 0 ? 16 : 32;
  ok = stream.size() >= salt_len;
  std::vector<Bytes> chunks;
  if (!ok) return chunks;
  Bytes salt(stream.begin(), stream.begin() + long(salt_len));
  Bytes sub = Subkey(master, salt);
  size_t at = salt_len;
  uint64_t n = 0;
  while (at + 18 <= stream.size()) {
    Bytes len_plain;
    if (!Open(cipher_type, sub, n, stream.data() + at, 18, len_plain)) {
      ok = false;
      return chunks;
    }
    const size_t len = size_t(len_plain[0]) << 8 | len_plain[1];
    if (at + 18 + len + 16 > stream.size()) break;
    Bytes payload;
    if (!Open(cipher_type, sub, n + 1, stream.data() + at + 18, len + 16, payload)) {
      ok = false;
      return chunks;
    }
    chunks.push_back(std::move(payload));
    at += 18 + len + 16;
    n += 2;
  }
  return chunks;
}

// One direction of a stream written independently: the salt, then each payload as a chunk.
inline Bytes SealStream(int cipher_type, const Bytes& master, const Bytes& salt,
                        const std::vector<Bytes>& payloads) {
  const Bytes sub = Subkey(master, salt);
  Bytes out = salt;
  uint64_t n = 0;
  for (const Bytes& p : payloads) {
    const Bytes len = Seal(cipher_type, sub, n++, {uint8_t(p.size() >> 8), uint8_t(p.size())});
    const Bytes body = Seal(cipher_type, sub, n++, p);
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

}  // namespace quarl::shadowsocks::testing

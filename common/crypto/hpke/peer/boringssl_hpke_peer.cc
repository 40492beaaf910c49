// A second, independent HPKE for the agreement test: BoringSSL's EVP_HPKE, in a program of its own
// because BoringSSL's symbols clash with OpenSSL's, which the rest of the tree links.
//
// Reads one case a line, fields in hex separated by spaces ("-" for empty):
//   aead_id private_key_r ephemeral_private_key info aad plaintext exporter_context export_length
//   other_enc other_ciphertext
// and writes one line for each:
//   public_key_r enc ciphertext_0 ciphertext_1 exported opened_other
// where the ciphertexts are the plaintext sealed twice (sequence numbers 0 and 1) to public_key_r
// with the given ephemeral key, and opened_other is other_ciphertext opened with private_key_r
// (sequence 0), or "FAIL". HPKE suite: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, the given AEAD.

#include <openssl/hpke.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool FromHex(const std::string& s, Bytes& out) {
  out.clear();
  if (s == "-") return true;
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

std::string ToHex(const uint8_t* p, size_t n) {
  if (n == 0) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

const EVP_HPKE_AEAD* Aead(unsigned id) {
  switch (id) {
    case 1:
      return EVP_hpke_aes_128_gcm();
    case 2:
      return EVP_hpke_aes_256_gcm();
    case 3:
      return EVP_hpke_chacha20_poly1305();
    default:
      return nullptr;
  }
}

bool RunCase(const std::string& line, std::string& out) {
  std::istringstream in(line);
  std::string aead_text, f[9];
  in >> aead_text;
  Bytes v[9];
  for (int i = 0; i < 9; ++i) {
    if (!(in >> f[i])) return false;
    if (i != 6 && !FromHex(f[i], v[i])) return false;
  }
  const EVP_HPKE_AEAD* aead = Aead(unsigned(std::stoul(aead_text)));
  const size_t export_len = std::stoul(f[6]);
  const Bytes& sk_r = v[0];
  const Bytes& sk_e = v[1];
  const Bytes& info = v[2];
  const Bytes& aad = v[3];
  const Bytes& pt = v[4];
  const Bytes& exp_ctx = v[5];
  const Bytes& other_enc = v[7];
  const Bytes& other_ct = v[8];
  if (aead == nullptr) return false;
  const EVP_HPKE_KEM* kem = EVP_hpke_x25519_hkdf_sha256();
  const EVP_HPKE_KDF* kdf = EVP_hpke_hkdf_sha256();

  bssl::ScopedEVP_HPKE_KEY key;
  if (!EVP_HPKE_KEY_init(key.get(), kem, sk_r.data(), sk_r.size())) return false;
  uint8_t pk_r[EVP_HPKE_MAX_PUBLIC_KEY_LENGTH];
  size_t pk_len = 0;
  if (!EVP_HPKE_KEY_public_key(key.get(), pk_r, &pk_len, sizeof pk_r)) return false;

  bssl::ScopedEVP_HPKE_CTX sender;
  uint8_t enc[EVP_HPKE_MAX_ENC_LENGTH];
  size_t enc_len = 0;
  if (!EVP_HPKE_CTX_setup_sender_with_seed_for_testing(sender.get(), enc, &enc_len, sizeof enc, kem,
                                                       kdf, aead, pk_r, pk_len, info.data(),
                                                       info.size(), sk_e.data(), sk_e.size())) {
    return false;
  }
  std::string cts[2];
  for (auto& ct_text : cts) {
    Bytes ct(pt.size() + EVP_HPKE_MAX_OVERHEAD);
    size_t ct_len = 0;
    if (!EVP_HPKE_CTX_seal(sender.get(), ct.data(), &ct_len, ct.size(), pt.data(), pt.size(),
                           aad.data(), aad.size())) {
      return false;
    }
    ct_text = ToHex(ct.data(), ct_len);
  }
  Bytes exported(export_len);
  if (!EVP_HPKE_CTX_export(sender.get(), exported.data(), exported.size(), exp_ctx.data(),
                           exp_ctx.size())) {
    return false;
  }

  std::string opened = "FAIL";
  bssl::ScopedEVP_HPKE_CTX recipient;
  if (EVP_HPKE_CTX_setup_recipient(recipient.get(), key.get(), kdf, aead, other_enc.data(),
                                   other_enc.size(), info.data(), info.size())) {
    Bytes plain(other_ct.size());
    size_t plain_len = 0;
    if (EVP_HPKE_CTX_open(recipient.get(), plain.data(), &plain_len, plain.size(), other_ct.data(),
                          other_ct.size(), aad.data(), aad.size())) {
      opened = ToHex(plain.data(), plain_len);
      if (plain_len == 0) opened = "-";
    }
  }

  out = ToHex(pk_r, pk_len) + " " + ToHex(enc, enc_len) + " " + cts[0] + " " + cts[1] + " " +
        ToHex(exported.data(), exported.size()) + " " + opened;
  return true;
}

}  // namespace

int main() {
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!RunCase(line, out)) {
      std::cout << "ERROR\n";
      continue;
    }
    std::cout << out << "\n";
  }
  return 0;
}

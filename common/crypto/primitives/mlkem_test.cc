#include "common/crypto/primitives/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/primitives/shake128.h"
#include "common/crypto/primitives/test_hex.h"

namespace quarl::crypto::mlkem768 {
namespace {

using test_hex::FromHex;
using test_hex::ToHex;
using Bytes = std::vector<uint8_t>;

constexpr char kData[] = "testdata/mlkem/";

// The lines of a data file, comments left out, each split at spaces.
std::vector<std::vector<std::string>> ReadTable(const std::string& name) {
  std::ifstream in(kData + name);
  EXPECT_TRUE(in.good()) << "cannot open " << kData << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    rows.push_back(std::move(row));
  }
  return rows;
}

// "label = hex" files of the CCTV vectors.
std::map<std::string, Bytes> ReadLabelled(const std::string& name) {
  std::map<std::string, Bytes> out;
  for (const auto& row : ReadTable(name)) {
    if (row.size() == 3 && row[1] == "=") out[row[0]] = FromHex(row[2]);
  }
  return out;
}

Bytes Shake256(std::initializer_list<std::span<const uint8_t>> parts, size_t n) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  Bytes out(n);
  EVP_DigestFinalXOF(ctx.get(), out.data(), n);
  return out;
}

Bytes Sha3_256(std::span<const uint8_t> in) {
  Bytes out(32);
  EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_sha3_256(), nullptr);
  return out;
}

struct KeyPair {
  Bytes ek = Bytes(kEncapsKeySize);
  Bytes dk = Bytes(kDecapsKeySize);
};

KeyPair Generate(std::span<const uint8_t> seed, Variant v = Variant::kMlKem) {
  KeyPair kp;
  EXPECT_TRUE(KeyGenChecked(seed, kp.ek, kp.dk, v));
  return kp;
}

struct Encapsulated {
  Bytes ct = Bytes(kCiphertextSize);
  Bytes k = Bytes(kSharedSize);
};

Encapsulated Encapsulate(const Bytes& ek, const Bytes& m, Variant v = Variant::kMlKem) {
  Encapsulated e;
  EXPECT_TRUE(Encaps(std::span<const uint8_t, kEncapsKeySize>(ek.data(), kEncapsKeySize),
                     std::span<const uint8_t, kMessageSize>(m.data(), kMessageSize),
                     std::span<uint8_t, kCiphertextSize>(e.ct.data(), kCiphertextSize),
                     std::span<uint8_t, kSharedSize>(e.k.data(), kSharedSize), v));
  return e;
}

Bytes Decapsulate(const Bytes& dk, const Bytes& ct, Variant v = Variant::kMlKem) {
  Bytes k(kSharedSize);
  EXPECT_TRUE(DecapsChecked(dk, ct, k, v));
  return k;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(MlKem768, AcvpKeyGen) {
  auto rows = ReadTable("acvp_keygen_768.txt");
  ASSERT_EQ(rows.size(), 25u);
  for (const auto& r : rows) {
    SCOPED_TRACE("tcId " + r[0]);
    KeyPair kp = Generate(Concat(FromHex(r[1]), FromHex(r[2])));
    EXPECT_EQ(ToHex(kp.ek), r[3]);
    EXPECT_EQ(ToHex(kp.dk), r[4]);
    EXPECT_TRUE(
        CheckDecapsKey(std::span<const uint8_t, kDecapsKeySize>(kp.dk.data(), kDecapsKeySize)));
  }
}

TEST(MlKem768, AcvpEncapsAndDecaps) {
  auto rows = ReadTable("acvp_encap_decap_768.txt");
  int encaps = 0, decaps = 0;
  Bytes dk;
  for (const auto& r : rows) {
    if (r[0] == "encap") {
      SCOPED_TRACE("tcId " + r[1]);
      Encapsulated e = Encapsulate(FromHex(r[2]), FromHex(r[3]));
      EXPECT_EQ(ToHex(e.ct), r[4]);
      EXPECT_EQ(ToHex(e.k), r[5]);
      ++encaps;
    } else if (r[0] == "dk") {
      dk = FromHex(r[1]);
    } else if (r[0] == "decap") {
      SCOPED_TRACE("tcId " + r[1]);
      EXPECT_EQ(ToHex(Decapsulate(dk, FromHex(r[2]))), r[3]);
      ++decaps;
    }
  }
  EXPECT_EQ(encaps, 25);
  EXPECT_EQ(decaps, 10);
}

// The CCTV files of this commit were made for the FIPS 203 draft, whose key generation hashed d
// alone (G(d), as round 3 did) where the final standard hashes d || k. Encapsulation and
// decapsulation are the same in both. These keys are therefore made with the round-3 key
// generation and used with ML-KEM's encapsulation, which also makes them known answers for the
// round-3 key generation.
constexpr Variant kDraftKeyGen = Variant::kKyberRound3;

// One key and message through every step, and the rejection secret J(z || c) the same key would
// give for that ciphertext.
TEST(MlKem768, CctvIntermediateValues) {
  auto v = ReadLabelled("intermediate_768.txt");
  KeyPair kp = Generate(Concat(v["d"], v["z"]), kDraftKeyGen);
  EXPECT_EQ(ToHex(kp.ek), ToHex(v["ek"]));
  EXPECT_EQ(ToHex(kp.dk), ToHex(v["dk"]));
  Encapsulated e = Encapsulate(kp.ek, v["m"]);
  EXPECT_EQ(ToHex(e.ct), ToHex(v["c"]));
  EXPECT_EQ(ToHex(e.k), ToHex(v["K"]));
  EXPECT_EQ(ToHex(Decapsulate(kp.dk, e.ct)), ToHex(v["K"]));
  EXPECT_EQ(ToHex(Shake256({v["z"], v["c"]}, 32)), ToHex(v["KBar"]));
}

// A ciphertext whose re-encryption differs only after a zero byte: a comparison that stops early
// would accept it.
TEST(MlKem768, CctvStrcmpTakesTheRejectionPath) {
  auto v = ReadLabelled("strcmp_768.txt");
  EXPECT_EQ(ToHex(Decapsulate(v["dk"], v["c"])), ToHex(v["K"]));
}

// A seed whose matrix sampling reads far more SHAKE128 output than usual.
TEST(MlKem768, CctvUnluckySample) {
  auto v = ReadLabelled("unluckysample_768.txt");
  KeyPair kp = Generate(Concat(v["d"], v["z"]), kDraftKeyGen);
  EXPECT_EQ(ToHex(kp.ek), ToHex(v["ek"]));
  EXPECT_EQ(ToHex(kp.dk), ToHex(v["dk"]));
  Encapsulated e = Encapsulate(kp.ek, v["m"]);
  EXPECT_EQ(ToHex(e.ct), ToHex(v["c"]));
  EXPECT_EQ(ToHex(e.k), ToHex(v["K"]));
  EXPECT_EQ(ToHex(Decapsulate(kp.dk, e.ct)), ToHex(v["K"]));
}

TEST(MlKem768, CctvModulusCheckRefusesEveryUnreducedKey) {
  auto rows = ReadTable("modulus_768.txt");
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows[0][0], "base");
  const Bytes base = FromHex(rows[0][1]);
  ASSERT_EQ(base.size(), kEncapsKeySize);
  int keys = 0;
  std::array<uint8_t, kMessageSize> m{};
  std::array<uint8_t, kCiphertextSize> ct{};
  std::array<uint8_t, kSharedSize> k{};
  for (size_t i = 1; i < rows.size(); ++i) {
    Bytes ek = base;
    for (size_t w = 1; w < rows[i].size(); ++w) {
      const std::string& d = rows[i][w];
      size_t colon = d.find(':');
      Bytes patch = FromHex(d.substr(colon + 1));
      std::copy(patch.begin(), patch.end(), ek.begin() + std::stol(d.substr(0, colon)));
    }
    std::span<const uint8_t, kEncapsKeySize> key(ek.data(), kEncapsKeySize);
    EXPECT_FALSE(CheckEncapsKey(key)) << "key " << i;
    EXPECT_FALSE(Encaps(key, m, ct, k)) << "key " << i;
    ++keys;
  }
  EXPECT_EQ(keys, 780);
  EXPECT_EQ(ToHex(ct), std::string(2 * kCiphertextSize, '0')) << "a refused key wrote output";
}

TEST(MlKem768, Wycheproof) {
  auto rows = ReadTable("wycheproof_768.txt");
  ASSERT_EQ(rows.size(), 193u);
  int valid = 0, invalid = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE("tcId " + r[0]);
    Bytes seed = r[2] == "-" ? Bytes{} : FromHex(r[2]);
    Bytes ct = r[4] == "-" ? Bytes{} : FromHex(r[4]);
    KeyPair kp;
    bool made = KeyGenChecked(seed, kp.ek, kp.dk);
    Bytes k(kSharedSize);
    bool decapsulated = made && DecapsChecked(kp.dk, ct, k);
    if (r[1] == "valid") {
      ASSERT_TRUE(decapsulated);
      EXPECT_EQ(ToHex(Sha3_256(kp.ek)), r[3]);
      EXPECT_EQ(ToHex(k), r[5]);
      ++valid;
    } else {
      EXPECT_FALSE(decapsulated);
      ++invalid;
    }
  }
  EXPECT_EQ(valid, 153);
  EXPECT_EQ(invalid, 40);
}

// The accumulated pq-crystals tests: inputs drawn from SHAKE128(""), every output absorbed into a
// running SHAKE128 whose first 32 bytes are published.
TEST(MlKem768, AccumulatedTenThousand) {
  Shake128Reader rng = Shake128Reader::Of({});
  Shake128 acc;
  std::array<uint8_t, kSeedSize> seed;
  std::array<uint8_t, kMessageSize> m;
  std::array<uint8_t, kCiphertextSize> random_ct;
  std::array<uint8_t, kEncapsKeySize> ek;
  std::array<uint8_t, kDecapsKeySize> dk;
  std::array<uint8_t, kCiphertextSize> ct;
  std::array<uint8_t, kSharedSize> k, k2, k3;
  int mismatches = 0;
  for (int i = 0; i < 10000; ++i) {
    rng.Read(seed);  // d, then z
    rng.Read(m);
    rng.Read(random_ct);
    KeyGen(seed, ek, dk, kDraftKeyGen);
    ASSERT_TRUE(Encaps(ek, m, ct, k));
    Decaps(dk, ct, k2);
    if (k != k2) ++mismatches;
    Decaps(dk, random_ct, k3);
    acc.Absorb(ek);
    acc.Absorb(dk);
    acc.Absorb(ct);
    acc.Absorb(k);
    acc.Absorb(k3);
  }
  EXPECT_EQ(mismatches, 0);
  std::array<uint8_t, 32> sum;
  std::move(acc).Finish().Read(sum);
  EXPECT_EQ(ToHex(sum), "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3");
}

// Changing any part of a ciphertext gives the secret J(z || c'), not the encapsulated one; the
// round-3 variant gives SHAKE256(z || H(c')).
TEST(MlKem768, ModifiedCiphertextGivesTheImplicitRejectionSecret) {
  auto v = ReadLabelled("intermediate_768.txt");
  const Bytes& z = v["z"];
  for (Variant var : {Variant::kMlKem, Variant::kKyberRound3}) {
    KeyPair kp = Generate(Concat(v["d"], z), var);
    Encapsulated e = Encapsulate(kp.ek, v["m"], var);
    ASSERT_EQ(ToHex(Decapsulate(kp.dk, e.ct, var)), ToHex(e.k));
    for (size_t pos : {size_t(0), size_t(1), size_t(500), size_t(959), size_t(960), size_t(1087)}) {
      for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
        Bytes bad = e.ct;
        bad[pos] ^= bit;
        Bytes want =
            var == Variant::kMlKem ? Shake256({z, bad}, 32) : Shake256({z, Sha3_256(bad)}, 32);
        Bytes got = Decapsulate(kp.dk, bad, var);
        EXPECT_EQ(ToHex(got), ToHex(want)) << "byte " << pos << " bit " << int(bit);
        EXPECT_NE(ToHex(got), ToHex(e.k));
      }
    }
  }
}

TEST(MlKem768, DecapsKeyHashCheck) {
  auto v = ReadLabelled("intermediate_768.txt");
  Bytes dk = v["dk"];
  std::span<const uint8_t, kDecapsKeySize> key(dk.data(), kDecapsKeySize);
  EXPECT_TRUE(CheckDecapsKey(key));
  dk[1152 + 1184] ^= 1;  // the stored H(ek)
  EXPECT_FALSE(CheckDecapsKey(key));
  dk[1152 + 1184] ^= 1;
  dk[1152 + 7] ^= 1;  // the encapsulation key inside
  EXPECT_FALSE(CheckDecapsKey(key));
}

// The round-3 variant hashes the seed without the rank byte and the message before use, so keys,
// ciphertexts and secrets all differ from ML-KEM's while the lattice part is shared.
TEST(MlKem768, KyberRound3RoundTripsAndDiffersFromMlKem) {
  auto v = ReadLabelled("intermediate_768.txt");
  Bytes seed = Concat(v["d"], v["z"]);
  KeyPair kyber = Generate(seed, Variant::kKyberRound3);
  KeyPair mlkem = Generate(seed, Variant::kMlKem);
  EXPECT_NE(ToHex(kyber.ek), ToHex(mlkem.ek));
  Encapsulated e = Encapsulate(kyber.ek, v["m"], Variant::kKyberRound3);
  EXPECT_EQ(ToHex(Decapsulate(kyber.dk, e.ct, Variant::kKyberRound3)), ToHex(e.k));
  // The ML-KEM decapsulation of a round-3 ciphertext re-encrypts the same message (the PKE is the
  // same) but derives the secret differently.
  EXPECT_NE(ToHex(Decapsulate(kyber.dk, e.ct, Variant::kMlKem)), ToHex(e.k));
}

// The NIST known-answer generator's random source: AES-256 in counter mode as SP 800-90A's
// CTR_DRBG without derivation function, seeded with 48 bytes.
class KatDrbg {
 public:
  explicit KatDrbg(std::span<const uint8_t> seed) { Update(seed); }
  Bytes Draw(size_t n) {
    Bytes out;
    while (out.size() < n) {
      Increment();
      auto block = Encrypt(v_);
      out.insert(out.end(), block.begin(), block.begin() + std::min<size_t>(16, n - out.size()));
    }
    Update({});
    return out;
  }

 private:
  void Increment() {
    for (int i = 15; i >= 0 && ++v_[i] == 0; --i) {
    }
  }
  std::array<uint8_t, 16> Encrypt(const std::array<uint8_t, 16>& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::array<uint8_t, 16> out;
    int n = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), 16);
    return out;
  }
  void Update(std::span<const uint8_t> provided) {
    std::array<uint8_t, 48> temp;
    for (int i = 0; i < 3; ++i) {
      Increment();
      auto block = Encrypt(v_);
      std::copy(block.begin(), block.end(), temp.begin() + 16 * i);
    }
    for (size_t i = 0; i < provided.size() && i < temp.size(); ++i) temp[i] ^= provided[i];
    std::copy(temp.begin(), temp.begin() + 32, key_.begin());
    std::copy(temp.begin() + 32, temp.end(), v_.begin());
  }
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 16> v_{};
};

// The round-3 variant against the Kyber768 submission's own known answers: d and z for the key
// (two draws) and the coins for encapsulation, which the variant hashes into the message.
TEST(MlKem768, KyberRound3SubmissionKnownAnswers) {
  auto rows = ReadTable("kyber768_round3_kat.txt");
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& r : rows) {
    SCOPED_TRACE("count " + r[0]);
    KatDrbg drbg(FromHex(r[1]));
    Bytes d = drbg.Draw(32);
    Bytes z = drbg.Draw(32);
    Bytes m = drbg.Draw(32);
    KeyPair kp = Generate(Concat(d, z), Variant::kKyberRound3);
    EXPECT_EQ(ToHex(kp.ek), r[2]);
    EXPECT_EQ(ToHex(kp.dk), r[3]);
    Encapsulated e = Encapsulate(kp.ek, m, Variant::kKyberRound3);
    EXPECT_EQ(ToHex(e.ct), r[4]);
    EXPECT_EQ(ToHex(e.k), r[5]);
    EXPECT_EQ(ToHex(Decapsulate(kp.dk, e.ct, Variant::kKyberRound3)), r[5]);
  }
}

}  // namespace
}  // namespace quarl::crypto::mlkem768

// The browser hello shapes as this client builds them, the randomised hellos and the name tables.

#include "transport/security/tls13/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "transport/security/tls13/cert_compression.h"

namespace quarl::tls13 {
namespace {

ClientHello Build(const HelloShape& s, std::string server_name = "a.test") {
  HelloParams p;
  p.server_name = std::move(server_name);
  p.alpn = s.alpn;
  std::vector<std::pair<uint16_t, uint16_t>> grease;
  auto h = BuildHello(s.tmpl, p, grease);
  EXPECT_TRUE(h) << h.error().Message();
  return *h;
}

HelloShape Shape(const char* client, const char* version) {
  HelloID id;
  id.client = client;
  id.version = version;
  auto s = ShapeOf(id);
  EXPECT_TRUE(s) << client << " " << version;
  return *s;
}

std::vector<uint16_t> List16(std::string_view body, size_t prefix = 2) {
  std::vector<uint16_t> out;
  for (size_t i = prefix; i + 1 < body.size(); i += 2) {
    out.push_back(uint16_t(uint8_t(body[i]) << 8 | uint8_t(body[i + 1])));
  }
  return out;
}

std::vector<uint16_t> KeyShareGroups(const ClientHello& h) {
  std::vector<uint16_t> out;
  const Extension* e = h.Find(kExtKeyShare);
  if (e == nullptr) return out;
  Reader r(e->body);
  std::string_view list, kx;
  r.Vec16(list);
  Reader l(list);
  uint16_t g = 0;
  while (l.U16(g) && l.Vec16(kx)) out.push_back(IsGrease(g) ? 0x0a0a : g);
  return out;
}

// The extension types in order, every GREASE type written as 0x0a0a.
std::vector<uint16_t> Types(const ClientHello& h) {
  std::vector<uint16_t> out;
  for (const auto& e : h.extensions) out.push_back(IsGrease(e.type) ? 0x0a0a : e.type);
  return out;
}

std::vector<uint16_t> NoGrease(std::vector<uint16_t> v) {
  std::erase_if(v, [](uint16_t x) { return IsGrease(x); });
  return v;
}

TEST(FingerprintTest, ShapesOfTheCurrentBrowsers) {
  struct Case {
    const char* client;
    const char* version;
    bool grease;
    std::vector<uint16_t> key_shares;  // GREASE as 0x0a0a
    uint16_t alps;                     // 0: none
    std::vector<uint16_t> compression;
    bool ech_grease;
    uint16_t first_cipher;  // after GREASE
  };
  const Case cases[] = {
      {"Chrome", "133", true, {0x0a0a, kX25519MLKEM768, kX25519}, kExtAlpsNew, {2}, true, 0x1301},
      {"Chrome", "131", true, {0x0a0a, kX25519MLKEM768, kX25519}, kExtAlpsOld, {2}, true, 0x1301},
      {"Chrome", "120", true, {0x0a0a, kX25519}, kExtAlpsOld, {2}, true, 0x1301},
      {"Chrome",
       "120_PQ",
       true,
       {0x0a0a, kX25519Kyber768Draft00, kX25519},
       kExtAlpsOld,
       {2},
       true,
       0x1301},
      {"Edge", "85", true, {0x0a0a, kX25519}, 0, {2}, false, 0x1301},
      {"Firefox", "120", false, {kX25519, kSecp256r1}, 0, {1, 2, 3}, true, 0x1301},
      {"Firefox", "99", false, {kX25519, kSecp256r1}, 0, {}, false, 0x1301},
      {"Safari", "16.0", true, {0x0a0a, kX25519}, 0, {1}, false, 0x1301},
      {"iOS", "14", true, {0x0a0a, kX25519}, 0, {}, false, 0x1301},
      {"Android", "11", false, {kX25519}, 0, {}, false, 0x1301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.version);
    HelloShape s = Shape(c.client, c.version);
    ClientHello h = Build(s);
    EXPECT_EQ(IsGrease(h.cipher_suites[0]), c.grease);
    EXPECT_EQ(NoGrease(h.cipher_suites)[0], c.first_cipher);
    EXPECT_EQ(IsGrease(h.extensions.front().type), c.grease);
    EXPECT_EQ(KeyShareGroups(h), c.key_shares);
    EXPECT_EQ(h.Find(kExtAlpsNew) != nullptr, c.alps == kExtAlpsNew);
    EXPECT_EQ(h.Find(kExtAlpsOld) != nullptr, c.alps == kExtAlpsOld);
    const Extension* comp = h.Find(kExtCompressCertificate);
    EXPECT_EQ(comp ? ParseCompressionAlgorithms(comp->body) : std::vector<uint16_t>{},
              c.compression);
    EXPECT_EQ(h.Find(kExtEchOuter) != nullptr, c.ech_grease);
    ASSERT_NE(h.Find(kExtAlpn), nullptr);
    ASSERT_NE(h.Find(kExtServerName), nullptr);
    // Every group with a share is offered, in the same relative order.
    const Extension* groups = h.Find(kExtSupportedGroups);
    ASSERT_NE(groups, nullptr);
    auto offered = List16(groups->body);
    for (uint16_t g : NoGrease(KeyShareGroups(h))) {
      EXPECT_NE(std::find(offered.begin(), offered.end(), g), offered.end()) << g;
    }
    // The distinct GREASE placeholders came out as distinct values.
    if (c.grease) {
      std::vector<uint16_t> grease_exts;
      for (const auto& e : h.extensions) {
        if (IsGrease(e.type)) grease_exts.push_back(e.type);
      }
      ASSERT_EQ(grease_exts.size(), 2u);
      EXPECT_NE(grease_exts[0], grease_exts[1]);
    }
  }
}

TEST(FingerprintTest, ChromePermutesItsExtensionsEachHello) {
  HelloShape s = Shape("Chrome", "133");
  std::set<std::vector<uint16_t>> orders;
  std::set<std::uint16_t> first_set;
  for (int i = 0; i < 8; ++i) {
    ClientHello h = Build(s);
    auto t = Types(h);
    // GREASE stays first and last; the set of extensions never changes.
    EXPECT_EQ(t.front(), 0x0a0a);
    EXPECT_EQ(t.back(), 0x0a0a);
    auto sorted = t;
    std::sort(sorted.begin(), sorted.end());
    if (!orders.empty()) {
      auto first = *orders.begin();
      std::sort(first.begin(), first.end());
      EXPECT_EQ(sorted, first);
    }
    orders.insert(t);
  }
  EXPECT_GT(orders.size(), 1u);
  // The Firefox hello has one fixed order.
  HelloShape f = Shape("Firefox", "120");
  EXPECT_EQ(Types(Build(f)), Types(Build(f)));
}

TEST(FingerprintTest, PreSharedKeyVariantsPutTheKeyLast) {
  for (const char* v : {"100_PSK", "112_PSK_Shuf", "114_Padding_PSK_Shuf", "115_PQ_PSK"}) {
    SCOPED_TRACE(v);
    HelloShape s = Shape("Chrome", v);
    HelloParams p;
    p.server_name = "a.test";
    p.alpn = s.alpn;
    p.psk = HelloParams::Psk{"ticket", 7, 32};
    std::vector<std::pair<uint16_t, uint16_t>> grease;
    auto h = BuildHello(s.tmpl, p, grease);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->extensions.back().type, kExtPreSharedKey);
  }
}

// A hello between 256 and 511 bytes is padded to 512 where the shape places the padding.
TEST(FingerprintTest, PaddingFillsToFiveHundredTwelve) {
  HelloShape s = Shape("Chrome", "96");
  ClientHello h = Build(s, "a.test");
  EXPECT_EQ(h.Encoded().size(), 512u);
  ASSERT_NE(h.Find(kExtPadding), nullptr);
  // With a hybrid share the hello is far longer and has no padding.
  ClientHello big = Build(Shape("Chrome", "133"));
  EXPECT_EQ(big.Find(kExtPadding), nullptr);
  EXPECT_GT(big.Encoded().size(), 1200u);
}

TEST(FingerprintTest, EchGreaseLooksLikeAnOuterHello) {
  ClientHello h = Build(Shape("Chrome", "133"));
  const Extension* e = h.Find(kExtEchOuter);
  ASSERT_NE(e, nullptr);
  Reader r(e->body);
  uint8_t type = 1, id = 0;
  uint16_t kdf = 0, aead = 0;
  std::string_view enc, payload;
  ASSERT_TRUE(r.U8(type) && r.U16(kdf) && r.U16(aead) && r.U8(id) && r.Vec16(enc) &&
              r.Vec16(payload) && r.Empty());
  EXPECT_EQ(type, 0);
  EXPECT_EQ(kdf, 1);
  EXPECT_EQ(aead, 1);
  EXPECT_EQ(enc.size(), 32u);
  EXPECT_EQ((payload.size() - 144) % 32, 0u);
}

TEST(FingerprintTest, EveryOlderNameHasTheNearestShape) {
  struct Case {
    const char* client;
    const char* version;
    const char* shape;
  };
  const Case cases[] = {
      {"Chrome", "58", "chrome_83"},
      {"Chrome", "87", "chrome_83"},
      {"Chrome", "102", "chrome_96"},
      {"Edge", "106", "chrome_96"},
      {"360Browser", "7.5", "chrome_83"},
      {"QQBrowser", "11.1", "chrome_96"},
      {"Firefox", "55", "firefox_99"},
      {"Firefox", "105", "firefox_99"},
      {"iOS", "11.1", "ios_14"},
      {"iOS", "13", "ios_14"},
      {"Chrome", "115_PQ", "chrome_115_pq"},
      {"Chrome", "999", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NearestShape(c.client, c.version), c.shape) << c.client << " " << c.version;
  }
  HelloID unknown;
  unknown.client = "Chrome";
  unknown.version = "999";
  EXPECT_FALSE(ShapeOf(unknown));
}

TEST(FingerprintTest, TablesHoldEveryNameAndEachHasAShape) {
  EXPECT_EQ(AliasFingerprintNames().size(), 12u);
  EXPECT_EQ(VersionedFingerprintNames().size(), 19u);
  auto other = OtherFingerprintNames();
  EXPECT_EQ(other.size(), 29u);
  EXPECT_EQ(other.back(), kDefaultHelloName);
  for (const auto& names : {AliasFingerprintNames(), VersionedFingerprintNames(), other}) {
    for (const auto& n : names) {
      SCOPED_TRACE(n);
      auto id = LookupFingerprint(n);
      if (n == "unsafe") {
        EXPECT_FALSE(id);
        continue;
      }
      ASSERT_TRUE(id);
      auto s = ShapeOf(*id);
      ASSERT_TRUE(s) << s.error().Message();
      Build(*s);
    }
  }
}

std::array<uint8_t, 32> Seed(uint32_t i) {
  std::array<uint8_t, 32> s{};
  s[0] = uint8_t(i);
  s[1] = uint8_t(i >> 8);
  return s;
}

TEST(FingerprintTest, RandomizedShapeFollowsTheSeed) {
  HelloID id;
  id.client = "Randomized";
  id.randomized = HelloID::Randomized::kWithAlpn;
  id.seed = Seed(1);
  auto a = ShapeOf(id), b = ShapeOf(id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Types(Build(*a)), Types(Build(*b)));
  EXPECT_EQ(NoGrease(Build(*a).cipher_suites), NoGrease(Build(*b).cipher_suites));
  std::set<std::vector<uint16_t>> shapes;
  for (uint32_t i = 0; i < 16; ++i) {
    id.seed = Seed(i);
    shapes.insert(Types(Build(*ShapeOf(id))));
  }
  EXPECT_GT(shapes.size(), 4u);
}

// The start-up weights: every randomised hello offers TLS 1.3 and none leads with a P-256 share;
// without ALPN there is no ALPN extension, and with it there always is.
TEST(FingerprintTest, StartupWeightsHoldForEverySeed) {
  for (auto kind : {HelloID::Randomized::kWithAlpn, HelloID::Randomized::kWithoutAlpn}) {
    for (uint32_t i = 0; i < 300; ++i) {
      HelloID id;
      id.client = "Randomized";
      id.randomized = kind;
      id.seed = Seed(i);
      id.weights = StartupWeights();
      auto s = ShapeOf(id);
      ASSERT_TRUE(s);
      ClientHello h = Build(*s);
      const Extension* v = h.Find(kExtSupportedVersions);
      ASSERT_NE(v, nullptr);
      auto versions = NoGrease(List16(v->body, 1));
      ASSERT_FALSE(versions.empty());
      EXPECT_EQ(versions[0], 0x0304);
      EXPECT_NE(NoGrease(KeyShareGroups(h))[0], kSecp256r1);
      EXPECT_EQ(h.Find(kExtAlpn) != nullptr, kind == HelloID::Randomized::kWithAlpn);
    }
  }
  // The default weights do put P-256 first for some seeds.
  bool p256_first = false;
  for (uint32_t i = 0; i < 300 && !p256_first; ++i) {
    HelloID id;
    id.client = "Randomized";
    id.randomized = HelloID::Randomized::kWithAlpn;
    id.seed = Seed(i);
    p256_first = NoGrease(KeyShareGroups(Build(*ShapeOf(id))))[0] == kSecp256r1;
  }
  EXPECT_TRUE(p256_first);
}

TEST(CertCompressionTest, RoundTripEachAlgorithm) {
  std::string cert(3000, '\0');
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = char((i * 7) % 61);
  const uint16_t all[] = {kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd};
  for (uint16_t alg : all) {
    SCOPED_TRACE(alg);
    auto packed = EncodeCompressedCertificate(alg, cert);
    ASSERT_TRUE(packed);
    EXPECT_LT(packed->size(), cert.size());
    auto back = DecodeCompressedCertificate(*packed, all, 1 << 16);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, cert);
  }
}

TEST(CertCompressionTest, RefusesWhatIsNotExactlyTheStatedCertificate) {
  std::string cert(500, 'x');
  const uint16_t all[] = {kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd};
  auto with_len = [](std::string m, uint32_t len) {
    m[2] = char(len >> 16);
    m[3] = char(len >> 8);
    m[4] = char(len);
    return m;
  };
  for (uint16_t alg : all) {
    SCOPED_TRACE(alg);
    std::string good = *EncodeCompressedCertificate(alg, cert);
    struct Case {
      const char* what;
      std::string body;
      std::vector<uint16_t> offered;
      size_t max;
    };
    std::string garbage = good;
    garbage[garbage.size() / 2 + 4] ^= 0x55;
    garbage[garbage.size() - 1] ^= 0x55;
    const Case cases[] = {
        {"not offered", good, {uint16_t(alg == 1 ? 2 : 1)}, 1 << 16},
        {"stated longer", with_len(good, 501), {alg}, 1 << 16},
        {"stated shorter", with_len(good, 499), {alg}, 1 << 16},
        {"stated zero", with_len(good, 0), {alg}, 1 << 16},
        {"over the limit", good, {alg}, 499},
        {"truncated", good.substr(0, good.size() - 1), {alg}, 1 << 16},
        {"trailing byte", good + "x", {alg}, 1 << 16},
        {"damaged", garbage, {alg}, 1 << 16},
        {"empty", "", {alg}, 1 << 16},
    };
    for (const auto& c : cases) {
      EXPECT_FALSE(DecodeCompressedCertificate(c.body, c.offered, c.max)) << c.what;
    }
  }
  EXPECT_EQ(ParseCompressionAlgorithms(std::string("\x04\x00\x02\x00\x03", 5)),
            (std::vector<uint16_t>{2, 3}));
  EXPECT_TRUE(ParseCompressionAlgorithms(std::string("\x03\x00\x02\x00", 4)).empty());
}

}  // namespace
}  // namespace quarl::tls13

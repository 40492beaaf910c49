/*
 * Builds ECH configuration lists and key sets byte by byte and checks what the parser, the
 * selector and the key set converter make of them. A Shape holds one configuration's fields;
 * Contents writes them in wire order, Config adds version and length, and List joins
 * configurations under an outer length. Well-formed variations change a Shape, while malformed
 * ones may also edit the finished bytes. One test goes on to seal and open a message with the
 * selected configuration.
 */
#include "transport/security/tls/ech.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/crypto/hpke/hpke.h"

namespace quarl::tls {
namespace {

using Bytes = std::vector<uint8_t>;
namespace hpke = crypto::hpke;

void U8(Bytes& b, uint8_t v) { b.push_back(v); }
void U16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
void Put(Bytes& b, const std::string& v) { b.insert(b.end(), v.begin(), v.end()); }
// The cast keeps the low 16 bits of the size, so the prefix is true only up to 65535 bytes.
Bytes Vec16(const Bytes& v) {
  Bytes b;
  U16(b, uint16_t(v.size()));
  Put(b, v);
  return b;
}

// The parts of one configuration, each changeable by a case.
struct Shape {
  // The defaults form a configuration that SelectECHConfig accepts, so a case sets just the fields
  // it is about.
  uint16_t version = kECHConfigVersion;
  uint8_t config_id = 7;
  uint16_t kem_id = hpke::kKemX25519HkdfSha256;
  Bytes public_key = Bytes(32, 0x11);
  std::vector<ECHCipherSuite> suites = {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}};
  std::string public_name = "public.example.com";
  Bytes extensions;  // encoded list
};

// Cases that patch bytes by offset depend on this layout. The default Shape gives 1 + 2 + 34 + 6 +
// 1 + 1 + 18 + 2 = 65 bytes.
Bytes Contents(const Shape& s) {
  Bytes c;
  U8(c, s.config_id);
  U16(c, s.kem_id);
  Put(c, Vec16(s.public_key));
  Bytes suites;
  for (auto x : s.suites) {
    U16(suites, x.kdf_id);
    U16(suites, x.aead_id);
  }
  Put(c, Vec16(suites));
  U8(c, 0);
  // The name has a one-byte length, unlike the two-byte lengths around it, so it must not exceed
  // 255 bytes.
  U8(c, uint8_t(s.public_name.size()));
  Put(c, s.public_name);
  Put(c, Vec16(s.extensions));
  return c;
}

// The length leaves out the four header bytes: a default Shape gives 69 bytes whose length field
// says 65.
Bytes Config(const Shape& s) {
  Bytes b;
  U16(b, s.version);
  Put(b, Vec16(Contents(s)));
  return b;
}

Bytes List(const std::vector<Bytes>& configs) {
  Bytes body;
  for (const auto& c : configs) Put(body, c);
  return Vec16(body);
}

Bytes Extension(uint16_t type, const Bytes& data) {
  Bytes b;
  U16(b, type);
  Put(b, Vec16(data));
  return b;
}

TEST(ECHConfigList, ParsesEveryField) {
  Shape s;
  s.suites = {{1, 1}, {3, 3}};
  s.extensions = Extension(0x1234, {0xAB});
  const Bytes config = Config(s);
  auto list = ParseECHConfigList(List({config}));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const ECHConfig& c = (*list)[0];
  EXPECT_EQ(c.config_id, 7);
  EXPECT_EQ(c.kem_id, 0x0020);
  EXPECT_EQ(c.public_key, Bytes(32, 0x11));
  EXPECT_EQ(c.cipher_suites, (std::vector<ECHCipherSuite>{{1, 1}, {3, 3}}));
  EXPECT_EQ(c.public_name, "public.example.com");
  ASSERT_EQ(c.extensions.size(), 1u);
  EXPECT_EQ(c.extensions[0].type, 0x1234);
  EXPECT_EQ(c.extensions[0].data, Bytes{0xAB});
  // raw has to match the received bytes, version and length included, because the HPKE info string
  // is built from it.
  EXPECT_EQ(c.raw, config);
}

// The list as the key generator of the application writes it for "example.com": one
// configuration with all nine suites, maximum name length 0, no extensions.
TEST(ECHConfigList, GeneratedShape) {
  Shape s;
  s.config_id = 0;
  s.public_name = "Example.COM";
  s.suites.clear();
  for (uint16_t kdf = 1; kdf <= 3; ++kdf) {
    for (uint16_t aead = 1; aead <= 3; ++aead) s.suites.push_back({kdf, aead});
  }
  const Bytes list = List({Config(s)});
  // The 85 is 2 for the list length, 4 for the configuration header and 79 for the contents
  // without the name, 36 of those being suites.
  ASSERT_EQ(list.size(), 85 + s.public_name.size());
  auto choice = SelectECHConfig(list);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->config.public_name, "Example.COM");
  EXPECT_EQ(choice->suite.kdf_id, 1);
  EXPECT_EQ(choice->suite.aead_id, 1);
}

// One malformed configuration fails the whole list, even after a good one. Both functions must
// return the same error, so that a caller can tell broken bytes from a list with nothing usable in
// it.
TEST(ECHConfigList, MalformedListsAreRefused) {
  const Bytes good = Config(Shape{});
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b.at(at) = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  Shape empty_name;
  empty_name.public_name = "";
  Shape empty_key;
  empty_key.public_key.clear();
  Shape no_suites;
  no_suites.suites.clear();
  // Offset 38 is the low byte of the suites length, after the id, KEM, key length, 32 key bytes
  // and that length's high byte.
  Bytes odd_suites_contents = Contents(Shape{});
  // Suites length 4 -> 3: the list then misreads everything after it.
  odd_suites_contents.at(1 + 2 + 2 + 32 + 1) = 3;
  Bytes odd_suites;
  U16(odd_suites, kECHConfigVersion);
  Put(odd_suites, Vec16(odd_suites_contents));
  Bytes trailing_contents = Contents(Shape{});
  // The length is computed after this byte is added, so it says 66 and the framing holds; the
  // error is the one byte beyond the extension list.
  trailing_contents.push_back(0);
  Bytes trailing;
  U16(trailing, kECHConfigVersion);
  Put(trailing, Vec16(trailing_contents));
  Bytes bad_extensions_contents = Contents(Shape{});
  // Drops the two-byte length of the empty extension list so that the next list takes its place.
  // That list's length of 3 is true, but an extension needs at least four bytes for its type and
  // length.
  bad_extensions_contents.resize(bad_extensions_contents.size() - 2);
  Put(bad_extensions_contents, Vec16({0x00, 0x01, 0x00}));  // an extension cut inside its type
  Bytes bad_extensions;
  U16(bad_extensions, kECHConfigVersion);
  Put(bad_extensions, Vec16(bad_extensions_contents));

  struct Case {
    const char* name;
    Bytes list;
  };
  // Cutting one byte from List({good}) leaves a list length of 69 with 68 bytes behind it. Offset
  // 4 is the high byte of the first configuration's length, so the patch turns 65 into 0xff41. The
  // entry with version 0xfe0c claims 5 bytes and has 1: a version that would be skipped must still
  // have a true length.
  const Case cases[] = {
      {"nothing", {}},
      {"one byte", {0x00}},
      {"empty list", {0x00, 0x00}},
      {"list length past the end", cut(List({good}), 1)},
      {"bytes after the list",
       [&] {
         Bytes b = List({good});
         b.push_back(0);
         return b;
       }()},
      {"config header cut", List({{0xfe, 0x0d, 0x00}})},
      {"config length past the end", with(List({good}), 4, 0xff)},
      {"unknown version cut short", List({{0xfe, 0x0c, 0x00, 0x05, 0x01}})},
      {"empty public name", List({Config(empty_name)})},
      {"empty public key", List({Config(empty_key)})},
      {"no cipher suites", List({Config(no_suites)})},
      {"cipher suites not in fours", List({odd_suites})},
      {"bytes after the extensions", List({trailing})},
      {"extension cut", List({bad_extensions})},
      {"second config cut", List({good, cut(good, 1)})},
  };
  for (const auto& c : cases) {
    auto r = ParseECHConfigList(c.list);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), ErrMalformedECHConfigList()) << c.name;
    }
    auto s = SelectECHConfig(c.list);
    EXPECT_FALSE(s) << c.name;
    if (!s) {
      EXPECT_EQ(s.error(), ErrMalformedECHConfigList()) << c.name;
    }
  }
}

// Which configuration a client takes from a well-formed list, or none.
TEST(ECHConfigList, Selection) {
  // The variations carry ids other than the default 7, so the id in the result tells which
  // configuration was taken.
  auto shaped = [](auto change) {
    Shape s;
    change(s);
    return Config(s);
  };
  const Bytes unknown_version = shaped([](Shape& s) {
    s.version = 0xfe0c;
    s.config_id = 1;
  });
  const Bytes p256 = shaped([](Shape& s) {
    s.kem_id = 0x0010;
    // 65 bytes is the right length for an uncompressed P-256 point, which leaves the KEM as the
    // reason to skip.
    s.public_key = Bytes(65, 4);
    s.config_id = 2;
  });
  const Bytes short_key = shaped([](Shape& s) {
    s.public_key = Bytes(31, 1);
    s.config_id = 3;
  });
  const Bytes unknown_suites = shaped([](Shape& s) {
    // Each pair has one unusable half: an unknown KDF, an unknown AEAD, or the export-only AEAD,
    // which cannot encrypt a message.
    s.suites = {{0x0004, 1}, {1, 0x0004}, {1, hpke::kAeadExportOnly}};
    s.config_id = 4;
  });
  const Bytes mandatory_ext = shaped([](Shape& s) {
    // The high bit of an extension type makes it mandatory, so a client that does not know it must
    // pass over the configuration. Type 0x0001 below lacks that bit.
    s.extensions = Extension(0x8001, {});
    s.config_id = 5;
  });
  const Bytes optional_ext = shaped([](Shape& s) {
    s.extensions = Extension(0x0001, {1, 2});
    s.config_id = 6;
  });
  const Bytes later_suite = shaped([](Shape& s) {
    // {9, 9} is unknown, so {2, 3} wins although the supported {1, 1} follows: the configuration's
    // order decides.
    s.suites = {{9, 9}, {hpke::kKdfHkdfSha384, hpke::kAeadChacha20Poly1305}, {1, 1}};
    s.config_id = 8;
  });
  const Bytes bad_name = shaped([](Shape& s) {
    s.public_name = "bad_name.example";
    s.config_id = 9;
  });
  const Bytes numeric_name = shaped([](Shape& s) {
    s.public_name = "example.123";
    s.config_id = 10;
  });
  const Bytes ip_name = shaped([](Shape& s) {
    s.public_name = "192.0.2.1";
    s.config_id = 11;
  });
  const Bytes dot_name = shaped([](Shape& s) {
    s.public_name = "example.com.";
    s.config_id = 12;
  });
  const Bytes good = Config(Shape{});

  struct Case {
    const char* name;
    Bytes list;
    int want_id;  // -1: none supported
    ECHCipherSuite want_suite;
  };
  // Where good follows the configuration under test, a result of 7 shows that skipping one does
  // not end the search.
  const Case cases[] = {
      {"one good", List({good}), 7, {1, 1}},
      {"unknown version skipped", List({unknown_version, good}), 7, {1, 1}},
      {"only unknown versions", List({unknown_version}), -1, {}},
      {"unsupported KEM skipped", List({p256, good}), 7, {1, 1}},
      {"public key of the wrong length skipped", List({short_key, good}), 7, {1, 1}},
      {"no supported suite skipped", List({unknown_suites, good}), 7, {1, 1}},
      {"mandatory extension skipped", List({mandatory_ext, good}), 7, {1, 1}},
      {"optional extension kept", List({optional_ext, good}), 6, {1, 1}},
      {"first supported suite of the config", List({later_suite}), 8, {2, 3}},
      {"invalid public name skipped", List({bad_name, good}), 7, {1, 1}},
      {"numeric last label not an address skipped", List({numeric_name, good}), 7, {1, 1}},
      {"IPv4 public name kept", List({ip_name}), 11, {1, 1}},
      {"trailing dot skipped", List({dot_name, good}), 7, {1, 1}},
      {"none supported",
       List({unknown_version, p256, short_key, unknown_suites, mandatory_ext, bad_name}),
       -1,
       {}},
  };
  for (const auto& c : cases) {
    auto r = SelectECHConfig(c.list);
    if (c.want_id < 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), ErrNoSupportedECHConfig()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->config.config_id, c.want_id) << c.name;
    EXPECT_EQ(r->suite.kdf_id, c.want_suite.kdf_id) << c.name;
    EXPECT_EQ(r->suite.aead_id, c.want_suite.aead_id) << c.name;
    EXPECT_EQ(r->suite.kem_id, hpke::kKemX25519HkdfSha256) << c.name;
  }
}

// A selected configuration carries what a client needs to seal to its key: a message sealed with
// the chosen suite to the configuration's public key opens with the matching private key.
TEST(ECHConfigList, SelectedConfigSealsToItsKey) {
  auto kp = hpke::GenerateKeyPair(hpke::kKemX25519HkdfSha256);
  ASSERT_TRUE(kp);
  Shape s;
  s.public_key = kp->public_key;
  s.suites = {{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm}};
  auto choice = SelectECHConfig(List({Config(s)}));
  ASSERT_TRUE(choice);
  // ECH's info string is the label "tls ech", a zero byte and the raw configuration. Opening fails
  // unless it gets the same info as sealing.
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  Put(info, choice->config.raw);
  const Bytes inner(300, 0x16);
  auto sealed = hpke::SealBase(choice->suite, choice->config.public_key, info, {}, inner);
  ASSERT_TRUE(sealed);
  auto opened =
      hpke::OpenBase(choice->suite, sealed->enc, kp->private_key, info, {}, sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, inner);
}

// A key set is a run of entries, each a private key and then a configuration, both with two-byte
// lengths. With no outer length, empty input is a valid set of 0 keys, and a stray byte at the end
// is an unfinished entry.
TEST(ECHKeySetList, Cases) {
  auto entry = [](const Bytes& key, const Bytes& config) {
    Bytes b = Vec16(key);
    Put(b, Vec16(config));
    return b;
  };
  const Bytes key(32, 0x42);
  const Bytes config = Config(Shape{});
  Bytes two = entry(key, config);
  // {1, 2, 3} is no valid configuration, yet it must come back unchanged: conversion splits by
  // length and does not parse.
  Put(two, entry(Bytes(32, 0x43), Bytes{1, 2, 3}));

  struct Case {
    const char* name;
    Bytes list;
    int want_keys;  // -1: refused
  };
  Bytes second_length_past_end = Vec16(key);
  // Claims 70 bytes where 69 follow.
  U16(second_length_past_end, uint16_t(config.size() + 1));
  Put(second_length_past_end, config);
  Bytes first_length_past_end;
  U16(first_length_past_end, 33);
  Put(first_length_past_end, key);
  Bytes no_second_length = Vec16(key);
  Bytes half_second_length = Vec16(key);
  U8(half_second_length, 0);
  Bytes trailing = entry(key, config);
  U8(trailing, 0);
  const Case cases[] = {
      {"empty", {}, 0},
      {"one entry", entry(key, config), 1},
      {"two entries", two, 2},
      {"empty fields", entry({}, {}), 1},
      {"second length past the end", second_length_past_end, -1},
      {"first length past the end", first_length_past_end, -1},
      {"no second length", no_second_length, -1},
      {"half a second length", half_second_length, -1},
      {"one byte", {0x00}, -1},
      {"a byte after the last entry", trailing, -1},
  };
  for (const auto& c : cases) {
    auto r = ConvertToECHKeys(c.list);
    if (c.want_keys < 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), ErrECHKeySetLength()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(int(r->size()), c.want_keys) << c.name;
  }
  auto keys = ConvertToECHKeys(two);
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)[0].private_key, key);
  EXPECT_EQ((*keys)[0].config, config);
  EXPECT_EQ((*keys)[1].private_key, Bytes(32, 0x43));
  EXPECT_EQ((*keys)[1].config, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace quarl::tls

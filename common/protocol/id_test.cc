#include "common/protocol/id.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// The expected values are computed here with OpenSSL's one-shot calls, apart from the streaming
// code under test.
Bytes Md5(const Bytes& a, std::string_view b) {
  Bytes in = a;
  in.insert(in.end(), b.begin(), b.end());
  Bytes out(16);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr), 1);
  return out;
}

Bytes HmacMd5(const Bytes& key, const Bytes& data) {
  Bytes out(16);
  unsigned int n = 0;
  static const uint8_t kNoKey = 0;  // HMAC() refuses a null key pointer, even for length 0
  HMAC(EVP_md5(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data.data(),
       data.size(), out.data(), &n);
  EXPECT_EQ(n, 16u);
  return out;
}

Bytes Of(const uuid::UUID& u) { return Bytes(u.Bytes().begin(), u.Bytes().end()); }
Bytes Of(const ID::Key& k) { return Bytes(k.begin(), k.end()); }
Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

constexpr std::string_view kGUID = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";

uuid::UUID Parse(std::string_view text) {
  auto u = uuid::ParseString(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(uuid::UUID());
}

const char* const kUUIDs[] = {
    "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
    "b831381d-6324-4d53-ad4f-8cda48b30811",
    "27848739-7e62-4138-9fd3-098a63964b6b",
};

TEST(IDTest, CommandKeyIsMd5OfUUIDAndGUID) {
  for (const char* text : kUUIDs) {
    SCOPED_TRACE(text);
    uuid::UUID u = Parse(text);
    ID id = NewID(u);
    EXPECT_EQ(Of(id.CmdKey()), Md5(Of(u), kGUID));
    EXPECT_EQ(id.UUID(), u);
    EXPECT_EQ(Of(id.Bytes()), Of(u));
    EXPECT_EQ(id.String(), text);
    // Derivation is a pure function of the UUID.
    ID again = NewID(u);
    EXPECT_TRUE(id.Equals(again));
    EXPECT_EQ(id.CmdKey(), again.CmdKey());
  }
}

TEST(IDTest, EqualsComparesOnlyTheUUID) {
  uuid::UUID a = Parse(kUUIDs[2]);
  uuid::UUID b = Parse(kUUIDs[3]);
  ID::Key k1{};
  ID::Key k2{};
  k2.fill(0x5a);
  EXPECT_TRUE(ID(a, k1).Equals(ID(a, k2)));
  EXPECT_FALSE(ID(a, k1).Equals(ID(b, k1)));
}

TEST(IDTest, AlterIDsChainFromThePrimary) {
  for (uint16_t count : {0, 1, 2, 5}) {
    for (const char* text : kUUIDs) {
      SCOPED_TRACE(std::string(text) + " count " + std::to_string(count));
      ID primary = NewID(Parse(text));
      std::vector<ID> alters = NewAlterIDs(primary, count);
      ASSERT_EQ(alters.size(), count);
      Bytes prev = Of(primary.UUID());
      std::set<uuid::UUID> seen{primary.UUID()};
      for (const ID& alt : alters) {
        // A candidate equal to its predecessor would need the repeat salt; MD5 does not give one
        // for these inputs, so every step is the single-salt digest.
        Bytes expect = Md5(prev, kSalt);
        ASSERT_EQ(Of(alt.UUID()), expect);
        EXPECT_EQ(Of(alt.CmdKey()), Md5(expect, kGUID));
        EXPECT_TRUE(seen.insert(alt.UUID()).second) << "repeated id " << alt.String();
        prev = expect;
      }
    }
  }
}

TEST(IDTest, SecondAlterIDIsNextOfTheFirst) {
  ID primary = NewID(Parse(kUUIDs[2]));
  std::vector<ID> two = NewAlterIDs(primary, 2);
  std::vector<ID> from_first = NewAlterIDs(two[0], 1);
  ASSERT_EQ(two.size(), 2u);
  ASSERT_EQ(from_first.size(), 1u);
  EXPECT_TRUE(two[1].Equals(from_first[0]));
  EXPECT_EQ(two[1].CmdKey(), from_first[0].CmdKey());
}

TEST(IDHashTest, MatchesHmacMd5) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
  };
  const Case cases[] = {
      {"empty key and data", {}, {}},
      {"uuid key, 8-byte timestamp", Of(Parse(kUUIDs[2])), {0, 0, 0, 0, 0x65, 0x4a, 0x1b, 0x07}},
      {"key of one block", Repeat(0x11, 64), Of("a message")},
      // Longer than MD5's block: HMAC hashes the key first.
      {"key longer than a block", Repeat(0x22, 131), Repeat(0x33, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = DefaultIDHash(c.key);
    h->Update(c.data);
    EXPECT_EQ(h->Sum(), HmacMd5(c.key, c.data));
    EXPECT_EQ(h->Size(), 16u);
  }
}

// Published HMAC-MD5 vectors (RFC 2202, test cases 1 and 2).
TEST(IDHashTest, PublishedVectors) {
  auto h1 = DefaultIDHash(Repeat(0x0b, 16));
  h1->Update(Of("Hi There"));
  EXPECT_EQ(h1->Sum(), (Bytes{0x92, 0x94, 0x72, 0x7a, 0x36, 0x38, 0xbb, 0x1c, 0x13, 0xf4, 0x8e,
                              0xf8, 0x15, 0x8b, 0xfc, 0x9d}));
  auto h2 = DefaultIDHash(Of("Jefe"));
  h2->Update(Of("what do ya want for nothing?"));
  EXPECT_EQ(h2->Sum(), (Bytes{0x75, 0x0c, 0x78, 0x3e, 0x6a, 0xb0, 0xb5, 0x03, 0xea, 0xa8, 0x6e,
                              0x31, 0x0a, 0x5d, 0xb7, 0x38}));
}

TEST(IDHashTest, SumKeepsStateAndResetKeepsKey) {
  Bytes key = Of(Parse(kUUIDs[3]));
  auto h = DefaultIDHash(key);
  h->Update(Of("first "));
  EXPECT_EQ(h->Sum(), HmacMd5(key, Of("first ")));
  EXPECT_EQ(h->Sum(), HmacMd5(key, Of("first ")));
  h->Update(Of("second"));
  EXPECT_EQ(h->Sum(), HmacMd5(key, Of("first second")));
  h->Reset();
  EXPECT_EQ(h->Sum(), HmacMd5(key, {}));
  h->Update(Of("again"));
  EXPECT_EQ(h->Sum(), HmacMd5(key, Of("again")));
}

}  // namespace
}  // namespace quarl::protocol

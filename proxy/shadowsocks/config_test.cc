#include "proxy/shadowsocks/config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "app/user/user.h"
#include "proxy/shadowsocks/testing.h"

namespace quarl::shadowsocks {
namespace {

using testing::Bytes;

Bytes ToBytes(std::span<const std::byte> b) {
  return Bytes(reinterpret_cast<const uint8_t*>(b.data()),
               reinterpret_cast<const uint8_t*>(b.data()) + b.size());
}

std::span<const std::byte> Span(const Bytes& b) { return std::as_bytes(std::span(b)); }

std::shared_ptr<const i::User> User(std::string password) {
  return std::make_shared<user::User>("u", std::move(password));
}

TEST(CipherTable, SizesAndKinds) {
  struct Case {
    int32_t type;
    int32_t key, iv;
    bool aead;
  };
  for (const Case& c : std::vector<Case>{
           {0, 16, 16, true}, {1, 32, 32, true}, {2, 32, 32, true}, {3, 0, 0, false}}) {
    auto cipher = GetCipher(c.type);
    ASSERT_TRUE(cipher) << c.type;
    EXPECT_EQ((*cipher)->KeySize(), c.key) << c.type;
    EXPECT_EQ((*cipher)->IVSize(), c.iv) << c.type;
    EXPECT_EQ((*cipher)->IsAEAD(), c.aead) << c.type;
  }
}

TEST(CipherTable, UnknownCipherIsRefused) {
  for (int32_t t : {4, -1, 99}) {
    auto a = NewMemoryAccount(User("pw"), t, false, false);
    ASSERT_FALSE(a) << t;
    EXPECT_EQ(a.error().Message(), "failed to get cipher: Unsupported cipher.");
  }
}

TEST(MasterKey, MatchesOpenSslBytesToKey) {
  for (const std::string& pw : {std::string("secret"), std::string(""),
                                std::string("a much longer password than one digest")}) {
    for (int size : {16, 32}) {
      EXPECT_EQ(ToBytes(PasswordToCipherKey(pw, size)), testing::MasterKey(pw, size))
          << pw << " " << size;
    }
  }
}

TEST(MasterKey, SizesFollowTheCipher) {
  // The 256-bit key is the first digest followed by the digest of it joined with the password.
  const Bytes k32 = ToBytes(PasswordToCipherKey("pw", 32));
  const Bytes k16 = ToBytes(PasswordToCipherKey("pw", 16));
  ASSERT_EQ(k32.size(), 32u);
  ASSERT_EQ(k16.size(), 16u);
  EXPECT_TRUE(std::equal(k16.begin(), k16.end(), k32.begin()));
  EXPECT_EQ(PasswordToCipherKey("pw", 0).size(), 16u);
  EXPECT_EQ(PasswordToCipherKey("pw", 20).size(), 32u);
}

TEST(Subkey, MatchesOpenSslHkdf) {
  for (int size : {16, 32}) {
    const Bytes key = testing::MasterKey("subkey test", size);
    Bytes salt(static_cast<size_t>(size), 0);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = uint8_t(i * 7 + 1);
    auto sub = DeriveSubkey(Span(key), Span(salt));
    ASSERT_TRUE(sub);
    EXPECT_EQ(ToBytes(*sub), testing::Subkey(key, salt)) << size;
  }
}

TEST(Account, EqualsComparesKeys) {
  auto a = NewMemoryAccount(User("one"), 0, false, false);
  auto b = NewMemoryAccount(User("one"), 0, false, false);
  auto c = NewMemoryAccount(User("two"), 0, false, false);
  auto d = NewMemoryAccount(User("one"), 1, false, false);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_TRUE((*a)->Equals(**b));
  EXPECT_FALSE((*a)->Equals(**c));
  EXPECT_FALSE((*a)->Equals(**d));  // a 32-byte key differs from a 16-byte one
}

TEST(Account, FilterOnlyWithTheIvCheck) {
  auto off = NewMemoryAccount(User("pw"), 0, false, false);
  auto on = NewMemoryAccount(User("pw"), 0, false, true);
  ASSERT_TRUE(off && on);
  const Bytes salt(16, 5);
  EXPECT_FALSE((*off)->ReplayFilter());
  EXPECT_FALSE((*off)->CheckIV(Span(salt)));
  EXPECT_FALSE((*off)->CheckIV(Span(salt)));
  ASSERT_TRUE((*on)->ReplayFilter());
  EXPECT_EQ((*on)->ReplayFilter()->Interval(), 9999999);
  EXPECT_FALSE((*on)->CheckIV(Span(salt)));
  Error again = (*on)->CheckIV(Span(salt));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "IV is not unique");
}

TEST(BloomRing, RefusesWhatItHoldsAndForgetsTheOldestSlot) {
  // Three slots with a share of 100 salts each. A slot moves on once it has taken more than its
  // share, so each holds 101: salt 303 is the first to find every slot full and clears the oldest.
  BloomRing ring(3, 300, 1e-6);
  auto salt = [](uint32_t v) {
    Bytes b(32, 0xA5);
    for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(v >> (8 * i));
    return b;
  };
  for (uint32_t v = 0; v < 303; ++v) ASSERT_TRUE(ring.Check(Span(salt(v)))) << v;
  // Exactly a share in every slot forgets nothing yet.
  for (uint32_t v = 0; v < 303; ++v) ASSERT_FALSE(ring.Check(Span(salt(v)))) << v;
  EXPECT_TRUE(ring.Check(Span(salt(303))));
  EXPECT_FALSE(ring.Check(Span(salt(303))));
  int accepted_again = 0;
  for (uint32_t v = 0; v < 100; ++v) accepted_again += ring.Check(Span(salt(v))) ? 1 : 0;
  EXPECT_EQ(accepted_again, 100);
  for (uint32_t v = 101; v < 303; ++v) EXPECT_FALSE(ring.Check(Span(salt(v)))) << v;
}

TEST(BloomRing, FullSizeFilterHasNoFalsePositivesAtItsShare) {
  BloomRing ring;
  Bytes salt(32, 0);
  int refused = 0;
  for (uint32_t i = 0; i < 100000; ++i) {
    for (int b = 0; b < 4; ++b) salt[size_t(b)] = uint8_t(i >> (8 * b));
    if (!ring.Check(Span(salt))) ++refused;
  }
  EXPECT_LE(refused, 2);
}

TEST(Remap, SixPrintableCharactersDecidedByTheBytes) {
  std::set<std::string> seen;
  for (uint8_t v = 0; v < 50; ++v) {
    std::vector<std::byte> six(6, std::byte(v));
    std::vector<std::byte> again = six;
    RemapToPrintable(six);
    RemapToPrintable(again);
    EXPECT_EQ(six, again);
    std::string text;
    for (std::byte b : six) {
      const char ch = char(b);
      EXPECT_TRUE(std::isprint(static_cast<unsigned char>(ch)) && ch != ' ') << int(ch);
      EXPECT_NE(ch, '"');
      EXPECT_NE(ch, '\\');
      text.push_back(ch);
    }
    seen.insert(text);
  }
  EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace quarl::shadowsocks

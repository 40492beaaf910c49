#include "proxy/anytls/padding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/anytls/client.h"

namespace quarl::anytls {
namespace {

TEST(PaddingSchemeTest, DefaultSchemeTextAndDigest) {
  auto s = PaddingScheme::Default();
  // md5sum of the nine lines joined by line feeds, no final line feed.
  EXPECT_EQ(s->Md5(), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(s->Text(), kDefaultPaddingScheme);
  EXPECT_EQ(s->Stop(), 8u);
  EXPECT_EQ(s->Sizes(0), std::vector<int32_t>{30});
  EXPECT_TRUE(s->Sizes(8).empty());
}

TEST(PaddingSchemeTest, SizesStayInTheirRangesWithCheckMarks) {
  auto s = PaddingScheme::Default();
  for (int round = 0; round < 200; ++round) {
    auto two = s->Sizes(2);
    ASSERT_EQ(two.size(), 9u);
    EXPECT_GE(two[0], 400);
    EXPECT_LE(two[0], 500);
    for (size_t i = 1; i < two.size(); i += 2) EXPECT_EQ(two[i], kCheckMark);
    for (size_t i = 2; i < two.size(); i += 2) {
      EXPECT_GE(two[i], 500);
      EXPECT_LE(two[i], 1000);
    }
    auto three = s->Sizes(3);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0], 9);
  }
}

std::string Sizes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",500-1000" : "500-1000");
  return out;
}

TEST(PaddingSchemeTest, ParseCases) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"minimal", "stop=1\n0=5-5", true},
      {"crlf and spaces", "stop=2 \r\n 0 = 1-2 , c \r\n1=3-4\r\n", true},
      {"empty lines", "\n\nstop=3\n\n2=0-0\n", true},
      {"largest size", "stop=1\n0=65535-65535", true},
      {"stop only", "stop=0", true},
      {"no stop", "0=30-30", false},
      {"empty", "", false},
      {"size above 65535", "stop=1\n0=1-65536", false},
      {"huge size", "stop=1\n0=1-99999999999", false},
      {"range backwards", "stop=1\n0=10-5", false},
      {"no dash", "stop=1\n0=10", false},
      {"negative", "stop=1\n0=-5-10", false},
      {"letter in range", "stop=1\n0=1-x", false},
      {"empty item", "stop=1\n0=1-2,,3-4", false},
      {"unknown key", "stop=1\nfoo=1-2", false},
      {"no equals", "stop=1\n0", false},
      {"stop not a number", "stop=eight", false},
      {"check mark of two letters", "stop=1\n0=cc", false},
      {"at the bounds", "stop=32\n31=" + Sizes(16), true},
      {"stop past the bound", "stop=33\n0=1-1", false},
      {"sizes past the bound", "stop=1\n0=" + Sizes(17), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = PaddingScheme::Parse(c.text);
    EXPECT_EQ(bool(s), c.ok) << (s ? "" : s.error().Message());
    if (s) {
      EXPECT_EQ((*s)->Text(), c.text);
      EXPECT_EQ((*s)->Md5(), Md5Hex(c.text));
    }
  }
}

TEST(PaddingSchemeTest, LinesAtOrPastStopAreNotUsed) {
  auto s = PaddingScheme::Parse("stop=2\n0=1-1\n1=2-2\n2=3-3");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Sizes(1), std::vector<int32_t>{2});
  EXPECT_TRUE((*s)->Sizes(2).empty());
  auto gap = PaddingScheme::Parse("stop=5\n0=1-1\n3=2-2");
  ASSERT_TRUE(gap);
  EXPECT_TRUE((*gap)->Sizes(1).empty()) << "a write without a line goes as it is";
}

TEST(PaddingHolderTest, StoreReplacesWhole) {
  PaddingHolder h(PaddingScheme::Default());
  auto next = PaddingScheme::Parse("stop=1\n0=7-7");
  ASSERT_TRUE(next);
  auto old = h.Load();
  h.Store(*next);
  EXPECT_EQ(h.Load()->Sizes(0), std::vector<int32_t>{7});
  EXPECT_EQ(old->Sizes(0), std::vector<int32_t>{30}) << "a session's scheme stays as it was";
}

// The client's fixed values.
TEST(ClientValuesTest, Table) {
  // SHA-256 of "password" (sha256sum).
  const Secret want = {0x5e, 0x88, 0x48, 0x98, 0xda, 0x28, 0x04, 0x71, 0x51, 0xd0, 0xe5,
                       0x6f, 0x8d, 0xc6, 0x29, 0x27, 0x73, 0x60, 0x3d, 0x0d, 0x6a, 0xab,
                       0xbd, 0xd6, 0x2a, 0x11, 0xef, 0x72, 0x1d, 0x15, 0x42, 0xd8};
  EXPECT_EQ(SecretOf("password"), want);

  // The first 64 bytes of a connection under the initial scheme: secret, 00 1E, 30 zeros.
  buf::Buffer auth = AuthenticationMessage(want, *PaddingScheme::Default());
  ASSERT_EQ(auth.Len(), 64);
  auto bytes = auth.Bytes();
  EXPECT_EQ(0, std::memcmp(bytes.data(), want.data(), 32));
  EXPECT_EQ(bytes[32], std::byte{0x00});
  EXPECT_EQ(bytes[33], std::byte{0x1E});
  for (int i = 34; i < 64; ++i) EXPECT_EQ(bytes[size_t(i)], std::byte{0}) << i;
  auth.Release();

  // A scheme without a line 0 sends no padding, only the length 0.
  auto bare = PaddingScheme::Parse("stop=0");
  ASSERT_TRUE(bare);
  buf::Buffer none = AuthenticationMessage(want, **bare);
  EXPECT_EQ(none.Len(), 34);
  none.Release();

  struct Pool {
    std::string name;
    int check, timeout;
    uint32_t min_idle;
    int want_check, want_timeout;
    int64_t want_min;
  };
  const std::vector<Pool> pools = {
      {"all zero", 0, 0, 0, 30, 30, 5},
      {"all set", 10, 90, 2, 10, 90, 2},
      {"mixed", 0, 45, 1, 30, 45, 1},
  };
  for (const auto& p : pools) {
    SCOPED_TRACE(p.name);
    ClientConfig c;
    c.idle_session_check_interval = std::chrono::seconds(p.check);
    c.idle_session_timeout = std::chrono::seconds(p.timeout);
    c.min_idle_session = p.min_idle;
    PoolSettings s = PoolSettingsOf(c);
    EXPECT_EQ(s.check_interval, std::chrono::seconds(p.want_check));
    EXPECT_EQ(s.idle_timeout, std::chrono::seconds(p.want_timeout));
    EXPECT_EQ(s.min_idle, p.want_min);
    EXPECT_FALSE(s.disable_reuse);
  }

  const std::string settings = SettingsText(*PaddingScheme::Default());
  EXPECT_EQ(settings, fmt::format("v=2\nclient={}\npadding-md5={}", kClientVersion,
                                  "75cff2ad89aadf5e257059ee571ebe11"));
}

}  // namespace
}  // namespace quarl::anytls

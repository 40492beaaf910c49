#include "common/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace quarl::uuid {
namespace {

TEST(UUID, ParseWithAndWithoutDashes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b3081b", "b831381d-6324-4d53-ad4f-8cda48b3081b"},
      {"B831381D63244D53AD4F8CDA48B3081B", "b831381d-6324-4d53-ad4f-8cda48b3081b"},
      {"b831381d63244d53-ad4f8cda48b3081b", "b831381d-6324-4d53-ad4f-8cda48b3081b"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      // What follows the last group is not looked at.
      {"b831381d-6324-4d53-ad4f-8cda48b3081bXYZ", "b831381d-6324-4d53-ad4f-8cda48b3081b"},
  };
  for (const auto& c : cases) {
    auto u = ParseString(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.want);
  }
}

TEST(UUID, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "invalid UUID: "},
      {"b831381d-6324-4d53-ad4f", "invalid UUID: b831381d-6324-4d53-ad4f"},
      {"b831381d6324-4d53ad4f8cda48b3081", "invalid UUID: b831381d6324-4d53ad4f8cda48b3081"},
      {"g831381d-6324-4d53-ad4f-8cda48b3081b", "encoding/hex: invalid byte: U+0067 'g'"},
      {"b831381d--6324-4d53-ad4f-8cda48b3081b", "encoding/hex: invalid byte: U+002D '-'"},
      {"b831381d-6324-4d53-ad4f-8cda48b3081\x01", "encoding/hex: invalid byte: U+0001"},
      // Long enough, but it ends inside the last group.
      {"b831381d-6324-4d53-ad4f-8cda48b3081", "invalid UUID: b831381d-6324-4d53-ad4f-8cda48b3081"},
  };
  for (const auto& c : cases) {
    auto u = ParseString(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(UUID, NameBasedVersion5Vectors) {
  // RFC 9562, appendix A.4: "www.example.com" in the DNS name space.
  auto dns = ParseString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  EXPECT_EQ(NewV5(*dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(kNamespaceURL.String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");

  // Text that is no UUID maps into the URL name space.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
      {"example", "f8b72323-0e40-5a08-bd7f-039dfb85a9b2"},
      {"http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"},
      {"中文", "d484afe2-3c63-521e-a25b-6295b8295982"},
      {"b831381d-6324-4d53-ad4f-8cda48b3081", "df361750-438f-556f-9007-2e26b72b40eb"},
      // A UUID text is taken as it is.
      {"B831381D-6324-4D53-AD4F-8CDA48B3081B", "b831381d-6324-4d53-ad4f-8cda48b3081b"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToUUID(c.in).String(), c.want) << c.in;
}

TEST(UUID, RandomVersion4) {
  std::set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID u = New();
    EXPECT_EQ(u.Bytes()[6] >> 4, 4);
    EXPECT_EQ(u.Bytes()[8] & 0xc0, 0x80);
    seen.insert(u);
    auto back = ParseString(u.String());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, u);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(UUID().IsZero());
  EXPECT_EQ(fmt::format("{}", UUID()), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace quarl::uuid

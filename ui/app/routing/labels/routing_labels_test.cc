/*
 * Checks the label functions against tables of inputs and expected texts. CIDR rows start as
 * readable addresses, which a helper packs into the raw bytes the schema holds; the app-id rows
 * are repeated in three interface languages.
 */
#include "ui/app/routing/labels/routing_labels.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace corvane::routing_labels {
namespace {

// IPv4 is tried first and stores 4 bytes; otherwise IPv6 stores 16. Text that parses as neither
// leaves the address empty.
kivo::common::geo::CIDR Cidr(const char* address, uint32_t prefix) {
  kivo::common::geo::CIDR c;
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address, bytes) == 1) {
    c.set_ip(std::string(reinterpret_cast<char*>(bytes), 4));
  } else if (inet_pton(AF_INET6, address, bytes) == 1) {
    c.set_ip(std::string(reinterpret_cast<char*>(bytes), 16));
  }
  c.set_prefix(prefix);
  return c;
}

TEST(RoutingLabelsTest, PrefixesAreWrittenOutUnlessTheyCoverTheAddress) {
  struct Case {
    const char* address;
    uint32_t prefix;
    const char* text;
  };
  const Case cases[] = {
      {"10.0.0.1", 32, "10.0.0.1"},
      {"10.0.0.0", 8, "10.0.0.0/8"},
      {"0.0.0.0", 0, "0.0.0.0/0"},
      {"2001:db8::", 32, "2001:db8::/32"},
      {"::1", 128, "::1"},
      // 32 bits of an IPv6 address is a prefix, not the whole address.
      {"::", 32, "::/32"},
      {"::ffff:10.0.0.1", 128, "::ffff:10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(cidrToString(Cidr(c.address, c.prefix)), c.text);
  kivo::common::geo::CIDR bad;
  // Three bytes are neither address length, so the text becomes "?" and the prefix 24 is still
  // written out.
  bad.set_ip("abc");
  bad.set_prefix(24);
  EXPECT_EQ(cidrToString(bad), "?/24");
}

TEST(RoutingLabelsTest, AppIdKindsInEachLanguage) {
  using T = kivo::router::AppId;
  struct Case {
    l10n::Language language;
    const char *keyword, *prefix, *exact;
  };
  const Case cases[] = {
      {l10n::Language::en, "Keyword", "Prefix", "Exact"},
      {l10n::Language::ru, "Ключевое слово", "Префикс", "Точный"},
      {l10n::Language::zh, "关键字", "前缀", "精确"},
  };
  for (const auto& c : cases) {
    const auto& l = l10n::AppLocalizations::Of(c.language);
    EXPECT_EQ(toLocalString(T::Keyword, l), c.keyword);
    EXPECT_EQ(toLocalString(T::Prefix, l), c.prefix);
    EXPECT_EQ(toLocalString(T::Exact, l), c.exact);
    // 7 is none of the three named kinds, so it takes the default branch and gives the same word
    // in each language.
    EXPECT_EQ(toLocalString(static_cast<T::Type>(7), l), "Unknown");
  }
}

}  // namespace
}  // namespace corvane::routing_labels

/*
 * Runs LookupHost on address literals and one malformed name, checking that the requested family
 * selects or rules out an address and that a name with a NUL byte inside is refused.
 */
#include "common/net/host_lookup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

namespace quarl::net {
namespace {

TEST(LookupHost, LoopbackLiteralByFamily) {
  struct Case {
    std::string name;
    int family;
    std::string want;
  };
  for (const auto& c :
       {Case{"127.0.0.1", AF_INET, "127.0.0.1"}, Case{"127.0.0.1", AF_UNSPEC, "127.0.0.1"},
        Case{"::1", AF_INET6, "[::1]"}}) {
    SCOPED_TRACE(c.name);
    auto got = LookupHost(c.name, c.family);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // getaddrinfo lists an address once per socket type; the answer carries it once.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].String(), c.want);
  }
}

TEST(LookupHost, FamilyMismatchIsAnError) {
  EXPECT_FALSE(LookupHost("127.0.0.1", AF_INET6).has_value());
}

TEST(LookupHost, NameWithNulIsRefusedBeforeTheSystemSeesIt) {
  // The explicit length 18 is 9 characters of address, the NUL and 8 of ".example"; without it the
  // string would end at the NUL and be a valid literal.
  auto got = LookupHost(std::string("127.0.0.1\0.example", 18), AF_UNSPEC);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("invalid domain name"), std::string::npos);
}

}  // namespace
}  // namespace quarl::net

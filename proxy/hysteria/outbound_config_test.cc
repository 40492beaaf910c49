#include "proxy/hysteria/outbound_config.h"

#include <gtest/gtest.h>

namespace quarl::hysteria {
namespace {

TEST(MakeOutboundTest, RefusalsInOrderElseBuilt) {
  struct Case {
    std::string realm;
    std::string password;
    std::string want;  // empty: the outbound is built
  };
  const Case cases[] = {
      {"realm://token@realm.example/node", "", ""},
      {"realm://realm.example/node", "", "invalid realm address"},
      {"realm://token@realm.example/node", "abc",
       "failed to create obfuscator: password too short"},
      {"", "abc", "failed to create obfuscator: password too short"},
      {"", "a", "failed to create obfuscator: password too short"},
      {"", "abcd", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    OutboundSettings s;
    s.realm.realm_addr = c.realm;
    s.salamander_password = c.password;
    auto made = MakeOutbound(std::move(s));
    if (c.want.empty()) {
      EXPECT_TRUE(made) << made.error().Message();
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.want) << c.realm << "/" << c.password;
  }
}

}  // namespace
}  // namespace quarl::hysteria

#include "proxy/hysteria/outbound_config.h"

#include <gtest/gtest.h>

namespace quarl::hysteria {
namespace {

TEST(MakeOutboundTest, RefusalsInOrder) {
  struct Case {
    std::string realm;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {"realm://token@realm.example/node", "", "hysteria2 realm is not supported yet"},
      {"realm://token@realm.example/node", "abc", "hysteria2 realm is not supported yet"},
      {"", "abc", "failed to create obfuscator: password too short"},
      {"", "a", "failed to create obfuscator: password too short"},
      {"", "abcd", "hysteria2 is not supported yet"},
      {"", "", "hysteria2 is not supported yet"},
  };
  for (const auto& c : cases) {
    OutboundSettings s;
    s.realm.realm_addr = c.realm;
    s.salamander_password = c.password;
    auto made = MakeOutbound(std::move(s));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.want) << c.realm << "/" << c.password;
  }
}

}  // namespace
}  // namespace quarl::hysteria

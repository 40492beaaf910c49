// The routing-mode chips' tooltip and tap rules.

#include "ui/app/home/mode_chips.h"

#include <gtest/gtest.h>

namespace corvane::home {
namespace {

using l10n::AppLocalizations;
using l10n::Language;

// Each case pairs an interface language with a chip name; the expected text comes from that
// language's own strings.
TEST(ModeChipsTest, OnlyABuiltInNameOfTheInterfaceLanguageHasADescription) {
  struct Case {
    Language language;
    std::string name;
    std::optional<std::string> tip;
  };
  // The match is exact: "Proxy All" has a tip in English but none in Chinese, and lower case, a
  // trailing space or an empty name finds nothing.
  const Case cases[] = {
      {Language::en, "Proxy All", "All non-private domains/IPs go proxy"},
      {Language::zh, "Proxy All", std::nullopt},
      {Language::zh, "全局", "所有非私有域名/IP走代理"},
      {Language::en, "Direct", "All traffic will go direct"},
      {Language::en, "GFW", "All domains/IPs that are blocked by GFW go proxy, others go direct"},
      {Language::en, "proxy all", std::nullopt},
      {Language::en, "Proxy All ", std::nullopt},
      {Language::en, "", std::nullopt},
      {Language::ru, "Прокси Все", "Все домены и IP, кроме частных, идут через прокси"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuiltInModeDescription(c.name, AppLocalizations::Of(c.language)), c.tip);
  }
}

// With "CN" in force, another name asks for a change and "CN" does not; with no mode in force,
// "CN" does too.
TEST(ModeChipsTest, TheModeInForceAsksForNothing) {
  EXPECT_FALSE(ChoosesRouteMode("CN", "CN"));
  EXPECT_TRUE(ChoosesRouteMode("CN", "GFW"));
  EXPECT_TRUE(ChoosesRouteMode(std::nullopt, "CN"));
}

}  // namespace
}  // namespace corvane::home

/*
 * Checks which language is chosen and what text comes out for it. The choice is tested from locale
 * names and environment variables through ParseLocale and ResolveLanguage; the texts are tested
 * against the real generated tables, so a change of wording there must be matched here. Plural and
 * compact-number cases also depend on ICU's locale data. A final sweep parses each application
 * text as a message pattern.
 */
#include "ui/l10n/l10n.h"

#include <gtest/gtest.h>

#include <unicode/msgfmt.h>

#include <cstdlib>
#include <string>

namespace corvane::l10n {
namespace {

const AppLocalizations& En() { return AppLocalizations::Of(Language::en); }
const AppLocalizations& Ru() { return AppLocalizations::Of(Language::ru); }
const AppLocalizations& Zh() { return AppLocalizations::Of(Language::zh); }

TEST(L10nTest, ChoosingTheLanguage) {
  struct Case {
    std::optional<int> stored;
    std::string platform;
    Language want;
  };
  // Each platform string goes through ParseLocale first. "zh_TW" with stored index 1 gives English
  // because the choice outranks the platform, while index 7 is out of range and lets "ru_RU"
  // decide.
  const std::vector<Case> cases = {
      {std::nullopt, "de_DE.UTF-8", Language::en},  // a language we lack falls back to English
      {std::nullopt, "ru_RU.UTF-8", Language::ru},
      {std::nullopt, "zh_CN.UTF-8", Language::zh},
      {std::nullopt, "zh-Hans-CN", Language::zh},
      {std::nullopt, "C", Language::en},
      {std::nullopt, "", Language::en},
      {2, "de_DE.UTF-8", Language::ru},  // the stored choice wins
      {0, "ru_RU.UTF-8", Language::zh},
      {1, "zh_TW", Language::en},
      {7, "ru_RU", Language::ru},  // a stored index we do not know is no choice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(ResolveLanguage(c.stored, ParseLocale(c.platform)), c.want);
  }
}

// LC_ALL is set but empty, so it must be passed over in favour of LC_MESSAGES. The test works on
// the process's real environment.
TEST(L10nTest, PlatformLocaleReadsTheEnvironmentInOrder) {
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "de_AT.UTF-8@euro", 1);
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  LocaleId id = PlatformLocale();
  // "de_AT.UTF-8@euro" is cut at the first '.' or '@', leaving "de_AT".
  EXPECT_EQ(id.language, "de");
  EXPECT_EQ(id.country, "AT");
  // German is parsed correctly but is not offered, hence English.
  EXPECT_EQ(ResolveLanguage(std::nullopt, id), Language::en);
  ::unsetenv("LC_MESSAGES");
  // With LC_MESSAGES gone and LC_ALL still empty, LANG is the first variable with a value.
  EXPECT_EQ(ResolveLanguage(std::nullopt, PlatformLocale()), Language::ru);
  ::unsetenv("LANG");
  ::unsetenv("LC_ALL");
}

TEST(L10nTest, DeprecatedLanguageCodesAreMapped) {
  EXPECT_EQ(ParseLocale("iw_IL").language, "he");
  EXPECT_EQ(ParseLocale("in_ID.UTF-8").language, "id");
  EXPECT_EQ(ParseLocale("EN_us").country, "US");
}

TEST(L10nTest, LanguageValues) {
  EXPECT_EQ(LanguageFromCode("ru"), Language::ru);
  EXPECT_EQ(LanguageFromCode("de"), std::nullopt);
  EXPECT_EQ(LanguageToString(Language::zh), "Language.zh");
  // The number itself matters: it is what the stored preference holds, so reordering the enum
  // would change users' saved choice.
  EXPECT_EQ(static_cast<int>(Language::ru), 2);
  EXPECT_EQ(En().localeName(), "en");
  EXPECT_EQ(Ru().localeName(), "ru");
}

// The two text objects deliberately differ for Russian: the shared one answers in English, the
// application's in Russian.
TEST(L10nTest, TheSharedPackageGivesEnglishToRussianUsers) {
  EXPECT_EQ(SharedLocalizations::Of(Language::ru).localeName(), "en");
  EXPECT_EQ(SharedLocalizations::Of(Language::ru).Text(SharedTextId::kOkay), "Okay");
  EXPECT_EQ(SharedLocalizations::Of(Language::zh).Text(SharedTextId::kOkay), "好的");
  EXPECT_EQ(SharedLocalizations::Of(Language::en).Text(SharedTextId::kOkay), "Okay");
  // ...while the application's own texts are Russian.
  EXPECT_EQ(Ru().add(), "Добавить");
}

TEST(L10nTest, PlainTexts) {
  EXPECT_EQ(En().add(), "Add");
  EXPECT_EQ(En().name(), "Name");
  EXPECT_EQ(Zh().add(), "添加");
  EXPECT_EQ(En().Text(TextId::kClose), "Close");
  // Pick takes its texts in the order en, ru, zh, which is not the enum's order zh, en, ru; three
  // distinct letters would expose a mix-up.
  EXPECT_EQ(En().Pick("a", "b", "c"), "a");
  EXPECT_EQ(Ru().Pick("a", "b", "c"), "b");
  EXPECT_EQ(Zh().Pick("a", "b", "c"), "c");
}

// Russian has three forms for whole numbers, chosen by the last digits: 1 and 21 share one, 2 and
// 22 another, and 0, 5 and 11 the third. So 11 must not follow 21. Chinese uses one form
// throughout.
TEST(L10nTest, PluralForms) {
  struct Case {
    Language lang;
    int64_t n;
    std::string peers, handlers, seconds;
  };
  const std::vector<Case> cases = {
      {Language::en, 0, "0 peers", "0 handlers", "0 seconds"},
      {Language::en, 1, "1 peer", "1 handler", "1 second"},
      {Language::en, 2, "2 peers", "2 handlers", "2 seconds"},
      {Language::en, 21, "21 peers", "21 handlers", "21 seconds"},
      {Language::en, 1000, "1000 peers", "1000 handlers", "1000 seconds"},  // no grouping
      {Language::ru, 1, "1 участник", "1 обработчик", "1 секунда"},
      {Language::ru, 2, "2 участника", "2 обработчика", "2 секунды"},
      {Language::ru, 5, "5 участников", "5 обработчиков", "5 секунд"},
      {Language::ru, 11, "11 участников", "11 обработчиков", "11 секунд"},
      {Language::ru, 21, "21 участник", "21 обработчик", "21 секунда"},
      {Language::ru, 22, "22 участника", "22 обработчика", "22 секунды"},
      {Language::ru, 0, "0 участников", "0 обработчиков", "0 секунд"},
      {Language::zh, 1, "1 个对端", "1 个处理器", "1 秒"},
      {Language::zh, 12345, "12345 个对端", "12345 个处理器", "12345 秒"},
  };
  for (const auto& c : cases) {
    // Names the number and language on a failure, since many cases share the same three checks.
    SCOPED_TRACE(std::to_string(c.n) + " " + std::string(LanguageCode(c.lang)));
    const auto& l = AppLocalizations::Of(c.lang);
    EXPECT_EQ(l.realmPeersCount(c.n), c.peers);
    EXPECT_EQ(l.handlersInUseCount(c.n), c.handlers);
    EXPECT_EQ(l.realtimeSpeedSamplingSeconds(c.n), c.seconds);
  }
}

// These patterns shorten large numbers by each language's rules: 1500 is "1.5K" in English and
// "1,5 тыс." in Russian, while Chinese counts in units of 10,000, so 15000 becomes "1.5万".
TEST(L10nTest, CountsWithCompactNumbers) {
  EXPECT_EQ(En().updateSubResult(1, 0, 2, 0),
            "Successfully updated 1 subscription, 0 subscriptions failed. 2 nodes added, 0 nodes "
            "failed to parse");
  // Each count picks its own plural form: 1500 takes "subscriptions" while the two counts of 1
  // beside it take "subscription" and "node".
  EXPECT_EQ(
      En().updateSubResult(1500, 1, 1, 2000000),
      "Successfully updated 1.5K subscriptions, 1 subscription failed. 1 node added, 2M nodes "
      "failed to parse");
  EXPECT_EQ(En().decodeResult(1, 1), "Successfully got 1 node, 1 node failed");
  EXPECT_EQ(En().decodeResult(0, 3), "Successfully got 0 nodes, 3 nodes failed");
  EXPECT_EQ(En().decodeResult(1500, 0), "Successfully got 1.5K nodes, 0 nodes failed");
  EXPECT_EQ(Ru().decodeResult(1500, 2),
            "Получено узлов: 1,5\u00a0тыс., с ошибкой: 2");  // ICU puts a no-break space
  EXPECT_EQ(Zh().decodeResult(15000, 2), "成功获取 1.5万 个节点，2 个节点失败");
}

// At run time a broken pattern would just be shown raw by FormatPattern, so this sweep is what
// makes it visible. Texts without parameters are parsed too.
TEST(L10nTest, EveryTableTextIsAValidPatternInEveryLanguage) {
  for (int i = 0; i < kTextIdCount; ++i) {
    const TextRow& row = kTextRows[i];
    for (std::string_view text : {row.en, row.ru, row.zh}) {
      // Must be fresh for each text: ICU calls do nothing when handed a failed status, so one bad
      // pattern would fail all those after it.
      UErrorCode status = U_ZERO_ERROR;
      icu::MessageFormat f(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())),
                           icu::Locale("en"), status);
      // EXPECT rather than ASSERT, so one run lists every broken text by row id.
      EXPECT_FALSE(U_FAILURE(status)) << row.id << ": " << text;
    }
  }
}

}  // namespace
}  // namespace corvane::l10n

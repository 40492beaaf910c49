#pragma once

// The texts the user sees, in English, Russian and Chinese. Texts live in tables (texts.tsv and
// one per area in texts/, each: id, en, ru, zh) which the build merges into one catalogue;
// texts with numbers are ICU message patterns, so plural forms and compact numbers follow each
// language's rules.
//
// Two text objects exist: the application's (`AppLocalizations`, three languages) and the shared
// package's (`SharedLocalizations`, English and Chinese: its Russian users read English).

#include "ui/l10n/texts_gen.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::l10n {

// The languages a user can choose, in their stored order (the preference "language" holds the
// index).
enum class Language : int { zh = 0, en = 1, ru = 2 };
inline constexpr Language kLanguages[] = {Language::zh, Language::en, Language::ru};
// "zh", "en", "ru" to the value; anything else to none.
std::optional<Language> LanguageFromCode(std::string_view code);
std::optional<Language> LanguageFromIndex(int index);
std::string_view LanguageCode(Language language);
// "Language.zh".
std::string LanguageToString(Language language);
// The language's own name, as the language list shows it in every language.
std::string_view LanguageLabel(Language language);

// A platform locale as "ll_CC.codeset@modifier" or "ll-CC" names it.
struct LocaleId {
  std::string language;  // lower case, deprecated codes mapped to current ones ("iw" -> "he")
  std::string country;   // upper case, empty when the locale names none
};
LocaleId ParseLocale(std::string_view name);
// The locale of the user's environment: LC_ALL, then LC_MESSAGES, then LANG; "C" and "POSIX"
// read as English without a country.
LocaleId PlatformLocale();

// The language in force: the stored choice when there is one, else the platform's language when
// it is one of ours, else English.
Language ResolveLanguage(std::optional<int> stored_language, const LocaleId& platform);

class AppLocalizations {
 public:
  static const AppLocalizations& Of(Language language);

  Language language() const { return language_; }
  // "en", "ru" or "zh".
  std::string_view localeName() const { return LanguageCode(language_); }

  // A text without parameters.
  std::string Text(TextId id) const;
  // One of three texts written out by a screen, chosen by this object's language.
  std::string_view Pick(std::string_view en, std::string_view ru, std::string_view zh) const;

  std::string add() const { return Text(TextId::kAdd); }
  std::string name() const { return Text(TextId::kName); }
  std::string realmPeersCount(int64_t n) const;
  std::string handlersInUseCount(int64_t n) const;
  std::string realtimeSpeedSamplingSeconds(int64_t n) const;
  std::string updateSubResult(int64_t updated, int64_t failed, int64_t added,
                              int64_t unparsed) const;
  std::string decodeResult(int64_t got, int64_t failed) const;

  // A table text with named numeric arguments, for tests and callers with texts of their own.
  std::string Format(TextId id, const std::vector<std::pair<std::string, int64_t>>& args) const;

 private:
  explicit AppLocalizations(Language language) : language_(language) {}
  Language language_;
};

class SharedLocalizations {
 public:
  // Chinese for zh, English for every other language, Russian included.
  static const SharedLocalizations& Of(Language language);
  bool chinese() const { return chinese_; }
  std::string_view localeName() const { return chinese_ ? "zh" : "en"; }
  std::string Text(SharedTextId id) const;

 private:
  explicit SharedLocalizations(bool chinese) : chinese_(chinese) {}
  bool chinese_;
};

}  // namespace corvane::l10n

/*
 * Picks the user's language and returns the texts for it. A stored index wins if it is valid;
 * otherwise the environment's locale name is parsed and its language code looked up, with English
 * as the last resort. The resulting Language selects one of a few shared, immutable text objects,
 * which read the generated tables by text id. Plain texts are returned as stored, while texts with
 * numbers go through ICU's MessageFormat under the object's locale.
 */
#include "ui/l10n/l10n.h"

#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace corvane::l10n {

// Matches exactly, so "ZH" or "zh_CN" gives none; ParseLocale has already lowered the case and
// split off the country.
std::optional<Language> LanguageFromCode(std::string_view code) {
  if (code == "zh") return Language::zh;
  if (code == "en") return Language::en;
  if (code == "ru") return Language::ru;
  return std::nullopt;
}

// The bound is the last value of Language and must move with the enum: 2 gives ru, while 3 and -1
// give none.
std::optional<Language> LanguageFromIndex(int index) {
  if (index < 0 || index > 2) return std::nullopt;
  return static_cast<Language>(index);
}

std::string_view LanguageCode(Language language) {
  switch (language) {
    case Language::zh:
      return "zh";
    case Language::en:
      return "en";
    case Language::ru:
      return "ru";
  }
  // Reached only by a value outside the enumerators, which a cast from int can produce; it reads
  // as English, as in the other switches here.
  return "en";
}

std::string LanguageToString(Language language) {
  return "Language." + std::string(LanguageCode(language));
}

std::string_view LanguageLabel(Language language) {
  switch (language) {
    case Language::zh:
      return "中文";
    case Language::en:
      return "English";
    case Language::ru:
      return "Русский";
  }
  return "English";
}

// Splits the name at its separators without checking that the parts are real codes. "zh-Hans-CN"
// gives "zh" and "CN", "EN_us" gives "en" and "US", and "zh-Hans" gives "zh" with no country.
LocaleId ParseLocale(std::string_view name) {
  // Drop ".codeset" and "@modifier".
  name = name.substr(0, std::min(name.find('.'), name.find('@')));
  LocaleId id;
  const size_t sep = name.find_first_of("_-");
  std::string_view lang = name.substr(0, sep);
  for (char c : lang) id.language += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sep != std::string_view::npos) {
    std::string_view rest = name.substr(sep + 1);
    rest = rest.substr(0, rest.find_first_of("_-"));
    // A script ("zh-Hans-CN") is four letters; a country is two letters or three digits.
    if (rest.size() == 4) {
      // For "zh-Hans-CN", `sep` is 2, so `after` is "-CN" and the country is "CN". With no third
      // separator find_first_of returns npos, and npos - 1 is still large enough for substr to
      // take the rest.
      std::string_view after = name.substr(sep + 1 + 4);
      rest = after.empty() ? std::string_view() : after.substr(1, after.find_first_of("_-", 1) - 1);
    }
    for (char c : rest)
      id.country += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Tested after the codeset is cut and the case lowered, so "C.UTF-8" and "POSIX" match too, as
  // does an empty name.
  if (id.language == "c" || id.language == "posix" || id.language.empty()) {
    return LocaleId{"en", ""};
  }
  static constexpr std::pair<std::string_view, std::string_view> kDeprecated[] = {
      {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  // No new code is also an old one, so the order of the pairs does not matter and a code is mapped
  // at most once.
  for (const auto& [old_code, code] : kDeprecated) {
    if (id.language == old_code) id.language = code;
  }
  return id;
}

LocaleId PlatformLocale() {
  // A variable set to the empty string counts as unset, and the search moves on to the next one.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return ParseLocale(v);
  }
  return LocaleId{"en", ""};
}

// An index outside the enum, such as 7, is treated as no choice and falls through to the platform.
Language ResolveLanguage(std::optional<int> stored_language, const LocaleId& platform) {
  if (stored_language) {
    if (auto l = LanguageFromIndex(*stored_language)) return *l;
  }
  return LanguageFromCode(platform.language).value_or(Language::en);
}

namespace {

std::string_view RowText(const TextRow& row, Language language) {
  switch (language) {
    case Language::zh:
      return row.zh;
    case Language::ru:
      return row.ru;
    case Language::en:
      return row.en;
  }
  return row.en;
}

// Returns the raw pattern if ICU can't parse or format it, so the user sees the text with its
// placeholders rather than nothing.
std::string FormatPattern(std::string_view pattern, std::string_view locale,
                          const std::vector<std::pair<std::string, int64_t>>& args) {
  UErrorCode status = U_ZERO_ERROR;
  // The copy into a string supplies the terminating null that icu::Locale needs and a string_view
  // does not promise.
  const icu::Locale loc(std::string(locale).c_str());
  icu::MessageFormat format(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())), loc, status);
  if (U_FAILURE(status)) return std::string(pattern);
  // ICU pairs these two arrays by position, so both are filled in the same loop.
  std::vector<icu::UnicodeString> names;
  std::vector<icu::Formattable> values;
  for (const auto& [name, value] : args) {
    names.push_back(icu::UnicodeString::fromUTF8(name));
    values.emplace_back(static_cast<int64_t>(value));
  }
  icu::UnicodeString out;
  format.format(names.data(), values.data(), static_cast<int32_t>(args.size()), out, status);
  if (U_FAILURE(status)) return std::string(pattern);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace

// The first call builds all three objects; as function statics they are initialised once, even
// with several threads, and the references stay valid until the program exits.
const AppLocalizations& AppLocalizations::Of(Language language) {
  static const AppLocalizations kZh(Language::zh), kEn(Language::en), kRu(Language::ru);
  switch (language) {
    case Language::zh:
      return kZh;
    case Language::ru:
      return kRu;
    case Language::en:
      return kEn;
  }
  return kEn;
}

// The id's numeric value is the row index, so enum and table must keep the same order. The text
// skips MessageFormat, so a pattern would show its braces.
std::string AppLocalizations::Text(TextId id) const {
  return std::string(RowText(kTextRows[static_cast<int>(id)], language_));
}

// The result views the caller's own argument, which must outlive it.
std::string_view AppLocalizations::Pick(std::string_view en, std::string_view ru,
                                        std::string_view zh) const {
  switch (language_) {
    case Language::zh:
      return zh;
    case Language::ru:
      return ru;
    case Language::en:
      return en;
  }
  return en;
}

std::string AppLocalizations::Format(
    TextId id, const std::vector<std::pair<std::string, int64_t>>& args) const {
  return FormatPattern(RowText(kTextRows[static_cast<int>(id)], language_), localeName(), args);
}

// The argument name must match the placeholder in each language's pattern; ICU then picks the
// plural form, such as "1 peer" and "2 peers".
std::string AppLocalizations::realmPeersCount(int64_t n) const {
  return Format(TextId::kRealmPeersCount, {{"n", n}});
}
std::string AppLocalizations::handlersInUseCount(int64_t n) const {
  return Format(TextId::kHandlersInUseCount, {{"n", n}});
}
std::string AppLocalizations::realtimeSpeedSamplingSeconds(int64_t n) const {
  return Format(TextId::kRealtimeSpeedSamplingSeconds, {{"n", n}});
}
std::string AppLocalizations::updateSubResult(int64_t updated, int64_t failed, int64_t added,
                                              int64_t unparsed) const {
  return Format(
      TextId::kUpdateSubResult,
      {{"updated", updated}, {"failed", failed}, {"added", added}, {"unparsed", unparsed}});
}
std::string AppLocalizations::decodeResult(int64_t got, int64_t failed) const {
  return Format(TextId::kDecodeResult, {{"got", got}, {"failed", failed}});
}

// Russian shares the English object, so its localeName() is "en" as well.
const SharedLocalizations& SharedLocalizations::Of(Language language) {
  static const SharedLocalizations kZh(true), kEn(false);
  return language == Language::zh ? kZh : kEn;
}

std::string SharedLocalizations::Text(SharedTextId id) const {
  const TextRow& row = kSharedTextRows[static_cast<int>(id)];
  return std::string(chinese_ ? row.zh : row.en);
}

}  // namespace corvane::l10n

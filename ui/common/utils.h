#pragma once

// Small functions several screens and services share.

#include "common/errors/errors.h"
#include "ui/l10n/l10n.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// Base64 in the standard or the URL-safe alphabet, padding optional. The bytes come back as they
// are, one char each. Fails on text that is not base64 once padded (a length that leaves one
// character over, a character of neither alphabet, "=" before the end).
quarl::Result<std::string> decodeBase64(std::string_view text);

// The elements that pass `test` first, then the others, each group in its original order.
template <class T, class Pred>
std::vector<T> stableMoveToFront(const std::vector<T>& list, Pred test) {
  std::vector<T> front, back;
  for (const T& e : list) (test(e) ? front : back).push_back(e);
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// A random plausible domain under ".com" ("get-hub.com", "cloudspot.com", "shop417.com").
std::string generateRealisticDomain();
// The last two labels of a domain of three labels or more; shorter ones unchanged.
std::string getRootDomain(std::string_view domain);

// The pattern `validEmail` accepts, as a text.
inline constexpr std::string_view emailRegExp = "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$";
// Whether the whole text matches `emailRegExp` (case-sensitive as written); linear.
bool validEmail(std::string_view text);

// The country of a locale, withdrawn codes mapped to their successors; "Unknown" without one.
std::string getUserCountryFromLocale(const l10n::LocaleId& locale);

// Ten distinct random integers from 10000 to 49152, in the order drawn.
std::vector<int> generateUniqueNumbers();

inline constexpr bool autoUpdateSupported = true;

// The view modes of the JSON tree editor.
enum class ViewType { dual, tree, raw };
// "ViewType.dual".
std::string ViewTypeToString(ViewType v);

// Whether version `a` is newer than `b`, comparing the dotted integer components in order; a
// component that `b` lacks counts as 0. Fails on a component that is not a decimal integer.
quarl::Result<bool> versionNewerThan(std::string_view a, std::string_view b);
// Whether a server's core service version is newer than 1.1.1.
quarl::Result<bool> versionNewerThan(std::string_view a);

// "2 days 3 hours", "1 hours 30 minutes", "5 minutes", "59 seconds" in the given language; the
// numbers and spaces are the same in every language.
std::string formatDuration(const l10n::AppLocalizations& l10n, std::chrono::seconds d);

}  // namespace corvane::common

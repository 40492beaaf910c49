#pragma once

// Rule-provider files of the Clash family: a YAML document with a "payload" list, or one rule per
// line. Three kinds of rules are read out of them: domains, IP prefixes and application ids.

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/router/router.pb.h"

namespace quarl::clashconfig {

// The YAML form: only the key "payload" is read; other keys are ignored.
struct PayloadConfig {
  std::vector<std::string> Payload;
};

// Each reads the source to its end, tries the YAML form and, when that fails or yields nothing of
// the kind asked for, the plain form. Unrecognised rules are skipped; the result keeps file order.
Result<std::vector<kivo::common::geo::Domain>> ExtractDomainsFromClashRules(std::istream& in);
Result<std::vector<kivo::common::geo::CIDR>> ExtractCidrFromClashRules(std::istream& in);
Result<std::vector<kivo::router::AppId>> ExtractAppsFromClashRules(std::istream& in);

// The error of a plain-form line longer than kMaxLineLength bytes.
const Error& ErrLineTooLong();
inline constexpr size_t kMaxLineLength = 65535;

namespace detail {
// What a reader of one form gives: the rules read and, possibly, an error. The plain readers stop
// at an over-long line and return the rules read before it along with the error.
template <class T>
struct Parsed {
  std::vector<T> rules;
  Error err;
};

Result<PayloadConfig> DecodePayload(std::string_view text);
Parsed<kivo::common::geo::Domain> parseYAMLDomainFormat(std::string_view text);
Parsed<kivo::common::geo::Domain> parsePlainTextDomainFormat(std::string_view text);
Parsed<kivo::common::geo::CIDR> parseYAMLCidrFormat(std::string_view text);
Parsed<kivo::common::geo::CIDR> parsePlainTextCidrFormat(std::string_view text);
Parsed<kivo::router::AppId> parseYAMLAppFormat(std::string_view text);
Parsed<kivo::router::AppId> parsePlainTextAppFormat(std::string_view text);

// White space as Unicode defines it, trimmed at both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view s);
// Parses "address/length" strictly; the address bytes are kept unmasked.
Result<kivo::common::geo::CIDR> ParsePrefix(std::string_view text);
}  // namespace detail

}  // namespace quarl::clashconfig

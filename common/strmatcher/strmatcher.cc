#include "common/strmatcher/strmatcher.h"

#include <re2/re2.h>

#include "common/strmatcher/punycode.h"

namespace quarl::strmatcher {

bool DomainMatcher::Match(std::string_view input) const {
  if (!input.ends_with(pattern_)) return false;
  // The equal-size test must come first, since the index would wrap below zero otherwise. For
  // "site.test" and "mysite.test" the byte at 11 - 9 - 1 = 1 is "y", so there is no match; in
  // "cdn.site.test" the byte at 3 is a dot.
  return input.size() == pattern_.size() || input[input.size() - pattern_.size() - 1] == '.';
}

RegexMatcher::RegexMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
// Defined here because destroying the unique_ptr needs the complete RE2 type, which the header
// only forward-declares.
RegexMatcher::~RegexMatcher() = default;

Result<std::shared_ptr<RegexMatcher>> RegexMatcher::Compile(std::string_view pattern) {
  re2::RE2::Options opts;  // Perl-like syntax, UTF-8, leftmost-first, "." excludes newline
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  // RE2's constructor reports a bad pattern through ok() and does not throw.
  if (!re->ok()) return Err(errors::New(re->error()));
  return std::make_shared<RegexMatcher>(std::move(re));
}

bool RegexMatcher::Match(std::string_view input) const {
  return re2::RE2::PartialMatch(re2::StringPiece(input.data(), input.size()), *re_);
}

const std::string& RegexMatcher::Pattern() const { return re_->pattern(); }

namespace {

Error UnknownType() { return errors::New("unknown matcher type"); }

Result<MatcherPtr> Make(Type type, std::string pattern) {
  switch (type) {
    case Type::Full:
      return std::make_shared<FullMatcher>(std::move(pattern));
    case Type::Domain:
      return std::make_shared<DomainMatcher>(std::move(pattern));
    case Type::Substr:
      return std::make_shared<SubstrMatcher>(std::move(pattern));
    case Type::Prefix:
      return std::make_shared<PrefixMatcher>(std::move(pattern));
    case Type::Regex: {
      auto re = RegexMatcher::Compile(pattern);
      if (!re) return Err(re.error());
      return MatcherPtr(std::move(*re));
    }
  }
  // Reached when the value was cast from a number that names no enumerator.
  return Err(UnknownType());
}

}  // namespace

Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Domain: {
      std::string p(pattern);
      if (Error e = NormalizeDomain(p)) return Err(std::move(e));
      return Make(type, std::move(p));
    }
    case Type::Full:
    case Type::Substr:
    case Type::Prefix:
    case Type::Regex:
      return Make(type, std::string(pattern));
  }
  return Err(UnknownType());
}

Result<MatcherPtr> NewDomainPattern(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
    case Type::Domain:
    case Type::Substr: {
      std::string p(pattern);
      if (Error e = NormalizeDomain(p)) return Err(std::move(e));
      return Make(type, std::move(p));
    }
    case Type::Regex:
      return Make(type, std::string(pattern));
    case Type::Prefix:
      break;
  }
  return Err(UnknownType());
}

namespace {

enum class Scan { kDone, kLower, kNonAscii, kBad };

// One pass of the LDH check: stops at the first byte of 128 or more.
Scan ScanLdh(std::string_view s) {
  bool upper = false;
  for (unsigned char c : s) {
    if (c >= 0x80) return Scan::kNonAscii;
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return Scan::kBad;
    }
  }
  return upper ? Scan::kLower : Scan::kDone;
}

}  // namespace

Error NormalizeDomain(std::string& domain) {
  // The converted text is pure ASCII, so the second round never converts again.
  for (int round = 0; round < 2; ++round) {
    switch (ScanLdh(domain)) {
      case Scan::kDone:
        return {};
      case Scan::kLower:
        for (char& c : domain) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // No second scan is needed, as the first one reached the end and lower-casing stays within
        // the allowed set.
        return {};
      case Scan::kBad:
        return errors::New("pattern string does not conform to Letter-Digit-Hyphen (LDH) subset, " +
                           domain);
      case Scan::kNonAscii: {
        std::string ascii;
        if (Error e = detail::ToAsciiPunycode(domain, ascii)) return e;
        // The next round still has to check and lower-case the result: "BÜCHER.de" becomes
        // "xn--BCHER-2pa.de" here and "xn--bcher-2pa.de" after it.
        domain = std::move(ascii);
        break;
      }
    }
  }
  return {};
}

Result<std::string> ToDomain(std::string_view pattern) {
  std::string s(pattern);
  if (Error e = NormalizeDomain(s)) return Err(std::move(e));
  return s;
}

}  // namespace quarl::strmatcher

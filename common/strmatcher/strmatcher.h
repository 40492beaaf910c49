#pragma once

// Rules that decide whether a domain name or an application identifier matches: five matcher
// kinds, and the normalisation that every domain pattern and sniffed domain goes through.
//
// Matchers are immutable once made and safe to query from any number of threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace re2 {
class RE2;
}

namespace quarl::strmatcher {

// The kind of a matcher. Values outside the five below can be represented (they arrive from
// configurations) and are refused by `New` and `NewDomainPattern`.
enum class Type : std::uint8_t {
  Full = 0,    // input equals the pattern
  Domain = 1,  // input is the pattern or a subdomain of it
  Substr = 2,  // keyword: pattern occurs anywhere in the input
  Regex = 3,   // unanchored RE2 search
  Prefix = 4,  // input begins with the pattern
};

// One rule. Every kind compares bytes exactly; none folds letter case by itself.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view input) const = 0;
  // The pattern text; for a regular expression, its source.
  virtual const std::string& Pattern() const = 0;
  // The kind prefix and the pattern: "full:", "domain:", "keyword:", "regexp:" or "prefix:".
  virtual std::string String() const = 0;
  virtual strmatcher::Type Type() const = 0;
};

using MatcherPtr = std::shared_ptr<const Matcher>;

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view input) const override { return input == pattern_; }
  const std::string& Pattern() const override { return pattern_; }
  std::string String() const override { return "full:" + pattern_; }
  strmatcher::Type Type() const override { return Type::Full; }

 private:
  std::string pattern_;
};

class DomainMatcher final : public Matcher {
 public:
  // The pattern is kept as given; `New` normalises it with `ToDomain` first.
  explicit DomainMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view input) const override;
  const std::string& Pattern() const override { return pattern_; }
  std::string String() const override { return "domain:" + pattern_; }
  strmatcher::Type Type() const override { return Type::Domain; }

 private:
  std::string pattern_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view input) const override {
    return input.find(pattern_) != std::string_view::npos;
  }
  const std::string& Pattern() const override { return pattern_; }
  std::string String() const override { return "keyword:" + pattern_; }
  strmatcher::Type Type() const override { return Type::Substr; }

 private:
  std::string pattern_;
};

class PrefixMatcher final : public Matcher {
 public:
  explicit PrefixMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  bool Match(std::string_view input) const override { return input.starts_with(pattern_); }
  const std::string& Pattern() const override { return pattern_; }
  std::string String() const override { return "prefix:" + pattern_; }
  strmatcher::Type Type() const override { return Type::Prefix; }

 private:
  std::string pattern_;
};

class RegexMatcher final : public Matcher {
 public:
  // Compiles `pattern` with RE2's default (Perl-like) syntax; the compiler's error text is
  // returned unchanged.
  static Result<std::shared_ptr<RegexMatcher>> Compile(std::string_view pattern);
  ~RegexMatcher() override;

  bool Match(std::string_view input) const override;
  const std::string& Pattern() const override;
  std::string String() const override { return "regexp:" + Pattern(); }
  strmatcher::Type Type() const override { return Type::Regex; }

  explicit RegexMatcher(std::unique_ptr<re2::RE2> re);

 private:
  std::unique_ptr<re2::RE2> re_;
};

// Builds a matcher of `type`. Full, keyword and prefix patterns are taken unchanged; a domain
// pattern goes through `ToDomain`; a regular expression is compiled. Fails with
// "unknown matcher type" for any other type value.
Result<MatcherPtr> New(Type type, std::string_view pattern);

// Like `New`, but full and keyword patterns are normalised with `ToDomain` too; prefix and any
// other type fail with "unknown matcher type".
Result<MatcherPtr> NewDomainPattern(Type type, std::string_view pattern);

// The normalised form of a domain pattern: letters lower-cased, labels holding non-ASCII
// characters converted to "xn--" Punycode (no mapping, case folding or validation), and the
// result restricted to letters, digits, "-" and ".". Fails with "pattern string does not conform
// to Letter-Digit-Hyphen (LDH) subset, <pattern>" or the IDNA conversion's error.
Result<std::string> ToDomain(std::string_view pattern);

// `ToDomain` in place, for callers that already own the string: an input that is already
// normalised costs one scan and no allocation. On failure `domain` is left unspecified.
Error NormalizeDomain(std::string& domain);

}  // namespace quarl::strmatcher

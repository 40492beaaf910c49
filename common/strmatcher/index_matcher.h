#pragma once

// A compiled rule list: rules are added once, sorted by kind into specialised groups, built, and
// then matched for every routing decision. Full names go to a minimal perfect hash, domain rules
// to a suffix group, keywords to an Aho-Corasick automaton, prefix and regular-expression rules to
// plain lists. Rules are numbered from 1 in the order they are added.
//
// Calling order: construct, `Add` every rule, `Build` once, then only `Match`, `MatchAny` and
// `Size`, from any number of threads. `MatchAny` allocates nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/errors.h"
#include "common/strmatcher/groups.h"
#include "common/strmatcher/strmatcher.h"

namespace quarl::strmatcher {

class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  // Adds a rule and returns its index (the first rule gets 1). A null matcher only consumes an
  // index.
  virtual std::uint32_t Add(MatcherPtr matcher) = 0;
  virtual Error Build() = 0;
  // Indices of the matching rules: full-name, domain, keyword and regular-expression rules, in
  // that order of groups (prefix rules are reported by `MatchAny` only).
  virtual std::vector<std::uint32_t> Match(std::string_view input) const = 0;
  // Whether any rule matches. The input is used unchanged: full and domain rules are stored lower
  // case, keywords ignore letter case, prefix and regular-expression rules compare as written.
  virtual bool MatchAny(std::string_view input) const = 0;
  virtual std::uint32_t Size() const = 0;
};

// Full names (and, for completeness of the group, domain names) in a two-level
// hash-and-displace minimal perfect hash over lower-cased keys. A query costs one multiply-add per
// input byte plus one seeded hash and one comparison per "." in the input.
class MphMatcherGroup {
 public:
  MphMatcherGroup();
  ~MphMatcherGroup();
  MphMatcherGroup(MphMatcherGroup&&) noexcept;
  MphMatcherGroup& operator=(MphMatcherGroup&&) noexcept;

  void AddFullMatcher(const FullMatcher& matcher, std::uint32_t index);
  void AddFullPattern(std::string_view pattern, std::uint32_t index);
  // Stores the lower-cased pattern and "." followed by it.
  void AddDomainMatcher(const DomainMatcher& matcher, std::uint32_t index);
  void AddDomainPattern(std::string_view pattern, std::uint32_t index);
  Error Build();
  // The position of `text` among the keys (from 1), or 0; `hash` is its rolling hash.
  std::uint32_t Lookup(std::uint32_t hash, std::string_view text) const;
  std::vector<std::uint32_t> Match(std::string_view input) const;
  bool MatchAny(std::string_view input) const;

  // The rolling hash of the keys: from the last byte to the first, h = h * 16777619 + byte.
  static std::uint32_t RollingHash(std::string_view text);
  std::size_t Level0Size() const { return level0_.size(); }
  std::size_t Level1Size() const { return level1_.size(); }
  std::size_t KeyCount() const;
  // Tests only: how many seeds a bucket tries before its keys go to the side list.
  void SetMaxSeeds(std::uint32_t n) { max_seeds_ = n; }
  std::size_t SpilledKeys() const { return spill_.size(); }

 private:
  struct Pending;
  void AddKey(std::string_view key, std::uint32_t hash, int kind, std::uint32_t index);
  std::string_view Rule(std::uint32_t pos) const {
    return std::string_view(rules_).substr(rule_end_[pos - 1], rule_end_[pos] - rule_end_[pos - 1]);
  }
  std::uint32_t SpillLookup(std::string_view text) const;

  std::string rules_;                     // key bytes, one after another
  std::vector<std::uint32_t> rule_end_;   // rule_end_[i] ends key i; rule_end_[0] = 0 (placeholder)
  std::vector<std::uint32_t> value_end_;  // values_[value_end_[i-1], value_end_[i]) for key i
  std::vector<std::uint32_t> values_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0_mask_ = 0;
  std::vector<std::uint32_t> level1_;
  std::uint32_t level1_mask_ = 0;
  // Keys whose bucket found no free arrangement within the retry bound (never seen in practice;
  // keeps `Build` finite on adversarial keys): sorted by text.
  std::vector<std::uint32_t> spill_;
  std::uint32_t max_seeds_;
  std::unique_ptr<Pending> pending_;  // per-key bookkeeping while adding; dropped by Build
};

// Keywords (and, for completeness, full and domain names) in an Aho-Corasick automaton over
// reversed strings. Its alphabet has 39 symbols: letters of either case 1-26, "-" 27, "." 28,
// digits 29-38, every other byte 0. A query costs one table step per input byte.
class ACAutomatonMatcherGroup {
 public:
  static constexpr int kSymbols = 39;

  ACAutomatonMatcherGroup();
  void AddFullMatcher(std::string_view pattern, std::uint32_t index);
  void AddDomainMatcher(std::string_view pattern, std::uint32_t index);
  void AddSubstrMatcher(std::string_view pattern, std::uint32_t index);
  Error Build();
  std::vector<std::uint32_t> Match(std::string_view input) const;
  bool MatchAny(std::string_view input) const;

  std::size_t NodeCount() const { return nodes_.size(); }

 private:
  // A transition word holds the target node's number shifted left by 3 and three flags, so
  // that a step reads one word: kEdge (the transition is an edge of the trie, not a filled-in
  // failure), kHit (the target ends a keyword: it has keywords or a failure node that has) and
  // kDomain (the target has domain rules).
  static constexpr std::uint32_t kEdge = 1, kHit = 2, kDomain = 4;
  struct Node {
    std::array<std::uint32_t, kSymbols> next{};
  };
  enum Kind { kFull = 0, kDomainKind = 1, kKeyword = 2 };
  struct Value {
    std::array<std::vector<std::uint32_t>, 3> lists;
  };
  std::uint32_t Insert(std::uint32_t start, std::string_view text, Kind kind, std::uint32_t index);

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> fail_;   // nearest failure node carrying keywords, 0 when none
  std::vector<std::uint32_t> match_;  // position in values_, 0 when none
  std::vector<std::uint8_t> kinds_;   // bit k: values_[match_].lists[k] is not empty
  std::vector<Value> values_;
  // Indices of empty keywords, which occur in every input.
  std::vector<std::uint32_t> empty_keywords_;
};

class MphIndexMatcher;
using MphIndexMatcherOption = std::function<void(MphIndexMatcher&)>;

// Installs `group` as the matcher's domain-rule group (before any rule is added).
MphIndexMatcherOption WithSuffixMatcherGroup(std::shared_ptr<SuffixMatcherGroup> group);

class MphIndexMatcher final : public IndexMatcher {
 public:
  explicit MphIndexMatcher(const std::vector<MphIndexMatcherOption>& options = {});
  ~MphIndexMatcher() override;

  std::uint32_t Add(MatcherPtr matcher) override;
  Error Build() override;
  std::vector<std::uint32_t> Match(std::string_view input) const override;
  bool MatchAny(std::string_view input) const override;
  std::uint32_t Size() const override { return count_; }

  void SetSuffixGroup(std::shared_ptr<SuffixMatcherGroup> group) { suffix_ = std::move(group); }

 private:
  std::uint32_t count_ = 0;
  std::unique_ptr<MphMatcherGroup> mph_;
  std::shared_ptr<SuffixMatcherGroup> suffix_;
  std::unique_ptr<ACAutomatonMatcherGroup> ac_;
  std::unique_ptr<SimpleMatcherGroup> regex_;
  std::unique_ptr<SimpleMatcherGroup> prefix_;
  // The regular expressions again, compiled into one automaton for MatchAny (one pass over the
  // input instead of one per expression); absent when they do not fit its memory budget.
  struct RegexSet;
  std::unique_ptr<RegexSet> regex_set_;
};

}  // namespace quarl::strmatcher

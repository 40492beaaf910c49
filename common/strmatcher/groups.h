#pragma once

// Groups into which the index matcher sorts large rule lists: the exact domain group, the
// Bloom-filter domain group and the plain list. Each stores with every rule the index the index
// matcher gave it. A group is filled, built once, and then only queried; a built group is
// immutable and safe to query from any number of threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/strmatcher/strmatcher.h"

namespace quarl::strmatcher {

// The group that holds an index matcher's domain rules.
class SuffixMatcherGroup {
 public:
  virtual ~SuffixMatcherGroup() = default;
  virtual void AddDomainMatcher(const DomainMatcher& matcher, std::uint32_t index) = 0;
  virtual Error Build() = 0;
  // Indices of the matching rules (most specific rule first).
  virtual std::vector<std::uint32_t> Match(std::string_view input) const = 0;
  virtual bool MatchAny(std::string_view input) const = 0;
};

// Domain rules matched label by label from the right: a rule matches its own domain and every
// subdomain of it. Patterns are stored unchanged (callers hand in `ToDomain` output). A leading
// "." adds nothing; two dots in a row or a trailing "." give an empty label, compared like any
// other. An empty pattern never matches. A query costs one hash-table probe per label of the
// input, whatever the number of rules, and allocates nothing (`MatchAny`).
class DomainMatcherGroup final : public SuffixMatcherGroup {
 public:
  DomainMatcherGroup();
  ~DomainMatcherGroup() override;
  void AddDomainMatcher(const DomainMatcher& matcher, std::uint32_t index) override;
  void AddDomainPattern(std::string_view pattern, std::uint32_t index);
  Error Build() override { return {}; }
  std::vector<std::uint32_t> Match(std::string_view input) const override;
  bool MatchAny(std::string_view input) const override;

 private:
  struct Edge;
  std::uint32_t FindChild(std::uint64_t hash, std::uint32_t parent, std::string_view label) const;
  void InsertEdge(const Edge& e);
  void Grow();

  std::string keys_;         // label bytes: the text of every pattern that added a node
  std::vector<Edge> edges_;  // open addressing, power-of-two size
  std::uint32_t used_ = 0;
  // Per node (0 is the root): the first index, and how many more follow.
  std::vector<std::uint32_t> value_;
  std::vector<std::uint32_t> refs_;  // 0: none; 1: value_ only; n >= 2: extra_values_[n - 2]
  std::vector<std::vector<std::uint32_t>> extra_values_;
};

// Domain and full rules kept only in a Bloom filter: much less memory than the exact group, at
// the price of the filter's false positives. `Match` always returns an empty list.
class MatcherGroupBF final : public SuffixMatcherGroup {
 public:
  // A filter sized for `expected_elements` at `false_positive_rate`.
  MatcherGroupBF(std::uint64_t expected_elements, double false_positive_rate);
  void AddDomainMatcher(const DomainMatcher& matcher, std::uint32_t index) override;
  void AddFullMatcher(const FullMatcher& matcher, std::uint32_t index);
  Error Build() override { return {}; }
  std::vector<std::uint32_t> Match(std::string_view) const override { return {}; }
  // No for "" and for an input ending with "."; otherwise tests every suffix that follows a ".",
  // the shortest first, then the whole input.
  bool MatchAny(std::string_view input) const override;

  std::uint64_t BitCount() const { return bit_count_; }
  std::uint32_t HashCount() const { return hash_count_; }

 private:
  void AddBytes(std::string_view bytes);
  bool Test(std::uint64_t hash) const;
  void Set(std::uint64_t hash);

  std::vector<std::uint64_t> bits_;
  std::uint64_t bit_count_ = 0;
  std::uint32_t hash_count_ = 0;
};

// Matchers asked one by one, in insertion order (prefix and regular-expression rules).
class SimpleMatcherGroup {
 public:
  void AddMatcher(MatcherPtr matcher, std::uint32_t index);
  std::vector<std::uint32_t> Match(std::string_view input) const;
  bool MatchAny(std::string_view input) const;
  std::size_t Size() const { return matchers_.size(); }
  // The matchers in insertion order.
  const Matcher& At(std::size_t i) const { return *matchers_[i].matcher; }

 private:
  struct MatcherEntry {
    MatcherPtr matcher;
    std::uint32_t value;
  };
  std::vector<MatcherEntry> matchers_;
};

}  // namespace quarl::strmatcher

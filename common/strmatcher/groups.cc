#include "common/strmatcher/groups.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/strmatcher/hash.h"

namespace quarl::strmatcher {

// The group is a trie whose edges live in one hash table, keyed by (parent node, label) and
// hashed along the chain of labels from the root, so a query costs one probe and one label
// comparison per label.
struct DomainMatcherGroup::Edge {
  std::uint64_t hash = 0;
  std::uint32_t parent = 0;
  std::uint32_t child = 0;  // 0: empty slot (the root is never a child)
  std::uint32_t label_off = 0;
  std::uint32_t label_len = 0;
};

namespace {

constexpr std::uint64_t kRootSeed = 0x9e3779b97f4a7c15ull;

// Walks the labels of `name` from the right, the way the trie is laid out: a leading "." adds
// nothing, while an empty label between two dots or after a trailing dot counts. Calls fn(label)
// for every label; stops when fn returns false.
template <class Fn>
void ForEachLabel(std::string_view name, Fn&& fn) {
  std::size_t i = name.size();
  while (i > 0) {
    std::size_t j = i - 1;
    std::size_t start;
    std::size_t next;
    while (true) {
      if (name[j] == '.') {
        start = j + 1;
        next = j;
        break;
      }
      if (j == 0) {
        start = 0;
        next = 0;
        break;
      }
      --j;
    }
    if (!fn(name.substr(start, i - start), start)) return;
    i = next;
  }
}

}  // namespace

DomainMatcherGroup::DomainMatcherGroup() : value_(1, 0), refs_(1, 0) {}
DomainMatcherGroup::~DomainMatcherGroup() = default;

void DomainMatcherGroup::AddDomainMatcher(const DomainMatcher& matcher, std::uint32_t index) {
  AddDomainPattern(matcher.Pattern(), index);
}

void DomainMatcherGroup::InsertEdge(const Edge& e) {
  const std::size_t mask = edges_.size() - 1;
  std::size_t pos = e.hash & mask;
  while (edges_[pos].child != 0) pos = (pos + 1) & mask;
  edges_[pos] = e;
}

void DomainMatcherGroup::Grow() {
  std::vector<Edge> old = std::move(edges_);
  edges_.assign(old.empty() ? 64 : old.size() * 2, Edge{});
  for (const Edge& e : old) {
    if (e.child != 0) InsertEdge(e);
  }
}

std::uint32_t DomainMatcherGroup::FindChild(std::uint64_t hash, std::uint32_t parent,
                                            std::string_view label) const {
  if (edges_.empty()) return 0;
  const std::size_t mask = edges_.size() - 1;
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const Edge& e = edges_[pos];
    if (e.child == 0) return 0;
    if (e.hash == hash && e.parent == parent && e.label_len == label.size() &&
        std::memcmp(keys_.data() + e.label_off, label.data(), label.size()) == 0) {
      return e.child;
    }
  }
}

void DomainMatcherGroup::AddDomainPattern(std::string_view pattern, std::uint32_t index) {
  // An empty pattern belongs to the root, which no query visits.
  if (pattern.empty()) return;
  // The pattern's text is kept once, and only when it adds a node; new edges point into it.
  const auto base = static_cast<std::uint32_t>(keys_.size());
  keys_.append(pattern);
  bool used_text = false;
  std::uint64_t h = kRootSeed;
  std::uint32_t node = 0;
  ForEachLabel(pattern, [&](std::string_view label, std::size_t start) {
    h = detail::HashBytes(label, h);
    std::uint32_t child = FindChild(h, node, label);
    if (child == 0) {
      if ((used_ + 1) * 4 > edges_.size() * 3) Grow();
      child = static_cast<std::uint32_t>(value_.size());
      value_.push_back(0);
      refs_.push_back(0);
      InsertEdge(Edge{h, node, child, base + static_cast<std::uint32_t>(start),
                      static_cast<std::uint32_t>(label.size())});
      ++used_;
      used_text = true;
    }
    node = child;
    return true;
  });
  if (!used_text) keys_.resize(base);
  if (refs_[node] == 0) {
    value_[node] = index;
    refs_[node] = 1;
  } else if (refs_[node] == 1) {
    extra_values_.push_back({index});
    refs_[node] = static_cast<std::uint32_t>(extra_values_.size() + 1);
  } else {
    extra_values_[refs_[node] - 2].push_back(index);
  }
}

bool DomainMatcherGroup::MatchAny(std::string_view input) const {
  bool matched = false;
  std::uint64_t h = kRootSeed;
  std::uint32_t node = 0;
  ForEachLabel(input, [&](std::string_view label, std::size_t) {
    h = detail::HashBytes(label, h);
    node = FindChild(h, node, label);
    if (node == 0) return false;
    if (refs_[node] != 0) {
      matched = true;
      return false;
    }
    return true;
  });
  return matched;
}

std::vector<std::uint32_t> DomainMatcherGroup::Match(std::string_view input) const {
  std::vector<std::uint32_t> visited;
  std::uint64_t h = kRootSeed;
  std::uint32_t node = 0;
  ForEachLabel(input, [&](std::string_view label, std::size_t) {
    h = detail::HashBytes(label, h);
    node = FindChild(h, node, label);
    if (node == 0) return false;
    if (refs_[node] != 0) visited.push_back(node);
    return true;
  });
  std::vector<std::uint32_t> out;
  // Deepest node first: the most specific rule leads.
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    out.push_back(value_[*it]);
    if (refs_[*it] >= 2) {
      const auto& more = extra_values_[refs_[*it] - 2];
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

inline std::uint64_t FnvStep(std::uint64_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
}

// Hashes from the last byte to the first, so that the hash of every suffix of a query comes out
// of one backward pass.
std::uint64_t ReverseFnv(std::string_view s) {
  std::uint64_t h = kFnvBasis;
  for (std::size_t i = s.size(); i > 0; --i) h = FnvStep(h, s[i - 1]);
  return h;
}

}  // namespace

MatcherGroupBF::MatcherGroupBF(std::uint64_t expected_elements, double false_positive_rate) {
  if (expected_elements == 0) expected_elements = 1;
  if (!(false_positive_rate > 0 && false_positive_rate < 1)) false_positive_rate = 0.01;
  const double ln2 = std::log(2.0);
  double m = std::ceil(-static_cast<double>(expected_elements) * std::log(false_positive_rate) /
                       (ln2 * ln2));
  // Bounded so that a wild element count cannot ask for more than 2 GiB of bits.
  m = std::clamp(m, 64.0, 16.0 * 1024 * 1024 * 1024);
  bit_count_ = static_cast<std::uint64_t>(m);
  const double k = std::round(m / static_cast<double>(expected_elements) * ln2);
  hash_count_ = static_cast<std::uint32_t>(std::clamp(k, 1.0, 30.0));
  bits_.assign((bit_count_ + 63) / 64, 0);
}

void MatcherGroupBF::AddDomainMatcher(const DomainMatcher& matcher, std::uint32_t) {
  AddBytes(matcher.Pattern());
}

void MatcherGroupBF::AddFullMatcher(const FullMatcher& matcher, std::uint32_t) {
  AddBytes(matcher.Pattern());
}

void MatcherGroupBF::AddBytes(std::string_view bytes) { Set(ReverseFnv(bytes)); }

namespace {
inline std::uint64_t Reduce(std::uint64_t x, std::uint64_t range) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * range) >> 64);
}
}  // namespace

void MatcherGroupBF::Set(std::uint64_t hash) {
  const std::uint64_t h1 = detail::Fmix64(hash);
  const std::uint64_t h2 = detail::Fmix64(h1 ^ detail::kP2) | 1;
  for (std::uint32_t i = 0; i < hash_count_; ++i) {
    const std::uint64_t bit = Reduce(h1 + i * h2, bit_count_);
    bits_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

bool MatcherGroupBF::Test(std::uint64_t hash) const {
  const std::uint64_t h1 = detail::Fmix64(hash);
  const std::uint64_t h2 = detail::Fmix64(h1 ^ detail::kP2) | 1;
  for (std::uint32_t i = 0; i < hash_count_; ++i) {
    const std::uint64_t bit = Reduce(h1 + i * h2, bit_count_);
    if ((bits_[bit >> 6] & (std::uint64_t{1} << (bit & 63))) == 0) return false;
  }
  return true;
}

bool MatcherGroupBF::MatchAny(std::string_view input) const {
  if (input.empty() || input.back() == '.') return false;
  std::uint64_t h = kFnvBasis;
  for (std::size_t i = input.size(); i > 0; --i) {
    const char c = input[i - 1];
    // h is the hash of the text after this byte.
    if (c == '.' && Test(h)) return true;
    h = FnvStep(h, c);
  }
  return Test(h);
}

void SimpleMatcherGroup::AddMatcher(MatcherPtr matcher, std::uint32_t index) {
  matchers_.push_back({std::move(matcher), index});
}

std::vector<std::uint32_t> SimpleMatcherGroup::Match(std::string_view input) const {
  std::vector<std::uint32_t> out;
  for (const auto& e : matchers_) {
    if (e.matcher->Match(input)) out.push_back(e.value);
  }
  return out;
}

bool SimpleMatcherGroup::MatchAny(std::string_view input) const {
  for (const auto& e : matchers_) {
    if (e.matcher->Match(input)) return true;
  }
  return false;
}

}  // namespace quarl::strmatcher

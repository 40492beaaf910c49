#include "common/strmatcher/groups.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/strmatcher/hash.h"

namespace quarl::strmatcher {

// The group is a trie whose edges live in one hash table: the node reached by the first k labels
// of a name (from the right) is keyed by the hash chain of those labels and verified against the
// text they span, which is a suffix of the name. Every inner node is stored too, so a query stops
// at the first label that leads nowhere.
struct DomainMatcherGroup::Node {
  std::uint64_t hash = 0;  // of the label chain
  std::uint32_t key_off = kEmpty;
  std::uint32_t key_len = 0;
  std::uint32_t value = 0;  // first index, when `refs` is not 0
  std::uint32_t refs = 0;   // 0: no index; 1: `value` only; n >= 2: extra_values_[n - 2] follows
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
};

namespace {

constexpr std::uint64_t kRootSeed = 0x9e3779b97f4a7c15ull;

// Walks the labels of `name` from the right, the way the trie is laid out: a leading "." adds
// nothing, while an empty label between two dots or after a trailing dot counts. For every label
// calls fn(label, path), where path is the text from the label's start to the end of the name;
// stops when fn returns false.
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
    if (!fn(name.substr(start, i - start), name.substr(start))) return;
    i = next;
  }
}

}  // namespace

DomainMatcherGroup::DomainMatcherGroup() = default;
DomainMatcherGroup::~DomainMatcherGroup() = default;

void DomainMatcherGroup::AddDomainMatcher(const DomainMatcher& matcher, std::uint32_t index) {
  AddDomainPattern(matcher.Pattern(), index);
}

void DomainMatcherGroup::Grow() {
  std::vector<Node> old = std::move(table_);
  table_.assign(old.empty() ? 64 : old.size() * 2, Node{});
  const std::size_t mask = table_.size() - 1;
  for (const Node& n : old) {
    if (n.key_off == Node::kEmpty) continue;
    std::size_t pos = n.hash & mask;
    while (table_[pos].key_off != Node::kEmpty) pos = (pos + 1) & mask;
    table_[pos] = n;
  }
}

const DomainMatcherGroup::Node* DomainMatcherGroup::Find(std::uint64_t hash,
                                                         std::string_view path) const {
  if (table_.empty()) return nullptr;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const Node& n = table_[pos];
    if (n.key_off == Node::kEmpty) return nullptr;
    if (n.hash == hash && n.key_len == path.size() &&
        std::memcmp(keys_.data() + n.key_off, path.data(), path.size()) == 0) {
      return &n;
    }
  }
}

std::uint32_t DomainMatcherGroup::FindOrInsert(std::uint64_t hash, std::uint32_t key_off,
                                               std::uint32_t key_len) {
  if ((used_ + 1) * 4 > table_.size() * 3) Grow();
  const std::size_t mask = table_.size() - 1;
  const char* key = keys_.data() + key_off;
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    Node& n = table_[pos];
    if (n.key_off == Node::kEmpty) {
      n.hash = hash;
      n.key_off = key_off;
      n.key_len = key_len;
      ++used_;
      return static_cast<std::uint32_t>(pos);
    }
    if (n.hash == hash && n.key_len == key_len &&
        std::memcmp(keys_.data() + n.key_off, key, key_len) == 0) {
      return static_cast<std::uint32_t>(pos);
    }
  }
}

void DomainMatcherGroup::AddDomainPattern(std::string_view pattern, std::uint32_t index) {
  // An empty pattern belongs to the root, which no query visits.
  if (pattern.empty()) return;
  // Keep the pattern's text once; every node on its path is keyed by a suffix of it. A text
  // already stored for an earlier pattern is reused when the whole path exists.
  const auto base = static_cast<std::uint32_t>(keys_.size());
  keys_.append(pattern);
  bool used_text = false;
  std::uint64_t h = kRootSeed;
  std::uint32_t slot = 0;
  ForEachLabel(pattern, [&](std::string_view label, std::string_view path) {
    h = detail::HashBytes(label, h);
    const Node* found = Find(h, path);
    if (found != nullptr) {
      slot = static_cast<std::uint32_t>(found - table_.data());
    } else {
      const auto off = base + static_cast<std::uint32_t>(pattern.size() - path.size());
      slot = FindOrInsert(h, off, static_cast<std::uint32_t>(path.size()));
      used_text = true;
    }
    return true;
  });
  if (!used_text) keys_.resize(base);
  Node& n = table_[slot];
  if (n.refs == 0) {
    n.value = index;
    n.refs = 1;
  } else if (n.refs == 1) {
    extra_values_.push_back({index});
    n.refs = static_cast<std::uint32_t>(extra_values_.size() + 1);
  } else {
    extra_values_[n.refs - 2].push_back(index);
  }
}

bool DomainMatcherGroup::MatchAny(std::string_view input) const {
  bool matched = false;
  std::uint64_t h = kRootSeed;
  ForEachLabel(input, [&](std::string_view label, std::string_view path) {
    h = detail::HashBytes(label, h);
    const Node* n = Find(h, path);
    if (n == nullptr) return false;
    if (n->refs != 0) {
      matched = true;
      return false;
    }
    return true;
  });
  return matched;
}

std::vector<std::uint32_t> DomainMatcherGroup::Match(std::string_view input) const {
  std::vector<const Node*> visited;
  std::uint64_t h = kRootSeed;
  ForEachLabel(input, [&](std::string_view label, std::string_view path) {
    h = detail::HashBytes(label, h);
    const Node* n = Find(h, path);
    if (n == nullptr) return false;
    if (n->refs != 0) visited.push_back(n);
    return true;
  });
  std::vector<std::uint32_t> out;
  // Deepest node first: the most specific rule leads.
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    out.push_back((*it)->value);
    if ((*it)->refs >= 2) {
      const auto& more = extra_values_[(*it)->refs - 2];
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

/*
 * Finds which numbered rules match a name by storing each kind of rule in a structure suited to it
 * and asking those structures in turn. MphIndexMatcher numbers the rules, creates a group when the
 * first rule of its kind arrives, and joins the groups' answers. The perfect hash and the
 * automaton both read text from its last byte to its first, so one pass visits the suffixes of the
 * input and domain rules can be tested at each dot. Rules have to be added before Build, which
 * turns the adding-time state into the tables that queries read. In those tables, position 0 and
 * value number 0 mean "none".
 */
#include "common/strmatcher/index_matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "common/strmatcher/hash.h"

namespace quarl::strmatcher {
namespace {

// Multiplier of the rolling hash. The arithmetic wraps modulo 2^32, and RollingHash,
// AddDomainPattern, MatchAny and Match must all use the same recurrence or stored keys are no
// longer found.
constexpr std::uint32_t kPrime = 16777619u;

// 1 for v <= 1, else the smallest power of two strictly greater than v.
std::uint32_t NextPow2(std::uint32_t v) {
  // The result is at least 1, so a table of this size has a slot even without keys, and size - 1
  // serves as a bit mask. For example, 3 gives 4 and 4 gives 8.
  if (v <= 1) return 1;
  std::uint32_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

// The seeded hash that places keys in the second level.
inline std::uint32_t H(std::string_view text, std::uint32_t seed) {
  return static_cast<std::uint32_t>(detail::HashBytes(text, seed));
}

void LowerAscii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Joins lists, or returns the only one unchanged.
std::vector<std::uint32_t> Concat(std::vector<std::vector<std::uint32_t>>&& lists) {
  std::vector<std::uint32_t> out;
  for (auto& l : lists) {
    if (l.empty()) continue;
    if (out.empty()) {
      // Taking over the first non-empty list saves a copy when just one group matched.
      out = std::move(l);
    } else {
      out.insert(out.end(), l.begin(), l.end());
    }
  }
  return out;
}

// A bucket that finds no free arrangement within this many seeds has its keys spilled into a
// sorted side list. With slots never fewer than keys and a well-mixed hash this is not reached in
// practice; the bound keeps Build finite for keys that collide under every seed.
constexpr std::uint32_t kMaxSeeds = 1u << 16;

}  // namespace

// ---------------------------------------------------------------------------------------------
// MphMatcherGroup

struct MphMatcherGroup::Pending {
  std::unordered_map<std::string, std::uint32_t> positions;      // key -> position from 1
  std::vector<std::uint32_t> hashes;                             // rolling hash, by position - 1
  std::vector<std::array<std::vector<std::uint32_t>, 2>> lists;  // full, domain; by position - 1
};

// With the leading 0 in rule_end_, Rule needs no special case for the first key. Keys "ab" and "c"
// give rules_ "abc" and rule_end_ {0, 2, 3}, so Rule(2) is the one byte at offset 2.
MphMatcherGroup::MphMatcherGroup()
    : rule_end_{0}, max_seeds_(kMaxSeeds), pending_(std::make_unique<Pending>()) {}
// The destructor and moves are defined here because unique_ptr can delete a Pending only where
// that type is complete.
MphMatcherGroup::~MphMatcherGroup() = default;
MphMatcherGroup::MphMatcherGroup(MphMatcherGroup&&) noexcept = default;
MphMatcherGroup& MphMatcherGroup::operator=(MphMatcherGroup&&) noexcept = default;

std::uint32_t MphMatcherGroup::RollingHash(std::string_view text) {
  std::uint32_t h = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    // The cast keeps bytes above 0x7f from being sign-extended where char is signed. The query
    // loops cast the same way, so both sides agree.
    h = h * kPrime + static_cast<unsigned char>(text[i - 1]);
  }
  return h;
}

// Leaves out the placeholder. A new domain pattern counts as two keys, one with and one without
// the leading dot.
std::size_t MphMatcherGroup::KeyCount() const { return rule_end_.size() - 1; }

void MphMatcherGroup::AddKey(std::string_view key, std::uint32_t hash, int kind,
                             std::uint32_t index) {
  if (!pending_) return;  // built: rules are not added after Build
  // The 0 is provisional: a fresh key gets its real position below, while a repeated key keeps its
  // old one and only gains another rule index.
  auto [it, fresh] = pending_->positions.try_emplace(std::string(key), 0);
  if (fresh) {
    rules_.append(key);
    rule_end_.push_back(static_cast<std::uint32_t>(rules_.size()));
    it->second = static_cast<std::uint32_t>(rule_end_.size() - 1);
    pending_->hashes.push_back(hash);
    pending_->lists.emplace_back();
  }
  pending_->lists[it->second - 1][kind].push_back(index);
}

void MphMatcherGroup::AddFullMatcher(const FullMatcher& matcher, std::uint32_t index) {
  AddFullPattern(matcher.Pattern(), index);
}

void MphMatcherGroup::AddFullPattern(std::string_view pattern, std::uint32_t index) {
  std::string key(pattern);
  LowerAscii(key);
  AddKey(key, RollingHash(key), 0, index);
}

void MphMatcherGroup::AddDomainMatcher(const DomainMatcher& matcher, std::uint32_t index) {
  AddDomainPattern(matcher.Pattern(), index);
}

void MphMatcherGroup::AddDomainPattern(std::string_view pattern, std::uint32_t index) {
  std::string key(pattern);
  LowerAscii(key);
  const std::uint32_t h = RollingHash(key);
  // For "a.com" the keys are "a.com", found when it is the whole input, and ".a.com", found at a
  // dot inside "x.a.com". "xa.com" reaches neither.
  AddKey(key, h, 1, index);
  // The hash of "." + key continues the hash of key over the added byte.
  AddKey("." + key, h * kPrime + '.', 1, index);
}

Error MphMatcherGroup::Build() {
  if (!pending_) return {};
  const auto n = static_cast<std::uint32_t>(rule_end_.size() - 1);
  // Level 0 has one seed per bucket, for roughly two to four keys each; level 1 has more slots
  // than keys. With n = 8 that is 4 buckets and 16 slots.
  level0_.assign(NextPow2(n / 4), 0);
  level0_mask_ = static_cast<std::uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(n), 0);
  level1_mask_ = static_cast<std::uint32_t>(level1_.size() - 1);

  // Values of every key: its full list, then its domain list.
  value_end_.assign(1, 0);
  values_.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const auto& l : pending_->lists[i]) values_.insert(values_.end(), l.begin(), l.end());
    value_end_.push_back(static_cast<std::uint32_t>(values_.size()));
  }

  // Buckets by counting sort, keys in key order within a bucket.
  const std::size_t nb = level0_.size();
  std::vector<std::uint32_t> bucket_start(nb + 1, 0);
  // Counts are stored one place to the right so that the running sum yields start offsets. Bucket
  // sizes 2, 0, 1, 0 become 0, 2, 0, 1, 0 and then 0, 2, 2, 3, 3; bucket b spans bucket_start[b]
  // to bucket_start[b + 1].
  for (std::uint32_t i = 0; i < n; ++i) ++bucket_start[(pending_->hashes[i] & level0_mask_) + 1];
  std::partial_sum(bucket_start.begin(), bucket_start.end(), bucket_start.begin());
  std::vector<std::uint32_t> members(n);
  {
    // A separate copy serves as write cursors, because bucket_start is still needed for the bucket
    // limits below.
    std::vector<std::uint32_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i)
      members[fill[pending_->hashes[i] & level0_mask_]++] = i + 1;
  }
  // The rolling hashes were last needed for the bucket sort. A null pending_ also marks the group
  // as built: AddKey and a second Build then return at once.
  pending_.reset();

  std::vector<std::uint32_t> order(nb);
  std::iota(order.begin(), order.end(), 0);
  // Large buckets go first, while the table is still mostly free, since all their keys must fit
  // under one seed. The stable sort keeps equal buckets in number order, which makes the layout
  // repeatable.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return bucket_start[a + 1] - bucket_start[a] > bucket_start[b + 1] - bucket_start[b];
  });

  std::vector<std::uint8_t> taken(level1_.size(), 0);
  std::vector<std::uint32_t> slots;
  for (std::uint32_t b : order) {
    const std::uint32_t begin = bucket_start[b], end = bucket_start[b + 1];
    if (begin == end) break;  // the rest are empty and keep seed 0
    bool placed = false;
    // Tries seeds until every key of the bucket lands on a free slot.
    for (std::uint32_t seed = 0; seed < max_seeds_ && !placed; ++seed) {
      slots.clear();
      placed = true;
      for (std::uint32_t k = begin; k < end; ++k) {
        const std::uint32_t pos = members[k];
        const std::uint32_t slot = H(Rule(pos), seed) & level1_mask_;
        // Slots are marked as they are assigned, so this catches a clash with an earlier bucket as
        // well as one between two keys of this bucket.
        if (taken[slot]) {
          placed = false;
          break;
        }
        taken[slot] = 1;
        level1_[slot] = pos;
        slots.push_back(slot);
      }
      if (!placed) {
        // Only the slots taken in this attempt are released; those of earlier buckets stay as they
        // are.
        for (std::uint32_t s : slots) {
          taken[s] = 0;
          level1_[s] = 0;
        }
      } else {
        level0_[b] = seed;
      }
    }
    if (!placed) {
      // The bucket keeps seed 0, so Lookup may land on another key's slot; its text comparison
      // fails there and the search goes on in the side list.
      for (std::uint32_t k = begin; k < end; ++k) spill_.push_back(members[k]);
    }
  }
  // Same ordering as the binary search in SpillLookup, which depends on it. Keys are distinct, so
  // there are no ties.
  std::sort(spill_.begin(), spill_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return Rule(a) < Rule(b); });
  return {};
}

std::uint32_t MphMatcherGroup::SpillLookup(std::string_view text) const {
  auto it = std::lower_bound(spill_.begin(), spill_.end(), text,
                             [&](std::uint32_t pos, std::string_view t) { return Rule(pos) < t; });
  return it != spill_.end() && Rule(*it) == text ? *it : 0;
}

std::uint32_t MphMatcherGroup::Lookup(std::uint32_t hash, std::string_view text) const {
  // Before Build there are no tables to index, and every lookup is a miss.
  if (level1_.empty()) return 0;
  const std::uint32_t seed = level0_[hash & level0_mask_];
  const std::uint32_t pos = level1_[H(text, seed) & level1_mask_];
  // Text that is not a key still hashes to some slot, so only the comparison decides. The test for
  // 0 must come first, because Rule reads rule_end_[pos - 1].
  if (pos != 0 && Rule(pos) == text) return pos;
  return spill_.empty() ? 0 : SpillLookup(text);
}

bool MphMatcherGroup::MatchAny(std::string_view input) const {
  std::uint32_t h = 0;
  for (std::size_t i = input.size(); i > 0; --i) {
    const char c = input[i - 1];
    h = h * kPrime + static_cast<unsigned char>(c);
    // At this point h equals RollingHash of the suffix starting at this dot, so no suffix is
    // hashed again from its end.
    if (c == '.' && Lookup(h, input.substr(i - 1)) != 0) return true;
  }
  return Lookup(h, input) != 0;
}

std::vector<std::uint32_t> MphMatcherGroup::Match(std::string_view input) const {
  std::vector<std::uint32_t> hits;  // positions, shortest suffix first
  std::uint32_t h = 0;
  for (std::size_t i = input.size(); i > 0; --i) {
    const char c = input[i - 1];
    h = h * kPrime + static_cast<unsigned char>(c);
    if (c == '.') {
      if (std::uint32_t pos = Lookup(h, input.substr(i - 1))) hits.push_back(pos);
    }
  }
  if (std::uint32_t pos = Lookup(h, input)) hits.push_back(pos);
  std::vector<std::uint32_t> out;
  // Walking backwards puts the whole-input key first, then ever shorter suffixes.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    out.insert(out.end(), values_.begin() + value_end_[*it - 1], values_.begin() + value_end_[*it]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ACAutomatonMatcherGroup

namespace {

constexpr std::array<std::uint8_t, 256> MakeSymbols() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 1);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 1);
  t['-'] = 27;
  t['.'] = 28;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0' + 29);
  return t;
}
constexpr std::array<std::uint8_t, 256> kSymbol = MakeSymbols();

// The cast keeps the index within 0 to 255 where char is signed.
inline std::uint8_t Symbol(char c) { return kSymbol[static_cast<unsigned char>(c)]; }

}  // namespace

// Node 0 is the root. values_ starts with an unused entry so that 0 in match_ can mean that no
// rule ends at the node.
ACAutomatonMatcherGroup::ACAutomatonMatcherGroup()
    : nodes_(1), fail_(1, 0), match_(1, 0), kinds_(1, 0), values_(1) {}

std::uint32_t ACAutomatonMatcherGroup::Insert(std::uint32_t start, std::string_view text, Kind kind,
                                              std::uint32_t index) {
  std::uint32_t node = start;
  for (std::size_t i = text.size(); i > 0; --i) {
    const std::uint8_t s = Symbol(text[i - 1]);
    // A zero word means no child, since a real edge carries kEdge. Build fills such gaps with
    // failure targets, so this test holds only before Build.
    if (nodes_[node].next[s] == 0) {
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      fail_.push_back(0);
      match_.push_back(0);
      kinds_.push_back(0);
      // The word is indexed afresh after emplace_back, which may have moved the nodes. The four
      // per-node vectors grow together to keep their numbering aligned.
      nodes_[node].next[s] = child << 3 | kEdge;
    }
    node = nodes_[node].next[s] >> 3;
  }
  if (match_[node] == 0) {
    values_.emplace_back();
    match_[node] = static_cast<std::uint32_t>(values_.size() - 1);
  }
  values_[match_[node]].lists[kind].push_back(index);
  kinds_[node] |= static_cast<std::uint8_t>(1u << kind);
  return node;
}

void ACAutomatonMatcherGroup::AddFullMatcher(std::string_view pattern, std::uint32_t index) {
  Insert(0, pattern, kFull, index);
}

void ACAutomatonMatcherGroup::AddDomainMatcher(std::string_view pattern, std::uint32_t index) {
  // The second insertion continues from the end of the first, adding one node for the dot in front
  // of the name. Both nodes carry the domain rule.
  const std::uint32_t node = Insert(0, pattern, kDomainKind, index);
  Insert(node, ".", kDomainKind, index);
}

void ACAutomatonMatcherGroup::AddSubstrMatcher(std::string_view pattern, std::uint32_t index) {
  // The empty keyword occurs in every input; the automaton's root could not report it reliably.
  if (pattern.empty()) {
    empty_keywords_.push_back(index);
    return;
  }
  Insert(0, pattern, kKeyword, index);
}

Error ACAutomatonMatcherGroup::Build() {
  // Breadth first: every node's failure node F, its missing transitions filled in from F's, and
  // its `fail` link to the nearest node on the failure path that carries keywords.
  std::vector<std::uint32_t> fail_of(nodes_.size(), 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes_.size());
  for (int s = 0; s < kSymbols; ++s) {
    if (nodes_[0].next[s] != 0) queue.push_back(nodes_[0].next[s] >> 3);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t u = queue[head];
    for (int s = 0; s < kSymbols; ++s) {
      // The failure node is nearer the root than u, so breadth-first order guarantees that its row
      // is already complete.
      const std::uint32_t g = nodes_[fail_of[u]].next[s] >> 3;
      std::uint32_t& e = nodes_[u].next[s];
      if ((e & kEdge) == 0) {
        // Stored without kEdge: queries can follow it like any transition, yet see that the path
        // from the root was left.
        e = g << 3;
        continue;
      }
      const std::uint32_t v = e >> 3;
      queue.push_back(v);
      fail_of[v] = g;
      // With keywords "abc" and "b", the nodes for "abc" read backwards are 1, 2, 3 and "b" is
      // node 4. Node 2 stands for "bc", its failure node is 4, and fail_[2] becomes 4. The
      // transition from 1 to 2 ends up as 2 << 3 | kEdge | kHit = 19.
      fail_[v] = (kinds_[g] & (1u << kKeyword)) != 0 ? g : fail_[g];
    }
  }
  // Flags of every transition's target.
  for (Node& n : nodes_) {
    for (std::uint32_t& e : n.next) {
      const std::uint32_t t = e >> 3;
      // This is a second pass because a target's fail_ may not be known when a transition to it is
      // filled in.
      e &= ~(kHit | kDomain);
      if (fail_[t] != 0 || (kinds_[t] & (1u << kKeyword)) != 0) e |= kHit;
      if ((kinds_[t] & (1u << kDomainKind)) != 0) e |= kDomain;
    }
  }
  return {};
}

bool ACAutomatonMatcherGroup::MatchAny(std::string_view input) const {
  if (!empty_keywords_.empty()) return true;
  const Node* nodes = nodes_.data();
  std::uint32_t node = 0;
  std::uint32_t whole = kEdge;
  for (std::size_t i = input.size(); i > 0; --i) {
    const char c = input[i - 1];
    const std::uint32_t e = nodes[node].next[Symbol(c)];
    // Keeps only the kEdge bit, and only while every step so far was a trie edge. Once cleared it
    // stays cleared, so a suffix match must begin at the input's last byte.
    whole &= e;
    if (e & kHit) return true;
    // The dot is required because the node for the bare name has kDomain too; without it "xa.com"
    // would match the rule "a.com".
    if (whole && c == '.' && (e & kDomain)) return true;
    node = e >> 3;
  }
  // The whole input spells a stored pattern. A keyword would have returned in the loop, so this
  // catches full and domain rules.
  return whole && match_[node] != 0;
}

std::vector<std::uint32_t> ACAutomatonMatcherGroup::Match(std::string_view input) const {
  std::vector<const std::vector<std::uint32_t>*> keywords, names;
  if (!empty_keywords_.empty()) keywords.push_back(&empty_keywords_);
  std::uint32_t node = 0;
  bool whole = true;
  for (std::size_t i = input.size(); i > 0; --i) {
    const char c = input[i - 1];
    const std::uint32_t e = nodes_[node].next[Symbol(c)];
    whole = whole && (e & kEdge) != 0;
    node = e >> 3;
    // Reports the shorter keywords that start at this byte, longest first; fail_ skips nodes
    // without keywords. A keyword occurring twice in the input contributes its list twice.
    for (std::uint32_t f = fail_[node]; f != 0; f = fail_[f]) {
      keywords.push_back(&values_[match_[f]].lists[kKeyword]);
    }
    if (kinds_[node] & (1u << kKeyword)) keywords.push_back(&values_[match_[node]].lists[kKeyword]);
    if (whole && c == '.' && (kinds_[node] & (1u << kDomainKind))) {
      names.push_back(&values_[match_[node]].lists[kDomainKind]);
    }
  }
  if (whole && match_[node] != 0) {
    if (kinds_[node] & (1u << kDomainKind))
      names.push_back(&values_[match_[node]].lists[kDomainKind]);
    // Pushed last so that full-name rules come first once the order is reversed below.
    if (kinds_[node] & (1u << kFull)) names.push_back(&values_[match_[node]].lists[kFull]);
  }
  keywords.insert(keywords.end(), names.begin(), names.end());
  if (keywords.size() == 1) return *keywords.front();
  std::vector<std::uint32_t> out;
  // Reversal yields full rules, domain rules from longest to shortest, then keywords, with the
  // empty ones last.
  for (auto it = keywords.rbegin(); it != keywords.rend(); ++it) {
    out.insert(out.end(), (*it)->begin(), (*it)->end());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// MphIndexMatcher

struct MphIndexMatcher::RegexSet {
  explicit RegexSet(const re2::RE2::Options& o) : set(o, re2::RE2::UNANCHORED) {}
  re2::RE2::Set set;
};

MphIndexMatcherOption WithSuffixMatcherGroup(std::shared_ptr<SuffixMatcherGroup> group) {
  // The group is copied out of the closure, so matchers built from the same option share one
  // group.
  return [group = std::move(group)](MphIndexMatcher& m) { m.SetSuffixGroup(group); };
}

MphIndexMatcher::MphIndexMatcher(const std::vector<MphIndexMatcherOption>& options) {
  for (const auto& opt : options) {
    // An empty std::function is skipped, since calling it would throw. Options run before any Add,
    // so a replaced suffix group cannot take rules with it.
    if (opt) opt(*this);
  }
}

MphIndexMatcher::~MphIndexMatcher() = default;

std::uint32_t MphIndexMatcher::Add(MatcherPtr matcher) {
  const std::uint32_t index = ++count_;
  if (!matcher) return index;
  switch (matcher->Type()) {
    case Type::Full:
      if (!mph_) mph_ = std::make_unique<MphMatcherGroup>();
      mph_->AddFullPattern(matcher->Pattern(), index);
      break;
    case Type::Domain:
      if (!suffix_) suffix_ = std::make_shared<DomainMatcherGroup>();
      // A matcher may report Type::Domain without being a DomainMatcher; its pattern is then
      // wrapped in one.
      if (const auto* dm = dynamic_cast<const DomainMatcher*>(matcher.get())) {
        suffix_->AddDomainMatcher(*dm, index);
      } else {
        suffix_->AddDomainMatcher(DomainMatcher(matcher->Pattern()), index);
      }
      break;
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomatonMatcherGroup>();
      ac_->AddSubstrMatcher(matcher->Pattern(), index);
      break;
    case Type::Prefix:
      if (!prefix_) prefix_ = std::make_unique<SimpleMatcherGroup>();
      prefix_->AddMatcher(std::move(matcher), index);
      break;
    case Type::Regex:
    default:
      // A matcher of a kind we have no group for is still asked, with its own Match.
      if (!regex_) regex_ = std::make_unique<SimpleMatcherGroup>();
      regex_->AddMatcher(std::move(matcher), index);
      break;
  }
  return index;
}

Error MphIndexMatcher::Build() {
  if (mph_) {
    if (Error e = mph_->Build()) return e;
  }
  if (suffix_) {
    if (Error e = suffix_->Build()) return e;
  }
  if (ac_) {
    if (Error e = ac_->Build()) return e;
  }
  // Clears an earlier set, so that regex_set_ is present only if the steps below succeed.
  regex_set_.reset();
  // A single expression gains nothing from a combined automaton.
  if (regex_ && regex_->Size() >= 2) {
    re2::RE2::Options opts;  // as RegexMatcher compiles them
    opts.set_log_errors(false);
    auto set = std::make_unique<RegexSet>(opts);
    bool ok = true;
    for (std::size_t i = 0; ok && i < regex_->Size(); ++i) {
      const Matcher& m = regex_->At(i);
      std::string error;
      // All or nothing: a miss in the set ends MatchAny, so one expression left out would never be
      // asked. Matchers of other classes keep their own Match, and Add returns -1 for a pattern it
      // cannot take.
      ok = m.Type() == Type::Regex && dynamic_cast<const RegexMatcher*>(&m) != nullptr &&
           set->set.Add(m.Pattern(), &error) >= 0;
    }
    if (ok && set->set.Compile()) regex_set_ = std::move(set);
  }
  return {};
}

bool MphIndexMatcher::MatchAny(std::string_view input) const {
  if (mph_ && mph_->MatchAny(input)) return true;
  if (suffix_ && suffix_->MatchAny(input)) return true;
  if (ac_ && ac_->MatchAny(input)) return true;
  if (prefix_ && prefix_->MatchAny(input)) return true;
  if (regex_set_) {
    re2::RE2::Set::ErrorInfo info{};
    if (regex_set_->set.Match(re2::StringPiece(input.data(), input.size()), nullptr, &info)) {
      return true;
    }
    // Out of automaton memory for this input: ask the expressions one by one.
    if (info.kind == re2::RE2::Set::kNoError) return false;
  }
  // Reached when no set was built or when the set gave up on this input.
  if (regex_ && regex_->MatchAny(input)) return true;
  return false;
}

std::vector<std::uint32_t> MphIndexMatcher::Match(std::string_view input) const {
  std::vector<std::vector<std::uint32_t>> lists;
  if (mph_) lists.push_back(mph_->Match(input));
  if (suffix_) lists.push_back(suffix_->Match(input));
  if (ac_) lists.push_back(ac_->Match(input));
  // Uses the individual matchers because the rule indices are kept there; the combined set serves
  // only MatchAny.
  if (regex_) lists.push_back(regex_->Match(input));
  return Concat(std::move(lists));
}

}  // namespace quarl::strmatcher

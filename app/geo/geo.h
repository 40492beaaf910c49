#pragma once

// The named domain, IP and application sets that routing rules and DNS rules refer to, built
// from the geo configuration. A set is atomic (compiled from its own material, atomic.h) or great
// (the union of its include names minus the union of its exclude names, resolved by name). A
// great set may name an opposite: a second name under which its complement is available.
//
// Lock order: the `Geo` lock is taken before a domain set's own lock, never after.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/geo/atomic.h"
#include "common/errors/errors.h"
#include "common/strmatcher/index_matcher.h"
#include "i/sets.h"
#include "kivo/geo/geo.pb.h"

namespace quarl::geo {

// "set not found": no set answers to a name.
const Error& ErrSetNotFound();

class Geo;
struct DomainTables;

// An atomic domain set, with rules added and removed at run time. Removed rules are tested
// first, with their own matcher semantics, and hide the input whatever else would accept it.
class IndexMatcherToDomainSet final : public i::DomainSet {
 public:
  IndexMatcherToDomainSet(std::unique_ptr<strmatcher::IndexMatcher> m, bool reverse_match);
  bool Match(std::string_view domain) const override;

  // The operations of the wrapped matcher.
  bool MatchAny(std::string_view input) const { return m_->MatchAny(input); }
  std::uint32_t Size() const { return m_->Size(); }
  const strmatcher::IndexMatcher& IndexMatcher() const { return *m_; }

  // Drops the first removed rule of the same text, then appends the rule to the added ones.
  void AddMatcher(strmatcher::MatcherPtr m);
  // Drops the first added rule of the same text, then appends the rule to the removed ones.
  void RemoveMatcher(strmatcher::MatcherPtr m);

 private:
  std::unique_ptr<strmatcher::IndexMatcher> m_;
  mutable std::shared_mutex matchersLock_;
  std::vector<strmatcher::MatcherPtr> matchers_;
  std::vector<strmatcher::MatcherPtr> removedMatchers_;
  bool reverseMatch_;
};

// The answers one query has already had from sets, by set. Great sets may name one set many
// times (directly, through other great sets, through an opposite name); asking each set once per
// query keeps a match linear in the number of sets however they nest, where asking again on every
// mention would grow exponentially with the nesting depth.
template <class Set>
class SetMemo {
 public:
  // The answer `set` gave earlier in this query, if any.
  std::optional<bool> Find(const Set* set) const {
    for (std::size_t i = 0; i < used_; ++i) {
      if (near_[i].set == set) return near_[i].matched;
    }
    if (far_.empty()) return std::nullopt;
    auto it = far_.find(set);
    if (it == far_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const Set* set, bool matched) {
    if (used_ < near_.size()) {
      near_[used_++] = {set, matched};
    } else {
      far_.emplace(set, matched);
    }
  }
  // Answers cut short by the nesting limit depend on the depth they were reached at, so they are
  // not kept: this counts them, and an evaluation that saw it change keeps no answer.
  int cut_short = 0;

 private:
  struct Entry {
    const Set* set;
    bool matched;
  };
  // Most queries meet a handful of sets: those stay on the stack.
  std::array<Entry, 8> near_;
  std::size_t used_ = 0;
  std::unordered_map<const Set*, bool> far_;
};

// A domain set made of other sets by name, resolved at every match against the tables of the
// `Geo` that holds it. It is evaluated only inside a `Geo::MatchDomain` call, which already holds
// the geo read lock, and takes no lock itself.
class GreatDomainSet final : public i::DomainSet {
 public:
  GreatDomainSet(std::vector<std::string> in_names, std::vector<std::string> ex_names,
                 const DomainTables* tables);
  bool Match(std::string_view domain) const override;
  // `depth` counts the great sets being evaluated around this one; `memo` holds the answers of
  // the sets the query has asked so far.
  bool MatchNested(std::string_view domain, int depth, SetMemo<i::DomainSet>& memo) const;
  const std::vector<std::string>& InNames() const { return inMacthers_; }
  const std::vector<std::string>& ExNames() const { return exMacthers_; }

 private:
  std::vector<std::string> inMacthers_;
  std::vector<std::string> exMacthers_;
  const DomainTables* geo_;
};

// A list of IP sets; matches when any member does.
class ipSets {  // NOLINT(readability-identifier-naming)
 public:
  std::vector<std::shared_ptr<const i::IPSet>> sets;
  bool Match(std::span<const std::uint8_t> ip) const;
  // As `Match`, asking each member at most once per query (see `SetMemo`).
  bool MatchNested(std::span<const std::uint8_t> ip, SetMemo<i::IPSet>& memo) const;
};

// An IP set made of other sets, resolved once when it is built; it shares ownership of its
// members, which stay unchanged when their names are later given to other sets.
class GreatIPSet final : public i::IPSet {
 public:
  bool Match(std::span<const std::uint8_t> ip) const override;
  bool MatchNested(std::span<const std::uint8_t> ip, SetMemo<i::IPSet>& memo) const;
  ipSets InMatchers;
  ipSets ExMatcher;
};

// Condition sets made by routing and DNS rules: inline rules plus names of the geo object's sets,
// looked up at every match (a name the geo object does not hold never matches).
class DomainSet final : public i::DomainSet {
 public:
  DomainSet(std::shared_ptr<const strmatcher::IndexMatcher> m, std::vector<std::string> tags,
            std::shared_ptr<const i::GeoHelper> h);
  bool Match(std::string_view domain) const override;

 private:
  std::shared_ptr<const strmatcher::IndexMatcher> m_;
  std::vector<std::string> tags_;
  std::shared_ptr<const i::GeoHelper> h_;
};

class IpSet final : public i::IPSet {
 public:
  IpSet(std::vector<std::string> tags, std::shared_ptr<const i::GeoHelper> h,
        std::shared_ptr<const IPMatcher> m);
  bool Match(std::span<const std::uint8_t> ip) const override;

 private:
  std::vector<std::string> tags_;
  std::shared_ptr<const i::GeoHelper> h_;
  std::shared_ptr<const IPMatcher> m_;
};

class AppSet final : public i::AppSet {
 public:
  AppSet(std::shared_ptr<const strmatcher::IndexMatcher> m, std::vector<std::string> tags,
         std::shared_ptr<const i::GeoHelper> h);
  // The id is lower-cased first.
  bool Match(std::string_view app_id) const override;

 private:
  std::shared_ptr<const strmatcher::IndexMatcher> m_;
  std::vector<std::string> tags_;
  std::shared_ptr<const i::GeoHelper> h_;
};

using DomainSetMap = std::map<std::string, std::shared_ptr<i::DomainSet>, std::less<>>;
using IPSetMap = std::map<std::string, std::shared_ptr<const i::IPSet>, std::less<>>;
using AppSetMap = std::map<std::string, std::shared_ptr<const i::AppSet>, std::less<>>;
using NameMap = std::map<std::string, std::string, std::less<>>;

// The domain tables of a geo object, in one heap object whose address stays put while the
// tables move from a freshly built geo object into the one in use, so that great domain sets
// keep resolving against the tables that hold them.
struct DomainTables {
  NameMap OppositeDomainTags;
  std::unique_ptr<DomainSetMap> DomainSets;  // none: no tables (not built, or closed)
};

class Geo final : public i::GeoHelper {
 public:
  Geo();
  ~Geo() override;
  Geo(const Geo&) = delete;
  Geo& operator=(const Geo&) = delete;

  // Builds a complete new set of tables and swaps them in; a failed build leaves the tables in
  // use unchanged. An absent configuration gives empty tables.
  Error UpdateGeo(const kivo::geo::GeoConfig* config);
  // Store or replace one set; nothing happens without tables.
  void AddDomainSet(const std::string& name, std::shared_ptr<i::DomainSet> set);
  void AddIPSet(const std::string& name, std::shared_ptr<const i::IPSet> set);
  // Add or remove one rule of an atomic domain set at run time.
  Error AddDomain(std::string_view name, const kivo::common::geo::Domain& domain);
  Error RemoveDomain(std::string_view name, const kivo::common::geo::Domain& domain);

  Result<bool> MatchDomain(std::string_view domain, std::string_view name) const override;
  Result<bool> MatchIP(std::span<const std::uint8_t> ip, std::string_view name) const override;
  Result<bool> MatchAppId(std::string_view app_id, std::string_view name) const override;

  // Rebuilds the named atomic sets of `config` from their files (and the great IP sets that name
  // a rebuilt IP set directly).
  Error ReloadAtomicSetsAfterRemoteGeoFile(const kivo::geo::GeoConfig* config,
                                           const std::vector<std::string>& domain_set_names,
                                           const std::vector<std::string>& ip_set_names);

  Error Start() { return Error(); }
  // Drops the domain, IP and application sets (the opposite tables stay).
  Error Close();

 private:
  friend Result<std::unique_ptr<Geo>> NewGeo(const kivo::geo::GeoConfig* config);
  friend class GreatDomainSet;

  // The lookup of MatchDomain over `tables`, for a caller that holds the read lock.
  // `memo` is null for the set a query starts from.
  static Result<bool> MatchDomainLocked(const DomainTables& tables, std::string_view domain,
                                        std::string_view name, int depth,
                                        SetMemo<i::DomainSet>* memo);

  mutable std::shared_mutex mu_;
  std::unique_ptr<DomainTables> domain_;
  NameMap OppositeIpTags_;
  std::unique_ptr<IPSetMap> IpSets_;
  std::unique_ptr<AppSetMap> AppSets_;
};

// A new geo object with tables built from `config` (may be null).
Result<std::unique_ptr<Geo>> NewGeo(const kivo::geo::GeoConfig* config);

// Resolves a great IP set against an IP table: every name must be present, else
// "ip matcher not found: <name>".
Result<std::shared_ptr<GreatIPSet>> getGreatIPSet(const kivo::geo::GreatIPSetConfig& config,
                                                  const IPSetMap& ip_sets);

// Condition sets. Every record must convert ("failed to create domain matcher: %w"; a failing
// build "failed to build domain matcher: %w").
Result<std::shared_ptr<DomainSet>> NewDomainSet(
    std::vector<std::string> names, std::shared_ptr<const i::GeoHelper> h,
    const std::vector<kivo::common::geo::Domain>& domains);
Result<std::shared_ptr<IpSet>> NewIPSet(std::vector<std::string> names,
                                        std::shared_ptr<const i::GeoHelper> h,
                                        const std::vector<kivo::common::geo::CIDR>& cidrs);
Result<std::shared_ptr<AppSet>> NewAppSet(std::vector<std::string> names,
                                          std::shared_ptr<const i::GeoHelper> h,
                                          const std::vector<kivo::router::AppId>& apps);

}  // namespace quarl::geo

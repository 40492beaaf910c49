/*
 * Builds named domain, IP and application sets from a configuration and answers whether an input
 * belongs to one of them. NewGeo fills the tables with atomic sets before the great ones that name
 * them, and UpdateGeo swaps such a build into a live object. A query takes the geo lock shared,
 * finds the set by name or opposite name and, for a great set, descends into its members with a
 * memo that lives for that query. Domain members are looked up by name during the match, while IP
 * members are pointers fixed at build; that difference decides which sets need a cycle check and
 * which need rebuilding after a reload.
 */
#include "app/geo/geo.h"

#include <arpa/inet.h>

#include <functional>
#include <mutex>
#include <set>

#include "app/memmon/memmon.h"
#include "common/geo/domain_matcher.h"
#include "common/geo/memloader/memloader.h"
#include "common/geo/stdloader/stdloader.h"
#include "common/log/log.h"
#include "common/strings/strings.h"

namespace quarl::geo {

using kivo::common::geo::CIDR;
using kivo::common::geo::Domain;
using kivo::router::AppId;

namespace {

// Great domain sets nest at most this deep below the one asked. The build refuses cycles and
// deeper nesting; matching answers no beyond it all the same, so that it ends whatever the tables
// come to hold.
constexpr int kMaxGreatDepth = 64;

const Error& ErrContainsItself() {
  static const Error e = errors::New("a great domain set cannot contain itself");
  return e;
}

// Formats an address for log lines. Lengths other than 4 and 16 do not fail but give "?" and the
// bytes in hex, so {0x0a, 0x01} becomes "?0a01" and an empty span "?".
std::string IPText(std::span<const std::uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4 && inet_ntop(AF_INET, ip.data(), buf, sizeof(buf))) return buf;
  if (ip.size() == 16 && inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf))) return buf;
  std::string out = "?";
  for (auto b : ip) out += fmt::format("{:02x}", b);
  return out;
}

// Asks one set, keeping the memo and depth when it is a great set; its plain Match would start
// both afresh. A null memo marks the first set of a query, so an atomic set asked directly needs
// no memo at all.
bool MatchDomainSet(const i::DomainSet& set, std::string_view domain, int depth,
                    SetMemo<i::DomainSet>* memo) {
  const auto* great = dynamic_cast<const GreatDomainSet*>(&set);
  if (!great) return set.Match(domain);
  if (memo) return great->MatchNested(domain, depth, *memo);
  SetMemo<i::DomainSet> own;
  return great->MatchNested(domain, depth, own);
}

// The member's own answer, from the memo when the query has asked it before.
template <class Set, class Evaluate>
bool Remembered(const Set* set, SetMemo<Set>& memo, Evaluate evaluate) {
  if (auto known = memo.Find(set)) return *known;
  // The counter is compared before and after the evaluation. If anything below hit the depth
  // limit, the answer holds for this depth alone and is returned without being stored.
  int cut_short = memo.cut_short;
  bool matched = evaluate();
  if (memo.cut_short == cut_short) memo.Put(set, matched);
  return matched;
}

// The set a name resolves to, as a match would resolve it, or null.
const i::DomainSet* Resolve(const DomainTables& t, const std::string& name) {
  // Same order as in MatchDomainLocked: a set stored under the name wins over an opposite name.
  // The negation is left out because a complement depends on its set just as much, which is all
  // the cycle check needs to know.
  if (auto it = t.DomainSets->find(name); it != t.DomainSets->end()) return it->second.get();
  if (auto op = t.OppositeDomainTags.find(name); op != t.OppositeDomainTags.end()) {
    if (auto it = t.DomainSets->find(op->second); it != t.DomainSets->end()) {
      return it->second.get();
    }
  }
  return nullptr;
}

// Great domain sets that reach themselves through their names (directly, through other great
// sets, or through an opposite name) would never finish matching: refuse them. `order` gives the
// great sets' names in configuration order, so the cycle reported is the same every time.
Error CheckGreatDomainCycles(const DomainTables& t, const std::vector<std::string>& order) {
  // kVisiting marks sets on the current path, kDone those whose members have all been walked; a
  // set missing from the map has not been reached yet.
  enum State { kVisiting, kDone };
  std::map<const GreatDomainSet*, State> state;
  // An explicit stack, so that a long chain of sets cannot exhaust the thread's stack.
  struct Frame {
    const GreatDomainSet* set;
    std::string name;  // as written where the set was reached
    size_t next = 0;   // position in in-names followed by ex-names
  };
  std::vector<Frame> stack;
  for (const auto& start : order) {
    // An unknown name resolves to null, and dynamic_cast turns null and atomic sets alike into
    // null, so neither is followed.
    auto* first = dynamic_cast<const GreatDomainSet*>(Resolve(t, start));
    if (!first || state.count(first)) continue;
    state[first] = kVisiting;
    stack.push_back({first, start});
    while (!stack.empty()) {
      // The reference dies when push_back below reallocates the stack, so next is advanced before
      // the push and the loop continues right after it.
      Frame& f = stack.back();
      const auto& in = f.set->InNames();
      const auto& ex = f.set->ExNames();
      // Both lists are walked as one sequence: with 2 in-names and 1 ex-name, positions 0 and 1
      // are in-names, 2 is the ex-name, and 3 means finished. Excludes count too, since a match
      // evaluates them as well.
      if (f.next == in.size() + ex.size()) {
        state[f.set] = kDone;
        stack.pop_back();
        continue;
      }
      // Refers to the string held by the great set, not by the frame, so it stays valid when the
      // stack grows.
      const std::string& member = f.next < in.size() ? in[f.next] : ex[f.next - in.size()];
      f.next++;
      auto* next = dynamic_cast<const GreatDomainSet*>(Resolve(t, member));
      if (!next) continue;
      auto it = state.find(next);
      if (it == state.end()) {
        // With 65 frames the newest sits at depth 64, the last that MatchNested evaluates, so one
        // more level on this path is refused. The message names the set the walk started from.
        if (stack.size() > kMaxGreatDepth) {
          return errors::New(
              fmt::format("great domain set {} nests great domain sets more than {} deep", start,
                          kMaxGreatDepth));
        }
        state[next] = kVisiting;
        stack.push_back({next, member});
        continue;
      }
      // A finished set was walked to its end without meeting a cycle, so reaching it again by
      // another way closes none.
      if (it->second == kDone) continue;
      // The set is still on the path, so the names on the stack plus this member spell the loop,
      // including any lead-in from the start. If "a" has the opposite "b" and lists "b", the text
      // is "a -> b".
      std::string cycle;
      for (const auto& frame : stack) cycle += frame.name + " -> ";
      cycle += member;
      return errors::New(
          fmt::format("great domain sets refer to each other in a cycle: {}", cycle));
    }
  }
  return Error();
}

}  // namespace

const Error& ErrSetNotFound() {
  static const Error e = errors::New("set not found");
  return e;
}

// IndexMatcherToDomainSet

IndexMatcherToDomainSet::IndexMatcherToDomainSet(std::unique_ptr<strmatcher::IndexMatcher> m,
                                                 bool reverse_match)
    : m_(std::move(m)), reverseMatch_(reverse_match) {}

// Reversal comes last, applied to whatever the rules decided. In a reversed set a domain hit by a
// removed rule therefore gives false != true and matches. The lock guards the two run-time lists;
// m_ is not replaced after construction.
bool IndexMatcherToDomainSet::Match(std::string_view domain) const {
  std::shared_lock lock(matchersLock_);
  // The lambda lets each rule list return early while the reversal below still applies.
  bool matched = [&] {
    for (const auto& r : removedMatchers_) {
      if (r->Match(domain)) return false;
    }
    if (m_->MatchAny(domain)) return true;
    for (const auto& a : matchers_) {
      if (a->Match(domain)) return true;
    }
    return false;
  }();
  return matched != reverseMatch_;
}

void IndexMatcherToDomainSet::AddMatcher(strmatcher::MatcherPtr m) {
  std::unique_lock lock(matchersLock_);
  // Rules are compared by their text, since the caller passes a newly built matcher and not the
  // stored one.
  std::string text = m->String();
  for (auto it = removedMatchers_.begin(); it != removedMatchers_.end(); ++it) {
    if ((*it)->String() == text) {
      removedMatchers_.erase(it);
      // erase invalidates the iterator, so the loop has to end here.
      break;
    }
  }
  matchers_.push_back(std::move(m));
}

void IndexMatcherToDomainSet::RemoveMatcher(strmatcher::MatcherPtr m) {
  std::unique_lock lock(matchersLock_);
  std::string text = m->String();
  for (auto it = matchers_.begin(); it != matchers_.end(); ++it) {
    if ((*it)->String() == text) {
      matchers_.erase(it);
      break;
    }
  }
  // Kept even when no added rule had this text: the rule may be part of the compiled m_, which is
  // not edited, and this list is what hides it.
  removedMatchers_.push_back(std::move(m));
}

// GreatDomainSet

GreatDomainSet::GreatDomainSet(std::vector<std::string> in_names, std::vector<std::string> ex_names,
                               const DomainTables* tables)
    : inMacthers_(std::move(in_names)), exMacthers_(std::move(ex_names)), geo_(tables) {}

bool GreatDomainSet::Match(std::string_view domain) const {
  SetMemo<i::DomainSet> memo;
  return MatchNested(domain, 0, memo);
}

// Excludes are tried first and one hit settles the answer as no; then one include hit is enough
// for yes. A name without a set returns an error, which counts as no match in either list. With
// includes {a, b} and excludes {c}, a domain in both a and c is refused.
bool GreatDomainSet::MatchNested(std::string_view domain, int depth,
                                 SetMemo<i::DomainSet>& memo) const {
  if (depth > kMaxGreatDepth) {
    log::Warn("great domain sets nested too deeply", log::F("domain", domain));
    // Tells the Remembered calls around this one that their result was cut short, so that none of
    // them stores it.
    memo.cut_short++;
    return false;
  }
  for (const auto& name : exMacthers_) {
    auto r = Geo::MatchDomainLocked(*geo_, domain, name, depth + 1, &memo);
    if (r && *r) return false;
  }
  for (const auto& name : inMacthers_) {
    auto r = Geo::MatchDomainLocked(*geo_, domain, name, depth + 1, &memo);
    if (r && *r) return true;
  }
  return false;
}

// ipSets, GreatIPSet

bool ipSets::Match(std::span<const std::uint8_t> ip) const {
  SetMemo<i::IPSet> memo;
  return MatchNested(ip, memo);
}

// Stops at the first member that matches; an empty list matches nothing. Unlike domain sets there
// is no depth limit here, so every answer computed goes into the memo.
bool ipSets::MatchNested(std::span<const std::uint8_t> ip, SetMemo<i::IPSet>& memo) const {
  for (const auto& s : sets) {
    bool matched = Remembered<i::IPSet>(s.get(), memo, [&] {
      // Members are fixed at build and a great set can only name sets built before it, so
      // nesting has no cycles to guard against.
      if (const auto* great = dynamic_cast<const GreatIPSet*>(s.get())) {
        // Calling the plain Match of the great set would begin a new memo and ask shared members
        // again.
        return great->MatchNested(ip, memo);
      }
      return s->Match(ip);
    });
    if (matched) return true;
  }
  return false;
}

bool GreatIPSet::Match(std::span<const std::uint8_t> ip) const {
  SetMemo<i::IPSet> memo;
  return MatchNested(ip, memo);
}

bool GreatIPSet::MatchNested(std::span<const std::uint8_t> ip, SetMemo<i::IPSet>& memo) const {
  if (ExMatcher.MatchNested(ip, memo)) return false;
  return InMatchers.MatchNested(ip, memo);
}

// Condition sets

DomainSet::DomainSet(std::shared_ptr<const strmatcher::IndexMatcher> m,
                     std::vector<std::string> tags, std::shared_ptr<const i::GeoHelper> h)
    : m_(std::move(m)), tags_(std::move(tags)), h_(std::move(h)) {}

// Inline rules come first because they need no lookup. Either part may be absent: without m_ the
// tags decide, without h_ the inline rules do, and without both nothing matches. A tag that
// returns an error is passed over and the next one tried.
bool DomainSet::Match(std::string_view domain) const {
  if (m_ && m_->MatchAny(domain)) return true;
  if (!h_) return false;
  for (const auto& tag : tags_) {
    auto r = h_->MatchDomain(domain, tag);
    if (r && *r) return true;
  }
  return false;
}

// The order of arguments differs from DomainSet and AppSet: the matcher comes last here, first
// there.
IpSet::IpSet(std::vector<std::string> tags, std::shared_ptr<const i::GeoHelper> h,
             std::shared_ptr<const IPMatcher> m)
    : tags_(std::move(tags)), h_(std::move(h)), m_(std::move(m)) {}

bool IpSet::Match(std::span<const std::uint8_t> ip) const {
  if (m_ && m_->Match(ip)) return true;
  if (!h_) return false;
  for (const auto& tag : tags_) {
    auto r = h_->MatchIP(ip, tag);
    if (r && *r) return true;
  }
  return false;
}

AppSet::AppSet(std::shared_ptr<const strmatcher::IndexMatcher> m, std::vector<std::string> tags,
               std::shared_ptr<const i::GeoHelper> h)
    : m_(std::move(m)), tags_(std::move(tags)), h_(std::move(h)) {}

bool AppSet::Match(std::string_view app_id) const {
  std::string lower = memloader::ToLower(app_id);
  if (m_ && m_->MatchAny(lower)) return true;
  if (!h_) return false;
  for (const auto& tag : tags_) {
    // The helper gets the lower-cased id as well, so tags and inline rules see the same text.
    auto r = h_->MatchAppId(lower, tag);
    if (r && *r) return true;
  }
  return false;
}

Result<std::shared_ptr<DomainSet>> NewDomainSet(std::vector<std::string> names,
                                                std::shared_ptr<const i::GeoHelper> h,
                                                const std::vector<Domain>& domains) {
  std::shared_ptr<strmatcher::IndexMatcher> m;
  // Without inline records m stays null, which DomainSet::Match takes as having no inline rules.
  if (!domains.empty()) {
    auto mph = std::make_shared<strmatcher::MphIndexMatcher>();
    for (const auto& d : domains) {
      auto sm = ToStrMatcher(d);
      if (!sm) return Err(errors::Wrap("failed to create domain matcher: {}", sm.error()));
      mph->Add(std::move(*sm));
    }
    // Runs once all rules are added, and its failure discards the whole set.
    if (Error err = mph->Build()) {
      return Err(errors::Wrap("failed to build domain matcher: {}", err));
    }
    m = std::move(mph);
  }
  return std::make_shared<DomainSet>(std::move(m), std::move(names), std::move(h));
}

Result<std::shared_ptr<IpSet>> NewIPSet(std::vector<std::string> names,
                                        std::shared_ptr<const i::GeoHelper> h,
                                        const std::vector<CIDR>& cidrs) {
  std::shared_ptr<const IPMatcher> m;
  // An empty list leaves the matcher null, so the set then depends on its names alone.
  if (!cidrs.empty()) {
    QUARL_ASSIGN_OR_RETURN(auto built, NewIPMatcherFromGeoCidrs(cidrs, false));
    m = std::move(built);
  }
  return std::make_shared<IpSet>(std::move(names), std::move(h), std::move(m));
}

Result<std::shared_ptr<AppSet>> NewAppSet(std::vector<std::string> names,
                                          std::shared_ptr<const i::GeoHelper> h,
                                          const std::vector<AppId>& apps) {
  std::shared_ptr<strmatcher::IndexMatcher> m;
  if (!apps.empty()) {
    auto mph = std::make_shared<strmatcher::MphIndexMatcher>();
    for (const auto& a : apps) {
      QUARL_ASSIGN_OR_RETURN(auto sm, ToStrMatcher(a));
      mph->Add(std::move(sm));
    }
    // Errors are passed on as they are here, without the prefixes NewDomainSet adds.
    if (Error err = mph->Build()) return Err(err);
    m = std::move(mph);
  }
  return std::make_shared<AppSet>(std::move(m), std::move(names), std::move(h));
}

// Geo

Geo::Geo() : domain_(std::make_unique<DomainTables>()) {}
Geo::~Geo() = default;

// Copies shared pointers into the set, so a match needs no names or table later. One unknown name
// fails the whole set.
Result<std::shared_ptr<GreatIPSet>> getGreatIPSet(const kivo::geo::GreatIPSetConfig& config,
                                                  const IPSetMap& ip_sets) {
  auto set = std::make_shared<GreatIPSet>();
  auto resolve = [&](const auto& names, ipSets& into) -> Error {
    for (const auto& name : names) {
      // Looks in the table of sets alone: the opposite name of a great IP set is not found here
      // and counts as missing.
      auto it = ip_sets.find(name);
      if (it == ip_sets.end()) return errors::New(fmt::format("ip matcher not found: {}", name));
      into.sets.push_back(it->second);
    }
    return Error();
  };
  if (Error err = resolve(config.in_names(), set->InMatchers)) return Err(err);
  if (Error err = resolve(config.ex_names(), set->ExMatcher)) return Err(err);
  return set;
}

Result<std::unique_ptr<Geo>> NewGeo(const kivo::geo::GeoConfig* config) {
  auto geo = std::make_unique<Geo>();
  DomainTables& dt = *geo->domain_;
  dt.DomainSets = std::make_unique<DomainSetMap>();
  geo->IpSets_ = std::make_unique<IPSetMap>();
  geo->AppSets_ = std::make_unique<AppSetMap>();
  // The maps exist but are empty, which differs from the closed state with null maps: AddDomainSet
  // and AddIPSet can still store sets afterwards.
  if (!config) return geo;

  for (const auto& g : config->great_domain_sets()) {
    if (g.opposite_name().empty()) continue;
    // Recorded in both directions. With "cn" and its opposite "not-cn", a query for "not-cn" finds
    // no set of that name, is led to "cn" and negates the answer.
    dt.OppositeDomainTags[g.name()] = g.opposite_name();
    dt.OppositeDomainTags[g.opposite_name()] = g.name();
  }
  for (const auto& g : config->great_ip_sets()) {
    if (g.opposite_name().empty()) continue;
    geo->OppositeIpTags_[g.name()] = g.opposite_name();
    geo->OppositeIpTags_[g.opposite_name()] = g.name();
  }

  // One loader for the whole build: a file named by several sets is read and decoded once.
  stdloader::StandardLoader std_loader;
  LoaderOf<stdloader::StandardLoader> loader(std_loader);

  for (const auto& a : config->atomic_domain_sets()) {
    auto m = AtomicDomainSetToIndexMatcher(a, loader);
    if (!m) return Err(errors::Wrap("failed to create domain matcher: {}", m.error()));
    (*dt.DomainSets)[a.name()] =
        std::make_shared<IndexMatcherToDomainSet>(std::move(*m), a.inverse());
  }
  for (const auto& g : config->great_domain_sets()) {
    // Catches a set that lists its own name. Longer loops, and loops through an opposite name, are
    // left to CheckGreatDomainCycles.
    auto names_itself = [&](const auto& list) {
      for (const auto& n : list) {
        if (n == g.name()) return true;
      }
      return false;
    };
    if (names_itself(g.in_names()) || names_itself(g.ex_names())) {
      return Err(errors::Wrap("failed to create domain matcher: {}", ErrContainsItself()));
    }
    (*dt.DomainSets)[g.name()] = std::make_shared<GreatDomainSet>(
        std::vector<std::string>(g.in_names().begin(), g.in_names().end()),
        std::vector<std::string>(g.ex_names().begin(), g.ex_names().end()), &dt);
  }
  std::vector<std::string> great_names;
  for (const auto& g : config->great_domain_sets()) great_names.push_back(g.name());
  // Has to run after all great sets are stored. Great domain sets may name sets configured later,
  // and the check takes a name it cannot resolve for harmless.
  if (Error err = CheckGreatDomainCycles(dt, great_names)) {
    return Err(errors::Wrap("failed to create domain matcher: {}", err));
  }
  memloader::ReleaseMemory();

  for (const auto& a : config->atomic_ip_sets()) {
    auto m = AtomicIpSetToIPMatcher(a, loader);
    if (!m) return Err(errors::Wrap("failed to create ip set {}: {}", a.name(), m.error()));
    (*geo->IpSets_)[a.name()] = std::make_shared<IPMatcherSet>(std::move(*m));
  }
  // Resolved in configuration order, so a great set can name atomic sets and the great ones listed
  // before it. If "a" names a great set "b" that comes later, the build fails with "ip matcher not
  // found: b".
  for (const auto& g : config->great_ip_sets()) {
    auto set = getGreatIPSet(g, *geo->IpSets_);
    if (!set) return Err(errors::Wrap("failed to create ip set {}: {}", g.name(), set.error()));
    (*geo->IpSets_)[g.name()] = std::move(*set);
  }
  for (const auto& a : config->app_sets()) {
    auto set = AppSetConfigToAppSet(a, loader);
    if (!set) return Err(errors::Wrap("failed to create app set: {}", set.error()));
    (*geo->AppSets_)[a.name()] = std::move(*set);
  }
  memloader::ReleaseMemory();
  return geo;
}

// Rules added through AddDomain or RemoveDomain live in the old sets and go with them. Since whole
// tables are swapped in, this also refills an object after Close.
Error Geo::UpdateGeo(const kivo::geo::GeoConfig* config) {
  memmon::Log();
  memloader::ReleaseMemory();
  memmon::Log();
  // Built outside the lock: matching goes on against the old tables meanwhile.
  auto built = NewGeo(config);
  if (!built) return built.error();
  Geo& fresh = **built;
  {
    // Sets and opposite names change under one exclusive lock, so no query combines old names with
    // new sets.
    std::unique_lock lock(mu_);
    std::swap(domain_, fresh.domain_);
    std::swap(OppositeIpTags_, fresh.OppositeIpTags_);
    std::swap(IpSets_, fresh.IpSets_);
    std::swap(AppSets_, fresh.AppSets_);
  }
  // The old tables go with `built`, outside the lock.
  return Error();
}

// A set of the same name is replaced. Great domain sets look their members up at each match, so
// they use the new one from the next query on.
void Geo::AddDomainSet(const std::string& name, std::shared_ptr<i::DomainSet> set) {
  std::unique_lock lock(mu_);
  if (!domain_->DomainSets) return;
  (*domain_->DomainSets)[name] = std::move(set);
}

void Geo::AddIPSet(const std::string& name, std::shared_ptr<const i::IPSet> set) {
  std::unique_lock lock(mu_);
  if (!IpSets_) return;
  (*IpSets_)[name] = std::move(set);
}

Error Geo::AddDomain(std::string_view name, const Domain& domain) {
  auto m = ToStrMatcher(domain);
  if (!m) return m.error();
  // A shared lock is enough because the table itself stays as it is; AddMatcher takes the set's
  // own exclusive lock. Holding this one keeps the set from being replaced meanwhile.
  std::shared_lock lock(mu_);
  if (!domain_->DomainSets) return Error();
  auto it = domain_->DomainSets->find(name);
  // An unknown name is no error when adding, whereas RemoveDomain reports it as not found.
  if (it == domain_->DomainSets->end()) return Error();
  auto* set = dynamic_cast<IndexMatcherToDomainSet*>(it->second.get());
  if (!set) {
    return errors::New(fmt::format("domain set {} is not an IndexMatcherToDomainSet", name));
  }
  set->AddMatcher(std::move(*m));
  return Error();
}

Error Geo::RemoveDomain(std::string_view name, const Domain& domain) {
  auto m = ToStrMatcher(domain);
  if (!m) return m.error();
  std::shared_lock lock(mu_);
  if (!domain_->DomainSets) return errors::New(fmt::format("domain set {} not found", name));
  auto it = domain_->DomainSets->find(name);
  if (it == domain_->DomainSets->end()) {
    return errors::New(fmt::format("domain set {} not found", name));
  }
  // Great sets have no rules of their own to edit, so the cast fails for them. Opposite names are
  // not followed either.
  auto* set = dynamic_cast<IndexMatcherToDomainSet*>(it->second.get());
  if (!set) {
    return errors::New(fmt::format("domain set {} is not an IndexMatcherToDomainSet", name));
  }
  set->RemoveMatcher(std::move(*m));
  return Error();
}

// One step of a domain query, entered again for each member of a great set through MatchNested. A
// missing name gives an error, not false, so a caller can tell "no such set" from "no match".
Result<bool> Geo::MatchDomainLocked(const DomainTables& t, std::string_view domain,
                                    std::string_view name, int depth, SetMemo<i::DomainSet>* memo) {
  if (t.DomainSets) {
    const i::DomainSet* set = nullptr;
    bool negate = false;
    if (auto it = t.DomainSets->find(name); it != t.DomainSets->end()) {
      set = it->second.get();
    } else if (auto op = t.OppositeDomainTags.find(name); op != t.OppositeDomainTags.end()) {
      if (auto p = t.DomainSets->find(op->second); p != t.DomainSets->end()) {
        set = p->second.get();
        negate = true;
      }
    }
    if (set) {
      // The memo keeps the set's own answer, before negation. A set that answered true is thus
      // reused as true under its name and as false under its opposite name.
      bool own =
          memo ? Remembered(set, *memo, [&] { return MatchDomainSet(*set, domain, depth, memo); })
               : MatchDomainSet(*set, domain, depth, nullptr);
      bool matched = own != negate;
      log::Debug("geo match domain", log::F("domain", domain), log::F("tag", name),
                 log::F("matched", matched));
      return matched;
    }
  }
  log::Debug("geo match domain set not found", log::F("domain", domain), log::F("tag", name));
  return Err(ErrSetNotFound());
}

Result<bool> Geo::MatchDomain(std::string_view domain, std::string_view name) const {
  std::shared_lock lock(mu_);
  // Depth 0 and a null memo mark the start of a query; MatchDomainSet creates the memo if the set
  // turns out to be a great one.
  return MatchDomainLocked(*domain_, domain, name, 0, nullptr);
}

Result<bool> Geo::MatchIP(std::span<const std::uint8_t> ip, std::string_view name) const {
  std::shared_lock lock(mu_);
  if (IpSets_) {
    // A raw pointer will do, as the shared lock keeps the table, and with it the set, in place
    // until the return.
    const i::IPSet* set = nullptr;
    bool negate = false;
    if (auto it = IpSets_->find(name); it != IpSets_->end()) {
      set = it->second.get();
    } else if (auto op = OppositeIpTags_.find(name); op != OppositeIpTags_.end()) {
      if (auto p = IpSets_->find(op->second); p != IpSets_->end()) {
        set = p->second.get();
        negate = true;
      }
    }
    if (set) {
      bool matched = set->Match(ip) != negate;
      // Checked first so that the address is not formatted when debug logging is off.
      if (log::Enabled(log::Level::kDebug)) {
        log::Debug("geo match ip", log::F("ip", IPText(ip)), log::F("tag", name),
                   log::F("matched", matched));
      }
      return matched;
    }
  }
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("geo match ip set not found", log::F("ip", IPText(ip)), log::F("tag", name));
  }
  return Err(ErrSetNotFound());
}

// Application sets have no opposite names, so this is a single lookup. The id is passed on as
// given; lower-casing it is up to the caller or the set.
Result<bool> Geo::MatchAppId(std::string_view app_id, std::string_view name) const {
  std::shared_lock lock(mu_);
  if (AppSets_) {
    if (auto it = AppSets_->find(name); it != AppSets_->end()) {
      bool matched = it->second->Match(app_id);
      log::Debug("geo match appId", log::F("appId", app_id), log::F("tag", name),
                 log::F("matched", matched));
      return matched;
    }
  }
  log::Debug("geo match appId set not found", log::F("appId", app_id), log::F("tag", name));
  return Err(ErrSetNotFound());
}

// Replaces sets one at a time under a single exclusive lock, so no query sees a partly finished
// reload. An error ends the reload, and sets replaced before it stay replaced. Names that are
// empty or not in the configuration are ignored.
Error Geo::ReloadAtomicSetsAfterRemoteGeoFile(const kivo::geo::GeoConfig* config,
                                              const std::vector<std::string>& domain_set_names,
                                              const std::vector<std::string>& ip_set_names) {
  std::unique_lock lock(mu_);
  if (!config) return Error();
  // After Close there are no tables to put sets into.
  if (!domain_->DomainSets || !IpSets_) return Error();
  stdloader::StandardLoader std_loader;
  LoaderOf<stdloader::StandardLoader> loader(std_loader);

  for (const auto& name : domain_set_names) {
    if (name.empty()) continue;
    for (const auto& a : config->atomic_domain_sets()) {
      if (a.name() != name) continue;
      // The new set starts with empty run-time lists, so rules added or removed since the last
      // build no longer apply to it.
      auto m = AtomicDomainSetToIndexMatcher(a, loader);
      if (!m) return errors::Wrap("reload domain set {}: {}", strings::Quote(name), m.error());
      (*domain_->DomainSets)[name] =
          std::make_shared<IndexMatcherToDomainSet>(std::move(*m), a.inverse());
      break;
    }
  }
  std::set<std::string, std::less<>> rebuilt;
  for (const auto& name : ip_set_names) {
    if (name.empty()) continue;
    for (const auto& a : config->atomic_ip_sets()) {
      if (a.name() != name) continue;
      auto m = AtomicIpSetToIPMatcher(a, loader);
      if (!m) return errors::Wrap("reload ip set {}: {}", strings::Quote(name), m.error());
      (*IpSets_)[name] = std::make_shared<IPMatcherSet>(std::move(*m));
      rebuilt.insert(name);
      break;
    }
  }
  // Great domain sets need no work, as they find the new members by name. Great IP sets still hold
  // pointers to the old members, so they are rebuilt when an atomic IP set has changed.
  if (rebuilt.empty()) return Error();
  for (const auto& g : config->great_ip_sets()) {
    bool names_rebuilt = false;
    for (const auto* list : {&g.in_names(), &g.ex_names()}) {
      // An exclude counts as much as an include: either list may hold a pointer to the replaced
      // set.
      for (const auto& n : *list) names_rebuilt = names_rebuilt || rebuilt.count(n) > 0;
    }
    if (!names_rebuilt) continue;
    // Reads the table after the new atomic sets went in. If "lan" was reloaded and a great set
    // includes it, the rebuilt great set points to the new "lan".
    auto set = getGreatIPSet(g, *IpSets_);
    if (!set) {
      return errors::Wrap("reload great ip set {}: {}", strings::Quote(g.name()), set.error());
    }
    (*IpSets_)[g.name()] = std::move(*set);
  }
  return Error();
}

// Waits for running queries through the exclusive lock. domain_ itself is kept, because later
// queries still dereference it; they find null maps and return the "set not found" error.
Error Geo::Close() {
  std::unique_lock lock(mu_);
  domain_->DomainSets.reset();
  IpSets_.reset();
  AppSets_.reset();
  return Error();
}

}  // namespace quarl::geo

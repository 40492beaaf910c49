/*
 * Turns schema domain records into string matchers and gathers them into a built index. The three
 * ToMphIndexMatcher overloads differ only in how they reach a record, and pass Build a getter for
 * that. Build converts the records through ToStrMatcher, adds the results to the index in list
 * order, and builds it last.
 */
#include "common/geo/domain_matcher.h"

#include "common/log/log.h"

namespace quarl::geo {

using kivo::common::geo::Domain;

Result<strmatcher::MatcherPtr> ToStrMatcher(const Domain& domain) {
  switch (domain.type()) {
    case Domain::Plain:
      return strmatcher::New(strmatcher::Type::Substr, domain.value());
    case Domain::Regex:
      return strmatcher::New(strmatcher::Type::Regex, domain.value());
    case Domain::RootDomain:
      return strmatcher::New(strmatcher::Type::Domain, domain.value());
    case Domain::Full:
      return strmatcher::New(strmatcher::Type::Full, domain.value());
    // Also catches a type number outside the four above, which a protobuf enum field may hold.
    default:
      return Err(errors::New("unknown domain type"));
  }
}

namespace {

template <class Range, class Get>
Result<std::unique_ptr<strmatcher::IndexMatcher>> Build(
    const Range& domains, const std::vector<strmatcher::MphIndexMatcherOption>& options, Get get) {
  // Convert everything first: a failing record must leave nothing half-built.
  std::vector<strmatcher::MatcherPtr> matchers;
  matchers.reserve(static_cast<std::size_t>(std::size(domains)));
  for (const auto& item : domains) {
    const Domain& d = get(item);
    auto m = ToStrMatcher(d);
    if (!m) {
      // Only a bad root domain is dropped. A bad regular expression or an unknown type ends the
      // call, and the matchers converted so far are freed with the vector.
      if (d.type() == Domain::RootDomain) {
        log::Warn("failed to create domain matcher", log::F("domain", d.value()));
        continue;
      }
      return Err(m.error());
    }
    matchers.push_back(std::move(*m));
  }
  auto index = std::make_unique<strmatcher::MphIndexMatcher>(options);
  for (auto& m : matchers) index->Add(std::move(m));
  // Runs after the last Add, so callers receive an index that is ready to match.
  if (Error e = index->Build()) return Err(std::move(e));
  return std::unique_ptr<strmatcher::IndexMatcher>(std::move(index));
}

}  // namespace

Result<std::unique_ptr<strmatcher::IndexMatcher>> ToMphIndexMatcher(
    const std::vector<Domain>& domains,
    const std::vector<strmatcher::MphIndexMatcherOption>& options) {
  return Build(domains, options, [](const Domain& d) -> const Domain& { return d; });
}

Result<std::unique_ptr<strmatcher::IndexMatcher>> ToMphIndexMatcher(
    const google::protobuf::RepeatedPtrField<Domain>& domains,
    const std::vector<strmatcher::MphIndexMatcherOption>& options) {
  return Build(domains, options, [](const Domain& d) -> const Domain& { return d; });
}

Result<std::unique_ptr<strmatcher::IndexMatcher>> ToMphIndexMatcher(
    std::span<const Domain* const> domains,
    const std::vector<strmatcher::MphIndexMatcherOption>& options) {
  // A null pointer is read as a default record instead of being dereferenced. It is static because
  // the getter returns a reference to it.
  static const Domain kEmpty;
  return Build(domains, options,
               [](const Domain* d) -> const Domain& { return d != nullptr ? *d : kEmpty; });
}

}  // namespace quarl::geo

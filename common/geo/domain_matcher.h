#pragma once

// Schema domain records (`kivo.common.geo.Domain`) to string matchers and index matchers.

#include <memory>
#include <span>
#include <vector>

#include "common/errors/errors.h"
#include "common/strmatcher/index_matcher.h"
#include "common/strmatcher/strmatcher.h"
#include "kivo/common/geo/geo.pb.h"

namespace quarl::geo {

// Plain -> keyword (value unchanged), Regex -> regular expression, RootDomain -> domain (value
// through `ToDomain`), Full -> full (value unchanged; the index matcher lower-cases it). Any other
// type fails with "unknown domain type"; `ToDomain` and regular-expression errors come unchanged.
// The record's attributes play no part.
Result<strmatcher::MatcherPtr> ToStrMatcher(const kivo::common::geo::Domain& domain);

// An `MphIndexMatcher` over `domains` in list order, built. A RootDomain record whose value fails
// `ToDomain` is skipped with a WARN event "failed to create domain matcher" (field "domain") and
// uses no index; any other failing record fails the whole call with its error.
Result<std::unique_ptr<strmatcher::IndexMatcher>> ToMphIndexMatcher(
    const std::vector<kivo::common::geo::Domain>& domains,
    const std::vector<strmatcher::MphIndexMatcherOption>& options = {});
Result<std::unique_ptr<strmatcher::IndexMatcher>> ToMphIndexMatcher(
    const google::protobuf::RepeatedPtrField<kivo::common::geo::Domain>& domains,
    const std::vector<strmatcher::MphIndexMatcherOption>& options = {});
Result<std::unique_ptr<strmatcher::IndexMatcher>> ToMphIndexMatcher(
    std::span<const kivo::common::geo::Domain* const> domains,
    const std::vector<strmatcher::MphIndexMatcherOption>& options = {});

}  // namespace quarl::geo

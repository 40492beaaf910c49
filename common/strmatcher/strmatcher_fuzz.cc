// Arbitrary bytes through the domain normalisation and an index matcher built from them.
//
// Input layout: rules, one a line, each led by a kind byte (its value modulo 5); a line that is
// exactly "--" ends the rules; the rest of the input is the query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/strmatcher/index_matcher.h"
#include "common/strmatcher/strmatcher.h"

using namespace quarl::strmatcher;

namespace {

bool IsLdh(std::string_view s) {
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Normalisation: output is in the LDH subset, lower case, and a fixed point.
  if (auto d = ToDomain(in)) {
    Check(IsLdh(*d));
    auto again = ToDomain(*d);
    Check(again && *again == *d);
  }

  std::string_view rest = in;
  std::string_view query;
  MphIndexMatcher m;
  auto bf = std::make_shared<MatcherGroupBF>(64, 0.01);
  MphIndexMatcher mb({WithSuffixMatcherGroup(bf)});
  int rules = 0;
  // The filter keeps a domain pattern's leading "." and refuses names ending with "."; the exact
  // group drops the one and compares the empty label of the other. Compare them elsewhere only.
  bool comparable = true;
  while (!rest.empty() && rules < 64) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line == "--") break;
    if (line.empty()) continue;
    const auto type = static_cast<Type>(static_cast<unsigned char>(line[0]) % 5);
    auto matcher = New(type, line.substr(1));
    if (!matcher) continue;
    if (type == Type::Domain && (*matcher)->Pattern().starts_with('.')) comparable = false;
    m.Add(*matcher);
    mb.Add(*matcher);
    ++rules;
  }
  query = rest;
  Check(!m.Build());
  Check(!mb.Build());
  const bool any = m.MatchAny(query);
  const auto hits = m.Match(query);
  // Every reported rule means a match; the Bloom-filter variant never misses what the exact one
  // finds.
  Check(hits.empty() || any);
  for (std::uint32_t i : hits) Check(i >= 1 && i <= m.Size());
  if (any && comparable && !query.ends_with('.')) Check(mb.MatchAny(query));
  return 0;
}

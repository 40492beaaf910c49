#pragma once

// The set of IP prefixes behind an atomic IP set and the inline prefixes of routing and DNS
// conditions. Prefixes are merged once, at build, into sorted disjoint ranges per address family;
// a lookup is a bisection over the ranges of one family and allocates nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/errors/errors.h"
#include "kivo/common/geo/geo.pb.h"

namespace quarl::geo {

class IPMatcher {
 public:
  // Whether `ip` (4 bytes for IPv4, 16 for IPv6) lies in the set; a 16-byte IPv4-mapped address
  // (::ffff:a.b.c.d) is looked up as IPv4. An address of any other length is in neither family.
  // The answer is inverted when `ReverseMatch` is set.
  bool Match(std::span<const std::uint8_t> ip) const;
  bool ReverseMatch() const { return reverse_match_; }

  // The merged ranges, for tests and diagnostics: inclusive [first, last] pairs in address order.
  struct Range4 {
    std::uint32_t first, last;
  };
  struct Range6 {
    unsigned __int128 first, last;
  };
  std::vector<Range4> RangesV4() const;
  std::vector<Range6> RangesV6() const;

 private:
  friend class IPMatcherBuilder;
  bool MatchV4(std::uint32_t addr) const;
  bool MatchV6(unsigned __int128 addr) const;

  bool reverse_match_ = false;
  // Parallel arrays of inclusive range bounds, sorted, disjoint and not adjacent.
  std::vector<std::uint32_t> v4_first_, v4_last_;
  std::vector<unsigned __int128> v6_first_, v6_last_;
};

// Builds a matcher from `cidrs`, in order: an `ip` of neither 4 nor 16 bytes fails the whole build
// with "invalid IP address <record>"; a 16-byte IPv4-mapped address is taken as IPv4 with its
// prefix read as an IPv4 prefix length; a prefix longer than the address is skipped with a WARN
// event "invalid IP prefix" (field "cidr"); host bits set in `ip` are ignored.
Result<std::unique_ptr<IPMatcher>> NewIPMatcherFromGeoCidrs(
    const google::protobuf::RepeatedPtrField<kivo::common::geo::CIDR>& cidrs, bool reverse);
Result<std::unique_ptr<IPMatcher>> NewIPMatcherFromGeoCidrs(
    const std::vector<kivo::common::geo::CIDR>& cidrs, bool reverse);
Result<std::unique_ptr<IPMatcher>> NewIPMatcherFromGeoCidrs(
    std::span<const kivo::common::geo::CIDR* const> cidrs, bool reverse);

}  // namespace quarl::geo

#include "common/geo/ip_matcher.h"

#include <algorithm>
#include <cstring>

#include "common/log/log.h"

namespace quarl::geo {
namespace {

using u128 = unsigned __int128;

bool IsV4Mapped(const std::uint8_t* p) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(p, kPrefix, 12) == 0;
}

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

u128 Load128(const std::uint8_t* p) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = v << 8 | p[i];
  return v;
}

// Sorts and merges overlapping and adjacent ranges in place.
template <class T>
void Merge(std::vector<std::pair<T, T>>& r) {
  std::sort(r.begin(), r.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (out > 0 &&
        (r[out - 1].second == static_cast<T>(~T{0}) || r[i].first <= r[out - 1].second + 1)) {
      r[out - 1].second = std::max(r[out - 1].second, r[i].second);
    } else {
      r[out++] = r[i];
    }
  }
  r.resize(out);
}

template <class T>
bool InRanges(const std::vector<T>& first, const std::vector<T>& last, T addr) {
  // The last range that starts at or before addr, by a branch-free bisection.
  std::size_t n = first.size();
  if (n == 0) return false;
  const T* base = first.data();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= addr ? base + half : base;
    n -= half;
  }
  if (*base > addr) return false;
  return addr <= last[static_cast<std::size_t>(base - first.data())];
}

}  // namespace

class IPMatcherBuilder {
 public:
  Error Add(const kivo::common::geo::CIDR& cidr) {
    const std::string& ip = cidr.ip();
    const auto* p = reinterpret_cast<const std::uint8_t*>(ip.data());
    std::uint32_t prefix = cidr.prefix();
    if (ip.size() == 16 && IsV4Mapped(p)) {
      p += 12;
      if (prefix > 32) return Invalid(cidr);
      AddV4(Load32(p), prefix);
      return {};
    }
    if (ip.size() == 4) {
      if (prefix > 32) return Invalid(cidr);
      AddV4(Load32(p), prefix);
      return {};
    }
    if (ip.size() == 16) {
      if (prefix > 128) return Invalid(cidr);
      const u128 addr = Load128(p);
      const u128 host = prefix == 0 ? ~u128{0} : prefix == 128 ? 0 : (~u128{0} >> prefix);
      v6_.emplace_back(addr & ~host, (addr & ~host) | host);
      return {};
    }
    return errors::New("invalid IP address " + cidr.ShortDebugString());
  }

  std::unique_ptr<IPMatcher> Finish(bool reverse) {
    auto m = std::make_unique<IPMatcher>();
    m->reverse_match_ = reverse;
    Merge(v4_);
    Merge(v6_);
    for (const auto& [f, l] : v4_) {
      m->v4_first_.push_back(f);
      m->v4_last_.push_back(l);
    }
    for (const auto& [f, l] : v6_) {
      m->v6_first_.push_back(f);
      m->v6_last_.push_back(l);
    }
    return m;
  }

 private:
  // A prefix longer than its address is skipped, with a warning; it does not fail the build.
  static Error Invalid(const kivo::common::geo::CIDR& cidr) {
    log::Warn("invalid IP prefix", log::F("cidr", cidr.ShortDebugString()));
    return {};
  }

  void AddV4(std::uint32_t addr, std::uint32_t prefix) {
    const std::uint32_t host = prefix == 0 ? ~0u : (prefix == 32 ? 0u : (~0u >> prefix));
    v4_.emplace_back(addr & ~host, (addr & ~host) | host);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<u128, u128>> v6_;
};

namespace {

template <class Range, class Get>
Result<std::unique_ptr<IPMatcher>> Build(const Range& cidrs, bool reverse, Get get) {
  IPMatcherBuilder b;
  for (const auto& c : cidrs) {
    if (Error e = b.Add(get(c))) return Err(std::move(e));
  }
  return b.Finish(reverse);
}

}  // namespace

Result<std::unique_ptr<IPMatcher>> NewIPMatcherFromGeoCidrs(
    const google::protobuf::RepeatedPtrField<kivo::common::geo::CIDR>& cidrs, bool reverse) {
  return Build(
      cidrs, reverse, [](const auto& c) -> const auto& { return c; });
}

Result<std::unique_ptr<IPMatcher>> NewIPMatcherFromGeoCidrs(
    const std::vector<kivo::common::geo::CIDR>& cidrs, bool reverse) {
  return Build(
      cidrs, reverse, [](const auto& c) -> const auto& { return c; });
}

Result<std::unique_ptr<IPMatcher>> NewIPMatcherFromGeoCidrs(
    std::span<const kivo::common::geo::CIDR* const> cidrs, bool reverse) {
  // An absent record counts as one with no address.
  static const kivo::common::geo::CIDR kEmpty;
  return Build(
      cidrs, reverse,
      [](const kivo::common::geo::CIDR* c) -> const auto& { return c != nullptr ? *c : kEmpty; });
}

bool IPMatcher::MatchV4(std::uint32_t addr) const { return InRanges(v4_first_, v4_last_, addr); }

bool IPMatcher::MatchV6(u128 addr) const { return InRanges(v6_first_, v6_last_, addr); }

bool IPMatcher::Match(std::span<const std::uint8_t> ip) const {
  bool in = false;
  if (ip.size() == 4) {
    in = MatchV4(Load32(ip.data()));
  } else if (ip.size() == 16) {
    in = IsV4Mapped(ip.data()) ? MatchV4(Load32(ip.data() + 12)) : MatchV6(Load128(ip.data()));
  }
  return in != reverse_match_;
}

std::vector<IPMatcher::Range4> IPMatcher::RangesV4() const {
  std::vector<Range4> out;
  for (std::size_t i = 0; i < v4_first_.size(); ++i) out.push_back({v4_first_[i], v4_last_[i]});
  return out;
}

std::vector<IPMatcher::Range6> IPMatcher::RangesV6() const {
  std::vector<Range6> out;
  for (std::size_t i = 0; i < v6_first_.size(); ++i) out.push_back({v6_first_[i], v6_last_[i]});
  return out;
}

}  // namespace quarl::geo

#pragma once

// A set of integers kept as disjoint ranges: the packet numbers an endpoint received (its ACK
// ranges), and the CRYPTO offsets a peer acknowledged. Adjacent and overlapping ranges merge. The
// count of ranges can be bounded: beyond it the lowest ones are dropped, since an ACK frame that
// reports the newest packets is what the peer needs and a hostile peer must not grow it.

#include <cstddef>
#include <cstdint>
#include <map>

namespace quarl::quic::conn {

class RangeSet {
 public:
  // [lo, hi) with lo < hi; an empty range is ignored.
  void Add(uint64_t lo, uint64_t hi) {
    if (lo >= hi) return;
    // Merge with a range that starts before lo and reaches it.
    auto it = map_.upper_bound(lo);
    if (it != map_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= lo) {
        lo = prev->first;
        if (prev->second > hi) hi = prev->second;
        it = map_.erase(prev);
      }
    }
    // Swallow the ranges that start inside [lo, hi].
    while (it != map_.end() && it->first <= hi) {
      if (it->second > hi) hi = it->second;
      it = map_.erase(it);
    }
    map_.emplace(lo, hi);
  }
  bool Contains(uint64_t v) const {
    auto it = map_.upper_bound(v);
    if (it == map_.begin()) return false;
    return std::prev(it)->second > v;
  }
  // Whether all of [lo, hi) is in the set.
  bool Covers(uint64_t lo, uint64_t hi) const {
    if (lo >= hi) return true;
    auto it = map_.upper_bound(lo);
    if (it == map_.begin()) return false;
    return std::prev(it)->second >= hi;
  }
  // Drops everything below v.
  void RemoveBelow(uint64_t v) {
    while (!map_.empty() && map_.begin()->second <= v) map_.erase(map_.begin());
    if (!map_.empty() && map_.begin()->first < v) {
      uint64_t hi = map_.begin()->second;
      map_.erase(map_.begin());
      map_.emplace(v, hi);
    }
  }
  // Keeps the `n` highest ranges.
  void KeepHighest(size_t n) {
    while (map_.size() > n) map_.erase(map_.begin());
  }
  // Takes up to `max` values off the lowest range into [lo, hi); false when empty.
  bool PopLowest(uint64_t max, uint64_t& lo, uint64_t& hi) {
    if (map_.empty() || max == 0) return false;
    auto it = map_.begin();
    lo = it->first;
    hi = it->second - lo > max ? lo + max : it->second;
    uint64_t end = it->second;
    map_.erase(it);
    if (hi < end) map_.emplace(hi, end);
    return true;
  }
  void Clear() { map_.clear(); }
  bool Empty() const { return map_.empty(); }
  size_t Count() const { return map_.size(); }
  // The end of the highest range (0 when empty).
  uint64_t End() const { return map_.empty() ? 0 : std::prev(map_.end())->second; }
  // The end of the range that starts at `lo`, or `lo` when none does.
  uint64_t ContiguousFrom(uint64_t lo) const {
    auto it = map_.upper_bound(lo);
    if (it == map_.begin()) return lo;
    --it;
    return it->second > lo ? it->second : lo;
  }
  // The smallest value >= v in the set, or UINT64_MAX when none.
  uint64_t NextIn(uint64_t v) const {
    if (Contains(v)) return v;
    auto it = map_.upper_bound(v);
    return it == map_.end() ? UINT64_MAX : it->first;
  }
  // [lo, hi) pairs, ascending.
  const std::map<uint64_t, uint64_t>& Ranges() const { return map_; }

 private:
  std::map<uint64_t, uint64_t> map_;
};

}  // namespace quarl::quic::conn

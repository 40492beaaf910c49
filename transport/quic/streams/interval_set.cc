/*
 * Keeps a sorted map from start to end in which no two ranges overlap or touch. Add joins
 * neighbours as it inserts and Subtract cuts them, so Covers and Front need only one entry.
 */
#include "transport/quic/streams/interval_set.h"

#include <algorithm>
#include <iterator>

namespace quarl::quic::streams {

void IntervalSet::Add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  // A range that grows the one before it (the common case: acknowledgements and data arriving in
  // order) is merged in place, without a node freed and another made.
  auto it = ranges_.upper_bound(start);
  std::map<uint64_t, uint64_t>::iterator cur;
  if (it != ranges_.begin() && std::prev(it)->second >= start) {
    cur = std::prev(it);
    if (cur->second >= end) return;
    cur->second = end;
  } else {
    cur = ranges_.emplace_hint(it, start, end);
  }
  auto next = std::next(cur);
  // Ranges that merely touch are joined too: with [0,5) and [10,15) held, adding [5,10) grows the
  // first to 10 and then absorbs the second, leaving [0,15).
  while (next != ranges_.end() && next->first <= cur->second) {
    cur->second = std::max(cur->second, next->second);
    next = ranges_.erase(next);
  }
}

void IntervalSet::Subtract(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    // A copy, because the erase below destroys the entry. Subtracting [3,6) from [0,10) leaves
    // [0,3) and [6,10).
    auto [s, e] = *it;
    if (e <= start) {
      ++it;
      continue;
    }
    it = ranges_.erase(it);
    if (s < start) ranges_.emplace(s, start);
    if (e > end) {
      ranges_.emplace(end, e);
      break;
    }
  }
}

bool IntervalSet::Covers(uint64_t start, uint64_t end) const {
  if (start >= end) return true;
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

std::optional<std::pair<uint64_t, uint64_t>> IntervalSet::Front() const {
  if (ranges_.empty()) return std::nullopt;
  return *ranges_.begin();
}

}  // namespace quarl::quic::streams

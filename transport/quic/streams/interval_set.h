#pragma once

// Disjoint half-open byte ranges [start, end), merged on insertion.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace quarl::quic::streams {

class IntervalSet {
 public:
  void Add(uint64_t start, uint64_t end);
  void Subtract(uint64_t start, uint64_t end);
  // Whether [start, end) lies wholly inside one range.
  bool Covers(uint64_t start, uint64_t end) const;
  bool Empty() const { return ranges_.empty(); }
  std::optional<std::pair<uint64_t, uint64_t>> Front() const;
  size_t Count() const { return ranges_.size(); }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // start -> end
};

}  // namespace quarl::quic::streams

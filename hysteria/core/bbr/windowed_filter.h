#pragma once

// The best (by the comparator) sample seen over a window of time, kept as the three best
// estimates at different ages so that an expiring best is replaced by the next one without a
// search. Time here is a round count.

#include <array>
#include <cstdint>
#include <functional>

namespace quarl::bbr {

template <class Sample, class TimeT>
class WindowedFilter {
 public:
  // 1, 0 or -1 for greater, equal, smaller.
  using Comparator = std::function<int(const Sample&, const Sample&)>;

  struct Estimate {
    Sample sample{};
    TimeT time{};
  };

  WindowedFilter(TimeT window_length, Comparator comparator)
      : window_(window_length), compare_(std::move(comparator)) {}

  void Update(const Sample& s, TimeT t) {
    if (compare_(estimates_[0].sample, Sample{}) == 0 || AtLeast(s, estimates_[0].sample) ||
        Elapsed(t, estimates_[2].time) > Elapsed(window_)) {
      Reset(s, t);
      return;
    }
    if (AtLeast(s, estimates_[1].sample)) {
      estimates_[1] = {s, t};
      estimates_[2] = estimates_[1];
    } else if (AtLeast(s, estimates_[2].sample)) {
      estimates_[2] = {s, t};
    }
    if (Elapsed(t, estimates_[0].time) > Elapsed(window_)) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = {s, t};
      if (Elapsed(t, estimates_[0].time) > Elapsed(window_)) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (compare_(estimates_[1].sample, estimates_[0].sample) == 0 &&
        Elapsed(t, estimates_[1].time) > Elapsed(window_) / 4) {
      estimates_[1] = {s, t};
      estimates_[2] = estimates_[1];
      return;
    }
    if (compare_(estimates_[2].sample, estimates_[1].sample) == 0 &&
        Elapsed(t, estimates_[2].time) > Elapsed(window_) / 2) {
      estimates_[2] = {s, t};
    }
  }

  void Reset(const Sample& s, TimeT t) { estimates_.fill({s, t}); }
  void Clear() { estimates_.fill({}); }
  const Sample& GetBest() const { return estimates_[0].sample; }
  const Sample& GetSecondBest() const { return estimates_[1].sample; }
  const Sample& GetThirdBest() const { return estimates_[2].sample; }
  const std::array<Estimate, 3>& Estimates() const { return estimates_; }
  void SetWindowLength(TimeT w) { window_ = w; }

 private:
  bool AtLeast(const Sample& a, const Sample& b) const { return compare_(a, b) >= 0; }
  // Differences of times are taken unsigned, as round counts and clocks only move forward.
  static uint64_t Elapsed(TimeT now, TimeT then) {
    return static_cast<uint64_t>(now) - static_cast<uint64_t>(then);
  }
  static uint64_t Elapsed(TimeT span) { return static_cast<uint64_t>(span); }

  TimeT window_;
  Comparator compare_;
  std::array<Estimate, 3> estimates_{};
};

}  // namespace quarl::bbr

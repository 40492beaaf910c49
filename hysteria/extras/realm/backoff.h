#pragma once

// The pause between retries of the realm's rendezvous work: 1 second, doubled while it is below
// 30 seconds, so 1, 2, 4, 8, 16, 32, 32, ... seconds.

#include "common/clock/clock.h"

namespace quarl::realm {

class Backoff {
 public:
  static constexpr clock::Duration kInitial = std::chrono::seconds(1);
  static constexpr clock::Duration kDoubleBelow = std::chrono::seconds(30);

  // The pause to wait now; the next one is doubled.
  clock::Duration Next() {
    clock::Duration d = delay_;
    if (delay_ < kDoubleBelow) delay_ *= 2;
    return d;
  }
  void Reset() { delay_ = kInitial; }

 private:
  clock::Duration delay_ = kInitial;
};

}  // namespace quarl::realm

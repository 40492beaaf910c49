#pragma once

#include "transport/congestion/controller.h"

namespace quarl::congestion::testing {

// RTT statistics a test sets by hand.
class FakeRttStats final : public RttStats {
 public:
  Duration SmoothedRtt() const override { return smoothed; }
  Duration MinRtt() const override { return min; }

  Duration smoothed = 0;
  Duration min = 0;
};

}  // namespace quarl::congestion::testing

#pragma once

// The server port of each new connection of a protocol client, drawn from the handler's port
// ranges. Both selectors are safe to share between the connections of one handler.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "i/user.h"

namespace quarl::outbound {

// An inclusive range of ports.
struct PortRange {
  uint32_t from = 0;
  uint32_t to = 0;
};

// Refuses a range that ends below its start or reaches past 65535, naming the range; a
// selector over such a range would hand out ports nobody configured.
Error CheckPortRange(const PortRange& r);

class RandomPortSelector final : public i::PortSelector {
 public:
  // The ranges must have passed CheckPortRange (NewRandomPortSelector checks them).
  explicit RandomPortSelector(std::vector<PortRange> ranges) : ranges_(std::move(ranges)) {}

  // 0 without ranges. Every range is equally likely whatever its width; the port is uniform
  // inside the range.
  uint16_t SelectPort() override;

 private:
  // Never changes after construction, so picks need no lock.
  const std::vector<PortRange> ranges_;
};

Result<std::shared_ptr<RandomPortSelector>> NewRandomPortSelector(std::vector<PortRange> ranges);

// Keeps one port until its switch time has passed, then draws the next from the random selector at
// the next pick. The times read the injectable clock.
class OnePortSelector final : public i::PortSelector {
 public:
  // `interval` > 0 fixes the time between switches; otherwise each switch waits a random whole
  // number of seconds in [min_interval, max_interval]; no interval at all keeps the first port.
  OnePortSelector(RandomPortSelector random_selector, clock::Duration interval,
                  clock::Duration min_interval, clock::Duration max_interval)
      : random_selector_(std::move(random_selector)),
        interval_(interval),
        min_interval_(min_interval),
        max_interval_(max_interval) {}

  uint16_t SelectPort() override;

  // The time before the next switch, a new draw at each call; 0 means never.
  clock::Duration SwitchDuration() const;

 private:
  void ScheduleNextSwitch(clock::TimePoint now);

  std::mutex mu_;
  RandomPortSelector random_selector_;
  const clock::Duration interval_;
  const clock::Duration min_interval_;
  const clock::Duration max_interval_;
  uint16_t current_port_ = 0;
  std::optional<clock::TimePoint> next_switch_at_;
};

}  // namespace quarl::outbound

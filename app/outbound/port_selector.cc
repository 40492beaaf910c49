#include "app/outbound/port_selector.h"

#include <chrono>

#include "common/rand/rand.h"

namespace quarl::outbound {

Error CheckPortRange(const PortRange& r) {
  if (r.to < r.from) {
    return errors::New(
        fmt::format("invalid port range {}-{}: it ends below its start", r.from, r.to));
  }
  if (r.to > 65535) {
    return errors::New(fmt::format("invalid port range {}-{}: ports end at 65535", r.from, r.to));
  }
  return {};
}

Result<std::shared_ptr<RandomPortSelector>> NewRandomPortSelector(std::vector<PortRange> ranges) {
  for (const auto& r : ranges) {
    if (auto err = CheckPortRange(r)) return Err(err);
  }
  return std::make_shared<RandomPortSelector>(std::move(ranges));
}

uint16_t RandomPortSelector::SelectPort() {
  if (ranges_.empty()) return 0;
  const PortRange& r =
      ranges_.size() == 1
          ? ranges_.front()
          : ranges_[static_cast<size_t>(rand::Intn(static_cast<int64_t>(ranges_.size())))];
  if (r.from == r.to) return static_cast<uint16_t>(r.from);
  return static_cast<uint16_t>(r.from + rand::Intn(static_cast<int64_t>(r.to - r.from) + 1));
}

clock::Duration OnePortSelector::SwitchDuration() const {
  if (interval_ > clock::Duration::zero()) return interval_;
  if (max_interval_ <= clock::Duration::zero()) return clock::Duration::zero();
  if (min_interval_ <= clock::Duration::zero()) return max_interval_;
  if (min_interval_ == max_interval_) return min_interval_;
  // Whole seconds only: a span under one second gives the minimum.
  auto span = std::chrono::duration_cast<std::chrono::seconds>(max_interval_ - min_interval_);
  if (span.count() <= 0) return min_interval_;
  return min_interval_ + std::chrono::seconds(rand::Intn(span.count() + 1));
}

void OnePortSelector::ScheduleNextSwitch(clock::TimePoint now) {
  auto d = SwitchDuration();
  if (d > clock::Duration::zero()) {
    next_switch_at_ = now + d;
  } else {
    next_switch_at_.reset();
  }
}

uint16_t OnePortSelector::SelectPort() {
  std::lock_guard lock(mu_);
  auto now = clock::Now();
  if (current_port_ == 0) {
    current_port_ = random_selector_.SelectPort();
    ScheduleNextSwitch(now);
    return current_port_;
  }
  if (next_switch_at_ && now > *next_switch_at_) {
    current_port_ = random_selector_.SelectPort();
    ScheduleNextSwitch(now);
  }
  return current_port_;
}

}  // namespace quarl::outbound

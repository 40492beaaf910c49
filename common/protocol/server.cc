#include "common/protocol/server.h"

namespace quarl::protocol {
namespace {

class AlwaysValidStrategy final : public ValidationStrategy {
 public:
  bool IsValid() const override { return true; }
  void Invalidate() override {}
};

class TimeoutValidStrategy final : public ValidationStrategy {
 public:
  explicit TimeoutValidStrategy(clock::TimePoint until)
      : until_ns_(until.time_since_epoch().count()) {}

  bool IsValid() const override {
    return clock::Now().time_since_epoch().count() < until_ns_.load(std::memory_order_acquire);
  }
  // The zero time point lies before every reading of the steady clock.
  void Invalidate() override { until_ns_.store(0, std::memory_order_release); }

 private:
  // Read by lookups while the client that learnt of the server may invalidate it.
  std::atomic<clock::Duration::rep> until_ns_;
};

}  // namespace

std::shared_ptr<ValidationStrategy> AlwaysValid() {
  return std::make_shared<AlwaysValidStrategy>();
}

std::shared_ptr<ValidationStrategy> BeforeTime(clock::TimePoint until) {
  return std::make_shared<TimeoutValidStrategy>(until);
}

}  // namespace quarl::protocol

#pragma once

// An idle watch. Activity is a non-blocking signal into a one-slot queue (`Update`); a periodic
// check that finds no signal since the previous check runs the inactivity action once and stops.
// The first check comes one interval after `SetTimeout`, never at once.
//
// The checks hold the checker weakly: once its last owner lets go it stops (the destructor drops
// the pending check), so an action never runs for an owner that is gone.

#include "common/clock/clock.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace quarl::signal {

class ActivityChecker : public std::enable_shared_from_this<ActivityChecker> {
 public:
  // Not checking until SetTimeout. The action runs at most once, on `ex` (or on the thread of
  // SetTimeout(0)); checks run on a strand of `ex`.
  static std::shared_ptr<ActivityChecker> New(std::function<void()> on_inactive,
                                              const boost::asio::any_io_executor& ex);

  // Marks activity; never waits (a signal already pending absorbs it).
  void Update() { activity_.store(true, std::memory_order_release); }
  // 0: runs the inactivity action at once and stops. Otherwise replaces any running check with
  // one every `d`, counts as one activity and starts it.
  void SetTimeout(clock::Duration d);
  // Drops the inactivity action and stops checking, without running it.
  void Cancel();

  struct Private;
  ActivityChecker(std::function<void()> on_inactive, const boost::asio::any_io_executor& ex,
                  Private);
  ~ActivityChecker();

 private:
  void Finish();
  void Arm(uint64_t gen, clock::TimePoint at);
  void StopLocked();

  std::mutex mu_;
  std::function<void()> on_inactive_;
  uint64_t gen_ = 0;
  clock::Duration interval_{};
  std::atomic<bool> activity_{false};
  struct Timing;
  std::shared_ptr<Timing> timing_;  // strand and timer, used on the strand only
};

}  // namespace quarl::signal

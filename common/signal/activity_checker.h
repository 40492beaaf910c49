#pragma once

// An idle watch. Activity is a non-blocking signal into a one-slot queue (`Update`); a periodic
// check that finds no signal since the previous check runs the inactivity action once and stops.
// The first check comes one interval after `SetTimeout`, never at once.
//
// The checks of all watches on one execution context share one timer and one strand there (a
// schedule ordered by due time), so an idle flow costs a schedule entry, not a timer and a strand
// of its own. The schedule holds a watch by plain pointer only while it is scheduled, and the
// destructor takes it out: once its last owner lets go it stops, so an action never runs for an
// owner that is gone.

#include "common/clock/clock.h"
#include "common/errors/errors.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace quarl::signal {

// "Idle": the cause with which a session is ended by its idle time-out, whichever watch saw it (a
// dispatcher hook or a protocol's own relay), so that the ends of idle sessions are told apart
// from failures in one way.
const Error& ErrIdle();

namespace detail {
class Sweep;
}

class ActivityChecker : public std::enable_shared_from_this<ActivityChecker> {
 public:
  // Not checking until SetTimeout. The action runs at most once, on a strand of `ex`'s execution
  // context (or on the thread of SetTimeout(0)).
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
  ActivityChecker(std::function<void()> on_inactive, std::shared_ptr<detail::Sweep> sweep, Private);
  ~ActivityChecker();

 private:
  friend class detail::Sweep;
  void Finish();

  std::shared_ptr<detail::Sweep> sweep_;
  // Guarded by the sweep's lock.
  std::function<void()> on_inactive_;
  clock::Duration interval_{};
  std::multimap<clock::TimePoint, ActivityChecker*>::iterator due_;
  bool scheduled_ = false;
  std::atomic<bool> activity_{false};
};

}  // namespace quarl::signal

#pragma once

// ActivityChecker: the idle watch of a session. Activity is offered as one signal without waiting
// (a signal already pending absorbs the next ones); a check every time-out period that finds no
// signal since the previous check runs the inactivity action once and stops. The first check runs
// one period after the start. Every wait reads the injectable clock.
//
// The checker is shared by the session record, the wrappers that feed it and its own timer, so it
// is always held by std::shared_ptr; every operation is safe from any thread and none of them runs
// the inactivity action while holding the checker's lock.

#include "common/clock/clock.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace quarl::session {

class ActivityChecker : public std::enable_shared_from_this<ActivityChecker> {
 public:
  // Runs its checks on `ex` (empty: the core executor). Not started until SetTimeout.
  static std::shared_ptr<ActivityChecker> New(std::function<void()> on_inactive,
                                              boost::asio::any_io_executor ex = {});
  ~ActivityChecker();
  ActivityChecker(const ActivityChecker&) = delete;
  ActivityChecker& operator=(const ActivityChecker&) = delete;

  // Offers one activity signal without waiting.
  void Update() noexcept { signal_.store(true, std::memory_order_relaxed); }
  // 0 (or less): runs the inactivity action at once and stops. Otherwise replaces any running
  // check with a check every `timeout`, counting as one activity.
  void SetTimeout(clock::Duration timeout);
  // Drops the inactivity action and stops checking; no action runs afterwards.
  void Cancel();
  // Whether the action has run or the checker was cancelled.
  bool Stopped() const;

 private:
  ActivityChecker(std::function<void()> on_inactive, boost::asio::any_io_executor ex);
  void Arm(uint64_t gen, clock::Duration timeout);
  void Check(uint64_t gen, clock::Duration timeout);
  // Takes the action out under the lock and stops; runs it outside the lock.
  void Fire();

  std::atomic<bool> signal_{false};
  mutable std::mutex mu_;
  std::function<void()> on_inactive_;  // empty once fired or cancelled
  boost::asio::any_io_executor ex_;
  std::shared_ptr<clock::Timer> timer_;
  uint64_t gen_ = 0;
  bool stopped_ = false;
};

}  // namespace quarl::session

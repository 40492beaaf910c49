#include "common/signal/activity_checker.h"

#include "common/clock/timer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quarl::signal {

struct ActivityChecker::Private {};

struct ActivityChecker::Timing {
  explicit Timing(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::unique_ptr<clock::Timer> timer;
};

std::shared_ptr<ActivityChecker> ActivityChecker::New(std::function<void()> on_inactive,
                                                      const boost::asio::any_io_executor& ex) {
  return std::make_shared<ActivityChecker>(std::move(on_inactive), ex, Private{});
}

ActivityChecker::ActivityChecker(std::function<void()> on_inactive,
                                 const boost::asio::any_io_executor& ex, Private)
    : on_inactive_(std::move(on_inactive)), timing_(std::make_shared<Timing>(ex)) {}

ActivityChecker::~ActivityChecker() {
  std::lock_guard lock(mu_);
  on_inactive_ = nullptr;
  StopLocked();
}

void ActivityChecker::StopLocked() {
  ++gen_;
  boost::asio::post(timing_->strand, [t = timing_] {
    if (t->timer) t->timer->cancel();
  });
}

void ActivityChecker::SetTimeout(clock::Duration d) {
  if (d <= clock::Duration::zero()) {
    Finish();
    return;
  }
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (!on_inactive_) return;  // finished or cancelled: nothing left to watch for
    StopLocked();
    gen = gen_;
    interval_ = d;
  }
  Update();
  Arm(gen, clock::Now() + d);
}

void ActivityChecker::Arm(uint64_t gen, clock::TimePoint at) {
  boost::asio::post(timing_->strand, [weak = weak_from_this(), t = timing_, gen, at] {
    {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu_);
      if (self->gen_ != gen) return;
    }
    if (!t->timer) t->timer = std::make_unique<clock::Timer>(t->strand);
    t->timer->expires_at(at);
    t->timer->async_wait([weak, gen, at](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      clock::Duration interval;
      {
        std::lock_guard lock(self->mu_);
        if (self->gen_ != gen) return;
        interval = self->interval_;
      }
      if (!self->activity_.exchange(false, std::memory_order_acq_rel)) {
        self->Finish();
        return;
      }
      self->Arm(gen, at + interval);
    });
  });
}

void ActivityChecker::Finish() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    action = std::move(on_inactive_);
    on_inactive_ = nullptr;
    StopLocked();
  }
  if (action) action();
}

void ActivityChecker::Cancel() {
  std::lock_guard lock(mu_);
  on_inactive_ = nullptr;
  StopLocked();
}

}  // namespace quarl::signal

#include "common/signal/activity_checker.h"

#include "common/task/task.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quarl::signal {

struct ActivityChecker::Private {};

struct ActivityChecker::Timing {
  explicit Timing(boost::asio::io_context::executor_type ex)
      : strand(boost::asio::make_strand(ex)) {}
  task::Strand strand;
  std::unique_ptr<clock::Timer> timer;
};

std::shared_ptr<ActivityChecker> ActivityChecker::New(
    std::function<void()> on_inactive, std::optional<boost::asio::io_context::executor_type> ex) {
  return std::make_shared<ActivityChecker>(std::move(on_inactive), ex ? *ex : task::CoreExecutor(),
                                           Private{});
}

ActivityChecker::ActivityChecker(std::function<void()> on_inactive,
                                 boost::asio::io_context::executor_type ex, Private)
    : on_inactive_(std::move(on_inactive)), timing_(std::make_shared<Timing>(ex)) {}

ActivityChecker::~ActivityChecker() = default;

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
  boost::asio::post(timing_->strand, [self = shared_from_this(), gen, at] {
    {
      std::lock_guard lock(self->mu_);
      if (self->gen_ != gen) return;
    }
    auto& t = self->timing_;
    if (!t->timer) t->timer = std::make_unique<clock::Timer>(t->strand);
    t->timer->expires_at(at);
    t->timer->async_wait([self, gen, at](boost::system::error_code ec) {
      clock::Duration interval;
      {
        std::lock_guard lock(self->mu_);
        if (ec || self->gen_ != gen) return;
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

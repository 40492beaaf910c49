#include "common/session/activity_checker.h"

#include "common/task/task.h"

namespace quarl::session {

std::shared_ptr<ActivityChecker> ActivityChecker::New(std::function<void()> on_inactive,
                                                      boost::asio::any_io_executor ex) {
  return std::shared_ptr<ActivityChecker>(new ActivityChecker(std::move(on_inactive), ex));
}

ActivityChecker::ActivityChecker(std::function<void()> on_inactive, boost::asio::any_io_executor ex)
    : on_inactive_(std::move(on_inactive)),
      ex_(ex ? std::move(ex) : boost::asio::any_io_executor(task::CoreExecutor())) {}

ActivityChecker::~ActivityChecker() {
  std::lock_guard lock(mu_);
  if (timer_) timer_->cancel();
}

void ActivityChecker::SetTimeout(clock::Duration timeout) {
  if (timeout <= clock::Duration::zero()) {
    Fire();
    return;
  }
  std::unique_lock lock(mu_);
  if (stopped_) return;
  uint64_t gen = ++gen_;
  signal_.store(true, std::memory_order_relaxed);
  if (timer_) timer_->cancel();
  timer_ = std::make_shared<clock::Timer>(ex_);
  Arm(gen, timeout);
}

// With the lock held.
void ActivityChecker::Arm(uint64_t gen, clock::Duration timeout) {
  auto timer = timer_;
  timer->expires_after(timeout);
  std::weak_ptr<ActivityChecker> weak = weak_from_this();
  timer->async_wait([weak, gen, timeout, timer](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Check(gen, timeout);
  });
}

void ActivityChecker::Check(uint64_t gen, clock::Duration timeout) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || gen != gen_) return;
    if (signal_.exchange(false, std::memory_order_relaxed)) {
      Arm(gen, timeout);
      return;
    }
  }
  Fire();
}

void ActivityChecker::Fire() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    ++gen_;
    if (timer_) timer_->cancel();
    action = std::move(on_inactive_);
    on_inactive_ = nullptr;
  }
  if (action) action();
}

void ActivityChecker::Cancel() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  ++gen_;
  on_inactive_ = nullptr;
  if (timer_) timer_->cancel();
}

bool ActivityChecker::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace quarl::session

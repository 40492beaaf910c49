#include "common/signal/activity_checker.h"

#include "common/clock/timer.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <optional>

namespace quarl::signal {

const Error& ErrIdle() {
  static const Error* e = new Error(errors::New("Idle"));
  return *e;
}
namespace detail {

// The schedule of one execution context's watches: due time → watch, one timer armed at the
// earliest. Its lock guards the watches' schedule fields and actions as well. Watches share its
// ownership with the context, as a watch may be dropped after the context has shut down.
class Sweep {
 public:
  // The strand is made once, from the io_context's own executor when `ex` is a strand of one, so
  // that it never holds on to a caller's strand.
  void Bind(const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (strand_ || shut_) return;
    using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
    boost::asio::any_io_executor base = ex;
    if (const auto* s = ex.target<IoStrand>()) base = s->get_inner_executor();
    strand_.emplace(boost::asio::make_strand(base));
  }

  // The context is going: nothing is checked any more, and the timer and the strand go while no
  // thread runs. The strand must not outlive this call: watches may keep the sweep past the
  // context's services, and a strand dropped after its service is gone would lock freed memory.
  void Shutdown() {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (auto& [at, c] : due_) c->scheduled_ = false;
    due_.clear();
    timer_.reset();
    strand_.reset();
  }

  std::mutex& Mutex() { return mu_; }

  // Under the lock.
  void ScheduleLocked(ActivityChecker& c, clock::TimePoint at) {
    UnscheduleLocked(c);
    if (shut_) return;
    c.due_ = due_.emplace(at, &c);
    c.scheduled_ = true;
    if (at < armed_) {
      armed_ = at;
      boost::asio::post(*strand_, [this] { Rearm(); });
    }
  }
  void UnscheduleLocked(ActivityChecker& c) {
    if (!c.scheduled_) return;
    due_.erase(c.due_);
    c.scheduled_ = false;
    // A timer left waiting with nothing to check would keep the context's run() from returning.
    if (due_.empty() && armed_ != clock::TimePoint::max() && !shut_) {
      armed_ = clock::TimePoint::max();
      boost::asio::post(*strand_, [this] { Rearm(); });
    }
  }

 private:
  // On the strand.
  void Rearm() {
    std::optional<clock::TimePoint> at;
    {
      std::lock_guard lock(mu_);
      if (shut_) return;
      if (!due_.empty()) at = due_.begin()->first;
      armed_ = at ? *at : clock::TimePoint::max();
    }
    if (!at) {
      if (timer_) timer_->cancel();
      return;
    }
    if (!timer_) timer_ = std::make_unique<clock::Timer>(*strand_);
    timer_->expires_at(*at);
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) Check();
    });
  }

  // On the strand: every watch that fell due is checked, then the timer waits for the next one.
  void Check() {
    for (;;) {
      std::shared_ptr<ActivityChecker> self;
      std::function<void()> action;
      {
        std::lock_guard lock(mu_);
        if (due_.empty() || due_.begin()->first > clock::Now()) break;
        auto it = due_.begin();
        const clock::TimePoint at = it->first;
        ActivityChecker& c = *it->second;
        due_.erase(it);
        c.scheduled_ = false;
        // A watch whose owners are gone is being destroyed and wants no action.
        self = c.weak_from_this().lock();
        if (!self) continue;
        if (c.activity_.exchange(false, std::memory_order_acq_rel)) {
          c.due_ = due_.emplace(at + c.interval_, &c);
          c.scheduled_ = true;
        } else {
          action = std::move(c.on_inactive_);
          c.on_inactive_ = nullptr;
        }
      }
      if (action) action();
      // `self` may be the last owner; its destructor takes the lock.
    }
    Rearm();
  }

  std::mutex mu_;
  std::multimap<clock::TimePoint, ActivityChecker*> due_;
  clock::TimePoint armed_ = clock::TimePoint::max();
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::unique_ptr<clock::Timer> timer_;  // used on the strand only
  bool shut_ = false;
};

// Gives each execution context its sweep.
class SweepService final : public boost::asio::execution_context::service {
 public:
  using key_type = SweepService;
  static inline boost::asio::execution_context::id id;
  explicit SweepService(boost::asio::execution_context& ctx)
      : service(ctx), sweep(std::make_shared<Sweep>()) {}
  const std::shared_ptr<Sweep> sweep;

 private:
  void shutdown() override { sweep->Shutdown(); }
};

}  // namespace detail

struct ActivityChecker::Private {};

std::shared_ptr<ActivityChecker> ActivityChecker::New(std::function<void()> on_inactive,
                                                      const boost::asio::any_io_executor& ex) {
  std::shared_ptr<detail::Sweep> sweep =
      boost::asio::use_service<detail::SweepService>(
          boost::asio::query(ex, boost::asio::execution::context))
          .sweep;
  sweep->Bind(ex);
  return std::make_shared<ActivityChecker>(std::move(on_inactive), std::move(sweep), Private{});
}

ActivityChecker::ActivityChecker(std::function<void()> on_inactive,
                                 std::shared_ptr<detail::Sweep> sweep, Private)
    : sweep_(std::move(sweep)), on_inactive_(std::move(on_inactive)) {}

ActivityChecker::~ActivityChecker() {
  std::lock_guard lock(sweep_->Mutex());
  sweep_->UnscheduleLocked(*this);
}

void ActivityChecker::SetTimeout(clock::Duration d) {
  if (d <= clock::Duration::zero()) {
    Finish();
    return;
  }
  std::lock_guard lock(sweep_->Mutex());
  if (!on_inactive_) return;  // finished or cancelled: nothing left to watch for
  interval_ = d;
  Update();
  sweep_->ScheduleLocked(*this, clock::Now() + d);
}

void ActivityChecker::Finish() {
  std::function<void()> action;
  {
    std::lock_guard lock(sweep_->Mutex());
    action = std::move(on_inactive_);
    on_inactive_ = nullptr;
    sweep_->UnscheduleLocked(*this);
  }
  if (action) action();
}

void ActivityChecker::Cancel() {
  std::function<void()> dropped;
  {
    std::lock_guard lock(sweep_->Mutex());
    dropped = std::move(on_inactive_);
    on_inactive_ = nullptr;
    sweep_->UnscheduleLocked(*this);
  }
  // Dropped outside the lock: what the action holds may own other watches of this context.
}

}  // namespace quarl::signal

#include "ui/ui_common/periodic_task.h"

#include "common/clock/clock.h"

#include <chrono>
#include <utility>

namespace corvane::ui_common {

using std::chrono::milliseconds;

PeriodicTask::PeriodicTask(runtime::Loop& loop, pref_helper::PreferenceStore& prefs,
                           Callback callback, runtime::Duration period, std::string key)
    : loop_(loop),
      prefs_(prefs),
      callback_(std::move(callback)),
      period_(period),
      key_(std::move(key)) {}

void PeriodicTask::start() {
  if (timer_) return;
  ScheduleNextRun();
}

void PeriodicTask::stop() { timer_.reset(); }

quarl::Error PeriodicTask::setPeriod(runtime::Duration period) {
  if (period < runtime::Duration::zero()) {
    return quarl::errors::New("Period cannot be negative");
  }
  period_ = period;
  if (timer_) {
    timer_.reset();
    ScheduleNextRun();
  }
  return {};
}

runtime::Duration PeriodicTask::InitialDelay() const {
  std::optional<int64_t> last = prefs_.getInt(key_);
  if (!last) return runtime::Duration::zero();
  // A time in the future (the clock was set back) makes the elapsed time negative, so the wait is
  // longer than one period by that much.
  runtime::Duration elapsed = milliseconds(quarl::clock::UnixMillis() - *last);
  if (elapsed >= period_) return runtime::Duration::zero();
  return period_ - elapsed;
}

std::function<void()> PeriodicTask::RunSoon() {
  // The run starts on a later turn: a run that ends at once replaces the timer whose function
  // would still be running.
  runtime::OwnerRef owner = lifetime_.Ref();
  return [this, owner] {
    loop_.Post([this, owner] {
      if (owner.expired()) return;
      runtime::Spawn(loop_, owner, ExecuteTask(), "periodic task " + key_);
    });
  };
}

void PeriodicTask::ScheduleNextRun() { timer_ = loop_.After(InitialDelay(), RunSoon()); }

runtime::Task<void> PeriodicTask::ExecuteTask() {
  if (running_) co_return;
  running_ = true;
  const int64_t started = quarl::clock::UnixMillis();
  quarl::Error failed;
  try {
    runtime::Task<quarl::Error> job = callback_();
    failed = co_await std::move(job);
  } catch (...) {
    failed = quarl::errors::New("the job threw");
  }
  if (!failed) prefs_.setInt(key_, started);
  running_ = false;
  if (timer_) {
    timer_ = loop_.After(period_, RunSoon());
  }
}

}  // namespace corvane::ui_common

#pragma once

// A job that runs at most once per period across restarts: the start time of its last successful
// run is kept in a preference (Unix milliseconds), so the first run after start-up waits only for
// what is left of the period. Runs never overlap; the next one comes one period after the end of
// the one before. A failed run stores nothing, so after a restart the job is due at once.
//
// Loop thread only. Time comes from the loop's timers and the core's wall clock, both manual on
// `FakeLoop`.

#include "common/errors/errors.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::ui_common {

class PeriodicTask {
 public:
  using Callback = std::function<runtime::Task<quarl::Error>()>;

  PeriodicTask(runtime::Loop& loop, pref_helper::PreferenceStore& prefs, Callback callback,
               runtime::Duration period, std::string key);

  // Schedules the next run unless one is scheduled already.
  void start();
  // Cancels the wait; a run under way finishes but schedules no other.
  void stop();
  // Fails with "Period cannot be negative"; otherwise reschedules a waiting task.
  quarl::Error setPeriod(runtime::Duration period);

  runtime::Duration period() const { return period_; }
  bool waiting() const { return timer_.has_value(); }
  bool running() const { return running_; }
  // The first wait `start` would arm now.
  runtime::Duration InitialDelay() const;

 private:
  void ScheduleNextRun();
  std::function<void()> RunSoon();
  runtime::Task<void> ExecuteTask();

  runtime::Loop& loop_;
  pref_helper::PreferenceStore& prefs_;
  Callback callback_;
  runtime::Duration period_;
  std::string key_;
  std::optional<runtime::Timer> timer_;  // present while the task is started
  bool running_ = false;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::ui_common

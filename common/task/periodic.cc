/*
 * Repeats an action on a timer and measures each wait from a fixed moment, usually the end of the
 * previous run. The public classes are thin handles over shared state objects, which pending
 * handlers and coroutines keep alive after the handle is gone. Each start takes a new generation
 * number and passes it to the work it sets off; a stop raises the number again, so leftovers of an
 * earlier start see the mismatch and quit. Flags change under a mutex, while timers are armed and
 * cancelled on a strand.
 */
#include "common/task/periodic.h"

#include "common/clock/timer.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <thread>

namespace quarl::task {

namespace {
// A non-positive interval would spin; the shortest wait between runs is one millisecond.
clock::Duration Sane(clock::Duration d) {
  return d < std::chrono::milliseconds(1) ? clock::Duration(std::chrono::milliseconds(1)) : d;
}
}  // namespace

namespace detail {

// State of Periodic: mu guards the fields from running to execute, and RunOnce and Arm take turns
// until the generation or running changes.
struct PeriodicState : std::enable_shared_from_this<PeriodicState> {
  explicit PeriodicState(const Executor& ex) : strand(boost::asio::make_strand(ex)) {}

  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool in_run = false;
  // Lets Stop recognise a call that comes from inside the action.
  std::thread::id run_thread;
  uint64_t gen = 0;
  clock::Duration interval{};
  std::shared_ptr<std::function<Error()>> execute;  // one object across runs (it may keep state)
  boost::asio::strand<Executor> strand;
  std::shared_ptr<clock::Timer> timer;  // touched on the strand only

  Error RunOnce(uint64_t g) {
    std::shared_ptr<std::function<Error()>> fn;
    {
      std::lock_guard lock(mu);
      if (!running || gen != g) return {};
      in_run = true;
      run_thread = std::this_thread::get_id();
      // This copy keeps the function object alive during the call, which is made without the lock
      // so that the action itself may call Stop.
      fn = execute;
    }
    Error err;
    try {
      // An empty function counts as a run that succeeded.
      err = (fn && *fn) ? (*fn)() : Error();
    } catch (const std::exception& e) {
      err = errors::New(e.what());
    } catch (...) {
      err = errors::New("unknown exception");
    }
    std::lock_guard lock(mu);
    in_run = false;
    run_thread = {};
    // A failure ends only the start it belongs to; if gen has moved on, running speaks for a newer
    // start.
    if (err && gen == g) running = false;
    cv.notify_all();
    return err;
  }

  // The next run comes `interval` after the end of the previous one, however late this runs.
  void Arm(uint64_t g) {
    const clock::TimePoint from = clock::Now();
    boost::asio::post(strand, [self = shared_from_this(), g, from] {
      clock::Duration d;
      {
        std::lock_guard lock(self->mu);
        if (!self->running || self->gen != g) return;
        d = self->interval;
      }
      // The expiry is absolute: if a run ends at second 10, the interval is 5 seconds and this
      // handler runs at second 12, the timer still fires at 15, not 17.
      self->timer = std::make_shared<clock::Timer>(self->strand, from + Sane(d));
      self->timer->async_wait(boost::asio::bind_executor(
          self->strand, [self, g, t = self->timer](boost::system::error_code ec) {
            if (ec) return;
            // RunOnce also returns no error when it was stopped and ran nothing; Arm is then
            // called once more, but its handler sees the change and sets no timer.
            if (!self->RunOnce(g)) self->Arm(g);
          }));
    });
  }

  void Stop() {
    std::unique_lock lock(mu);
    if (!running) return;
    running = false;
    ++gen;
    // Posted while the lock is held, so it precedes on the strand whatever a later Start posts,
    // and cannot cancel that start's timer.
    boost::asio::post(strand, [self = shared_from_this()] {
      if (self->timer) self->timer->cancel();
      self->timer.reset();
    });
    const auto me = std::this_thread::get_id();
    // The wait releases mu, which RunOnce needs to clear in_run. On the action's own thread it
    // returns at once, since the run cannot end before this call does.
    cv.wait(lock, [&] { return !in_run || run_thread == me; });
  }
};

struct PeriodicTaskState : std::enable_shared_from_this<PeriodicTaskState> {
  PeriodicTaskState(const Executor& ex, clock::Duration i, PeriodicTask::Function f,
                    bool immediately)
      : strand(boost::asio::make_strand(ex)),
        interval(i),
        fn(std::move(f)),
        start_immediately(immediately) {}

  sync::WaitQueue idle;  // its lock guards the fields below; woken when a run ends
  // For callers that block in Close, while coroutines wait on idle; the end of a run wakes both.
  std::condition_variable_any cv;
  boost::asio::strand<Executor> strand;
  clock::Duration interval;
  PeriodicTask::Function fn;
  bool start_immediately;
  bool running = false;
  bool in_run = false;
  // Tells the loop that the current wait is out of date, even if its timer has already expired.
  bool reset = false;
  clock::TimePoint wait_from;  // when the current wait began: start, end of a run or reset
  uint64_t gen = 0;
  std::shared_ptr<clock::Timer> timer;  // set under the lock, used on the strand

  void CancelWait() {
    boost::asio::post(strand, [self = shared_from_this()] {
      std::shared_ptr<clock::Timer> t;
      {
        std::lock_guard lock(self->idle.Mutex());
        t = self->timer;
      }
      if (t) t->cancel();
    });
  }

  static boost::asio::awaitable<void> Loop(std::shared_ptr<PeriodicTaskState> s, uint64_t g) {
    bool first = true;
    for (;;) {
      if (!(first && s->start_immediately)) {
        for (;;) {
          clock::Duration d;
          auto t = std::make_shared<clock::Timer>(co_await boost::asio::this_coro::executor);
          clock::TimePoint from;
          {
            std::lock_guard lock(s->idle.Mutex());
            if (s->gen != g) co_return;
            d = Sane(s->interval);
            from = s->wait_from;
            s->reset = false;
            // A reset or stop from another thread after this point posts its cancel to the strand
            // this loop occupies, so the cancel runs only once the wait below has begun.
            s->timer = t;
          }
          t->expires_at(from + d);
          auto [ec] = co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          std::lock_guard lock(s->idle.Mutex());
          s->timer.reset();
          if (s->gen != g) co_return;
          // Only a real expiry with no reset leads to a run. Otherwise the wait is set up again
          // from wait_from: with 10 seconds from second 0, a reset to 3 seconds at second 4 moves
          // the run to second 7.
          if (!ec && !s->reset) break;
        }
      }
      first = false;
      {
        std::lock_guard lock(s->idle.Mutex());
        // The check and in_run share one lock, so a stop either prevents this run or sees it in
        // progress.
        if (s->gen != g) co_return;
        s->in_run = true;
      }
      try {
        co_await s->fn();
      } catch (...) {
        // Unlike a failed Periodic action, an exception here is reported and the runs go on.
        detail::ReportEscape("periodic task", std::current_exception());
      }
      std::lock_guard lock(s->idle.Mutex());
      s->in_run = false;
      // With an interval of 10 seconds, a run from second 10 to 14 is followed by the next at 24.
      s->wait_from = clock::Now();
      s->idle.WakeAll();
      s->cv.notify_all();
      if (s->gen != g) co_return;
    }
  }

  // Stops later runs; true when the caller must still wait for a run in progress.
  bool StopLocked() {
    if (!running) return false;
    running = false;
    ++gen;
    CancelWait();
    // On the strand itself, as inside a run, a blocking wait would hold up the very run it waits
    // for.
    return in_run && !strand.running_in_this_thread();
  }
};

}  // namespace detail

// Has no state: Start returns an error and Close does nothing. A moved-from object behaves the
// same.
Periodic::Periodic() = default;
Periodic::Periodic(clock::Duration interval, std::function<Error()> execute, const Executor& ex)
    : Interval(interval),
      Execute(std::move(execute)),
      state_(std::make_shared<detail::PeriodicState>(ex)) {}
Periodic::~Periodic() { Close(); }
Periodic::Periodic(Periodic&&) noexcept = default;
Periodic& Periodic::operator=(Periodic&& o) noexcept {
  if (this != &o) {
    // Ends this object's own runs, waiting for one in progress, before its state is replaced.
    Close();
    Interval = o.Interval;
    Execute = std::move(o.Execute);
    state_ = std::move(o.state_);
  }
  return *this;
}

Error Periodic::Start() {
  if (!state_) return errors::New("periodic: no executor to run on");
  uint64_t g;
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) return {};
    state_->running = true;
    g = ++state_->gen;
    // Interval and Execute are copied here, so changes to the public fields count only from the
    // next start.
    state_->interval = Interval;
    state_->execute = std::make_shared<std::function<Error()>>(Execute);
  }
  // The first run happens on the caller's thread, and its error means that no timer is armed.
  if (Error err = state_->RunOnce(g)) return err;
  state_->Arm(g);
  return {};
}

Error Periodic::Close() {
  if (state_) state_->Stop();
  return {};
}

PeriodicOption WithStartImmediately() {
  return [](PeriodicOptions& o) { o.start_immediately = true; };
}

PeriodicTask::PeriodicTask(const Executor& ex, clock::Duration interval, Function fn,
                           PeriodicOptions options)
    : state_(std::make_shared<detail::PeriodicTaskState>(ex, interval, std::move(fn),
                                                         options.start_immediately)) {}

PeriodicTask::~PeriodicTask() {
  std::lock_guard lock(state_->idle.Mutex());
  // The result is dropped because nothing waits here; the loop holds its own pointer to the state
  // and can finish its run.
  state_->StopLocked();
}

void PeriodicTask::Start() {
  uint64_t g;
  {
    std::lock_guard lock(state_->idle.Mutex());
    if (state_->running) return;
    state_->running = true;
    state_->wait_from = clock::Now();
    g = ++state_->gen;
  }
  Spawn(state_->strand, detail::PeriodicTaskState::Loop(state_, g), "periodic task");
}

void PeriodicTask::Close() {
  std::unique_lock lock(state_->idle.Mutex());
  if (!state_->StopLocked()) return;
  state_->cv.wait(lock, [&] { return !state_->in_run; });
}

boost::asio::awaitable<void> PeriodicTask::CloseAsync() {
  // This copy keeps the state alive if the PeriodicTask is destroyed during the wait.
  auto s = state_;
  {
    std::lock_guard lock(s->idle.Mutex());
    if (!s->StopLocked()) co_return;
  }
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  auto idle = [p = s.get()] { return !p->in_run; };
  co_await s->idle.AsyncWait(idle, boost::asio::as_tuple(boost::asio::use_awaitable));
}

void PeriodicTask::ResetInterval(clock::Duration interval) {
  std::lock_guard lock(state_->idle.Mutex());
  state_->interval = interval;
  if (state_->running) {
    // During a run this cancels no wait: the end of the run sets wait_from again, and the next
    // wait takes the new interval.
    state_->reset = true;
    state_->wait_from = clock::Now();
    state_->CancelWait();
  }
}

bool PeriodicTask::Running() const {
  std::lock_guard lock(state_->idle.Mutex());
  return state_->running;
}

std::unique_ptr<PeriodicTask> NewPeriodicTask(const Executor& ex, clock::Duration interval,
                                              PeriodicTask::Function fn,
                                              std::initializer_list<PeriodicOption> options) {
  PeriodicOptions o;
  for (const auto& opt : options) opt(o);
  return std::make_unique<PeriodicTask>(ex, interval, std::move(fn), std::move(o));
}

}  // namespace quarl::task

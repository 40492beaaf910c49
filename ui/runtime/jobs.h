#pragma once

// Threads that run blocking work for the UI, each job awaited from a `Task` and completed through
// the loop:
//
//   JobThread db("db");                        // one database connection, jobs in order
//   auto load = [id] { return LoadRow(id); };  // named before co_await (g++ 12)
//   Result<Row> row = co_await db.Run(load);
//
// `JobThread` runs its jobs one at a time, in the order they were given, on one thread of its own
// (what a database connection needs). `BlockingPool` runs them on a few threads, in no set order
// (files, child processes). A job's value, or what it threw, comes back to the task on the loop
// thread; `Post` runs a job nobody waits for, and what it throws goes to the escape handler.
//
// Destroying either one runs the jobs already given, then joins its threads: a database write that
// was accepted is not lost. What those jobs complete is posted to their loops, which must outlive
// the workers.

#include "ui/runtime/task.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::runtime {

namespace detail {

// A queue of functions served by `threads` threads of its own.
class Workers {
 public:
  Workers(int threads, std::string name);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Any thread.
  void Push(std::function<void()> fn);
  const std::string& Name() const { return name_; }

 private:
  void Serve();

  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

template <class R>
class JobAwaiter {
 public:
  static constexpr bool kResumesOnLoop = true;
  JobAwaiter(Workers* workers, std::function<R()> job) : workers_(workers), job_(std::move(job)) {}

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto resume = MakeResumption(h);
    Loop* loop = h.promise().loop;
    // The frame (and so this awaiter) stays until the resumption fires or is dropped, both after
    // the job has run.
    workers_->Push([this, loop, resume, job = std::move(job_)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          done_ = true;
        } else {
          value_.emplace(job());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      job = nullptr;  // what the job holds is released on its own thread
      loop->Post([resume] { resume->Fire(); });
    });
  }
  R await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  Workers* workers_;
  std::function<R()> job_;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value_{};
  bool done_ = false;
  std::exception_ptr error_;
};

// Runs `job` and reports what it throws under the workers' name.
void RunReported(const std::string& name, const std::function<void()>& job) noexcept;

}  // namespace detail

// Jobs of a worker: a job is a callable without arguments; its result is what the task gets.
template <class Fn>
using JobResult = std::invoke_result_t<Fn&>;

class JobThread {
 public:
  explicit JobThread(std::string name = "jobs") : workers_(1, std::move(name)) {}

  // Inside a Task: `co_await thread.Run(job)`.
  template <class Fn>
  detail::JobAwaiter<JobResult<Fn>> Run(Fn job) {
    return detail::JobAwaiter<JobResult<Fn>>(&workers_,
                                             std::function<JobResult<Fn>()>(std::move(job)));
  }
  // Any thread: runs `job` after the jobs given before; nobody waits for it.
  void Post(std::function<void()> job) {
    workers_.Push(
        [name = workers_.Name(), job = std::move(job)] { detail::RunReported(name, job); });
  }

 private:
  detail::Workers workers_;
};

class BlockingPool {
 public:
  explicit BlockingPool(int threads = 2, std::string name = "blocking")
      : workers_(threads < 1 ? 1 : threads, std::move(name)) {}

  template <class Fn>
  detail::JobAwaiter<JobResult<Fn>> Run(Fn job) {
    return detail::JobAwaiter<JobResult<Fn>>(&workers_,
                                             std::function<JobResult<Fn>()>(std::move(job)));
  }
  void Post(std::function<void()> job) {
    workers_.Push(
        [name = workers_.Name(), job = std::move(job)] { detail::RunReported(name, job); });
  }

 private:
  detail::Workers workers_;
};

}  // namespace corvane::runtime

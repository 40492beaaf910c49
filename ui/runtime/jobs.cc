/*
 * Worker threads share one queue: Push appends a function and wakes one thread, and Serve takes
 * from the front until the destructor has set the stop flag and the queue is empty.
 */
#include "ui/runtime/jobs.h"

#include <pthread.h>

namespace corvane::runtime::detail {

Workers::Workers(int threads, std::string name) : name_(std::move(name)) {
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Serve(); });
    // Linux limits a thread's name to 15 bytes.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

Workers::~Workers() {
  {
    // Set under the lock, or a worker that had just found nothing to do could miss the
    // notification and sleep on, blocking the join.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::Push(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void Workers::Serve() {
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Jobs given before the stop still run.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so a job may itself call Push.
    fn();
  }
}

void RunReported(const std::string& name, const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (...) {
    ReportEscape(EscapeSource::kJob, name, std::current_exception());
  }
}

}  // namespace corvane::runtime::detail

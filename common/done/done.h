#pragma once

// A close-once signal. `Close` fires it the first time; later calls do nothing and succeed. It can
// be tested without waiting (`Done`) and waited on, alone or together with other events
// (`AsyncWait` composes with `||`).

#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <utility>

namespace quarl::done {

class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Fires the signal once: every pending and later wait completes.
  Error Close();
  // Whether it has been closed (no waiting).
  bool Done() const { return done_.load(std::memory_order_acquire); }

  // Completes (void(error_code), success) once closed; operation_aborted when the wait itself is
  // cancelled or the instance is destroyed first.
  template <class Token>
  auto AsyncWait(Token&& token) {
    return queue_.AsyncWait([this] { return done_.load(std::memory_order_relaxed); },
                            std::forward<Token>(token));
  }
  // The same, completing on `ex` when the handler names no executor of its own, as a wait inside a
  // parallel group does: such a wait then belongs to `ex`'s context, which drops it (and the
  // coroutine parked in the group) when it is shut down, instead of leaving it to wake on the
  // system executor after that context is gone.
  template <class Executor, class Token>
  auto AsyncWaitOn(const Executor& ex, Token&& token) {
    return queue_.AsyncWaitOn(
        ex, [this] { return done_.load(std::memory_order_relaxed); }, std::forward<Token>(token));
  }
  // Returns none, or task::ErrCanceled() when the wait itself was cancelled.
  boost::asio::awaitable<Error> Wait();

 private:
  std::atomic<bool> done_{false};
  sync::WaitQueue queue_;
};

}  // namespace quarl::done

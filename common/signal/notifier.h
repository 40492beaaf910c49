#pragma once

// A one-slot wake-up. `Signal` never waits: it wakes one waiting task, or leaves a wake-up in the
// slot for the next wait, or does nothing when a wake-up is already pending. A wait takes the
// pending wake-up (emptying the slot) or waits for the next `Signal`.

#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace quarl::signal {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Signal();
  // Completes (void(error_code), success) with a wake-up; operation_aborted when the wait itself
  // is cancelled.
  template <class Token>
  auto AsyncWait(Token&& token) {
    return queue_.AsyncWait(
        [this] {
          if (!pending_) return false;
          pending_ = false;
          return true;
        },
        std::forward<Token>(token));
  }
  // Returns none, or task::ErrCanceled() when the wait itself was cancelled.
  boost::asio::awaitable<Error> Wait();
  // Takes a pending wake-up without waiting.
  bool TryWait();

 private:
  bool pending_ = false;
  sync::WaitQueue queue_;
};

}  // namespace quarl::signal

#pragma once

// A counting semaphore of tokens. `AsyncWait` takes a token (waiting while none is left),
// `TryWait` takes one only when one is there, `Signal` puts one back (handing it straight to the
// oldest waiter). A token handed to a wait that then loses a `||` race is lost with that wait's
// result, so race a token wait only against the end of its owner.

#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <utility>

namespace quarl::semaphore {

class Instance {
 public:
  explicit Instance(size_t tokens) : tokens_(tokens) {}
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  template <class Token>
  auto AsyncWait(Token&& token) {
    return queue_.AsyncWait(
        [this] {
          if (tokens_ == 0) return false;
          --tokens_;
          return true;
        },
        std::forward<Token>(token));
  }
  // Returns none, or task::ErrCanceled() when the wait itself was cancelled.
  boost::asio::awaitable<Error> Wait();
  bool TryWait();
  void Signal();
  size_t Available() const;

 private:
  size_t tokens_;
  sync::WaitQueue queue_;
};

}  // namespace quarl::semaphore

#pragma once

// What the resolver over DNS servers and the server groups share: the error when nobody answered,
// and the queue through which the tasks asking single servers hand their results back. The queue
// never blocks its writers, so a task that finishes after the lookup returned just leaves its
// result behind.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>

#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"

namespace quarl::dns {

// "all dns servers failed".
const Error& ErrAllDnsServersFailed();

template <class T>
class ResultQueue {
 public:
  void Push(T v) {
    std::lock_guard l(wq_.Mutex());
    items_.push_back(std::move(v));
    wq_.WakeAll();
  }
  // The next result; none when the wait itself was cancelled.
  boost::asio::awaitable<std::optional<T>> Pop() {
    auto ready = [this] { return !items_.empty(); };
    for (;;) {
      {
        std::lock_guard l(wq_.Mutex());
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return v;
        }
      }
      auto [ec] = co_await wq_.AsyncWait(ready, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

 private:
  sync::WaitQueue wq_;  // its lock guards `items_`
  std::deque<T> items_;
};

}  // namespace quarl::dns

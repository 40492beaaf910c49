#pragma once

// A bounded queue between a socket's reading task and its consumers. Push never waits: an item
// that finds the queue full is dropped, so the receive path of QUIC is never held up by a slow
// consumer. Pop waits for an item or the end of the context.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/signal/notifier.h"

namespace quarl::realm {

template <class T>
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Whether the item was taken.
  bool Push(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    ready_.Signal();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (!items_.empty()) ready_.Signal();
    return item;
  }

  // The next item, or the context's error once it ends.
  boost::asio::awaitable<Result<T>> Pop(Context ctx) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      if (auto item = TryPop()) co_return std::move(*item);
      if (ctx.Done()) co_return Err(ctx.Err());
      auto ready = ready_.Wait();
      auto done = ctx.Wait();
      auto r = co_await (std::move(ready) || std::move(done));
      if (r.index() == 1) {
        if (auto item = TryPop()) co_return std::move(*item);
        co_return Err(ctx.Err());
      }
    }
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  signal::Notifier ready_;
};

}  // namespace quarl::realm

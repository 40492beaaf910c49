/*
 * Sets a one-shot flag under the wait queue's mutex, then wakes the queue's waiters.
 */
#include "common/done/done.h"

#include "common/task/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::done {

Error Instance::Close() {
  std::lock_guard lock(queue_.Mutex());
  if (done_.load(std::memory_order_relaxed)) return {};
  // Release pairs with the acquire load in Done, which reads the flag without the mutex.
  done_.store(true, std::memory_order_release);
  queue_.WakeAll();
  return {};
}

boost::asio::awaitable<Error> Instance::Wait() {
  auto [ec] = co_await AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec ? task::ErrCanceled() : Error();
}

}  // namespace quarl::done

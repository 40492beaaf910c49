/*
 * Changes the token count under the mutex of the wait queue, so that the count and the waiters
 * stay in step: Signal raises the count only when WakeOne reports nobody to wake, otherwise the
 * token passes directly to that waiter.
 */
#include "common/semaphore/semaphore.h"

#include "common/task/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::semaphore {

boost::asio::awaitable<Error> Instance::Wait() {
  auto [ec] = co_await AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec ? task::ErrCanceled() : Error();
}

bool Instance::TryWait() {
  std::lock_guard lock(queue_.Mutex());
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

void Instance::Signal() {
  std::lock_guard lock(queue_.Mutex());
  if (!queue_.WakeOne()) ++tokens_;
}

size_t Instance::Available() const {
  std::lock_guard lock(queue_.Mutex());
  return tokens_;
}

}  // namespace quarl::semaphore
